// The connection record, its constructors, the read loop with the dispatch
// of incoming messages, and the opening of flows.
#include "x/ref/runtime/internal/flow/conn/conn.h"

#include <limits>
#include <utility>

#include "base/fmt.h"
#include "base/go.h"
#include "base/select.h"
#include "x/ref/lib/security/prepare_discharges.h"
#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/conn/blessings_flow.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/conn/flow.h"
#include "x/ref/runtime/internal/flow/conn/message_pipe.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/principal.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace naming = ::y42::naming;
namespace security = ::y42::security;
namespace version = ::y42::rpc::version;

// Members initialise in declaration order, whatever the order here: mp_ copies transport and
// transport_ then moves it, so mp_ has to be declared ahead of transport_, and transport_ ahead of
// encapsulated_, which reads it.
Conn::Conn(Token, const context::Ptr& ctx, context::CancelFunc cancel,
           std::shared_ptr<::y42::flow::MsgReadWriteCloser> transport, naming::Endpoint local,
           naming::Endpoint remote, uint64_t nextFid, base::Duration channelTimeout,
           std::shared_ptr<FlowHandler> handler, base::Clock* clock)
    : mp_(std::make_unique<messagePipe>(transport)),
      transport_(std::move(transport)),
      encapsulated_(dynamic_cast<flw*>(transport_.get()) != nullptr),
      local_(std::move(local)),
      remote_(std::move(remote)),
      ctx_(ctx),
      cancel_(std::move(cancel)),
      handler_(std::move(handler)),
      clock_(clock),
      acceptChannelTimeout_(channelTimeout),
      maxPeerFlows_(GetPeerBudget().FlowsPerConn) {
  // Until the peer has authenticated, its messages are no longer than a
  // handshake needs.
  if (auto* rl = dynamic_cast<ReadLimiter*>(transport_.get()))
    rl->SetReadLimit(kHandshakeMessageMax);
  base::MutexLock l(&mu_);
  nextFid_ = nextFid;
  lastUsedTime_ = now();
}

Conn::~Conn() = default;

base::Time Conn::now() const { return clock_ != nullptr ? clock_->Now() : base::Now(); }

std::string Conn::remoteText() const { return remote_.IsZero() ? "" : remote_.String(); }

// Blocks until the handshake task closes done, cancelled fires or the timeout runs out. Success
// means only that the handshake has ended; whether it worked is in the handshakeResult, which the
// caller checks next.
base::Error Conn::waitHandshake(const context::Ptr& ctx, base::SignalPtr done,
                                base::SignalPtr cancelled, base::Duration timeout) {
  enum { kDone, kTimeout, kCancelled } what = kDone;
  base::Select sel;
  sel.OnSignal(done, [&] { what = kDone; });
  sel.OnSignal(cancelled, [&] { what = kCancelled; });
  // A zero or negative timeout sets no timer, leaving only done and cancelled to end the wait.
  if (timeout > base::Duration())
    sel.After(
        timeout, [&] { what = kTimeout; }, clock_);
  std::move(sel).Run();
  switch (what) {
    case kTimeout:
      return ::y42::yerror::NewErrTimeout(ctx_);
    case kCancelled:
      return ::y42::yerror::NewErrCanceled(ctx_);
    case kDone:
      break;
  }
  (void)ctx;
  return base::Error();
}

namespace {

base::Error noPrincipal(const context::Ptr& ctx) {
  return ::y42::yerror::ErrNoExist.New(ctx, "the context carries no principal");
}

}  // namespace

