// base::WaitGroup waits for a collection of tasks to finish: Add before
// starting each, Done when each ends, Wait for the count to reach zero.
#ifndef BASE_WAITGROUP_H_
#define BASE_WAITGROUP_H_

#include <cstdint>

#include "base/fatal.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace base {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A count below zero is a programming error.
  void Add(int64_t delta) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    n_ += delta;
    if (n_ < 0) Fatal("base::WaitGroup: negative counter");
    if (n_ == 0) cv_.SignalAll();
  }
  void Done() { Add(-1); }

  // Blocks until the count is zero.
  void Wait() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (n_ > 0) cv_.Wait(&mu_);
  }

  // As Wait, for at most the timeout; true when the count reached zero.
  bool WaitFor(Duration timeout) EXCLUDES(mu_) {
    auto deadline = SteadyDeadline(timeout);
    MutexLock l(&mu_);
    while (n_ > 0) {
      if (cv_.WaitWithDeadline(&mu_, deadline)) return n_ == 0;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t n_ GUARDED_BY(mu_) = 0;
};

}  // namespace base

#endif  // BASE_WAITGROUP_H_
