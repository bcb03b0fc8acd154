// Credit and the writing of control messages in turn.
#include <algorithm>
#include <functional>
#include <limits>

#include "base/select.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/conn/flow.h"
#include "x/ref/runtime/internal/flow/conn/message_pipe.h"

namespace x::ref::runtime::internal::flow::conn {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;

// The smaller of two limits: the transmission unit, less kEncapsulationOverhead inside another
// connection, and the credit that applies, lshared_ while borrowing or else released_. A unit of
// 1000 with 300 released gives 300.
uint64_t flw::tokensLocked() const {
  uint64_t max = conn_->mtu_;
  if (conn_->IsEncapsulated()) max -= kEncapsulationOverhead;
  if (borrowing_) return std::min(max, conn_->lshared_);
  return std::min(max, released_);
}

// n must not exceed what tokensLocked gives under the same hold of mu_: the counters are unsigned
// and would wrap.
void flw::deductLocked(uint64_t n) {
  if (borrowing_) {
    conn_->lshared_ -= n;
    borrowed_ += n;
  } else {
    released_ -= n;
  }
}

// A grant ends borrowing and repays the shared pool before it adds to the flow's own credit: with
// 30 borrowed, a grant of 100 puts 30 back in lshared_ and 70 in released_.
void flw::releaseLocked(uint64_t n) {
  borrowing_ = false;
  if (borrowed_ != 0) {
    uint64_t back = std::min(n, borrowed_);
    n -= back;
    borrowed_ -= back;
    conn_->lshared_ += back;
  }
  released_ += n;
  if (writing_) {
    conn_->writers_.activate(this);
    conn_->writers_.notifyNext(nullptr);
  }
}

void Conn::releaseOutstandingBorrowedLocked(uint64_t fid, uint64_t n) {
  auto it = outstandingBorrowed_.find(fid);
  if (it == outstandingBorrowed_.end() || it->second == 0) return;
  uint64_t back = std::min(n, it->second);
  lshared_ += back;
  if (back == it->second) {
    outstandingBorrowed_.erase(it);
  } else {
    it->second -= back;
  }
}

void Conn::release(const context::Ptr& ctx, uint64_t fid, uint64_t n) {
  base::Error err;
  {
    base::MutexLock l(&mu_);
    toRelease_[fid] += n;
    bool due;
    auto b = borrowing_.find(fid);
    if (b != borrowing_.end() && b->second) {
      // Key 0 is no flow but the total over borrowing flows, so small reads on several of them can
      // together make a release due.
      toRelease_[0] += n;
      due = toRelease_[0] > kReleaseThreshold;
    } else {
      due = toRelease_[fid] > kReleaseThreshold;
    }
    if (!due) return;
    // Taken out before the send, which gives up mu_ while it waits: bytes consumed meanwhile start
    // a fresh count and are not granted twice.
    std::map<uint64_t, uint64_t> counters = std::move(toRelease_);
    toRelease_.clear();
    borrowing_.clear();
    counters.erase(0);
    err = sendMessageLocked(ctx, false, kControlPriority,
                            message::Release{.Counters = std::move(counters)});
  }
  // The caller may be the read loop (through the blessings flow): close
  // without waiting for it.
  if (err) internalClose(ctx, false, NewErrSend(ctx, "release", remoteText(), err));
}

base::Error Conn::sendMessageLocked(const context::Ptr& ctx, bool cancelWithContext, int priority,
                                    const message::Message& m) {
  return inTurnLocked(ctx, cancelWithContext, priority, [&] { return mp_->writeMsg(ctx, m); });
}

base::Error Conn::inTurnLocked(const context::Ptr& ctx, bool cancelWithContext, int priority,
                               const std::function<base::Error()>& fn) {
  // writers_ points to w on this stack, so no path may return before deactivate. mu_ is dropped
  // for the wait and for fn: callers must not rely on guarded state read before the call.
  singleMessageWriter w(priority);
  writers_.activate(&w);
  writers_.notifyNext(&w);
  base::Error err;
  mu_.Unlock();
  if (cancelWithContext) {
    base::Select().OnSignal(w.writeCh).OnSignal(ctx->Done(), [&] { err = ctx->Err(); }).Run();
  } else {
    w.writeCh->Wait();
  }
  if (!err) err = fn();
  mu_.Lock();
  // Passes the turn on also when it came at the moment the context ended.
  writers_.deactivate(&w);
  writers_.notifyNext(&w);
  return err;
}

}  // namespace x::ref::runtime::internal::flow::conn
