#include "x/ref/lib/discovery/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/signal.h"
#include "base/waitgroup.h"
#include "x/ref/lib/discovery/discovery_testutil.h"

namespace x::ref::lib::discovery {
namespace {

// A follow-up runs only once its task's thread has been joined: what the
// task held is gone by then, and the follow-ups see the set shrink.
TEST(TaskSetTest, FollowUpRunsAfterTheTaskIsJoined) {
  TaskSet s("test-reaper");
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  base::SignalPtr release = base::NewSignal();
  base::SignalPtr followed = base::NewSignal();
  std::atomic<bool> heldAtFollowUp{true};
  ASSERT_FALSE(s.Go(
      "test-task", [held = std::move(held), release] { release->Wait(); },
      [&] {
        heldAtFollowUp = !watch.expired();
        followed->Close();
      }));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_FALSE(followed->Closed());
  release->Close();
  ASSERT_TRUE(testing::FiresWithin(followed));
  EXPECT_FALSE(heldAtFollowUp.load());
  s.Close();
  EXPECT_EQ(s.size(), 0u);
}

// Close waits for every running task and every follow-up, posted work
// included, and refuses what comes after it with an error.
TEST(TaskSetTest, CloseWaitsForEverythingAndRefusesLaterWork) {
  auto s = std::make_unique<TaskSet>("test-reaper");
  base::SignalPtr release = base::NewSignal();
  std::atomic<int> ran{0}, followed{0};
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(s->Go(
        "test-task",
        [&, release] {
          release->Wait();
          ++ran;
        },
        [&] { ++followed; }));
  }
  ASSERT_FALSE(s->Post([&] { ++followed; }));
  base::Task closer = base::Go("test-close", [&] { s->Close(); });
  ASSERT_TRUE(closer.started());
  // Closing: the tasks still wait for release, so Close cannot have returned.
  EXPECT_EQ(ran.load(), 0);
  release->Close();
  closer.Join();
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_EQ(followed.load(), kTasks + 1);

  std::atomic<bool> lateRan{false};
  base::Error err = s->Go(
      "test-late", [&] { lateRan = true; }, [&] { lateRan = true; });
  ASSERT_TRUE(err);
  EXPECT_NE(err.ToString().find("test-late"), std::string::npos) << err.ToString();
  EXPECT_TRUE(s->Post([&] { lateRan = true; }));
  s->Close();  // again: returns
  s.reset();
  EXPECT_FALSE(lateRan.load());
}

// A task whose thread cannot start, or a set whose reaper cannot, refuses
// the work with an error and runs neither part; the set still closes.
TEST(TaskSetTest, NoThreadRefusesTheWork) {
  struct {
    const char* name;
    const char* failing;
  } cases[] = {{"the task", "test-task"}, {"the reaper", "test-reaper"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSet s("test-reaper");
    std::atomic<bool> ran{false};
    base::FailTaskStartsForTest(1, c.failing);
    base::Error err = s.Go(
        "test-task", [&] { ran = true; }, [&] { ran = true; });
    base::FailTaskStartsForTest(0);
    EXPECT_TRUE(err);
    // The next one is taken.
    base::SignalPtr done = base::NewSignal();
    ASSERT_FALSE(s.Go(
        "test-task", [] {}, [done] { done->Close(); }));
    ASSERT_TRUE(testing::FiresWithin(done));
    s.Close();
    EXPECT_FALSE(ran.load());
  }
}

}  // namespace
}  // namespace x::ref::lib::discovery
