// The startup routine: the webview window shell gets the page command handler, the setup step
// and the configuration, and runs the event loop for the rest of the process's life.
#pragma once

namespace varn {

// Does not return: the process exits with code 0 when the window has been closed, or 101 after a
// fatal error, whose report has been written to the standard error stream.
[[noreturn]] void run();

}  // namespace varn
