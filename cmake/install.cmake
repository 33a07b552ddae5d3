# Installation of the shell as a desktop program, and its Debian package.
#
# What is installed, relative to CMAKE_INSTALL_PREFIX (and DESTDIR), for the production channel
# (package and program varn-qelo-desktop):
#   bin/varn-qelo-desktop                                   the executable
#   lib/varn-qelo-desktop/web-process-extensions/*.so       its web process extension
# and for the development channel (package and program varn-qelo-desktop-dev), so that the two
# install side by side:
#   bin/varn-qelo-desktop-dev                               a link to the executable
#   lib/varn-qelo-desktop-dev/bin/varn-qelo-desktop-dev     the executable
#   lib/varn-qelo-desktop-dev/lib/varn-qelo-desktop/web-process-extensions/*.so
# and for both, with <package> the channel's:
#   share/applications/<identifier>.desktop                 the desktop entry
#   share/icons/hicolor/<n>x<n>/apps/<identifier>.png       icons rendered from the one artwork
#   share/metainfo/<identifier>.metainfo.xml                the AppStream metainfo
#   share/man/man1/<package>.1.gz                           the manual page
#   share/doc/<package>/{copyright,changelog.Debian.gz}     the files Debian expects of a package
#   share/doc/<package>/THIRD-PARTY-NOTICES.txt             the notices of what the program compiles in
# CPack makes the Debian package from exactly these files. The package's tests are in
# tests/package.
#
# Included from the top folder after the targets are defined, because install(TARGETS) needs them.

# Only the Linux shell is installed this way; Windows and the core-only builds have nothing here.
if(NOT VARN_BUILD_SHELL OR NOT UNIX OR APPLE)
  return()
endif()

# Only the shipped program is installed: a test tree's test-network variant (which trusts a
# certificate authority made on the build machine) has no install rule.
include(GNUInstallDirs)

# Each channel is a package of its own, whose program has the package's name: the two install side
# by side, as their MSIs do, and a repository that carries both cannot move a machine from one
# channel to the other by an upgrade. The production package keeps the plain name.
if(VARN_CHANNEL STREQUAL "prod")
  set(VARN_PACKAGE_NAME "varn-qelo-desktop")
else()
  set(VARN_PACKAGE_NAME "varn-qelo-desktop-${VARN_CHANNEL}")
endif()
set(VARN_PROGRAM_NAME ${VARN_PACKAGE_NAME})
string(TOUPPER ${VARN_PROGRAM_NAME} VARN_PROGRAM_NAME_UPPER)
set_target_properties(varn-qelo-desktop PROPERTIES OUTPUT_NAME ${VARN_PROGRAM_NAME})
set(VARN_PACKAGE_CONTACT "VARN Systems <desktop@varn.example>" CACHE STRING "Maintainer of the Debian package, as 'Name <address>'")

# The executable looks for its extension in a folder given relative to its own folder (the
# constant in bridge_protocol.hpp), so the extension's destination is derived from that constant
# and the executable's destination. This keeps a plain "lib" (not a multiarch library folder)
# whenever the executable is in "bin", and moves with any CMAKE_INSTALL_PREFIX. The production
# program is in "bin"; another channel's, whose extension would otherwise be the same file as the
# production one's, is in a folder of its own under "lib", with its extension beside it and a
# link in "bin".
if(VARN_CHANNEL STREQUAL "prod")
  set(VARN_PROGRAM_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(VARN_PROGRAM_INSTALL_DIR lib/${VARN_PACKAGE_NAME}/bin)
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/src/platform/gtk/common/bridge_protocol.hpp _varn_folder_line
  REGEX "k_extension_folder = \"[^\"]+\"")
if(NOT _varn_folder_line MATCHES "k_extension_folder = \"([^\"]+)\"")
  message(FATAL_ERROR "install.cmake: k_extension_folder not found in src/platform/gtk/common/bridge_protocol.hpp")
endif()
set(_varn_extension_folder "${CMAKE_MATCH_1}")
cmake_path(SET VARN_EXTENSION_INSTALL_DIR NORMALIZE "${VARN_PROGRAM_INSTALL_DIR}/${_varn_extension_folder}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR VARN_EXTENSION_INSTALL_DIR MATCHES "^\\.\\./|^\\.\\.$")
  message(FATAL_ERROR "install.cmake: CMAKE_INSTALL_BINDIR must be a folder inside the prefix, so that "
    "${_varn_extension_folder} from it stays inside the prefix (got '${CMAKE_INSTALL_BINDIR}')")
endif()

# Installed directories are world-readable whatever the umask of the one who installs.
set(_varn_dir_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_varn_dir_permissions})

