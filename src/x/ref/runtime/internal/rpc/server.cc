// The server's record: creation, listening, endpoints and publishing,
// status, and the stop sequence.

#include "x/ref/runtime/internal/rpc/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "base/fmt.h"
#include "base/go.h"
#include "base/select.h"
#include "x/ref/lib/publisher/publisher.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/lib/stats/types.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server_internal.h"
#include "x/ref/runtime/internal/rpc/server_order.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/security/principal.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::rpc {

namespace flow = ::y42::flow;
namespace naming = ::y42::naming;
namespace options = ::y42::options;
namespace publisher = ::x::ref::lib::publisher;
namespace stats = ::x::ref::lib::stats;
namespace ytrace = ::y42::ytrace;

namespace {

// Carries no data: two keys of this type compare equal, so the factory stored under one instance
// by WithFlowManagerFactory is found again with a fresh instance in WithNewDispatchingServer.
struct flowManagerFactoryKey {
  friend bool operator==(flowManagerFactoryKey, flowManagerFactoryKey) { return true; }
};

// Space-separated inside brackets: two endpoints a and b give "[a b]", an empty list gives "[]".
std::string printEndpoints(const std::vector<naming::Endpoint>& eps) {
  std::string out = "[";
  for (size_t i = 0; i < eps.size(); ++i) {
    if (i > 0) out += " ";
    out += eps[i].String();
  }
  return out + "]";
}

// keyText turns a key into text, so one template serves both the string-keyed proxy errors and the
// ListenAddr-keyed listen errors. An entry without an error prints as "<nil>": keys a and b, with
// b clean, give "map[a:<error text> b:<nil>]".
template <typename M, typename KeyText>
std::string printErrorMap(const M& m, KeyText keyText) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, err] : m) {
    if (!first) out += " ";
    first = false;
    out += keyText(k) + ":" + (err ? err.ToString() : std::string("<nil>"));
  }
  return out + "]";
}

// The server's own connection manager for its routing id.
base::Result<std::shared_ptr<flow::Manager>> newServerFlowManager(const context::Ptr& ctx,
                                                                  const FlowManagerParams& mp) {
  return ::x::ref::runtime::internal::flow::manager::New(
      ctx, mp.rid, mp.settingsPublisher, mp.channelTimeout, mp.idleExpiry, mp.authorizedPeers);
}

// The server's own client over its manager, kept in the returned context.
base::Result<context::Ptr> withServerClient(const context::Ptr& ctx,
                                            std::shared_ptr<flow::Manager> mgr,
                                            const std::vector<std::string>& protocols) {
  // The client is handed the server's own manager, so calls made with the returned context go
  // through the same connection manager that accepts the server's flows.
  yrpc::ClientOpts opts = {std::make_shared<clientFlowManagerOpt>(std::move(mgr)),
                           std::make_shared<PreferredProtocols>(protocols)};
  return ::y42::WithClient(ctx, NewClient(ctx, opts));
}

}  // namespace

context::Ptr WithFlowManagerFactory(const context::Ptr& ctx, FlowManagerFactory f) {
  return context::WithValue(ctx, base::Any(flowManagerFactoryKey{}), base::Any(std::move(f)));
}

// True just for a literal IPv6 address with a port. Host names, IPv4 addresses and text that does
// not split into host and port give false, which Status() takes as fit for the first place.
bool mayBeIPv6(const naming::Endpoint& ep) {
  const std::string& addr = ep.Address;
  std::string host;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    // The closing bracket must be followed directly by ":". For "[::1]:8101" close is 4 and
    // addr[5] is the colon, so the host becomes the three characters "::1".
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = addr.substr(1, close - 1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    // A bare IPv6 address with more colons and no brackets does not split.
    if (host.find(':') != std::string::npos) return false;
  }
  // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
  size_t zone = host.find('%');
  if (zone != std::string::npos) host.resize(zone);
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return false;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return !IN6_IS_ADDR_V4MAPPED(&v6);
}

// ---------------------------------------------------------------------------
// Creation.

