#include "base/go.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <vector>

#include "base/signal.h"
#include "base/waitgroup.h"

namespace base {
namespace {

constexpr Duration kHang = 30 * Second;

TEST(GoTest, NamedCountedJoinableTask) {
  int64_t before = LiveTasks();
  SignalPtr release = NewSignal();
  std::string os_name, task_name;
  Task t = Go("αβγδεζηθ-worker", [&] {  // 2-byte letters: 17 bytes in all
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    os_name = buf;
    task_name = CurrentTaskName();
    release->Wait();
  });
  EXPECT_EQ(t.name(), "αβγδεζηθ-worker");
  EXPECT_EQ(LiveTasks(), before + 1);
  release->Close();
  t.Join();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(LiveTasks(), before);
  EXPECT_EQ(os_name, "αβγδεζη");  // cut to 15 bytes at a character boundary: 14
  EXPECT_EQ(task_name, "αβγδεζηθ-worker");
  EXPECT_EQ(CurrentTaskName(), "");
}

TEST(GoTest, DetachedTaskEnds) {
  SignalPtr done = NewSignal();
  Go("detached", [done] { done->Close(); }).Detach();
  EXPECT_TRUE(done->WaitFor(kHang));
}

TEST(GoDeathTest, UnjoinedTaskStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ Task t = Go("orphan", [] {}); }, "base::Task \"orphan\" destroyed without Join");
}

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    wg.Add(1);
    tasks.push_back(Go("wg", [&] {
      ++n;
      wg.Done();
    }));
  }
  wg.Wait();
  EXPECT_EQ(n, 8);
  EXPECT_TRUE(wg.WaitFor(Duration()));
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(Millisecond));
  wg.Done();
  for (Task& t : tasks) t.Join();
}

TEST(WaitGroupDeathTest, NegativeCounter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative counter");
}

TEST(SignalTest, CloseOnceWakesAllWaiters) {
  SignalPtr s = NewSignal();
  EXPECT_FALSE(s->Closed());
  EXPECT_FALSE(s->WaitFor(Millisecond));
  std::vector<Task> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(Go("waiter", [&] {
      s->Wait();
      ++woken;
    }));
  }
  s->Close();
  s->Close();
  for (Task& t : waiters) t.Join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(s->Closed());
  EXPECT_TRUE(s->WaitFor(Duration()));
  EXPECT_TRUE(ClosedSignal()->Closed());
}

}  // namespace
}  // namespace base