install(TARGETS varn-qelo-desktop RUNTIME DESTINATION ${VARN_PROGRAM_INSTALL_DIR})
if(NOT VARN_PROGRAM_INSTALL_DIR STREQUAL CMAKE_INSTALL_BINDIR)
  # A relative link, which stays right under any prefix and DESTDIR; the program finds its
  # extension from its own file (/proc/self/exe), not from the link.
  file(RELATIVE_PATH _varn_link_target /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${VARN_PROGRAM_INSTALL_DIR}/${VARN_PROGRAM_NAME})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/link)
  file(CREATE_LINK ${_varn_link_target} ${CMAKE_BINARY_DIR}/packaging/link/${VARN_PROGRAM_NAME} SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/link/${VARN_PROGRAM_NAME} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# A loadable module is read, not executed, so it is installed without execute bits as Debian
# expects of shared objects.
install(TARGETS varn-web-extension
  LIBRARY DESTINATION ${VARN_EXTENSION_INSTALL_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# ---- Desktop integration, named by the identifier -----------------------------------------

set(_varn_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_varn_out})

# The release whose entry heads the changelog is the one the metainfo names; the two must be the
# version being built, so that a version change cannot ship an old changelog.
set(_varn_changelog ${PROJECT_SOURCE_DIR}/packaging/linux/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_varn_changelog})
file(STRINGS ${_varn_changelog} _varn_changelog_lines)
list(GET _varn_changelog_lines 0 _varn_changelog_head)
if(NOT _varn_changelog_head MATCHES "^varn-qelo-desktop \\(([^)]+)\\)" OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/linux/changelog must begin with an entry for version ${PROJECT_VERSION}")
endif()
set(_varn_release_date "")
foreach(_line IN LISTS _varn_changelog_lines)
  if(_line MATCHES "^ -- .*  ([A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9] [0-9:]+ [-+][0-9]+)$")
    set(_varn_release_time "${CMAKE_MATCH_1}")
  endif()
  if(_line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(_day ${CMAKE_MATCH_1})
    set(_year ${CMAKE_MATCH_3})
    set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND _months ${CMAKE_MATCH_2} _month)
    math(EXPR _month "${_month} + 1")
    string(LENGTH "${_day}" _day_length)
    if(_day_length EQUAL 1)
      set(_day "0${_day}")
    endif()
    if(_month LESS 10)
      set(_month "0${_month}")
    endif()
    set(_varn_release_date "${_year}-${_month}-${_day}")
    break()
  endif()
endforeach()
if(NOT _varn_release_date MATCHES "^[0-9]+-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "packaging/linux/changelog: the first entry has no trailer line with a date")
endif()
set(VARN_RELEASE_DATE ${_varn_release_date})
# The release's time as SOURCE_DATE_EPOCH, the time every file of the package gets, so that two
# packages made from the same build are the same bytes, whenever they are made (as Debian's own
# packages take it from their changelog).
find_program(VARN_DATE date REQUIRED)
execute_process(COMMAND ${VARN_DATE} -u -d "${_varn_release_time}" +%s
  OUTPUT_VARIABLE VARN_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The package's version names the Debian release it is built on and for, as a backport's does:
# 0.3.2-1~deb12u1 on Debian 12, 0.3.2-1~deb13u1 on Debian 13. Each links that release's
# libraries (libicu72 or libicu76, for one), so each installs on its own release only; the one
# for the older release sorts first, so that upgrading the system to the next release and the
# package with it replaces one by the other. Elsewhere than on Debian the revision is plain 1.
# The packaged changelog heads its entry with the package, this version and the release's code
# name.
set(_varn_revision 1)
set(_varn_distribution unstable)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _varn_os REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
  if("ID=debian" IN_LIST _varn_os)
    foreach(_line IN LISTS _varn_os)
      if(_line MATCHES "^VERSION_ID=\"?([0-9]+)\"?$")
        set(_varn_revision "1~deb${CMAKE_MATCH_1}u1")
      elseif(_line MATCHES "^VERSION_CODENAME=([a-z]+)$")
        set(_varn_distribution ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
endif()
set(VARN_DEBIAN_REVISION "${_varn_revision}" CACHE STRING
  "Debian revision of the package (by default 1~debNu1, N the Debian release built on)")
set(VARN_DEBIAN_DISTRIBUTION "${_varn_distribution}" CACHE STRING
  "Distribution the packaged changelog's entry names (by default the release built on)")
set(VARN_PACKAGE_VERSION "${PROJECT_VERSION}-${VARN_DEBIAN_REVISION}")
# The product's address for the metainfo and the package's Homepage field: the production QELO.
set(VARN_PRODUCTION_URL "https://${VARN_QELO_HOST}/")

# On X11, GTK 4 gives the window the class of the program's file name (WM_CLASS reads
# "varn-qelo-desktop", "varn-qelo-desktop" for the production program), not the application
# identifier, so the entry names
# that class for desktops to match the window to the entry. On Wayland the application
# identifier, which also names the entry's file, does the matching. tests/package checks the
# running window's WM_CLASS against the installed entry.
set(VARN_STARTUP_WM_CLASS "${VARN_PROGRAM_NAME}")

set(VARN_DESKTOP_ENTRY ${_varn_out}/${VARN_IDENTIFIER}.desktop)
set(VARN_METAINFO ${_varn_out}/${VARN_IDENTIFIER}.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/desktop-entry.desktop.in ${VARN_DESKTOP_ENTRY} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/metainfo.xml.in ${VARN_METAINFO} @ONLY)
install(FILES ${VARN_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VARN_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon theme's sizes, rendered at build time from the artwork that also gives the window its
# icon, so that the launcher and the window show the same picture.
set(VARN_ICON_SIZES 16 24 32 48 64 128 256)
set(_varn_icons "")
foreach(_size IN LISTS VARN_ICON_SIZES)
  set(_png ${_varn_out}/icons/${_size}x${_size}/${VARN_IDENTIFIER}.png)
  file(MAKE_DIRECTORY ${_varn_out}/icons/${_size}x${_size})
  add_custom_command(OUTPUT ${_png}
    COMMAND ${VARN_ICON_RENDER} png ${_size} ${_png}
    DEPENDS ${VARN_ICON_RENDER_TARGET}
    COMMENT "Rendering the ${_size}x${_size} icon"
    VERBATIM)
  list(APPEND _varn_icons ${_png})
  install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
endforeach()

# ---- The files Debian expects of every package --------------------------------------------

# gzip -n leaves out the name and time stamp, so that the same sources give the same package.
find_program(VARN_GZIP gzip REQUIRED)
set(_varn_docs ${_varn_out}/doc)
file(MAKE_DIRECTORY ${_varn_docs})
# The packaged changelog: the repository's, its first entry naming the package, its version and
# distribution (a package with a Debian revision keeps it as changelog.Debian).
set(_varn_changelog_debian ${_varn_docs}/changelog.Debian)
file(READ ${_varn_changelog} _varn_changelog_text)
string(REGEX REPLACE "^varn-qelo-desktop \\([^)]+\\) [a-z-]+;"
  "${VARN_PACKAGE_NAME} (${VARN_PACKAGE_VERSION}) ${VARN_DEBIAN_DISTRIBUTION};" _varn_changelog_text
  "${_varn_changelog_text}")
file(CONFIGURE OUTPUT ${_varn_changelog_debian} CONTENT "${_varn_changelog_text}" @ONLY)
set(_varn_changelog_gz ${_varn_docs}/changelog.Debian.gz)
set(_varn_manual ${_varn_out}/${VARN_PROGRAM_NAME}.1)
set(_varn_manual_gz ${_varn_docs}/${VARN_PROGRAM_NAME}.1.gz)
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/varn-qelo-desktop.1.in ${_varn_manual} @ONLY)
add_custom_command(OUTPUT ${_varn_changelog_gz}
  COMMAND ${VARN_GZIP} -9n -c ${_varn_changelog_debian} > ${_varn_changelog_gz}
  DEPENDS ${_varn_changelog_debian})
add_custom_command(OUTPUT ${_varn_manual_gz}
  COMMAND ${VARN_GZIP} -9n -c ${_varn_manual} > ${_varn_manual_gz}
  DEPENDS ${_varn_manual})
add_custom_target(varn-desktop-files ALL DEPENDS ${_varn_icons} ${_varn_changelog_gz} ${_varn_manual_gz})

install(FILES ${_varn_manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright ${_varn_changelog_gz}
  ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VARN_PACKAGE_NAME})

# ---- The Debian package (cpack -G DEB) -----------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VARN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VARN Systems")
set(CPACK_PACKAGE_CONTACT "${VARN_PACKAGE_CONTACT}")
# The synopsis is more than the product's name: lintian takes a synopsis that only repeats the
# package's name for an error.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VARN QELO Desktop: the QELO web application in its own window")
# CPack puts the summary above this text as the description's first line.
set(CPACK_PACKAGE_DESCRIPTION "Opens the QELO web application in a window of its own, on the
system's WebKitGTK web view. The window stays on the QELO and sign-in sites,
and the QELO page can ask the device agent of this computer to attest it.

This build is the ${VARN_CHANNEL} channel: ${VARN_PRODUCT_NAME}.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_varn_dir_permissions})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VARN_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VARN_PRODUCTION_URL}")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The dependencies are whatever packages provide the libraries the two binaries link, as
# dpkg-shlibdeps finds them, so that no list written by hand can fall behind the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Nothing but the shipped program: no source package.
set(CPACK_SOURCE_GENERATOR "")
# cpack reads this file when it runs, however it is started (make package, the package tests).
set(CPACK_PROJECT_CONFIG_FILE ${_varn_out}/cpack-time.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "set(ENV{SOURCE_DATE_EPOCH} ${VARN_SOURCE_DATE_EPOCH})\n")
include(CPack)

# The package's tests run in the tree that makes the package.
if(VARN_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/package ${CMAKE_BINARY_DIR}/tests/package)
endif()
