#include "x/ref/runtime/internal/flow/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/signal.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager_internal.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "y42/context/context.h"
#include "y42/flow/flow.h"
#include "y42/runtime.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::manager {
namespace {

namespace context = ::y42::context;
namespace naming = ::y42::naming;
namespace security = ::y42::security;
namespace yerror = ::y42::yerror;
namespace yflow = ::y42::flow;
using FlowPtr = std::shared_ptr<yflow::Flow>;

// Limits every wait of these tests, so that a fault fails a test rather
// than hanging it. Never reached when the code is right.
constexpr base::Duration kWait = 30 * base::Second;

template <typename T>
std::optional<T> recvWithin(const base::Chan<T>& ch) {
  std::optional<T> out;
  base::Select().Recv(ch, [&](std::optional<T> v) { out = std::move(v); }).After(kWait).Run();
  return out;
}

bool waitFor(const base::SignalPtr& s) { return s->WaitFor(kWait); }

context::Ptr withPrincipal(const context::Ptr& ctx, const std::string& name) {
  std::shared_ptr<security::Principal> p = ::x::ref::lib::security::NewPrincipal().value();
  ::x::ref::lib::security::InitDefaultBlessings(*p, name).IgnoreError();
  return ::y42::WithPrincipal(ctx, p);
}

// Accepts every peer; counts how often it was asked.
class countingAuthorizer final : public yflow::PeerAuthorizer {
 public:
  base::Result<yflow::PeerAuthorization> AuthorizePeer(const context::Ptr&, const naming::Endpoint&,
                                                       const naming::Endpoint&,
                                                       const security::Blessings& remote,
                                                       const yflow::Discharges&) override {
    ++calls;
    if (refuse) return base::NewError("refused by the test");
    return yflow::PeerAuthorization{{remote.String()}, {}};
  }
  base::Result<yflow::PeerBlessings> BlessingsForPeer(const context::Ptr&,
                                                      const std::vector<std::string>&) override {
    if (noBlessings) return base::NewError("nothing to present");
    return yflow::PeerBlessings{};
  }
  std::atomic<int> calls{0};
  // Set before use.
  bool refuse = false;
  bool noBlessings = false;
};

// Queues every flow the peer opens.
class chanHandler final : public conn::FlowHandler {
 public:
  base::Error HandleFlow(FlowPtr f) override {
    flows.Send(std::move(f));
    return base::Error();
  }
  base::Chan<FlowPtr> flows{64};
};

// A transport over tcp that counts its dials, keeps the time-outs it was
// given, reports each dial as it starts and can hold dials at a gate.
class gatedTCP final : public yflow::Protocol {
 public:
  gatedTCP() : tcp_(yflow::RegisteredProtocol("tcp").Protocol) {}
  base::Result<std::shared_ptr<yflow::Conn>> Dial(const context::Ptr& ctx, const std::string&,
                                                  const std::string& address,
                                                  base::Duration timeout) override {
    ++dials;
    {
      base::MutexLock l(&mu);
      timeouts.push_back(timeout);
    }
    entered.TrySend(true);
    gate->Wait();
    if (failWith) return failWith;
    return tcp_->Dial(ctx, "tcp", address, timeout);
  }
  base::Result<std::shared_ptr<yflow::Listener>> Listen(const context::Ptr& ctx, const std::string&,
                                                        const std::string& address) override {
    return tcp_->Listen(ctx, "tcp", address);
  }
  base::Result<yflow::ResolveResult> Resolve(const context::Ptr& ctx, const std::string&,
                                             const std::string& address) override {
    return tcp_->Resolve(ctx, "tcp", address);
  }

  std::atomic<int> dials{0};
  base::Mutex mu;
  std::vector<base::Duration> timeouts GUARDED_BY(mu);
  base::Chan<bool> entered{64};
  base::SignalPtr gate = base::ClosedSignal();
  base::Error failWith;  // set before use

 private:
  const std::shared_ptr<yflow::Protocol> tcp_;
};

// Registers a fresh gated transport as "gtcp".
std::shared_ptr<gatedTCP> registerGated() {
  auto g = std::make_shared<gatedTCP>();
  yflow::RegisterProtocol("gtcp", g);
  return g;
}

// A peer that accepts connections on loopback tcp and runs the accepting
// handshake on each. Flows its peers open arrive on flows. A server
// behindProxy instead treats every flow opened on its connections as a
// forwarded client connection and answers it as routing id `announce`.
struct server {
  server(const context::Ptr& root, naming::RoutingID rid, bool behindProxy = false,
         naming::RoutingID announce = naming::NullRoutingID)
      : ctx(withPrincipal(root, "server")), behindProxy(behindProxy), announce(announce) {
    ln = yflow::RegisteredProtocol("tcp").Protocol->Listen(ctx, "tcp", "127.0.0.1:0").value();
    ep.Protocol = "tcp";
    ep.Address = ln->Addr().Address;
    ep.RoutingID = rid;
    loop = base::Go("test-server", [this] { acceptLoop(); });
  }
  ~server() {
    handshakeGate->Close();
    ln->Close().IgnoreError();
    loop.Join();
    // Inner handshakes may still add connections until their flows close.
    for (;;) {
      std::vector<std::shared_ptr<conn::Conn>> all;
      std::vector<base::Task> running;
      {
        base::MutexLock l(&mu);
        all.swap(conns);
        running.swap(tasks);
      }
      if (all.empty() && running.empty()) return;
      for (const auto& c : all) c->Close(ctx, base::Error());
      for (base::Task& t : running) t.Join();
    }
  }

