// The window's navigation rule, read from an address's text: a top-level navigation, a redirect
// and a frame's navigation alike pass the window's navigation callback; an address that does not
// parse, or a window without a callback, goes nowhere. Also whether a page gets a new window, and
// which address the window loads again after its web process ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend_traits.hpp"
#include "shell.hpp"

namespace varn::shell {

[[nodiscard]] bool allows_navigation(std::string_view address, navigation_callback on_navigation) noexcept;

// The new-window callback decides, told the address asked for; without one, no window is opened,
// and a backend that opens no second window (backend_traits.hpp) denies whatever it answers.
[[nodiscard]] new_window_decision decide_new_window(std::string_view requested_address,
                                                    new_window_callback on_new_window,
                                                    backend_kind backend = k_backend) noexcept;

// The address to load when the web process ended and took the window's document with it: the
// webview's address if the navigation rule allows it (the page comes back), else the window's own
// start address.
[[nodiscard]] std::string reload_address(const std::optional<std::string>& webview_address,
                                         const url::url_record& start_address, navigation_callback on_navigation);

}  // namespace varn::shell
