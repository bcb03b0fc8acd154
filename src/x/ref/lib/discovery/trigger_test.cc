#include "x/ref/lib/discovery/trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/go.h"
#include "base/mutex.h"
#include "base/time.h"
#include "x/ref/lib/discovery/discovery_testutil.h"

namespace x::ref::lib::discovery {
namespace {

TEST(TriggerTest, CallbackRunsOnceWhenItsSignalFires) {
  Trigger t;
  std::atomic<int> runs{0};
  base::SignalPtr ran = base::NewSignal();
  base::SignalPtr fired = base::NewSignal();
  fired->Close();
  // Already fired: runs at the loop's next wait.
  ASSERT_FALSE(t.Add(
      [&] {
        ++runs;
        ran->Close();
      },
      fired));
  // Never fires.
  ASSERT_FALSE(t.Add([&] { runs += 100; }, base::NewSignal()));
  ASSERT_FALSE(t.Add([&] { runs += 100; }, nullptr));
  ASSERT_TRUE(testing::FiresWithin(ran));
  base::SignalPtr later = base::NewSignal();
  base::SignalPtr ranLater = base::NewSignal();
  ASSERT_FALSE(t.Add([&] { ranLater->Close(); }, later));
  later->Close();
  ASSERT_TRUE(testing::FiresWithin(ranLater));
  t.Stop();
  EXPECT_TRUE(t.Add([&] { runs += 1000; }, fired));  // refused after Stop
  EXPECT_EQ(runs.load(), 1);
}

// Stop waits for the callbacks that fired and the tasks started, and joins
// them; afterwards nothing more is started.
TEST(TriggerTest, StopWaitsForWhatItStarted) {
  Trigger t;
  base::SignalPtr gate = base::NewSignal();
  base::SignalPtr callbackIn = base::NewSignal();
  base::SignalPtr taskIn = base::NewSignal();
  std::atomic<int> finished{0};
  ASSERT_FALSE(t.Add(
      [&] {
        callbackIn->Close();
        gate->Wait();
        ++finished;
      },
      base::ClosedSignal()));
  ASSERT_FALSE(t.Go("held", [&] {
    taskIn->Close();
    gate->Wait();
    ++finished;
  }));
  ASSERT_TRUE(testing::FiresWithin(callbackIn));
  ASSERT_TRUE(testing::FiresWithin(taskIn));

  base::SignalPtr stopped = base::NewSignal();
  int finishedAtStop = -1;
  base::Task stopper = base::Go("stopper", [&] {
    t.Stop();
    finishedAtStop = finished.load();
    stopped->Close();
  });
  // Stop is still waiting while the two are held.
  EXPECT_FALSE(stopped->WaitFor(50 * base::Millisecond));
  gate->Close();
  stopper.Join();
  EXPECT_EQ(finishedAtStop, 2);

  std::atomic<bool> ran{false};
  base::Error err = t.Go("late", [&] { ran = true; });
  EXPECT_TRUE(err);
  EXPECT_TRUE(t.Add([&] { ran = true; }, base::ClosedSignal()));
  t.Stop();  // a second one returns
  EXPECT_FALSE(ran.load());
}

// A registration that never fires is let go of at Stop: the signal, which
// may live on, keeps nothing of the callback or of the trigger.
TEST(TriggerTest, StopLetsGoOfWhatNeverFired) {
  auto held = std::make_shared<int>(0);
  base::SignalPtr never = base::NewSignal();
  {
    Trigger t;
    ASSERT_FALSE(t.Add([held] { ++*held; }, never));
    EXPECT_EQ(held.use_count(), 2);
    t.Stop();
    EXPECT_EQ(held.use_count(), 1);
  }
  never->Close();  // after the trigger went: nothing runs
  EXPECT_EQ(*held, 0);
}

// Without a thread for it a callback still runs, once, on the loop. A
// task that cannot start is refused and released unrun.
TEST(TriggerTest, WithoutThreadsCallbacksRunOnTheLoopAndTasksAreRefused) {
  Trigger t;
  std::atomic<int> runs{0};
  base::SignalPtr ran = base::NewSignal();
  base::FailTaskStartsForTest(1, "discovery-trigger-cb");
  ASSERT_FALSE(t.Add(
      [&] {
        ++runs;
        ran->Close();
      },
      base::ClosedSignal()));
  ASSERT_TRUE(testing::FiresWithin(ran));
  auto held = std::make_shared<int>(0);
  base::FailTaskStartsForTest(1, "refused");
  EXPECT_TRUE(t.Go("refused", [held] { ++*held; }));
  EXPECT_EQ(held.use_count(), 1);
  t.Stop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(*held, 0);
  base::FailTaskStartsForTest(0);
}

// Without a loop a callback is refused, released unrun: never run on the
// thread that fires its signal, which may hold a lock the callback takes
// (here a plain mutex, which would wait for itself). The next registration
// starts the loop.
TEST(TriggerTest, WithoutALoopCallbacksAreRefused) {
  Trigger t;
  base::Mutex mu;
  auto held = std::make_shared<int>(0);
  base::SignalPtr sig = base::NewSignal();
  base::FailTaskStartsForTest(1, "discovery-trigger");
  base::Error err = t.Add(
      [held, &mu] {
        base::MutexLock l(&mu);
        ++*held;
      },
      sig);
  base::FailTaskStartsForTest(0);
  ASSERT_TRUE(err);
  EXPECT_EQ(held.use_count(), 1);
  {
    base::MutexLock l(&mu);
    sig->Close();
  }
  EXPECT_EQ(*held, 0);

  base::SignalPtr ran = base::NewSignal();
  ASSERT_FALSE(t.Add(
      [held, ran] {
        ++*held;
        ran->Close();
      },
      base::ClosedSignal()));
  ASSERT_TRUE(testing::FiresWithin(ran));
  t.Stop();
  EXPECT_EQ(*held, 1);
}

}  // namespace
}  // namespace x::ref::lib::discovery