  void acceptLoop() {
    for (;;) {
      base::Result<std::shared_ptr<yflow::Conn>> tc = ln->Accept(ctx);
      if (!tc.ok()) return;
      ++accepted;
      arrived.TrySend(true);
      if (holdHandshakes) handshakeGate->Wait();
      if (hangUp) {
        (*tc)->Close().IgnoreError();
        continue;
      }
      std::shared_ptr<conn::FlowHandler> h = handler;
      if (behindProxy) h = std::make_shared<innerAcceptor>(this);
      base::Result<std::shared_ptr<conn::Conn>> c = conn::Conn::NewAccepted(
          ctx, {}, *tc, ep, kSupportedVersions, kHandshakeTimeout, base::Duration(), h);
      if (!c.ok()) continue;
      keep(*c);
    }
  }
  void keep(const std::shared_ptr<conn::Conn>& c) {
    base::MutexLock l(&mu);
    conns.push_back(c);
    connCh.TrySend(c);
  }

  // Runs the accepting handshake over each forwarded flow.
  class innerAcceptor final : public conn::FlowHandler {
   public:
    explicit innerAcceptor(server* s) : s_(s) {}
    base::Error HandleFlow(FlowPtr f) override {
      base::MutexLock l(&s_->mu);
      s_->tasks.push_back(base::Go("test-inner", [s = s_, f] {
        naming::Endpoint local = s->ep;
        local.RoutingID = s->announce;
        base::Result<std::shared_ptr<conn::Conn>> c =
            conn::Conn::NewAccepted(s->ctx, {}, f, local, kSupportedVersions, kHandshakeTimeout,
                                    base::Duration(), s->handler);
        if (c.ok()) s->keep(*c);
      }));
      return base::Error();
    }

   private:
    server* const s_;
  };

  // Opens a flow on the next connection the server accepts, the moment its
  // handshake ends, and writes text on it.
  base::Task openFlowOnNextConn(std::string text) {
    return base::Go("test-opener", [this, text] {
      std::optional<std::shared_ptr<conn::Conn>> sc = recvWithin(connCh);
      if (!sc) return;
      base::Result<FlowPtr> f =
          (*sc)->Dial(ctx, security::Blessings(), {}, (*sc)->RemoteEndpoint(), {}, false);
      if (f.ok()) (*f)->Write(text).err.IgnoreError();
    });
  }

  // Answers the next flow a peer opens with what it reads.
  bool echoOnce() {
    std::optional<FlowPtr> f = recvWithin(handler->flows);
    if (!f) return false;
    base::Result<std::string> m = (*f)->ReadMsg();
    if (!m.ok()) return false;
    return !(*f)->Write(*m).err;
  }

  context::Ptr ctx;
  const bool behindProxy;
  const naming::RoutingID announce;
  std::shared_ptr<yflow::Listener> ln;
  naming::Endpoint ep;
  std::atomic<int> accepted{0};
  std::atomic<bool> hangUp{false};  // close every connection at once
  // Holds each handshake until the gate closes; arrived tells of each
  // connection as it comes.
  std::atomic<bool> holdHandshakes{false};
  const base::SignalPtr handshakeGate = base::NewSignal();
  base::Chan<bool> arrived{64};
  std::shared_ptr<chanHandler> handler = std::make_shared<chanHandler>();
  base::Chan<std::shared_ptr<conn::Conn>> connCh{64};
  base::Mutex mu;
  std::vector<std::shared_ptr<conn::Conn>> conns GUARDED_BY(mu);
  std::vector<base::Task> tasks GUARDED_BY(mu);
  base::Task loop;
};

// A proxy: accepts clients on loopback tcp as routing id rid and forwards
// every flow a client opens as a flow to the server behind it, byte for
// byte.
struct proxy {
  proxy(const context::Ptr& root, server& behind)
      : ctx(withPrincipal(root, "proxy")), front(root, naming::FixedRoutingID(0x9)) {
    std::shared_ptr<yflow::Conn> tc =
        yflow::RegisteredProtocol("tcp").Protocol->Dial(ctx, "tcp", behind.ep.Address, {}).value();
    naming::Endpoint local = manager::localEndpoint(*tc, naming::FixedRoutingID(0x9));
    toServer = conn::Conn::NewDialed(ctx, tc, local, behind.ep, kSupportedVersions,
                                     std::make_shared<countingAuthorizer>(), kHandshakeTimeout,
                                     base::Duration(), nullptr)
                   .value()
                   .conn;
    forwarder = base::Go("test-proxy", [this] {
      // Forwards every flow a client opens on the front's connections.
      for (bool running = true; running;) {
        base::Select()
            .Recv(front.handler->flows,
                  [&](std::optional<FlowPtr> f) {
                    if (f) forward(*f);
                  })
            .OnSignal(stop, [&] { running = false; })
            .Run();
      }
    });
  }
  ~proxy() {
    stop->Close();
    forwarder.Join();
    toServer->Close(ctx, base::Error());
    for (base::Task& t : pumps) t.Join();
  }
  void forward(const FlowPtr& f) {
    base::Result<FlowPtr> g =
        toServer->Dial(ctx, security::Blessings(), {}, toServer->RemoteEndpoint(), {}, false);
    if (!g.ok()) {
      f->Close().IgnoreError();
      return;
    }
    auto pump = [](FlowPtr from, FlowPtr to) {
      for (;;) {
        base::Result<std::string> m = from->ReadMsg();
        if (!m.ok() || to->Write(*m).err) break;
      }
      from->Close().IgnoreError();
      to->Close().IgnoreError();
    };
    pumps.push_back(base::Go("test-pump", [pump, f, g = *g] { pump(f, g); }));
    pumps.push_back(base::Go("test-pump", [pump, f, g = *g] { pump(g, f); }));
  }

