#include "web_message.hpp"

#include <string_view>

#include "page_message.hpp"
#include "wide_text.hpp"

namespace varn::win32 {

std::optional<std::string> web_message_text(const wchar_t* message) {
    if (message == nullptr) return std::nullopt;
    // Refused as it is, before any conversion: a page may post hundreds of megabytes from any
    // frame, which converted would take about three times their size again. Its UTF-8 form is
    // never shorter than its UTF-16 code units, so no call that fits the bound is refused here.
    const std::wstring_view text(message);
    if (!shell::within_page_message_size(text.size())) return std::nullopt;
    return narrow(text);
}

}  // namespace varn::win32