// Runs the handshake on the connection's own task and waits for it here, then sets up the health
// checks and, given a handler, the blessings refresh, before letting the task go on to read. Any
// failure closes the connection and returns the error.
base::Result<Conn::Dialed> Conn::NewDialed(
    const context::Ptr& ctx, std::shared_ptr<::y42::flow::MsgReadWriteCloser> transport,
    naming::Endpoint local, naming::Endpoint remote, version::RPCVersionRange versions,
    std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration handshakeTimeout,
    base::Duration channelTimeout, std::shared_ptr<FlowHandler> handler, base::Clock* clock) {
  auto [cctx, cancel] = context::WithRootCancel(ctx);
  if (channelTimeout == base::Duration()) channelTimeout = kDefaultChannelTimeout;
  // A transport that is itself a flow of another connection is given cctx, and the context it
  // returns becomes the one this connection runs under.
  if (auto* f = dynamic_cast<flw*>(transport.get()))
    cctx = f->SetDeadlineContext(cctx, base::Time());
  auto c = std::make_shared<Conn>(Token{}, cctx, cancel, std::move(transport), std::move(local),
                                  std::move(remote), kDialerFirstFlowID, channelTimeout,
                                  std::move(handler), clock);
  base::SignalPtr done = base::NewSignal(), start = base::NewSignal();
  // Shared with the task, because after a timeout or a cancellation this function returns while
  // the handshake may still be running and about to write its result.
  auto result = std::make_shared<handshakeResult>();
  base::Error started = c->startHandshakeTask(done, start, [c, result, versions, auth] {
    const context::Ptr& hctx = c->ctx_;
    std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(hctx);
    if (p == nullptr) {
      result->err = noPrincipal(hctx);
    } else {
      security::Blessings b;
      base::SignalPtr valid;
      // A dialer without a handler presents a nameless blessing over its public key instead of its
      // default blessings, and its localValid_ stays null.
      if (c->handler_ != nullptr) {
        std::tie(b, valid) = p->BlessingStore()->Default();
      } else if (base::Result<security::Blessings> nb = security::NamelessBlessing(p->PublicKey());
                 nb.ok()) {
        b = *nb;
      }
      {
        base::MutexLock l(&c->mu_);
        c->localBlessings_ = b;
        c->localValid_ = valid;
      }
      *result = c->dialHandshake(hctx, versions, auth);
    }
  });
  // The wait watches the caller's ctx rather than the connection's own context, so cancelling the
  // dial ends it; NewAccepted watches c->ctx_ instead.
  base::Error err = started ? started : c->waitHandshake(ctx, done, ctx->Done(), handshakeTimeout);
  // The result is read only after a successful wait, that is once done has closed and the task has
  // finished writing it.
  if (!err) err = result->err;
  if (err) {
    c->Close(ctx, err);
    return err;
  }
  c->initializeHealthChecks(c->ctx_, result->rtt);
  if (c->handler_ != nullptr) c->startBlessingsRefresh(c->now(), {});
  // Closed last, so that the read loop dispatches no HealthCheckResponse before the health checks
  // are initialised.
  start->Close();
  return Dialed{c, std::move(result->names), std::move(result->rejected)};
}

