// The one place where the two backends differ on purpose. Every other rule of the window is the
// same on both and lives in its own header of this layer; a row here says what differs, and why.
// Each row is tested for both backends (tests/shell/backend_traits_test.cpp).
#pragma once

#include <cstdint>

namespace varn::shell {

enum class backend_kind : std::uint8_t { gtk, webview2 };

// The backend this build's windows run on.
#if defined(_WIN32)
inline constexpr backend_kind k_backend = backend_kind::webview2;
#else
inline constexpr backend_kind k_backend = backend_kind::gtk;
#endif

struct backend_traits {
    // Whether a page may get a second window when the new-window callback allows one. GTK opens a
    // window of the shell's own around a related webview. The Windows shell is one window: it
    // opens none whatever the callback answers, and hands nothing to the system's browser.
    bool opens_new_windows = false;
    // Whether the shell answers the script dialogs and print of a top-level page it does not
    // trust without showing them. GTK does (WebKit asks about every dialog and every print).
    // WebView2 offers a host all of a page's dialogs or none, has no hook for a page's print, and
    // names the page's origin in its own dialogs, so the Windows shell leaves them to the webview.
    bool answers_untrusted_dialogs = false;
    // Whether the window bounds how fast it follows navigations that come without a user's
    // gesture (navigation_bound.hpp). WebKitGTK does not say which frame started a top-level
    // navigation, so a frame of another site could keep moving the window; Chromium, under
    // WebView2, refuses such a frame's top-level navigation without a gesture itself.
    bool bounds_unprompted_navigations = false;
};

[[nodiscard]] constexpr backend_traits traits_of(backend_kind backend) noexcept {
    switch (backend) {
        case backend_kind::gtk:
            return {
                .opens_new_windows = true, .answers_untrusted_dialogs = true, .bounds_unprompted_navigations = true};
        case backend_kind::webview2:
            return {
                .opens_new_windows = false, .answers_untrusted_dialogs = false, .bounds_unprompted_navigations = false};
    }
    return {};
}

}  // namespace varn::shell
