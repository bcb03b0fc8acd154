#include "base/signal.h"

namespace base {

void Signal::Close() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock l(&mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    // Claim and wake blocked selects while holding mu_: a waiter cannot
    // leave (it must take mu_ to dequeue itself) while we still touch it.
    for (const internal::WaitEntry& e : waiters_) {
      if (e.waiter->TryClaim(e.index)) e.waiter->Finish();
    }
    waiters_.clear();
    callbacks.swap(callbacks_);
    cv_.SignalAll();
  }
  // Without mu_: a callback may take locks under which others remove theirs.
  for (auto& [id, fn] : callbacks) fn();
}

uint64_t Signal::OnClose(std::function<void()> fn) {
  MutexLock l(&mu_);
  if (closed_.load(std::memory_order_relaxed)) return 0;
  const uint64_t id = nextCallback_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Signal::RemoveOnClose(uint64_t id) {
  if (id == 0) return;
  MutexLock l(&mu_);
  callbacks_.erase(id);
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