// Follows the same order as NewDialed: task, wait, health checks, refresh, start. It differs in
// building the connection with an empty remote endpoint, in preparing discharges for its blessings
// before the handshake, and in starting the refresh whether or not there is a handler.
base::Result<std::shared_ptr<Conn>> Conn::NewAccepted(
    const context::Ptr& ctx, std::vector<security::BlessingPattern> authorizedPeers,
    std::shared_ptr<::y42::flow::MsgReadWriteCloser> transport, naming::Endpoint local,
    version::RPCVersionRange versions, base::Duration handshakeTimeout,
    base::Duration channelTimeout, std::shared_ptr<FlowHandler> handler, base::Clock* clock) {
  auto [cctx, cancel] = context::WithCancel(ctx);
  if (channelTimeout == base::Duration()) channelTimeout = kDefaultChannelTimeout;
  auto c = std::make_shared<Conn>(Token{}, cctx, cancel, std::move(transport), std::move(local),
                                  naming::Endpoint(), kAcceptorFirstFlowID, channelTimeout,
                                  std::move(handler), clock);
  base::SignalPtr done = base::NewSignal(), start = base::NewSignal();
  auto result = std::make_shared<handshakeResult>();
  auto refresh = std::make_shared<base::Time>();
  base::Error started =
      c->startHandshakeTask(done, start, [c, result, refresh, versions, authorizedPeers] {
        const context::Ptr& hctx = c->ctx_;
        std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(hctx);
        if (p == nullptr) {
          result->err = noPrincipal(hctx);
        } else {
          auto [b, valid] = p->BlessingStore()->Default();
          // An empty default in the store is replaced by a nameless blessing over the public key;
          // should making that fail too, b stays zero.
          if (b.IsZero()) {
            if (base::Result<security::Blessings> nb = security::NamelessBlessing(p->PublicKey());
                nb.ok()) {
              b = *nb;
            }
          }
          // This runs inside the task, so the time spent on preparing discharges counts against
          // handshakeTimeout.
          auto [discharges, refreshTime] =
              ::x::ref::lib::security::PrepareDischarges(hctx, b, {}, "", {});
          *refresh = refreshTime;
          {
            base::MutexLock l(&c->mu_);
            c->localBlessings_ = b;
            c->localValid_ = valid;
            c->localDischarges_ = std::move(discharges);
          }
          *result = c->acceptHandshake(hctx, versions, authorizedPeers);
        }
      });
  base::Error err =
      started ? started : c->waitHandshake(ctx, done, c->ctx_->Done(), handshakeTimeout);
  if (!err) err = result->err;
  if (err) {
    c->Close(ctx, err);
    return err;
  }
  c->initializeHealthChecks(c->ctx_, result->rtt);
  c->startBlessingsRefresh(*refresh, std::move(authorizedPeers));
  start->Close();
  return c;
}

// Raises loopWG_ before the task starts, and exactly one path lowers it again: readLoop, the
// branch that gives up, or the failed start below. The task holds a shared_ptr to the connection,
// which keeps it alive until the task ends. When the task cannot start, done is never closed, so
// the callers skip the wait.
base::Error Conn::startHandshakeTask(base::SignalPtr done, base::SignalPtr start,
                                     std::function<void()> handshake) {
  loopWG_.Add(1);
  std::shared_ptr<Conn> c = shared_from_this();
  // One task runs the handshake and then the read loop, which the
  // constructor starts (start) once the rest is running: a thread fewer
  // to make for every connection.
  base::Task t = base::Go("conn-read", [c, done, start, handshake = std::move(handshake)] {
    handshake();
    done->Close();
    bool read = false;
    base::Select().OnSignal(start, [&] { read = true; }).OnSignal(c->ctx_->Done()).Run();
    if (read) {
      c->readLoop(c->ctx_);  // releases loopWG_
    } else {
      c->loopWG_.Done();  // the constructor gave up and closed the connection
    }
  });
  if (!t.started()) {
    loopWG_.Done();
    return t.err();
  }
  t.Detach();
  return base::Error();
}

// Reads and handles messages one at a time until a read fails or a handler returns an error, then
// closes the connection with that error. loopWG_ is lowered only after internalClose has returned.
void Conn::readLoop(const context::Ptr& ctx) {
  base::Error err;
  for (;;) {
    base::Result<message::Message> m = mp_->readMsg(ctx);
    if (!m.ok()) {
      err = NewErrRecv(ctx, remoteText(), m.error());
      break;
    }
    if ((err = handleMessage(ctx, *m))) break;
  }
  internalClose(ctx, false, err);
  loopWG_.Done();
}

