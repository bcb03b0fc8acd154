// Serving calls on in-memory flows: the accept loop, the request, lookup,
// authorization, arguments, streams and the answers a caller gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/select.h"
#include "x/ref/lib/flags/ytrace_flags.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server_internal.h"
#include "x/ref/runtime/internal/rpc/server_testutil.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "x/ref/runtime/internal/ytrace/ytrace.h"
#include "y42/rpc/errors.h"
#include "y42/runtime.h"
#include "y42/security/access/access.h"
#include "y42/security/authorizer.h"
#include "y42/security/security_testutil.h"
#include "y42/uniqueid/uniqueid.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace stest = ::y42::security::testing;
namespace access = ::y42::security::access;
namespace ydl = ::y42::ydl;
namespace stats = ::x::ref::lib::stats;

// Records the suffixes it is asked for and serves the echoer at every
// suffix but "none" (no object) and "broken" (a lookup error).
class recordingDispatcher final : public yrpc::Dispatcher {
 public:
  explicit recordingDispatcher(std::shared_ptr<testing::serviceImpl> impl)
      : impl_(std::move(impl)) {}
  base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
      const context::Ptr& ctx, const std::string& suffix) const override {
    seen.TrySend(suffix);
    if (suffix == "none") return std::make_pair(yrpc::Object(), nullptr);
    if (suffix == "broken") return yerror::ErrBadState.New(ctx, std::string("broken"));
    auto allow = std::const_pointer_cast<security::Authorizer>(security::AllowEveryone());
    return std::make_pair(yrpc::ObjectOf(servetest::ServiceServer(impl_)), allow);
  }
  base::Chan<std::string> seen{1024};

 private:
  std::shared_ptr<testing::serviceImpl> impl_;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servetest::Init();
    principal_ = stest::NewPrincipal();
    ctx_ = ::y42::WithPrincipal(stest::Ctx(), principal_);
  }
  void TearDown() override { stop(); }

  // Serves with the dispatcher under a context with (or without) the
  // principal.
  void start(std::shared_ptr<yrpc::Dispatcher> disp, bool leaf = false, bool withPrincipal = true,
             std::shared_ptr<yrpc::Dispatcher> reserved = nullptr,
             const CallBudget& budget = CallBudget()) {
    context::Ptr base = withPrincipal ? ctx_ : stest::Ctx();
    std::tie(sctx_, cancel_) = context::WithCancel(base);
    mgr_ = std::make_shared<testing::acceptingManager>(sctx_);
    auto st = std::make_shared<serveState>();
    st->ctx = sctx_;
    st->disp = std::move(disp);
    st->isLeaf = leaf;
    st->dispReserved = std::move(reserved);
    st->types = std::make_shared<typeCache>();
    st->stats = std::make_shared<rpcStats>("servetest/" + std::to_string(++servers_));
    st->budget = budget;
    state_ = st;
    loop_ = base::Go("accept", [this] { (void)acceptLoop(sctx_, *mgr_, state_); });
    caller_ = std::make_unique<testing::rawCaller>([this](std::shared_ptr<::y42::flow::Flow> f) {
      served_.TrySend(std::dynamic_pointer_cast<testing::pipeFlow>(f));
      mgr_->Push(std::move(f));
    });
  }
  void stop() {
    if (!loop_.joinable()) return;
    caller_.reset();
    cancel_();
    loop_.Join();
  }

  static yrpc::Request req(std::string suffix, std::string method, uint64_t n) {
    yrpc::Request r;
    r.Suffix = std::move(suffix);
    r.Method = std::move(method);
    r.NumPosArgs = n;
    return r;
  }

  std::shared_ptr<security::Principal> principal_;
  context::Ptr ctx_;
  context::Ptr sctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<testing::acceptingManager> mgr_;
  std::shared_ptr<const serveState> state_;
  base::Task loop_;
  std::unique_ptr<testing::rawCaller> caller_;
  // The server's end of every flow the caller opened, the type flow first.
  base::Chan<std::shared_ptr<testing::pipeFlow>> served_{1024};
  static inline int servers_ = 0;
};

TEST_F(ServeTest, EchoAndLeadingSlashes) {
  auto impl = std::make_shared<testing::serviceImpl>();
  auto disp = std::make_shared<recordingDispatcher>(impl);
  start(disp);
  auto c = caller_->Start(req("//a/b", "Echo", 1), std::string("hi"));
  ASSERT_NE(c, nullptr);
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_FALSE(resp.Error) << resp.Error.ToString();
  EXPECT_TRUE(resp.EndStreamResults);
  ASSERT_EQ(resp.NumPosResults, 1u);
  std::string out;
  ASSERT_FALSE(c->dec->Decode(&out));
  EXPECT_EQ(out, "hi");
  EXPECT_EQ(testing::recvWithin(disp->seen, "the suffix the dispatcher was asked for"), "a/b");
}

