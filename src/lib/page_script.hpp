// The desktop shell page script: its stored text, and the text with its placeholders filled.
#pragma once

#include <string>
#include <string_view>

namespace varn {

// The script as stored, with its four placeholders.
[[nodiscard]] std::string_view page_script_source() noexcept;

// Replaces every occurrence of __VARN_PLATFORM__, __VARN_BACKDROP__, __VARN_CHANNEL__ and
// __VARN_VERSION__, in that order.
[[nodiscard]] std::string fill_page_script(std::string_view source, std::string_view platform,
                                           std::string_view backdrop, std::string_view channel,
                                           std::string_view version);

}  // namespace varn
