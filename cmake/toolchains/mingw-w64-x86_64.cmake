# Cross toolchain: 64-bit Windows programs built on Debian with MinGW-w64 (the posix thread model,
# so that std::thread, std::mutex and std::condition_variable exist), run under Wine for tests.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
#
# Debian packages: g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 (compiler, windres),
# wine wine64 (running the tests).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_varn_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_varn_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_varn_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_varn_triple}-windres)

# The programs carry libgcc, libstdc++ and winpthread inside them, so that an .exe copied on its
# own to a Windows machine (or run by Wine) needs no MinGW DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A DLL cannot be linked fully static, but it can still carry the compiler's runtime libraries.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Headers, libraries and CMake packages are looked up only below the MinGW root, never in the
# host's /usr: a host header (glibc's, or a library's built for Linux) on the cross include path
# compiles into a Windows program that is subtly wrong or fails far from the cause. Programs
# (code generators, brotli, node) are the host's own.
set(CMAKE_FIND_ROOT_PATH /usr/${_varn_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would answer with the host's .pc files, whose -I/usr/include and Linux libraries
# are exactly what must not reach the cross build; point it at the MinGW root, which holds none,
# so that a pkg_check_modules call fails plainly instead.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${_varn_triple}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} /usr/${_varn_triple})

# Every test whose command is one of the build's executables (add_test(NAME x COMMAND target))
# runs through the Wine runner, and so does gtest_discover_tests when it lists a test program's
# cases; a test whose command is a script or another host program is not touched. The runner finds
# the build tree's Wine prefix by itself (see tests/wine/wine-run.sh), so the same command line
# serves CTest, test discovery and a person at the terminal. The default options give the Wine
# session its own Xvfb, so that GUI programs work without a display and never appear on the
# screen of the person running the tests; console programs do not mind.
set(VARN_WINE_RUN_OPTIONS "--xvfb" CACHE STRING
  "Options that tests/wine/wine-run.sh gets for every Windows program run by the tests")
get_filename_component(_varn_source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_varn_source_dir}/tests/wine/wine-run.sh" ${VARN_WINE_RUN_OPTIONS})
unset(_varn_source_dir)
unset(_varn_triple)
