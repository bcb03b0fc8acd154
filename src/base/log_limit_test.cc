/*
 * Drives one LogLimit with times computed from a single reading of the clock, so the test never
 * sleeps.
 */
#include "base/log_limit.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LogLimitTest, AFewLinesASecondAndACountOfTheRest) {
  LogLimit lim;
  Time t0 = Now();
  int64_t suppressed = -1;
  for (int i = 0; i < LogLimit::kPerSecond; ++i) {
    ASSERT_TRUE(lim.allow(t0, &suppressed)) << i;
    EXPECT_EQ(suppressed, 0);
  }
  // At 999 ms the window opened at t0 still holds, so these five are refused and counted.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(lim.allow(t0.Add(Millisecond * 999), &suppressed));
  ASSERT_TRUE(lim.allow(t0.Add(Second), &suppressed));
  EXPECT_EQ(suppressed, 5);
  ASSERT_TRUE(lim.allow(t0.Add(Second), &suppressed));
  EXPECT_EQ(suppressed, 0);
}

}  // namespace
}  // namespace base
