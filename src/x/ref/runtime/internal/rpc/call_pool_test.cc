#include "x/ref/runtime/internal/rpc/call_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/select.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "x/ref/runtime/internal/rpc/wire_testutil.h"

namespace x::ref::runtime::internal::rpc {
namespace {

using FlowPtr = std::shared_ptr<::y42::flow::Flow>;
using testing::fakeConn;
using testing::flowPair;
using testing::recvWithin;

// A pool whose calls run until the test closes the caller's end of their
// flow; it tells which flows entered and which were refused.
class CallPoolTest : public ::testing::Test {
 protected:
  void start(int maxCalls, int maxQueued, int perConn) {
    CallBudget b;
    b.MaxCalls = maxCalls;
    b.MaxQueued = maxQueued;
    b.MaxCallsPerConn = perConn;
    pool_ = std::make_unique<callPool>(
        b,
        [this](FlowPtr f) {
          entered_.Send(f);
          (void)f->ReadMsg();  // until the caller's end closes
        },
        [this](FlowPtr f) { refused_.Send(f); });
  }
  void TearDown() override {
    for (auto& [mine, theirs] : flows_) (void)mine->Close();
    if (pool_) pool_->Close();
  }

  // Submits a new flow of conn; returns the pool's end.
  FlowPtr submit(const std::shared_ptr<fakeConn>& conn) {
    auto [mine, theirs] = flowPair(conn, conn);
    flows_.emplace_back(mine, theirs);
    pool_->Submit(theirs);
    return theirs;
  }
  // Ends the call on the flow.
  void end(const FlowPtr& theirs) {
    for (auto& [m, t] : flows_) {
      if (t == theirs) (void)m->Close();
    }
  }
  // No flow entered without the test's asking.
  void expectNoneEntered() {
    bool closed = false;
    EXPECT_FALSE(entered_.TryRecv(&closed).has_value());
  }

  std::unique_ptr<callPool> pool_;
  base::Chan<FlowPtr> entered_{64};
  base::Chan<FlowPtr> refused_{64};
  std::vector<std::pair<FlowPtr, FlowPtr>> flows_;
};

// Calls beyond the threads wait in the queue, in order; beyond the queue
// they are refused. A queued call runs once a thread comes free, and the
// thread of a finished call serves the queue before it goes.
TEST_F(CallPoolTest, CallsBeyondThePoolQueueThenAreRefused) {
  start(/*maxCalls=*/2, /*maxQueued=*/2, /*perConn=*/100);
  auto conn = std::make_shared<fakeConn>();
  FlowPtr a = submit(conn);
  EXPECT_EQ(recvWithin(entered_, "the first call to enter"), a);
  FlowPtr b = submit(conn);
  EXPECT_EQ(recvWithin(entered_, "the second call to enter"), b);
  FlowPtr c = submit(conn);
  FlowPtr d = submit(conn);
  FlowPtr e = submit(conn);
  EXPECT_EQ(recvWithin(refused_, "the call beyond the queue to be refused"), e);
  expectNoneEntered();
  EXPECT_EQ(pool_->RunningForTesting(), 2);
  EXPECT_EQ(pool_->QueuedForTesting(), 2);

  end(a);
  EXPECT_EQ(recvWithin(entered_, "the first queued call to enter"), c);
  expectNoneEntered();
  end(b);
  EXPECT_EQ(recvWithin(entered_, "the second queued call to enter"), d);
  end(c);
  end(d);
  pool_->Close();
  EXPECT_EQ(pool_->RunningForTesting(), 0);
  EXPECT_EQ(pool_->QueuedForTesting(), 0);
}

// One connection holds at most its share: its next call is refused while
// another connection's is served, and a finished call frees its share.
TEST_F(CallPoolTest, OneConnectionHoldsAtMostItsShare) {
  start(/*maxCalls=*/10, /*maxQueued=*/10, /*perConn=*/2);
  auto greedy = std::make_shared<fakeConn>();
  auto other = std::make_shared<fakeConn>();
  FlowPtr g1 = submit(greedy);
  FlowPtr g2 = submit(greedy);
  ASSERT_TRUE(recvWithin(entered_, "the greedy connection's first call"));
  ASSERT_TRUE(recvWithin(entered_, "the greedy connection's second call"));
  FlowPtr g3 = submit(greedy);
  EXPECT_EQ(recvWithin(refused_, "the greedy connection's third call to be refused"), g3);
  FlowPtr o1 = submit(other);
  EXPECT_EQ(recvWithin(entered_, "the other connection's call"), o1);

  end(g1);
  // The count falls once the thread has let go of the call; until then a
  // new call may still be refused.
  for (;;) {
    FlowPtr g = submit(greedy);
    std::optional<FlowPtr> in, out;
    bool late = false;
    base::Select()
        .Recv(entered_, [&](std::optional<FlowPtr> v) { in = std::move(v); })
        .Recv(refused_, [&](std::optional<FlowPtr> v) { out = std::move(v); })
        .After(testing::kWaitLimit, [&] { late = true; })
        .Run();
    ASSERT_FALSE(late) << "timed out waiting for a call of the greedy connection to be taken";
    if (in) {
      EXPECT_EQ(*in, g);
      break;
    }
    EXPECT_EQ(*out, g);
  }
}

// A call whose thread cannot start is refused, and what it held is given
// back: the next call of the same connection is served.
TEST_F(CallPoolTest, ACallWithoutAThreadIsRefused) {
  start(/*maxCalls=*/1, /*maxQueued=*/1, /*perConn=*/1);
  auto conn = std::make_shared<fakeConn>();
  base::FailTaskStartsForTest(1, "rpc-call");
  FlowPtr a = submit(conn);
  EXPECT_EQ(recvWithin(refused_, "the call without a thread to be refused"), a);
  expectNoneEntered();
  EXPECT_EQ(pool_->RunningForTesting(), 0);
  FlowPtr b = submit(conn);
  EXPECT_EQ(recvWithin(entered_, "the next call to enter"), b);
  end(b);
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
