// The server record over a fake connection manager: creation, statistics,
// status, and the stop sequence with its lame-duck period.

#include "x/ref/runtime/internal/rpc/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/select.h"
#include "base/signal.h"
#include "x/ref/lib/publisher/publisher_testutil.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server_internal.h"
#include "x/ref/runtime/internal/rpc/server_testutil.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "x/ref/services/stats/histogram_value.h"
#include "y42/options/options.h"
#include "y42/rpc/errors.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/security_testutil.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace stest = ::y42::security::testing;
namespace stats = ::x::ref::lib::stats;
namespace options = ::y42::options;
namespace access = ::y42::security::access;
using HistogramValue = ::x::ref::services::stats::HistogramValue;

// Returns no error for any call, so the calls that tests send through start()'s server are not
// refused by authorization.
class allowAll final : public security::Authorizer {
 public:
  base::Error Authorize(const context::Ptr&, const security::Call&) const override {
    return base::Error();
  }
};

// A missing entry or one of another type is reported without ending the test, and an empty
// histogram comes back; the caller's check for 25 buckets then stops it.
HistogramValue histogramAt(const std::string& name) {
  base::Result<stats::StatsValue> v = stats::Value(name);
  EXPECT_TRUE(v.ok()) << name;
  if (!v.ok()) return {};
  const auto* h = v->Get<HistogramValue>();
  EXPECT_NE(h, nullptr);
  return h ? *h : HistogramValue();
}

TEST(ServerStatsTest, LatencyInWholeMilliseconds) {
  stats::Init();
  struct Case {
    base::Duration latency;
    int64_t recorded;
    int64_t bucketLow;  // the bucket it falls in
  };
  // Buckets start at 2^i - 1. 2.9 ms is cut to 2 and falls in the bucket that covers 1 and 2,
  // while 3 ms opens the next one. 16777215 is 2^24 - 1, the start of the last of the 25 buckets,
  // and the 5 ns on top of it are cut off.
  const std::vector<Case> cases = {
      {base::Duration::FromNanoseconds(999999), 0, 0},
      {base::Duration::FromNanoseconds(2900000), 2, 1},
      {3 * base::Millisecond, 3, 3},
      {base::Duration::FromNanoseconds(16777215LL * 1000000 + 5), 16777215, 16777215},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(i);
    // Each case has a prefix of its own, so its histogram holds exactly one sample.
    rpcStats s("statstest/latency/" + std::to_string(i));
    s.record("M", tc.latency);
    HistogramValue h = histogramAt(s.prefix() + "/methods/M/latency-ms");
    EXPECT_EQ(h.Count, 1);
    EXPECT_EQ(h.Sum, tc.recorded);
    ASSERT_EQ(h.Buckets.size(), 25u);
    for (const auto& b : h.Buckets) {
      // Checks the other 24 buckets as well: each must be empty.
      EXPECT_EQ(b.Count, b.LowBound == tc.bucketLow ? 1 : 0) << b.LowBound;
    }
    s.stop();
  }
}

TEST(ServerStatsTest, StopRemovesTheSubtreeForGood) {
  stats::Init();
  rpcStats s("statstest/stop");
  s.record("__Glob", base::Millisecond);
  s.recordBlessingCache(true);
  EXPECT_TRUE(stats::Value("statstest/stop/methods/__Glob/latency-ms").ok());
  EXPECT_TRUE(stats::Value("statstest/stop/security/blessings/cache/hits").ok());
  s.stop();
  // A call that finishes after the stop does not bring the subtree back.
  s.record("__Glob", base::Millisecond);
  // The two late calls test different paths: "__Glob" still has its histogram in the method map,
  // while "Late" would need a new one, which would recreate the subtree.
  s.record("Late", base::Millisecond);
  EXPECT_EQ(yerror::IDOf(stats::Value("statstest/stop").error()), yerror::ErrNoExist.ID);
}

