// Parallel ping against peers the test starts on loopback: RPC servers that
// answer, a port where nothing listens, and a listener that accepts
// connections and never speaks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/listener_testutil.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/services/tidestore/ping/ping.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/routing_id.h"
#include "y42/runtime.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server::e2e {
namespace {

namespace context = ::y42::context;
namespace lsec = ::x::ref::lib::security;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;

// A server with nothing to serve: pinning a connection calls no method.
class emptyDispatcher final : public y42::rpc::Dispatcher {
 public:
  // Fails for every suffix, which does no harm here, as the ping tests need the connection and not
  // an object.
  base::Result<std::pair<y42::rpc::Object, std::shared_ptr<y42::security::Authorizer>>> Lookup(
      const context::Ptr& ctx, const std::string& suffix) const override {
    return y42::yerror::New(y42::yerror::ErrNoExist, ctx, suffix);
  }
};

// A port of 127.0.0.1 where nothing listens: bound, then closed.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks a free one, and getsockname then reads
  // back which.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// Two servers and the client run in this process under one principal. The contexts nest: ctx_
// carries the client's call stack, and sctx_ is a cancellable child of it for the servers, so they
// can be stopped while the client's side still works.
class PingEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartModules();
    std::tie(root_, shutdown_) = context::RootContext();
    std::shared_ptr<y42::security::Principal> p = lsec::NewPrincipal().value();
    ASSERT_FALSE(lsec::InitDefaultBlessings(*p, "peer"));
    std::tie(ctx_, closeClient_) = WithCallStack(root_, p);
    y42::rpc::ListenSpec spec;
    // Port 0 lets each of the two servers get a port of its own from the same spec.
    spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
    std::tie(sctx_, stopServers_) = context::WithCancel(y42::WithListenSpec(ctx_, spec));
    for (int i = 0; i < 2; ++i) {
      rpcimpl::NewServerResult r = rpcimpl::WithNewDispatchingServer(
          sctx_, "", std::make_shared<emptyDispatcher>(), nullptr, {});
      ASSERT_FALSE(r.err) << r.err.ToString();
      ASSERT_FALSE(r.server->Status().Endpoints.empty());
      servers_.push_back(r.server);
    }
  }

  // Undoes SetUp in reverse: the servers are cancelled before they are waited for, or the wait
  // would not end, and the root goes last. The checks cover a SetUp that an ASSERT cut short and a
  // test that closed the client itself.
  void TearDown() override {
    if (stopServers_) stopServers_();
    for (auto& s : servers_) s->Closed()->Wait();
    if (closeClient_) closeClient_();
    if (shutdown_) shutdown_();
  }

  std::string serverName(size_t i) { return servers_[i]->Status().Endpoints[0].Name(); }
  // A server's endpoint moved to another port of loopback, with no routing
  // id (which would find the server's own connection).
  std::string atPort(int port) {
    // Works on a copy, so the rest of the endpoint stays as the first server published it.
    y42::naming::Endpoint ep = servers_[0]->Status().Endpoints[0];
    ep.Address = "127.0.0.1:" + std::to_string(port);
    ep.RoutingID = y42::naming::NullRoutingID;
    return ep.Name();
  }

  context::Ptr root_, ctx_, sctx_;
  context::CancelFunc shutdown_, stopServers_;
  std::function<void()> closeClient_;
  std::vector<std::shared_ptr<y42::rpc::Server>> servers_;
};

TEST_F(PingEndToEndTest, TwoAnswerOneIsClosed) {
  const std::string a = serverName(0), b = serverName(1), c = atPort(closedPort());
  auto got = ping::PingInParallel(ctx_, {a, b, c}, 2 * base::Second, 2 * base::Second);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  for (const std::string& up : {a, b}) {
    const ping::PingResult& r = got->at(up);
    EXPECT_EQ(r.Name, up);
    EXPECT_FALSE(r.Err) << r.Err.ToString();
    ASSERT_NE(r.Conn, nullptr);
    // Both servers share one principal, so the address is what shows that each name got the
    // connection to its own server.
    EXPECT_EQ(r.Conn->Conn()->RemoteEndpoint().Address,
              servers_[up == a ? 0 : 1]->Status().Endpoints[0].Address);
  }
  EXPECT_TRUE(got->at(c).Err);
  EXPECT_EQ(got->at(c).Conn, nullptr);

  // A pin left in place would hold up the client's close: with every one
  // let go, the client closes.
  for (auto& [_, r] : *got) {
    if (r.Conn) r.Conn->Unpin();
  }
  // Taken before the close, so that the test still holds the client whose end it waits for.
  std::shared_ptr<y42::rpc::Client> client = y42::GetClient(ctx_);
  closeClient_();
  // Cleared so that TearDown does not close the client a second time.
  closeClient_ = nullptr;
  // The bound turns a pin left behind into a failure instead of a test that hangs.
  EXPECT_TRUE(client->Closed()->WaitFor(30 * base::Second)) << "a connection is still pinned";
}

TEST_F(PingEndToEndTest, AListenerThatNeverSpeaksMeetsTheDeadline) {
  base::testing::SilentListener silent;
  const std::string name = atPort(silent.port());
  // Read before the call, so that the elapsed time checked at the end covers the whole ping.
  base::Time start = base::Now();
  auto got = ping::PingInParallel(ctx_, {name}, 2 * base::Second, 2 * base::Second);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const ping::PingResult& r = got->at(name);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Conn, nullptr);
  EXPECT_EQ(y42::yerror::IDOf(r.Err), y42::yerror::ErrTimeout.ID) << r.Err.ToString();
  // Only a lower bound: together with the timeout error it shows that the ping waited its full 2 s
  // and did not fail early, as a refused connection could.
  EXPECT_GE(base::Now().Sub(start), 2 * base::Second);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::e2e