TEST_F(ServeTest, StreamEchoesUntilTheCallerEndsIt) {
  auto impl = std::make_shared<testing::serviceImpl>();
  start(std::make_shared<recordingDispatcher>(impl));
  auto c = caller_->Start(req("s", "Hold", 0));
  for (std::string item : {"x", "y"}) {
    ASSERT_FALSE(c->enc->Encode(yrpc::Request()));
    ASSERT_FALSE(c->enc->Encode(item));
    yrpc::Response hdr;
    ASSERT_FALSE(c->dec->Decode(&hdr));
    EXPECT_FALSE(hdr.EndStreamResults);
    std::string back;
    ASSERT_FALSE(c->dec->Decode(&back));
    EXPECT_EQ(back, item);
  }
  yrpc::Request end;
  end.EndStreamArgs = true;
  ASSERT_FALSE(c->enc->Encode(end));
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  ASSERT_FALSE(resp.Error) << resp.Error.ToString();
  int64_t n = 0;
  ASSERT_FALSE(c->dec->Decode(&n));
  EXPECT_EQ(n, 2);
}

// Failures before or in the method: the error the caller gets, and whether
// the method's latency was recorded (only calls that reached the method).
TEST_F(ServeTest, FailuresReachTheCaller) {
  auto impl = std::make_shared<testing::serviceImpl>();
  start(std::make_shared<recordingDispatcher>(impl));
  struct Case {
    std::string name;
    yrpc::Request req;
    std::vector<std::string> args;
    std::vector<std::string> ids;  // the error, then its wrapped parameter
  };
  const std::vector<Case> cases = {
      {"too many arguments",
       req("a", "Echo", 2),
       {"1", "2"},
       {"yx/x/ref/runtime/internal/rpc.badNumInputArgs"}},
      {"too few arguments",
       req("a", "Echo", 0),
       {},
       {"yx/x/ref/runtime/internal/rpc.badNumInputArgs"}},
      {"unknown method", req("a", "Nope", 1), {"x"}, {"yx/y42/yerror.UnknownMethod"}},
      {"no object", req("none", "Echo", 1), {"x"}, {"yx/y42/yerror.UnknownSuffix"}},
      {"lookup error", req("broken", "Echo", 1), {"x"}, {"yx/y42/yerror.BadState"}},
      {"reserved suffix without a reserved dispatcher",
       req("__debug", "Echo", 1),
       {"x"},
       {"yx/y42/yerror.UnknownSuffix"}},
      {"the method's own error", req("a", "Fail", 0), {}, {"yx/y42/yerror.NoExist"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<testing::rawCaller::call> c = caller_->StartWith(tc.req, tc.args);
    yrpc::Response resp;
    ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
    ASSERT_TRUE(resp.Error);
    EXPECT_EQ(yerror::IDOf(resp.Error), tc.ids[0]) << resp.Error.ToString();
    EXPECT_EQ(resp.NumPosResults, 0u);
  }
  // The count mismatch says what was sent and what was wanted.
  auto c = caller_->Start(req("a", "Echo", 2), std::string("1"), std::string("2"));
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_NE(resp.Error.ToString().find("called with 2 args, want 1"), std::string::npos)
      << resp.Error.ToString();
  // Only the failing method reached Invoke.
  stats::GlobIterator it = stats::Glob(state_->stats->prefix(), "methods/*", base::Time(), false);
  std::vector<std::string> methods;
  while (it.Advance()) methods.push_back(it.Value().Key);
  EXPECT_EQ(methods, std::vector<std::string>{"methods/Fail"});
}

TEST_F(ServeTest, LeafServerRefusesSuffixes) {
  auto impl = std::make_shared<testing::serviceImpl>();
  auto disp = std::make_shared<recordingDispatcher>(impl);
  start(disp, /*leaf=*/true);
  auto c = caller_->Start(req("x/y", "Echo", 1), std::string("hi"));
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.UnknownSuffix");
  EXPECT_NE(resp.Error.ToString().find("was not expected"), std::string::npos)
      << resp.Error.ToString();
  // The leaf itself is served.
  auto ok = caller_->Start(req("", "Echo", 1), std::string("hi"));
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*ok, &resp));
  EXPECT_FALSE(resp.Error) << resp.Error.ToString();
}