NewServerResult WithNewServer(const context::Ptr& ctx, const std::string& name,
                              const yrpc::Object& object,
                              std::shared_ptr<security::Authorizer> auth,
                              std::shared_ptr<lib::pubsub::Publisher> settingsPublisher,
                              const yrpc::ServerOpts& opts) {
  // Both argument checks come before anything is created, so a refusal here has nothing to undo
  // and hands back the caller's context.
  if (object.Empty()) return {ctx, nullptr, yerror::ErrBadArg.New(ctx, std::string("nil object"))};
  base::Result<std::shared_ptr<yrpc::Invoker>> inv = objectToInvoker(object);
  if (!inv.ok()) {
    return {ctx, nullptr, yerror::ErrBadArg.New(ctx, base::Sprintf("bad object: %v", inv.error()))};
  }
  yrpc::Object invObj;
  // Ptr and Invoker share the one invoker built above; the dispatcher gets the wrapped form, not
  // the caller's original object.
  invObj.Ptr = *inv;
  invObj.Invoker = *inv;
  auto disp = std::make_shared<leafDispatcher>(std::move(invObj), std::move(auth));
  yrpc::ServerOpts all;
  all.push_back(std::make_shared<options::IsLeaf>(true));  // the caller's own IsLeaf wins
  all.insert(all.end(), opts.begin(), opts.end());
  return WithNewDispatchingServer(ctx, name, std::move(disp), std::move(settingsPublisher), all);
}

