# The WebView2 SDK of a Windows cross build, restored from its NuGet package at configure time into
# the build tree (never into the repository) by `dotnet restore` of cmake/webview2/webview2-sdk.csproj,
# which pins the package's version.
#
# Without dotnet (a fresh Debian machine has none), the pinned package file is fetched from a NuGet
# source (VARN_NUGET_PACKAGE_SOURCE, else the first source of the user's NuGet configuration) and
# checked against its published SHA-512, pinned beside the version, before it is unpacked. When the SDK can be had neither way, configuring fails and
# says how to get it: a Windows build without its webview would be no use.
#
# Afterwards:
#   VARN_WEBVIEW2                  ON (the SDK is there)
#   varn::webview2_sdk             its headers (WebView2.h, WebView2EnvironmentOptions.h) as system
#                                  headers, with our MinGW shims: <EventToken.h> forwarding to
#                                  MinGW's <eventtoken.h>, and <webview2_uuids.h> with the
#                                  __CRT_UUID_DECL of every interface, for __uuidof
#   VARN_WEBVIEW2_LOADER_DLL       Microsoft's loader for x64, build/native/x64/WebView2Loader.dll
#   VARN_WEBVIEW2_TARGET_VERSION   the runtime version the SDK targets (also a compile definition of
#                                  varn::webview2_sdk, as a wide string)
#
# Cache variables:
#   VARN_DOTNET                    the dotnet program (found on PATH)
#   VARN_NUGET_PACKAGE_SOURCE      a NuGet v3 source (the address of its service index, index.json),
#                                  for a build without dotnet; empty: the first v3 source that the
#                                  user's NuGet configuration (~/.nuget/NuGet/NuGet.Config) names
if(NOT CMAKE_CROSSCOMPILING OR NOT WIN32)
  message(FATAL_ERROR "webview2.cmake belongs to a Windows cross build")
endif()
include_guard(GLOBAL)

set(VARN_WEBVIEW2 OFF)
set(_varn_wv2_project "${CMAKE_CURRENT_LIST_DIR}/webview2/webview2-sdk.csproj")
file(READ "${_varn_wv2_project}" _varn_wv2_text)
string(REGEX MATCH "Include=\"Microsoft\\.Web\\.WebView2\" Version=\"\\[([0-9.]+)\\]\"" _varn_wv2_match "${_varn_wv2_text}")
if(NOT _varn_wv2_match)
  message(FATAL_ERROR "${_varn_wv2_project} pins no version of Microsoft.Web.WebView2")
