// The text of a web message that a page posted to the shell.
#pragma once

#include <optional>
#include <string>

namespace varn::win32 {

// The message as UTF-8, or nullopt when there is none, it is not well-formed, or it is longer
// than any call of this shell's bridge can be (refused then before it is converted).
[[nodiscard]] std::optional<std::string> web_message_text(const wchar_t* message);

}  // namespace varn::win32
