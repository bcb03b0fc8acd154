// The runtime's manager, spans and tracing logger, reached the way the rest
// of the system reaches them: through y42::ytrace and context logging.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "x/ref/runtime/internal/ytrace/ytrace.h"
#include "y42/context/context.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::ytrace {
namespace {

namespace yt = ::y42::ytrace;
namespace context = ::y42::context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using y42::uniqueid::Id;

// Records the text of every line logged at error severity.
class ErrorRecorder final : public y42::logging::DiscardingLogger {
 public:
  std::vector<std::string> Take() {
    base::MutexLock l(&mu_);
    return std::exchange(errors_, {});
  }
  void DoError(const y42::logging::Site&, base::FmtArgs a) const override {
    Add(base::SprintArgs(a));
  }
  void DoErrorDepth(const y42::logging::Site&, int, base::FmtArgs a) const override {
    Add(base::SprintArgs(a));
  }
  void DoErrorf(const y42::logging::Site&, std::string_view f, base::FmtArgs a) const override {
    Add(base::SprintfArgs(f, a));
  }

 private:
  void Add(std::string s) const {
    base::MutexLock l(&mu_);
    errors_.push_back(std::move(s));
  }
  mutable base::Mutex mu_;
  mutable std::vector<std::string> errors_ GUARDED_BY(mu_);
};

class YTraceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [root, cancel] = context::RootContext();
    cancel_ = cancel;
    root_ = context::WithLogger(root, errors_);
  }
  void TearDown() override { cancel_(); }

  // A traced context: Init with the fake clock and the given options.
  context::Ptr Traced(double rate = 0, int64_t level = 0, std::string pattern = "",
                      int64_t cache = 16, y42::uniqueid::RandomGenerator* ids = nullptr) {
    StoreOptions o;
    o.clock = &clock_;
    o.ids = ids;
    base::Result<context::Ptr> ctx =
        Init(root_, lib::flags::YtraceFlags{rate, true, cache, level, std::move(pattern)}, o);
    EXPECT_TRUE(ctx.ok()) << ctx.error().ToString();
    return ctx.ok() ? *ctx : root_;
  }

  base::FakeClock clock_{base::Date(2024, 5, 1, 10, 0, 0, 0)};
  std::shared_ptr<ErrorRecorder> errors_ = std::make_shared<ErrorRecorder>();
  context::Ptr root_;
  context::CancelFunc cancel_;
};

TEST_F(YTraceManagerTest, InitFailsOnABadPattern) {
  base::Result<context::Ptr> ctx = Init(root_, lib::flags::YtraceFlags{0, true, 16, 0, "(("});
  EXPECT_FALSE(ctx.ok());
  context::Ptr traced = Traced();
  EXPECT_NE(yt::GetStore(traced), nullptr);
  EXPECT_EQ(yt::GetSpan(traced), nullptr);
  EXPECT_TRUE(yt::GetRequest(traced).YDLIsZero());
  EXPECT_TRUE(yt::GetResponse(traced).YDLIsZero());
  EXPECT_EQ(GetYTraceLevel(traced), 0);
}

TEST_F(YTraceManagerTest, NewTraceAndChildSpans) {
  context::Ptr ctx = Traced();
  auto [tctx, root] = yt::WithNewTrace(ctx);
  EXPECT_EQ(root->Name(), "");
  EXPECT_EQ(root->Parent(), root->Trace());
  EXPECT_NE(root->ID(), root->Trace());
  EXPECT_FALSE(root->Trace().YDLIsZero());
  EXPECT_EQ(yt::GetSpan(tctx), root);

  auto [cctx, child] = yt::WithNewSpan(tctx, "Get");
  EXPECT_EQ(child->Name(), "Get");
  EXPECT_EQ(child->Parent(), root->ID());
  EXPECT_EQ(child->Trace(), root->Trace());
  EXPECT_EQ(yt::GetSpan(cctx), child);
  EXPECT_EQ(yt::GetSpan(tctx), root);
  EXPECT_THAT(errors_->Take(), IsEmpty());

  // Without a current span a new trace is started, the name is not used.
  auto [nctx, fresh] = yt::WithNewSpan(ctx, "Put");
  EXPECT_THAT(errors_->Take(),
              ElementsAre("ytrace: Creating a new child span from context with no existing span."));
  EXPECT_EQ(fresh->Name(), "");
  EXPECT_EQ(fresh->Parent(), fresh->Trace());
  EXPECT_NE(fresh->Trace(), root->Trace());
}

