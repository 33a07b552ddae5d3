// Who may print and show script dialogs (alert, confirm, prompt, leaving the page). Only the
// document of a page the application trusts in the window (download_rule.hpp's
// shows_trusted_page): the page bridges make both inert in every frame before any page script
// runs, so a frame never reaches the webview's dialog; another top-level page's dialogs are
// answered without being shown where the backend can (backend_traits.hpp), as if dismissed: an
// alert returns, a confirmation is declined, a prompt gives null, leaving the page is not held up.
#pragma once

#include <cstdint>

#include "backend_traits.hpp"

namespace varn::shell {

enum class dialog_source : std::uint8_t {
    trusted_top_level,  // the document of a page the application trusts in the window
    other_top_level,    // any other top-level document
    frame,              // a frame's document, whatever page it shows
};

enum class dialog_answer : std::uint8_t {
    show,              // the webview shows it
    answer_unshown,    // the shell answers it as dismissed, and nothing is shown
    leave_to_webview,  // the webview's own dialog, which names the page's origin
    inert_in_page,     // the page bridge answers it in the page; it never reaches the webview
};

[[nodiscard]] constexpr dialog_answer answer_dialog(dialog_source source, backend_kind backend = k_backend) noexcept {
    switch (source) {
        case dialog_source::trusted_top_level: return dialog_answer::show;
        case dialog_source::other_top_level:
            return traits_of(backend).answers_untrusted_dialogs ? dialog_answer::answer_unshown
                                                                : dialog_answer::leave_to_webview;
        case dialog_source::frame: return dialog_answer::inert_in_page;
    }
    return dialog_answer::answer_unshown;
}

}  // namespace varn::shell