TEST_F(ServeTest, GrantedBlessingsMustBeBoundToTheServer) {
  auto impl = std::make_shared<testing::serviceImpl>();
  start(std::make_shared<recordingDispatcher>(impl));
  auto other = stest::NewPrincipal();
  struct Case {
    std::string name;
    security::Blessings grant;
    std::string wantID;      // empty: success
    std::string wantResult;  // what Granted returns
  };
  security::Blessings mine = stest::BlessSelf(*principal_, "server");
  const std::vector<Case> cases = {
      {"bound to the server's key", mine, "", mine.String()},
      {"bound to another key", stest::BlessSelf(*other, "thief"), "yx/y42/yerror.NoAccess", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    yrpc::Request r = req("", "Granted", 0);
    r.GrantedBlessings = tc.grant;
    auto c = caller_->Start(r);
    yrpc::Response resp;
    ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
    if (tc.wantID.empty()) {
      ASSERT_FALSE(resp.Error) << resp.Error.ToString();
      std::string got;
      ASSERT_FALSE(c->dec->Decode(&got));
      EXPECT_EQ(got, tc.wantResult);
    } else {
      EXPECT_EQ(yerror::IDOf(resp.Error), tc.wantID);
      EXPECT_NE(resp.Error.ToString().find("not bound to this server"), std::string::npos)
          << resp.Error.ToString();
    }
  }
}

TEST_F(ServeTest, NoPrincipalRefusesEveryCall) {
  auto impl = std::make_shared<testing::serviceImpl>();
  start(std::make_shared<recordingDispatcher>(impl), false, /*withPrincipal=*/false);
  auto c = caller_->Start(req("a", "Echo", 1), std::string("hi"));
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.NoAccess") << resp.Error.ToString();
}

TEST_F(ServeTest, DefaultAuthorizerWhenTheDispatcherGivesNone) {
  // The fake flows carry no blessings, so the default policy refuses.
  class noAuth final : public yrpc::Dispatcher {
   public:
    base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
        const context::Ptr&, const std::string&) const override {
      return std::make_pair(
          yrpc::ObjectOf(servetest::ServiceServer(std::make_shared<testing::serviceImpl>())),
          nullptr);
    }
  };
  start(std::make_shared<noAuth>());
  auto c = caller_->Start(req("a", "Echo", 1), std::string("hi"));
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.NoAccess") << resp.Error.ToString();
  EXPECT_NE(resp.Error.ToString().find("not authorized to call a.Echo"), std::string::npos)
      << resp.Error.ToString();
}

// A caller the server admits to nothing is refused before anything of its
// arguments is read: one that would not decode is never decoded, a large one
// never read. An admitted caller's bad argument is still reported as such.
TEST_F(ServeTest, ArgumentsAreReadOnlyOnceTheCallIsAuthorized) {
  class choosingDispatcher final : public yrpc::Dispatcher {
   public:
    // "open" admits everyone; any other suffix gets the default policy,
    // which refuses the fake flows' callers (they carry no blessings).
    base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
        const context::Ptr&, const std::string& suffix) const override {
      auto auth = suffix == "open" ? security::AllowEveryone() : nullptr;
      return std::make_pair(
          yrpc::ObjectOf(servetest::ServiceServer(std::make_shared<testing::serviceImpl>())),
          std::const_pointer_cast<security::Authorizer>(auth));
    }
  };
  start(std::make_shared<choosingDispatcher>());
  ASSERT_TRUE(testing::recvWithin(served_, "the server's end of the type flow"));
  constexpr size_t kLarge = size_t{1} << 20;
  struct Case {
    std::string name;
    std::string suffix;
    bool large;  // else an integer where Echo takes a string
    std::string wantID;
  };
  const std::vector<Case> cases = {
      {"refused, an argument that does not decode", "closed", false, "yx/y42/yerror.NoAccess"},
      {"refused, a large argument", "closed", true, "yx/y42/yerror.NoAccess"},
      {"admitted, an argument that does not decode", "open", false,
       "yx/x/ref/runtime/internal/rpc.badInputArg"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<testing::rawCaller::call> c =
        tc.large ? caller_->Start(req(tc.suffix, "Echo", 1), std::string(kLarge, 'x'))
                 : caller_->Start(req(tc.suffix, "Echo", 1), int64_t{7});
    std::optional<std::shared_ptr<testing::pipeFlow>> theirs =
        testing::recvWithin(served_, "the server's end of the call flow");
    ASSERT_TRUE(theirs && *theirs);
    yrpc::Response resp;
    ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
    EXPECT_EQ(yerror::IDOf(resp.Error), tc.wantID) << resp.Error.ToString();
    if (tc.large) {
      // The header and what one read takes in; nowhere near the argument.
      EXPECT_LT((*theirs)->BytesRead(), kLarge / 16);
    }
  }
}

