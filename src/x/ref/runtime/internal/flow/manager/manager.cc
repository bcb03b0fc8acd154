/*
 * Creates a flow manager, runs its maintenance task until the creation context ends, and carries
 * flows in both directions. A dial first asks the connection cache; on a miss it dials the
 * transport, runs the handshake, caches the connection and only then lets incoming flows through.
 * When the remote names a routing id other than the one that answered, a second connection is
 * built inside a flow of the first. Incoming flows pass from a connection's handler to the
 * installed taker, or else to the accept queue. Shutdown runs in a fixed order on the maintenance
 * task, with the closed signal last.
 */
#include "x/ref/runtime/internal/flow/manager/manager.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/go.h"
#include "base/select.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "x/ref/runtime/internal/flow/manager/conncache.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager_internal.h"
#include "x/ref/runtime/internal/flow/manager/peer_authorizer.h"
#include "y42/flow/flow.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"

namespace x::ref::runtime::internal::flow::manager {

namespace context = ::y42::context;
namespace naming = ::y42::naming;
namespace security = ::y42::security;
namespace yflow = ::y42::flow;
namespace yerror = ::y42::yerror;
namespace iflow = ::x::ref::runtime::internal::flow;

namespace {

// Holds a cache reservation and releases it exactly once: explicitly where
// the dial is ready for waiting finders to look again, or on the way out.
class reservationHold {
 public:
  reservationHold(ConnCache* cache, Reservation r) : cache_(cache), r_(std::move(r)) {}
  ~reservationHold() { release(); }
  reservationHold(const reservationHold&) = delete;
  reservationHold& operator=(const reservationHold&) = delete;
  // Resetting r_ to an invalid reservation makes a second call do nothing, so a dial can release
  // early and still leave its error returns to the destructor.
  void release() {
    if (!r_.valid()) return;
    cache_->Unreserve(r_);
    r_ = Reservation{};
  }

 private:
  // Borrowed, so the cache must outlive the hold.
  ConnCache* const cache_;
  Reservation r_;
};

// The result of one transport dial, handed from the dialing task.
struct connAndErr {
  std::shared_ptr<yflow::Conn> c;
  base::Error e;
};

// A transport dial that gave up for lack of time reports "i/o timeout".
bool isTimeout(const base::Error& err) {
  constexpr std::string_view kTimeout = "i/o timeout";
  std::string text = err.ToString();
  // Only the end of the text counts: "dial: i/o timeout" matches, "i/o timeout, retrying" does
  // not. The length test must come first, because for a text shorter than the 11 characters of
  // kTimeout the subtraction would wrap around and compare would throw.
  return text.size() >= kTimeout.size() &&
         text.compare(text.size() - kTimeout.size(), kTimeout.size(), kTimeout) == 0;
}

}  // namespace

base::Duration maintenancePeriod(base::Duration idleExpiry) {
  // An expiry of zero or of 20 minutes gives 5 minutes, 1 minute gives 30 seconds, and 4ms gives
  // 2ms, which is raised to 10ms. The floor also covers an expiry of 1ns, whose half is rounded
  // down to zero.
  base::Duration period = 5 * base::Minute;
  if (idleExpiry > base::Duration()) {
    base::Duration half = base::Duration::FromNanoseconds(idleExpiry.Nanoseconds() / 2);
    if (half < period) period = half;
  }
  if (period < 10 * base::Millisecond) period = 10 * base::Millisecond;
  return period;
}

std::shared_ptr<yflow::Manager> New(const context::Ptr& ctx, naming::RoutingID rid,
                                    std::shared_ptr<::x::ref::lib::pubsub::Publisher> dhcpPublisher,
                                    base::Duration channelTimeout, base::Duration idleExpiry,
                                    std::vector<security::BlessingPattern> authorizedPeers) {
  return manager::create(ctx, rid, std::move(dhcpPublisher), channelTimeout, idleExpiry,
                         std::move(authorizedPeers));
}

// The null routing id leaves ls_ empty, and the other methods test ls_ rather than the id to tell
// a manager that can only dial.
manager::manager(Token, const context::Ptr& ctx, naming::RoutingID rid,
                 std::shared_ptr<::x::ref::lib::pubsub::Publisher> dhcpPublisher,
                 base::Duration channelTimeout, base::Duration idleExpiry,
                 std::vector<security::BlessingPattern> authorizedPeers)
    : rid_(rid),
      cache_(std::make_shared<ConnCache>(idleExpiry)),
      ls_(rid == naming::NullRoutingID ? nullptr
                                       : std::make_unique<listenState>(std::move(dhcpPublisher),
                                                                       std::move(authorizedPeers))),
      ctx_(ctx),
      acceptChannelTimeout_(channelTimeout),
      idleExpiry_(idleExpiry),
      cacheTicker_(maintenancePeriod(idleExpiry)),
      statsPrefix_(naming::Join("rpc", "flow", rid.String())) {}

manager::~manager() = default;

std::shared_ptr<manager> manager::create(
    const context::Ptr& ctx, naming::RoutingID rid,
    std::shared_ptr<::x::ref::lib::pubsub::Publisher> dhcpPublisher, base::Duration channelTimeout,
    base::Duration idleExpiry, std::vector<security::BlessingPattern> authorizedPeers) {
  Init();
  auto m = std::make_shared<manager>(Token{}, ctx, rid, std::move(dhcpPublisher), channelTimeout,
                                     idleExpiry, std::move(authorizedPeers));
  base::SignalPtr blessingsChanged;
  if (m->ls_ != nullptr) {
    if (std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx); p != nullptr) {
      // The change signal comes from the same call as the blessings, so the maintenance task waits
      // for changes to exactly the value stored here. The names are worked out before mu is taken,
      // which keeps the lock down to the assignments.
      auto [blessings, changed] = p->BlessingStore()->Default();
      std::vector<std::string> names = security::BlessingNames(*p, blessings);
      base::MutexLock l(&m->ls_->mu);
      m->ls_->serverBlessings = std::move(blessings);
      m->ls_->serverNames = std::move(names);
      m->ls_->blessingsChanged = changed;
      blessingsChanged = changed;
    }
  }
  m->cache_->ExportStats(naming::Join(m->statsPrefix_, "conn-cache"));
  startMaintenance(m, blessingsChanged);
  return m;
}