// Runs a real server over an acceptingManager. The context made in SetUp carries the principal and
// a factory that hands the server this manager; start creates the server and a rawCaller whose
// flows are pushed into the same manager. Cancelling the context is how the tests stop the server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servetest::Init();
    principal_ = stest::NewPrincipal();
    (void)principal_->BlessingStore()->SetDefault(stest::BlessSelf(*principal_, "srv"));
    std::tie(ctx_, cancel_) = context::WithCancel(::y42::WithPrincipal(stest::Ctx(), principal_));
    // The factory runs while a server is being created and reads endpoints_ at that moment, so a
    // test that wants certain endpoints must set them before start. Each creation replaces mgr_.
    ctx_ = WithFlowManagerFactory(
        ctx_,
        [this](const context::Ptr& c,
               const FlowManagerParams&) -> base::Result<std::shared_ptr<::y42::flow::Manager>> {
          mgr_ = std::make_shared<testing::acceptingManager>(c);
          mgr_->SetEndpoints(endpoints_);
          return std::shared_ptr<::y42::flow::Manager>(mgr_);
        });
  }
  // Waiting for Closed keeps the server from outliving the fixture it points into, and from
  // leaving entries in the process-wide stats tree, which other tests expect to be empty. srv_ is
  // null when creation was refused or the test has already let go of the server.
  void TearDown() override {
    caller_.reset();
    cancel_();
    if (srv_) srv_->Closed()->Wait();
  }

  void start(const yrpc::ServerOpts& opts, const std::string& name = "") {
    NewServerResult r = WithNewServer(ctx_, name, yrpc::ObjectOf(servetest::ServiceServer(impl_)),
                                      std::make_shared<allowAll>(), nullptr, opts);
    // Ends only this function, not the calling test, which then goes on with srv_ unset.
    ASSERT_FALSE(r.err) << r.err.ToString();
    srv_ = r.server;
    caller_ = std::make_unique<testing::rawCaller>(
        [m = mgr_](std::shared_ptr<::y42::flow::Flow> f) { m->Push(std::move(f)); });
  }

  // Starts the call and returns without waiting for its answer. A test receives from
  // impl_->entered to know that the method is running, and closes impl_->release to let it return;
  // when release is closed beforehand, the call finishes without blocking.
  std::unique_ptr<testing::rawCaller::call> callWait() {
    yrpc::Request req;
    req.Method = "Wait";
    return caller_->Start(req);
  }

  std::shared_ptr<security::Principal> principal_;
  context::Ptr ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<testing::acceptingManager> mgr_;
  std::vector<::y42::naming::Endpoint> endpoints_;  // what the manager reports
  std::shared_ptr<testing::serviceImpl> impl_ = std::make_shared<testing::serviceImpl>();
  std::shared_ptr<yrpc::Server> srv_;
  std::unique_ptr<testing::rawCaller> caller_;
};

// The names under "rpc/server/routing-id" (one per live server).
std::vector<std::string> serverKeys() {
  std::vector<std::string> keys;
  // Keys are relative to the root, so each one starts with a server's routing id:
  // "<id>/listenspec".
  stats::GlobIterator it = stats::Glob("rpc/server/routing-id", "*/...", base::Time(), false);
  while (it.Advance()) keys.push_back(it.Value().Key);
  return keys;
}

