/*
 * Puts addresses to the window's callbacks and falls back to refusal, or to the start address on a
 * reload, when there is no callback or no consent.
 */
#include "navigation_rule.hpp"

#include "url.hpp"

namespace varn::shell {

bool allows_navigation(std::string_view address, navigation_callback on_navigation) noexcept {
    if (on_navigation == nullptr) return false;
    // An exception from parsing or from the callback counts as a refusal; leaving a noexcept
    // function, it would end the program.
    try {
        const auto parsed = url::parse(address);
        return parsed && on_navigation(*parsed) == navigation_decision::allow;
    } catch (...) {
        return false;
    }
}

new_window_decision decide_new_window(std::string_view requested_address, new_window_callback on_new_window,
                                      backend_kind backend) noexcept {
    if (on_new_window == nullptr) return new_window_decision::deny;
    // The callback is asked even where the backend then denies, so its side effects happen either
    // way.
    const new_window_decision decision = on_new_window(requested_address, window_features{});
    return traits_of(backend).opens_new_windows ? decision : new_window_decision::deny;
}

std::string reload_address(const std::optional<std::string>& webview_address, const url::url_record& start_address,
                           navigation_callback on_navigation) {
    // The address goes back as the webview gave it, while the start address is used without asking
    // the callback.
    if (webview_address && allows_navigation(*webview_address, on_navigation)) return *webview_address;
    return start_address.href();
}

}  // namespace varn::shell
