// The acrylic backdrop behind the transparent main window (Windows 10 1809 and later).
#pragma once

#include "windows_api.hpp"

namespace varn::win32 {

// Applies the acrylic backdrop to hwnd; false when the system cannot. The caller ignores a
// failure: the window then simply opens without a backdrop.
bool apply_acrylic_backdrop(HWND hwnd) noexcept;

}  // namespace varn::win32
