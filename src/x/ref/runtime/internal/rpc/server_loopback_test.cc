// The server over loopback tcp: a real connection manager listens, a
// caller dials it through a manager of its own and speaks the call
// protocol on the flows it opens.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/select.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/conn_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/rpc/server_testutil.h"
#include "x/ref/runtime/internal/rpc/type_cache.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "x/ref/services/stats/histogram_value.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/invoker.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/authorizer.h"
#include "y42/security/blessing_pattern.h"
#include "y42/security/security_testutil.h"
#include "y42/ydlroot/signature/signature.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace stest = ::y42::security::testing;
namespace stats = ::x::ref::lib::stats;
namespace options = ::y42::options;
namespace naming = ::y42::naming;
namespace ctest = ::x::ref::runtime::internal::flow::conn::testing;
namespace yrpc = ::y42::rpc;
namespace access = ::y42::security::access;
namespace security = ::y42::security;
using ::y42::flow::Flow;
using ::y42::flow::Manager;

// Serves the service at every suffix, to everyone.
class everywhere final : public yrpc::Dispatcher {
 public:
  explicit everywhere(std::shared_ptr<testing::serviceImpl> impl) : impl_(std::move(impl)) {}
  base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
      const context::Ptr&, const std::string&) const override {
    return std::make_pair(yrpc::ObjectOf(servetest::ServiceServer(impl_)),
                          std::const_pointer_cast<security::Authorizer>(security::AllowEveryone()));
  }

 private:
  std::shared_ptr<testing::serviceImpl> impl_;
};

