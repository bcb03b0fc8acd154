// sync::Semaphore: a counting semaphore that can be closed and whose waits
// can be cancelled.
//
//   sync::Semaphore sem;
//   sem.IncN(3);
//   if (base::Error err = sem.DecN(2, ctx_done)) ...  // ErrCanceled, ErrClosed
//
// A waiter collects units as they come free and keeps them until it has
// all it asked for; a cancelled waiter gives back what it collected. Close
// wakes every waiter: each takes what it still needs if it is there, else
// fails with ErrClosed. Units can still be added and taken after Close.
//
// Safe for concurrent use. mu_ is held only for a few steps, never while
// waiting.
#ifndef X_REF_RUNTIME_INTERNAL_LIB_SYNC_SEMAPHORE_H_
#define X_REF_RUNTIME_INTERNAL_LIB_SYNC_SEMAPHORE_H_

#include <cstdint>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace x::ref::runtime::internal::lib::sync {

inline const base::SingletonError ErrClosed{"semaphore is closed"};
inline const base::SingletonError ErrCanceled{"semaphore operation was canceled"};
inline const base::SingletonError ErrTryAgain{"semaphore operation failed, try again"};

class Semaphore {
 public:
  // No units, open.
  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n units, waiting for them as needed. Fails with ErrCanceled when
  // cancel (null: never) fires first, with ErrClosed when the semaphore is
  // closed without enough units. Units there at the call are taken even
  // when the semaphore is closed or cancel has fired.
  base::Error DecN(uint64_t n, const base::SignalPtr& cancel) EXCLUDES(mu_);
  // Takes n units only when they are there now; else ErrClosed when closed,
  // ErrTryAgain when open.
  base::Error TryDecN(uint64_t n) EXCLUDES(mu_);
  // Adds n units (also after Close); never fails.
  base::Error IncN(uint64_t n) EXCLUDES(mu_);

  base::Error Dec(const base::SignalPtr& cancel) { return DecN(1, cancel); }
  base::Error TryDec() { return TryDecN(1); }
  base::Error Inc() { return IncN(1); }

  // Closes the semaphore; later calls do nothing.
  void Close() EXCLUDES(mu_);

 private:
  struct wakeup {};

  base::Mutex mu_;
  uint64_t value_ GUARDED_BY(mu_) = 0;
  bool isClosed_ GUARDED_BY(mu_) = false;
  // Holds at most one pending wake-up; posting another does nothing.
  const base::Chan<wakeup> notify_{1};
  // Closed by Close: wakes every waiter at once.
  const base::SignalPtr closed_ = base::NewSignal();
};

}  // namespace x::ref::runtime::internal::lib::sync

#endif  // X_REF_RUNTIME_INTERNAL_LIB_SYNC_SEMAPHORE_H_
