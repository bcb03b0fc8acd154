#include "x/ref/lib/discovery/trigger.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/go.h"
#include "base/signal.h"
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

// Stop returns only once the callbacks started have returned: none runs on
// past its trigger. A registration after Stop is refused.
TEST(TriggerTest, StopWaitsForRunningCallbacks) {
  Trigger t;
  base::SignalPtr fired = base::NewSignal();
  fired->Close();
  base::SignalPtr started = base::NewSignal();
  base::SignalPtr release = base::NewSignal();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(t.Add(
      [&] {
        started->Close();
        release->Wait();
        finished = true;
      },
      fired));
  ASSERT_TRUE(testing::FiresWithin(started));
  std::atomic<bool> stopped{false};
  base::Task stopper = base::Go("test-stop", [&] {
    t.Stop();
    stopped = true;
  });
  ASSERT_TRUE(stopper.started());
  // Stop is blocked on the callback; it returns once the callback does.
  EXPECT_FALSE(stopped.load());
  release->Close();
  stopper.Join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(t.Add([] {}, fired));
}

}  // namespace
}  // namespace x::ref::lib::discovery
