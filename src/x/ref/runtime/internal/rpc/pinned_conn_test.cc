#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/go.h"
#include "x/ref/runtime/internal/rpc/client_internal.h"
#include "x/ref/runtime/internal/rpc/client_testutil.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "y42/options/options.h"
#include "y42/rpc/errors.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace context = ::y42::context;
namespace options = ::y42::options;
namespace yerror = ::y42::yerror;
using testing::dialMode;
using testing::fakeNet;
using testing::fakeServer;
using testing::joinWithin;
using testing::recvWithin;
using testing::waitForTimersWithin;
using testing::waitWithin;

class PinnedConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::y42::rpc::Init();
    rpc::Init();
  }

  std::shared_ptr<client> NewTestClient(base::Clock* clock) {
    auto c = std::make_shared<client>(
        net_.ctx, ::y42::rpc::ClientOpts{std::make_shared<clientFlowManagerOpt>(net_.mgr),
                                         std::make_shared<clientClockOpt>(clock)});
    c->start();
    return c;
  }

  fakeNet net_;
  base::FakeClock clock_;
};

// A server that goes away is dialed again after 50, 100, 200 ms; after a
// success the delay starts again from 50 ms, and the replaced flow is closed.
TEST_F(PinnedConnTest, ReconnectDelays) {
  fakeServer* s = net_.AddServer(1);
  net_.Mount("srv", {s});
  auto c = NewTestClient(&clock_);
  // No inner retries: only the pin's own delays use the clock.
  const ::y42::rpc::CallOpts opts{std::make_shared<options::NoRetry>()};
  base::Result<std::shared_ptr<::y42::flow::PinnedConn>> pin =
      c->PinConnection(net_.ctx, "srv", opts);
  ASSERT_TRUE(pin.ok()) << pin.error().ToString();
  std::shared_ptr<::y42::flow::ManagedConn> first = (*pin)->Conn();
  EXPECT_EQ(first, s->CurrentConn());
  ASSERT_TRUE(recvWithin(s->dialed, "the pin's first dial"));
  std::shared_ptr<testing::fakeFlow> firstFlow = s->ClientFlows()[0];

  // Each failed try arms the next delay; it must not fire a moment early.
  auto expectDelay = [&](base::Duration d) {
    if (!waitForTimersWithin(clock_, 1, "the reconnect delay of " + d.String())) return;
    clock_.Advance(d - base::Nanosecond);
    EXPECT_EQ(clock_.PendingTimers(), 1u) << d.String();
    clock_.Advance(base::Nanosecond);
    EXPECT_TRUE(recvWithin(s->dialed, "the try after " + d.String()));
  };
  s->SetDial(dialMode::fail, errPeerAuthorizeFailed.New(nullptr, "b", base::NewError("no")));
  s->DropConn();
  ASSERT_TRUE(recvWithin(s->dialed, "the try that follows the close at once"));
  expectDelay(50 * base::Millisecond);
  expectDelay(100 * base::Millisecond);
  s->SetDial(dialMode::connect);
  expectDelay(200 * base::Millisecond);  // this try connects
  EXPECT_TRUE(waitWithin(firstFlow->Closed(), "the replaced pinned flow to close"));
  // The new connection is pinned; dropping it starts again from 50 ms.
  EXPECT_NE((*pin)->Conn(), first);
  EXPECT_EQ((*pin)->Conn(), s->CurrentConn());
  s->SetDial(dialMode::fail, errPeerAuthorizeFailed.New(nullptr, "b", base::NewError("no")));
  s->DropConn();
  EXPECT_TRUE(recvWithin(s->dialed, "the try that follows the second close"));
  expectDelay(50 * base::Millisecond);

  (*pin)->Unpin();
  c->Close();
}

// Close returns only once every pin has been released; Unpin closes the
// pinned flow, and Conn still answers the last connection.
TEST_F(PinnedConnTest, CloseWaitsForUnpin) {
  fakeServer* s = net_.AddServer(1);
  net_.Mount("srv", {s});
  auto c = NewTestClient(&clock_);
  auto pin = c->PinConnection(net_.ctx, "srv", {});
  ASSERT_TRUE(pin.ok()) << pin.error().ToString();
  std::shared_ptr<testing::fakeFlow> flow = s->ClientFlows()[0];
  base::Task closer = base::Go("closer", [&] { c->Close(); });
  EXPECT_TRUE(waitWithin(context::Done(c->clientCtx()), "Close to end the client's context"));
  EXPECT_FALSE(c->Closed()->Closed());
  EXPECT_FALSE(flow->Closed()->Closed());
  (*pin)->Unpin();
  EXPECT_TRUE(waitWithin(flow->Closed(), "Unpin to close the pinned flow"));
  // Nothing else can end a Close that waits for ever; the failure above
  // still names the wait.
  joinWithin(closer, c->Closed(), "Close to return after the Unpin", [] {});
  EXPECT_TRUE(c->Closed()->Closed());
  EXPECT_EQ((*pin)->Conn(), s->CurrentConn());
  // A pin asked for after the close gets nothing.
  auto late = c->PinConnection(net_.ctx, "srv", {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(yerror::IDOf(late.error()), errClientCloseAlreadyCalled.ID);
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