// Serves the service everywhere and tells `looked` each suffix it is asked
// for.
class telling final : public yrpc::Dispatcher {
 public:
  explicit telling(std::shared_ptr<testing::serviceImpl> impl) : impl_(std::move(impl)) {}
  base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
      const context::Ptr&, const std::string& suffix) const override {
    looked.TrySend(suffix);
    return std::make_pair(yrpc::ObjectOf(servetest::ServiceServer(impl_)),
                          std::const_pointer_cast<security::Authorizer>(security::AllowEveryone()));
  }
  base::Chan<std::string> looked{16};

 private:
  std::shared_ptr<testing::serviceImpl> impl_;
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servetest::Init();
    ::x::ref::lib::security::Init();
    ::x::ref::runtime::internal::flow::conn::Init();
    ::x::ref::runtime::protocols::tcp::Init();
    ::x::ref::runtime::internal::flow::manager::Init();
    std::tie(root_, cancelRoot_) = context::WithCancel(stest::Ctx());
    yrpc::ListenSpec spec;
    spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
    sctx_ = ::y42::WithListenSpec(ctest::WithNewPrincipal(root_, "server"), spec);
    std::tie(sctx_, stopServer_) = context::WithCancel(sctx_);
    cctx_ = ctest::WithNewPrincipal(root_, "client");
    clientMgr_ = flow::manager::New(cctx_, naming::NullRoutingID, nullptr, base::Duration(),
                                    base::Duration(), {});
  }
  void TearDown() override {
    caller_.reset();
    stopServer_();
    if (srv_) srv_->Closed()->Wait();
    cancelRoot_();
    clientMgr_->Closed()->Wait();
  }

  void serve(NewServerResult r) {
    ASSERT_FALSE(r.err) << r.err.ToString();
    srv_ = r.server;
    yrpc::ServerStatus st = srv_->Status();
    ASSERT_FALSE(st.Endpoints.empty());
    naming::Endpoint ep = st.Endpoints[0];
    auto mgr = clientMgr_;
    auto ctx = cctx_;
    caller_ = std::make_unique<testing::rawCaller>([mgr, ctx, ep](bool type) {
      // The type flow is a side channel of the connection the first dial
      // makes.
      std::shared_ptr<Flow> f =
          mgr->Dial(ctx, ep, std::make_shared<ctest::acceptAll>(), base::Duration()).value();
      if (!type) return f;
      (void)f->Close();
      return mgr->DialSideChannel(ctx, ep, std::make_shared<typeFlowAuthorizer>(), base::Duration())
          .value();
    });
  }

  // Serves the service at every suffix, within budget.
  void serveEverywhere(const CallBudget& budget) {
    serve(WithNewDispatchingServer(sctx_, "", std::make_shared<everywhere>(impl_), nullptr,
                                   {std::make_shared<CallBudget>(budget)}));
  }

  static yrpc::Request req(std::string suffix, std::string method, uint64_t n) {
    yrpc::Request r;
    r.Suffix = std::move(suffix);
    r.Method = std::move(method);
    r.NumPosArgs = n;
    return r;
  }

  // The final header of a call, and its one string result when it has one.
  static std::pair<yrpc::Response, std::string> finish(testing::rawCaller::call& c) {
    yrpc::Response resp;
    EXPECT_FALSE(testing::rawCaller::ReadFinal(c, &resp));
    std::string out;
    if (!resp.Error && resp.NumPosResults == 1) {
      EXPECT_FALSE(c.dec->Decode(&out));
    }
    return {resp, out};
  }

  // A working call, so that the connection and its type flow are up. A
  // tight budget may refuse or end it while the connection is set up (the
  // type flow holds a thread for a moment, and a loaded machine may pass a
  // short time allowed for a request): it is tried again until it is served.
  void warmUp() {
    const base::Time end = base::Now().Add(testing::kWaitLimit);
    for (;;) {
      auto echo = caller_->Start(req("", "Echo", 1), std::string("x"));
      yrpc::Response resp;
      std::string out;
      if (!testing::rawCaller::ReadFinal(*echo, &resp) && !resp.Error && resp.NumPosResults == 1 &&
          !echo->dec->Decode(&out)) {
        EXPECT_EQ(out, "x");
        return;
      }
      ASSERT_LT(base::Now(), end) << "no call served within " << testing::kWaitLimit.String()
                                  << ": " << resp.Error.ToString();
    }
  }

  // A connection of the test's own, whose flows it writes by hand: headers
  // made with a type encoder whose messages reach the connection's type
  // flow only when passed on, and only once the type flow is open.
  struct handConn {
    handConn(const context::Ptr& ctx, naming::Endpoint ep) : ep(std::move(ep)) {
      std::tie(mctx, stop) = context::WithCancel(ctx);
      mgr = flow::manager::New(mctx, naming::NullRoutingID, nullptr, base::Duration(),
                               base::Duration(), {});
    }
    ~handConn() {
      if (typeDec) typeDec->Stop();
      if (types) (void)types->Close();
      stop();
      mgr->Closed()->Wait();
    }
    // A flow of the connection (the first makes it) that sends bytes.
    std::shared_ptr<Flow> open(std::string_view bytes) {
      std::shared_ptr<Flow> f =
          mgr->Dial(mctx, ep, std::make_shared<ctest::acceptAll>(), base::Duration()).value();
      EXPECT_FALSE(f->Write(bytes).err);
      return f;
    }
    // The call-flow byte and a header, as a call flow carries them.
    std::string header(const yrpc::Request& r) {
      auto sink = std::make_shared<::y42::yom::StringSink>();
      EXPECT_FALSE(::y42::yom::NewEncoderWithTypeEncoder(sink, typeEnc)->Encode(r));
      return std::string(1, dataFlow) + sink->data();
    }
    // Opens the connection's type flow and reads the server's types off it.
    void openTypeFlow() {
      types =
          mgr->DialSideChannel(mctx, ep, std::make_shared<typeFlowAuthorizer>(), base::Duration())
              .value();
      ASSERT_FALSE(types->Write(std::string_view(&typeFlow, 1)).err);
      typeDec = ::y42::yom::NewTypeDecoder(std::make_shared<flowSource>(types));
      typeDec->Start();
    }
    bool passTypes() {
      std::string b = held->Take();
      return b.empty() || !types->Write(b).err;
    }
    // A call with its header and arguments sent and its types passed on.
    template <typename... Args>
    testing::rawCaller::call call(const yrpc::Request& r, const Args&... args) {
      std::shared_ptr<Flow> f = open(std::string_view(&dataFlow, 1));
      auto enc = ::y42::yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(f), typeEnc);
      EXPECT_FALSE(enc->Encode(r));
      ((void)enc->Encode(args), ...);
      EXPECT_TRUE(passTypes());
      return {f, std::move(enc),
              ::y42::yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(f), typeDec)};
    }

    const naming::Endpoint ep;
    context::Ptr mctx;
    context::CancelFunc stop;
    std::shared_ptr<Manager> mgr;
    std::shared_ptr<::y42::yom::StringSink> held = std::make_shared<::y42::yom::StringSink>();
    std::shared_ptr<::y42::yom::TypeEncoder> typeEnc = ::y42::yom::NewTypeEncoder(held);
    std::shared_ptr<Flow> types;
    std::shared_ptr<::y42::yom::TypeDecoder> typeDec;
  };

  // Flows on c that stall in their request header, opened before c's type
  // flow: at its version byte, half way through the header, one byte short
  // of it (the header's type comes once the type flow does), and whole but
  // of a type that never comes. Each waits for its connection's type flow
  // first.
  std::vector<std::shared_ptr<Flow>> stallInHeaders(handConn& c) {
    const std::string h = c.header(req("stalled", "Echo", 1));
    const std::string cuts[] = {
        h.substr(0, 2), h.substr(0, h.size() / 2), h.substr(0, h.size() - 1),
        h.substr(0, 2) + "\xFE\x03\x20" + h.substr(3),  // type id 400
    };
    std::vector<std::shared_ptr<Flow>> out;
    for (const std::string& cut : cuts) out.push_back(c.open(cut));
    return out;
  }

  // Whether the server ends f within the test's own bound.
  static bool endedByServer(const std::shared_ptr<Flow>& f, const context::Ptr& ctx) {
    context::Ptr bounded = f->SetDeadlineContext(ctx, base::Now().Add(testing::kWaitLimit));
    for (;;) {
      base::Result<std::string> m = f->ReadMsg();
      if (m.ok()) continue;  // whatever the server says before it closes
      return context::Err(bounded) != context::DeadlineExceeded();
    }
  }

  context::Ptr root_, sctx_, cctx_;
  context::CancelFunc cancelRoot_, stopServer_;
  std::shared_ptr<Manager> clientMgr_;
  std::shared_ptr<testing::serviceImpl> impl_ = std::make_shared<testing::serviceImpl>();
  std::shared_ptr<yrpc::Server> srv_;
  std::unique_ptr<testing::rawCaller> caller_;
};

