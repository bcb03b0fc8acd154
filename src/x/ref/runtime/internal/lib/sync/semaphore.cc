/*
 * Keeps the count of free units under mu_ and parks waiters on a one-slot channel and two signals.
 * A wake-up carries no units; it only tells a waiter to look at value_ again, so one that finds
 * nothing simply waits once more.
 */
#include "x/ref/runtime/internal/lib/sync/semaphore.h"

#include <optional>

#include "base/select.h"

namespace x::ref::runtime::internal::lib::sync {

base::Error Semaphore::DecN(uint64_t n, const base::SignalPtr& cancel) {
  uint64_t taken;
  {
    base::MutexLock l(&mu_);
    if (value_ >= n) {
      value_ -= n;
      return base::Error();
    }
    // Too few units: keep them all and wait for the rest. With n 5 and value_ 2, taken becomes 2
    // and three are still needed.
    taken = value_;
    value_ = 0;
  }
  while (taken < n) {
    const uint64_t needed = n - taken;
    base::Error err;
    base::Select()
        .Recv(notify_,
              [&](std::optional<wakeup>) {
                bool left = false;
                {
                  base::MutexLock l(&mu_);
                  // If three are needed and value_ is 4, one unit stays behind and the wake-up is
                  // passed on.
                  if (value_ > needed) {
                    value_ -= needed;
                    taken += needed;
                    left = true;
                  } else {
                    taken += value_;
                    value_ = 0;
                  }
                }
                // Units remain: let another waiter have its turn.
                if (left) notify_.TrySend(wakeup{});
              })
        .OnSignal(closed_,
                  [&] {
                    base::MutexLock l(&mu_);
                    if (value_ >= needed) {
                      value_ -= needed;
                      taken += needed;
                    }
                    if (taken < n) err = ErrClosed();
                  })
        .OnSignal(cancel,
                  [&] {
                    // IncN takes mu_ itself, so the lock must not be held here.
                    IncN(taken).IgnoreError();
                    err = ErrCanceled();
                  })
        .Run();
    if (err) return err;
  }
  return base::Error();
}

base::Error Semaphore::TryDecN(uint64_t n) {
  if (n == 0) return base::Error();
  base::MutexLock l(&mu_);
  if (value_ >= n) {
    value_ -= n;
    return base::Error();
  }
  return isClosed_ ? ErrClosed() : ErrTryAgain();
}

base::Error Semaphore::IncN(uint64_t n) {
  if (n == 0) return base::Error();
  {
    base::MutexLock l(&mu_);
    value_ += n;
  }
  // Dropped when a wake-up is already pending, which is enough: its receiver reads value_
  // afterwards and sees these units.
  notify_.TrySend(wakeup{});
  return base::Error();
}

void Semaphore::Close() {
  base::MutexLock l(&mu_);
  if (isClosed_) return;
  isClosed_ = true;
  closed_->Close();
}

}  // namespace x::ref::runtime::internal::lib::sync
