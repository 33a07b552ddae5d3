// Which responses become downloads and which downloads may go ahead. No file is written without
// the user's choice, and no page but a page the application trusts in the window may even ask: a
// download goes ahead only while the window shows such a page, and only for a file of such a
// page's origin (its own address, or a blob it made). A download from any other page or frame,
// or one whose source cannot be told (a data: address, whose origin is no page's), is cancelled
// before anything is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "grants.hpp"

namespace varn::shell {

// Whether a Content-Disposition header value asks for the response to be saved: its disposition
// type (the token before any parameter) is "attachment", in any case.
[[nodiscard]] bool is_attachment(std::string_view content_disposition) noexcept;

enum class response_handling : std::uint8_t { show, download, drop };

// What a response to a navigation becomes (a webview that asks, as WebKit does). Shown when the
// webview can show it; one it would save instead (an attachment, or a type it cannot show)
// becomes a download only when it answers a navigation of the window's own document while the
// window shows a trusted page; anything else, a frame's above all, is dropped and the page stays
// as it was.
struct response_facts {
    bool attachment = false;     // is_attachment of its Content-Disposition
    bool showable = false;       // the webview can show its type
    bool top_level = false;      // it answers the window's own document's navigation
    bool shows_trusted = false;  // the window shows a trusted page (allows_download's first half)
};
[[nodiscard]] constexpr response_handling handle_response(const response_facts& response) noexcept {
    if (!response.attachment && response.showable) return response_handling::show;
    return response.top_level && response.shows_trusted ? response_handling::download : response_handling::drop;
}

// Whether the window labelled `window_label`, showing the document at `shown_address` (nullopt:
// none, or the shell's notice), shows a page the application trusts in it.
[[nodiscard]] bool shows_trusted_page(std::string_view window_label, const std::optional<std::string>& shown_address,
                                      std::span<const config::grant> grants);

// Whether a download of the file at `file_address` may ask where to save: the window shows a
// trusted page, and the file's origin (a blob's by the address inside it) is a trusted page's.
[[nodiscard]] bool allows_download(std::string_view window_label, const std::optional<std::string>& shown_address,
                                   std::string_view file_address, std::span<const config::grant> grants);

}  // namespace varn::shell