TEST_F(LoopbackTest, DispatchingServer) {
  serve(WithNewDispatchingServer(sctx_, "", std::make_shared<everywhere>(impl_), nullptr, {}));
  struct Case {
    std::string name;
    yrpc::Request req;
    std::vector<std::string> args;
    std::string wantID;  // empty: success
    std::string wantOut;
  };
  auto other = stest::NewPrincipal();
  yrpc::Request stolen = req("", "Echo", 1);
  stolen.GrantedBlessings = stest::BlessSelf(*other, "thief");
  const std::vector<Case> cases = {
      {"echo", req("x", "Echo", 1), {"hi"}, "", "hi"},
      {"leading slashes are dropped", req("//a/b", "Suffix", 0), {}, "", "a/b"},
      {"argument count",
       req("x", "Echo", 2),
       {"1", "2"},
       "yx/x/ref/runtime/internal/rpc.badNumInputArgs",
       ""},
      {"a grant for another key", stolen, {"hi"}, "yx/y42/yerror.NoAccess", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<testing::rawCaller::call> c = caller_->StartWith(tc.req, tc.args);
    ASSERT_NE(c, nullptr);
    auto [resp, out] = finish(*c);
    if (tc.wantID.empty()) {
      EXPECT_FALSE(resp.Error) << resp.Error.ToString();
      EXPECT_EQ(out, tc.wantOut);
    } else {
      EXPECT_EQ(yerror::IDOf(resp.Error), tc.wantID) << resp.Error.ToString();
    }
  }

  // A reserved method is served on any name, by the reserved invoker, and
  // its latency is recorded under its own name.
  auto glob = caller_->StartWith(req("any/name", "__Glob", 1), {""});
  auto [gresp, gout] = finish(*glob);
  EXPECT_FALSE(gresp.Error) << gresp.Error.ToString();
  stats::GlobIterator it =
      stats::Glob("rpc/server/routing-id", "*/methods/__Glob/latency-ms", base::Time(), false);
  EXPECT_TRUE(it.Advance());

  // A stream both ways.
  auto c = caller_->Start(req("s", "Hold", 0));
  for (std::string item : {"a", "b", "c"}) {
    ASSERT_FALSE(c->enc->Encode(yrpc::Request()));
    ASSERT_FALSE(c->enc->Encode(item));
  }
  yrpc::Request end;
  end.EndStreamArgs = true;
  ASSERT_FALSE(c->enc->Encode(end));
  std::vector<std::string> back;
  for (;;) {
    yrpc::Response hdr;
    ASSERT_FALSE(c->dec->Decode(&hdr));
    if (hdr.EndStreamResults || hdr.Error) {
      ASSERT_FALSE(hdr.Error) << hdr.Error.ToString();
      int64_t n = 0;
      ASSERT_FALSE(c->dec->Decode(&n));
      EXPECT_EQ(n, 3);
      break;
    }
    std::string item;
    ASSERT_FALSE(c->dec->Decode(&item));
    back.push_back(item);
  }
  EXPECT_EQ(back, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(LoopbackTest, LeafServerRefusesSuffixes) {
  serve(WithNewServer(sctx_, "", yrpc::ObjectOf(servetest::ServiceServer(impl_)),
                      std::const_pointer_cast<security::Authorizer>(security::AllowEveryone()),
                      nullptr, {}));
  auto leaf = caller_->Start(req("", "Echo", 1), std::string("hi"));
  EXPECT_EQ(finish(*leaf).second, "hi");
  auto c = caller_->Start(req("a/b", "Echo", 1), std::string("hi"));
  auto [resp, out] = finish(*c);
  EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.UnknownSuffix") << resp.Error.ToString();
  EXPECT_NE(resp.Error.ToString().find("was not expected"), std::string::npos);
}

// A call still running at the end of the lame-duck period is cancelled;
// the server closes after it, and its statistics are gone.
TEST_F(LoopbackTest, LameDuckAndStatisticsAtTheStop) {
  serve(WithNewServer(sctx_, "", yrpc::ObjectOf(servetest::ServiceServer(impl_)),
                      std::const_pointer_cast<security::Authorizer>(security::AllowEveryone()),
                      nullptr, {std::make_shared<options::LameDuckTimeout>(base::Millisecond)}));
  auto echo = caller_->Start(req("", "Echo", 1), std::string("x"));
  EXPECT_EQ(finish(*echo).second, "x");
  stats::GlobIterator it =
      stats::Glob("rpc/server/routing-id", "*/methods/Echo/latency-ms", base::Time(), false);
  ASSERT_TRUE(it.Advance());
  std::string histogram = "rpc/server/routing-id/" + it.Value().Key;

  auto wait = caller_->Start(req("", "Wait", 0));
  ASSERT_TRUE(testing::recvWithin(impl_->entered, "the call to enter the method"));
  stopServer_();
  ASSERT_TRUE(testing::waitWithin(srv_->Closed(), "the server to close after the lame duck"));
  // The call had returned, cancelled, before the server reported Closed.
  EXPECT_TRUE(impl_->left.TryRecv().has_value());
  // Its connection went down with the server's manager: no success reaches
  // the caller.
  yrpc::Response resp;
  base::Error err = testing::rawCaller::ReadFinal(*wait, &resp);
  EXPECT_TRUE(err || resp.Error);
  EXPECT_EQ(yerror::IDOf(stats::Value(histogram).error()), yerror::ErrNoExist.ID);
  EXPECT_EQ(srv_->Status().State, yrpc::ServerState::Stopped);
}

class refuseAll final : public security::Authorizer {
 public:
  base::Error Authorize(const context::Ptr&, const security::Call&) const override {
    return base::NewError("no");
  }
};

// The root lists "a" and "b", each serving the service (no glob of its
// own); "hidden" serves it to nobody; nothing else is served.
class globTree final : public yrpc::Dispatcher {
 public:
  explicit globTree(std::shared_ptr<testing::serviceImpl> impl) : impl_(std::move(impl)) {}
  base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
      const context::Ptr&, const std::string& suffix) const override {
    auto allow = std::const_pointer_cast<security::Authorizer>(security::AllowEveryone());
    if (suffix.empty()) {
      std::shared_ptr<yrpc::Invoker> root = yrpc::ChildrenGlobberInvoker({"a", "b"});
      yrpc::Object o;
      o.Ptr = root;
      o.Invoker = root;
      return std::make_pair(o, allow);
    }
    if (suffix == "a" || suffix == "b") {
      return std::make_pair(yrpc::ObjectOf(servetest::ServiceServer(impl_)), allow);
    }
    if (suffix == "hidden") {
      return std::make_pair(yrpc::ObjectOf(servetest::ServiceServer(impl_)),
                            std::shared_ptr<security::Authorizer>(std::make_shared<refuseAll>()));
    }
    return std::make_pair(yrpc::Object(), nullptr);
  }

 private:
  std::shared_ptr<testing::serviceImpl> impl_;
};

// The reserved methods on every name: "__Glob" walks the served tree, its
// replies coming back as stream items before a final header without
// results; "__Signature" lists the object's interfaces and the reserved one;
// an object whose authorizer refuses the caller keeps its methods hidden.
TEST_F(LoopbackTest, ReservedMethods) {
  serve(WithNewDispatchingServer(sctx_, "", std::make_shared<globTree>(impl_), nullptr, {}));
  auto c = caller_->Start(req("", "__Glob", 1), std::string("..."));
  ASSERT_NE(c, nullptr);
  std::vector<std::string> entries;
  yrpc::Response resp;
  for (;;) {
    ASSERT_FALSE(c->dec->Decode(&resp));
    if (resp.EndStreamResults || resp.Error) break;
    naming::GlobReply reply;
    ASSERT_FALSE(c->dec->Decode(&reply));
    const auto* e = reply.Get<naming::GlobReplyEntry>();
    ASSERT_NE(e, nullptr);
    entries.push_back(e->Value.Name + (e->Value.IsLeaf ? " (leaf)" : ""));
  }
  EXPECT_FALSE(resp.Error) << resp.Error.ToString();
  EXPECT_EQ(resp.NumPosResults, 0u);
  EXPECT_EQ(entries, (std::vector<std::string>{"", "a (leaf)", "b (leaf)"}));

  auto sig = caller_->Start(req("a", "__Signature", 0));
  ASSERT_NE(sig, nullptr);
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*sig, &resp));
  ASSERT_FALSE(resp.Error) << resp.Error.ToString();
  ASSERT_EQ(resp.NumPosResults, 1u);
  std::vector<::y42::ydlroot::signature::Interface> ifaces;
  ASSERT_FALSE(sig->dec->Decode(&ifaces));
  std::vector<std::string> names;
  for (const auto& i : ifaces) names.push_back(i.PkgPath + "." + i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"yx/servetest.Service", ".__Reserved"}));

  for (const char* method : {"__Signature", "__MethodSignature"}) {
    SCOPED_TRACE(method);
    std::unique_ptr<testing::rawCaller::call> hidden =
        std::string(method) == "__Signature"
            ? caller_->Start(req("hidden", method, 0))
            : caller_->Start(req("hidden", method, 1), std::string("Echo"));
    ASSERT_NE(hidden, nullptr);
    ASSERT_FALSE(testing::rawCaller::ReadFinal(*hidden, &resp));
    EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.NoAccess") << resp.Error.ToString();
  }
}