TEST_F(ServerTest, StatisticsBeforeAnyCallAndAfterTheStop) {
  // The stats tree is shared by the whole process; an entry left by another server would make
  // keys[0] below belong to the wrong one.
  ASSERT_TRUE(serverKeys().empty());
  start({});
  std::vector<std::string> keys = serverKeys();
  ASSERT_FALSE(keys.empty());
  std::string id = keys[0].substr(0, keys[0].find('/'));
  // These entries exist as soon as the server does. Method histograms do not: they appear with the
  // first call of each method, which is why no key may contain "/methods" yet.
  std::vector<std::string> want = {"listenspec",
                                   "security/blessings",
                                   "security/blessings/cache/attempts",
                                   "security/blessings/cache/hits",
                                   "status/endpoints",
                                   "status/listen-errors",
                                   "status/proxy-errors",
                                   "status/publisher"};
  for (const std::string& w : want) {
    EXPECT_TRUE(stats::Value("rpc/server/routing-id/" + id + "/" + w).ok()) << w;
  }
  for (const std::string& k : keys) EXPECT_EQ(k.find("/methods"), std::string::npos) << k;
  base::Result<stats::StatsValue> b =
      stats::Value("rpc/server/routing-id/" + id + "/security/blessings");
  ASSERT_TRUE(b.ok());
  // The name SetUp gave the principal's default blessing.
  EXPECT_EQ(*b->Get<std::string>(), "srv");

  // A call that reaches the method is recorded.
  impl_->release->Close();
  auto c = callWait();
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  ASSERT_FALSE(resp.Error) << resp.Error.ToString();
  EXPECT_TRUE(stats::Value("rpc/server/routing-id/" + id + "/methods/Wait/latency-ms").ok());

  cancel_();
  srv_->Closed()->Wait();
  EXPECT_TRUE(serverKeys().empty());
  yrpc::ServerStatus st = srv_->Status();
  EXPECT_EQ(st.State, yrpc::ServerState::Stopped);
  // A stopped server has no further change to announce, so its status carries no signal; a loop
  // that waits on Dirty has to look at the state first.
  EXPECT_EQ(st.Dirty, nullptr);
}

// A call still running when the lame-duck period ends has its context
// cancelled; the server reports Closed only after it has returned.
TEST_F(ServerTest, LameDuckCancelsTheCallsLeft) {
  // With a limit of zero the calls are cancelled as soon as the stop begins, with 1 ms after a
  // short wait; the caller must see the same outcome.
  for (base::Duration limit : {base::Duration(), base::Millisecond}) {
    SCOPED_TRACE(limit.Nanoseconds());
    // Each round needs a fresh context, since the round before it cancelled its own and a server
    // on that context would be told to stop at once.
    SetUp();
    start({std::make_shared<options::LameDuckTimeout>(limit)});
    auto c = callWait();
    // The call must be inside the method before the cancel, or the stop might find no call left to
    // cancel.
    ASSERT_TRUE(testing::recvWithin(impl_->entered, "the call to enter the method"));
    cancel_();
    ASSERT_TRUE(testing::waitWithin(srv_->Closed(), "the server to close after the lame duck"));
    yrpc::Response resp;
    ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
    EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.Canceled") << resp.Error.ToString();
    // Lets go of everything tied to this round's server. The service is replaced too, so that the
    // next round starts with its own entered and release.
    caller_.reset();
    srv_.reset();
    impl_ = std::make_shared<testing::serviceImpl>();
  }
}

// Within the lame-duck period a call finishes normally with its context
// intact, while the server reports Stopping.
TEST_F(ServerTest, LameDuckLetsCallsFinish) {
  // An hour is far beyond any wait in the test, so the server can close in time only because its
  // call finished.
  start({std::make_shared<options::LameDuckTimeout>(base::Hour)});
  auto c = callWait();
  ASSERT_TRUE(testing::recvWithin(impl_->entered, "the call to enter the method"));
  yrpc::ServerStatus st = srv_->Status();
  EXPECT_EQ(st.State, yrpc::ServerState::Active);
  cancel_();
  // The stop runs in the background, so the state may still be Active right after the cancel.
  // Dirty announces some change of the status, not necessarily this one, hence the new Status and
  // the new signal in each turn.
  while (st.State == yrpc::ServerState::Active) {
    ASSERT_TRUE(testing::waitWithin(st.Dirty, "the server's status to leave Active"));
    st = srv_->Status();
  }
  EXPECT_EQ(st.State, yrpc::ServerState::Stopping);
  // The call is still held in its method, and the server must not report itself closed before it
  // returns.
  EXPECT_FALSE(srv_->Closed()->Closed());
  impl_->release->Close();
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_FALSE(resp.Error) << resp.Error.ToString();
  ASSERT_TRUE(testing::waitWithin(srv_->Closed(), "the server to close once its call finished"));
  EXPECT_EQ(srv_->Status().State, yrpc::ServerState::Stopped);
}

