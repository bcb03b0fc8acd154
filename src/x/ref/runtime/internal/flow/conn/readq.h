// The read queue of one flow: the payloads the connection's reading task
// received for the flow, held until the flow's reader takes them.
//
// The queue refuses to hold more than one flow's credit (1 MiB): a peer that
// ignores flow control gets CounterOverflow, which breaks its connection,
// instead of filling our memory. What a queued message really costs counts
// too: each holds its buffer and bookkeeping (kQueuedMessageOverhead, in
// budget.h) besides its payload, and the queue holds at most kMaxQueuedCost
// of that, so that a
// peer sending its credit one byte at a time costs a bounded multiple of the
// credit, not a hundred times it. Every read reports what it consumed to the
// connection, which grants it back to the peer as credit.
//
//   readq q(id, conn);
//   q.put(ctx, parts);                        // the reading task
//   auto [n, err] = q.read(ctx, window);      // the flow's reader
//   q.close(ctx);                             // first close returns true
//
// Locks: mu_ is held only for the few steps of each operation, never while
// waiting and never while reporting consumption, so the connection's mutex
// is never taken with mu_ held.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_READQ_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_READQ_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/conn/payload.h"
#include "y42/context/context.h"

namespace x::ref::runtime::internal::flow::conn {

// The largest number of bytes a peer may have outstanding on one flow.
inline constexpr uint64_t kDefaultBufferSize = uint64_t{1} << 20;
// A peer within its credit stays below the queue's cost unless its messages
// average under kQueuedMessageOverhead bytes and the reader lags by
// thousands of them.
static_assert(kMaxQueuedCost >= 2 * kDefaultBufferSize);

// Receives the consumption reports of read queues (the connection).
// What a read that may not wait gives when nothing is queued.
inline const base::SingletonError errNothingQueued{"nothing queued on the flow"};

class releaser {
 public:
  virtual ~releaser() = default;
  // A reader of flow id consumed n bytes (also 0).
  virtual void release(const ::y42::context::Ptr& ctx, uint64_t id, uint64_t n) = 0;
};

class readq {
 public:
  // conn may be null: nothing is then reported.
  readq(uint64_t id, releaser* conn);

  // Queues the parts by reference. Dropped silently after close;
  // CounterOverflow (nothing queued) when the credit would be exceeded.
  base::Error put(const ::y42::context::Ptr& ctx, std::vector<Payload> parts) EXCLUDES(mu_);
  // Copies from the first queued buffer into p; never spans two buffers.
  // Without wait, a queue holding nothing gives errNothingQueued() at once
  // (for the connection's reading task, which alone could queue more).
  std::pair<size_t, base::Error> read(const ::y42::context::Ptr& ctx, std::span<char> p,
                                      bool wait = true) EXCLUDES(mu_);
  // The first queued buffer, whole.
  base::Result<Payload> get(const ::y42::context::Ptr& ctx) EXCLUDES(mu_);
  // True when this call closed the queue.
  bool close(const ::y42::context::Ptr& ctx) EXCLUDES(mu_);
  // Fires once something is queued or the queue is closed (at once when
  // that is so now): a wait for the flow's first bytes that holds no thread.
  base::SignalPtr readable() EXCLUDES(mu_);

  // For tests.
  size_t capacityForTest() EXCLUDES(mu_);
  int64_t sizeForTest() EXCLUDES(mu_);

 private:
  base::Error waitLocked(const ::y42::context::Ptr& ctx) REQUIRES(mu_);
  // Lets mu_ go and looks for a put or close for a short while without
  // sleeping; true when one came.
  bool spinLocked(const ::y42::context::Ptr& ctx) REQUIRES(mu_);
  void reserveLocked(size_t n) REQUIRES(mu_);
  void report(const ::y42::context::Ptr& ctx, uint64_t n);

  const uint64_t id_;
  releaser* const conn_;
  // Holds at most one pending wake-up; closed when the queue closes.
  const base::Chan<bool> notify_{1};

  base::Mutex mu_;
  std::vector<Payload> bufs_ GUARDED_BY(mu_);  // the ring; never full
  size_t b_ GUARDED_BY(mu_) = 0;               // first queued buffer
  size_t e_ GUARDED_BY(mu_) = 0;               // one past the last
  bool closed_ GUARDED_BY(mu_) = false;
  int64_t size_ GUARDED_BY(mu_) = 0;  // bytes queued
  int64_t nbufs_ GUARDED_BY(mu_) = 0;
  base::SignalPtr readable_ GUARDED_BY(mu_);  // made by readable, fired by put or close
  // Counts puts and the close (changed under mu_), for a reader that looks
  // without mu_.
  std::atomic<uint64_t> stirs_{0};
};

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_READQ_H_
