# The Windows installer of a cross build: an MSI made by wixl (Debian's msitools) from
# packaging/windows/varn-qelo-desktop.wxs, with the shipped program and Microsoft's loader, per
# machine, x64. Its tests are in tests/msi.
#
#   <tree>/<package>_<version>_x64.msi            the installer (target varn_msi, part of the build),
#                                                 named as the channel's Debian package is:
#                                                 varn-qelo-desktop-dev for the development channel,
#                                                 varn-qelo-desktop for production
#   <tree>/msi/make-msi.sh OUTPUT [VERSION]       makes it again, at another version if asked
#
# Each channel is its own product, with its own upgrade code and component codes, fixed here for
# good: a changed upgrade code would install a second product beside the earlier versions instead
# of replacing them, and a changed component code makes Windows Installer treat the same file as
# another component's. The program's and the loader's codes are the ones wixl derived for them
# before they were written here, so that installed products keep counting them as the same.
#
# Included from the top folder after the program's targets, before the tests that use it.
if(NOT VARN_WINDOWS_CROSS OR NOT VARN_BUILD_SHELL)
  return()
endif()
if(NOT VARN_WEBVIEW2)
  # The installer brings the program beside Microsoft's loader; without the SDK there is neither.
  message(STATUS "No Windows installer: the WebView2 SDK is missing")
  return()
endif()
find_program(VARN_WIXL wixl REQUIRED)

find_program(VARN_MSIBUILD msibuild REQUIRED)
find_program(VARN_NODE node REQUIRED)

if(VARN_CHANNEL STREQUAL "dev")
  set(VARN_MSI_UPGRADE_CODE "286255F7-D0EB-4CC7-A9B4-3B7339F62457")
  set(VARN_MSI_PROGRAM_GUID "CBF73A58-E3EC-5995-AE7D-5E6FE90080A9")
  set(VARN_MSI_LOADER_GUID "6814234B-91A6-547A-8794-77D9449F5634")
  set(VARN_MSI_NOTICES_GUID "22DCF11F-FBBD-49E8-A2A1-AB98E9BE0F69")
  set(VARN_MSI_SHORTCUT_GUID "DAF3B6CC-5DDE-4666-B820-62917191A05D")
  # The product's name as an 8.3 name, for the folder and the shortcut.
  set(VARN_MSI_SHORT_NAME "VQELODEV")
  set(VARN_MSI_BASE_NAME "varn-qelo-desktop-dev")
else()
  set(VARN_MSI_UPGRADE_CODE "F087E9C3-39A0-4AF9-80FB-21E0C829FAB9")
  set(VARN_MSI_PROGRAM_GUID "5D08443C-189A-5359-BC1A-B12B32EE1D91")
  set(VARN_MSI_LOADER_GUID "B6F1A654-4DCF-5675-BE3A-8320489A9647")
  set(VARN_MSI_NOTICES_GUID "6ABFFEBE-50A3-4D3F-B3E6-4C0F35C00CD5")
  set(VARN_MSI_SHORTCUT_GUID "CB631795-4060-4387-A03A-11B5949D20D5")
  set(VARN_MSI_SHORT_NAME "VQELO")
  set(VARN_MSI_BASE_NAME "varn-qelo-desktop")
endif()
# The Apps & Features entry's about link.
set(VARN_ARP_ABOUT_URL "https://${VARN_QELO_HOST}/" CACHE STRING
  "The about link of the Windows installer's Apps & Features entry (default: the production QELO host's root)")

# Code signing of a release: a PKCS#12 file and a file holding its password (read by osslsigncode,
# never put on a command line), optionally an RFC 3161 timestamp server.
set(VARN_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file with the code-signing certificate and key; empty: an unsigned build")
set(VARN_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the PKCS#12 file's password")
set(VARN_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 timestamp server for the signatures; empty: none")
if(VARN_SIGN_PKCS12)
  if(NOT VARN_SIGN_PASSWORD_FILE)
    message(FATAL_ERROR "VARN_SIGN_PKCS12 is set but VARN_SIGN_PASSWORD_FILE is not: name the file holding its password")
  endif()
  find_program(VARN_OSSLSIGNCODE osslsigncode REQUIRED)
  message(STATUS "Windows installer: the program, the runtime step and the MSI are signed with ${VARN_SIGN_PKCS12}")
else()
  message(STATUS "Windows installer: unsigned (no code-signing certificate; set VARN_SIGN_PKCS12 and VARN_SIGN_PASSWORD_FILE to sign)")
endif()

# What the installer carries is the program and the runtime step without their debugging
# information (a RelWithDebInfo program is four times the size); the tree keeps its own files as
# built, for the debugger.
set(VARN_MSI_PROGRAM ${CMAKE_BINARY_DIR}/msi/varn-qelo-desktop.exe)
set(VARN_MSI_RUNTIME_STEP ${CMAKE_BINARY_DIR}/msi/runtime-step.dll)
add_custom_command(OUTPUT ${VARN_MSI_PROGRAM} ${VARN_MSI_RUNTIME_STEP}
  COMMAND ${CMAKE_STRIP} --strip-all -o ${VARN_MSI_PROGRAM} $<TARGET_FILE:varn-qelo-desktop>
  COMMAND ${CMAKE_STRIP} --strip-all -o ${VARN_MSI_RUNTIME_STEP} $<TARGET_FILE:varn-webview2-runtime-step>
  DEPENDS varn-qelo-desktop varn-webview2-runtime-step
  COMMENT "The program and the runtime step as the installer carries them")
set(VARN_MSI_FILE ${CMAKE_BINARY_DIR}/${VARN_MSI_BASE_NAME}_${PROJECT_VERSION}_x64.msi)
set(_varn_make_msi ${CMAKE_BINARY_DIR}/msi/make-msi.sh)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/make-msi.sh.in ${CMAKE_BINARY_DIR}/msi/make-msi.sh.in @ONLY)
file(GENERATE OUTPUT ${_varn_make_msi} INPUT ${CMAKE_BINARY_DIR}/msi/make-msi.sh.in
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

add_custom_command(OUTPUT ${VARN_MSI_FILE}
  COMMAND ${_varn_make_msi} ${VARN_MSI_FILE}
  DEPENDS ${VARN_MSI_PROGRAM} ${VARN_MSI_RUNTIME_STEP} ${VARN_WEBVIEW2_LOADER_DLL} ${PROJECT_SOURCE_DIR}/packaging/windows/varn-qelo-desktop.wxs
    ${PROJECT_SOURCE_DIR}/packaging/windows/file-version.mjs ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES.txt
    ${PROJECT_SOURCE_DIR}/icons/icon.ico ${_varn_make_msi} ${PROJECT_SOURCE_DIR}/packaging/windows/sign.sh
  COMMENT "Making the Windows installer ${VARN_MSI_FILE}")
add_custom_target(varn_msi ALL DEPENDS ${VARN_MSI_FILE})