  context::Ptr ctx;
  server front;
  std::shared_ptr<conn::Conn> toServer;
  const base::SignalPtr stop = base::NewSignal();
  base::Task forwarder;
  std::vector<base::Task> pumps;  // the forwarder's only
};

// A manager under a context of its own, shut down (and awaited) at the end.
struct client {
  client(const context::Ptr& root, naming::RoutingID rid,
         std::vector<security::BlessingPattern> peers = {},
         base::Duration idleExpiry = base::Duration()) {
    std::tie(ctx, cancel) = context::WithCancel(withPrincipal(root, "client"));
    m = New(ctx, rid, nullptr, base::Duration(), idleExpiry, std::move(peers));
  }
  ~client() { shutdown(); }
  bool shutdown() {
    cancel();
    return waitFor(m->Closed());
  }
  std::string stat(const std::string& name) const {
    auto* mm = static_cast<manager*>(m.get());
    base::Result<::x::ref::lib::stats::StatsValue> v =
        ::x::ref::lib::stats::internal::ValueNowForTest(mm->statsPrefix() + "/conn-cache/" + name);
    return v.ok() ? v->ToString() : "<gone>";
  }

  context::Ptr ctx;
  context::CancelFunc cancel;
  std::shared_ptr<yflow::Manager> m;
  std::shared_ptr<countingAuthorizer> auth = std::make_shared<countingAuthorizer>();
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    ::x::ref::lib::security::Init();
    ::x::ref::runtime::protocols::tcp::Init();
    std::tie(root, cancelRoot) = context::RootContext();
  }
  void TearDown() override { cancelRoot(); }

  // Writes, and reads the echo back, on a flow the manager dialed.
  static bool roundTrip(server& s, const FlowPtr& f, const std::string& text) {
    if (f->Write(text).err) return false;
    if (!s.echoOnce()) return false;
    base::Result<std::string> back = f->ReadMsg();
    return back.ok() && *back == text;
  }

  context::Ptr root;
  context::CancelFunc cancelRoot;
};

bool hasID(const base::Error& err, const yerror::IDAction& id) {
  return yerror::IDOf(err) == id.ID;
}
bool mentions(const base::Error& err, const std::string& text) {
  return err.ToString().find(text) != std::string::npos;
}

TEST_F(ManagerTest, DialOpensAFlowToThePeerAndLaterDialsReuseItsConnection) {
  server s(root, naming::FixedRoutingID(0x5E));
  client c(root, naming::FixedRoutingID(0xC1));
  base::Result<FlowPtr> f = c.m->Dial(c.ctx, s.ep, c.auth, {});
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  EXPECT_EQ((*f)->RemoteEndpoint().RoutingID, s.ep.RoutingID);
  EXPECT_TRUE(roundTrip(s, *f, "hello"));
  EXPECT_EQ(c.auth->calls, 1);

  // Later dials find the connection by routing id, by address, or both.
  naming::Endpoint byAddress = s.ep;
  byAddress.RoutingID = naming::NullRoutingID;
  naming::Endpoint byRID = s.ep;
  byRID.Address = "127.0.0.1:1";  // nothing listens there
  struct Case {
    const char* name;
    naming::Endpoint ep;
    bool sideChannel;
  };
  const Case cases[] = {
      {"same endpoint", s.ep, false},
      {"address only", byAddress, false},
      {"routing id only", byRID, false},
      {"side channel", s.ep, true},
  };
  for (const Case& tc : cases) {
    base::Result<FlowPtr> g = tc.sideChannel ? c.m->DialSideChannel(c.ctx, tc.ep, c.auth, {})
                                             : c.m->Dial(c.ctx, tc.ep, c.auth, {});
    ASSERT_TRUE(g.ok()) << tc.name << ": " << g.error().ToString();
    EXPECT_TRUE(roundTrip(s, *g, tc.name)) << tc.name;
    EXPECT_EQ((*g)->Conn(), (*f)->Conn()) << tc.name;
  }
  EXPECT_EQ(s.accepted, 1);
  EXPECT_EQ(c.stat("dialing"), "");
}

