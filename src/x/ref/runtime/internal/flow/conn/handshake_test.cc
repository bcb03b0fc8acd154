// The accepting side's handshake against a dialer played by hand: the ways a
// peer can lie about who it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/lib/security/init.h"
#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/conn_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/runtime.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace yerror = ::y42::yerror;
using testing::AcceptAsync;
using testing::rawDialer;

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    ::x::ref::lib::security::Init();
    std::tie(root, cancel) = context::RootContext();
    actx = testing::WithNewPrincipal(root, "acceptor");
    dctx = testing::WithNewPrincipal(root, "dialer");
    octx = testing::WithNewPrincipal(root, "someone-else");
    std::tie(dt, at) = testing::TransportPair();
  }
  void TearDown() override { cancel(); }

  ::y42::security::Principal& dialer() { return *::y42::GetPrincipal(dctx); }
  ::y42::security::Blessings blessingsOf(const context::Ptr& ctx) {
    return ::y42::GetPrincipal(ctx)->BlessingStore()->Default().first;
  }
  message::OpenFlow openFlow(uint64_t id, uint64_t bkey) {
    return message::OpenFlow{.ID = id,
                             .InitialCounters = kDefaultBufferSize,
                             .BlessingsKey = bkey,
                             .DischargeKey = 0,
                             .Flags = 0,
                             .Payload = {base::SharedBytes::Copy("hi")}};
  }

  // The acceptor's side of a handshake with an honest dialer played by hand
  // (asking for mtu), over a new transport pair.
  struct Honest {
    std::unique_ptr<rawDialer> d;
    std::shared_ptr<testing::queueHandler> handler;
    base::Result<std::shared_ptr<Conn>> c = base::NewError("not connected");
  };
  Honest honest(uint64_t mtu = kDefaultMTU) {
    std::tie(dt, at) = testing::TransportPair();
    Honest h;
    auto a = AcceptAsync(actx, at);
    h.handler = a.handler;
    h.d = std::make_unique<rawDialer>(dctx, dt, false, mtu);
    base::Error err = h.d->setupErr;
    if (!err) err = h.d->sendBlessings(blessingsOf(dctx), 1);
    if (!err) err = h.d->sendAuth(dialer(), authDialerTag, 1);
    if (err) dt->Close().IgnoreError();  // the acceptor gives up too
    h.c = a.get();
    if (err) h.c = err;
    return h;
  }

  context::Ptr root, actx, dctx, octx;
  context::CancelFunc cancel;
  std::shared_ptr<testing::packetTransport> dt, at;
};

TEST_F(HandshakeTest, HonestDialerIsAccepted) {
  auto a = AcceptAsync(actx, at);
  rawDialer d(dctx, dt);
  ASSERT_TRUE(d.setupErr.ok()) << d.setupErr.ToString();
  ASSERT_TRUE(d.sendBlessings(blessingsOf(dctx), 1).ok());
  ASSERT_TRUE(d.sendAuth(dialer(), authDialerTag, 1).ok());
  base::Result<std::shared_ptr<Conn>> c = a.get();
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  EXPECT_EQ((*c)->RemoteBlessings().String(), "dialer");
  ASSERT_TRUE(d.send(openFlow(10, 1)).ok());
  std::shared_ptr<::y42::flow::Flow> f = *a.handler->flows.Recv();
  EXPECT_EQ(f->RemoteBlessings().String(), "dialer");
  EXPECT_EQ(f->ReadMsg().value(), "hi");
  // Later blessings bound to another key break the connection.
  ASSERT_TRUE(d.sendBlessings(blessingsOf(octx), 2).ok());
  ASSERT_TRUE(d.send(openFlow(12, 2)).ok());
  (*c)->Closed()->Wait();
  EXPECT_EQ(a.handler->flows.Len(), 0u);
}

TEST_F(HandshakeTest, OnlyThePeersLatestBlessingsAreKept) {
  Honest h = honest();
  ASSERT_TRUE(h.c.ok()) << h.c.error().ToString();
  rawDialer& d = *h.d;
  // A peer that keeps presenting blessings under new keys: only the latest
  // few stay, so flows may name those and no older ones.
  const uint64_t last = 1 + kMaxRemoteBlessings + 3;
  for (uint64_t k = 2; k <= last; ++k) ASSERT_TRUE(d.sendBlessings(blessingsOf(dctx), k).ok());
  const uint64_t oldestKept = last - kMaxRemoteBlessings + 1;
  ASSERT_TRUE(d.send(openFlow(10, last)).ok());
  ASSERT_TRUE(d.send(openFlow(12, oldestKept)).ok());
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<::y42::flow::Flow> f = *h.handler->flows.Recv();
    EXPECT_EQ(f->RemoteBlessings().String(), "dialer");
  }
  ASSERT_TRUE(d.send(openFlow(14, oldestKept - 1)).ok());
  EXPECT_TRUE((*h.c)->Closed()->WaitFor(30 * base::Second));
  EXPECT_EQ(h.handler->flows.Len(), 0u);
}

TEST_F(HandshakeTest, AReleaseThatCannotBeSentClosesFromTheReadLoop) {
  Honest h = honest();
  ASSERT_TRUE(h.c.ok()) << h.c.error().ToString();
  rawDialer& d = *h.d;
  // Over half a buffer of blessings, read from flow 1 by the read loop when
  // a flow names the last of them: consuming them makes a release due,
  // whose send fails. The read loop must close the connection without
  // waiting for the close to end, which waits for the read loop.
  at->failWrites = true;
  uint64_t key = 1, sent = 0;
  while (sent <= kReleaseThreshold) {
    ASSERT_TRUE(d.sendBlessings(blessingsOf(dctx), ++key).ok());
    sent += d.lastBlessingsSize;
  }
  // Within what the queue holds, so that nothing but the release ends it.
  ASSERT_LT(sent + (key - 1) * kQueuedMessageOverhead, kMaxQueuedCost);
  ASSERT_TRUE(d.send(openFlow(10, key)).ok());
  EXPECT_TRUE((*h.c)->Closed()->WaitFor(30 * base::Second)) << "the read loop waits for itself";
}

