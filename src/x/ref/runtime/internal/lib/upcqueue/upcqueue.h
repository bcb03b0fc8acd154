// upcqueue::T<Item>: an unbounded producer/consumer queue. Put never waits
// (beyond a short lock), so a thread that must not block, such as a
// connection's read loop, can hand items over; Get waits for the oldest.
//
//   upcqueue::T<std::shared_ptr<Flow>> q;
//   q.Put(flow);
//   base::Result<std::shared_ptr<Flow>> f = q.Get(ctx_done);  // oldest first
//   q.Close();  // Put fails; what is queued can still be taken
//
// After Close, Get and TryGet return the remaining items in order, then fail
// with ErrQueueIsClosed; a Get waiting on an empty queue wakes and fails so.
// After Shutdown every Get and TryGet fails so.
//
// Safe for concurrent use. mutex_ is never held while waiting on or
// signalling the semaphore.
#ifndef X_REF_RUNTIME_INTERNAL_LIB_UPCQUEUE_UPCQUEUE_H_
#define X_REF_RUNTIME_INTERNAL_LIB_UPCQUEUE_UPCQUEUE_H_

#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal_fwd.h"
#include "base/thread_annotations.h"
#include "x/ref/runtime/internal/lib/deque/deque.h"
#include "x/ref/runtime/internal/lib/sync/semaphore.h"

namespace x::ref::runtime::internal::lib::upcqueue {

inline const base::SingletonError ErrQueueIsClosed{"queue is closed"};

template <typename Item>
class T {
 public:
  T() = default;
  T(const T&) = delete;
  T& operator=(const T&) = delete;

  // Appends the item; fails with ErrQueueIsClosed once closed.
  base::Error Put(Item item) EXCLUDES(mutex_) {
    {
      base::MutexLock l(&mutex_);
      if (isClosed_) return ErrQueueIsClosed();
      contents_.PushBack(std::move(item));
    }
    return avail_.Inc();
  }

  // The oldest item, waiting until there is one. An item that is there is
  // returned even when cancel (null: never) has fired; otherwise cancel
  // fails the wait with sync::ErrCanceled.
  base::Result<Item> Get(const base::SignalPtr& cancel) EXCLUDES(mutex_) {
    if (base::Error err = avail_.Dec(cancel)) return mapClosed(err);
    return pop();
  }

  // The oldest item if there is one now; else sync::ErrTryAgain, or
  // ErrQueueIsClosed once closed.
  base::Result<Item> TryGet() EXCLUDES(mutex_) {
    if (base::Error err = avail_.TryDec()) return mapClosed(err);
    return pop();
  }

  // Closes the queue; queued items can still be taken.
  void Close() EXCLUDES(mutex_) {
    {
      base::MutexLock l(&mutex_);
      isClosed_ = true;
    }
    avail_.Close();
  }

  // Closes the queue and returns the items still queued, oldest first.
  std::vector<Item> Shutdown() EXCLUDES(mutex_) {
    std::vector<Item> items;
    {
      base::MutexLock l(&mutex_);
      isClosed_ = true;
      while (std::optional<Item> item = contents_.PopFront()) items.push_back(std::move(*item));
    }
    // The semaphore keeps its units: a Get that takes one finds the queue
    // empty and closed.
    avail_.Close();
    return items;
  }

  bool IsClosed() const EXCLUDES(mutex_) {
    base::MutexLock l(&mutex_);
    return isClosed_;
  }

 private:
  static base::Error mapClosed(const base::Error& err) {
    return err == sync::ErrClosed() ? ErrQueueIsClosed() : err;
  }

  // After a unit of avail_ was taken.
  base::Result<Item> pop() EXCLUDES(mutex_) {
    base::MutexLock l(&mutex_);
    std::optional<Item> item = contents_.PopFront();
    // Only Shutdown leaves a unit without an item, and it closes the queue.
    if (!item) return ErrQueueIsClosed();
    return std::move(*item);
  }

  mutable base::Mutex mutex_;
  deque::T<Item> contents_ GUARDED_BY(mutex_);
  bool isClosed_ GUARDED_BY(mutex_) = false;
  // Counts the items that readers may still claim.
  sync::Semaphore avail_;
};

}  // namespace x::ref::runtime::internal::lib::upcqueue

#endif  // X_REF_RUNTIME_INTERNAL_LIB_UPCQUEUE_UPCQUEUE_H_