// Builds the server in dependency order: routing id, options, contexts, connection manager,
// client, publisher, then the tasks and listeners, and last the stop task. Errors before the first
// task go through fail, which just cancels; later ones go through refuse, which must also wait for
// the tasks already running.
NewServerResult WithNewDispatchingServer(const context::Ptr& ctx, const std::string& name,
                                         std::shared_ptr<yrpc::Dispatcher> disp,
                                         std::shared_ptr<lib::pubsub::Publisher> settingsPublisher,
                                         const yrpc::ServerOpts& opts) {
  if (disp == nullptr) {
    return {ctx, nullptr, yerror::ErrBadArg.New(ctx, std::string("nil dispatcher"))};
  }
  base::Result<naming::RoutingID> rid = naming::NewRoutingID();
  if (!rid.ok()) return {ctx, nullptr, rid.error()};
  auto [ctx1, cancel1] = context::WithCancel(ctx);

  std::string prefix = naming::Join("rpc", "server", "routing-id", rid->String());
  auto s = std::make_shared<server>();
  auto state = std::make_shared<serveState>();
  state->stats = std::make_shared<rpcStats>(prefix);
  state->disp = disp;
  state->types = std::make_shared<typeCache>();
  state->self = s;
  // A provisional context, replaced below by a root-cancelled one when there is a lame-duck
  // time-out, and then by one that also holds the server's client.
  s->ctx_ = ctx1;
  s->cancel_ = cancel1;

  // A server that fails to start leaves nothing behind in the statistics.
  auto fail = [&](base::Error err) -> NewServerResult {
    // With a lame-duck time-out cancel_ belongs to a separate context that cancel1 does not end,
    // so both are called.
    if (s->cancel_) s->cancel_();
    cancel1();
    state->stats->stop();
    return {ctx1, nullptr, std::move(err)};
  };

  FlowManagerParams mp;
  mp.rid = *rid;
  mp.settingsPublisher = settingsPublisher;
  // Options are told apart by their dynamic type. Of two with the same type the later one
  // overwrites the earlier, and types not listed here are skipped.
  for (const auto& o : opts) {
    if (auto v = std::dynamic_pointer_cast<const options::ServesMountTable>(o)) {
      s->servesMountTable_ = v->Value;
    } else if (auto v = std::dynamic_pointer_cast<const options::IsLeaf>(o)) {
      state->isLeaf = v->Value;
    } else if (auto v = std::dynamic_pointer_cast<const ReservedNameDispatcher>(o)) {
      state->dispReserved = v->Dispatcher;
    } else if (auto v = std::dynamic_pointer_cast<const PreferredServerResolveProtocols>(o)) {
      s->preferredProtocols_ = v->Protocols;
    } else if (auto v = std::dynamic_pointer_cast<const options::ChannelTimeout>(o)) {
      mp.channelTimeout = v->Value;
    } else if (auto v = std::dynamic_pointer_cast<const options::LameDuckTimeout>(o)) {
      s->lameDuckTimeout_ = v->Value;
    } else if (auto v = std::dynamic_pointer_cast<const options::ServerPeers>(o)) {
      // An empty pattern list is refused here because, in FlowManagerParams, an empty
      // authorizedPeers means that any peer may connect: passing it on would turn a restriction
      // into none.
      if (v->Patterns.empty()) {
        return fail(yerror::ErrBadArg.New(ctx1, newErrServerPeersEmpty(ctx1)));
      }
      // A server limited to certain peers may not be created with a name to publish.
      if (!name.empty()) {
        return fail(yerror::ErrBadArg.New(ctx1, newErrServerPeersWithPublishing(ctx1)));
      }
      mp.authorizedPeers = v->Patterns;
    } else if (auto v = std::dynamic_pointer_cast<const IdleConnectionExpiry>(o)) {
      mp.idleExpiry = v->Value;
    } else if (auto v = std::dynamic_pointer_cast<const CallBudget>(o)) {
      state->budget = *v;
    }
  }
  // Tested after the loop, when the final time-out is known. With a zero time-out ctx_ stays ctx1,
  // so calls are cancelled as soon as the creation context ends.
  if (s->lameDuckTimeout_ > base::Duration()) {
    // Calls in progress outlive the start of stopping: only the server
    // itself (or the root) ends its context.
    std::tie(s->ctx_, s->cancel_) = context::WithRootCancel(ctx1);
  }

  // The placeholder error is overwritten in both branches below.
  base::Result<std::shared_ptr<flow::Manager>> mgr = base::NewError("no manager");
  base::Any f = context::Value(ctx1, flowManagerFactoryKey{});
  // A factory stored as an empty function counts as no factory, and the server makes its own
  // manager.
  if (const auto* factory = f.Get<FlowManagerFactory>(); factory != nullptr && *factory) {
    // The manager is made under s->ctx_, not ctx1, so that during a lame-duck period it is not cut
    // off together with the creation context.
    mgr = (*factory)(s->ctx_, mp);
  } else {
    mgr = newServerFlowManager(s->ctx_, mp);
  }
  if (!mgr.ok()) return fail(mgr.error());
  s->flowMgr_ = *mgr;

  base::Result<context::Ptr> cctx = withServerClient(s->ctx_, s->flowMgr_, s->preferredProtocols_);
  if (!cctx.ok()) return fail(cctx.error());
  s->ctx_ = *cctx;
  // Taken after the client has been added, so the serving state sees the same context that the
  // caller is given.
  state->ctx = s->ctx_;
  s->serving_ = state;
  // isLeaf_ and stats_ are copied out of the serving state, because stopTask drops serving_ while
  // AddName may still read isLeaf_.
  s->isLeaf_ = state->isLeaf;
  s->stats_ = state->stats;

  // Publishing gets a cancel of its own below ctx_, so stopTask can end it while calls in progress
  // keep running.
  auto [pubCtx, pubCancel] = context::WithCancel(s->ctx_);
  // Without a namespace client publisher_ stays null and the server runs unpublished; the other
  // methods test for that.
  if (std::shared_ptr<::y42::namespace_::T> ns = ::y42::GetNamespace(s->ctx_); ns != nullptr) {
    s->publisher_ = publisher::New(pubCtx, ns, kPublishPeriod);
  }

  // Made here rather than in the stop task, so that it is there as soon as
  // the server is.
  std::shared_ptr<stats::String> blessings =
      stats::NewString(naming::Join(prefix, "security", "blessings"));
  if (auto p = ::y42::GetPrincipal(ctx1); p != nullptr) {
    blessings->Set(p->BlessingStore()->Default().first.String());
  }
  // A task that finds no thread refuses the server: what started stops
  // here, on the caller's thread, and the caller hears why.
  auto refuse = [&](base::Error err) -> NewServerResult {
    // Both contexts end before stopTask runs, so its first loop finds ctx1 done and there is no
    // lame-duck wait for calls: it goes on to clean up and returns when the started tasks have
    // finished.
    s->cancel_();
    cancel1();
    s->stopTask(ctx1, pubCancel, blessings);
    return {ctx1, nullptr, std::move(err)};
  };
  if (base::Error err = s->startActive("rpc-pubstatus", [s, ctx1] { s->monitorPubStatus(ctx1); })) {
    return refuse(err);
  }
  yrpc::ListenSpec spec = ::y42::GetListenSpec(ctx1);
  if (base::Error err = s->listen(s->ctx_, spec)) return refuse(err);
  stats::NewString(naming::Join(prefix, "listenspec"))->Set(spec.String());
  // An empty name leaves the server unnamed but listening; AddName can give it a name later.
  if (!name.empty()) {
    if (s->publisher_) s->publisher_->AddName(name, s->servesMountTable_, state->isLeaf);
    if (ytrace::SpanPtr span = ytrace::GetSpan(s->ctx_); span) {
      span->Annotate("Serving under name: " + name);
    }
  }
  s->exportStatus();
  // Started with base::Go and not startActive: stopTask waits for active_ to drain, and would wait
  // for itself if it were counted there.
  base::Task stop = base::Go(
      "rpc-stop", [s, ctx1, pubCancel, blessings] { s->stopTask(ctx1, pubCancel, blessings); });
  if (!stop.started()) return refuse(stop.err());
  stop.Detach();
  return {s->ctx_, s, base::Error()};
}

