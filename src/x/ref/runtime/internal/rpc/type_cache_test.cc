#include "x/ref/runtime/internal/rpc/type_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/select.h"
#include "base/time.h"
#include "base/timer.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "x/ref/runtime/internal/rpc/wire_testutil.h"
#include "y42/context/context.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/wire.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace context = ::y42::context;
namespace yerror = ::y42::yerror;
namespace yom = ::y42::yom;
using testing::fakeConn;
using testing::flowPair;
using testing::recvWithin;

class TypeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::y42::rpc::Init();
    rpc::Init();
    std::tie(ctx_, shutdown_) = context::RootContext();
  }
  void TearDown() override { shutdown_(); }

  // What get gave, delivered from another task.
  struct Got {
    std::optional<typeCoders> coders;
    base::Error err;
  };
  static Got Outcome(base::Result<typeCoders> r) {
    if (!r.ok()) return {std::nullopt, r.error()};
    return {*r, base::Error()};
  }

  context::Ptr ctx_;
  context::CancelFunc shutdown_;
};

// Many calls reach one connection at once: exactly one is given the writer,
// the others wait for it and then share the same coders; and the coders
// work: a value written with the client's reads with the server's, its type
// having travelled on the type flow alone.
TEST_F(TypeCacheTest, OneWriterOthersWaitAndShare) {
  typeCache client, server;
  auto cconn = std::make_shared<fakeConn>();
  auto sconn = std::make_shared<fakeConn>();
  constexpr int kCalls = 8;
  base::Chan<Got> got(kCalls);
  std::atomic<int> writers{0};
  base::Chan<typeFlowWriter> granted(kCalls);
  std::vector<base::Task> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(base::Go("call", [&] {
      if (typeFlowWriter w = client.writer(cconn)) {
        ++writers;
        granted.Send(std::move(w));
      }
      got.Send(Outcome(client.get(ctx_, cconn)));
    }));
  }
  // Nobody gets past get before the writer has run.
  std::optional<typeFlowWriter> w = recvWithin(granted, "the one writer handed out");
  ASSERT_TRUE(w.has_value());
  std::optional<Got> early;
  base::Select().Recv(got, [&](std::optional<Got> g) { early = std::move(g); }).Default().Run();
  EXPECT_FALSE(early.has_value());

  auto [ctype, stype] = flowPair(cconn, sconn);
  std::atomic<int> cancels{0};
  (*w)(ctype, [&] { ++cancels; });
  // The server accepts the other end and registers it; a waiter without a
  // thread goes on then.
  base::SignalPtr ready = server.ready(sconn);
  EXPECT_FALSE(ready->Closed());
  typeFlowWriter sw = server.writer(sconn);
  ASSERT_TRUE(sw);
  sw(stype, nullptr);
  EXPECT_TRUE(ready->Closed());
  EXPECT_FALSE(server.writer(sconn)) << "a second type flow of a connection is not used";

  std::optional<typeCoders> first;
  for (int i = 0; i < kCalls; ++i) {
    std::optional<Got> g = recvWithin(got, "a waiting call to get the coders");
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(g->coders.has_value()) << g->err.ToString();
    if (!first) first = g->coders;
    EXPECT_EQ(g->coders->enc, first->enc);
    EXPECT_EQ(g->coders->dec, first->dec);
  }
  for (base::Task& t : calls) t.Join();
  EXPECT_EQ(writers.load(), 1);

  base::Result<typeCoders> sc = server.get(ctx_, sconn);
  ASSERT_TRUE(sc.ok()) << sc.error().ToString();
  auto [ccall, scall] = flowPair(cconn, sconn);
  auto enc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(ccall), first->enc);
  auto dec = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(scall), sc->dec);
  ::y42::rpc::Request req;
  req.Method = "Get";
  req.NumPosArgs = 1;
  ASSERT_FALSE(enc->Encode(req));
  ::y42::rpc::Request back;
  base::Error err = dec->Decode(&back);
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(back.Method, "Get");
  EXPECT_EQ(back.NumPosArgs, 1u);
  EXPECT_EQ(cancels.load(), 0);
}