TEST_F(YTraceManagerTest, RequestAndResponseFollowCollection) {
  context::Ptr ctx = Traced(0, 0);
  auto [tctx, root] = yt::WithNewTrace(ctx);
  auto [cctx, child] = yt::WithNewSpan(tctx, "Get");

  yt::Request req = yt::GetRequest(cctx);
  EXPECT_EQ(req, (yt::Request{child->ID(), root->Trace(), 0, 0}));
  EXPECT_TRUE(yt::GetResponse(cctx).YDLIsZero());

  yt::GetStore(cctx)->ForceCollect(root->Trace(), 2);
  child->Annotate("now");
  req = yt::GetRequest(cctx);
  EXPECT_EQ(req, (yt::Request{child->ID(), root->Trace(), yt::TraceFlagsCollect, 2}));
  yt::Response resp = yt::GetResponse(cctx);
  EXPECT_EQ(resp.Flags, yt::TraceFlagsCollect);
  EXPECT_EQ(resp.Trace.Id, root->Trace());
  ASSERT_EQ(resp.Trace.Spans.size(), 1u);
  EXPECT_EQ(resp.Trace.Spans[0].Id, child->ID());
}

// A served request continues the caller's trace below the caller's span; a
// request that asks for collection makes the callee collect at the caller's
// level before the span starts. Sampling does not apply to it.
TEST_F(YTraceManagerTest, ContinuedTrace) {
  context::Ptr ctx = Traced(1, 1);
  Id trace{}, caller{};
  trace[0] = 7;
  caller[0] = 8;

  auto [uctx, uncollected] = yt::WithContinuedTrace(ctx, "Serve", yt::Request{caller, trace, 0, 0});
  EXPECT_EQ(uncollected->Parent(), caller);
  EXPECT_EQ(uncollected->Trace(), trace);
  EXPECT_EQ(uncollected->Name(), "Serve");
  EXPECT_EQ(yt::GetResponse(uctx).Flags, 0);

  auto [sctx, served] =
      yt::WithContinuedTrace(ctx, "Serve", yt::Request{caller, trace, yt::TraceFlagsCollect, 3});
  EXPECT_EQ(GetYTraceLevel(sctx), 3);
  std::optional<yt::TraceRecord> rec = yt::GetStore(ctx)->TraceRecord(trace);
  ASSERT_EQ(rec->Spans.size(), 1u);
  EXPECT_EQ(rec->Spans[0].Id, served->ID());

  // A trace already collected here keeps its level.
  auto [again, s2] =
      yt::WithContinuedTrace(ctx, "Serve", yt::Request{caller, trace, yt::TraceFlagsCollect, 5});
  EXPECT_EQ(GetYTraceLevel(again), 3);
}

// A caller without tracing sends the zero request. Each such request gets a
// trace of its own, its span the root (so sampling applies), and never the
// shared all-zero trace, even when the request asks for collection.
TEST_F(YTraceManagerTest, ZeroRequestStartsATraceOfItsOwn) {
  context::Ptr ctx = Traced(1);
  auto [c1, s1] = yt::WithContinuedTrace(ctx, "Serve", yt::Request{});
  auto [c2, s2] =
      yt::WithContinuedTrace(ctx, "Serve", yt::Request{Id{}, Id{}, yt::TraceFlagsCollect, 4});
  for (const yt::SpanPtr& s : {s1, s2}) {
    EXPECT_FALSE(s->Trace().YDLIsZero());
    EXPECT_EQ(s->Parent(), s->Trace());
    EXPECT_EQ(s->Name(), "Serve");
  }
  EXPECT_NE(s1->Trace(), s2->Trace());
  EXPECT_EQ(yt::GetResponse(c1).Trace.Spans.size(), 1u);
  EXPECT_EQ(yt::GetStore(ctx)->TraceRecord(Id{})->Spans.size(), 0u);
  EXPECT_EQ(GetYTraceLevel(c2), 0);  // the sampled trace's level, not the request's
}

TEST_F(YTraceManagerTest, FailingIdentifiersAreLoggedAndSpansStillWork) {
  y42::uniqueid::RandomGenerator failing(
      [](std::span<uint8_t>) { return base::NewError("no entropy"); });
  context::Ptr ctx = Traced(1, 0, "", 16, &failing);
  auto [tctx, root] = yt::WithNewTrace(ctx);
  EXPECT_THAT(errors_->Take(),
              ElementsAre("ytrace: Couldn't generate Trace Id, debug data may be lost: no entropy",
                          "ytrace: Couldn't generate Span ID, debug data may be lost: no entropy"));
  ASSERT_NE(root, nullptr);
  root->Annotate("x");
  root->Finish();
  auto [cctx, child] = yt::WithNewSpan(tctx, "Get");
  ASSERT_NE(child, nullptr);
  child->Finish();
  EXPECT_THAT(yt::GetStore(ctx)->TraceRecords(), IsEmpty());
}