void manager::startMaintenance(std::shared_ptr<manager> m, base::SignalPtr blessingsChanged) {
  // The task keeps the manager alive until its context ends. A manager
  // cannot be refused once made: without a thread, it tries again shortly.
  base::Task t =
      base::Go("mgr-maintenance", [m, blessingsChanged] { m->maintenance(blessingsChanged); });
  if (!t.started()) {
    // The pending callback owns a reference too, so the manager survives the pause; every failed
    // attempt schedules the next one.
    base::AfterFunc(kRetryPause, [m, blessingsChanged] { startMaintenance(m, blessingsChanged); });
  }
  t.Detach();
}

void manager::maintenance(base::SignalPtr blessingsChanged) {
  const base::SignalPtr done = context::Done(ctx_);
  for (bool running = true; running;) {
    // The handler must replace blessingsChanged with the store's new signal: a closed signal stays
    // closed, and waiting on the old one again would make this loop spin. The lambdas capture by
    // reference, so the next round sees the new value.
    base::Select()
        .OnSignal(blessingsChanged, [&] { blessingsChanged = refreshServerBlessings(); })
        .OnSignal(done, [&] { running = false; })
        .Recv(cacheTicker_.C(),
              [&](std::optional<base::Time>) { cache_->KillConnections(ctx_, 0).IgnoreError(); })
        .Run();
  }
  // The order matters. Listening ends first, including its accept loops and handshake tasks, so
  // that they are finished before the cache they use is closed. closed_ comes last because whoever
  // waits on Closed() relies on all the steps before it being done.
  stopListening();
  cacheTicker_.Stop();
  cache_->Close(ctx_);
  // A caller still waiting in Accept learns that nothing more will come.
  if (ls_ != nullptr) ls_->q.Close();
  ::x::ref::lib::stats::Delete(statsPrefix_).IgnoreError();
  closed_->Close();
}

base::Result<std::shared_ptr<yflow::Flow>> manager::Dial(
    const context::Ptr& ctx, const naming::Endpoint& remote,
    std::shared_ptr<yflow::PeerAuthorizer> auth, base::Duration channelTimeout) {
  return internalDial(ctx, remote, std::move(auth), channelTimeout, false, false);
}

base::Result<std::shared_ptr<yflow::Flow>> manager::DialSideChannel(
    const context::Ptr& ctx, const naming::Endpoint& remote,
    std::shared_ptr<yflow::PeerAuthorizer> auth, base::Duration channelTimeout) {
  return internalDial(ctx, remote, std::move(auth), channelTimeout, false, true);
}