TEST_F(ServerTest, CreationFailures) {
  struct Case {
    std::string name;
    std::string serverName;
    yrpc::ServerOpts opts;
    std::string wantText;  // of the wrapped error
  };
  // All the cases share the BadArg ID, so the text is what tells them apart. The second has a
  // valid peer list, which leaves the publishing name as the only reason to refuse it.
  const std::vector<Case> cases = {
      {"empty server peers",
       "",
       {std::make_shared<options::ServerPeers>(std::vector<security::BlessingPattern>{})},
       "no peers are authorized"},
      {"server peers with a name",
       "pub",
       {std::make_shared<options::ServerPeers>(
           std::vector<security::BlessingPattern>{security::BlessingPattern("a")})},
       "not supported for servers that publish"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    NewServerResult r =
        WithNewServer(ctx_, tc.serverName, yrpc::ObjectOf(servetest::ServiceServer(impl_)), nullptr,
                      nullptr, tc.opts);
    EXPECT_EQ(r.server, nullptr);
    EXPECT_EQ(yerror::IDOf(r.err), "yx/y42/yerror.BadArg");
    EXPECT_NE(r.err.ToString().find(tc.wantText), std::string::npos) << r.err.ToString();
  }
  // An empty object gives the server nothing to serve, which is a bad argument too.
  NewServerResult none = WithNewServer(ctx_, "", yrpc::Object(), nullptr, nullptr, {});
  EXPECT_EQ(yerror::IDOf(none.err), "yx/y42/yerror.BadArg");
  // A refused creation must leave no statistics behind.
  EXPECT_EQ(serverKeys(), std::vector<std::string>{});
}

// A task of the server that finds no thread refuses the creation with the
// reason; what had started is stopped, and the next server is served.
TEST_F(ServerTest, ARefusedTaskRefusesTheServer) {
  yrpc::ListenSpec spec;
  // Naming a proxy makes the server start its "rpc-proxy" task, which the loop below needs in
  // order to refuse it.
  spec.Proxy = "nowhere/proxy";
  ctx_ = ::y42::WithListenSpec(ctx_, spec);
  for (const char* task :
       {"rpc-pubstatus", "rpc-proxy", "rpc-endpoints", "rpc-accept", "rpc-stop"}) {
    SCOPED_TRACE(task);
    base::FailTaskStartsForTest(1, task);
    NewServerResult r = WithNewServer(ctx_, "", yrpc::ObjectOf(servetest::ServiceServer(impl_)),
                                      std::make_shared<allowAll>(), nullptr, {});
    // Cleared before the checks, so the setting cannot reach tasks started later.
    base::FailTaskStartsForTest(0);
    EXPECT_EQ(r.server, nullptr);
    EXPECT_NE(r.err.ToString().find(task), std::string::npos) << r.err.ToString();
    EXPECT_EQ(serverKeys(), std::vector<std::string>{});
    // There is no server whose Closed could be awaited, so the manager that the factory stored
    // shows that the cleanup is complete.
    ASSERT_TRUE(testing::waitWithin(mgr_->Closed(), "the refused server's manager to close"));
  }
  // Uses the same context as the five refused servers, so it also shows that a refusal does not
  // cancel the context it was given.
  start({});
  impl_->release->Close();
  yrpc::Response resp;
  auto c = callWait();
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_FALSE(resp.Error) << resp.Error.ToString();
}

// Without a thread to time the lame duck with, the stop cancels the calls
// left at once instead of waiting for them for ever.
TEST_F(ServerTest, AStopWithoutAThreadCancelsTheCallsLeft) {
  start({std::make_shared<options::LameDuckTimeout>(base::Hour)});
  auto c = callWait();
  ASSERT_TRUE(testing::recvWithin(impl_->entered, "the call to enter the method"));
  base::FailTaskStartsForTest(1, "rpc-stopwait");
  cancel_();
  // The result is kept and the task failure cleared before the assertion: a failing ASSERT returns
  // from the test and would leave the setting on for the tests after it.
  bool closed = testing::waitWithin(srv_->Closed(), "the stop without its waiting task");
  base::FailTaskStartsForTest(0);
  ASSERT_TRUE(closed);
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  // The lame-duck limit is an hour, so a cancelled call here means that the limit was skipped, not
  // reached.
  EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.Canceled") << resp.Error.ToString();
}

// A proxy that cannot be reached is retried in the background; it neither
// fails the creation nor holds up the stop.
TEST_F(ServerTest, AnUnreachableProxyDoesNotHoldUpTheStop) {
  yrpc::ListenSpec spec;
  spec.Proxy = "nowhere/proxy";
  spec.Addrs.push_back({"tcp", ""});  // skipped: no listener, no task
  ctx_ = ::y42::WithListenSpec(ctx_, spec);
  start({});
  EXPECT_TRUE(srv_->Status().ListenErrors.empty());
  base::Result<stats::StatsValue> ls =
      stats::Value("rpc/server/routing-id/" + serverKeys()[0].substr(0, 32) + "/listenspec");
  ASSERT_TRUE(ls.ok());
  EXPECT_EQ(*ls->Get<std::string>(), "(\"tcp\", \"\") proxy(nowhere/proxy)");
  cancel_();
  EXPECT_TRUE(testing::waitWithin(srv_->Closed(), "the stop while a proxy is retried"));
}

::y42::naming::Endpoint endpoint(std::string protocol, std::string address) {
  ::y42::naming::Endpoint ep;
  ep.Protocol = std::move(protocol);
  ep.Address = std::move(address);
  return ep;
}

TEST_F(ServerTest, StatusListsAnIPv4EndpointFirst) {
  // Kept in the order of their text, which puts both IPv6 ones first.
  endpoints_ = {endpoint("tcp", "[::1]:1"), endpoint("tcp", "[::2]:2"),
                endpoint("wsh", "127.0.0.1:3")};
  start({});
  // The wanted endpoint is last in the manager's order, so finding it in front shows that Status
  // moved it. The order of the two IPv6 endpoints is left open.
  std::vector<::y42::naming::Endpoint> eps = srv_->Status().Endpoints;
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].Address, "127.0.0.1:3");
}

