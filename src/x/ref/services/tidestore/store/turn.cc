#include "x/ref/services/tidestore/store/turn.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/signal.h"
#include "x/ref/services/tidestore/store/store.h"

namespace x::ref::services::tidestore::store::internal {

namespace {

// The turn on which this thread holds a pass: the commits nested in it (a
// watchable commit's inner commit) go in without waiting or counting again.
thread_local turn* threadPass = nullptr;

// What waitedOnThisThread returns.
thread_local base::Duration threadWaited;

}  // namespace

// Wakes the turn's waiters when the context ends, while it lives. Made
// before the turn's mutex is taken and ended after it is let go, and the
// context's error is read only then: a context's locks are never taken
// under the turn's, whose wake-up runs under them. The turn is held weakly,
// since a wake-up already taken may run after this has ended.
class turn::ctxWake {
 public:
  ctxWake(turn& t, const y42::context::Ptr& ctx) {
    if (ctx == nullptr) return;
    done_ = ctx->Done();
    if (done_ == nullptr) return;
    id_ = done_->OnClose([w = t.weak_from_this()] {
      if (std::shared_ptr<turn> t = w.lock()) t->wakeAll();
    });
  }
  ~ctxWake() {
    if (done_ != nullptr) done_->RemoveOnClose(id_);
  }
  // Whether the context ended; takes no lock.
  bool ended() const { return done_ != nullptr && done_->Closed(); }
  ctxWake(const ctxWake&) = delete;
  ctxWake& operator=(const ctxWake&) = delete;