// Dispatches one message by its type. A returned error ends readLoop and with it the whole
// connection, so conditions that concern a single flow, such as data for a flow that is no longer
// open, have to return success.
base::Error Conn::handleMessage(const context::Ptr& ctx, message::Message& m) {
  // Success is returned although the connection is being closed; the loop then ends at its next
  // failed read or error. An empty message counts as a close without error.
  if (auto* td = std::get_if<message::TearDown>(&m)) {
    internalClose(ctx, true,
                  td->Message.empty() ? base::Error() : NewErrRemoteError(ctx, td->Message));
    return base::Error();
  }
  if (std::holds_alternative<message::EnterLameDuck>(m)) {
    handleEnterLameDuck(ctx);
    return base::Error();
  }
  if (std::holds_alternative<message::AckLameDuck>(m)) {
    handleAckLameDuck();
    return base::Error();
  }
  if (std::holds_alternative<message::HealthCheckRequest>(m)) {
    base::MutexLock l(&mu_);
    // A reply that cannot be sent is ignored here and does not end the loop.
    sendMessageLocked(ctx, true, kControlPriority, message::HealthCheckResponse{}).IgnoreError();
    return base::Error();
  }
  if (std::holds_alternative<message::HealthCheckResponse>(m)) {
    handleHealthCheckResponse(ctx);
    return base::Error();
  }
  if (auto* of = std::get_if<message::OpenFlow>(&m)) return handleOpenFlow(ctx, *of);
  if (auto* r = std::get_if<message::Release>(&m)) {
    handleRelease(*r);
    return base::Error();
  }
  if (auto* d = std::get_if<message::Data>(&m)) return handleData(ctx, *d);
  if (auto* a = std::get_if<message::Auth>(&m)) return handleAuth(ctx, *a);
  return NewErrUnexpectedMsg(ctx, std::string(message::Name(m)));
}

// Takes in a flow opened by the peer: resolves its blessings, checks its identifier and the flow
// budget, creates it under mu_, then queues its first bytes and hands it to handler_. An invalid
// request returns an error and so ends the connection; a connection already closing, or a used-up
// budget, costs only this flow.
base::Error Conn::handleOpenFlow(const context::Ptr& ctx, message::OpenFlow& m) {
  {
    // A peer opens flows only once it has authenticated: flows opened before
    // its Auth would carry blessings that nothing has bound to its key yet.
    base::MutexLock l(&mu_);
    if (!peerAuthenticated_) return NewErrUnexpectedMsg(ctx, "openFlow");
  }
  // The lookup runs without mu_, so the status and the set of flows can change meanwhile; they are
  // checked afterwards, in the same locked section that creates the flow.
  base::Result<blessingsFlow::remote> rem =
      blessingsFlow_->getRemote(ctx, m.BlessingsKey, m.DischargeKey);
  if (!rem.ok()) return rem.error();
  std::shared_ptr<flw> f;
  {
    base::MutexLock l(&mu_);
    // Identifiers below the first flow id are the connection's own, and an
    // open flow's identifier is taken.
    if (m.ID % 2 == nextFid_ % 2 || m.ID < kDialerFirstFlowID || flows_.count(m.ID) != 0) {
      return NewErrInvalidPeerFlow(ctx);
    }
    if (handler_ == nullptr) return NewErrUnexpectedMsg(ctx, "openFlow");
    if (status_ >= Status::Closing) return base::Error();
    // With a limit of 3, the third flow is accepted (2 < 3) and the fourth refused.
    if (peerFlows_ >= maxPeerFlows_) {
      // Over budget: the peer's flow ends at once, unread; its later data
      // finds no flow and is dropped.
      sendMessageLocked(ctx, true, kControlPriority,
                        message::Data{.ID = m.ID, .Flags = message::CloseFlag, .Payload = {}})
          .IgnoreError();
      return base::Error();
    }
    ++peerFlows_;
    f = newFlowLocked(ctx, m.ID, localBlessings_, rem->blessings, localDischarges_, rem->discharges,
                      remote_, false, true, acceptChannelTimeout_,
                      (m.Flags & message::SideChannelFlag) != 0);
    // The counters that come with the opening message are applied through the same call as those
    // of a later Release.
    f->releaseLocked(m.InitialCounters);
    toRelease_[m.ID] = kDefaultBufferSize;
    borrowing_[m.ID] = true;
  }
  // The flow's first bytes are queued before it is handed over, so that
  // its acceptor finds them there instead of waiting for them to follow.
  if (base::Error err = f->q().put(ctx, std::move(m.Payload))) return err;
  handler_->HandleFlow(f).IgnoreError();
  // Closing comes after the hand-over, so a flow opened and closed by a single message still
  // reaches the handler with its payload queued.
  if (m.Flags & message::CloseFlag) f->close(ctx, true, base::Error());
  return base::Error();
}

