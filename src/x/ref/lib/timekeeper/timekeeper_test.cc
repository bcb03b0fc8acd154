/*
 * Checks the real clock against elapsed system time, using lower bounds only, since a loaded
 * machine may wake a sleeper or deliver a timer late.
 */
#include "x/ref/lib/timekeeper/timekeeper.h"

#include <gtest/gtest.h>

namespace x::ref::lib::timekeeper {
namespace {

TEST(TimeKeeperTest, RealTimeFollowsTheSystemClock) {
  std::shared_ptr<TimeKeeper> tk = RealTime();
  // Comparing shared pointers compares addresses, so this requires one shared instance.
  ASSERT_EQ(tk, RealTime());
  base::Time start = tk->Now();
  EXPECT_LE(start, base::Now());
  tk->Sleep(2 * base::Millisecond);
  EXPECT_GE(tk->Now().Sub(start), (2 * base::Millisecond));

  base::Time before = tk->Now();
  base::Chan<base::Time> c = tk->After(1 * base::Millisecond);
  std::optional<base::Time> fired = c.Recv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(fired->Sub(before), (1 * base::Millisecond));
  // Zero and negative durations return at once.
  tk->Sleep(base::Duration());
  tk->Sleep(-5 * base::Millisecond);
}

}  // namespace
}  // namespace x::ref::lib::timekeeper