// The arguments' types may reach the server after it has read the request
// header (they travel on the connection's type flow): the wait for them
// lasts as long as the call may, not just as long as the header's own time
// limit, whose context ends once the header is in.
TEST_F(LoopbackTest, ArgumentTypesThatComeAfterTheHeader) {
  auto disp = std::make_shared<telling>(impl_);
  serve(WithNewDispatchingServer(sctx_, "", disp, nullptr, {}));
  naming::Endpoint ep = srv_->Status().Endpoints[0];
  // A connection of its own: the fixture's caller has set up the type flow
  // of the fixture manager's connection.
  auto [mctx, stopMgr] = context::WithCancel(cctx_);
  std::shared_ptr<Manager> mgr = flow::manager::New(mctx, naming::NullRoutingID, nullptr,
                                                    base::Duration(), base::Duration(), {});
  std::shared_ptr<Flow> call =
      mgr->Dial(mctx, ep, std::make_shared<ctest::acceptAll>(), base::Duration()).value();
  std::shared_ptr<Flow> types =
      mgr->DialSideChannel(mctx, ep, std::make_shared<typeFlowAuthorizer>(), base::Duration())
          .value();
  ASSERT_FALSE(types->Write(std::string_view(&typeFlow, 1)).err);
  // Type messages collect here until the test passes them on.
  auto held = std::make_shared<::y42::yom::StringSink>();
  auto typeEnc = ::y42::yom::NewTypeEncoder(held);
  auto typeDec = ::y42::yom::NewTypeDecoder(std::make_shared<flowSource>(types));
  typeDec->Start();
  auto pass = [&] {
    std::string b = held->Take();
    return b.empty() || !types->Write(b).err;
  };

  auto enc = ::y42::yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(call), typeEnc);
  auto dec = ::y42::yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(call), typeDec);
  ASSERT_FALSE(call->Write(std::string_view(&dataFlow, 1)).err);
  ASSERT_FALSE(enc->Encode(req("late", "Echo", 1)));
  ASSERT_TRUE(pass());
  // A named string, whose type the server has not seen yet.
  ASSERT_FALSE(enc->Encode(security::BlessingPattern("hi")));
  EXPECT_EQ(testing::recvWithin(disp->looked, "the lookup once the header is in"), "late");
  ASSERT_TRUE(pass());

  testing::rawCaller::call c{call, std::move(enc), std::move(dec)};
  auto [resp, out] = finish(c);
  EXPECT_FALSE(resp.Error) << resp.Error.ToString();
  EXPECT_EQ(out, "hi");
  typeDec->Stop();
  (void)types->Close();
  (void)call->Close();
  stopMgr();
  mgr->Closed()->Wait();
}

