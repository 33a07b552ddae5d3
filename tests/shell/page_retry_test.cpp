#include "page_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using varn::shell::retry_delays;
using varn::shell::return_bound;

const auto k_start = retry_delays::clock::time_point{} + 1h;

TEST(RetryDelays, OneSecondThenDoublingUpToHalfAMinute) {
    retry_delays delays;
    auto now = k_start;
    std::vector<std::chrono::milliseconds> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(delays.next(now));
        now += seen.back() + 200ms;  // the try itself takes a moment before it fails again
    }
    const std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
    EXPECT_EQ(seen, expected);
}

TEST(RetryDelays, ARowEndsWithAShownPageOrAMinuteWithoutFailure) {
    struct row_case {
        const char* what;
        bool reset;
        std::chrono::seconds quiet;
        std::chrono::milliseconds expected;
    };
    const row_case cases[] = {
        {"failing on", false, 5s, 8s},
        {"a page was shown", true, 5s, 1s},
        {"a minute without failure", false, 61s, 1s},
        {"just under a minute", false, 59s, 8s},
    };
    for (const auto& c : cases) {
        retry_delays delays;
        auto now = k_start;
        auto last = now;
        for (int i = 0; i < 3; ++i) {
            last = now;
            now += delays.next(now);
        }
        if (c.reset) delays.reset();
        // The next failure, that long after the last one.
        EXPECT_EQ(delays.next(last + c.quiet), c.expected) << c.what;
    }
}

TEST(ReturnBound, AFewReturnsInAShortTimeThenNone) {
    struct bound_case {
        const char* what;
        std::vector<std::chrono::milliseconds> at;  // since the start
        std::vector<bool> expected;
    };
    const bound_case cases[] = {
        // A redirect loop answered as fast as the server can: three returns, then no more.
        {"ping-pong", {0ms, 40ms, 80ms, 120ms, 160ms, 2000ms}, {true, true, true, false, false, false}},
        // Refused links followed a second apart, as a user or a page's own script does.
        {"a second apart",
         {0ms, 1000ms, 2000ms, 3000ms, 4000ms, 5000ms, 6000ms},
         {true, true, true, true, true, true, true}},
        {"the span has passed", {0ms, 10ms, 20ms, 30ms, 3020ms}, {true, true, true, false, true}},
        {"just within the span", {0ms, 10ms, 20ms, 2999ms}, {true, true, true, false}},
    };
    for (const auto& c : cases) {
        return_bound bound;
        std::vector<bool> seen;
        for (const auto at : c.at) seen.push_back(bound.may_return(k_start + at));
        EXPECT_EQ(seen, c.expected) << c.what;
    }
}

}  // namespace
