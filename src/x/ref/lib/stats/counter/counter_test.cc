#include "x/ref/lib/stats/counter/counter.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "x/ref/lib/stats/counter/clock.h"
#include "x/ref/lib/stats/counter/tracker.h"

namespace x::ref::lib::stats::counter {
namespace {

constexpr int64_t kNoMin = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoMax = std::numeric_limits<int64_t>::min();

// 12:00:00 plus the given offset, on a fixed day.
base::Time At(base::Duration offset) { return base::Date(2024, 3, 1, 12, 0, 0, 0).Add(offset); }

// Drives every counter and tracker from a fake clock.
class CounterTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetClock(&clock_); }
  void TearDown() override { SetClock(previous_); }

  void Set(base::Duration offset) { clock_.Set(At(offset)); }

  base::FakeClock clock_{At(base::Duration())};
  base::Clock* previous_ = nullptr;
};

TEST_F(CounterTest, NewCounterIsAllZero) {
  auto c = New();
  EXPECT_EQ(c->Value(), 0);
  EXPECT_TRUE(c->LastUpdate().IsZero());
  Set(90 * base::Minute);
  EXPECT_EQ(c->Delta1h(), 0);
  EXPECT_EQ(c->Delta10m(), 0);
  EXPECT_EQ(c->Delta1m(), 0);
  EXPECT_EQ(c->Rate1h(), 0);
  EXPECT_EQ(c->Rate10m(), 0);
  EXPECT_EQ(c->Rate1m(), 0);
}

TEST_F(CounterTest, RatesOfTheFirstMinute) {
  Set(300 * base::Millisecond);
  auto c = New();
  Set(500 * base::Millisecond);
  c->Incr(5);
  EXPECT_EQ(c->LastUpdate(), At(500 * base::Millisecond));

  // No slot step yet: every delta is the whole value, every rate 0.
  Set(900 * base::Millisecond);
  EXPECT_EQ(c->Delta1h(), 5);
  EXPECT_EQ(c->Delta10m(), 5);
  EXPECT_EQ(c->Delta1m(), 5);
  EXPECT_EQ(c->Rate1h(), 0);
  EXPECT_EQ(c->Rate10m(), 0);
  EXPECT_EQ(c->Rate1m(), 0);

  // Thirty one-second steps and three ten-second steps, but no minute step.
  Set(30 * base::Second + 300 * base::Millisecond);
  EXPECT_EQ(c->Delta1h(), 5);
  EXPECT_EQ(c->Delta10m(), 5);
  EXPECT_EQ(c->Delta1m(), 5);
  EXPECT_DOUBLE_EQ(c->Rate1m(), 5.0 / 30);
  EXPECT_DOUBLE_EQ(c->Rate10m(), 5.0 / 30);
  EXPECT_EQ(c->Rate1h(), 0);
  EXPECT_EQ(c->Value(), 5);
}

TEST_F(CounterTest, FullHourWindowAndLongGap) {
  auto c = New();
  // One increment in the middle of every minute for 90 minutes.
  for (int k = 0; k < 90; k++) {
    Set(k * base::Minute + 30 * base::Second);
    c->Incr(1);
  }
  Set(89 * base::Minute + 45 * base::Second);
  // The oldest slot in the window ended 60 minutes before the head slot, when
  // the value was 30.
  EXPECT_EQ(c->Value(), 90);
  EXPECT_EQ(c->Delta1h(), 60);
  EXPECT_DOUBLE_EQ(c->Rate1h(), 60.0 / 3600);
  EXPECT_EQ(c->Delta10m(), 10);
  EXPECT_DOUBLE_EQ(c->Rate10m(), 10.0 / 600);
  EXPECT_EQ(c->Delta1m(), 1);
  EXPECT_DOUBLE_EQ(c->Rate1m(), 1.0 / 60);

  // Two idle hours refill every slot with the current value.
  Set(209 * base::Minute + 45 * base::Second);
  EXPECT_EQ(c->Delta1h(), 0);
  EXPECT_EQ(c->Rate1h(), 0);
  EXPECT_EQ(c->Delta1m(), 0);
  EXPECT_EQ(c->Value(), 90);
}

TEST_F(CounterTest, ClockGoingBackMovesTheSeriesBack) {
  auto c = New();
  Set(10 * base::Second);
  c->Incr(10);
  Set(5 * base::Second);
  c->Incr(5);
  EXPECT_EQ(c->LastUpdate(), At(5 * base::Second));
  // The minute series stepped ten slots, went back to 12:00:05 and now steps
  // two more: its window spans twelve seconds. Had it stayed at 12:00:10 it
  // would span ten.
  Set(7 * base::Second);
  EXPECT_DOUBLE_EQ(c->Rate1m(), 15.0 / 12);
  EXPECT_EQ(c->Delta1m(), 15);
}

