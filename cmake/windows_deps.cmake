# The third-party libraries of a Windows cross build (cmake/toolchains/mingw-w64-x86_64.cmake),
# under the target names the Linux build gets from find_package and pkg-config:
#
#   nlohmann_json::nlohmann_json   header-only, the headers of Debian's nlohmann-json3-dev
#   tl::expected                   header-only, the headers of Debian's libexpected-dev
#   varn_brotlidec                 static Brotli decoder built from Debian's brotli source package
#                                  (also reachable as PkgConfig::BROTLI, the Linux build's name)
#   GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main
#                                  GoogleTest built from Debian's googletest (/usr/src/googletest)
#
# include() it from the top-level CMakeLists.txt of a cross build, after project(). Afterwards
# find_package(nlohmann_json 3.10 REQUIRED), find_package(tl-expected REQUIRED) and
# find_package(GTest REQUIRED) succeed unchanged and name these targets. There is no Windows
# counterpart of the host's benchmark library or of pkg-config's icu-uc and zlib here.
#
# The host's /usr/include never becomes an include folder of the cross build: the two header-only
# libraries are reached through a build-tree folder that holds links to just their own header
# folders (/usr/include/nlohmann, /usr/include/tl), so <nlohmann/json.hpp> resolves while
# <zlib.h> or <unicode/uidna.h> of the host do not.
#
# Cache variables:
#   VARN_DEBIAN_SOURCE_CACHE   where fetched Debian source packages are unpacked (default: in the
#                              build tree; point several build trees at one folder to fetch once)
#   VARN_GOOGLETEST_SOURCE_DIR GoogleTest's source tree (default /usr/src/googletest)

if(NOT CMAKE_CROSSCOMPILING OR NOT WIN32)
  message(FATAL_ERROR "windows_deps.cmake belongs to a Windows cross build "
    "(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake)")
endif()
include_guard(GLOBAL)

set(VARN_DEBIAN_SOURCE_CACHE "${CMAKE_BINARY_DIR}/_deps/debian-src" CACHE PATH
  "Folder where Debian source packages for the Windows build are unpacked")
set(VARN_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources (Debian package googletest)")

set(_varn_deps_dir "${CMAKE_BINARY_DIR}/_deps")
set(_varn_deps_include "${_varn_deps_dir}/include")
set(_varn_deps_config "${_varn_deps_dir}/cmake")
file(MAKE_DIRECTORY "${_varn_deps_include}" "${_varn_deps_config}")

# Makes <name>/... of the host's include folder visible under the build tree's include folder.
# A link rather than a copy keeps it current when the Debian package is upgraded.
function(_varn_link_host_headers name debian_package probe)
  set(_host "/usr/include/${name}")
  if(NOT EXISTS "${_host}/${probe}")
    message(FATAL_ERROR "${_host}/${probe} is missing; install the Debian package ${debian_package}")
  endif()
  set(_link "${_varn_deps_include}/${name}")
  if(IS_SYMLINK "${_link}")
    file(READ_SYMLINK "${_link}" _target)
    if(_target STREQUAL _host)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE "${_link}")
  file(CREATE_LINK "${_host}" "${_link}" SYMBOLIC)
endfunction()

# A package configuration file that makes find_package(<package>) name an existing target
# instead of searching (the toolchain keeps find_package off the host's /usr, where the Linux
# package files are). The version file lets callers keep asking for a minimum version.
function(_varn_package_config package target version)
  set(_dir "${_varn_deps_config}/${package}")
  file(WRITE "${_dir}/${package}Config.cmake"
    "# Made by cmake/windows_deps.cmake: ${target} is defined by the cross build itself.\n"
    "if(NOT TARGET ${target})\n"
    "  set(${package}_FOUND FALSE)\n"
    "  set(${package}_NOT_FOUND_MESSAGE \"${target} is defined by cmake/windows_deps.cmake; include it first\")\n"
    "endif()\n")
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file("${_dir}/${package}ConfigVersion.cmake"
    VERSION ${version} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
  set(${package}_DIR "${_dir}" CACHE PATH "Package configuration of ${package} for the Windows build" FORCE)
endfunction()

# --- nlohmann-json -----------------------------------------------------------------------------
_varn_link_host_headers(nlohmann nlohmann-json3-dev json.hpp)
# Releases from 3.11 keep the version macros in detail/abi_macros.hpp, earlier ones in json.hpp.
set(_varn_json_version_file /usr/include/nlohmann/detail/abi_macros.hpp)
if(NOT EXISTS "${_varn_json_version_file}")
  set(_varn_json_version_file /usr/include/nlohmann/json.hpp)
endif()
file(STRINGS "${_varn_json_version_file}" _varn_json_version_lines
  REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
set(_varn_json_version "")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX MATCH "NLOHMANN_JSON_VERSION_${_part} ([0-9]+)" _m "${_varn_json_version_lines}")
  list(APPEND _varn_json_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN _varn_json_version "." _varn_json_version)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  # An imported target's include folders are system folders (as the host's /usr/include is on
  # Linux), so the project's strict warnings stay on its own code.
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_varn_deps_include}")
endif()
_varn_package_config(nlohmann_json nlohmann_json::nlohmann_json ${_varn_json_version})