// Log lines written through a traced context become annotations of its
// current span, naming the file and line of the code that logged.
class YTraceLoggerTest : public YTraceManagerTest {
 protected:
  // A context under a new trace collected at `level`, with the tracing
  // logger installed.
  context::Ptr Logged(int level) {
    context::Ptr ctx = Traced();
    auto [tctx, span] = yt::WithNewTrace(ctx);
    span_ = span;
    if (level >= 0) yt::GetStore(ctx)->ForceCollect(span->Trace(), level);
    return context::WithContextLogger(tctx, std::make_shared<YTraceLogger>());
  }
  std::vector<std::string> Annotations(const context::Ptr& ctx) {
    std::vector<std::string> out;
    std::optional<yt::TraceRecord> rec = yt::GetStore(ctx)->TraceRecord(span_->Trace());
    for (const yt::SpanRecord& r : rec->Spans) {
      for (const yt::Annotation& a : r.Annotations) out.push_back(a.Message);
    }
    return out;
  }
  static std::string At(int line, std::string_view text) {
    return base::Sprintf("manager_test.cc:%d] %s", line, text);
  }

  yt::SpanPtr span_;
};

int LogFromHelper(const context::Ptr& ctx,
                  y42::logging::Site site = y42::logging::Site::current()) {
  ctx->DoInfoDepth(site, 0, base::MakeFmtArgs("from", "helper"));
  // The compiler names the call only: a site further up is unknown.
  ctx->InfoDepth(1, "far");
  return 0;
}

TEST_F(YTraceLoggerTest, LogLinesBecomeAnnotations) {
  context::Ptr ctx = Logged(1);
  // clang-format off
  int l1 = __LINE__; ctx->Info("hello", 42, 7);
  int l2 = __LINE__; ctx->Infof("n=%d", 3);
  int l3 = __LINE__; ctx->Errorf("bad %q", "x");
  int l4 = __LINE__; ctx->VI(1)->Info("verbose");
  ctx->VI(2)->Info("too verbose");
  int l5 = __LINE__; LogFromHelper(ctx);
  // clang-format on
  EXPECT_THAT(Annotations(ctx), ElementsAre(At(l1, "hello42 7"), At(l2, "n=3"), At(l3, "bad \"x\""),
                                            At(l4, "verbose"), At(l5, "fromhelper"), "???:1] far"));
}

TEST_F(YTraceLoggerTest, VerbosityFollowsTheTraceLevel) {
  context::Ptr ctx = Logged(1);
  EXPECT_TRUE(ctx->V(0));
  EXPECT_TRUE(ctx->V(1));
  EXPECT_FALSE(ctx->V(2));
  context::Ptr uncollected = Logged(-1);
  EXPECT_TRUE(uncollected->V(0));
  EXPECT_FALSE(uncollected->V(1));
  // Without tracing at all, level 0 still holds.
  YTraceLogger logger;
  EXPECT_TRUE(logger.VDepth(root_, y42::logging::Site::current(), 0, 0));
  EXPECT_FALSE(logger.VDepth(root_, y42::logging::Site::current(), 0, 1));
}

TEST_F(YTraceLoggerTest, NothingIsRecordedWithoutASpanOrCollection) {
  context::Ptr uncollected = Logged(-1);
  uncollected->Info("dropped");
  EXPECT_THAT(yt::GetStore(uncollected)->TraceRecords(), IsEmpty());

  // A context with the logger but no span: nothing happens.
  context::Ptr no_span = context::WithContextLogger(Traced(), std::make_shared<YTraceLogger>());
  no_span->Info("dropped");
  no_span->InfoStack(false);
  EXPECT_THAT(yt::GetStore(no_span)->TraceRecords(), IsEmpty());
}

TEST_F(YTraceLoggerTest, InfoStackAnnotatesTheStackText) {
  context::Ptr ctx = Logged(0);
  ctx->InfoStack(false);
  std::vector<std::string> a = Annotations(ctx);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_THAT(a[0], HasSubstr("thread"));
  EXPECT_LE(a[0].size(), 131072u);
}

// Spans of many threads report to one store while readers copy it.
TEST_F(YTraceManagerTest, ConcurrentSpansAndReaders) {
  context::Ptr ctx = Traced(1, 0, "", 8);
  constexpr int kThreads = 4, kTraces = 50;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      for (yt::TraceRecord& r : yt::GetStore(ctx)->TraceRecords()) (void)r.Spans.size();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kTraces; ++i) {
        auto [tctx, root] = yt::WithNewTrace(ctx);
        auto [cctx, child] = yt::WithNewSpan(tctx, "work");
        child->Annotatef("step %d", i);
        (void)yt::GetResponse(cctx);
        child->Finish();
        root->Finish();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  reader.join();
  std::vector<yt::TraceRecord> all = yt::GetStore(ctx)->TraceRecords();
  EXPECT_EQ(all.size(), 8u);
  for (const yt::TraceRecord& r : all) EXPECT_EQ(r.Spans.size(), 2u);
}

}  // namespace
}  // namespace x::ref::runtime::internal::ytrace
