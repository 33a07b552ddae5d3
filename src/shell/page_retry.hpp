// What a window does when it has no page of an allowed host to show: its first address was refused
// or could not be reached, a later load of its own document failed on the network, or refused
// redirects keep sending it back and forth. It shows the shell's notice and tries the channel's
// address again: after the delays below, at once when the system reports the network back, and at
// once when the user asks for a reload. Both backends follow these two rules; they only adapt
// them to their timers and events.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "backoff.hpp"

namespace varn::shell {

// The delay before the next try of the channel's address: one second, then doubling up to half a
// minute, so that a service that stays away costs one request in half a minute. A row starts anew
// when the window has shown a page of an allowed host again (reset), or when no try has failed for
// a minute.
inline constexpr backoff_schedule k_retry_schedule{
    .first_at_once = false,
    .first = std::chrono::seconds(1),
    .longest = std::chrono::seconds(30),
    .row_ends = std::chrono::minutes(1),
};
using retry_delays = backoff<k_retry_schedule>;

// A redirect that the window refuses after the webview has left the page sends the window back to
// the page it showed. Two addresses that both redirect somewhere refused would send it back and
// forth for ever, as fast as the server answers; so the window goes back at most k_most times
// within k_span, and after that stops going back (and shows the notice instead). A user who
// follows refused links one after the other, a second or more apart, is never stopped.
class return_bound {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t k_most = 3;
    static constexpr auto k_span = std::chrono::seconds(3);

    // Whether the window may go back at `now`; a permitted return is counted.
    [[nodiscard]] bool may_return(clock::time_point now) noexcept {
        std::size_t recent = 0;
        for (std::size_t i = 0; i < m_count; ++i)
            if (now - m_times[i] < k_span) ++recent;
        if (recent >= k_most) return false;
        m_times[m_next] = now;
        m_next = (m_next + 1) % k_most;
        if (m_count < k_most) ++m_count;
        return true;
    }

private:
    std::array<clock::time_point, k_most> m_times{};
    std::size_t m_next = 0;
    std::size_t m_count = 0;
};

}  // namespace varn::shell