# --- tl-expected -------------------------------------------------------------------------------
_varn_link_host_headers(tl libexpected-dev expected.hpp)
file(STRINGS /usr/include/tl/expected.hpp _varn_expected_version_lines
  REGEX "#define TL_EXPECTED_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
set(_varn_expected_version "")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX MATCH "TL_EXPECTED_VERSION_${_part} ([0-9]+)" _m "${_varn_expected_version_lines}")
  list(APPEND _varn_expected_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN _varn_expected_version "." _varn_expected_version)
if(NOT TARGET tl::expected)
  add_library(tl::expected INTERFACE IMPORTED GLOBAL)
  set_target_properties(tl::expected PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_varn_deps_include}")
endif()
_varn_package_config(tl-expected tl::expected ${_varn_expected_version})

# --- Brotli decoder ----------------------------------------------------------------------------
# Debian ships no MinGW build of Brotli, so its C sources come from Debian's brotli source
# package, fetched (once per cache folder) when the build is configured. Only the decoder is
# built: the program decodes its embedded assets; encoding happens on the host at build time.
set(_varn_brotli_src "${VARN_DEBIAN_SOURCE_CACHE}/brotli")
execute_process(
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/fetch-debian-source.sh" brotli "${_varn_brotli_src}"
  RESULT_VARIABLE _varn_fetch_result)
if(NOT _varn_fetch_result EQUAL 0)
  message(FATAL_ERROR "Could not fetch Debian's brotli source package (see the messages above)")
endif()
file(STRINGS "${_varn_brotli_src}/.debian-source" _varn_brotli_version LIMIT_COUNT 1)
message(STATUS "Brotli decoder for Windows: Debian source ${_varn_brotli_version}")
file(GLOB _varn_brotli_sources CONFIGURE_DEPENDS
  "${_varn_brotli_src}/c/common/*.c" "${_varn_brotli_src}/c/dec/*.c")
if(NOT _varn_brotli_sources)
  message(FATAL_ERROR "No decoder sources in ${_varn_brotli_src}/c/dec")
endif()
add_library(varn_brotlidec STATIC ${_varn_brotli_sources})
set_target_properties(varn_brotlidec PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_include_directories(varn_brotlidec SYSTEM PUBLIC "${_varn_brotli_src}/c/include")
if(NOT TARGET PkgConfig::BROTLI)
  add_library(PkgConfig::BROTLI ALIAS varn_brotlidec)
endif()

# --- GoogleTest --------------------------------------------------------------------------------
if(NOT EXISTS "${VARN_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "${VARN_GOOGLETEST_SOURCE_DIR} holds no GoogleTest sources; install the Debian package googletest")
endif()
# Built like a part of the project, without its install rules, and only when a test links it.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${VARN_GOOGLETEST_SOURCE_DIR}" "${_varn_deps_dir}/googletest" EXCLUDE_FROM_ALL SYSTEM)
foreach(_lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${_lib})
    add_library(GTest::${_lib} ALIAS ${_lib})
  endif()
endforeach()
file(STRINGS "${VARN_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt" _varn_gtest_version_line
  REGEX "set\\(GOOGLETEST_VERSION [0-9.]+\\)")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _varn_gtest_version "${_varn_gtest_version_line}")
_varn_package_config(GTest GTest::gtest ${_varn_gtest_version})

unset(_varn_json_version_lines)
unset(_varn_expected_version_lines)
unset(_varn_gtest_version_line)
