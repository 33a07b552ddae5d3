// UTF-8 inside the program, UTF-16 at the Win32 boundary: the one pair of conversions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varn::win32 {

// nullopt for text that is not well-formed (no replacement character is ever made up).
[[nodiscard]] std::optional<std::wstring> widen(std::string_view text);
[[nodiscard]] std::optional<std::string> narrow(std::wstring_view text);

}  // namespace varn::win32