TEST_F(HandshakeTest, ThePeersMtuHasAFloor) {
  // A peer asking for tiny messages would make every byte a sealed write of
  // its own; it gets at least the smallest real link's unit.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, kDefaultMTU}, {1, kMinMTU}, {575, kMinMTU}, {576, 576}, {4096, 4096},
  };
  for (auto [asked, want] : cases) {
    Honest h = honest(asked);
    ASSERT_TRUE(h.c.ok()) << h.c.error().ToString();
    EXPECT_EQ((*h.c)->MTU(), want) << asked;
    (*h.c)->Close(actx, base::Error());
  }
}

TEST_F(HandshakeTest, LiesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(rawDialer&)> play;
    yerror::ID want;
  };
  const Case cases[] = {
      {"a flow opened before Auth with another's blessings",
       [&](rawDialer& d) {
         d.sendBlessings(blessingsOf(octx), 1).IgnoreError();
         d.send(openFlow(10, 1)).IgnoreError();
       },
       ErrUnexpectedMsg.ID},
      {"another's blessings sent before Auth",
       [&](rawDialer& d) {
         d.sendBlessings(blessingsOf(octx), 1).IgnoreError();
         d.sendBlessings(blessingsOf(dctx), 2).IgnoreError();
         d.sendAuth(dialer(), authDialerTag, 2).IgnoreError();
       },
       ErrBlessingsNotBound.ID},
      {"another's blessings with its own signature",
       [&](rawDialer& d) {
         d.sendBlessings(blessingsOf(octx), 1).IgnoreError();
         d.sendAuth(dialer(), authDialerTag, 1).IgnoreError();
       },
       ErrInvalidChannelBinding.ID},
      {"signed behind the acceptor's tag",
       [&](rawDialer& d) {
         d.sendBlessings(blessingsOf(dctx), 1).IgnoreError();
         d.sendAuth(dialer(), authAcceptorTag, 1).IgnoreError();
       },
       ErrInvalidChannelBinding.ID},
      {"an Auth naming blessings never sent",
       [&](rawDialer& d) { d.sendAuth(dialer(), authDialerTag, 5).IgnoreError(); }, ErrRecv.ID},
  };
  for (const Case& c : cases) {
    std::tie(dt, at) = testing::TransportPair();
    auto a = AcceptAsync(actx, at);
    rawDialer d(dctx, dt);
    ASSERT_TRUE(d.setupErr.ok()) << c.name;
    c.play(d);
    base::Result<std::shared_ptr<Conn>> r = a.get();
    EXPECT_EQ(yerror::IDOf(r.error()), c.want) << c.name << ": " << r.error().ToString();
    EXPECT_EQ(a.handler->flows.Len(), 0u) << c.name;
  }
}

TEST_F(HandshakeTest, ReflectedAuthIsRefused) {
  auto a = AcceptAsync(actx, at);
  rawDialer d(dctx, dt);
  ASSERT_TRUE(d.setupErr.ok()) << d.setupErr.ToString();
  // Send the acceptor's own blessings and Auth straight back.
  for (;;) {
    base::Result<message::Message> m = d.read();
    ASSERT_TRUE(m.ok()) << m.error().ToString();
    ASSERT_TRUE(d.send(*m).ok());
    if (std::holds_alternative<message::Auth>(*m)) break;
  }
  EXPECT_EQ(yerror::IDOf(a.get().error()), ErrInvalidChannelBinding.ID);
}

TEST_F(HandshakeTest, BlessingsForPatternsNeedACrypter) {
  // Nothing attaches a blessings-based crypter: an acceptor told to show
  // its blessings only to some peers cannot show them at all.
  auto a = AcceptAsync(actx, at, {"dialer"});
  rawDialer d(dctx, dt);
  ASSERT_TRUE(d.setupErr.ok()) << d.setupErr.ToString();
  base::Result<std::shared_ptr<Conn>> r = a.get();
  EXPECT_EQ(yerror::IDOf(r.error()), ErrCannotEncryptBlessings.ID);
  EXPECT_NE(r.error().ToString().find("no blessings-based crypter"), std::string::npos)
      << r.error().ToString();
}

TEST_F(HandshakeTest, SetupWithoutKeyIsRefused) {
  auto a = AcceptAsync(actx, at);
  rawDialer d(dctx, dt, /*noKey=*/true);
  base::Result<std::shared_ptr<Conn>> r = a.get();
  EXPECT_EQ(yerror::IDOf(r.error()), ErrMissingSetupOption.ID);
  EXPECT_NE(r.error().ToString().find("peerNaClPublicKey"), std::string::npos);
}

TEST_F(HandshakeTest, FirstMessageMustBeSetup) {
  auto a = AcceptAsync(actx, at);
  messagePipe mp(dt);
  ASSERT_TRUE(mp.writeMsg(dctx, message::HealthCheckRequest{}).ok());
  base::Result<std::shared_ptr<Conn>> r = a.get();
  EXPECT_EQ(yerror::IDOf(r.error()), ErrUnexpectedMsg.ID);
  EXPECT_NE(r.error().ToString().find("HealthCheckRequest"), std::string::npos);
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
