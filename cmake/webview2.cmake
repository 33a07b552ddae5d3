# The WebView2 SDK of a Windows cross build, restored from its NuGet package at configure time into
# the build tree (never into the repository) by `dotnet restore` of cmake/webview2/webview2-sdk.csproj,
# which pins the package's version.
#
# Afterwards:
#   VARN_WEBVIEW2                  ON when the SDK is there; OFF (said in one line) when it could not
#                                  be restored, and the WebView2 parts are then left out of the build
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

set(_varn_wv2_dir "${CMAKE_BINARY_DIR}/_deps/webview2")
set(_varn_wv2_packages "${_varn_wv2_dir}/packages")
# NuGet keeps package folders in lower case.
set(_varn_wv2_root "${_varn_wv2_packages}/microsoft.web.webview2/${VARN_WEBVIEW2_VERSION}")
set(_varn_wv2_include "${_varn_wv2_root}/build/native/include")
set(VARN_WEBVIEW2_LOADER_DLL "${_varn_wv2_root}/build/native/x64/WebView2Loader.dll")

# Restores the package unless this version is already in the tree. The project is copied into the
# build tree first, so that restore's own files (obj/) stay out of the sources.
function(_varn_restore_webview2 result)
  if(EXISTS "${_varn_wv2_include}/WebView2.h" AND EXISTS "${VARN_WEBVIEW2_LOADER_DLL}")
    set(${result} "" PARENT_SCOPE)
    return()
  endif()
  find_program(VARN_DOTNET dotnet)
  if(NOT VARN_DOTNET)
    set(${result} "no dotnet program found" PARENT_SCOPE)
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
  message(STATUS "WebView2 SDK ${VARN_WEBVIEW2_VERSION} not restored (${_varn_wv2_failure}); the WebView2 parts are left out")
  return()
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