// A caller the object's authorizer refuses gets NoAccess over real
// connections although the server never reads its large argument: the
// answer comes while the argument is still on its way, and the flow then
// ends the caller's writing.
TEST_F(LoopbackTest, ARefusedCallerGetsNoAccessBeforeItsArgumentIsRead) {
  class refusing final : public yrpc::Dispatcher {
   public:
    explicit refusing(std::shared_ptr<testing::serviceImpl> impl) : impl_(std::move(impl)) {}
    base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
        const context::Ptr&, const std::string&) const override {
      // The default policy: "client" and "server" match neither way.
      return std::make_pair(yrpc::ObjectOf(servetest::ServiceServer(impl_)), nullptr);
    }

   private:
    std::shared_ptr<testing::serviceImpl> impl_;
  };
  serve(WithNewDispatchingServer(sctx_, "", std::make_shared<refusing>(impl_), nullptr, {}));
  std::string big(size_t{8} << 20, 'x');
  // Start writes the argument on this thread until the flow ends; the
  // answer is read on the test's.
  std::unique_ptr<testing::rawCaller::call> c;
  base::SignalPtr started = base::NewSignal();
  base::Task writer = base::Go("writer", [&] {
    c = caller_->Start(req("", "Echo", 1), big);
    started->Close();
  });
  testing::joinWithin(writer, started, "the argument's writer to stop once refused", [] {});
  ASSERT_NE(c, nullptr);
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.NoAccess") << resp.Error.ToString();
}

