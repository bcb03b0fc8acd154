/*
 * Checks the tracing functions at both ends of their dispatch, then the zero test of the records.
 * With no usable manager, calls must hand back the caller's context and inert objects. With a fake
 * manager installed, one trace is followed from root span to child, through a Request, to a
 * continued span. The fixture supplies a fresh root context per test and cancels it afterwards.
 */
#include "y42/ytrace/ytrace.h"

#include <memory>

#include "gtest/gtest.h"
#include "y42/context/context.h"
#include "y42/ytrace/fake_manager_testutil.h"

namespace y42::ytrace {
namespace {

class YTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    auto [ctx, cancel] = context::RootContext();
    root_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override { cancel_(); }

  context::Ptr root_;
  context::CancelFunc cancel_;
};

// Without a manager (none installed, a null manager, or a null context)
// every operation answers with the empty implementations.
TEST_F(YTraceTest, NoManagerGivesEmptyBehaviour) {
  struct Case {
    const char* name;
    context::Ptr ctx;
  };
  const Case cases[] = {
      {"no manager", root_},
      {"null manager", WithManager(root_, nullptr)},
      {"null context", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, span] = WithNewSpan(c.ctx, "Get");
    // The very same context pointer comes back, so in the third case null goes in and null comes
    // out.
    EXPECT_EQ(ctx, c.ctx);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->Name(), "");
    EXPECT_TRUE(span->ID().YDLIsZero());
    EXPECT_TRUE(span->Parent().YDLIsZero());
    EXPECT_TRUE(span->Trace().YDLIsZero());
    span->Annotate("x");
    span->Annotatef("%d", 1);
    span->Finish();

    EXPECT_EQ(WithNewTrace(c.ctx).ctx, c.ctx);
    EXPECT_EQ(WithContinuedTrace(c.ctx, "Serve", Request{}).ctx, c.ctx);
    EXPECT_EQ(GetSpan(c.ctx)->Name(), "");

    StorePtr store = GetStore(c.ctx);
    ASSERT_NE(store, nullptr);
    uniqueid::Id some{};
    some[0] = 1;
    store->ForceCollect(some, 1);
    // The reply has the collect flag, an identifier and one span, so the empty results below can't
    // be put down to empty input.
    store->Merge(Response{TraceFlagsCollect, TraceRecord{some, {SpanRecord{}}}});
    EXPECT_TRUE(store->TraceRecords().empty());
    EXPECT_FALSE(store->TraceRecord(some).has_value());

    EXPECT_TRUE(GetRequest(c.ctx).YDLIsZero());
    EXPECT_TRUE(GetResponse(c.ctx).YDLIsZero());
  }
}

TEST_F(YTraceTest, FunctionsReachTheInstalledManager) {
  auto manager = std::make_shared<testing::FakeManager>();
  context::Ptr ctx = WithManager(root_, manager);
  // The manager's null answer passes through unchanged; the empty span stands in only when there
  // is no manager.
  EXPECT_EQ(GetSpan(ctx), nullptr);

  auto [traced, root_span] = WithNewTrace(ctx);
  EXPECT_NE(traced, ctx);
  EXPECT_EQ(GetSpan(traced), root_span);
  EXPECT_EQ(root_span->Parent(), root_span->Trace());

  auto [child_ctx, child] = WithNewSpan(traced, "Put");
  EXPECT_EQ(GetSpan(child_ctx)->Name(), "Put");
  EXPECT_EQ(child->Parent(), root_span->ID());
  EXPECT_EQ(child->Trace(), root_span->Trace());

  Request req = GetRequest(child_ctx);
  EXPECT_EQ(req.SpanId, child->ID());
  EXPECT_EQ(req.TraceId, child->Trace());

  // Starts from ctx, which has no current span, so the parent checked next can only have come from
  // req.
  auto [served, served_span] = WithContinuedTrace(ctx, "Serve", req);
  EXPECT_EQ(served_span->Parent(), child->ID());
  EXPECT_EQ(GetSpan(served)->Name(), "Serve");

  child->Annotatef("n=%d", 3);
  child->Finish();
  // The cast is unchecked and relies on FakeManager having created this span.
  auto* fake = static_cast<testing::FakeSpan*>(child.get());
  EXPECT_EQ(fake->Annotations(), std::vector<std::string>{"n=3"});
  EXPECT_EQ(fake->Finished(), 1);
}

// Needs no fixture, as nothing here is written or read through the schema.
TEST(YTraceRecordTest, ZeroRecords) {
  uniqueid::Id one{};
  one[15] = 1;
  EXPECT_TRUE(Request().YDLIsZero());
  // Fields are positional: the 1 is LogLevel, which alone makes the record non-zero.
  EXPECT_FALSE((Request{{}, {}, 0, 1}).YDLIsZero());
  EXPECT_FALSE((Request{{}, one, 0, 0}).YDLIsZero());
  EXPECT_TRUE(Response().YDLIsZero());
  EXPECT_FALSE((Response{TraceFlagsCollect, {}}).YDLIsZero());
  // A list holding one zero span still counts as non-zero: its length matters, not its contents.
  EXPECT_FALSE((Response{0, TraceRecord{{}, {SpanRecord{}}}}).YDLIsZero());
  EXPECT_TRUE(SpanRecord().YDLIsZero());
  SpanRecord ended;
  ended.End = base::FromUnix(1, 0);
  EXPECT_FALSE(ended.YDLIsZero());
  EXPECT_TRUE(Annotation().YDLIsZero());
  EXPECT_FALSE((Annotation{{}, "m"}).YDLIsZero());
}

}  // namespace
}  // namespace y42::ytrace