// However the set-up of a type flow ends without one, every call waiting
// for it learns so at once, with no deadline to run out; later calls fail
// the same way and the writer is not handed out again.
TEST_F(TypeCacheTest, FailedSetUpFailsTheWaiters) {
  struct Case {
    const char* name;
    // Ends the wait, given the writer handed out.
    std::function<void(typeFlowWriter&, fakeConn&, const context::CancelFunc&)> end;
    bool canceled;  // the waiter's own context ended, not the set-up
  };
  const Case cases[] = {
      {"side channel failed", [](typeFlowWriter& w, fakeConn&, auto&) { w(nullptr, nullptr); },
       false},
      {"writer dropped uncalled",
       [](typeFlowWriter& w, fakeConn&, auto&) { typeFlowWriter gone = std::move(w); }, false},
      {"writer replaced", [](typeFlowWriter& w, fakeConn&, auto&) { w = typeFlowWriter(); }, false},
      {"connection closed", [](typeFlowWriter&, fakeConn& c, auto&) { c.close(); }, false},
      {"call's context ended", [](typeFlowWriter&, fakeConn&, auto& cancel) { cancel(); }, true},
  };
  for (const Case& c : cases) {
    typeCache cache;
    auto conn = std::make_shared<fakeConn>();
    typeFlowWriter w = cache.writer(conn);
    ASSERT_TRUE(w) << c.name;
    auto [callCtx, cancel] = context::WithCancel(ctx_);
    base::Chan<Got> got(2);
    base::Task waiter = base::Go("waiter", [&] { got.Send(Outcome(cache.get(callCtx, conn))); });
    base::Task other = base::Go("other", [&] { got.Send(Outcome(cache.get(callCtx, conn))); });
    base::SignalPtr ready = cache.ready(conn);
    EXPECT_FALSE(ready->Closed()) << c.name;
    c.end(w, *conn, cancel);
    // A waiter without a thread goes on too, unless only a call ended.
    EXPECT_EQ(ready->Closed() || cache.ready(conn)->Closed(), !c.canceled) << c.name;
    for (int i = 0; i < 2; ++i) {
      std::optional<Got> g =
          recvWithin(got, std::string(c.name) + ": a waiter to learn that no type flow comes");
      if (!g) {
        cancel();  // frees the waiters, so that they can be joined
        break;
      }
      EXPECT_FALSE(g->coders.has_value()) << c.name;
      if (c.canceled) {
        EXPECT_EQ(g->err, context::Canceled()) << c.name;
      } else {
        EXPECT_EQ(yerror::IDOf(g->err), errTypeFlowFailure.ID)
            << c.name << ": " << g->err.ToString();
      }
    }
    waiter.Join();
    other.Join();
    if (c.canceled) continue;
    EXPECT_FALSE(cache.writer(conn)) << c.name;
    base::Result<typeCoders> later = cache.get(ctx_, conn);
    ASSERT_FALSE(later.ok()) << c.name;
    EXPECT_EQ(yerror::IDOf(later.error()), errTypeFlowFailure.ID) << c.name;
  }
}

// Waits until the timer functions due now have run: the cache drops the
// entry of a connection that closed from the timer thread, in order.
void flushTimers() {
  base::SignalPtr ran = base::NewSignal();
  base::AfterFunc(base::Duration(), [ran] { ran->Close(); });
  ran->Wait();
}

// A connection that closes takes its entry with it at once: the type flow
// ends and its context is cancelled, and no writer is handed out for it
// again; the live ones keep working.
TEST_F(TypeCacheTest, AClosingConnectionDropsItsEntry) {
  typeCache cache;
  auto peer = std::make_shared<fakeConn>();
  std::atomic<int> cancels{0};
  auto withFlow = [&](const std::shared_ptr<fakeConn>& c) {
    auto [mine, theirs] = flowPair(c, peer);
    typeFlowWriter w = cache.writer(c);
    EXPECT_TRUE(w);
    w(mine, [&] { ++cancels; });
    return mine;
  };
  auto closedWithFlow = std::make_shared<fakeConn>();
  auto typeFlow = withFlow(closedWithFlow);
  auto closedFailed = std::make_shared<fakeConn>();
  cache.writer(closedFailed)(nullptr, nullptr);
  auto live = std::make_shared<fakeConn>();
  withFlow(live);
  ASSERT_TRUE(cache.get(ctx_, live).ok());
  EXPECT_EQ(cache.sizeForTesting(), 3u);

  closedWithFlow->close();
  closedFailed->close();
  flushTimers();
  EXPECT_EQ(cache.sizeForTesting(), 1u);
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(typeFlow->Closed()->Closed());
  EXPECT_FALSE(cache.writer(closedWithFlow));
  EXPECT_FALSE(cache.get(ctx_, closedWithFlow).ok());
  EXPECT_TRUE(cache.get(ctx_, live).ok());
  EXPECT_FALSE(cache.writer(live)) << "a live entry is not set up again";
}

