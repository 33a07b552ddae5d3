// The dialog that tells the person at the computer that the WebView2 Runtime is missing and where
// Microsoft offers it.
#pragma once

namespace varn::win32 {

// Shows the dialog with no owner window and returns when it has been closed. Failures are silent:
// the caller reports the missing runtime on the standard error stream either way.
void show_runtime_missing_dialog() noexcept;

}  // namespace varn::win32