TEST_F(ServeTest, UndecodableRequestIsABadProtocol) {
  auto impl = std::make_shared<testing::serviceImpl>();
  start(std::make_shared<recordingDispatcher>(impl));
  // A string where the request record belongs.
  auto c = caller_->Start(std::string("not a request"));
  ASSERT_NE(c, nullptr);
  yrpc::Response resp;
  ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
  EXPECT_EQ(yerror::IDOf(resp.Error), "yx/y42/yerror.BadProtocol") << resp.Error.ToString();
}

// The trace collected for a caller goes back only to a caller the reserved
// dispatcher's authorizer lets call "Trace" on "__debug/ytrace".
TEST_F(ServeTest, CollectedTracesOnlyForCallersAllowedToDebug) {
  class debugTree final : public yrpc::Dispatcher {
   public:
    explicit debugTree(bool allow) : allow_(allow) {}
    base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
        const context::Ptr&, const std::string& suffix) const override {
      EXPECT_EQ(suffix, "__debug/ytrace");
      auto auth = allow_ ? security::AllowEveryone() : security::DefaultAuthorizer();
      return std::make_pair(yrpc::Object(), std::const_pointer_cast<security::Authorizer>(auth));
    }

   private:
    const bool allow_;
  };
  ::x::ref::lib::flags::YtraceFlags flags;
  flags.CacheSize = 10;
  base::Result<context::Ptr> traced = ::x::ref::runtime::internal::ytrace::Init(ctx_, flags);
  ASSERT_TRUE(traced.ok());
  ctx_ = *traced;
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    stop();
    start(std::make_shared<recordingDispatcher>(std::make_shared<testing::serviceImpl>()), false,
          true, std::make_shared<debugTree>(allow));
    yrpc::Request r = req("a", "Echo", 1);
    r.TraceRequest.TraceId = ::y42::uniqueid::Random().value();
    r.TraceRequest.SpanId = ::y42::uniqueid::Random().value();
    r.TraceRequest.Flags = ::y42::ytrace::TraceFlagsCollect;
    auto c = caller_->StartWith(r, {"hi"});
    yrpc::Response resp;
    ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
    ASSERT_FALSE(resp.Error) << resp.Error.ToString();
    if (!allow) {
      EXPECT_EQ(resp.TraceResponse.Flags, ::y42::ytrace::TraceFlags(0));
      EXPECT_TRUE(resp.TraceResponse.Trace.Spans.empty());
      continue;
    }
    EXPECT_EQ(resp.TraceResponse.Flags, ::y42::ytrace::TraceFlagsCollect);
    std::vector<std::string> names;
    for (const auto& sp : resp.TraceResponse.Trace.Spans) names.push_back(sp.Name);
    EXPECT_NE(std::find(names.begin(), names.end(), "\"a\".Echo"), names.end())
        << ::testing::PrintToString(names);
  }
}

// Many calls held open in their streams do not stop short calls from being
// served: every call has a thread of its own.
TEST_F(ServeTest, BlockedStreamsDoNotStarveShortCalls) {
  auto impl = std::make_shared<testing::serviceImpl>();
  start(std::make_shared<recordingDispatcher>(impl));
  constexpr int kHeld = 200;
  std::vector<std::unique_ptr<testing::rawCaller::call>> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(caller_->Start(req("h", "Hold", 0)));
  for (int i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(testing::recvWithin(impl->entered, "a held call to enter the method"));
  }
  // All 200 are inside the method, waiting for items; short calls still run.
  for (int i = 0; i < 20; ++i) {
    auto c = caller_->Start(req("s", "Echo", 1), std::to_string(i));
    yrpc::Response resp;
    ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
    ASSERT_FALSE(resp.Error) << resp.Error.ToString();
    std::string out;
    ASSERT_FALSE(c->dec->Decode(&out));
    EXPECT_EQ(out, std::to_string(i));
  }
  // Release the held calls: each ends its stream and gets its count.
  yrpc::Request end;
  end.EndStreamArgs = true;
  for (auto& c : held) ASSERT_FALSE(c->enc->Encode(end));
  for (auto& c : held) {
    yrpc::Response resp;
    ASSERT_FALSE(testing::rawCaller::ReadFinal(*c, &resp));
    ASSERT_FALSE(resp.Error) << resp.Error.ToString();
  }
}