// What a close did not take (an entry made for a connection closed
// already) goes at the 1000th writer's sweep, and again at the 2000th.
TEST_F(TypeCacheTest, SweepAtThe1000thWriterDropsClosedConnections) {
  typeCache cache;
  auto live = std::make_shared<fakeConn>();
  cache.writer(live)(nullptr, nullptr);
  auto closedOnlyAsked = [&] {
    auto c = std::make_shared<fakeConn>();  // get makes its entry; no writer
    c->close();
    EXPECT_FALSE(cache.get(ctx_, c).ok());
    return c;
  };
  auto asked = closedOnlyAsked();
  flushTimers();
  EXPECT_EQ(cache.sizeForTesting(), 2u);

  // 1 writer so far; up to the 999th nothing is swept.
  std::vector<std::shared_ptr<fakeConn>> fillers;
  auto fill = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      fillers.push_back(std::make_shared<fakeConn>());
      cache.writer(fillers.back())(nullptr, nullptr);
    }
  };
  fill(1, 999);
  cache.joinSweepsForTesting();
  EXPECT_EQ(cache.sizeForTesting(), 1000u);

  fill(999, 1000);  // the 1000th
  cache.joinSweepsForTesting();
  EXPECT_EQ(cache.sizeForTesting(), 1000u);  // the 1000th's entry in, the asked one out

  // And again at the 2000th.
  asked = closedOnlyAsked();
  fill(1000, 2000);
  cache.joinSweepsForTesting();
  EXPECT_EQ(cache.sizeForTesting(), 2000u);
}

// The cache ends the type flows it holds when it goes, so that their
// decoders' reading tasks end; a writer that runs after the cache went
// ends its flow itself.
TEST_F(TypeCacheTest, DestructionEndsTypeFlows) {
  auto conn = std::make_shared<fakeConn>();
  auto late = std::make_shared<fakeConn>();
  auto peer = std::make_shared<fakeConn>();
  auto [held, heldPeer] = flowPair(conn, peer);
  auto [lateFlow, latePeer] = flowPair(late, peer);
  int cancels = 0;
  typeFlowWriter lateWriter;
  {
    typeCache cache;
    cache.writer(conn)(held, [&] { ++cancels; });
    ASSERT_TRUE(cache.get(ctx_, conn).ok());
    lateWriter = cache.writer(late);
    ASSERT_TRUE(lateWriter);
  }
  EXPECT_TRUE(held->Closed()->Closed());
  EXPECT_EQ(cancels, 1);
  lateWriter(lateFlow, [&] { ++cancels; });
  EXPECT_TRUE(lateFlow->Closed()->Closed());
  EXPECT_EQ(cancels, 2);
}

// A manager whose only working operation is DialSideChannel, which gives a
// prepared answer and keeps what it was asked with.
class sideChannelManager final : public ::y42::flow::Manager {
 public:
  base::Result<std::shared_ptr<::y42::flow::Flow>> answer = base::NewError("unset");
  context::Ptr dialCtx;
  std::shared_ptr<::y42::flow::PeerAuthorizer> dialAuth;