TEST_F(ManagerTest, ConcurrentDialsToOneAddressMakeOneConnection) {
  server s(root, naming::FixedRoutingID(0x5E));
  std::shared_ptr<gatedTCP> g = registerGated();
  g->gate = base::NewSignal();
  naming::Endpoint ep = s.ep;
  ep.Protocol = "gtcp";
  ep.RoutingID = naming::NullRoutingID;  // only the address can match
  client c(root, naming::NullRoutingID);

  constexpr int kDialers = 4;
  std::vector<base::Result<FlowPtr>> results(kDialers, base::NewError("not run"));
  std::vector<base::Task> dialers;
  for (int i = 0; i < kDialers; ++i) {
    dialers.push_back(
        base::Go("test-dialer", [&, i] { results[i] = c.m->Dial(c.ctx, ep, c.auth, {}); }));
  }
  // One dial reaches the transport; the others wait for its key.
  ASSERT_TRUE(recvWithin(g->entered));
  EXPECT_EQ(c.stat("dialing"), "gtcp," + ep.Address);
  g->gate->Close();
  for (base::Task& t : dialers) t.Join();
  for (int i = 0; i < kDialers; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().ToString();
    EXPECT_EQ((*results[i])->Conn(), (*results[0])->Conn());
  }
  EXPECT_EQ(g->dials, 1);
  EXPECT_EQ(s.accepted, 1);
  EXPECT_EQ(c.stat("dialing"), "");
}

TEST_F(ManagerTest, DialCachedUsesOnlyCachedConnections) {
  server s(root, naming::FixedRoutingID(0x5E));
  std::shared_ptr<gatedTCP> g = registerGated();
  naming::Endpoint ep = s.ep;
  ep.Protocol = "gtcp";
  naming::Endpoint noRID = ep;
  noRID.RoutingID = naming::NullRoutingID;
  client c(root, naming::NullRoutingID);

  for (const naming::Endpoint& e : {ep, noRID}) {
    base::Result<FlowPtr> f = c.m->DialCached(c.ctx, e, c.auth, {});
    ASSERT_FALSE(f.ok()) << e.String();
    EXPECT_TRUE(hasID(f.error(), yflow::ErrBadState)) << f.error().ToString();
    EXPECT_TRUE(mentions(f.error(), "not in cache")) << f.error().ToString();
  }
  EXPECT_EQ(g->dials, 0);
  EXPECT_EQ(c.stat("dialing"), "");  // the address lookup reserved nothing that stays

  ASSERT_TRUE(c.m->Dial(c.ctx, ep, c.auth, {}).ok());
  for (const naming::Endpoint& e : {ep, noRID}) {
    base::Result<FlowPtr> f = c.m->DialCached(c.ctx, e, c.auth, {});
    ASSERT_TRUE(f.ok()) << f.error().ToString();
    EXPECT_TRUE(roundTrip(s, *f, e.String()));
  }
  EXPECT_EQ(g->dials, 1);
}

TEST_F(ManagerTest, FailedDialsReportWhyAndReleaseTheirAddress) {
  server s(root, naming::FixedRoutingID(0x5E));
  server rude(root, naming::FixedRoutingID(0x7));
  rude.hangUp = true;
  // A port nothing listens on: a listener's port, closed again.
  std::string refused;
  {
    server gone(root, naming::FixedRoutingID(0x6));
    refused = gone.ep.Address;
  }
  std::shared_ptr<gatedTCP> g = registerGated();
  g->failWith = base::NewError("dial gtcp 10.0.0.1:9: i/o timeout");

  auto ep = [&](const std::string& protocol, const std::string& address) {
    naming::Endpoint e = s.ep;
    e.Protocol = protocol;
    e.Address = address;
    return e;
  };
  auto accepting = std::make_shared<countingAuthorizer>();
  auto refusing = std::make_shared<countingAuthorizer>();
  refusing->refuse = true;
  auto mute = std::make_shared<countingAuthorizer>();
  mute->noBlessings = true;
  struct Case {
    const char* name;
    naming::Endpoint ep;
    std::shared_ptr<yflow::PeerAuthorizer> auth;
    std::vector<security::BlessingPattern> authorizedPeers;
    const yerror::IDAction* id;
    const char* mentions;
  };
  const Case cases[] = {
      {"unknown protocol",
       ep("nosuch", s.ep.Address),
       accepting,
       {},
       &yflow::ErrDialFailed,
       "unknown protocol"},
      {"connection refused", ep("tcp", refused), accepting, {}, &yflow::ErrDialFailed, "refused"},
      {"transport time-out",
       ep("gtcp", s.ep.Address),
       accepting,
       {},
       &yerror::ErrTimeout,
       "i/o timeout"},
      {"peer hangs up in the handshake", rude.ep, accepting, {}, &yflow::ErrDialFailed, ""},
      {"authorizer refuses the peer", s.ep, refusing, {}, &yerror::ErrNotTrusted, "refused"},
      {"peer outside the authorized peers",
       s.ep,
       accepting,
       {"nobody"},
       &yerror::ErrNotTrusted,
       "do not match one of the authorized patterns"},
      {"no blessings for the peer",
       s.ep,
       mute,
       {},
       &yflow::ErrDialFailed,
       "no blessings tagged for peer"},
      {"no authorizer", s.ep, nullptr, {}, &yflow::ErrBadArg, "authorizer"},
  };
  for (const Case& tc : cases) {
    client c(root, naming::FixedRoutingID(0xC1), tc.authorizedPeers);
    base::Result<FlowPtr> f = c.m->Dial(c.ctx, tc.ep, tc.auth, {});
    ASSERT_FALSE(f.ok()) << tc.name;
    EXPECT_TRUE(hasID(f.error(), *tc.id)) << tc.name << ": " << f.error().ToString();
    EXPECT_TRUE(mentions(f.error(), tc.mentions)) << tc.name << ": " << f.error().ToString();
    EXPECT_EQ(c.stat("dialing"), "") << tc.name;
  }
  EXPECT_EQ(accepting->calls, 0);  // the peer was never vetted by the wrong authorizer
}