server::~server() = default;

// Runs fn on its own thread and counts it in active_, which stopTask waits on. Each fn given here
// must therefore return once the server stops, or the stop sequence hangs. The captured self keeps
// the server alive until fn is done.
base::Error server::startActive(std::string name, std::function<void()> fn) {
  // Counted before the thread exists, so a concurrent wait cannot miss a task that is just
  // starting; the count is taken back if no thread starts.
  active_.Add(1);
  auto self = shared_from_this();
  base::Task t = base::Go(std::move(name), [self, fn = std::move(fn)] {
    fn();
    self->active_.Done();
  });
  if (!t.started()) {
    active_.Done();
    return t.err();
  }
  t.Detach();
  return base::Error();
}

// ---------------------------------------------------------------------------
// Listening and endpoints.

base::Error server::listen(const context::Ptr& ctx, const yrpc::ListenSpec& spec) {
  // Held to the end of the method, apart from a gap inside updateEndpointsLocked. The tasks
  // started here that need mu_ wait until it is free.
  base::MutexLock l(&mu_);
  // lctx governs the relisten and proxy loops. Its cancel is kept in stopListens_, so stopTask can
  // end them while ctx itself still serves calls.
  auto [lctx, stop] = context::WithCancel(ctx);
  stopListens_ = stop;
  if (!spec.Proxy.empty()) {
    auto self = shared_from_this();
    std::string proxy = spec.Proxy;
    if (base::Error err =
            startActive("rpc-proxy", [self, lctx, proxy] { self->connectToProxy(lctx, proxy); })) {
      return err;
    }
  }
  for (const yrpc::ListenAddr& a : spec.Addrs) {
    // An entry without an address asks for no listener.
    if (a.Address.empty()) continue;
    base::Result<base::SignalPtr> done = flowMgr_->Listen(ctx, a.Protocol, a.Address);
    base::Error err;
    base::SignalPtr sig;
    if (!done.ok()) {
      // A failed Listen does not fail the server. The error is handed to relisten, which begins
      // with its retry wait instead of waiting for a listener to end.
      err = done.error();
      ctx->Errorf("Listen(%q, %q, ...) failed: %v", a.Protocol, a.Address, err);
    } else {
      sig = *done;
    }
    auto self = shared_from_this();
    if (base::Error serr = startActive("rpc-relisten", [self, lctx, a, sig, err] {
          self->relisten(lctx, a.Protocol, a.Address, sig, err);
        })) {
      return serr;
    }
  }
  // The endpoints and the Dirty signal come from the same status. A change after this point closes
  // that signal, so updateEndpointsLoop notices it even if it starts later.
  flow::ListenStatus st = flowMgr_->Status();
  updateEndpointsLocked(st.Endpoints);
  auto self = shared_from_this();
  base::SignalPtr dirty = st.Dirty;
  if (base::Error err = startActive(
          "rpc-endpoints", [self, ctx, dirty] { self->updateEndpointsLoop(ctx, dirty); })) {
    return err;
  }
  // The accept task gets its own reference to the serving state, copied while mu_ is held, and
  // does not read serving_ later.
  std::shared_ptr<const serveState> state = serving_;
  return startActive("rpc-accept",
                     [self, ctx, state] { (void)acceptLoop(ctx, *self->flowMgr_, state); });
}