// Works in up to two stages. The first gets a connection to the remote's address, from the cache
// or by dialing; the second, needed when that connection ends at another routing id, builds a
// connection to the real peer inside it. Whichever connection is left in c, with the names its
// peer proved, then goes to dialFlow.
base::Result<std::shared_ptr<yflow::Flow>> manager::internalDial(
    const context::Ptr& ctx, const naming::Endpoint& remote,
    std::shared_ptr<yflow::PeerAuthorizer> auth, base::Duration channelTimeout, bool proxy,
    bool sideChannel) {
  // Without an authorizer nothing would vet the peer.
  if (auth == nullptr) {
    return yflow::NewErrBadArg(ctx, base::NewError("dial without a peer authorizer"));
  }
  const std::string& protocol = remote.Protocol;
  const std::string& address = remote.Address;
  std::shared_ptr<yflow::Protocol> transport = yflow::RegisteredProtocol(protocol).Protocol;
  // From here on auth is the combined authorizer: the cache lookup, both handshakes and the choice
  // of blessings go through it, so a reused connection meets the same demand as a new one.
  if (ls_ != nullptr && !ls_->serverAuthorizedPeers.empty()) {
    auth = std::make_shared<peerAuthorizer>(std::move(auth), ls_->serverAuthorizedPeers);
  }

  base::Result<FindResult> found = cache_->Find(ctx, remote, protocol, address, auth, transport);
  if (!found.ok()) return iflow::MaybeWrapError(yflow::ErrBadState, ctx, found.error());
  // Taken before anything can fail, so that every early return below gives the reservation back
  // and finders waiting for this address are not left waiting.
  reservationHold hold(cache_.get(), found->reservation);

  std::shared_ptr<conn::Conn> c;
  std::vector<std::string> names;
  std::vector<security::RejectedBlessing> rejected;
  if (found->conn != nullptr) {
    // Nothing will be dialed for this address, so waiting finders need not sit through the opening
    // of the flow.
    hold.release();
    c = ConnOf(found->conn);
    if (c == nullptr) {
      return yflow::NewErrBadState(ctx, base::NewError("cached connection of an unknown kind"));
    }
    names = std::move(found->names);
    rejected = std::move(found->rejected);
  } else {
    base::Result<std::shared_ptr<yflow::Conn>> tc = dial(ctx, transport, protocol, address);
    if (!tc.ok()) {
      // Running out of time gets an error id of its own; other transport failures are reported as
      // a failed dial.
      if (isTimeout(tc.error())) return iflow::MaybeWrapError(yerror::ErrTimeout, ctx, tc.error());
      return iflow::MaybeWrapError(yflow::ErrDialFailed, ctx, tc.error());
    }
    std::shared_ptr<hybridHandler> fh;
    // A manager that does not listen, or no longer does, has nowhere to put incoming flows, so fh
    // stays null and the later uses of it are guarded.
    if (!listeningStopped()) fh = std::make_shared<hybridHandler>();
    base::Result<conn::Conn::Dialed> d =
        conn::Conn::NewDialed(ctx, *tc, localEndpoint(**tc, rid_), remote, kSupportedVersions, auth,
                              kHandshakeTimeout, base::Duration(), fh);
    if (!d.ok()) {
      // The peer may have opened a flow already, and the handler would hold it until told
      // otherwise. A null handler makes it drop such flows.
      if (fh != nullptr) fh->setReady(nullptr);
      (*tc)->Close().IgnoreError();
      return iflow::MaybeWrapError(yflow::ErrDialFailed, ctx, d.error());
    }
    c = std::move(d->conn);
    names = std::move(d->names);
    rejected = std::move(d->rejected);
    // For example, dialing routing id B at an address where A answers gives true, since A has to
    // forward. A remote with the null routing id accepts whoever answers and counts as direct
    // unless proxy is set.
    const bool viaProxy = proxy || (remote.RoutingID != naming::NullRoutingID &&
                                    c->RemoteEndpoint().RoutingID != remote.RoutingID);
    // Caching comes before both the release of the reservation and handlerReady. Finders woken
    // earlier would miss the connection and dial again, and a flow let through earlier could reach
    // Accept while the cache does not know its connection.
    if (base::Error err = cache_->Insert(NewCachedConn(c), viaProxy)) {
      // Flows held for the handler are dropped first: closing waits for the
      // read loop, which may be holding one.
      if (fh != nullptr) fh->setReady(nullptr);
      c->Close(ctx, err);
      return yflow::NewErrBadState(ctx, err);
    }
    // Finders waiting for this address now find the new connection.
    hold.release();
    if (fh != nullptr) handlerReady(fh, proxy);
  }

  // Cached and newly dialed connections both come through here, since a cached one may also end at
  // a proxy.
  if (remote.RoutingID != naming::NullRoutingID &&
      c->RemoteEndpoint().RoutingID != remote.RoutingID) {
    // c leads to a proxy that forwards a flow to the real peer; the
    // connection to that peer runs inside the flow.
    base::Result<std::shared_ptr<yflow::Flow>> pf =
        c->Dial(ctx, security::Blessings(), {}, remote, channelTimeout, false);
    // The flow to the proxy was opened with empty blessings. Those meant for the real peer are
    // presented in dialFlow, on the inner connection.
    if (!pf.ok()) return iflow::MaybeWrapError(yflow::ErrDialFailed, ctx, pf.error());
    std::shared_ptr<conn::FlowHandler> ih;
    if (!listeningStopped()) ih = std::make_shared<flowHandler>(weak_from_this(), nullptr);
    base::Result<conn::Conn::Dialed> d =
        conn::Conn::NewDialed(ctx, *pf, c->LocalEndpoint(), remote, kSupportedVersions, auth,
                              kHandshakeTimeout, base::Duration(), ih);
    if (!d.ok()) {
      (*pf)->Close().IgnoreError();
      return iflow::MaybeWrapError(yflow::ErrDialFailed, ctx, d.error());
    }
    // The handshake vets only a peer that answers as the routing id dialed;
    // any other answer behind a proxy would get a flow unauthorized.
    if (!d->conn->MatchesRID(remote)) {
      base::Error err =
          base::Errorf("peer behind the proxy answered as routing id %v, not %v",
                       d->conn->RemoteEndpoint().RoutingID.String(), remote.RoutingID.String());
      d->conn->Close(ctx, err);
      return yflow::ErrDialFailed.New(ctx, err);
    }
    if (base::Error err = cache_->InsertWithRoutingID(NewCachedConn(d->conn), false)) {
      d->conn->Close(ctx, err);
      return iflow::MaybeWrapError(yflow::ErrBadState, ctx, err);
    }
    c = std::move(d->conn);
    // The names so far were those of the proxy. They must be replaced together with c, or dialFlow
    // would choose blessings for the wrong peer.
    names = std::move(d->names);
    rejected = std::move(d->rejected);
  }
  return dialFlow(ctx, c, remote, names, rejected, channelTimeout, auth, sideChannel);
}