TEST_F(ManagerTest, TheContextsEndCutsATransportDialShort) {
  server s(root, naming::FixedRoutingID(0x5E));
  std::shared_ptr<gatedTCP> g = registerGated();
  g->gate = base::NewSignal();
  naming::Endpoint ep = s.ep;
  ep.Protocol = "gtcp";
  client c(root, naming::NullRoutingID);

  auto [dctx, dcancel] = context::WithCancel(c.ctx);
  base::Result<FlowPtr> f = base::NewError("not run");
  base::Task dialer =
      base::Go("test-dialer", [&, dctx = dctx] { f = c.m->Dial(dctx, ep, c.auth, {}); });
  ASSERT_TRUE(recvWithin(g->entered));
  dcancel();
  dialer.Join();  // returns while the transport is still held
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(hasID(f.error(), yflow::ErrDialFailed)) << f.error().ToString();
  EXPECT_EQ(c.stat("dialing"), "");
  g->gate->Close();

  // The key is free again: the next dial goes through.
  base::Result<FlowPtr> again = c.m->Dial(c.ctx, ep, c.auth, {});
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_TRUE(roundTrip(s, *again, "after"));
}

TEST_F(ManagerTest, TheTransportGetsTheTimeLeftUntilTheDeadline) {
  server s(root, naming::FixedRoutingID(0x5E));
  std::shared_ptr<gatedTCP> g = registerGated();
  naming::Endpoint ep = s.ep;
  ep.Protocol = "gtcp";
  client c(root, naming::NullRoutingID);
  {
    auto [dctx, dcancel] = context::WithTimeout(c.ctx, 20 * base::Second);
    ASSERT_TRUE(c.m->Dial(dctx, ep, c.auth, {}).ok());
    dcancel();
  }
  server s2(root, naming::FixedRoutingID(0x5F));
  naming::Endpoint other = s2.ep;
  other.Protocol = "gtcp";
  ASSERT_TRUE(c.m->Dial(c.ctx, other, c.auth, {}).ok());  // no deadline
  base::MutexLock l(&g->mu);
  ASSERT_EQ(g->timeouts.size(), 2u);
  EXPECT_GT(g->timeouts[0], 10 * base::Second);
  EXPECT_LE(g->timeouts[0], 20 * base::Second);
  EXPECT_EQ(g->timeouts[1], base::Duration());
}

TEST_F(ManagerTest, AcceptYieldsFlowsThePeerOpensOnceTheirConnectionIsCached) {
  server s(root, naming::FixedRoutingID(0x5E));
  client c(root, naming::FixedRoutingID(0xC1));
  // The server opens a flow the moment its side of the handshake is done,
  // which may be before the manager's Dial has cached the connection.
  base::Task opener = s.openFlowOnNextConn("from the server");
  ASSERT_TRUE(c.m->Dial(c.ctx, s.ep, c.auth, {}).ok());
  base::Result<FlowPtr> in = c.m->Accept(c.ctx);
  opener.Join();
  ASSERT_TRUE(in.ok()) << in.error().ToString();
  base::Result<std::string> m = (*in)->ReadMsg();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, "from the server");
  // Its connection is in the cache.
  EXPECT_TRUE(c.m->DialCached(c.ctx, s.ep, c.auth, {}).ok());
  EXPECT_EQ(s.accepted, 1);

  // A waiting Accept gives up with its context.
  auto [actx, acancel] = context::WithCancel(c.ctx);
  acancel();
  base::Result<FlowPtr> none = c.m->Accept(actx);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(hasID(none.error(), yflow::ErrNetwork)) << none.error().ToString();
  EXPECT_TRUE(mentions(none.error(), "accept failed")) << none.error().ToString();
}

