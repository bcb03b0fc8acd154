#include "x/ref/lib/discovery/trigger.h"

#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace x::ref::lib::discovery
