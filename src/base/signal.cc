#include "base/signal.h"

namespace base {

void Signal::Close() {
  MutexLock l(&mu_);
  if (closed_.load(std::memory_order_relaxed)) return;
  closed_.store(true, std::memory_order_release);
  // Claim and wake blocked selects while holding mu_: a waiter cannot leave
  // (it must take mu_ to dequeue itself) while we still touch it.
  for (const internal::WaitEntry& e : waiters_) {
    if (e.waiter->TryClaim(e.index)) e.waiter->Finish();
  }
  waiters_.clear();
  cv_.SignalAll();
}

void Signal::Wait() const {
  if (Closed()) return;
  MutexLock l(&mu_);
  while (!closed_.load(std::memory_order_relaxed)) cv_.Wait(&mu_);
}

bool Signal::WaitFor(Duration timeout) const {
  if (Closed()) return true;
  auto deadline = SteadyDeadline(timeout);
  MutexLock l(&mu_);
  while (!closed_.load(std::memory_order_relaxed)) {
    if (cv_.WaitWithDeadline(&mu_, deadline)) return closed_.load(std::memory_order_relaxed);
  }
  return true;
}

SignalPtr ClosedSignal() {
  SignalPtr s = NewSignal();
  s->Close();
  return s;
}

}  // namespace base
