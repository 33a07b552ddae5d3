// A test program with one failing test: under the Wine harness its exit status must be 1, as
// GoogleTest returns on Windows, so that a failing test fails CTest.
#include <gtest/gtest.h>

TEST(WineHarness, ThisTestFailsOnPurpose) { EXPECT_EQ(1 + 1, 3); }
