// Where the server listens, over loopback tcp: an address that fails is
// tried again until it listens, and a proxy named by the ListenSpec
// carries calls to the server. In both cases a caller
// reaches the server through the RPC client at the endpoint the server's
// status shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/flow/manager/testproxy_testutil.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/client_testutil.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/rpc/server_testutil.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "x/ref/runtime/protocols/lib/tcputil/tcputil.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "y42/runtime.h"
#include "y42/security/authorizer.h"
#include "y42/ydl/native.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace naming = ::y42::naming;
namespace security = ::y42::security;
namespace yflow = ::y42::flow;
namespace yrpc = ::y42::rpc;
namespace yerror = ::y42::yerror;
using flow::manager::testing::DefaultNames;
using flow::manager::testing::testProxy;
using flow::manager::testing::Trust;
using flow::manager::testing::WithPrincipalNamed;
using ::y42::ydl::ReflectValue;

// Passes everything to a real manager and tells `listens` whether each
// Listen succeeded.
class tellingManager final : public yflow::Manager {
 public:
  explicit tellingManager(std::shared_ptr<yflow::Manager> m) : m_(std::move(m)) {}

  base::Result<base::SignalPtr> Listen(const context::Ptr& ctx, const std::string& protocol,
                                       const std::string& address) override {
    base::Result<base::SignalPtr> r = m_->Listen(ctx, protocol, address);
    listens.TrySend(r.ok());
    return r;
  }

  base::Result<std::shared_ptr<yflow::Flow>> Accept(const context::Ptr& ctx) override {
    return m_->Accept(ctx);
  }
  base::SignalPtr Closed() const override { return m_->Closed(); }
  base::Result<std::shared_ptr<yflow::Flow>> Dial(const context::Ptr& ctx,
                                                  const naming::Endpoint& ep,
                                                  std::shared_ptr<yflow::PeerAuthorizer> a,
                                                  base::Duration d) override {
    return m_->Dial(ctx, ep, std::move(a), d);
  }
  base::Result<std::shared_ptr<yflow::Flow>> DialCached(const context::Ptr& ctx,
                                                        const naming::Endpoint& ep,
                                                        std::shared_ptr<yflow::PeerAuthorizer> a,
                                                        base::Duration d) override {
    return m_->DialCached(ctx, ep, std::move(a), d);
  }
  base::Result<std::shared_ptr<yflow::Flow>> DialSideChannel(
      const context::Ptr& ctx, const naming::Endpoint& ep, std::shared_ptr<yflow::PeerAuthorizer> a,
      base::Duration d) override {
    return m_->DialSideChannel(ctx, ep, std::move(a), d);
  }
  base::Result<base::SignalPtr> ProxyListen(const context::Ptr& ctx, const std::string& name,
                                            const naming::Endpoint& ep) override {
    return m_->ProxyListen(ctx, name, ep);
  }
  naming::RoutingID RoutingID() const override { return m_->RoutingID(); }
  yflow::ListenStatus Status() const override { return m_->Status(); }
  void StopListening(const context::Ptr& ctx) override { m_->StopListening(ctx); }

  base::Chan<bool> listens{64};

 private:
  const std::shared_ptr<yflow::Manager> m_;
};

class ServerListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servetest::Init();
    ::x::ref::runtime::protocols::tcp::Init();
    flow::manager::Init();
    std::tie(root_, shutdown_) = context::RootContext();
    sctx_ = WithPrincipalNamed(root_, "server");
    cctx_ = WithPrincipalNamed(root_, "client");
    proxyCtx_ = WithPrincipalNamed(root_, "proxy");
    Trust(cctx_, sctx_);
    Trust(sctx_, cctx_);
    Trust(sctx_, proxyCtx_);
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (stopServer_) stopServer_();
    if (srv_) srv_->Closed()->Wait();
    shutdown_();
  }

  // Serves the test service from a context with the ListenSpec
  // (and the namespace, for a proxy name).
  void serve(const yrpc::ListenSpec& spec, std::shared_ptr<::y42::namespace_::T> ns = nullptr,
             const std::string& name = "",
             std::shared_ptr<const security::Authorizer> auth = security::AllowEveryone()) {
    context::Ptr ctx = ::y42::WithListenSpec(sctx_, spec);
    if (ns) ctx = ::y42::WithNamespace(ctx, ns);
    ctx = WithFlowManagerFactory(
        ctx,
        [this](const context::Ptr& mctx,
               const FlowManagerParams& p) -> base::Result<std::shared_ptr<yflow::Manager>> {
          mgr_ = std::make_shared<tellingManager>(flow::manager::New(
              mctx, p.rid, p.settingsPublisher, p.channelTimeout, p.idleExpiry, p.authorizedPeers));
          return std::shared_ptr<yflow::Manager>(mgr_);
        });
    std::tie(ctx, stopServer_) = context::WithCancel(ctx);
    NewServerResult r =
        WithNewServer(ctx, name, yrpc::ObjectOf(servetest::ServiceServer(impl_)),
                      std::const_pointer_cast<security::Authorizer>(auth), nullptr, {});
    ASSERT_FALSE(r.err) << r.err.ToString();
    srv_ = r.server;
  }

  // The server's status once `ready` holds for it; waits on the status's
  // change signal in between.
  template <typename Pred>
  yrpc::ServerStatus statusWhen(Pred ready) {
    for (;;) {
      yrpc::ServerStatus st = srv_->Status();
      if (ready(st) || st.Dirty == nullptr) return st;
      if (!testing::waitWithin(st.Dirty, "the server's status to change")) return st;
    }
  }

  // A namespace where the name "proxy" resolves to the proxy's endpoint,
  // with the blessings the proxy has.
  std::shared_ptr<testing::fakeNamespace> proxyNamespace(const testProxy& proxy) {
    auto ns = std::make_shared<testing::fakeNamespace>();
    naming::MountEntry e;
    e.Servers.push_back(naming::MountedServer{
        proxy.Endpoint().WithBlessingNames(DefaultNames(proxyCtx_)).String(), {}});
    ns->Set("proxy", e);
    return ns;
  }

  // Calls Echo through the RPC client at the endpoint.
  base::Result<std::string> echo(const naming::Endpoint& ep, const std::string& in) {
    auto ns = std::make_shared<testing::fakeNamespace>();
    naming::MountEntry e;
    e.Servers.push_back(naming::MountedServer{ep.String(), {}});
    ns->Set("srv", e);
    context::Ptr ctx = ::y42::WithNamespace(cctx_, ns);
    if (!client_) client_ = NewClient(ctx, {});
    std::string out;
    if (base::Error err =
            client_->Call(ctx, "srv", "Echo", {ReflectValue::Of(in)}, {ReflectValue::Of(out)}, {});
        err) {
      return err;
    }
    return out;
  }

  context::Ptr root_, sctx_, cctx_, proxyCtx_;
  context::CancelFunc shutdown_, stopServer_;
  std::shared_ptr<testing::serviceImpl> impl_ = std::make_shared<testing::serviceImpl>();
  std::shared_ptr<tellingManager> mgr_;
  std::shared_ptr<yrpc::Server> srv_;
  std::shared_ptr<yrpc::Client> client_;
};

// A caller the server refuses learns so from the server's answer, through
// the client, even with an argument far larger than a flow takes in unread:
// the server reads none of it before it answers and closes the flow.
TEST_F(ServerListenTest, ARefusedCallerWithALargeArgumentGetsNoAccess) {
  yrpc::ListenSpec spec;
  spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
  // The default policy: "client" and "server" match neither way.
  serve(spec, nullptr, "", security::DefaultAuthorizer());
  yrpc::ServerStatus st = statusWhen([](const yrpc::ServerStatus& s) {
    return !s.Endpoints.empty() && s.Endpoints[0].Protocol != "bidi";
  });
  ASSERT_FALSE(st.Endpoints.empty());
  base::Result<std::string> out = echo(st.Endpoints[0], std::string(size_t{8} << 20, 'x'));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(yerror::IDOf(out.error()), yerror::ErrNoAccess.ID) << out.error().ToString();
}