endif()
set(VARN_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
string(REGEX MATCH "<VarnPackageSha512>([0-9a-f]+)</VarnPackageSha512>" _varn_wv2_hash_match "${_varn_wv2_text}")
if(NOT _varn_wv2_hash_match)
  message(FATAL_ERROR "${_varn_wv2_project} pins no SHA-512 of the package (VarnPackageSha512)")
endif()
set(_varn_wv2_sha512 ${CMAKE_MATCH_1})
set(VARN_NUGET_PACKAGE_SOURCE "" CACHE STRING
  "NuGet v3 service index (index.json) from which a build without dotnet fetches the WebView2 SDK; empty: the user's NuGet configuration's first v3 source")

set(_varn_wv2_dir "${CMAKE_BINARY_DIR}/_deps/webview2")
set(_varn_wv2_packages "${_varn_wv2_dir}/packages")
# NuGet keeps package folders in lower case.
set(_varn_wv2_root "${_varn_wv2_packages}/microsoft.web.webview2/${VARN_WEBVIEW2_VERSION}")
set(_varn_wv2_include "${_varn_wv2_root}/build/native/include")
set(VARN_WEBVIEW2_LOADER_DLL "${_varn_wv2_root}/build/native/x64/WebView2Loader.dll")

# The address under which a NuGet v3 source keeps its package files: the PackageBaseAddress/3.0.0
# resource of its service index. The source is the setting's, else the first v3 source of the
# user's NuGet configuration, the file that NuGet's own tools write.
function(_varn_nuget_package_base result failure)
  set(${result} "" PARENT_SCOPE)
  set(_index "${VARN_NUGET_PACKAGE_SOURCE}")
  set(_config "$ENV{HOME}/.nuget/NuGet/NuGet.Config")
  if(NOT _index AND EXISTS "${_config}")
    file(READ "${_config}" _text)
    string(REGEX MATCH "value=\"(https://[^\"]+/index\\.json)\"" _match "${_text}")
    set(_index "${CMAKE_MATCH_1}")
  endif()
  if(NOT _index)
    set(${failure} "no dotnet program found, and no NuGet source is set (VARN_NUGET_PACKAGE_SOURCE) or configured (${_config})" PARENT_SCOPE)
    return()
  endif()
  set(_file "${_varn_wv2_dir}/index.json")
  file(DOWNLOAD "${_index}" "${_file}" TLS_VERIFY ON TIMEOUT 60 STATUS _status)
  list(GET _status 0 _code)
  if(_code EQUAL 0)
    file(READ "${_file}" _json)
    string(JSON _count ERROR_VARIABLE _error LENGTH "${_json}" resources)
  else()
    list(GET _status 1 _error)
  endif()
  file(REMOVE "${_file}")
  if(_error)
    set(${failure} "no dotnet program found, and the NuGet source ${_index} could not be read: ${_error}" PARENT_SCOPE)
    return()
  endif()
  foreach(_i RANGE ${_count})
    if(_i EQUAL _count)
      break()
    endif()
    string(JSON _type ERROR_VARIABLE _error GET "${_json}" resources ${_i} "@type")
    if(_type STREQUAL "PackageBaseAddress/3.0.0")
      string(JSON _base GET "${_json}" resources ${_i} "@id")
      string(REGEX REPLACE "/+$" "" _base "${_base}")
      set(${result} "${_base}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${failure} "no dotnet program found, and the NuGet source ${_index} names no package files (PackageBaseAddress/3.0.0)" PARENT_SCOPE)
endfunction()

# Fetches the package file, checks its SHA-512 and unpacks it where restore would have put it.
function(_varn_fetch_webview2 result)
  set(_name microsoft.web.webview2)
  set(_file "${_varn_wv2_dir}/${_name}.${VARN_WEBVIEW2_VERSION}.nupkg")
  file(MAKE_DIRECTORY "${_varn_wv2_dir}")
  _varn_nuget_package_base(_base _failure)
  if(NOT _base)
    set(${result} "${_failure}" PARENT_SCOPE)
    return()
  endif()
  set(_address "${_base}/${_name}/${VARN_WEBVIEW2_VERSION}/${_name}.${VARN_WEBVIEW2_VERSION}.nupkg")
  message(STATUS "No dotnet: fetching the WebView2 SDK ${VARN_WEBVIEW2_VERSION} from ${_address}")
  # The hash is checked here rather than by file(DOWNLOAD), which turns a failed download into a
  # hash error of its own.
  file(DOWNLOAD "${_address}" "${_file}" TLS_VERIFY ON TIMEOUT 300 STATUS _status)
  list(GET _status 0 _code)
  if(NOT _code EQUAL 0)
    file(REMOVE "${_file}")
    list(GET _status 1 _text)
    set(${result} "no dotnet program found, and fetching ${_address} failed: ${_text}" PARENT_SCOPE)
    return()
  endif()
  file(SHA512 "${_file}" _hash)
  if(NOT _hash STREQUAL _varn_wv2_sha512)
    file(REMOVE "${_file}")
    set(${result} "no dotnet program found, and the file fetched from ${_address} is not the package (SHA-512 ${_hash}, expected ${_varn_wv2_sha512})" PARENT_SCOPE)
    return()
  endif()
  file(REMOVE_RECURSE "${_varn_wv2_root}")
  file(ARCHIVE_EXTRACT INPUT "${_file}" DESTINATION "${_varn_wv2_root}")
  file(REMOVE "${_file}")
  if(NOT EXISTS "${_varn_wv2_include}/WebView2.h" OR NOT EXISTS "${VARN_WEBVIEW2_LOADER_DLL}")
    set(${result} "the fetched package lacks build/native/include/WebView2.h or x64/WebView2Loader.dll" PARENT_SCOPE)
  else()
    set(${result} "" PARENT_SCOPE)
  endif()
endfunction()

# Restores the package unless this version is already in the tree. The project is copied into the
# build tree first, so that restore's own files (obj/) stay out of the sources.
function(_varn_restore_webview2 result)
  if(EXISTS "${_varn_wv2_include}/WebView2.h" AND EXISTS "${VARN_WEBVIEW2_LOADER_DLL}")
    set(${result} "" PARENT_SCOPE)
    return()
  endif()
  find_program(VARN_DOTNET dotnet)
  if(NOT VARN_DOTNET)
    _varn_fetch_webview2(_fetched)
    set(${result} "${_fetched}" PARENT_SCOPE)
    return()
  endif()
  file(MAKE_DIRECTORY "${_varn_wv2_dir}")
  configure_file("${_varn_wv2_project}" "${_varn_wv2_dir}/webview2-sdk.csproj" COPYONLY)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
      DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
      ${VARN_DOTNET} restore webview2-sdk.csproj --packages "${_varn_wv2_packages}"
    WORKING_DIRECTORY "${_varn_wv2_dir}"
    RESULT_VARIABLE _status
    OUTPUT_VARIABLE _output
    ERROR_VARIABLE _output
    TIMEOUT 300)
  file(WRITE "${_varn_wv2_dir}/restore.log" "${_output}")
  if(NOT _status EQUAL 0)
    set(${result} "dotnet restore failed (${_status}), see ${_varn_wv2_dir}/restore.log" PARENT_SCOPE)
  elseif(NOT EXISTS "${_varn_wv2_include}/WebView2.h" OR NOT EXISTS "${VARN_WEBVIEW2_LOADER_DLL}")
    set(${result} "the restored package lacks build/native/include/WebView2.h or x64/WebView2Loader.dll"
      PARENT_SCOPE)
  else()
    set(${result} "" PARENT_SCOPE)
  endif()
endfunction()

_varn_restore_webview2(_varn_wv2_failure)
if(_varn_wv2_failure)
  message(FATAL_ERROR "The WebView2 SDK ${VARN_WEBVIEW2_VERSION}, which the Windows build needs, could not be had: "
    "${_varn_wv2_failure}.\nEither install the .NET SDK (the dotnet program, on PATH; `dotnet restore` then "
    "fetches the package), or name a NuGet v3 source that this machine reaches with "
    "-DVARN_NUGET_PACKAGE_SOURCE=<its service index, .../index.json> (the public gallery's, or a mirror inside "
    "your network), then configure again.")
endif()

# The shims, in the build tree beside the package.
set(_varn_wv2_shims "${_varn_wv2_dir}/shims")
file(MAKE_DIRECTORY "${_varn_wv2_shims}")
# WebView2.h includes <EventToken.h>, which MinGW ships in lower case; the file system here tells
# the two apart.
file(CONFIGURE OUTPUT "${_varn_wv2_shims}/EventToken.h"
  CONTENT "// Made by cmake/webview2.cmake: WebView2.h's <EventToken.h> is MinGW's <eventtoken.h>.\n#pragma once\n#include <eventtoken.h>\n")
set(HEADER "${_varn_wv2_include}/WebView2.h")
set(OUTPUT "${_varn_wv2_shims}/webview2_uuids.h")
include("${CMAKE_CURRENT_LIST_DIR}/webview2/uuids.cmake")
unset(HEADER)
unset(OUTPUT)

# The runtime version the SDK was made for, which the environment's options report to the loader
# (WebView2EnvironmentOptions.h, whose own options class needs WRL, holds it).
file(STRINGS "${_varn_wv2_include}/WebView2EnvironmentOptions.h" _varn_wv2_target
  REGEX "^#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"[0-9.]+\"")
if(NOT _varn_wv2_target MATCHES "L\"([0-9.]+)\"")
  message(FATAL_ERROR "WebView2EnvironmentOptions.h names no target product version")
endif()
set(VARN_WEBVIEW2_TARGET_VERSION ${CMAKE_MATCH_1})

# System headers: the SDK's own text is Microsoft's (its MSVC pragmas would otherwise warn).
add_library(varn_webview2_sdk INTERFACE)
target_include_directories(varn_webview2_sdk SYSTEM INTERFACE "${_varn_wv2_shims}" "${_varn_wv2_include}")
target_compile_definitions(varn_webview2_sdk INTERFACE VARN_WEBVIEW2_TARGET_VERSION=L"${VARN_WEBVIEW2_TARGET_VERSION}")
add_library(varn::webview2_sdk ALIAS varn_webview2_sdk)
set(VARN_WEBVIEW2 ON)
message(STATUS "WebView2 SDK ${VARN_WEBVIEW2_VERSION}: ${_varn_wv2_root}")
