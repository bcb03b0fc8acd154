// A connection over time: health checks, blessings refresh, lame duck,
// idleness and the orderly close with its teardown message.
#include <deque>
#include <functional>
#include <utility>

#include "base/go.h"
#include "base/select.h"
#include "base/timer.h"
#include "x/ref/lib/security/prepare_discharges.h"
#include "x/ref/runtime/internal/flow/conn/blessings_flow.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/conn/flow.h"
#include "x/ref/runtime/internal/flow/conn/message_pipe.h"
#include "y42/runtime.h"
#include "y42/security/principal.h"

namespace x::ref::runtime::internal::flow::conn {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace security = ::y42::security;

namespace {

// How long the closing task waits for its turn to write the teardown: a
// writer stuck in a transport write must not keep the connection open.
constexpr base::Duration kTearDownWait = 5 * base::Second;

base::Duration half(base::Duration d) {
  return base::Duration::FromNanoseconds(d.Nanoseconds() / 2);
}

// How long a health-check request waits for its turn to write.
constexpr base::Duration kRequestTurnWait = base::Second;

// The threads that write the health-check requests of every connection:
// at most kHealthCheckWriters at once, whatever the number of connections, each
// running queued jobs until none is left. A job that finds no thread to
// start waits for the next submission.
class controlWriters {
 public:
  static controlWriters& Get() {
    static controlWriters* w = new controlWriters();  // never destroyed
    return *w;
  }

  void Submit(std::function<void()> job) EXCLUDES(mu_) {
    {
      base::MutexLock l(&mu_);
      jobs_.push_back(std::move(job));
      if (running_ >= kHealthCheckWriters) return;
      ++running_;
    }
    if (!base::GoDetached("conn-hcwriter", [this] { run(); })) {
      base::MutexLock l(&mu_);
      --running_;
    }
  }

