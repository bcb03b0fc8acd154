// base::Signal: a close-once broadcast. Any number of threads wait for it;
// Close wakes them all, and every later wait returns at once. Shared as a
// SignalPtr; a null SignalPtr is a signal that never fires (Select treats
// it so), as a context without a cancel state hands out. A thread that
// calls Close holds its own reference: a waiter may drop the last one as
// soon as it sees the signal fired.
//
//   base::SignalPtr done = base::NewSignal();
//   base::Go("worker", [done] { while (!done->Closed()) Work(); }).Detach();
//   done->Close();
#ifndef BASE_SIGNAL_H_
#define BASE_SIGNAL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/signal_fwd.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace base {

class Select;

namespace internal {

// One blocked Select (or blocking channel operation). The first party that
// makes one of its cases happen claims it (TryClaim with the case's index),
// completes the case's transfer, and then calls Finish. Claimers hold the
// lock of the channel or signal whose queue held the waiter, and take the
// waiter's own lock only inside Finish: lock order channel/signal, then
// waiter. The waiting thread holds no channel lock while it waits.
class Waiter {
 public:
  Waiter() = default;
  // A waiter that saw done_ may go before Finish is through with cv_: it
  // stays until then (a wake-up's worth of time).
  ~Waiter() {
    while (finishing_.load(std::memory_order_acquire)) std::this_thread::yield();
  }

  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Only one claim ever succeeds.
  bool TryClaim(int index) {
    int none = -1;
    return selected_.compare_exchange_strong(none, index, std::memory_order_acq_rel);
  }
  // The claimed case; -1 while unclaimed.
  int selected() const { return selected_.load(std::memory_order_acquire); }

  // The claimer has completed the case. The wake-up comes after the lock is
  // let go, so the woken thread does not run only to block on it again.
  void Finish() EXCLUDES(mu_) {
    finishing_.store(true, std::memory_order_relaxed);
    {
      MutexLock l(&mu_);
      done_ = true;
    }
    cv_.Signal();
    finishing_.store(false, std::memory_order_release);
  }

  void WaitDone() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (!done_) cv_.Wait(&mu_);
  }

  // Returns true when finished before the steady-clock deadline.
  bool WaitDoneUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    while (!done_) {
      if (cv_.WaitWithDeadline(&mu_, deadline)) return done_;
    }
    return true;
  }

 private:
  std::atomic<int> selected_{-1};
  std::atomic<bool> finishing_{false};  // Finish is between done_ and its wake-up
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

struct WaitEntry {
  Waiter* waiter;
  int index;
};

}  // namespace internal

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; later calls do nothing.
  void Close() EXCLUDES(mu_);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Blocks until the signal fires.
  void Wait() const EXCLUDES(mu_);
  // Blocks until the signal fires or the timeout passes; true when fired.
  bool WaitFor(Duration timeout) const EXCLUDES(mu_);

  // Runs fn once, when the signal fires, on the thread that closes it,
  // after Close has let go of the signal: a wait that needs no thread. fn
  // must be short and must not block. Returns an id for RemoveOnClose; 0
  // when the signal had already fired, in which case fn is not kept and
  // not run (the caller acts on the fired signal itself, without the locks
  // a callback might take).
  uint64_t OnClose(std::function<void()> fn) EXCLUDES(mu_);
  // Forgets the callback id (0 does nothing). A callback that Close has
  // already taken may still be running or about to run.
  void RemoveOnClose(uint64_t id) EXCLUDES(mu_);

 private:
  friend class Select;
  friend class SignalAccess;

  mutable Mutex mu_;
  mutable CondVar cv_;
  std::atomic<bool> closed_{false};  // written under mu_
  // Blocked selects waiting on this signal.
  std::vector<internal::WaitEntry> waiters_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t nextCallback_ GUARDED_BY(mu_) = 1;
};

inline SignalPtr NewSignal() { return std::make_shared<Signal>(); }

// A signal that has already fired.
SignalPtr ClosedSignal();

}  // namespace base

#endif  // BASE_SIGNAL_H_
