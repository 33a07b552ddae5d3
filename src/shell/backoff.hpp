// A row of waits that grows: each failure waits twice as long as the one before, up to a longest
// wait, so that something that keeps failing costs one try per longest wait, never a tight loop.
// A row starts anew when nothing has failed for a while, or when the caller says it succeeded.
// The window's two rows (the notice's tries, the reload after an ended page process) are two
// schedules of this one rule.
#pragma once

#include <chrono>

namespace varn::shell {

struct backoff_schedule {
    bool first_at_once;                  // the first failure of a row waits nothing
    std::chrono::milliseconds first;     // the first wait that is not at once
    std::chrono::milliseconds longest;   // no wait is longer
    std::chrono::milliseconds row_ends;  // this long without a failure starts a new row
};

template <const backoff_schedule& S>
class backoff {
public:
    using clock = std::chrono::steady_clock;
    static_assert(S.first.count() > 0 && S.first <= S.longest);

    // The wait before the next try after a failure at `now`.
    [[nodiscard]] std::chrono::milliseconds next(clock::time_point now) noexcept {
        if (m_failures > 0 && now - m_last > S.row_ends) m_failures = 0;
        m_last = now;
        unsigned doublings = m_failures++;
        if (S.first_at_once) {
            if (doublings == 0) return std::chrono::milliseconds(0);
            --doublings;
        }
        auto delay = S.first;
        for (unsigned i = 0; i < doublings && delay < S.longest; ++i) delay *= 2;
        return delay < S.longest ? delay : S.longest;
    }

    // The thing tried succeeded: the next failure starts a new row.
    void reset() noexcept { m_failures = 0; }

private:
    unsigned m_failures = 0;
    clock::time_point m_last{};
};

}  // namespace varn::shell
