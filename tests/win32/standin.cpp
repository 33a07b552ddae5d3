// A stand-in for the shell's Windows executable, so that the tests of the executable's headers,
// imports and resources run before the shell itself is built for Windows. It is linked as the
// shell is (a GUI program, static, a 1 MiB stack, the backend's resources) and does nothing but
// start and end, which keeps what it imports down to what any program of this toolchain needs.
#include "windows_api.hpp"

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*command_line*/, int /*show*/) { return 0; }
