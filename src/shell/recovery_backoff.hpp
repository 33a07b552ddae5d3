// How soon a window reloads after its page's process ended (crashed, killed, out of memory): at
// once the first time, then doubling from a quarter of a second up to half a minute, so that a
// page that keeps ending its process never turns into a tight loop. A process that lived for a
// minute starts a new row.
#pragma once

#include <chrono>

namespace varn::shell {

class recovery_backoff {
public:
    using clock = std::chrono::steady_clock;
    static constexpr auto k_row_ends = std::chrono::minutes(1);
    static constexpr auto k_first_retry = std::chrono::milliseconds(250);
    static constexpr auto k_longest = std::chrono::seconds(30);

    // The wait before the reload after an end at `now`.
    [[nodiscard]] std::chrono::milliseconds next(clock::time_point now) noexcept {
        if (m_attempts > 0 && now - m_last > k_row_ends) m_attempts = 0;
        m_last = now;
        const unsigned attempt = m_attempts++;
        if (attempt == 0) return std::chrono::milliseconds(0);
        const unsigned shift = attempt - 1 < 7 ? attempt - 1 : 7;
        const auto delay = k_first_retry * (1u << shift);
        return delay < k_longest ? delay : std::chrono::milliseconds(k_longest);
    }

private:
    unsigned m_attempts = 0;
    clock::time_point m_last{};
};

}  // namespace varn::shell