// Finds the flow under mu_ but queues and closes without it. The shared_ptr keeps the flow alive
// if it leaves flows_ in between.
base::Error Conn::handleData(const context::Ptr& ctx, message::Data& m) {
  std::shared_ptr<flw> f;
  {
    base::MutexLock l(&mu_);
    if (status_ >= Status::Closing) return base::Error();
    auto it = flows_.find(m.ID);
    if (it == flows_.end()) {
      // Data for a flow that is not open, such as one refused over budget, is dropped without an
      // error. The largest possible count is passed, so that no smaller figure limits what is
      // released.
      releaseOutstandingBorrowedLocked(m.ID, std::numeric_limits<uint64_t>::max());
      return base::Error();
    }
    f = it->second;
  }
  if (base::Error err = f->q().put(ctx, std::move(m.Payload))) return err;
  // The payload is queued first, so the last bytes are in place before the flow closes.
  if (m.Flags & message::CloseFlag) f->close(ctx, true, base::Error());
  return base::Error();
}

// A Release can name a flow that has already left flows_. That is no error: its count goes to what
// the flow had borrowed.
void Conn::handleRelease(const message::Release& m) {
  base::MutexLock l(&mu_);
  for (const auto& [fid, n] : m.Counters) {
    auto it = flows_.find(fid);
    if (it != flows_.end()) {
      it->second->releaseLocked(n);
    } else {
      releaseOutstandingBorrowedLocked(fid, n);
    }
  }
}

// Replaces the peer's blessings and discharges. The new values are stored before remoteValid_
// closes, so a waiter that wakes and retakes mu_ finds them; a fresh signal then stands ready for
// the next change. A null remoteValid_ stays null.
base::Error Conn::handleAuth(const context::Ptr& ctx, const message::Auth& m) {
  base::Result<blessingsFlow::remote> rem =
      blessingsFlow_->getRemote(ctx, m.BlessingsKey, m.DischargeKey);
  if (!rem.ok()) return rem.error();
  base::MutexLock l(&mu_);
  remoteBlessings_ = std::move(rem->blessings);
  remoteDischarges_ = std::move(rem->discharges);
  if (remoteValid_ != nullptr) {
    remoteValid_->Close();
    remoteValid_ = base::NewSignal();
  }
  return base::Error();
}

// Waits when the peer's blessings carry third-party caveats and no discharges have come. It is
// entered and left with mu_ held but gives it up while waiting, so callers must read guarded state
// only after it returns. Called from the read loop, it would hold up handleAuth, which runs there
// and is one of the things that wake it.
void Conn::waitForRemoteDischargesLocked() const {
  if (remoteValid_ != nullptr && remoteDischarges_.empty() &&
      !remoteBlessings_.ThirdPartyCaveats().empty()) {
    // Copied while mu_ is held, because handleAuth replaces the member while this thread waits on
    // the old signal.
    base::SignalPtr valid = remoteValid_;
    mu_.Unlock();
    valid->Wait();  // closed by new remote blessings or by closing
    mu_.Lock();
  }
}