TEST_F(ManagerTest, HandedOverFlowsBypassAcceptUntilTheHandOverEnds) {
  server s(root, naming::FixedRoutingID(0x5E));
  client c(root, naming::FixedRoutingID(0xC1));
  base::Chan<FlowPtr> taken(8);
  std::function<void()> endHandOver =
      HandOverFlows(*c.m, [&](FlowPtr f) { EXPECT_TRUE(taken.TrySend(std::move(f))); });
  ASSERT_TRUE(endHandOver);
  // One taker at a time; a manager without routing id has nothing to hand.
  EXPECT_FALSE(HandOverFlows(*c.m, [](FlowPtr) {}));
  client dialOnly(root, naming::NullRoutingID);
  EXPECT_FALSE(HandOverFlows(*dialOnly.m, [](FlowPtr) {}));

  ASSERT_TRUE(c.m->Dial(c.ctx, s.ep, c.auth, {}).ok());
  std::optional<std::shared_ptr<conn::Conn>> sc = recvWithin(s.connCh);
  ASSERT_TRUE(sc);
  auto open = [&](const std::string& text) {
    base::Result<FlowPtr> f =
        (*sc)->Dial(s.ctx, security::Blessings(), {}, (*sc)->RemoteEndpoint(), {}, false);
    return f.ok() && !(*f)->Write(text).err;
  };
  auto readsAs = [](const FlowPtr& f, const std::string& text) {
    base::Result<std::string> m = f->ReadMsg();
    return m.ok() && *m == text;
  };
  ASSERT_TRUE(open("handed over"));
  std::optional<FlowPtr> in = recvWithin(taken);
  ASSERT_TRUE(in);
  EXPECT_TRUE(readsAs(*in, "handed over"));

  // Once the hand-over ends, Accept gets the next flow, and only it: the
  // one handed over never reached the queue.
  endHandOver();
  ASSERT_TRUE(open("accepted"));
  base::Result<FlowPtr> a = c.m->Accept(c.ctx);
  ASSERT_TRUE(a.ok()) << a.error().ToString();
  EXPECT_TRUE(readsAs(*a, "accepted"));
  EXPECT_FALSE(taken.TryRecv().has_value());
  // A new taker may follow the first.
  std::function<void()> again = HandOverFlows(*c.m, [](FlowPtr) {});
  ASSERT_TRUE(again);
  again();
}

TEST_F(ManagerTest, AManagerWithoutRoutingIDOnlyDials) {
  server s(root, naming::FixedRoutingID(0x5E));
  client c(root, naming::NullRoutingID);
  base::Result<FlowPtr> a = c.m->Accept(c.ctx);
  base::Result<base::SignalPtr> l = c.m->Listen(c.ctx, "tcp", "127.0.0.1:0");
  base::Result<base::SignalPtr> p = c.m->ProxyListen(c.ctx, "proxy", s.ep);
  for (const base::Error& err : {a.error(), l.error(), p.error()}) {
    EXPECT_TRUE(hasID(err, ErrListeningWithNullRid)) << err.ToString();
  }
  yflow::ListenStatus st = c.m->Status();
  EXPECT_TRUE(st.Endpoints.empty());
  EXPECT_EQ(st.Dirty, nullptr);
  c.m->StopListening(c.ctx);
  base::Result<FlowPtr> f = c.m->Dial(c.ctx, s.ep, c.auth, {});
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  EXPECT_TRUE(roundTrip(s, *f, "still dials"));
}

TEST_F(ManagerTest, TheEndOfItsContextShutsTheManagerDown) {
  server s(root, naming::FixedRoutingID(0x5E));
  client c(root, naming::FixedRoutingID(0xC1));
  base::Result<FlowPtr> f = c.m->Dial(c.ctx, s.ep, c.auth, {});
  ASSERT_TRUE(f.ok());
  EXPECT_NE(c.stat("addr"), "<gone>");
  // Accept waits meanwhile, with a context that does not end.
  base::Result<FlowPtr> accepted = base::NewError("not run");
  base::Task acceptor = base::Go("test-accept", [&] { accepted = c.m->Accept(root); });

  ASSERT_TRUE(c.shutdown());
  acceptor.Join();
  // The cache was closed with its connections, the statistics removed.
  EXPECT_TRUE(waitFor((*f)->Conn()->Closed()));
  EXPECT_TRUE(waitFor((*f)->Closed()));
  EXPECT_EQ(c.stat("addr"), "<gone>");
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(mentions(accepted.error(), "manager is already closed"))
      << accepted.error().ToString();
  base::Result<FlowPtr> after = c.m->Dial(root, s.ep, c.auth, {});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(hasID(after.error(), yflow::ErrBadState)) << after.error().ToString();
  EXPECT_TRUE(mentions(after.error(), "cache is closed")) << after.error().ToString();
}