// Blessings are chosen anew for each flow, even on a reused connection, from the names its peer
// proved. The rejected blessings only serve to explain the error when auth finds nothing to
// present.
base::Result<std::shared_ptr<yflow::Flow>> manager::dialFlow(
    const context::Ptr& ctx, const std::shared_ptr<conn::Conn>& c, const naming::Endpoint& remote,
    const std::vector<std::string>& names, const std::vector<security::RejectedBlessing>& rejected,
    base::Duration channelTimeout, const std::shared_ptr<yflow::PeerAuthorizer>& auth,
    bool sideChannel) {
  base::Result<yflow::PeerBlessings> pb = auth->BlessingsForPeer(ctx, names);
  if (!pb.ok()) {
    return iflow::MaybeWrapError(yflow::ErrDialFailed, ctx,
                                 NewErrNoBlessingsForPeer(ctx, names, rejected, pb.error()));
  }
  base::Result<std::shared_ptr<yflow::Flow>> f =
      c->Dial(ctx, pb->Blessings, pb->Discharges, remote, channelTimeout, sideChannel);
  if (!f.ok()) return iflow::MaybeWrapError(yflow::ErrDialFailed, ctx, f.error());
  return std::move(*f);
}

base::Result<std::shared_ptr<yflow::Conn>> manager::dial(const context::Ptr& ctx,
                                                         const std::shared_ptr<yflow::Protocol>& p,
                                                         const std::string& protocol,
                                                         const std::string& address) {
  if (p == nullptr) return NewErrUnknownProtocol(ctx, protocol);
  // Stays zero when ctx has no deadline, which the transport takes as no limit.
  base::Duration timeout;
  if (std::optional<base::Time> deadline = context::Deadline(ctx)) {
    timeout = deadline->Sub(base::Now());
    // Out of time already: the context's end decides, the transport must
    // not read the value as "no limit".
    if (timeout <= base::Duration()) timeout = base::Nanosecond;
  }
  // Room for one result lets the task send and finish even when nobody receives any more.
  base::Chan<connAndErr> result(1);
  // Set by whichever side gives up on the result; the other then closes a
  // connection that arrives too late.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The task owns copies of all it uses, because it may outlive this call when ctx ends first.
  base::Task t = base::Go("mgr-dial", [p, ctx, protocol, address, timeout, result, abandoned] {
    base::Result<std::shared_ptr<yflow::Conn>> r = p->Dial(ctx, protocol, address, timeout);
    result.Send(r.ok() ? connAndErr{*r, base::Error()} : connAndErr{nullptr, r.error()});
    // The task sends and then reads the flag; the caller sets the flag and then tries to receive.
    // Whatever the timing, at least one of them sees the other's step: if the flag still reads
    // false here, the result was sent before the caller looks for it. When both try, the channel
    // gives the connection to just one, so it is closed once.
    if (abandoned->load()) {
      if (std::optional<connAndErr> late = result.TryRecv(); late && late->c) {
        late->c->Close().IgnoreError();
      }
    }
  });
  if (!t.started()) return t.err();
  t.Detach();
  std::optional<connAndErr> got;
  base::Select()
      .Recv(result, [&](std::optional<connAndErr> r) { got = std::move(r); })
      .OnSignal(context::Done(ctx), [] {})
      .Run();
  if (!got) {
    abandoned->store(true);
    if (std::optional<connAndErr> late = result.TryRecv(); late && late->c) {
      late->c->Close().IgnoreError();
    }
    base::Error err = context::Err(ctx);
    // The context's own error is preferred; cancellation is the fallback when it reports none.
    return err ? err : yerror::NewErrCanceled(ctx);
  }
  if (got->e) return got->e;
  return std::move(got->c);
}

