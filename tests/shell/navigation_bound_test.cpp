#include <gtest/gtest.h>

#include "navigation_bound.hpp"

namespace {

using varn::shell::navigation_bound;
using namespace std::chrono_literals;

TEST(navigation_bound, stops_following_unstarted_navigations_after_too_many_loads_in_a_short_time) {
    navigation_bound bound;
    const auto start = navigation_bound::clock::now();
    // The most the span allows: every navigation still goes ahead.
    for (std::size_t i = 0; i < navigation_bound::k_most; ++i) {
        bound.started(start + i * 100ms);
        EXPECT_TRUE(bound.allows(false)) << i;
    }
    // One more within the span: only what the user starts goes ahead.
    bound.started(start + 900ms);
    EXPECT_FALSE(bound.allows(false));
    EXPECT_TRUE(bound.allows(true));
    // Time alone does not lift it; the user does, and the count starts anew.
    bound.started(start + 60s);
    EXPECT_FALSE(bound.allows(false));
    bound.user_acted();
    EXPECT_TRUE(bound.allows(false));
    for (std::size_t i = 0; i < navigation_bound::k_most; ++i) bound.started(start + 61s + i * 10ms);
    EXPECT_TRUE(bound.allows(false));
}

TEST(navigation_bound, loads_spread_over_time_never_stop_it) {
    navigation_bound bound;
    const auto start = navigation_bound::clock::now();
    // A load every 1.5 s, for a long while: never more than k_most in one span.
    for (int i = 0; i < 200; ++i) {
        bound.started(start + i * 1500ms);
        ASSERT_TRUE(bound.allows(false)) << i;
    }
}

// The window session's bound on the top-level document's unprompted loads: k_most in a span,
// then none until the user acts or nothing has tried for a quiet while.
TEST(navigation_bound, admits_the_most_in_a_span_then_lapses_after_a_quiet_while) {
    navigation_bound bound;
    const auto start = navigation_bound::clock::now();
    for (std::size_t i = 0; i < navigation_bound::k_most; ++i) EXPECT_TRUE(bound.admit(start + i * 100ms)) << i;
    EXPECT_FALSE(bound.admit(start + 2100ms));
    // Tries keep it stopped, however spread, while they come within the quiet while.
    EXPECT_FALSE(bound.admit(start + 11s));
    EXPECT_FALSE(bound.admit(start + 20s));
    // Quiet for long enough: it lapses and counts anew.
    EXPECT_TRUE(bound.admit(start + 30s));
    // The user lifts it at once.
    for (std::size_t i = 0; i < navigation_bound::k_most; ++i) (void)bound.admit(start + 31s);
    EXPECT_FALSE(bound.admit(start + 31s));
    bound.user_acted();
    EXPECT_TRUE(bound.admit(start + 31s));
}

}  // namespace
