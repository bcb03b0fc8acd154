/*
 * Checks the lock wrappers by having four threads add to a Counter (Mutex and CondVar) and a Table
 * (SharedMutex) at once; a lost update would leave a total below 4000.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

// A small annotated class: the lint build checks these annotations.
class Counter {
 public:
  void Add(int n) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    n_ += n;
    changed_.SignalAll();
  }
  int Get() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return n_;
  }
  // Waits until the count reaches n; false on timeout.
  bool AwaitAtLeast(int n, Duration timeout) EXCLUDES(mu_) {
    // One deadline covers the whole wait: a timeout restarted at each wake-up would be stretched
    // by every Add.
    auto deadline = SteadyDeadline(timeout);
    MutexLock l(&mu_);
    while (n_ < n) {
      // The count may reach n just as the deadline passes, so a timeout still answers by the
      // count.
      if (changed_.WaitWithDeadline(&mu_, deadline)) return n_ >= n;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  int n_ GUARDED_BY(mu_) = 0;
};

class Table {
 public:
  void Put(int v) EXCLUDES(mu_) {
    WriterLock l(&mu_);
    v_.push_back(v);
  }
  size_t Size() EXCLUDES(mu_) {
    ReaderLock l(&mu_);
    return v_.size();
  }

 private:
  SharedMutex mu_;
  std::vector<int> v_ GUARDED_BY(mu_);
};

TEST(MutexTest, GuardsSharedState) {
  Counter c;
  Table t;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        c.Add(1);
        t.Put(j);
        (void)t.Size();
      }
    });
  }
  EXPECT_TRUE(c.AwaitAtLeast(4000, 30 * Second));
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Get(), 4000);
  EXPECT_EQ(t.Size(), 4000u);
  // Nobody adds any more, so this takes the timeout path, where 4000 >= 4001 is false.
  EXPECT_FALSE(c.AwaitAtLeast(4001, Millisecond));
}

}  // namespace
}  // namespace base