// Keeps one address listening until ctx ends. Exactly one of two waits applies per round: with err
// set, a second before the next try; without it, until done reports that the listener has ended,
// after which it listens again at once.
void server::relisten(context::Ptr ctx, std::string protocol, std::string address,
                      base::SignalPtr done, base::Error err) {
  for (;;) {
    bool stop = false;
    if (err) {
      base::Select()
          .After(base::Second, [] {})
          .OnSignal(context::Done(ctx), [&] { stop = true; })
          .Run();
    } else {
      base::Select().OnSignal(done, [] {}).OnSignal(context::Done(ctx), [&] { stop = true; }).Run();
    }
    // The listener's end and the server's stop can come together; a select
    // picks either, so look again before listening on a stopping manager.
    if (base::SignalPtr d = context::Done(ctx); stop || (d && d->Closed())) return;
    base::Result<base::SignalPtr> r = flowMgr_->Listen(ctx, protocol, address);
    if (r.ok()) {
      done = *r;
      err = base::Error();
    } else {
      // done is cleared with the failure, so the next round takes the timed wait and does not look
      // at the signal of a listener that is gone.
      err = r.error();
      done = nullptr;
      ctx->Errorf("Listen(%q, %q, ...) failed: %v", protocol, address, err);
    }
  }
}

// Keeps the server reachable through a proxy until ctx ends, resolving the name anew in each round
// because the proxy's endpoints may have changed.
void server::connectToProxy(context::Ptr ctx, std::string name) {
  // The wait is delay less 50 ms, so the first attempt starts at once. After failures delay goes
  // 50, 100, 200, 400 ms and the waits are 0, 50, 150, 350 ms.
  base::Duration delay = 50 * base::Millisecond;
  for (;;) {
    if (base::SignalPtr done = context::Done(ctx); done && done->Closed()) return;
    bool stop = false;
    base::Select()
        .After(delay - 50 * base::Millisecond, [] {})
        .OnSignal(context::Done(ctx), [&] { stop = true; })
        .Run();
    if (stop) return;
    base::Result<std::vector<naming::Endpoint>> eps = resolveToEndpoint(ctx, name);
    if (!eps.ok()) {
      ctx->VI(2)->Infof("resolveToEndpoint(%q) failed: %v", name, eps.error());
    } else if (base::Result<base::SignalPtr> done = tryProxyEndpoints(ctx, name, *eps);
               !done.ok()) {
      std::vector<std::string> texts;
      for (const auto& ep : *eps) texts.push_back(ep.String());
      ctx->Errorf("ProxyListen(%q) failed: %v. Reconnecting...", texts, done.error());
    } else {
      (*done)->Wait();
      // The proxied listening ended: the next attempt starts at once.
      delay = 25 * base::Millisecond;
    }
    // Doubles up to one minute, which makes the longest wait 59.95 s. After a proxied listening
    // has ended, the 25 ms set above becomes 50 ms here, a wait of zero.
    delay = std::min(2 * delay, base::Minute);
  }
}

base::Result<base::SignalPtr> server::tryProxyEndpoints(const context::Ptr& ctx,
                                                        const std::string& name,
                                                        const std::vector<naming::Endpoint>& eps) {
  // This error survives just for an empty list; otherwise the caller gets the one from the last
  // endpoint tried.
  base::Error last = base::NewError("no proxy endpoints");
  for (const auto& ep : eps) {
    base::Result<base::SignalPtr> done = flowMgr_->ProxyListen(ctx, name, ep);
    // The first endpoint that accepts wins, so the order given by resolveToEndpoint is an order of
    // preference.
    if (done.ok()) return done;
    last = done.error();
  }
  return last;
}