// The publisher gets every endpoint but the connection-bound "bidi" ones,
// which Status still lists.
TEST_F(ServerTest, BidiEndpointsAreNeverPublished) {
  auto ns = std::make_shared<::x::ref::lib::publisher::testutil::fakeNamespace>();
  // The namespace must be in the context before start, because the server begins to publish its
  // name while it is being created.
  ctx_ = ::y42::WithNamespace(ctx_, ns);
  endpoints_ = {endpoint("tcp", "127.0.0.1:3"), endpoint("bidi", "")};
  start({}, "apps/srv");
  yrpc::ServerStatus st = srv_->Status();
  EXPECT_EQ(st.Endpoints.size(), 2u);
  std::vector<std::string> published;
  for (const auto& e : st.PublisherStatus) published.push_back(e.Name + " " + e.Server);
  // One name and two endpoints give a single entry: the "tcp" endpoint is published under the name
  // and the "bidi" one is left out.
  EXPECT_EQ(published, std::vector<std::string>{"apps/srv " + endpoints_[0].String()});
}

TEST_F(ServerTest, AddNameRefusesTheEmptyName) {
  start({});
  EXPECT_EQ(yerror::IDOf(srv_->AddName("")), "yx/y42/yerror.BadArg");
  EXPECT_FALSE(srv_->AddName("apps/x"));
  // Removing a name that was never added has no result to check; it only has to return.
  srv_->RemoveName("never/added");
}

TEST(MayBeIPv6Test, Addresses) {
  struct Case {
    std::string addr;
    bool want;
  };
  // An IPv4 address mapped into IPv6 counts as IPv4, and a zone such as "%eth0" does not hide an
  // IPv6 address. The last two are not in host:port form: "::1" without brackets and port gives
  // false although it is IPv6 text.
  const std::vector<Case> cases = {
      {"127.0.0.1:80", false},
      {"[::1]:80", true},
      {"[::ffff:1.2.3.4]:1", false},
      {"[fe80::1%eth0]:9", true},
      {"host:80", false},
      {"nocolon", false},
      {"::1", false},
  };
  for (const Case& tc : cases) {
    ::y42::naming::Endpoint ep;
    ep.Protocol = "tcp";
    ep.Address = tc.addr;
    EXPECT_EQ(mayBeIPv6(ep), tc.want) << tc.addr;
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