TEST_F(ManagerTest, AManagerWhoseMaintenanceFindsNoThreadStillShutsDown) {
  // The maintenance task, which ends the manager with its context, finds
  // no thread at first: it starts later instead of never.
  base::FailTaskStartsForTest(1, "mgr-maintenance");
  client c(root, naming::FixedRoutingID(0xC2));
  base::FailTaskStartsForTest(0);
  EXPECT_TRUE(c.shutdown());
}

TEST_F(ManagerTest, MaintenanceRetiresIdleConnections) {
  server busy(root, naming::FixedRoutingID(0x5E));
  server side(root, naming::FixedRoutingID(0x5F));
  client c(root, naming::FixedRoutingID(0xC1), {}, 20 * base::Millisecond);
  // An open flow keeps its connection busy; an open side channel does not.
  base::Result<FlowPtr> f = c.m->Dial(c.ctx, busy.ep, c.auth, {});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(roundTrip(busy, *f, "busy"));
  // The side channel's connection may be retired from the moment the dial
  // returns, so nothing more is asked of the flow than that it opened.
  base::Result<FlowPtr> sc = c.m->DialSideChannel(c.ctx, side.ep, c.auth, {});
  ASSERT_TRUE(sc.ok());

  // Idle, a connection is put into lame duck by one pass and closed by a
  // later one; the busy one was used first, so it would go no later.
  EXPECT_TRUE(waitFor((*sc)->Conn()->Closed()));
  EXPECT_FALSE((*f)->Conn()->Closed()->Closed());
  std::shared_ptr<yflow::ManagedConn> used = (*f)->Conn();
  (*f)->Close().IgnoreError();
  EXPECT_TRUE(waitFor(used->Closed()));

  // The next dial makes a new connection.
  base::Result<FlowPtr> g = c.m->Dial(c.ctx, busy.ep, c.auth, {});
  ASSERT_TRUE(g.ok()) << g.error().ToString();
  EXPECT_NE((*g)->Conn(), used);
  EXPECT_EQ(busy.accepted, 2);
}

TEST_F(ManagerTest, ADialThatOutlivesItsManagerClosesItsConnection) {
  server s(root, naming::FixedRoutingID(0x5E));
  s.holdHandshakes = true;
  naming::Endpoint ep = s.ep;
  client c(root, naming::FixedRoutingID(0xC1));
  // The server opens a flow at once, which the dialed connection holds
  // until it is cached: here, never.
  base::Task opener = s.openFlowOnNextConn("held");
  // The caller's context outlives the manager's.
  context::Ptr caller = withPrincipal(root, "caller");
  base::Result<FlowPtr> f = base::NewError("not run");
  base::Task dialer = base::Go("test-dialer", [&] { f = c.m->Dial(caller, ep, c.auth, {}); });
  // The manager shuts down while the handshake runs.
  ASSERT_TRUE(recvWithin(s.arrived));
  ASSERT_TRUE(c.shutdown());
  s.handshakeGate->Close();
  dialer.Join();
  opener.Join();
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(hasID(f.error(), yflow::ErrBadState)) << f.error().ToString();
  EXPECT_TRUE(mentions(f.error(), "cache is closed")) << f.error().ToString();
  // The connection the cache refused is closed, at both ends.
  std::optional<std::shared_ptr<conn::Conn>> sc;
  {
    base::MutexLock l(&s.mu);
    ASSERT_EQ(s.conns.size(), 1u);
    sc = s.conns[0];
  }
  EXPECT_TRUE(waitFor((*sc)->Closed()));
}

TEST_F(ManagerTest, ADialThroughAProxyReachesOnlyThePeerItNames) {
  const naming::RoutingID dialed = naming::FixedRoutingID(0x77);
  struct Case {
    const char* name;
    naming::RoutingID answersAs;
    bool ok;
  };
  const Case cases[] = {
      {"the peer named", dialed, true},
      {"another peer", naming::FixedRoutingID(0x66), false},
  };
  for (const Case& tc : cases) {
    server behind(root, naming::FixedRoutingID(0x5E), true, tc.answersAs);
    proxy p(root, behind);
    client c(root, naming::FixedRoutingID(0xC1));
    naming::Endpoint ep = p.front.ep;
    ep.RoutingID = dialed;
    base::Result<FlowPtr> f = c.m->Dial(c.ctx, ep, c.auth, {});
    if (!tc.ok) {
      ASSERT_FALSE(f.ok()) << tc.name;
      EXPECT_TRUE(hasID(f.error(), yflow::ErrDialFailed)) << f.error().ToString();
      EXPECT_EQ(c.auth->calls, 0) << tc.name;  // nobody vetted the peer
      continue;
    }
    ASSERT_TRUE(f.ok()) << tc.name << ": " << f.error().ToString();
    EXPECT_EQ((*f)->RemoteEndpoint().RoutingID, dialed);
    EXPECT_TRUE(roundTrip(behind, *f, "through the proxy"));
    EXPECT_EQ(c.auth->calls, 1);  // the peer behind the proxy, not the proxy
    // Both connections are cached: the next dial opens nothing new.
    base::Result<FlowPtr> g = c.m->Dial(c.ctx, ep, c.auth, {});
    ASSERT_TRUE(g.ok()) << g.error().ToString();
    EXPECT_EQ((*g)->Conn(), (*f)->Conn());
    EXPECT_TRUE(roundTrip(behind, *g, "again"));
    EXPECT_EQ(p.front.accepted, 1);
  }
}