TEST_F(ServerListenTest, AFailingAddressIsTriedAgainUntilItListens) {
  // Another socket holds the port: listening on it fails until it goes.
  ::x::ref::runtime::protocols::lib::tcputil::TCP tcp;
  auto holder = tcp.Listen(sctx_, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(holder.ok()) << holder.error().ToString();
  const std::string address = (*holder)->Addr().Address;
  const yrpc::ListenAddr key{"tcp", address};

  yrpc::ListenSpec spec;
  spec.Addrs.push_back(key);
  serve(spec);  // the failure does not fail the server's creation
  ASSERT_EQ(testing::recvWithin(mgr_->listens, "the first attempt to listen"), false);
  yrpc::ServerStatus st = srv_->Status();
  ASSERT_TRUE(st.ListenErrors.contains(key));
  EXPECT_TRUE(st.ListenErrors.at(key));
  ASSERT_EQ(st.Endpoints.size(), 1u);
  EXPECT_EQ(st.Endpoints[0].Protocol, "bidi");
  // Not given up after one failure: tried again while the port is held.
  ASSERT_EQ(testing::recvWithin(mgr_->listens, "a retry to listen"), false);

  ASSERT_FALSE((*holder)->Close());
  holder->reset();
  // A retry that began before the port was free may still fail.
  for (;;) {
    std::optional<bool> ok = testing::recvWithin(mgr_->listens, "a retry that listens");
    ASSERT_TRUE(ok.has_value());
    if (*ok) break;
  }
  st = statusWhen([&](const yrpc::ServerStatus& s) {
    return s.Endpoints.size() == 1 && s.Endpoints[0].Address == address;
  });
  ASSERT_EQ(st.Endpoints.size(), 1u);
  EXPECT_EQ(st.Endpoints[0].Address, address);
  EXPECT_FALSE(st.ListenErrors.at(key));
  base::Result<std::string> out = echo(st.Endpoints[0], "hi");
  ASSERT_TRUE(out.ok()) << out.error().ToString();
  EXPECT_EQ(*out, "hi");
}

TEST_F(ServerListenTest, CallsReachTheServerThroughItsProxy) {
  testProxy proxy(proxyCtx_);
  std::shared_ptr<testing::fakeNamespace> ns = proxyNamespace(proxy);

  yrpc::ListenSpec spec;
  spec.Proxy = "proxy";
  serve(spec, ns, "apps/echo");
  const naming::RoutingID rid = mgr_->RoutingID();
  // The endpoint at the proxy is the server's, and is published under the
  // server's name (the mount itself fails: the test's namespace mounts
  // nothing).
  auto published = [](const yrpc::ServerStatus& s) {
    return !s.Endpoints.empty() && s.Endpoints[0].Protocol != "bidi" &&
           std::any_of(s.PublisherStatus.begin(), s.PublisherStatus.end(),
                       [&](const yrpc::PublisherEntry& e) {
                         return e.Name == "apps/echo" && e.Server == s.Endpoints[0].String();
                       });
  };
  yrpc::ServerStatus st = statusWhen(published);
  ASSERT_TRUE(published(st));
  ASSERT_EQ(st.Endpoints.size(), 1u);
  EXPECT_EQ(st.Endpoints[0].Address, proxy.Endpoint().Address);
  EXPECT_EQ(st.Endpoints[0].RoutingID, rid);
  ASSERT_TRUE(st.ProxyErrors.contains("proxy"));
  EXPECT_FALSE(st.ProxyErrors.at("proxy"));
  EXPECT_EQ(proxy.NextRequest(), rid);

  for (std::string in : {"one", "two"}) {
    base::Result<std::string> out = echo(st.Endpoints[0], in);
    ASSERT_TRUE(out.ok()) << out.error().ToString();
    EXPECT_EQ(*out, in);
  }
  EXPECT_EQ(proxy.forwarded(), 1) << "both calls over one forwarded connection";

  // The proxy drops the server: the server asks it again at once, and
  // calls reach it once more.
  proxy.CloseServerFlow();
  EXPECT_EQ(proxy.NextRequest(), rid);
  st = statusWhen([&](const yrpc::ServerStatus& s) {
    return !s.Endpoints.empty() && s.Endpoints[0].Protocol != "bidi" && !s.ProxyErrors.at("proxy");
  });
  ASSERT_EQ(st.Endpoints.size(), 1u);
  EXPECT_EQ(st.Endpoints[0].Address, proxy.Endpoint().Address);
  base::Result<std::string> out = echo(st.Endpoints[0], "three");
  ASSERT_TRUE(out.ok()) << out.error().ToString();
  EXPECT_EQ(*out, "three");

  // The server stops while the proxy still serves it: its proxy listening
  // ends with it.
  stopServer_();
  EXPECT_TRUE(testing::waitWithin(srv_->Closed(), "the server to close while its proxy serves it"));
}

TEST_F(ServerListenTest, ARefusingProxyIsAskedAgain) {
  testProxy proxy(proxyCtx_, testProxy::Answer::Error, "no room");
  std::shared_ptr<testing::fakeNamespace> ns = proxyNamespace(proxy);

  yrpc::ListenSpec spec;
  spec.Proxy = "proxy";
  serve(spec, ns);
  const naming::RoutingID rid = mgr_->RoutingID();
  EXPECT_EQ(proxy.NextRequest(), rid);
  EXPECT_EQ(proxy.NextRequest(), rid) << "asked again after the refusal";
  yrpc::ServerStatus st = srv_->Status();
  ASSERT_TRUE(st.ProxyErrors.contains("proxy"));
  EXPECT_TRUE(st.ProxyErrors.at("proxy").ToString().ends_with("no room"))
      << st.ProxyErrors.at("proxy").ToString();
  ASSERT_EQ(st.Endpoints.size(), 1u);
  EXPECT_EQ(st.Endpoints[0].Protocol, "bidi") << "nothing to publish";
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