// Beyond the pool's threads and queue a call is refused at once with
// tooManyCalls, which names the budget, while the calls admitted are served.
TEST_F(ServeTest, CallsBeyondTheBudgetAreRefused) {
  auto impl = std::make_shared<testing::serviceImpl>();
  CallBudget budget;
  budget.MaxCalls = 2;
  budget.MaxQueued = 1;
  start(std::make_shared<recordingDispatcher>(impl), false, true, nullptr, budget);
  constexpr int kCalls = 6;
  std::vector<std::unique_ptr<testing::rawCaller::call>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(caller_->Start(req("h", "Hold", 0)));
  for (const auto& c : calls) ASSERT_NE(c, nullptr);
  // Each call's answer is read on a thread of its own: a refused call is
  // answered at once, an admitted one once its stream ends.
  struct answer {
    size_t call = 0;
    base::Error err;
    yrpc::Response resp;
  };
  base::Chan<answer> answers(kCalls);
  std::vector<base::Task> readers;
  for (size_t i = 0; i < calls.size(); ++i) {
    readers.push_back(base::Go("read-final", [&answers, c = calls[i].get(), i] {
      answer a;
      a.call = i;
      a.err = testing::rawCaller::ReadFinal(*c, &a.resp);
      answers.Send(std::move(a));
    }));
  }
  // No stream ends before the calls have reached the pool: one that came
  // after an admitted call had ended would take its place. Every call but
  // the queued one shows, entering the method or refused.
  std::vector<answer> got;
  for (int settled = 0; settled < kCalls - budget.MaxQueued;) {
    bool late = false;
    base::Select()
        .Recv(impl->entered, [&](std::optional<bool>) { ++settled; })
        .Recv(answers,
              [&](std::optional<answer> a) {
                ++settled;
                got.push_back(std::move(*a));
              })
        .After(testing::kWaitLimit, [&] { late = true; })
        .Run();
    if (late) {
      ADD_FAILURE() << "the calls did not reach the pool: " << settled << " settled";
      break;
    }
  }
  // A refused call's flow is closed by now, so that writing to it may fail:
  // its answer tells.
  yrpc::Request end;
  end.EndStreamArgs = true;
  std::vector<bool> written;
  for (auto& c : calls) written.push_back(!c->enc->Encode(end));
  while (got.size() < calls.size()) {
    std::optional<answer> a = testing::recvWithin(answers, "the answer of an admitted call");
    if (!a) break;
    got.push_back(std::move(*a));
  }
  for (auto& c : calls) (void)c->flow->Close();
  for (base::Task& t : readers) t.Join();
  int refused = 0;
  for (const answer& a : got) {
    ASSERT_FALSE(a.err) << "call " << a.call << ": " << a.err.ToString();
    if (!a.resp.Error) {
      EXPECT_TRUE(written[a.call]) << "call " << a.call << " was served, but its flow was closed";
      continue;
    }
    ++refused;
    EXPECT_EQ(yerror::IDOf(a.resp.Error), "yx/x/ref/runtime/internal/rpc.tooManyCalls")
        << a.resp.Error.ToString();
    EXPECT_NE(a.resp.Error.ToString().find("serves 2 at once, 256 of one connection"),
              std::string::npos)
        << a.resp.Error.ToString();
  }
  // At least the three beyond the threads and the queue; the type flow's
  // thread may still have held its place for the first ones.
  EXPECT_GE(refused, kCalls - 3);
  EXPECT_LT(refused, kCalls);
}

// A flow that opens with an unknown byte is neither answered nor closed.
TEST_F(ServeTest, UnknownFlowKindIsLeftAlone) {
  auto impl = std::make_shared<testing::serviceImpl>();
  start(std::make_shared<recordingDispatcher>(impl));
  auto [mine, theirs] = testing::flowPair(caller_->conn(), caller_->conn());
  char x = 'x';
  (void)mine->Write(std::string_view(&x, 1));
  auto st = state_;
  base::Task t = base::Go("serve", [st, f = theirs] { serveFlow(f, st); });
  t.Join();
  EXPECT_FALSE(mine->Closed()->Closed());
  EXPECT_FALSE(theirs->Closed()->Closed());
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
