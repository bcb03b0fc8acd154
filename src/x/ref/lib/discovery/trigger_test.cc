#include "x/ref/lib/discovery/trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/go.h"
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
  t.Add(
      [&] {
        ++runs;
        ran->Close();
      },
      fired);
  // Never fires.
  t.Add([&] { runs += 100; }, base::NewSignal());
  t.Add([&] { runs += 100; }, nullptr);
  ASSERT_TRUE(testing::FiresWithin(ran));
  base::SignalPtr later = base::NewSignal();
  base::SignalPtr ranLater = base::NewSignal();
  t.Add([&] { ranLater->Close(); }, later);
  later->Close();
  ASSERT_TRUE(testing::FiresWithin(ranLater));
  t.Stop();
  t.Add([&] { runs += 1000; }, fired);  // dropped after Stop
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
  t.Add(
      [&] {
        callbackIn->Close();
        gate->Wait();
        ++finished;
      },
      base::ClosedSignal());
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
  t.Add([&] { ran = true; }, base::ClosedSignal());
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
    t.Add([held] { ++*held; }, never);
    EXPECT_EQ(held.use_count(), 2);
    t.Stop();
    EXPECT_EQ(held.use_count(), 1);
  }
  never->Close();  // after the trigger went: nothing runs
  EXPECT_EQ(*held, 0);
}

// Without a thread for it a callback still runs, once: on the loop, or,
// with no loop either, on the thread that fires its signal (in Add for one
// fired already). A task that cannot start is refused and released unrun.
TEST(TriggerTest, WithoutThreadsCallbacksStillRunAndTasksAreRefused) {
  {
    Trigger t;
    std::atomic<int> runs{0};
    base::SignalPtr ran = base::NewSignal();
    base::FailTaskStartsForTest(1, "discovery-trigger-cb");
    t.Add(
        [&] {
          ++runs;
          ran->Close();
        },
        base::ClosedSignal());
    ASSERT_TRUE(testing::FiresWithin(ran));
    auto held = std::make_shared<int>(0);
    base::FailTaskStartsForTest(1, "refused");
    EXPECT_TRUE(t.Go("refused", [held] { ++*held; }));
    EXPECT_EQ(held.use_count(), 1);
    t.Stop();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(*held, 0);
  }
  {
    base::FailTaskStartsForTest(1, "discovery-trigger");
    Trigger t;
    int runs = 0;
    base::SignalPtr later = base::NewSignal();
    t.Add([&] { ++runs; }, later);
    later->Close();
    EXPECT_EQ(runs, 1);
    t.Add([&] { runs += 10; }, base::ClosedSignal());
    EXPECT_EQ(runs, 11);
    t.Stop();
  }
  base::FailTaskStartsForTest(0);
}

}  // namespace
}  // namespace x::ref::lib::discovery
