// How fast a window follows navigations the user did not start, where it cannot tell who starts
// them. A frame of another site inside the QELO page (the sign-in frame, say) may set
// top.location, and a webview that does not say which frame started a top-level navigation
// (WebKitGTK) cannot refuse that as Chromium does (it refuses a cross-origin frame's top-level
// navigation without a user gesture). Such a frame can keep the window loading QELO documents,
// each of which costs a request to the service, runs the page script and its exchange with the
// device agent, and frames the next try again; or keep sending it to an attachment, each of which
// asks where to save it. The window counts the navigations, of its document and of its frames
// alike (WebKit does not tell them apart either), that come without a user gesture and are not
// redirects of one already let through: more than k_most within k_span and it stops following
// them, until the user acts (a navigation with a user gesture, or a key or button of the window's
// own). A person who clicks through pages, a page with a few frames, or a sign-in that passes a
// few pages on its way stays far below the bound.
//
// admit() is the bound as the window session applies it: to the top-level document's loads alone
// (a frame's loads are never held back), and a stop lapses after k_quiet without any unprompted
// load being tried, so a page that only tripped it once is not left without its own redirects.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace varn::shell {

class navigation_bound {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t k_most = 20;
    static constexpr auto k_span = std::chrono::seconds(5);
    static constexpr auto k_quiet = std::chrono::seconds(10);

    // A load of the top-level document that the user did not start is about to go ahead at
    // `now`: whether it may (at most k_most within k_span), counted when it may.
    [[nodiscard]] bool admit(clock::time_point now) noexcept {
        if (m_stopped && now - m_last_try >= k_quiet) user_acted();
        m_last_try = now;
        if (m_stopped) return false;
        std::size_t recent = 0;
        for (std::size_t i = 0; i < m_count; ++i)
            if (now - m_times[i] < k_span) ++recent;
        if (recent >= k_most) {
            m_stopped = true;
            return false;
        }
        m_times[m_next] = now;
        m_next = (m_next + 1) % k_most;
        if (m_count < k_most) ++m_count;
        return true;
    }

    // A navigation the user did not start went ahead at `now`.
    void started(clock::time_point now) noexcept {
        std::size_t recent = 0;
        for (std::size_t i = 0; i < m_count; ++i)
            if (now - m_times[i] < k_span) ++recent;
        if (recent >= k_most) m_stopped = true;
        m_times[m_next] = now;
        m_next = (m_next + 1) % k_most;
        if (m_count < k_most) ++m_count;
    }

    // Whether a navigation may go ahead: one the user started always may.
    [[nodiscard]] bool allows(bool user_started) const noexcept { return user_started || !m_stopped; }

    // The user acted in the window: navigations go ahead again, and the count starts anew.
    void user_acted() noexcept {
        m_stopped = false;
        m_count = 0;
        m_next = 0;
    }

    [[nodiscard]] bool stopped() const noexcept { return m_stopped; }

private:
    std::array<clock::time_point, k_most> m_times{};
    std::size_t m_next = 0;
    std::size_t m_count = 0;
    bool m_stopped = false;
    clock::time_point m_last_try{};
};

}  // namespace varn::shell
