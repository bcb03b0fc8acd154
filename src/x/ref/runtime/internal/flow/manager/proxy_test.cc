/*
 * Tests how a manager listens through a proxy: what it makes of the proxy's answers, which proxies
 * it accepts, and how a client's flow reaches it that way. The fixture creates a server manager
 * that recognises the proxy's root. Tests that need a live proxy build a testProxy, pass its
 * endpoint to ProxyListen, and then read Status for the published endpoints and for the error kept
 * under the listen's name. Endpoint comparison and proxy authorization are also tested directly,
 * from tables of cases and without a connection.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/flow/manager/manager_internal.h"
#include "x/ref/runtime/internal/flow/manager/testproxy_testutil.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "y42/flow/message/message.h"
#include "y42/runtime.h"
#include "y42/security/security_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::manager {
namespace {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace naming = ::y42::naming;
namespace security = ::y42::security;
namespace sectest = ::y42::security::testing;
namespace yflow = ::y42::flow;
namespace yerror = ::y42::yerror;
using testing::acceptAll;
using testing::CauseID;
using testing::DefaultNames;
using testing::testProxy;
using testing::Trust;
using testing::WithPrincipalNamed;

// Prefix of the manager's own error identifiers. Identifiers from other packages, such as
// yx/y42/flow.BadArg, are written out in full.
const std::string kMgrPkg = "yx/x/ref/runtime/internal/flow/manager.";

// Builds a tcp endpoint without opening anything. The tests compare, publish or authorize these
// endpoints but do not dial them, so no listener has to exist at the address.
naming::Endpoint Ep(const std::string& address, uint64_t rid,
                    const std::vector<std::string>& names = {}) {
  naming::Endpoint ep;
  ep.Protocol = "tcp";
  ep.Address = address;
  ep.RoutingID = naming::FixedRoutingID(rid);
  return ep.WithBlessingNames(names);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    ::x::ref::runtime::protocols::tcp::Init();
    // TearDown closes the managers by cancelling this context; the client's context derives from
    // it too.
    std::tie(ctx_, cancel_) = context::WithCancel(WithPrincipalNamed(root_, "server"));
    proxyCtx_ = WithPrincipalNamed(root_, "proxy");
    // Each principal is new and has its own key, so the server must be told of the proxy's root.
    // Without it the name "proxy" would not be recognised, and the listens that should succeed
    // would be refused.
    Trust(ctx_, proxyCtx_);
    // The cast gives the tests the concrete manager, on which they call updateProxyEndpoints.
    server_ = std::dynamic_pointer_cast<manager>(::x::ref::runtime::internal::flow::manager::New(
        ctx_, naming::FixedRoutingID(0x5e), nullptr, base::Duration(), base::Duration(), {}));
  }
  void TearDown() override {
    // Cancel first: the waits below end only once the managers have closed.
    cancel_();
    server_->Closed()->Wait();
    if (client_ != nullptr) client_->Closed()->Wait();
  }

  // The proxy's endpoint, naming the proxy's blessings.
  naming::Endpoint Named(const testProxy& proxy) {
    return proxy.Endpoint().WithBlessingNames(DefaultNames(proxyCtx_));
  }
  // Call this at most once per test: a second call replaces client_, and TearDown then waits only
  // for the newer manager.
  std::shared_ptr<yflow::Manager> Client() {
    client_ = ::x::ref::runtime::internal::flow::manager::New(
        WithPrincipalNamed(ctx_, "client"), naming::NullRoutingID, nullptr, base::Duration(),
        base::Duration(), {});
    return client_;
  }

  context::Ptr root_ = context::RootContext().first;
  context::Ptr ctx_, proxyCtx_;
  context::CancelFunc cancel_;
  std::shared_ptr<manager> server_;
  // Null unless the test called Client().
  std::shared_ptr<yflow::Manager> client_;
};

TEST_F(ProxyTest, FirstAnswer) {
  struct Case {
    std::string name;
    testProxy::Answer answer;
    std::string id, cause;  // of the error ProxyListen returns; "" for none
  };
  const Case cases[] = {
      {"endpoints", testProxy::Answer::Endpoints, "", ""},
      {"error response", testProxy::Answer::Error, kMgrPkg + "ProxyResponse", ""},
      {"no answer", testProxy::Answer::Wrong, "yx/y42/flow.BadArg",
       kMgrPkg + "InvalidProxyResponse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testProxy proxy(proxyCtx_, c.answer, "no room");
    // The case name doubles as the listen's name, so each case has its own entry in ProxyErrors.
    base::Result<base::SignalPtr> done = server_->ProxyListen(ctx_, c.name, Named(proxy));
    yflow::ListenStatus st = server_->Status();
    if (c.id.empty()) {
      ASSERT_TRUE(done.ok()) << done.error().ToString();
      EXPECT_FALSE(done.value()->Closed());
      // The published endpoint mixes three sources: the proxy's address, the server's routing id
      // and the server's blessing names.
      EXPECT_EQ(st.Endpoints,
                std::vector<naming::Endpoint>{
                    proxy.EndpointFor(server_->RoutingID()).WithBlessingNames(DefaultNames(ctx_))});
      // A listen that succeeded still has an entry, holding no error.
      EXPECT_TRUE(st.ProxyErrors.at(c.name).ok());
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(yerror::IDOf(done.error()), c.id) << done.error().ToString();
      EXPECT_EQ(CauseID(done.error()), c.cause);
      // The list is not empty when nothing is published: its first entry then has the protocol
      // "bidi".
      EXPECT_EQ(st.Endpoints[0].Protocol, "bidi") << "a refusal publishes nothing";
      EXPECT_EQ(st.ProxyErrors.at(c.name).ToString(), done.error().ToString());
    }
    if (c.answer == testProxy::Answer::Error) {
      EXPECT_TRUE(done.error().ToString().ends_with("proxy returned: no room"));
    }
  }
}

TEST_F(ProxyTest, LaterAnswersReplaceTheEndpointsUntilTheProxyGoes) {
  ASSERT_TRUE(server_->Listen(ctx_, "tcp", "127.0.0.1:0").ok());
  testProxy proxy(proxyCtx_);
  base::Result<base::SignalPtr> done = server_->ProxyListen(ctx_, "p", Named(proxy));
  ASSERT_TRUE(done.ok()) << done.error().ToString();

  // Two endpoints; both published, with the server's names, before the
  // listener's.
  const std::vector<std::string> names = DefaultNames(ctx_);
  // Taken before the message is sent. If it were read afterwards, the update might already have
  // happened, and the wait would be for a change that never comes.
  base::SignalPtr dirty = server_->Status().Dirty;
  const naming::Endpoint e1 = Ep("192.0.2.1:1", 1), e2 = Ep("192.0.2.2:2", 2);
  ASSERT_FALSE(proxy.Send(message::ProxyResponse{{e1, e2}}));
  dirty->Wait();
  // A fresh status also brings a fresh Dirty signal, which the reordering check below relies on.
  yflow::ListenStatus st = server_->Status();
  ASSERT_EQ(st.Endpoints.size(), 3u);
  EXPECT_EQ(st.Endpoints[0], e1.WithBlessingNames(names));
  EXPECT_EQ(st.Endpoints[1], e2.WithBlessingNames(names));
  // Port 0 lets the system pick the port, so only the first ten characters, the host and the
  // colon, can be compared.
  EXPECT_EQ(st.Endpoints[2].Address.substr(0, 10), "127.0.0.1:");

  // The same endpoints in another order change nothing.
  server_->updateProxyEndpoints({e2.WithBlessingNames(names), e1.WithBlessingNames(names)}, "p",
                                base::Error(), Named(proxy).String());
  // This signal came with the status that already held both endpoints, so it would have closed if
  // the new order had counted as a change.
  EXPECT_FALSE(st.Dirty->Closed());

  // The proxy drops the server: the listen ends and its failure shows.
  proxy.CloseServerFlow();
  // The status is read only after the listen has ended; by then the proxy's two endpoints are gone
  // and the listener's own remains, three entries down to one.
  done.value()->Wait();
  st = server_->Status();
  ASSERT_EQ(st.Endpoints.size(), 1u);
  EXPECT_EQ(st.Endpoints[0].Address.substr(0, 10), "127.0.0.1:");
  EXPECT_TRUE(st.ProxyErrors.at("p"));
}

TEST_F(ProxyTest, EndpointListsCompareAsSetsOfTexts) {
  // a and named differ only in the blessing name "n".
  const naming::Endpoint a = Ep("h:1", 1), b = Ep("h:2", 2), named = Ep("h:1", 1, {"n"});
  struct Case {
    std::vector<naming::Endpoint> x, y;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{a, b}, {a, b}, true},
      {{a, b}, {b, a}, true},
      {{a}, {a, b}, false},
      {{a}, {named}, false},  // blessing names are part of the text
      // A list holding an endpoint twice equals no list, not even itself.
      {{a, a}, {a, a}, false},
      {{a, a}, {a, b}, false},
  };
  for (const Case& c : cases) {
    // For {a, b} and {b, a} the order is ignored and the result is true; {a} and {a, b} differ in
    // size and give false.
    EXPECT_EQ(manager::endpointsEqual(c.x, c.y), c.equal) << c.x.size() << " " << c.y.size();
  }
}

TEST_F(ProxyTest, AClientDialsThroughTheProxy) {
  testProxy proxy(proxyCtx_);
  base::Result<base::SignalPtr> done = server_->ProxyListen(ctx_, "p", Named(proxy));
  ASSERT_TRUE(done.ok()) << done.error().ToString();
  // Its address is the proxy's but its routing id is the server's, which is what leads a client to
  // the proxy while it asks for the server.
  naming::Endpoint ep = server_->Status().Endpoints[0];
  ASSERT_EQ(ep.Address, proxy.Endpoint().Address);

  auto f = Client()->Dial(ctx_, ep, std::make_shared<acceptAll>(), base::Duration());
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  EXPECT_EQ((*f)->RemoteBlessings().String(), "server") << "the server itself answered";
  ASSERT_FALSE((*f)->Write("through").err);
  auto in = server_->Accept(ctx_);
  ASSERT_TRUE(in.ok()) << in.error().ToString();
  EXPECT_EQ((*in)->ReadMsg().value(), "through");
  ASSERT_FALSE((*in)->Write("back").err);
  EXPECT_EQ((*f)->ReadMsg().value(), "back");
  // The proxy raises this count before it starts copying replies, so having read "back" guarantees
  // that the client is already counted.
  EXPECT_EQ(proxy.forwarded(), 1);
}

TEST_F(ProxyTest, StopListeningEndsProxyListening) {
  testProxy proxy(proxyCtx_);
  base::Result<base::SignalPtr> done = server_->ProxyListen(ctx_, "p", Named(proxy));
  ASSERT_TRUE(done.ok()) << done.error().ToString();
  // Read before StopListening, while the endpoint through the proxy is still published.
  naming::Endpoint ep = server_->Status().Endpoints[0];

  server_->StopListening(ctx_);
  done.value()->Wait();
  // A client forwarded now meets a closed flow, not a handshake.
  auto f = Client()->Dial(ctx_, ep, std::make_shared<acceptAll>(), base::Duration());
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(yerror::IDOf(f.error()), "yx/y42/flow.DialFailed") << f.error().ToString();
}

// A proxy sees every client of the server that listens through it, so it
// is vetted like any other peer.
TEST(ProxyAuthorizerTest, TheProxyMustBeTheOneExpected) {
  std::shared_ptr<security::Principal> local = sectest::NewPrincipal();
  std::shared_ptr<security::Principal> root = sectest::NewPrincipal();
  std::shared_ptr<security::Principal> proxy = sectest::NewPrincipal();
  // The only root added to local is root's key, for names under "root".
  ASSERT_FALSE(
      local->Roots()->Add(root->PublicKey()->MarshalBinary(), security::BlessingPattern("root")));
  security::Blessings rootB = sectest::BlessSelf(*root, "root");
  // This side is "root:server", the name that the last rule of the authorizer compares against.
  ASSERT_FALSE(local->BlessingStore()->SetDefault(
      sectest::Bless(*root, local->PublicKey(), rootB, "server")));
  const security::Blessings asProxy = sectest::Bless(*root, proxy->PublicKey(), rootB, "proxy");
  // root first extends its own blessing to "root:server", then blesses the proxy's key under it,
  // which gives "root:server:proxy".
  const security::Blessings underServer =
      sectest::Bless(*root, proxy->PublicKey(),
                     sectest::Bless(*root, root->PublicKey(), rootB, "server"), "proxy");
  // Signed by the proxy's own key, which is not among local's roots, so the name "proxy" does not
  // count even where it is expected.
  const security::Blessings stranger = sectest::BlessSelf(*proxy, "proxy");
  context::Ptr ctx = ::y42::WithPrincipal(sectest::Ctx(), local);

  struct Case {
    std::string name;
    std::vector<std::string> endpointNames;
    std::vector<security::BlessingPattern> patterns;
    security::Blessings presented;
    bool ok;
  };
  // The cases show an order of precedence. Names in the endpoint decide alone if there are any:
  // with "root:other" there, a configured pattern "root:proxy" does not help. Without them the
  // configured patterns decide, and without either the proxy must extend a name of this side, as
  // "root:server:proxy" extends "root:server".
  const Case cases[] = {
      {"named in the endpoint", {"root:proxy"}, {}, asProxy, true},
      {"the endpoint names another", {"root:other"}, {}, asProxy, false},
      {"named, but from an unknown root", {"proxy"}, {}, stranger, false},
      {"the endpoint names decide over patterns", {"root:other"}, {"root:proxy"}, asProxy, false},
      {"matches a configured pattern", {}, {"root:proxy"}, asProxy, true},
      {"matches no configured pattern", {}, {"root:other"}, asProxy, false},
      {"shares no name with this side", {}, {}, asProxy, false},
      {"extends a name of this side", {}, {}, underServer, true},
      {"a stranger", {}, {}, stranger, false},
  };
  for (const Case& c : cases) {
    proxyAuthorizer a(c.patterns);
    naming::Endpoint remote = Ep("h:1", 7, c.endpointNames);
    base::Result<yflow::PeerAuthorization> r =
        a.AuthorizePeer(ctx, Ep("h:2", 8), remote, c.presented, {});
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().ToString());
    if (r.ok()) {
      // Accepting a proxy yields an authorization without peer names.
      EXPECT_TRUE(r->Names.empty()) << c.name;
    }
  }
}

TEST_F(ProxyTest, AnUnexpectedProxyIsNeverAsked) {
  testProxy proxy(proxyCtx_);
  struct Case {
    std::string name;
    naming::Endpoint ep;
  };
  // The server recognises the proxy's root in both cases, so it is the names that cause the
  // refusal.
  const Case cases[] = {
      {"the endpoint names another", proxy.Endpoint().WithBlessingNames({"other"})},
      // "proxy" and "server" share no name.
      {"no names and nothing in common", proxy.Endpoint()},
  };
  for (const Case& c : cases) {
    base::Result<base::SignalPtr> done = server_->ProxyListen(ctx_, c.name, c.ep);
    ASSERT_FALSE(done.ok()) << c.name;
    EXPECT_EQ(yerror::IDOf(done.error()), "yx/y42/yerror.NotTrusted") << done.error().ToString();
    EXPECT_FALSE(server_->Status().ProxyErrors.contains(c.name)) << "nothing is recorded";
  }
  // The proxy counts a request when it reads one, so zero shows that the server gave up before
  // sending it.
  EXPECT_EQ(proxy.requests(), 0);
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::manager