// A flow that opens as a call and never sends its request header is ended
// once the budget's time for the header has passed; its thread goes back to
// the pool.
TEST_F(LoopbackTest, AFlowWithoutItsRequestHeaderIsEnded) {
  CallBudget budget;
  budget.RequestTimeout = 200 * base::Millisecond;
  serveEverywhere(budget);
  ASSERT_NO_FATAL_FAILURE(warmUp());

  naming::Endpoint ep = srv_->Status().Endpoints[0];
  // A flow that sends its kind and stops, and one that sends nothing at all
  // (which waits for its first bytes without a thread).
  for (std::string_view sent : {std::string_view(&dataFlow, 1), std::string_view()}) {
    SCOPED_TRACE(sent.size());
    std::shared_ptr<Flow> bare =
        clientMgr_->Dial(cctx_, ep, std::make_shared<ctest::acceptAll>(), base::Duration()).value();
    // The test's own bound on the wait for the server's end.
    context::Ptr bounded = bare->SetDeadlineContext(cctx_, base::Now().Add(testing::kWaitLimit));
    ASSERT_FALSE(bare->Write(sent).err);
    for (;;) {
      base::Result<std::string> m = bare->ReadMsg();
      if (m.ok()) continue;  // whatever the server says before it closes
      EXPECT_NE(context::Err(bounded), context::DeadlineExceeded())
          << "timed out after " << testing::kWaitLimit.String()
          << " waiting for the server to end a flow without a request header";
      break;
    }
    (void)bare->Close();
  }

  // Flows that stall part way through their header, whatever they wait
  // for, on a connection whose type flow opens after them and on one that
  // never opens it.
  handConn typed(cctx_, ep), untyped(cctx_, ep);
  std::vector<std::shared_ptr<Flow>> stalled = stallInHeaders(typed);
  typed.openTypeFlow();
  ASSERT_TRUE(typed.passTypes());
  stalled.push_back(untyped.open(untyped.header(req("", "Echo", 1))));
  for (size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(endedByServer(stalled[i], cctx_))
        << "timed out after " << testing::kWaitLimit.String()
        << " waiting for the server to end stalled flow " << i;
  }
}

