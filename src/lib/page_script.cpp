#include "page_script.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace varn::embedded {
extern const std::span<const std::uint8_t> k_page_script;
}

namespace varn {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string_view page_script_source() noexcept {
    return {reinterpret_cast<const char*>(embedded::k_page_script.data()), embedded::k_page_script.size()};
}

std::string fill_page_script(std::string_view source, std::string_view platform, std::string_view backdrop,
                             std::string_view channel, std::string_view version) {
    std::string text(source);
    const std::array<std::pair<std::string_view, std::string_view>, 4> replacements{{
        {"__VARN_PLATFORM__", platform},
        {"__VARN_BACKDROP__", backdrop},
        {"__VARN_CHANNEL__", channel},
        {"__VARN_VERSION__", version},
    }};
    for (const auto& [placeholder, value] : replacements) replace_all(text, placeholder, value);
    return text;
}

}  // namespace varn
