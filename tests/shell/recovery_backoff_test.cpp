#include "recovery_backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using varn::shell::recovery_backoff;

std::vector<std::chrono::milliseconds> delays(recovery_backoff& backoff, recovery_backoff::clock::time_point& now,
                                              int count, std::chrono::milliseconds apart) {
    std::vector<std::chrono::milliseconds> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(backoff.next(now));
        now += apart;
    }
    return out;
}

TEST(RecoveryBackoff, ImmediateThenDoublingUpToHalfAMinute) {
    recovery_backoff backoff;
    auto now = recovery_backoff::clock::time_point{} + 1h;
    const std::vector<std::chrono::milliseconds> expected{0ms,    250ms,   500ms,   1000ms,  2000ms, 4000ms,
                                                          8000ms, 16000ms, 30000ms, 30000ms, 30000ms};
    EXPECT_EQ(delays(backoff, now, 11, 1s), expected);
}

TEST(RecoveryBackoff, AProcessThatLivedAMinuteStartsANewRow) {
    recovery_backoff backoff;
    auto now = recovery_backoff::clock::time_point{} + 1h;
    (void)delays(backoff, now, 4, 1s);
    now += 61s;
    EXPECT_EQ(backoff.next(now), 0ms);
    now += 59s;
    EXPECT_EQ(backoff.next(now), 250ms);
}

}  // namespace