base::Result<std::vector<naming::Endpoint>> server::resolveToEndpoint(const context::Ptr& ctx,
                                                                      const std::string& address) {
  // The cached entry is flushed before resolving, so a reconnecting proxy loop does not get back
  // the stale answer that has just failed.
  std::shared_ptr<::y42::namespace_::T> ns = ::y42::GetNamespace(ctx);
  if (ns == nullptr) return yerror::New(errFailedToResolveToEndpoint, ctx_, address);
  (void)ns->FlushCacheEntry(ctx, address);
  base::Result<naming::MountEntry> entry = ns->Resolve(ctx, address, {});
  if (!entry.ok()) return entry.error();
  // Applies the preferred protocols from the server's options; the result replaces the entry's
  // servers so that Names() below follows the new order.
  base::Result<std::vector<naming::MountedServer>> servers =
      filterAndOrderServers(entry->Servers, preferredProtocols_);
  if (!servers.ok()) return servers.error();
  entry->Servers = std::move(*servers);
  std::vector<naming::Endpoint> eps;
  for (const std::string& n : entry->Names()) {
    // A name with something left after its address points to an object behind a server, not to a
    // server's endpoint, and is passed over. Addresses that do not parse are dropped too, and it
    // is an error if nothing remains.
    auto [addr, rel] = naming::SplitAddressName(n);
    if (!rel.empty()) continue;
    if (base::Result<naming::Endpoint> ep = naming::ParseEndpoint(addr); ep.ok()) {
      eps.push_back(*ep);
    }
  }
  if (eps.empty()) return yerror::New(errFailedToResolveToEndpoint, ctx_, address);
  return eps;
}

void server::updateEndpointsLoop(context::Ptr ctx, base::SignalPtr dirty) {
  (void)ctx;
  // Does not watch the context: the loop ends when the manager returns a status without a Dirty
  // signal.
  while (dirty != nullptr) {
    dirty->Wait();
    flow::ListenStatus st = flowMgr_->Status();
    // The next signal is taken with the endpoints it belongs to, before they are applied, so a
    // change made meanwhile causes another round.
    dirty = st.Dirty;
    base::MutexLock l(&mu_);
    updateEndpointsLocked(st.Endpoints);
  }
}

// Called with mu_ held and returns with it held, but lets go of it in between when there is a
// publisher. Callers must not assume that guarded fields are unchanged afterwards.
void server::updateEndpointsLocked(const std::vector<naming::Endpoint>& eps) {
  std::map<std::string, naming::Endpoint> now;
  for (naming::Endpoint ep : eps) {
    // Set before String() is taken as the key, so the stored key and the published text both
    // describe the endpoint as adjusted.
    ep.ServesMountTable = servesMountTable_;
    now.emplace(ep.String(), std::move(ep));
  }
  // With a and b stored and b and c reported, a is removed, c is added and b is left alone. The
  // copies let the publisher be told after the lock is released, when endpoints_ may change again.
  std::vector<naming::Endpoint> removed, added;
  for (const auto& [k, ep] : endpoints_) {
    if (!now.contains(k)) removed.push_back(ep);
  }
  for (const auto& [k, ep] : now) {
    if (!endpoints_.contains(k)) added.push_back(ep);
  }
  for (const auto& ep : removed) endpoints_.erase(ep.String());
  for (const auto& ep : added) endpoints_.emplace(ep.String(), ep);
  // Watchers are woken while the lock is still held, after endpoints_ is complete, so a Status()
  // call that follows sees the new set.
  updateDirtyLocked();
  if (publisher_ == nullptr) return;
  // The publisher is told without the lock; "bidi" endpoints are reachable
  // only over the connection that made them and are never published.
  mu_.Unlock();
  for (const auto& ep : removed) {
    if (ep.Protocol != "bidi") publisher_->RemoveServer(ep.String());
  }
  for (const auto& ep : added) {
    if (ep.Protocol != "bidi") publisher_->AddServer(ep.String());
  }
  mu_.Lock();
}

void server::updateDirtyLocked() {
  // A null dirty_ marks a server that has finished stopping; a late change then does not bring the
  // signal back.
  if (dirty_ == nullptr) return;
  // Closing wakes those who got this signal from Status(); the fresh one serves the next change. A
  // watcher must therefore call Status() again after each wake-up.
  dirty_->Close();
  dirty_ = base::NewSignal();
}

void server::monitorPubStatus(context::Ptr ctx1) {
  // With no publisher there is nothing to watch, and the task just waits for the creation context
  // to end.
  if (publisher_ == nullptr) {
    context::Done(ctx1)->Wait();
    return;
  }
  base::SignalPtr changed = publisher_->Status().second;
  for (;;) {
    bool stop = false;
    base::Select()
        .OnSignal(changed, [] {})
        .OnSignal(context::Done(ctx1), [&] { stop = true; })
        .Run();
    if (stop) return;
    // The new signal is fetched before watchers are woken, so a publisher change during the
    // wake-up shows in the next round.
    changed = publisher_->Status().second;
    base::MutexLock l(&mu_);
    updateDirtyLocked();
  }
}