  base::Result<std::shared_ptr<::y42::flow::Flow>> DialSideChannel(
      const context::Ptr& ctx, const ::y42::naming::Endpoint&,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration) override {
    dialCtx = ctx;
    dialAuth = std::move(auth);
    return answer;
  }
  base::Result<std::shared_ptr<::y42::flow::Flow>> Accept(const context::Ptr&) override {
    return base::NewError("unused");
  }
  base::SignalPtr Closed() const override { return base::NewSignal(); }
  base::Result<std::shared_ptr<::y42::flow::Flow>> Dial(
      const context::Ptr&, const ::y42::naming::Endpoint&,
      std::shared_ptr<::y42::flow::PeerAuthorizer>, base::Duration) override {
    return base::NewError("unused");
  }
  base::Result<std::shared_ptr<::y42::flow::Flow>> DialCached(
      const context::Ptr&, const ::y42::naming::Endpoint&,
      std::shared_ptr<::y42::flow::PeerAuthorizer>, base::Duration) override {
    return base::NewError("unused");
  }
  base::Result<base::SignalPtr> Listen(const context::Ptr&, const std::string&,
                                       const std::string&) override {
    return base::NewError("unused");
  }
  base::Result<base::SignalPtr> ProxyListen(const context::Ptr&, const std::string&,
                                            const ::y42::naming::Endpoint&) override {
    return base::NewError("unused");
  }
  ::y42::naming::RoutingID RoutingID() const override { return {}; }
  ::y42::flow::ListenStatus Status() const override { return {}; }
  void StopListening(const context::Ptr&) override {}
};

// The client's set-up of a type flow: a side channel on the call's own
// connection, marked "t", kept for as long as the cache holds it; every
// other outcome fails the connection's waiters at once and ends the side
// channel's context.
TEST_F(TypeCacheTest, OpenTypeFlow) {
  enum Outcome { kDialFails, kOtherConnection, kMarkerFails, kOpened };
  const Outcome outcomes[] = {kDialFails, kOtherConnection, kMarkerFails, kOpened};
  for (Outcome o : outcomes) {
    auto conn = std::make_shared<fakeConn>();
    auto other = std::make_shared<fakeConn>();
    auto peer = std::make_shared<fakeConn>();
    auto [call, peerCall] = flowPair(conn, peer);
    auto [side, peerSide] = flowPair(o == kOtherConnection ? other : conn, peer);
    sideChannelManager m;
    m.answer = side;
    if (o == kDialFails) m.answer = base::NewError("no side channel");
    if (o == kMarkerFails) (void)side->Close();

    context::Ptr sideCtx;
    {
      typeCache cache;
      typeFlowWriter w = cache.writer(conn);
      ASSERT_TRUE(w);
      openTypeFlow(ctx_, m, call, std::move(w));
      sideCtx = m.dialCtx;
      ASSERT_TRUE(m.dialAuth);
      base::Result<::y42::flow::PeerAuthorization> pa =
          m.dialAuth->AuthorizePeer(ctx_, {}, {}, {}, {});
      ASSERT_TRUE(pa.ok());
      EXPECT_TRUE(pa->Names.empty());
      base::Result<::y42::flow::PeerBlessings> pb = m.dialAuth->BlessingsForPeer(ctx_, {"x"});
      ASSERT_TRUE(pb.ok());
      EXPECT_TRUE(pb->Blessings.IsZero());

      auto [getCtx, cancel] = context::WithTimeout(ctx_, testing::kWaitLimit);
      base::Result<typeCoders> got = cache.get(getCtx, conn);
      EXPECT_NE(context::Err(getCtx), context::DeadlineExceeded())
          << "timed out after " << testing::kWaitLimit.String()
          << " waiting for the set-up's outcome, case " << o;
      cancel();
      EXPECT_EQ(got.ok(), o == kOpened) << o;
      EXPECT_EQ(side->Closed()->Closed(), o != kOpened && o != kDialFails) << o;
      EXPECT_EQ(static_cast<bool>(context::Err(sideCtx)), o != kOpened) << o;
      if (o == kOpened) {
        base::Result<std::string> marker = peerSide->ReadMsg();
        ASSERT_TRUE(marker.ok());
        EXPECT_EQ(*marker, "t");
      }
    }
    // The cache went with its type flow and the flow's context.
    EXPECT_TRUE(static_cast<bool>(context::Err(sideCtx))) << o;
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
