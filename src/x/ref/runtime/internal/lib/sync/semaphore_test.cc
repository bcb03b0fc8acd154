/*
 * Exercises Semaphore through its non-waiting calls (TryDec, TryDecN) and its waiting ones (Dec,
 * DecN), with Close and a cancel signal as the two ways a wait is made to fail. The tests with
 * waiters run DecN in base::Go tasks and Join them before any final check of the units left.
 * Nothing orders a task's start against the main thread's Inc or Close, so the expectations must
 * hold in every interleaving.
 */
#include "x/ref/runtime/internal/lib/sync/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/go.h"
#include "base/signal.h"

namespace x::ref::runtime::internal::lib::sync {
namespace {

TEST(SemaphoreTest, TryDecWithoutWaiting) {
  struct Case {
    const char* name;
    uint64_t units;
    bool closed;
    uint64_t n;
    base::Error want;
  };
  // A request for 0 units succeeds even when closed; closing only changes which error an unmet
  // request gets.
  const std::vector<Case> cases = {
      {"nothing asked", 0, false, 0, base::Error()},
      {"nothing asked, closed", 0, true, 0, base::Error()},
      {"empty, open", 0, false, 1, ErrTryAgain()},
      {"empty, closed", 0, true, 1, ErrClosed()},
      {"too few", 2, false, 3, ErrTryAgain()},
      {"enough", 3, false, 3, base::Error()},
      {"enough, closed", 3, true, 2, base::Error()},
  };
  for (const Case& c : cases) {
    Semaphore s;
    EXPECT_TRUE(s.IncN(c.units).ok());
    if (c.closed) s.Close();
    EXPECT_EQ(s.TryDecN(c.n), c.want) << c.name;
    // A failed try takes nothing.
    uint64_t left = c.want ? c.units : c.units - c.n;
    // Takes exactly what should remain, so the TryDec below must fail. "enough, closed" leaves 3 -
    // 2 = 1, while "too few" still has its 2.
    EXPECT_TRUE(s.TryDecN(left).ok()) << c.name;
    EXPECT_NE(s.TryDec(), base::Error()) << c.name;
  }
}

TEST(SemaphoreTest, CancelGivesCollectedUnitsBack) {
  Semaphore s;
  s.Inc().IgnoreError();
  base::SignalPtr cancel = base::NewSignal();
  // One unit cannot satisfy DecN(2), so cancel decides the result whether it fires before or
  // during the wait.
  base::Task waiter = base::Go("waiter", [&] { EXPECT_EQ(s.DecN(2, cancel), ErrCanceled()); });
  cancel->Close();
  waiter.Join();
  EXPECT_TRUE(s.TryDec().ok());  // the unit is back
  EXPECT_EQ(s.TryDec(), ErrTryAgain());
}

TEST(SemaphoreTest, UnitsAtHandWinOverCloseAndCancel) {
  Semaphore s;
  s.IncN(2).IgnoreError();
  s.Close();
  EXPECT_TRUE(s.Dec(base::ClosedSignal()).ok());
  EXPECT_TRUE(s.Dec(nullptr).ok());
  // Both units are spent, so Close now decides; on an open semaphore this call would wait for
  // ever.
  EXPECT_EQ(s.Dec(nullptr), ErrClosed());
  // Units added after Close can still be taken.
  s.Inc().IgnoreError();
  EXPECT_TRUE(s.Dec(nullptr).ok());
}

TEST(SemaphoreTest, WaiterCollectsUnitsAsTheyArrive) {
  Semaphore s;
  base::Task waiter = base::Go("waiter", [&] { EXPECT_TRUE(s.DecN(3, nullptr).ok()); });
  for (int i = 0; i < 3; ++i) s.Inc().IgnoreError();
  waiter.Join();
  EXPECT_EQ(s.TryDec(), ErrTryAgain());
}

TEST(SemaphoreTest, CloseWakesWaiters) {
  Semaphore s;
  std::vector<base::Task> waiters;
  for (int i = 0; i < 3; ++i) {
    // No units are ever added and cancel is null, so only Close can end these calls.
    waiters.push_back(base::Go("waiter", [&] { EXPECT_EQ(s.DecN(2, nullptr), ErrClosed()); }));
  }
  s.Close();
  for (base::Task& t : waiters) t.Join();
}

// Several waiters that each need more than one unit, fed one unit at a
// time: every unit reaches a waiter, none is lost or counted twice, and no
// waiter is left asleep while units are free.
TEST(SemaphoreTest, ManyWaitersShareUnits) {
  // The waiters take 4 * 200 * 3 = 2400 units and each of the two producers adds 1200. The total
  // must stay even, or the halving would leave a waiter short and Join would hang.
  constexpr int kWaiters = 4, kRounds = 200, kEach = 3;
  Semaphore s;
  std::atomic<int> taken{0};
  std::vector<base::Task> tasks;
  for (int w = 0; w < kWaiters; ++w) {
    tasks.push_back(base::Go("waiter", [&] {
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_TRUE(s.DecN(kEach, nullptr).ok());
        taken += kEach;
      }
    }));
  }
  for (int p = 0; p < 2; ++p) {
    tasks.push_back(base::Go("producer", [&] {
      for (int i = 0; i < kWaiters * kRounds * kEach / 2; ++i) s.Inc().IgnoreError();
    }));
  }
  for (base::Task& t : tasks) t.Join();
  EXPECT_EQ(taken.load(), kWaiters * kRounds * kEach);
  EXPECT_EQ(s.TryDec(), ErrTryAgain());
}

}  // namespace
}  // namespace x::ref::runtime::internal::lib::sync