naming::Endpoint manager::localEndpoint(const yflow::Conn& c, naming::RoutingID rid) {
  yflow::NetworkAddress addr = c.LocalAddr();
  naming::Endpoint ep;
  ep.Protocol = addr.Network;
  ep.Address = addr.Address;
  ep.RoutingID = rid;
  return ep;
}

// The handlers hold the manager weakly. A strong reference would close a cycle from the manager
// through its cache and the connection back to the manager, which would then never be destroyed.
// flowHandler gets no cached signal here because the hybrid handler has already done the waiting.
void manager::handlerReady(const std::shared_ptr<hybridHandler>& fh, bool proxy) {
  if (proxy) {
    fh->setReady(std::make_shared<proxyFlowHandler>(weak_from_this()));
  } else {
    fh->setReady(std::make_shared<flowHandler>(weak_from_this(), nullptr));
  }
}

// Never dials: a miss is an error. A remote with a routing id is looked up by that id alone, and
// the address matters only when the id is null.
base::Result<std::shared_ptr<yflow::Flow>> manager::DialCached(
    const context::Ptr& ctx, const naming::Endpoint& remote,
    std::shared_ptr<yflow::PeerAuthorizer> auth, base::Duration channelTimeout) {
  if (auth == nullptr) {
    return yflow::NewErrBadArg(ctx, base::NewError("dial without a peer authorizer"));
  }
  base::Result<FindResult> found = [&] {
    if (remote.RoutingID != naming::NullRoutingID) {
      return cache_->FindWithRoutingID(ctx, remote, auth);
    }
    std::shared_ptr<yflow::Protocol> transport =
        yflow::RegisteredProtocol(remote.Protocol).Protocol;
    base::Result<FindResult> r =
        cache_->Find(ctx, remote, remote.Protocol, remote.Address, auth, transport);
    // Find may reserve the address for a dial that this method will not make, so the reservation
    // goes back at once and other finders can proceed.
    if (r.ok()) cache_->Unreserve(r->reservation);
    return r;
  }();
  if (!found.ok()) return iflow::MaybeWrapError(yflow::ErrBadState, ctx, found.error());
  std::shared_ptr<conn::Conn> c = ConnOf(found->conn);
  if (c == nullptr) {
    return iflow::MaybeWrapError(yflow::ErrBadState, ctx,
                                 NewErrConnNotInCache(ctx, remote.String()));
  }
  return dialFlow(ctx, c, remote, found->names, found->rejected, channelTimeout, auth, false);
}