// ---------------------------------------------------------------------------
// Status and names.

yrpc::ServerStatus server::Status() const {
  yrpc::ServerStatus st;
  st.ServesMountTable = servesMountTable_;
  base::MutexLock l(&mu_);
  // Read under mu_ together with dirty_: a later change closes the very signal returned here, so
  // the caller learns that this status is out of date.
  if (publisher_) st.PublisherStatus = publisher_->Status().first;
  st.Dirty = dirty_;
  st.State = state_;
  for (const auto& [k, ep] : endpoints_) st.Endpoints.push_back(ep);
  // An IPv4 endpoint goes first when there is one: more clients reach it.
  for (size_t i = 1; i < st.Endpoints.size(); ++i) {
    // The first endpoint that is not IPv6 is swapped with the head: [v6a, v6b, v4] becomes [v4,
    // v6b, v6a]. Index 0 is not tested; if it was IPv4 already, the swap still leaves such an
    // endpoint in front.
    if (!mayBeIPv6(st.Endpoints[i])) {
      std::swap(st.Endpoints[0], st.Endpoints[i]);
      break;
    }
  }
  // Listen and proxy errors are kept by the connection manager, not by the server, and are read
  // afresh for each status.
  flow::ListenStatus ms = flowMgr_->Status();
  st.ListenErrors = ms.ListenErrors;
  st.ProxyErrors = ms.ProxyErrors;
  return st;
}

base::Error server::AddName(const std::string& name) {
  ctx_->VI(1)->Infof("AddName(name=%.10s...)", name);
  if (name.empty()) return yerror::ErrBadArg.New(ctx_, std::string("name is empty"));
  base::MutexLock l(&mu_);
  if (ytrace::SpanPtr span = ytrace::GetSpan(ctx_); span) {
    span->Annotate("Serving under name: " + name);
  }
  // Without a publisher the name is not recorded anywhere, and the call still reports success.
  if (publisher_) publisher_->AddName(name, servesMountTable_, isLeaf_);
  return base::Error();
}

void server::RemoveName(const std::string& name) {
  ctx_->VI(1)->Infof("RemoveName(name=%.10s...)", name);
  base::MutexLock l(&mu_);
  if (ytrace::SpanPtr span = ytrace::GetSpan(ctx_); span) span->Annotate("Removed name: " + name);
  if (publisher_) publisher_->RemoveName(name);
}

void server::exportStatus() {
  const std::string& prefix = stats_->prefix();
  // The statistics hold a weak reference, so a registered function does not keep the server alive;
  // once the server is gone it yields an empty string.
  std::weak_ptr<server> weak = weak_from_this();
  // Wraps a formatter into a function that takes a new Status() on each read. The figures are
  // therefore current, and reading one locks mu_.
  auto status = [weak](auto show) {
    return [weak, show]() -> std::string {
      std::shared_ptr<server> s = weak.lock();
      return s ? show(s->Status()) : std::string();
    };
  };
  stats::NewStringFunc(
      naming::Join(prefix, "status", "endpoints"),
      status([](const yrpc::ServerStatus& st) { return printEndpoints(st.Endpoints); }));
  stats::NewStringFunc(naming::Join(prefix, "status", "publisher"),
                       status([](const yrpc::ServerStatus& st) {
                         // One publisher entry per line, with no newline after the last.
                         std::string out;
                         for (size_t i = 0; i < st.PublisherStatus.size(); ++i) {
                           if (i > 0) out += "\n";
                           out += st.PublisherStatus[i].String();
                         }
                         return out;
                       }));
  stats::NewStringFunc(
      naming::Join(prefix, "status", "proxy-errors"), status([](const yrpc::ServerStatus& st) {
        return printErrorMap(st.ProxyErrors, [](const std::string& k) { return k; });
      }));
  stats::NewStringFunc(naming::Join(prefix, "status", "listen-errors"),
                       status([](const yrpc::ServerStatus& st) {
                         return printErrorMap(st.ListenErrors, [](const yrpc::ListenAddr& a) {
                           return "{" + a.Protocol + " " + a.Address + "}";
                         });
                       }));
}