// Flows that stall in their request header hold no thread of the pool while
// they wait for the rest of it, for its type or for their connection's type
// flow: with room for two calls, a call made on their connection after a
// crowd of them is served at once. (It used to wait behind the crowd for
// the time allowed for a request.)
TEST_F(LoopbackTest, FlowsThatStallInTheirRequestHeaderHoldNoCallThread) {
  CallBudget budget;
  budget.MaxCalls = 2;
  budget.MaxQueued = 64;
  budget.RequestTimeout = 10 * base::Minute;
  serveEverywhere(budget);
  handConn c(cctx_, srv_->Status().Endpoints[0]);
  // The connection's messages arrive in order: the server has the crowd,
  // twice over, before the type flow and the call.
  std::vector<std::shared_ptr<Flow>> stalled = stallInHeaders(c);
  for (auto& f : stallInHeaders(c)) stalled.push_back(std::move(f));
  c.openTypeFlow();
  testing::rawCaller::call echo = c.call(req("", "Echo", 1), std::string("y"));
  // The test's own bound on the wait for the answer.
  (void)echo.flow->SetDeadlineContext(c.mctx, base::Now().Add(testing::kWaitLimit));
  auto [resp, out] = finish(echo);
  EXPECT_FALSE(resp.Error) << resp.Error.ToString();
  EXPECT_EQ(out, "y");
  for (const auto& f : stalled) (void)f->Close();
}

// Flows that open and send nothing hold no thread of the pool while they
// wait: with room for two calls and none queued, a call made after a crowd
// of them is served (it used to be refused, the crowd holding every thread
// for the time allowed for a request).
TEST_F(LoopbackTest, FlowsThatSendNothingHoldNoCallThread) {
  CallBudget budget;
  budget.MaxCalls = 2;
  budget.MaxQueued = 0;
  budget.RequestTimeout = 10 * base::Minute;
  serveEverywhere(budget);
  ASSERT_NO_FATAL_FAILURE(warmUp());

  naming::Endpoint ep = srv_->Status().Endpoints[0];
  std::vector<std::shared_ptr<Flow>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(
        clientMgr_->Dial(cctx_, ep, std::make_shared<ctest::acceptAll>(), base::Duration())
            .value());
    // Opens the flow at the server, with nothing in it.
    ASSERT_FALSE(silent.back()->Write(std::string_view()).err);
  }
  // The connection's messages arrive in order: the server has the crowd
  // before this call.
  auto again = caller_->Start(req("", "Echo", 1), std::string("y"));
  auto [resp, out] = finish(*again);
  EXPECT_FALSE(resp.Error) << resp.Error.ToString();
  EXPECT_EQ(out, "y");
  for (const auto& f : silent) (void)f->Close();
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