base::Result<std::shared_ptr<yflow::Flow>> manager::Accept(const context::Ptr& ctx) {
  if (ls_ == nullptr) return NewErrListeningWithNullRid(ctx);
  // The wait ends with a flow, with the end of ctx, or when the maintenance task closes the queue
  // at shutdown. The last case is told apart below, so that the caller can see that no more flows
  // will come.
  base::Result<std::shared_ptr<yflow::Flow>> f = ls_->q.Get(context::Done(ctx));
  if (f.ok()) return f;
  if (f.error() == lib::upcqueue::ErrQueueIsClosed()) {
    return yflow::NewErrNetwork(ctx, NewErrManagerClosed(ctx));
  }
  return yflow::NewErrNetwork(ctx, NewErrAcceptFailed(ctx, f.error()));
}

std::function<void()> HandOverFlows(yflow::Manager& m, TakeFlow take) {
  auto* mine = dynamic_cast<manager*>(&m);
  listenState* ls = mine != nullptr ? mine->ls() : nullptr;
  if (ls == nullptr || take == nullptr) return {};
  {
    // The exclusive lock waits for handlers that hold takeMu shared during a call of take. That is
    // how the returned function can promise that no call is in progress once it returns. For the
    // same reason take must not call that function itself: it would wait for its own shared lock.
    base::WriterLock l(&ls->takeMu);
    if (ls->take != nullptr) return {};
    ls->take = std::make_shared<const TakeFlow>(std::move(take));
  }
  // Holds the manager weakly, so that keeping this function around does not keep the manager
  // alive.
  return [w = mine->weak_from_this()] {
    std::shared_ptr<manager> m = w.lock();
    if (m == nullptr) return;  // its flows went with it
    base::WriterLock l(&m->ls()->takeMu);
    m->ls()->take = nullptr;
  };
}

base::Error flowHandler::HandleFlow(std::shared_ptr<yflow::Flow> f) {
  if (cached_ != nullptr) {
    // Also give up when the connection closes: closing closes its flows
    // before it waits for the read loop that runs this handler.
    bool ready = false;
    base::Select().OnSignal(cached_, [&] { ready = true; }).OnSignal(f->Closed(), [] {}).Run();
    if (!ready) return base::NewError("connection closed before it was cached");
  }
  // The strong reference lasts for the rest of the call, so the listening state and its lock
  // cannot disappear while they are in use.
  std::shared_ptr<manager> m = m_.lock();
  if (m != nullptr && m->ls() != nullptr) {
    listenState& ls = *m->ls();
    // Held during the call of take but given up before q.Put below, so queuing a flow does not
    // hold up the start or end of a hand-over.
    base::ReaderLock l(&ls.takeMu);
    if (ls.take != nullptr) {
      (*ls.take)(std::move(f));
      return base::Error();
    }
  }
  base::Error err =
      m == nullptr || m->ls() == nullptr ? NewErrManagerClosed(nullptr) : m->ls()->q.Put(f);
  // A flow nobody will take is closed, so that the peer is not left
  // writing into it.
  if (err) f->Close().IgnoreError();
  return err;
}

base::Error hybridHandler::HandleFlow(std::shared_ptr<yflow::Flow> f) {
  bool ready = false;
  // This wait blocks the connection's read loop, so it must also end when the flow closes;
  // otherwise closing the connection would wait for a loop that waits here.
  base::Select().OnSignal(ready_, [&] { ready = true; }).OnSignal(f->Closed(), [] {}).Run();
  if (!ready) return base::NewError("connection closed before it was cached");
  std::shared_ptr<conn::FlowHandler> h;
  {
    base::MutexLock l(&mu_);
    // Copied under the lock and called outside it, so that a slow handler does not hold mu_.
    h = handler_;
  }
  if (h == nullptr) {
    f->Close().IgnoreError();
    return base::NewError("connection dropped before it was cached");
  }
  return h->HandleFlow(std::move(f));
}

void hybridHandler::setReady(std::shared_ptr<conn::FlowHandler> h) {
  {
    base::MutexLock l(&mu_);
    // A later call changes nothing, so a handler once installed stays and ready_ is closed just
    // once.
    if (set_) return;
    set_ = true;
    handler_ = std::move(h);
  }
  // Closed only after handler_ is stored: a flow woken by this signal reads handler_ at once and
  // takes null as the order to drop itself.
  ready_->Close();
}

}  // namespace x::ref::runtime::internal::flow::manager