// Opens a flow from this side. Zero blessings are replaced by a nameless blessing from the
// principal in ctx, and a remote endpoint without a routing ID is refused before any identifier is
// used up.
base::Result<std::shared_ptr<::y42::flow::Flow>> Conn::Dial(
    const context::Ptr& ctx, security::Blessings blessings, DischargeMap discharges,
    const naming::Endpoint&, base::Duration channelTimeout, bool sideChannel) {
  if (remote_.RoutingID == naming::NullRoutingID) {
    return NewErrDialingNonServer(ctx, remote_.String());
  }
  if (blessings.IsZero()) {
    std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx);
    if (p == nullptr) return noPrincipal(ctx);
    base::Result<security::Blessings> nb = security::NamelessBlessing(p->PublicKey());
    if (!nb.ok()) return nb.error();
    blessings = *nb;
  }
  base::MutexLock l(&mu_);
  // The wait has to come before the next check: it releases mu_, and the connection may start
  // closing or the peer enter lame duck in the meantime.
  waitForRemoteDischargesLocked();
  if (remoteLameDuck_ || status_ >= Status::Closing) return NewErrConnectionClosed(ctx);
  uint64_t id = nextFid_;
  // Steps of two keep this side's parity, which handleOpenFlow and peerFlowLocked rely on: 11 is
  // followed by 13.
  nextFid_ += 2;
  return std::shared_ptr<::y42::flow::Flow>(
      newFlowLocked(ctx, id, std::move(blessings), remoteBlessings_, std::move(discharges),
                    remoteDischarges_, remote_, true, false, channelTimeout, sideChannel));
}

void Conn::markUsed() {
  base::MutexLock l(&mu_);
  markUsedLocked();
}

void Conn::markUsedLocked() { lastUsedTime_ = now(); }

// Tells the peer's flows from this side's by parity; identifiers below kDialerFirstFlowID belong
// to the connection itself and give false.
bool Conn::peerFlowLocked(uint64_t id) const {
  return id >= kDialerFirstFlowID && id % 2 != nextFid_ % 2;
}

base::Time Conn::LastUsed() const {
  base::MutexLock l(&mu_);
  return lastUsedTime_;
}

security::Blessings Conn::LocalBlessings() const {
  base::MutexLock l(&mu_);
  return localBlessings_;
}

DischargeMap Conn::LocalDischarges() const {
  base::MutexLock l(&mu_);
  return localDischarges_;
}

security::Blessings Conn::RemoteBlessings() const {
  base::MutexLock l(&mu_);
  return remoteBlessings_;
}

// May block until new remote blessings arrive or the connection closes, whereas RemoteBlessings
// returns what is there at once.
DischargeMap Conn::RemoteDischarges() const {
  base::MutexLock l(&mu_);
  waitForRemoteDischargesLocked();
  return remoteDischarges_;
}

Status Conn::status() const {
  base::MutexLock l(&mu_);
  return status_;
}

// An endpoint without a routing ID matches whatever the remote is; otherwise the two IDs must be
// equal.
bool Conn::MatchesRID(const naming::Endpoint& ep) const {
  return ep.RoutingID == naming::NullRoutingID || ep.RoutingID == remote_.RoutingID;
}

// Reads the members directly, since mu_ is already held and the accessors would take it again. The
// peer's key may be null and is then printed as a placeholder.
std::string Conn::DebugString() const {
  base::MutexLock l(&mu_);
  std::string out = "\n";
  out += base::Sprintf("Remote:\n");
  out += base::Sprintf("  Endpoint   %v\n", remote_.String());
  out += base::Sprintf("  Blessings: %v (claimed)\n", remoteBlessings_.String());
  out += base::Sprintf("  PublicKey: %v\n",
                       rPublicKey_ != nullptr ? rPublicKey_->String() : std::string("<nil>"));
  out += base::Sprintf("Local:\n");
  out += base::Sprintf("  Endpoint:  %v\n", local_.String());
  out += base::Sprintf("  Blessings: %v\n", localBlessings_.String());
  out += base::Sprintf("Version:     %v\n", version_);
  out += base::Sprintf("MTU:         %d\n", mtu_);
  out += base::Sprintf("LastUsed:    %v\n", lastUsedTime_);
  out += base::Sprintf("#Flows:      %d\n", flows_.size());
  return out;
}

}  // namespace x::ref::runtime::internal::flow::conn