// A flow that only closes.
class fakeFlow final : public yflow::Flow {
 public:
  base::Error Close() override {
    closed->Close();
    return base::Error();
  }
  base::SignalPtr Closed() const override { return closed; }
  std::shared_ptr<yflow::ManagedConn> Conn() const override { return nullptr; }
  security::Blessings LocalBlessings() const override { return {}; }
  yflow::Discharges LocalDischarges() const override { return {}; }
  naming::Endpoint LocalEndpoint() const override { return {}; }
  yflow::IOResult Read(std::span<char>) override { return {0, base::EndOfStream()}; }
  base::Result<std::string> ReadMsg() override { return base::EndOfStream(); }
  security::Blessings RemoteBlessings() const override { return {}; }
  yflow::Discharges RemoteDischarges() const override { return {}; }
  naming::Endpoint RemoteEndpoint() const override { return {}; }
  context::Ptr SetDeadlineContext(const context::Ptr& ctx, base::Time) override { return ctx; }
  yflow::IOResult Write(std::string_view) override { return {0, base::EndOfStream()}; }
  yflow::IOResult WriteMsg(std::span<const std::string_view>) override {
    return {0, base::EndOfStream()};
  }
  yflow::IOResult WriteMsgAndClose(std::span<const std::string_view>) override {
    return {0, base::EndOfStream()};
  }
  const base::SignalPtr closed = base::NewSignal();
};

// Joins a task that returned; one stuck for good is let go, so that the
// test fails rather than hangs.
void finish(base::Task& t, bool returned) {
  if (returned) {
    t.Join();
  } else {
    t.Detach();
  }
}

// The handlers run on a connection's read loop, which closing waits for:
// every wait in them must end when the connection closes or the wait's
// cause goes away.
TEST_F(ManagerTest, HeldFlowsAreReleasedOnEveryOutcome) {
  struct Case {
    const char* name;
    // Ends the hold: closes the flow, or makes the handler ready.
    std::function<void(hybridHandler&, fakeFlow&, std::shared_ptr<conn::FlowHandler>)> end;
    bool delivered;
    bool flowClosed;
  };
  const Case cases[] = {
      {"ready with a handler", [](hybridHandler& h, fakeFlow&, auto next) { h.setReady(next); },
       true, false},
      {"dropped before caching", [](hybridHandler& h, fakeFlow&, auto) { h.setReady(nullptr); },
       false, true},
      {"connection closed", [](hybridHandler&, fakeFlow& f, auto) { f.Close().IgnoreError(); },
       false, true},
  };
  for (const Case& tc : cases) {
    auto h = std::make_shared<hybridHandler>();
    auto next = std::make_shared<chanHandler>();
    auto f = std::make_shared<fakeFlow>();
    base::Chan<base::Error> result(1);
    base::Task t = base::Go("test-handle", [h, f, result] { result.Send(h->HandleFlow(f)); });
    tc.end(*h, *f, next);
    std::optional<base::Error> err = recvWithin(result);
    finish(t, err.has_value());
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(!*err, tc.delivered) << tc.name;
    EXPECT_EQ(next->flows.TryRecv().has_value(), tc.delivered) << tc.name;
    EXPECT_EQ(f->Closed()->Closed(), tc.flowClosed) << tc.name;
  }

  // An accepted connection's handler holds flows until the connection is
  // cached, and likewise lets go when the connection closes first.
  auto fh = std::make_shared<flowHandler>(std::weak_ptr<manager>(), base::NewSignal());
  auto f = std::make_shared<fakeFlow>();
  base::Chan<base::Error> result(1);
  base::Task t = base::Go("test-handle", [fh, f, result] { result.Send(fh->HandleFlow(f)); });
  f->Close().IgnoreError();
  std::optional<base::Error> err = recvWithin(result);
  finish(t, err.has_value());
  ASSERT_TRUE(err);
  EXPECT_TRUE(*err);
}

TEST(MaintenancePeriodTest, HalfTheIdleExpiryWithinBounds) {
  struct Case {
    base::Duration idleExpiry;
    base::Duration want;
  };
  const Case cases[] = {
      {base::Duration(), 5 * base::Minute},
      {4 * base::Minute, 2 * base::Minute},
      {15 * base::Millisecond, 10 * base::Millisecond},
      {20 * base::Minute, 5 * base::Minute},
      {-base::Second, 5 * base::Minute},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maintenancePeriod(c.idleExpiry), c.want) << c.idleExpiry.String();
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::manager
