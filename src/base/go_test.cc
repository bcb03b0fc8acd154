#include "base/go.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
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

TEST(GoTest, ATaskThatCannotStartIsRefused) {
  // What the function holds is released without the function running, and
  // the process goes on.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  // Tasks of earlier tests may still be ending, never starting: the count
  // may fall meanwhile and must not grow.
  const int64_t before = LiveTasks();
  FailTaskStartsForTest(1);
  Task t = Go("refused", [held = std::move(held), &ran] { ran = true; });
  EXPECT_FALSE(t.started());
  EXPECT_NE(t.err().ToString().find("cannot start thread \"refused\""), std::string::npos)
      << t.err().ToString();
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(watch.expired());
  EXPECT_LE(LiveTasks(), before);
  t.Detach();  // nothing to detach or join; neither stops the process
  t.Join();
  // Kept by assignment, as owners keep their tasks, it is still refused.
  Task kept;
  FailTaskStartsForTest(1);
  kept = Go("refused", [] {});
  EXPECT_FALSE(kept.started());
  EXPECT_EQ(kept.err().ToString(), t.err().ToString());

  FailTaskStartsForTest(1);
  auto held2 = std::make_shared<int>(2);
  std::weak_ptr<int> watch2 = held2;
  EXPECT_FALSE(GoDetached("refused-too", [held2 = std::move(held2), &ran] { ran = true; }));
  EXPECT_TRUE(watch2.expired());
  EXPECT_LE(LiveTasks(), before);
  EXPECT_FALSE(ran.load());

  // Only as many starts fail as asked.
  SignalPtr done = NewSignal();
  Task ok = Go("started", [done] { done->Close(); });
  EXPECT_TRUE(ok.started());
  ok.Join();
  EXPECT_TRUE(done->Closed());
  EXPECT_TRUE(GoDetached("started-too", [] {}));
}

TEST(GoDeathTest, UnjoinedTaskStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ Task t = Go("orphan", [] {}); }, "base::Task \"orphan\" destroyed without Join");
}

// Waits (without sleeping) until a GoDetached thread has parked.
void AwaitParked(int64_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ParkedThreads() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(ParkedThreads(), n);
}

std::string OsName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

TEST(GoDetachedTest, ReusesAParkedThreadUnderTheNewName) {
  struct seen {
    pthread_t thread;
    std::string os_name, task_name;
    SignalPtr done = NewSignal();
  };
  auto run = [](const std::string& name) {
    auto s = std::make_shared<seen>();
    GoDetached(name, [s] {
      s->thread = pthread_self();
      s->os_name = OsName();
      s->task_name = CurrentTaskName();
      s->done->Close();
    });
    EXPECT_TRUE(s->done->WaitFor(kHang));
    return s;
  };
  // a takes a parked thread when there is one and parks it again, else
  // parks a new one; the most recently parked thread goes first. A thread
  // of an earlier test that parks while a runs reaches the awaited count
  // before a's does, and b then takes it: the pair is tried again.
  std::shared_ptr<seen> a, b;
  for (int attempt = 0; attempt < 10; ++attempt) {
    int64_t parked = ParkedThreads();
    a = run("first-task");
    AwaitParked(std::max<int64_t>(parked, 1));
    b = run("second-task-long-name");
    if (pthread_equal(a->thread, b->thread)) break;
  }
  EXPECT_TRUE(pthread_equal(a->thread, b->thread));
  EXPECT_EQ(a->task_name, "first-task");
  EXPECT_EQ(b->task_name, "second-task-long-name");
  EXPECT_EQ(b->os_name, "second-task-lon");
}

TEST(GoDetachedTest, CountsWhileRunningAndReleasesWhatItHolds) {
  SignalPtr release = NewSignal(), started = NewSignal();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  GoDetached("holder", [held = std::move(held), release, started] {
    started->Close();
    release->Wait();
  });
  ASSERT_TRUE(started->WaitFor(kHang));
  // (Tasks of earlier tests may still be counted until they end.)
  int64_t during = LiveTasks();
  EXPECT_GE(during, 1);
  release->Close();
  // What the task held goes before it stops counting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((LiveTasks() >= during || !watch.expired()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LT(LiveTasks(), during);
  EXPECT_TRUE(watch.expired());
  AwaitParked(1);
}

TEST(GoDetachedTest, TasksRunAtOnceEachOnItsOwnThread) {
  // More tasks than parked threads, each blocking until all have started:
  // they would never finish if a task waited for another's thread.
  constexpr int kTasks = 24;
  SignalPtr release = NewSignal(), all = NewSignal();
  std::atomic<int> started{0};
  WaitGroup wg;
  for (int round = 0; round < 2; ++round) {
    started = 0;
    release = NewSignal();
    all = NewSignal();
    for (int i = 0; i < kTasks; ++i) {
      wg.Add(1);
      GoDetached("together", [&, release, all] {
        if (++started == kTasks) all->Close();
        release->Wait();
        wg.Done();
      });
    }
    ASSERT_TRUE(all->WaitFor(kHang));
    release->Close();
    ASSERT_TRUE(wg.WaitFor(kHang));
  }
}

TEST(GoDetachedTest, ForkedChildStartsItsOwnThreads) {
  // The parent's parked threads do not exist in a forked child; a task
  // handed to one of them would never run.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread after a multi-threaded fork";
#endif
  SignalPtr done = NewSignal();
  GoDetached("before-fork", [done] { done->Close(); });
  ASSERT_TRUE(done->WaitFor(kHang));
  AwaitParked(1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SignalPtr ran = NewSignal();
    GoDetached("in-child", [ran] { ran->Close(); });
    _exit(ran->WaitFor(5 * Second) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