 private:
  base::SignalPtr done_;
  uint64_t id_ = 0;
};

turn::pass::pass(turn* t) {
  if (t == nullptr || threadPass == t) return;
  const std::thread::id me = std::this_thread::get_id();
  // Counted before the turn is looked at, and a claimant marks the turn
  // held before it counts the passes: one of the two sees the other.
  t->passes_.fetch_add(1);
  if (t->held_.load()) {
    base::MutexLock l(&t->mu_);
    if (t->blocks(me, clock::now())) {
      // Step aside while the holder's attempt runs. The end of its turn
      // counts this pass in again: the next holder, if loops are queued,
      // waits for it rather than it for the next holder.
      if (t->passes_.fetch_sub(1) == 1) t->cv_.SignalAll();
      ++t->aside_;
      for (const uint64_t drops = t->drops_; t->drops_ == drops;) {
        t->waitStep();
        t->blocks(me, clock::now());  // drops a lapsed turn
      }
    }
  }
  t_ = t;
  outer_ = threadPass;
  threadPass = t;
}

turn::pass::~pass() {
  if (t_ == nullptr) return;
  threadPass = outer_;
  t_->endPass();
}

void turn::endPass() {
  // The last pass out wakes a holder that waits for the passes to end.
  if (passes_.fetch_sub(1) == 1 && held_.load()) wakeAll();
}

void turn::wakeAll() {
  base::MutexLock l(&mu_);
  cv_.SignalAll();
}

bool turn::blocks(std::thread::id me, clock::time_point now) {
  if (holder_ == 0 || closed_) return false;
  if (now >= deadline_) {
    // The holder stalled past its lease: the turn lapses.
    drop();
    return false;
  }
  return holderThread_ != me;
}

void turn::drop() {
  holder_ = 0;
  held_.store(false);
  passes_.fetch_add(aside_);
  aside_ = 0;
  ++drops_;
  cv_.SignalAll();
}

void turn::waitStep() {
  // A claimant behind others, with no holder yet, waits for the first to
  // take the turn; that bound only makes it look again.
  clock::time_point until = holder_ != 0 ? deadline_ : clock::now() + maxLease_.ToChrono();
  ++waiters_;
  waitersCv_.SignalAll();
  const clock::time_point start = clock::now();
  cv_.WaitWithDeadline(&mu_, until);
  threadWaited += base::Duration::FromChrono(clock::now() - start);
  --waiters_;
}

base::Duration turn::waitedOnThisThread() { return threadWaited; }

base::Error turn::waitForOthers(const y42::context::Ptr& ctx) {
  if (!held_.load()) return base::Error();
  const std::thread::id me = std::this_thread::get_id();
  ctxWake wake(*this, ctx);
  {
    base::MutexLock l(&mu_);
    // One turn is waited for: a next holder's is not.
    for (const uint64_t drops = drops_;;) {
      if (wake.ended()) break;
      if (!blocks(me, clock::now()) || drops_ != drops) return base::Error();
      waitStep();
    }
  }
  return ctx->Err();
}

uint64_t turn::claim(base::Duration lease, const y42::context::Ptr& ctx, base::Error* err) {
  const std::thread::id me = std::this_thread::get_id();
  ctxWake wake(*this, ctx);
  {
    base::MutexLock l(&mu_);
    if (closed_) return 0;
    // A loop nested in the holder's own function: the outer loop holds it.
    if (holder_ != 0 && holderThread_ == me) return 0;
    const uint64_t ticket = nextTicket_++;
    claims_.push_back(ticket);
    for (;;) {
      if (wake.ended() || closed_) break;
      blocks(me, clock::now());  // drops a lapsed turn
      if (holder_ == 0 && claims_.front() == ticket) break;
      waitStep();
    }
    claims_.erase(std::find(claims_.begin(), claims_.end(), ticket));
    cv_.SignalAll();  // the next claimant may be first now
    if (!wake.ended() && !closed_) {
      holder_ = ticket;
      holderThread_ = me;
      deadline_ = deadlineFrom(lease);
      held_.store(true);
      drain();
      return ticket;
    }
  }
  if (wake.ended()) *err = ctx->Err();
  return 0;
}

bool turn::renew(uint64_t ticket, base::Duration lease) {
  base::MutexLock l(&mu_);
  if (holder_ != ticket) return false;
  deadline_ = deadlineFrom(lease);
  drain();
  return true;
}

void turn::drain() {
  // A pass of the holder's own thread (a loop nested in a commit) is not
  // waited for.
  const int64_t own = threadPass == this ? 1 : 0;
  while (!closed_ && passes_.load() > own && clock::now() < deadline_) {
    cv_.WaitWithDeadline(&mu_, deadline_);
  }
}

turn::clock::time_point turn::deadlineFrom(base::Duration lease) {
  return clock::now() + std::clamp(lease, minLease_, maxLease_).ToChrono();
}

void turn::release(uint64_t ticket) {
  base::MutexLock l(&mu_);
  if (holder_ == ticket) drop();
}

void turn::close() {
  base::MutexLock l(&mu_);
  closed_ = true;
  drop();
}

bool turn::heldForTest() {
  base::MutexLock l(&mu_);
  return holder_ != 0;
}

bool turn::awaitWaitersForTest(int n, base::Duration timeout) {
  const clock::time_point deadline = clock::now() + timeout.ToChrono();
  base::MutexLock l(&mu_);
  while (waiters_ < n) {
    if (waitersCv_.WaitWithDeadline(&mu_, deadline)) return waiters_ >= n;
  }
  return true;
}

void turn::setLeaseBoundsForTest(base::Duration min, base::Duration max) {
  base::MutexLock l(&mu_);
  minLease_ = min;
  maxLease_ = max;
}

retryLoop::retryLoop(Store& st, y42::context::Ptr ctx)
    : turn_(st.commitTurn()), ctx_(std::move(ctx)) {}

retryLoop::~retryLoop() {
  if (ticket_ != 0) turn_->release(ticket_);
}

base::Error retryLoop::beforeAttempt() {
  // A first attempt does not wait for another's turn: its commit does, if
  // it writes anything, and a transaction that only reads goes through. It
  // costs no clock reading either.
  if (turn_ == nullptr || losses_ == 0) return base::Error();
  base::Error err;
  // A holder whose turn lapsed and went to another waits as the others do.
  if (ticket_ != 0 && !turn_->renew(ticket_, lease())) ticket_ = 0;
  if (ticket_ == 0) err = turn_->waitForOthers(ctx_);
  // Timed from when it may go.
  attemptStart_ = turn::clock::now();
  waitedAtStart_ = turn::waitedOnThisThread();
  return err;
}

base::Error retryLoop::afterLoss() {
  if (turn_ != nullptr && losses_ > 0) {
    // Its own work: a commit of the attempt that stepped aside for another
    // loop's turn, or a loop nested in it that waited for one, would
    // otherwise lengthen the lease, and with loops queued every lease would
    // grow towards the bound.
    const base::Duration waited = turn::waitedOnThisThread() - waitedAtStart_;
    lastAttempt_ = std::max(base::Duration::FromChrono(turn::clock::now() - attemptStart_) - waited,
                            base::Duration());
  }
  ++losses_;
  if (turn_ == nullptr || losses_ < turn::kLossesBeforeTurn) {
    PauseAfterConflict(losses_ - 1);
    return base::Error();
  }
  if (ticket_ != 0) {
    // The turn did not bring the attempt through: the others go first now.
    turn_->release(ticket_);
    ticket_ = 0;
  }
  if (claims_ == turn::kMaxClaims) {
    PauseAfterConflict(losses_ - 1);
    return base::Error();
  }
  ++claims_;
  base::Error err;
  ticket_ = turn_->claim(lease(), ctx_, &err);
  return err;
}

base::Duration retryLoop::lease() const { return turn::kLeaseFactor * lastAttempt_; }

}  // namespace x::ref::services::tidestore::store::internal