TEST_F(CounterTest, SetWrapAndReset) {
  auto c = New();
  c->Set(42);
  EXPECT_EQ(c->Value(), 42);
  Set(3 * base::Second);
  c->Incr(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(c->Value(), std::numeric_limits<int64_t>::min() + 41);
  c->Set(42);
  const base::Time stamp = c->LastUpdate();
  Set(5 * base::Second);
  c->Reset();
  EXPECT_EQ(c->Value(), 0);
  EXPECT_EQ(c->LastUpdate(), stamp);
  EXPECT_EQ(c->Delta1m(), 0);
}

// Incr goes without the lock inside a slot; the increments made before a
// slot's end must still land in that slot, the one at its end in the next.
TEST_F(CounterTest, IncrementsBelongToTheSlotOfTheirTime) {
  auto c = New();
  Set(500 * base::Millisecond);
  c->Incr(1);
  Set(base::Second - base::Nanosecond);
  c->Incr(2);
  EXPECT_EQ(c->LastUpdate(), At(base::Second - base::Nanosecond));
  Set(base::Second);
  c->Incr(4);
  Set(base::Second + base::Millisecond);
  c->Incr(8);
  EXPECT_EQ(c->LastUpdate(), At(base::Second + base::Millisecond));
  // The minute window now reaches back to the end of the first second
  // (value 3), then of the next (value 15).
  Set(60 * base::Second + 500 * base::Millisecond);
  EXPECT_EQ(c->Delta1m(), 12);
  Set(61 * base::Second + 500 * base::Millisecond);
  EXPECT_EQ(c->Delta1m(), 0);
  EXPECT_EQ(c->Value(), 15);
  EXPECT_EQ(c->LastUpdate(), At(base::Second + base::Millisecond));
}

// Restoring the system clock keeps the last update the fake clock stamped.
TEST_F(CounterTest, ReplacingTheClockKeepsTheLastUpdate) {
  auto c = New();
  Set(2 * base::Second);
  c->Incr(1);
  c->Incr(1);
  SetClock(previous_);
  EXPECT_EQ(c->LastUpdate(), At(2 * base::Second));
  const base::Time before = base::Now();
  c->Incr(1);
  EXPECT_EQ(c->Value(), 3);
  EXPECT_FALSE(c->LastUpdate().Before(before));
  SetClock(&clock_);
  c->Incr(1);
  EXPECT_EQ(c->LastUpdate(), At(2 * base::Second));
  EXPECT_EQ(c->Value(), 4);
}

TEST_F(CounterTest, TrackerWindows) {
  auto t = NewTracker();
  EXPECT_EQ(t->Min(), kNoMin);
  EXPECT_EQ(t->Max(), kNoMax);
  EXPECT_EQ(t->Min1m(), kNoMin);
  EXPECT_EQ(t->Max1h(), kNoMax);
  EXPECT_TRUE(t->LastUpdate().IsZero());

  Set(500 * base::Millisecond);
  t->Push(7);
  Set(1500 * base::Millisecond);
  t->Push(-3);
  EXPECT_EQ(t->LastUpdate(), At(1500 * base::Millisecond));
  EXPECT_EQ(t->Min(), -3);
  EXPECT_EQ(t->Max(), 7);
  for (auto [min, max] : {std::pair{t->Min1h(), t->Max1h()}, std::pair{t->Min10m(), t->Max10m()},
                          std::pair{t->Min1m(), t->Max1m()}}) {
    EXPECT_EQ(min, -3);
    EXPECT_EQ(max, 7);
  }

  // The push of 7 leaves the minute window first, then the push of -3.
  Set(base::Minute);
  EXPECT_EQ(t->Min1m(), -3);
  EXPECT_EQ(t->Max1m(), -3);
  Set(base::Minute + base::Second);
  EXPECT_EQ(t->Min1m(), kNoMin);
  EXPECT_EQ(t->Max1m(), kNoMax);
  EXPECT_EQ(t->Min10m(), -3);
  EXPECT_EQ(t->Max10m(), 7);
  EXPECT_EQ(t->Min(), -3);

  const base::Time stamp = t->LastUpdate();
  t->Reset();
  EXPECT_EQ(t->Min(), kNoMin);
  EXPECT_EQ(t->Max(), kNoMax);
  EXPECT_EQ(t->Min1h(), kNoMin);
  EXPECT_EQ(t->LastUpdate(), stamp);
}

// On the system clock the stamp of an update made on the lock-free path is
// never earlier than the update (a reader asking for the statistics updated
// since a time must not miss it) nor later than the reading.
TEST(CounterSystemClock, LastUpdateIsNeverEarly) {
  auto c = New();
  c->Incr(1);
  for (int i = 0; i < 100; i++) {
    const base::Time before = base::Now();
    c->Incr(1);
    const base::Time stamp = c->LastUpdate();
    const base::Time after = base::Now();
    EXPECT_FALSE(stamp.Before(before)) << i;
    EXPECT_FALSE(stamp.After(after)) << i;
  }
  EXPECT_EQ(c->Value(), 101);
}

TEST(CounterConcurrency, IncrementsFromManyThreads) {
  auto c = New();
  auto t = NewTracker();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kPerThread; j++) {
        c->Incr(1);
        t->Push(i * kPerThread + j);
        if (j % 100 == 0) {
          (void)c->Rate1m();
          (void)t->Max1m();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c->Value(), kThreads * kPerThread);
  EXPECT_EQ(t->Min(), 0);
  EXPECT_EQ(t->Max(), kThreads * kPerThread - 1);
}

}  // namespace
}  // namespace x::ref::lib::stats::counter