// ---------------------------------------------------------------------------
// Stopping.

void server::stopTask(context::Ptr ctx1, context::CancelFunc publisherCancel,
                      std::shared_ptr<stats::String> blessings) {
  // The server's last task, in order: follow the default blessings until ctx1 ends, stop
  // publishing and listening, give calls their lame-duck time, cancel what is left, wait for the
  // parts to close, then drop the serving state. It runs on its own thread, or on the creator's
  // when creation is refused.
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx1);
  for (;;) {
    base::SignalPtr changed;
    if (p != nullptr) {
      // The blessings and their change signal come from one call, so a change after it triggers
      // another round and the exported statistic does not stay stale.
      auto [b, sig] = p->BlessingStore()->Default();
      blessings->Set(b.String());
      changed = sig;
    }
    bool stop = false;
    base::Select()
        .OnSignal(changed, [] {})
        .OnSignal(context::Done(ctx1), [&] { stop = true; })
        .Run();
    if (stop) break;
  }
  {
    base::MutexLock l(&mu_);
    // Set before Status() is taken, so the debug text says Stopping. The lock is released first
    // because Status() takes it itself.
    state_ = yrpc::ServerState::Stopping;
  }
  yrpc::ServerStatus st = Status();
  const yrpc::Dispatcher& disp = *serving_->disp;
  std::string debug =
      base::Sprintf("Dispatcher: %s, Status:[State:%s Endpoints:%s]", typeid(disp).name(),
                    st.State.String(), printEndpoints(st.Endpoints));
  ctx_->VI(1)->Infof("Stop: %s", debug);

  serving_->stats->stop();
  // Publishing and the retry loops end before the wait for calls, so the server stops advertising
  // itself while it finishes the work it has.
  publisherCancel();
  // Empty when creation was refused before listen() ran.
  if (stopListens_) stopListens_();

  base::SignalPtr done = base::NewSignal();
  auto self = shared_from_this();
  // Stops new flows, then waits for the publisher and the counted tasks. It runs on a thread of
  // its own so that the wait can be timed, or in place when no thread is to be had.
  auto waitActive = [self, ctx1, done] {
    self->flowMgr_->StopListening(ctx1);
    if (self->publisher_) self->publisher_->Closed()->Wait();
    self->active_.Wait();
    done->Close();
  };
  // Not counted in active_, since the task itself waits for active_ to reach zero.
  base::Task waiter = base::Go("rpc-stopwait", waitActive);
  if (!waiter.started()) {
    // No thread to time the lame duck with: the calls left are cancelled
    // now and awaited here.
    ctx_->Errorf("%s: no lame-duck period: %v", debug, waiter.err());
    cancel_();
    waitActive();
  } else if (lameDuckTimeout_ > base::Duration()) {
    bool timedOut = false;
    // Whichever comes first ends the lame-duck period. With a zero time-out this step is skipped
    // and calls are cancelled straight away.
    base::Select().OnSignal(done, [] {}).After(lameDuckTimeout_, [&] { timedOut = true; }).Run();
    if (timedOut) ctx_->Errorf("%s: Timed out waiting for active requests to complete", debug);
  }
  // Ends the calls that outlived the lame-duck period; without this the waits below could last as
  // long as the slowest call.
  cancel_();
  // Waited for here as well, because after a time-out the waiter may not have got that far.
  if (publisher_) publisher_->Closed()->Wait();
  flowMgr_->Closed()->Wait();
  {
    base::MutexLock l(&mu_);
    // Wakes watchers one last time. Leaving the signal null makes updateDirtyLocked a no-op from
    // here on, and later statuses carry no Dirty signal.
    if (dirty_) dirty_->Close();
    dirty_ = nullptr;
  }
  // After a time-out the waiter may still be waiting for tasks. Joining it ensures that they have
  // returned before the serving state is dropped below.
  waiter.Join();
  {
    base::MutexLock l(&mu_);
    state_ = yrpc::ServerState::Stopped;
  }
  ctx_->VI(1)->Infof("Stop done: %s", debug);
  // Every call has ended: the type cache and its decoders go now, before
  // anyone is told the server is closed.
  serving_.reset();
  closed_->Close();
}

}  // namespace x::ref::runtime::internal::rpc