 private:
  void run() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> job;
      {
        base::MutexLock l(&mu_);
        if (jobs_.empty()) {
          --running_;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  base::Mutex mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace

// Timer functions hold the connection weakly: a stopped or late timer must
// not keep it alive. (A timer that fired cannot be re-armed: each arming
// makes a new one.)
base::Timer Conn::closeTimerAfter(base::Duration d) {
  std::weak_ptr<Conn> w = weak_from_this();
  return base::AfterFunc(
      d,
      [w] {
        if (auto c = w.lock()) c->internalClose(c->ctx_, false, NewErrChannelTimeout(c->ctx_));
      },
      clock_);
}

base::Timer Conn::requestTimerAfter(base::Duration d) {
  std::weak_ptr<Conn> w = weak_from_this();
  return base::AfterFunc(
      d,
      [w] {
        if (auto c = w.lock()) c->sendHealthCheckRequest();
      },
      clock_);
}

void Conn::initializeHealthChecks(const context::Ptr&, base::Duration firstRTT) {
  base::Time t = now();
  base::Duration timeout = acceptChannelTimeout_;
  auto hc = std::make_unique<healthCheckState>();
  hc->requestDeadline = t.Add(half(timeout));
  hc->closeDeadline = t.Add(timeout);
  hc->lastRTT = firstRTT;
  hc->closeTimer = closeTimerAfter(timeout);
  hc->requestTimer = requestTimerAfter(half(timeout));
  base::MutexLock l(&mu_);
  hcstate_ = std::move(hc);
}

void Conn::sendHealthCheckRequest() {
  // Timer functions must stay short, and the send waits for the turn to
  // write: the shared writers send it. One request per connection waits
  // there at most.
  {
    base::MutexLock l(&mu_);
    if (hcstate_ == nullptr || status_ >= Status::Closing || hcstate_->requestQueued) return;
    hcstate_->requestQueued = true;
  }
  std::weak_ptr<Conn> w = weak_from_this();
  controlWriters::Get().Submit([w] {
    if (auto c = w.lock()) c->writeHealthCheckRequest();
  });
}

void Conn::writeHealthCheckRequest() {
  // A turn that does not come soon (a writer stuck in the transport) is not
  // waited for: the request is tried again, and the close timer ends a
  // connection that stays stuck.
  auto [tctx, cancel] = context::WithTimeout(ctx_, kRequestTurnWait);
  {
    base::MutexLock l(&mu_);
    if (hcstate_ == nullptr || status_ >= Status::Closing) return;
    hcstate_->requestQueued = false;
    hcstate_->requestSent = now();
    base::Error err =
        sendMessageLocked(tctx, true, kControlPriority, message::HealthCheckRequest{});
    if (err && !ctx_->Err() && hcstate_ != nullptr && status_ < Status::Closing) {
      hcstate_->requestTimer.Stop();
      hcstate_->requestTimer = requestTimerAfter(kRequestTurnWait);
    }
  }
  cancel();
}

void Conn::handleHealthCheckResponse(const context::Ptr&) {
  base::MutexLock l(&mu_);
  if (status_ >= Status::Closing || hcstate_ == nullptr) return;
  base::Duration timeout = acceptChannelTimeout_;
  for (const auto& [id, f] : flows_) {
    base::Duration ct = f->channelTimeout();
    if (ct > base::Duration() && ct < timeout) timeout = ct;
  }
  base::Time t = now();
  hcstate_->closeTimer.Stop();
  hcstate_->closeTimer = closeTimerAfter(timeout);
  hcstate_->closeDeadline = t.Add(timeout);
  hcstate_->requestTimer.Stop();
  hcstate_->requestTimer = requestTimerAfter(half(timeout));
  hcstate_->requestDeadline = t.Add(half(timeout));
  hcstate_->lastRTT = t.Sub(hcstate_->requestSent);
}

void Conn::healthCheckNewFlowLocked(const context::Ptr&, base::Duration timeout) {
  if (timeout == base::Duration() || hcstate_ == nullptr) return;
  base::Time t = now();
  if (t.Add(half(timeout)) < hcstate_->requestDeadline) {
    hcstate_->requestDeadline = t.Add(half(timeout));
    hcstate_->requestTimer.Stop();
    hcstate_->requestTimer = requestTimerAfter(half(timeout));
  }
  if (t.Add(timeout) < hcstate_->closeDeadline) {
    hcstate_->closeDeadline = t.Add(timeout);
    hcstate_->closeTimer.Stop();
    hcstate_->closeTimer = closeTimerAfter(timeout);
  }
}

base::Duration Conn::RTT() const {
  base::MutexLock l(&mu_);
  return hcstate_ != nullptr ? hcstate_->lastRTT : base::Duration();
}

void Conn::startBlessingsRefresh(base::Time refreshTime,
                                 std::vector<security::BlessingPattern> peers) {
  {
    base::MutexLock l(&mu_);
    refreshPeers_ = std::move(peers);
  }
  watchBlessings(refreshTime);
}

void Conn::watchBlessings(base::Time refreshTime) {
  base::SignalPtr valid;
  {
    base::MutexLock l(&mu_);
    if (status_ >= Status::Closing) return;
    valid = localValid_;
  }
  // Wake-ups hold the connection weakly: a connection nobody holds goes.
  std::weak_ptr<Conn> w = weak_from_this();
  auto wake = [w] {
    if (auto c = w.lock()) c->refreshBlessingsSoon();
  };
  uint64_t id = 0;
  if (valid != nullptr && (id = valid->OnClose(wake)) == 0) {
    refreshBlessingsSoon();  // changed already
    return;
  }
  base::MutexLock l(&mu_);
  if (status_ >= Status::Closing || refreshing_) {
    if (valid != nullptr) valid->RemoveOnClose(id);
    return;
  }
  refreshSignal_ = valid;
  refreshCallback_ = id;
  if (!refreshTime.IsZero()) refreshTimer_ = base::AfterFunc(refreshTime.Sub(now()), wake, clock_);
}

void Conn::stopWatchingBlessingsLocked() {
  refreshTimer_.Stop();
  if (refreshSignal_ != nullptr) refreshSignal_->RemoveOnClose(refreshCallback_);
  refreshSignal_ = nullptr;
  refreshCallback_ = 0;
}

void Conn::refreshBlessingsSoon() {
  {
    base::MutexLock l(&mu_);
    if (refreshing_ || status_ >= Status::Closing) return;
    refreshing_ = true;
    stopWatchingBlessingsLocked();
    // Counted before closing can wait for the count (it starts only once
    // the status says Closing).
    loopWG_.Add(1);
  }
  std::shared_ptr<Conn> c = shared_from_this();
  if (!base::GoDetached("conn-blessings", [c] { c->refreshBlessings(); })) {
    // The peer would go on with blessings that no longer hold.
    internalClose(ctx_, false,
                  NewErrSend(ctx_, "auth", remoteText(),
                             base::NewError("cannot start thread \"conn-blessings\"")));
    loopWG_.Done();
  }
}

void Conn::refreshBlessings() {
  const context::Ptr& ctx = ctx_;
  std::vector<security::BlessingPattern> peers;
  {
    base::MutexLock l(&mu_);
    peers = refreshPeers_;
  }
  base::Error err;
  base::Time next;
  if (std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx); p != nullptr) {
    auto [b, newValid] = p->BlessingStore()->Default();
    if (b.IsZero()) {
      // The peer refuses an Auth without blessings.
      if (base::Result<security::Blessings> nb = security::NamelessBlessing(p->PublicKey());
          nb.ok()) {
        b = *nb;
      }
    }
    auto [discharges, refreshTime] = ::x::ref::lib::security::PrepareDischarges(ctx, b, {}, "", {});
    next = refreshTime;
    base::Result<blessingsFlow::keys> k = blessingsFlow_->send(ctx, b, discharges, peers);
    if (!k.ok()) {
      err = k.error();
    } else {
      base::MutexLock l(&mu_);
      localBlessings_ = b;
      localDischarges_ = std::move(discharges);
      localValid_ = newValid;
      err = sendMessageLocked(
          ctx, true, kControlPriority,
          message::Auth{.BlessingsKey = k->bkey, .DischargeKey = k->dkey, .ChannelBinding = {}});
    }
  }
  {
    base::MutexLock l(&mu_);
    refreshing_ = false;
  }
  if (err) {
    internalClose(ctx, false, err);
  } else {
    watchBlessings(next);
  }
  loopWG_.Done();
}

base::SignalPtr Conn::EnterLameDuck(const context::Ptr& ctx) {
  base::Error err;
  {
    base::MutexLock l(&mu_);
    if (status_ < Status::EnteringLameDuck) {
      status_ = Status::EnteringLameDuck;
      err = sendMessageLocked(ctx, false, kControlPriority, message::EnterLameDuck{});
    }
  }
  if (err) Close(ctx, NewErrSend(ctx, "release", remote_.String(), err));
  return lameDucked_;
}

void Conn::handleEnterLameDuck(const context::Ptr&) {
  {
    base::MutexLock l(&mu_);
    remoteLameDuck_ = true;
  }
  std::shared_ptr<Conn> c = shared_from_this();
  base::Task t = base::Go("conn-ack-lameduck", [c] {
    const context::Ptr& ctx = c->ctx_;
    base::Error err;
    {
      base::MutexLock l(&c->mu_);
      // Every flow dialed here must be announced before the peer may retire
      // the connection.
      while (c->unopenedFlows_ > 0 && !ctx->Err()) {
        base::SignalPtr zero = c->unopenedZero_;
        c->mu_.Unlock();
        base::Select().OnSignal(zero).OnSignal(ctx->Done()).Run();
        c->mu_.Lock();
      }
      err = c->sendMessageLocked(ctx, true, kControlPriority, message::AckLameDuck{});
    }
    if (err) c->Close(ctx, NewErrSend(ctx, "release", c->remote_.String(), err));
  });
  if (!t.started()) {
    // The peer waits for an acknowledgement that cannot come: end the
    // connection (from the read loop, so without waiting).
    internalClose(c->ctx_, false, NewErrSend(c->ctx_, "release", remoteText(), t.err()));
  }
  t.Detach();
}

void Conn::handleAckLameDuck() {
  base::MutexLock l(&mu_);
  if (status_ < Status::LameDuckAcknowledged) {
    status_ = Status::LameDuckAcknowledged;
    lameDucked_->Close();
  }
}

bool Conn::RemoteLameDuck() const {
  base::MutexLock l(&mu_);
  return remoteLameDuck_;
}

bool Conn::HasActiveFlows() const {
  base::MutexLock l(&mu_);
  for (const auto& [id, f] : flows_) {
    if (!f->sideChannel()) return true;
  }
  return false;
}

bool Conn::IsIdle(const context::Ptr&, base::Duration idleExpiry) const {
  base::MutexLock l(&mu_);
  for (const auto& [id, f] : flows_) {
    if (!f->sideChannel()) return false;
  }
  return lastUsedTime_.Add(idleExpiry) < now();
}

bool Conn::CloseIfIdle(const context::Ptr& ctx, base::Duration idleExpiry) {
  if (!IsIdle(ctx, idleExpiry)) return false;
  internalClose(ctx, false, NewErrIdleConnKilled(ctx));
  return true;
}

void Conn::Close(const context::Ptr& ctx, base::Error err) {
  internalClose(ctx, false, std::move(err));
  closed_->Wait();
}

void Conn::internalClose(const context::Ptr& ctx, bool closedByRemote, base::Error err) {
  base::MutexLock l(&mu_);
  internalCloseLocked(ctx, closedByRemote, std::move(err));
}

void Conn::internalCloseLocked(const context::Ptr& ctx, bool closedByRemote, base::Error err) {
  ctx->VI(2)->Infof("Closing connection: %v", err.ToString());
  if (status_ >= Status::Closing) return;
  std::vector<std::shared_ptr<flw>> flows;
  flows.reserve(flows_.size());
  for (const auto& [id, f] : flows_) flows.push_back(f);
  if (status_ < Status::LameDuckAcknowledged) lameDucked_->Close();
  status_ = Status::Closing;
  closeErr_ = err;
  if (remoteValid_ != nullptr) {
    remoteValid_->Close();
    remoteValid_ = nullptr;
  }
  startClosingTask(shared_from_this(), ctx, closedByRemote, std::move(err), std::move(flows));
}

void Conn::startClosingTask(std::shared_ptr<Conn> c, const context::Ptr& ctx, bool closedByRemote,
                            base::Error err, std::vector<std::shared_ptr<flw>> flows) {
  base::Task t = base::Go("conn-close", [c, ctx, closedByRemote, err, flows] {
    c->closingTask(ctx, closedByRemote, err, flows);
  });
  if (!t.started()) {
    // A closing cannot be refused: it is tried again shortly, while the
    // status already refuses new flows and messages.
    base::AfterFunc(kCloseRetryPause, [c, ctx, closedByRemote, err, flows] {
      startClosingTask(c, ctx, closedByRemote, err, flows);
    });
  }
  t.Detach();
}

void Conn::closingTask(const context::Ptr& ctx, bool closedByRemote, base::Error err,
                       std::vector<std::shared_ptr<flw>> flows) {
  {
    base::MutexLock l(&mu_);
    if (hcstate_ != nullptr) {
      hcstate_->requestTimer.Stop();
      hcstate_->closeTimer.Stop();
    }
    stopWatchingBlessingsLocked();
  }
  if (!closedByRemote) {
    std::string text = err ? err.ToString() : std::string();
    // Not given up when the connection's context ends, but bounded.
    auto [root, rootCancel] = context::WithRootCancel(ctx_);
    auto [tctx, tcancel] = context::WithTimeout(root, kTearDownWait);
    base::Error serr;
    {
      base::MutexLock l(&mu_);
      serr = sendMessageLocked(tctx, true, kTearDownPriority, message::TearDown{.Message = text});
    }
    tcancel();
    rootCancel();
    if (serr && ctx->V(2)) {
      ctx->Infof("Error sending tearDown on connection to %s: %v", remoteText(), serr.ToString());
    }
  }
  if (!err) err = NewErrConnectionClosed(ctx);
  for (const std::shared_ptr<flw>& f : flows) f->close(ctx, false, err);
  blessingsFlow* bf;
  {
    base::MutexLock l(&mu_);  // a handshake may still be making it
    bf = blessingsFlow_.get();
  }
  if (bf != nullptr) bf->close(ctx, err);
  base::Error cerr = transport_->Close();
  if (cerr && ctx->V(2)) {
    ctx->Infof("Error closing underlying connection for %s: %v", remoteText(), cerr.ToString());
  }
  cancel_();
  loopWG_.Wait();
  base::MutexLock l(&mu_);
  handler_.reset();
  status_ = Status::Closed;
  closed_->Close();
}

}  // namespace x::ref::runtime::internal::flow::conn
