#include "x/ref/runtime/internal/flow/conn/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/go.h"
#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/conn/blessings_flow.h"
#include "x/ref/runtime/internal/flow/conn/conn_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/conn/flow.h"
#include "y42/runtime.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {

// What the tests look at inside a connection.
struct ConnTestPeer {
  static base::Error closeErr(Conn& c) {
    base::MutexLock l(&c.mu_);
    return c.closeErr_;
  }
  static size_t pendingRelease(Conn& c) {
    base::MutexLock l(&c.mu_);
    uint64_t n = 0;
    for (const auto& [id, v] : c.toRelease_) n += v;
    return n;
  }
  static uint64_t lshared(Conn& c) {
    base::MutexLock l(&c.mu_);
    return c.lshared_;
  }
  static void setShared(Conn& c, uint64_t n) {
    base::MutexLock l(&c.mu_);
    c.lshared_ = n;
  }
  static int64_t unopened(Conn& c) {
    base::MutexLock l(&c.mu_);
    return c.unopenedFlows_;
  }
  // The peer's blessings key -> its last discharge key, as c received them.
  static std::map<uint64_t, uint64_t> incomingDKeys(Conn& c) {
    base::MutexLock l(&c.blessingsFlow_->mu_);
    return c.blessingsFlow_->incoming_.dkeys;
  }
  static blessingsFlow& bflow(Conn& c) { return *c.blessingsFlow_; }
  static bool noEncrypt(flw& f) { return f.noEncrypt_.load(); }
  static uint64_t nextKey(Conn& c) {
    base::MutexLock l(&c.blessingsFlow_->mu_);
    return c.blessingsFlow_->nextKey_;
  }
  // Whether f waits in its connection's ring of writers.
  static bool waitingToWrite(Conn& c, flw& f) {
    base::MutexLock l(&c.mu_);
    return c.writers_.head(kFlowPriority) == &f || f.next != &f;
  }
  // The writer holding the turn to write (during a write: whose piece it is).
  static const writer* turnHolder(Conn& c) {
    base::MutexLock l(&c.mu_);
    return c.writers_.writing();
  }
  // Whether f's write gave up while another task wrote a piece for it.
  static bool abandoned(Conn& c, flw& f) {
    base::MutexLock l(&c.mu_);
    return f.pending_ != nullptr && f.pending_->abandoned;
  }
  // Closed when the peer next presents new blessings.
  static base::SignalPtr remoteValid(Conn& c) {
    base::MutexLock l(&c.mu_);
    return c.remoteValid_;
  }
  // Request and close deadlines, measured from now.
  static std::pair<base::Duration, base::Duration> deadlines(Conn& c) {
    base::MutexLock l(&c.mu_);
    base::Time t = c.now();
    return {c.hcstate_->requestDeadline.Sub(t), c.hcstate_->closeDeadline.Sub(t)};
  }
};

namespace {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace naming = ::y42::naming;
namespace security = ::y42::security;
namespace sectest = ::x::ref::lib::security::testing;
namespace yerror = ::y42::yerror;
using testing::Connect;
using testing::Pair;
using testing::PairOptions;

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    ::x::ref::lib::security::Init();
    std::tie(root, cancel) = context::RootContext();
    dctx = testing::WithNewPrincipal(root, "dialer");
    actx = testing::WithNewPrincipal(root, "acceptor");
  }
  void TearDown() override {
    for (auto& h : holds) h->Close();
    for (auto& p : pairs) {
      if (p.dialer) p.dialer->Close(root, base::Error());
      if (p.acceptor) p.acceptor->Close(root, base::Error());
    }
    cancel();
  }
  Pair& connect(PairOptions opts = {}) {
    pairs.push_back(Connect(dctx, actx, opts));
    return pairs.back();
  }
  // (pairs is a deque: the pairs stay where they are as more are made.)
  std::shared_ptr<::y42::flow::Flow> accept(Pair& p) { return *p.accepted->flows.Recv(); }
  std::shared_ptr<::y42::flow::Flow> dial(Pair& p, base::Duration channelTimeout = {}) {
    return p.dialer->Dial(dctx, {}, {}, p.dialer->RemoteEndpoint(), channelTimeout, false).value();
  }

  // A dialer whose default blessings carry a third party caveat, with a
  // discharge of it in its blessing store, and an endpoint of its own, so
  // that the acceptor may dial it. Its blessings refresh presents the
  // discharge right after the handshake; that refresh's writes wait at the
  // dialer's transport until hold is closed.
  struct Caveated {
    Pair* p;
    std::shared_ptr<security::Principal> discharger;
    security::Caveat caveat;
    security::Blessings blessings;
    base::SignalPtr hold;
    std::string id() const { return caveat.ThirdPartyDetails()->ID(); }
  };
  Caveated connectCaveated() {
    Caveated c;
    c.discharger = ::y42::GetPrincipal(testing::WithNewPrincipal(root, "discharger"));
    c.caveat = sectest::ThirdPartyCaveat(*c.discharger, "discharger/location");
    auto dp = ::y42::GetPrincipal(dctx);
    c.blessings = dp->BlessSelf("dialer", {c.caveat}).value();
    EXPECT_TRUE(dp->BlessingStore()->SetDefault(c.blessings).ok());
    dp->BlessingStore()->CacheDischarge(sectest::Discharge(*c.discharger, c.caveat, {}), c.caveat,
                                        {});
    c.hold = base::NewSignal();
    holds.push_back(c.hold);
    PairOptions opts;
    opts.dialHandler = std::make_shared<testing::queueHandler>();
    opts.dialLocal.Protocol = "test";
    opts.dialLocal.Address = "dialer";
    opts.dialLocal.RoutingID = naming::FixedRoutingID(0xD1A1);
    opts.dialerOnWrite = [hold = c.hold] {
      if (base::CurrentTaskName() == "conn-blessings") hold->Wait();
    };
    c.p = &connect(opts);
    return c;
  }
  // Two flows of a new pair's dialer, both known to the peer, and the order
  // in which the dialer's transport writes their pieces: by the flow holding
  // the turn, whichever task writes (a flow may write the next flow's piece
  // for it). onPiece runs at each of their pieces, with the count so far.
  struct TwoWriters {
    Pair* p = nullptr;
    std::shared_ptr<flw> a, b;
    std::function<void(const writer*, size_t)> onPiece;
    base::Mutex mu;
    std::vector<std::string> order GUARDED_BY(mu);
    ~TwoWriters() {
      if (p != nullptr) p->dialerTransport->onWrite = nullptr;
    }
    // Stops recording and returns the order.
    std::vector<std::string> done() {
      p->dialerTransport->onWrite = nullptr;
      base::MutexLock l(&mu);
      return order;
    }
  };
  std::unique_ptr<TwoWriters> twoWriters() {
    auto w = std::make_unique<TwoWriters>();
    w->p = &connect();
    if (w->p->dialErr) return nullptr;
    w->a = std::dynamic_pointer_cast<flw>(dial(*w->p));
    w->b = std::dynamic_pointer_cast<flw>(dial(*w->p));
    if (!w->a->Write("open").err.ok() || !w->b->Write("open").err.ok()) return nullptr;
    w->p->dialerTransport->onWrite = [w = w.get()] {
      const writer* holder = ConnTestPeer::turnHolder(*w->p->dialer);
      const char* name = holder == w->a.get() ? "a" : holder == w->b.get() ? "b" : nullptr;
      if (name == nullptr) return;
      size_t n;
      {
        base::MutexLock l(&w->mu);
        w->order.push_back(name);
        n = w->order.size();
      }
      if (w->onPiece) w->onPiece(holder, n);
    };
    return w;
  }
  // Makes name the dialer's default blessings and waits until p's acceptor
  // sees them.
  void presentNewDefault(Pair& p, const std::string& name) {
    auto principal = ::y42::GetPrincipal(dctx);
    base::SignalPtr changed = ConnTestPeer::remoteValid(*p.acceptor);
    ASSERT_TRUE(principal->BlessingStore()->SetDefault(principal->BlessSelf(name).value()).ok());
    while (p.acceptor->RemoteBlessings().String() != name) {
      changed->Wait();
      changed = ConnTestPeer::remoteValid(*p.acceptor);
    }
  }
  static std::vector<std::string> ids(const DischargeMap& m) {
    std::vector<std::string> out;
    for (const auto& [id, d] : m) out.push_back(id);
    return out;
  }

  context::Ptr root, dctx, actx;
  context::CancelFunc cancel;
  std::deque<Pair> pairs;
  std::vector<base::SignalPtr> holds;
};

TEST_F(ConnTest, AConnectionWhoseTasksCannotStartIsRefused) {
  {
    // A handshake needs no thread besides its connection's own task: the
    // Setup used to be sent from a second one on each side.
    base::FailTaskStartsForTest(2, "conn-setup");
    Pair& p = connect();
    base::FailTaskStartsForTest(0);
    EXPECT_TRUE(p.acceptErr.ok()) << p.acceptErr.ToString();
    EXPECT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  }
  for (const char* task : {"conn-read"}) {
    SCOPED_TRACE(task);
    base::FailTaskStartsForTest(1, task);
    Pair& p = connect();
    base::FailTaskStartsForTest(0);
    // The side that found no thread refused its connection (and the other
    // side then lost its peer, or saw it go later); the process goes on.
    const std::string why = p.acceptErr.ToString() + " " + p.dialErr.ToString();
    EXPECT_NE(why.find("cannot start thread \"" + std::string(task) + "\""), std::string::npos)
        << why;
    EXPECT_TRUE(p.acceptor == nullptr || p.dialer == nullptr);
  }
  Pair& p = connect();
  EXPECT_TRUE(p.acceptErr.ok()) << p.acceptErr.ToString();
  EXPECT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
}

TEST_F(ConnTest, FlowsPastTheBudgetAreClosedAtOnce) {
  PeerBudget saved = GetPeerBudget();
  PeerBudget b = saved;
  b.FlowsPerConn = 2;
  SetPeerBudget(b);
  Pair& p = connect();
  SetPeerBudget(saved);
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  std::vector<std::shared_ptr<::y42::flow::Flow>> in, out;
  for (int i = 0; i < 3; ++i) {
    out.push_back(dial(p));
    ASSERT_FALSE(out.back()->Write("open").err);
  }
  for (int i = 0; i < 2; ++i) in.push_back(accept(p));
  // The third flow ends, unread, as the peer opens it.
  ASSERT_TRUE(out[2]->Closed()->WaitFor(30 * base::Second));
  EXPECT_EQ(out[2]->ReadMsg().error(), base::EndOfStream());
  EXPECT_EQ(p.accepted->flows.Len(), 0u);
  // A flow that closes makes room for another.
  ASSERT_FALSE(in[0]->Close());
  EXPECT_EQ(out[0]->ReadMsg().error(), base::EndOfStream());
  out.push_back(dial(p));
  ASSERT_FALSE(out.back()->Write("again").err);
  EXPECT_EQ(accept(p)->ReadMsg().value(), "again");
}

TEST_F(ConnTest, HandshakeAtEachBindingVersion) {
  for (uint32_t v : {13u, 14u}) {
    PairOptions opts;
    opts.dialVersions = {10, v};
    Pair& p = connect(opts);
    ASSERT_TRUE(p.dialErr.ok()) << v << ": " << p.dialErr.ToString();
    ASSERT_TRUE(p.acceptErr.ok()) << v << ": " << p.acceptErr.ToString();
    EXPECT_EQ(p.dialer->CommonVersion(), v);
    EXPECT_EQ(p.acceptor->CommonVersion(), v);
    EXPECT_EQ(p.names, std::vector<std::string>{"acceptor"});
    EXPECT_EQ(p.dialer->RemoteBlessings().String(), "acceptor");
    // A dialer without a flow handler presents a nameless blessing of its key.
    EXPECT_EQ(p.acceptor->RemoteBlessings().String(), "");
    EXPECT_EQ(p.acceptor->RemoteBlessings().PublicKey()->String(),
              ::y42::GetPrincipal(dctx)->PublicKey()->String());
    EXPECT_EQ(p.dialer->RemoteEndpoint().RoutingID, testing::AcceptorRID());
    EXPECT_EQ(p.dialer->MTU(), kDefaultMTU);
    // Data flows both ways over the sealed connection.
    auto f = dial(p);
    ASSERT_TRUE(f->Write("ping").err.ok());
    auto g = accept(p);
    EXPECT_EQ(g->ReadMsg().value(), "ping");
    ASSERT_TRUE(g->Write("pong").err.ok());
    EXPECT_EQ(f->ReadMsg().value(), "pong");
  }
}

TEST_F(ConnTest, DisjointVersionRangesFailBothSides) {
  PairOptions opts;
  opts.dialVersions = {10, 11};
  opts.acceptVersions = {12, 14};
  Pair& p = connect(opts);
  EXPECT_EQ(yerror::IDOf(p.dialErr), ::y42::rpc::version::ErrNoCompatibleVersion.ID);
  EXPECT_EQ(yerror::IDOf(p.acceptErr), ::y42::rpc::version::ErrNoCompatibleVersion.ID);
  EXPECT_EQ(p.dialer, nullptr);
  EXPECT_EQ(p.acceptor, nullptr);
}

TEST_F(ConnTest, LargeMessageLeavesInPiecesOfTheUnit) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  auto f = dial(p);
  std::string msg(150000, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  ::y42::flow::IOResult w = f->Write(msg);
  ASSERT_TRUE(w.err.ok()) << w.err.ToString();
  EXPECT_EQ(w.n, msg.size());
  auto g = accept(p);
  std::string got;
  std::vector<size_t> pieces;
  while (got.size() < msg.size()) {
    std::string piece = g->ReadMsg().value();
    pieces.push_back(piece.size());
    got += piece;
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{65536, 65536, 18928}));
  EXPECT_EQ(got, msg);
}

TEST_F(ConnTest, CreditIsReleasedPastHalfTheBuffer) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  auto f = dial(p);
  ASSERT_TRUE(f->Write(std::string(600000, 'x')).err.ok());
  // The dialed flow borrowed shared credit for all of it.
  EXPECT_EQ(ConnTestPeer::lshared(*p.dialer), kDefaultBufferSize - 600000);
  auto g = accept(p);
  std::vector<char> buf(65536);
  size_t read = 0;
  while (read < kReleaseThreshold) {
    size_t want = std::min(buf.size(), kReleaseThreshold - read);
    read += g->Read(std::span<char>(buf.data(), want)).n;
  }
  // Exactly half is pending: nothing released yet.
  EXPECT_GT(ConnTestPeer::pendingRelease(*p.acceptor), 0u);
  EXPECT_EQ(g->Read(std::span<char>(buf.data(), 1)).n, 1u);
  EXPECT_EQ(ConnTestPeer::pendingRelease(*p.acceptor), 0u);
  // The Release reached the dialer before this reply: the borrowed credit
  // came back and the rest is the flow's own.
  ASSERT_TRUE(g->Write("reply").err.ok());
  EXPECT_EQ(f->ReadMsg().value(), "reply");
  EXPECT_EQ(ConnTestPeer::lshared(*p.dialer), kDefaultBufferSize);
}

TEST_F(ConnTest, CreditLentToAClosedFlowComesBack) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  auto f = dial(p);
  ASSERT_TRUE(f->Write(std::string(300, 'x')).err.ok());
  ASSERT_TRUE(f->Close().ok());
  // Closed here before the peer returned any credit: it stays lent.
  EXPECT_EQ(ConnTestPeer::lshared(*p.dialer), kDefaultBufferSize - 300);
  auto g = accept(p);
  EXPECT_EQ(g->ReadMsg().value().size(), 300u);
  EXPECT_EQ(g->ReadMsg().error(), base::EndOfStream());
  // The peer's next Release names the closed flow too: what was lent to it
  // comes back along with what the new flow borrowed.
  auto probe = dial(p);
  ASSERT_TRUE(probe->Write(std::string(600000, 'y')).err.ok());
  auto h = accept(p);
  std::vector<char> buf(65536);
  for (size_t read = 0; read < 600000;) read += h->Read(buf).n;
  ASSERT_TRUE(h->Write("back").err.ok());
  EXPECT_EQ(probe->ReadMsg().value(), "back");
  EXPECT_EQ(ConnTestPeer::lshared(*p.dialer), kDefaultBufferSize);
}

TEST_F(ConnTest, PeerIgnoringCreditGetsCounterOverflow) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  // A dialer that believes it may send 4 MiB unacknowledged.
  ConnTestPeer::setShared(*p.dialer, 4 * kDefaultBufferSize);
  auto f = dial(p);
  f->Write(std::string(2 * kDefaultBufferSize, 'x')).err.IgnoreError();
  p.acceptor->Closed()->Wait();
  EXPECT_EQ(yerror::IDOf(ConnTestPeer::closeErr(*p.acceptor)), ErrCounterOverflow.ID);
  p.dialer->Closed()->Wait();
  EXPECT_EQ(yerror::IDOf(ConnTestPeer::closeErr(*p.dialer)), ErrRemoteError.ID);
}

TEST_F(ConnTest, WritersOfLargeMessagesTakeTurns) {
  std::unique_ptr<TwoWriters> w = twoWriters();
  ASSERT_NE(w, nullptr);
  base::SignalPtr aWriting = base::NewSignal(), bWaiting = base::NewSignal();
  w->onPiece = [&](const writer*, size_t n) {
    if (n == 1) {
      // a's first piece is on its way; let b queue up behind it.
      aWriting->Close();
      bWaiting->Wait();
    }
  };
  std::string big(3 * 65536, 'x');
  base::Task ta = base::Go("writer-a", [&] { EXPECT_EQ(w->a->Write(big).n, big.size()); });
  aWriting->Wait();
  base::Task tb = base::Go("writer-b", [&] { EXPECT_EQ(w->b->Write(big).n, big.size()); });
  while (!ConnTestPeer::waitingToWrite(*w->p->dialer, *w->b)) std::this_thread::yield();
  bWaiting->Close();
  ta.Join();
  tb.Join();
  EXPECT_EQ(w->done(), (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
  // Every byte arrives, in order, on its own flow.
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<::y42::flow::Flow> in = accept(*w->p);
    std::string got;
    while (got.size() < 4 + big.size()) {
      base::Result<std::string> m = in->ReadMsg();
      ASSERT_TRUE(m.ok()) << m.error().ToString();
      got += *m;
    }
    EXPECT_EQ(got, "open" + big);
  }
}

TEST_F(ConnTest, AWriterThatGivesUpKeepsThePieceWrittenForIt) {
  // a's task writes b's piece while b gives up. A fast peer may also answer
  // and close a flow while its last piece is on its way: when everything
  // went out, the write succeeded.
  struct Case {
    const char* name;
    std::string bMsg;
    base::Error bErr;
    size_t bSent;
    std::vector<std::string> done;  // the writers' pieces in order
  };
  const Case cases[] = {
      {"more of b's was left",
       std::string(3 * 65536, 'x'),
       base::EndOfStream(),
       65536,
       {"a", "b", "a", "a"}},
      {"b's message went out whole", "small", base::Error(), 5, {"a", "b", "a", "a"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TwoWriters> w = twoWriters();
    ASSERT_NE(w, nullptr) << c.name;
    base::SignalPtr aWriting = base::NewSignal(), bWaiting = base::NewSignal();
    base::SignalPtr bPiece = base::NewSignal(), bGaveUp = base::NewSignal();
    w->onPiece = [&](const writer* of, size_t n) {
      if (n == 1) {
        aWriting->Close();
        bWaiting->Wait();
      } else if (of == w->b.get() && !bPiece->Closed()) {
        // a's task writes b's piece: b gives up meanwhile.
        bPiece->Close();
        bGaveUp->Wait();
      }
    };
    std::string big(3 * 65536, 'x');
    ::y42::flow::IOResult ra, rb;
    base::Task ta = base::Go("writer-a", [&] { ra = w->a->Write(big); });
    aWriting->Wait();
    base::Task tb = base::Go("writer-b", [&] { rb = w->b->Write(c.bMsg); });
    while (!ConnTestPeer::waitingToWrite(*w->p->dialer, *w->b)) std::this_thread::yield();
    bWaiting->Close();
    bPiece->Wait();
    auto [ended, end] = context::WithCancel(dctx);
    end();
    w->b->SetDeadlineContext(ended, base::Time());
    while (!ConnTestPeer::abandoned(*w->p->dialer, *w->b)) std::this_thread::yield();
    bGaveUp->Close();
    ta.Join();
    tb.Join();
    EXPECT_EQ(w->done(), c.done) << c.name;
    EXPECT_TRUE(ra.err.ok()) << c.name << ": " << ra.err.ToString();
    EXPECT_EQ(ra.n, big.size()) << c.name;
    // The piece written for b counts; nothing more of b's went out.
    EXPECT_EQ(rb.err, c.bErr) << c.name << ": " << rb.err.ToString();
    EXPECT_EQ(rb.n, c.bSent) << c.name;
  }
}

TEST_F(ConnTest, FlowIdentifiersAndUnopenedFlows) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  auto a = std::dynamic_pointer_cast<flw>(dial(p));
  auto b = std::dynamic_pointer_cast<flw>(dial(p));
  EXPECT_EQ(a->id(), 10u);
  EXPECT_EQ(b->id(), 12u);
  EXPECT_EQ(ConnTestPeer::unopened(*p.dialer), 2);
  // Closed before any write: the peer never hears of it.
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(ConnTestPeer::unopened(*p.dialer), 1);
  ASSERT_TRUE(b->Write("b").err.ok());
  EXPECT_EQ(ConnTestPeer::unopened(*p.dialer), 0);
  auto g = accept(p);
  EXPECT_EQ(g->ReadMsg().value(), "b");
  // The acceptor may not dial a dialer that serves nothing.
  auto r = p.acceptor->Dial(actx, {}, {}, {}, {}, false);
  EXPECT_EQ(yerror::IDOf(r.error()), ErrDialingNonServer.ID);
}

TEST_F(ConnTest, SameBlessingsCrossOnce) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  uint64_t before = ConnTestPeer::nextKey(*p.dialer);
  auto a = dial(p);
  auto b = dial(p);
  ASSERT_TRUE(a->Write("a").err.ok());
  ASSERT_TRUE(b->Write("b").err.ok());
  EXPECT_EQ(ConnTestPeer::nextKey(*p.dialer), before);
  EXPECT_EQ(accept(p)->RemoteBlessings().PublicKey()->String(),
            ::y42::GetPrincipal(dctx)->PublicKey()->String());
}

TEST_F(ConnTest, CloseFlagEndsThePeersReadsAfterItsData) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  auto f = dial(p);
  std::string_view parts[] = {"last ", "words"};
  ASSERT_TRUE(f->WriteMsgAndClose(parts).err.ok());
  auto g = accept(p);
  EXPECT_EQ(g->ReadMsg().value(), "last words");
  EXPECT_EQ(g->ReadMsg().error(), base::EndOfStream());
  g->Closed()->Wait();
  EXPECT_EQ(f->Write("more").err, base::EndOfStream());
}

TEST_F(ConnTest, TearDownCarriesTheCloseError) {
  struct Case {
    const char* name;
    base::Error err;
    yerror::ID peerSees;  // the peer's close error; empty: none
  };
  const Case cases[] = {
      {"with an error", base::NewError("going away"), ErrRemoteError.ID},
      {"without", base::Error(), yerror::ID()},
  };
  for (const Case& c : cases) {
    Pair& p = connect();
    ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
    auto f = dial(p);
    ASSERT_TRUE(f->Write("queued").err.ok());
    auto g = accept(p);
    p.dialer->Close(dctx, c.err);
    p.acceptor->Closed()->Wait();
    base::Error seen = ConnTestPeer::closeErr(*p.acceptor);
    EXPECT_EQ(yerror::IDOf(seen), c.peerSees) << c.name;
    if (c.err) {
      EXPECT_NE(seen.ToString().find("going away"), std::string::npos) << c.name;
    }
    // Data queued before the teardown is still read, then the end.
    EXPECT_EQ(g->ReadMsg().value(), "queued") << c.name;
    EXPECT_EQ(g->ReadMsg().error(), base::EndOfStream()) << c.name;
    EXPECT_EQ(p.acceptor->status(), Status::Closed) << c.name;
  }
}

TEST_F(ConnTest, LameDuckStopsNewFlowsFromThePeer) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  auto existing = dial(p);
  auto unannounced = dial(p);
  ASSERT_TRUE(existing->Write("first").err.ok());
  base::SignalPtr s1 = p.acceptor->EnterLameDuck(actx);
  base::SignalPtr s2 = p.acceptor->EnterLameDuck(actx);
  EXPECT_EQ(s1, s2);
  // The answer waits until every flow dialed there was announced.
  EXPECT_FALSE(s1->WaitFor(100 * base::Millisecond));
  ASSERT_TRUE(unannounced->Close().ok());
  s1->Wait();
  EXPECT_EQ(p.acceptor->status(), Status::LameDuckAcknowledged);
  EXPECT_TRUE(p.dialer->RemoteLameDuck());
  auto r = p.dialer->Dial(dctx, {}, {}, p.dialer->RemoteEndpoint(), {}, false);
  EXPECT_EQ(yerror::IDOf(r.error()), ErrConnectionClosed.ID);
  // Flows that existed go on.
  auto g = accept(p);
  EXPECT_EQ(g->ReadMsg().value(), "first");
  ASSERT_TRUE(existing->Write("still here").err.ok());
  EXPECT_EQ(g->ReadMsg().value(), "still here");
}

TEST_F(ConnTest, NewDefaultBlessingsArePresentedToThePeer) {
  PairOptions opts;
  opts.dialHandler = std::make_shared<testing::queueHandler>();
  Pair& p = connect(opts);
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  // A dialer with a flow handler presents its default blessings.
  EXPECT_EQ(p.acceptor->RemoteBlessings().String(), "dialer");
  // The refresh sends them on flow 1 and announces them with an Auth.
  presentNewDefault(p, "renamed");
  EXPECT_EQ(p.dialer->LocalBlessings().String(), "renamed");
}

// Waits until at most n tasks run; false when they do not within 30 s.
bool AwaitLiveTasksAtMost(int64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (base::LiveTasks() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(ConnTest, AnEstablishedConnectionWaitsForNewBlessingsWithoutAThread) {
  const int64_t before = base::LiveTasks();
  PairOptions opts;
  opts.dialHandler = std::make_shared<testing::queueHandler>();
  Pair& p = connect(opts);
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  // Both sides watch their default blessings; only the read loops run.
  EXPECT_TRUE(AwaitLiveTasksAtMost(before + 2)) << base::LiveTasks() - before;

  presentNewDefault(p, "renamed");
  // The refresh ran on a task of its own, which ended; the watch is armed
  // again.
  EXPECT_TRUE(AwaitLiveTasksAtMost(before + 2)) << base::LiveTasks() - before;
  presentNewDefault(p, "again");

  auto principal = ::y42::GetPrincipal(dctx);

  // A refresh that finds no thread ends the connection: the peer would go
  // on trusting blessings the dialer no longer presents.
  base::FailTaskStartsForTest(1, "conn-blessings");
  ASSERT_TRUE(principal->BlessingStore()->SetDefault(principal->BlessSelf("third").value()).ok());
  base::FailTaskStartsForTest(0);
  p.dialer->Closed()->Wait();
  const std::string why = ConnTestPeer::closeErr(*p.dialer).ToString();
  EXPECT_NE(why.find("cannot start thread \"conn-blessings\""), std::string::npos) << why;
}

TEST_F(ConnTest, HandshakeTimesOutOnASilentPeer) {
  base::FakeClock clock;
  auto [dt, silent] = testing::TransportPair();
  base::Result<Conn::Dialed> d = base::NewError("not run");
  base::Task t = base::Go("dial", [&, dt = dt] {
    d = Conn::NewDialed(dctx, dt, {}, {}, {10, 14}, std::make_shared<testing::acceptAll>(),
                        10 * base::Second, {}, nullptr, &clock);
  });
  // The dialer's Setup arrives; nothing is answered.
  ASSERT_TRUE(silent->ReadMsg().ok());
  clock.WaitForTimers(1);
  clock.Advance(10 * base::Second);
  t.Join();
  EXPECT_EQ(yerror::IDOf(d.error()), yerror::ErrTimeout.ID);
  // The transport was closed (after the teardown).
  base::Result<std::string> m = std::string();
  do {
    m = silent->ReadMsg();
  } while (m.ok());
}

TEST_F(ConnTest, HealthChecksKeepAliveAndGiveUpOnSilence) {
  base::FakeClock dclock, aclock;
  PairOptions opts;
  opts.channelTimeout = 10 * base::Second;
  opts.dialClock = &dclock;
  opts.acceptClock = &aclock;
  auto block = base::NewSignal();
  struct blockingHandler : FlowHandler {
    base::SignalPtr block;
    base::Error HandleFlow(std::shared_ptr<::y42::flow::Flow>) override {
      block->Wait();
      return base::Error();
    }
  };
  auto handler = std::make_shared<blockingHandler>();
  handler->block = block;
  opts.acceptHandler = handler;
  Pair& p = connect(opts);
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  // Two timers pending: the request at 5s and the close at 10s.
  dclock.WaitForTimers(2);
  dclock.Advance(5 * base::Second);
  // The peer answers; the response re-arms both timers.
  dclock.WaitForTimers(2);
  dclock.Advance(6 * base::Second);
  EXPECT_EQ(p.dialer->status(), Status::Active);
  dclock.WaitForTimers(2);
  // Now the peer's read loop hangs in its flow handler and answers nothing.
  auto f = dial(p);
  ASSERT_TRUE(f->Write("hello").err.ok());
  dclock.Advance(5 * base::Second);
  dclock.Advance(5 * base::Second);
  p.dialer->Closed()->Wait();
  EXPECT_EQ(yerror::IDOf(ConnTestPeer::closeErr(*p.dialer)), ErrChannelTimeout.ID);
  block->Close();
}

// Health-check requests that cannot be written at once (each connection's
// transport write blocks) hold a few shared threads, not one each; once the
// writes go on, every connection's request is answered.
TEST_F(ConnTest, HealthCheckRequestsShareAFewThreads) {
  constexpr int kConns = 3 * kHealthCheckWriters;
  base::FakeClock clock;
  // Outlives the test: the connections write (and close) after it.
  struct gate {
    base::Mutex mu;
    base::CondVar cv;
    bool blocking GUARDED_BY(mu) = false;
    int blocked GUARDED_BY(mu) = 0;
  };
  auto g = std::make_shared<gate>();
  PairOptions opts;
  opts.channelTimeout = 10 * base::Second;
  opts.dialClock = &clock;
  opts.dialerOnWrite = [g] {
    base::MutexLock l(&g->mu);
    if (!g->blocking) return;
    ++g->blocked;
    g->cv.SignalAll();
    while (g->blocking) g->cv.Wait(&g->mu);
  };
  std::vector<Pair*> ps;
  for (int i = 0; i < kConns; ++i) {
    Pair& p = connect(opts);
    ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
    ps.push_back(&p);
  }
  clock.WaitForTimers(2 * kConns);  // each connection's request and close
  {
    base::MutexLock l(&g->mu);
    g->blocking = true;
  }
  const int64_t before = base::LiveTasks();
  clock.Advance(5 * base::Second);  // every request is due
  {
    base::MutexLock l(&g->mu);
    while (g->blocked < kHealthCheckWriters) g->cv.Wait(&g->mu);
  }
  EXPECT_LE(base::LiveTasks() - before, kHealthCheckWriters);
  {
    base::MutexLock l(&g->mu);
    g->blocking = false;
    g->cv.SignalAll();
  }
  // Each answer re-arms its connection's request and close timers.
  clock.WaitForTimers(2 * kConns);
  for (Pair* p : ps) EXPECT_EQ(p->dialer->status(), Status::Active);
  for (Pair* p : ps) {
    p->dialer->Close(dctx, base::Error());
    p->acceptor->Close(actx, base::Error());
  }
}

TEST_F(ConnTest, ShortFlowTimeoutBringsHealthChecksForward) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  auto [req0, close0] = ConnTestPeer::deadlines(*p.dialer);
  EXPECT_GT(req0, 14 * base::Minute);
  dial(p, 0 * base::Second);
  dial(p, 40 * base::Minute);
  EXPECT_GT(ConnTestPeer::deadlines(*p.dialer).first, 14 * base::Minute);
  dial(p, 10 * base::Second);
  auto [req, close] = ConnTestPeer::deadlines(*p.dialer);
  EXPECT_LE(req, 5 * base::Second);
  EXPECT_GT(req, 4 * base::Second);
  EXPECT_LE(close, 10 * base::Second);
  EXPECT_GT(close, 9 * base::Second);
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn

namespace x::ref::runtime::internal::flow::conn {
namespace {

TEST_F(ConnTest, DialAndRemoteDischargesWaitForTheDischarges) {
  struct Case {
    const char* name;
    bool closeFirst;  // the acceptor closes instead of hearing the discharge
  };
  for (const Case& k :
       {Case{"the peer presents the discharge", false}, Case{"the connection closes", true}}) {
    Caveated c = connectCaveated();
    Pair& p = *c.p;
    ASSERT_TRUE(p.dialErr.ok()) << k.name << ": " << p.dialErr.ToString();
    // The acceptor knows blessings that need a discharge, and none yet.
    ASSERT_EQ(p.acceptor->RemoteBlessings().ThirdPartyCaveats().size(), 1u) << k.name;
    base::Result<std::shared_ptr<::y42::flow::Flow>> dialed = base::NewError("not run");
    DischargeMap asked;
    base::Task dialing = base::Go("dial-back", [&] {
      dialed = p.acceptor->Dial(actx, {}, {}, p.acceptor->RemoteEndpoint(), {}, false);
    });
    base::Task asking = base::Go("ask", [&] { asked = p.acceptor->RemoteDischarges(); });
    if (k.closeFirst) {
      p.acceptor->Close(actx, base::Error());
    } else {
      c.hold->Close();
    }
    dialing.Join();
    asking.Join();
    if (k.closeFirst) {
      EXPECT_EQ(yerror::IDOf(dialed.error()), ErrConnectionClosed.ID) << k.name;
      EXPECT_TRUE(asked.empty()) << k.name;
      continue;
    }
    // Neither went on before the discharge arrived (it could not have
    // arrived earlier: its message was held).
    ASSERT_TRUE(dialed.ok()) << dialed.error().ToString();
    EXPECT_EQ(ids((*dialed)->RemoteDischarges()), std::vector<std::string>{c.id()});
    EXPECT_EQ(ids(asked), std::vector<std::string>{c.id()});
  }
}

TEST_F(ConnTest, DischargeKeysFollowTheirBlessings) {
  Caveated c = connectCaveated();
  Pair& p = *c.p;
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  c.hold->Close();
  auto dp = ::y42::GetPrincipal(dctx);
  // Waits until the acceptor's view of the dialer's discharge is d (the
  // refresh loop announces every pass with an Auth).
  auto presented = [&](const security::Discharge& d) {
    for (;;) {
      base::SignalPtr next = ConnTestPeer::remoteValid(*p.acceptor);
      DischargeMap m = p.acceptor->RemoteDischarges();
      if (m.count(c.id()) != 0 && m.at(c.id()).Equivalent(d)) return;
      next->Wait();
    }
  };
  // The handshake's blessings took key 1, their discharge key 2.
  presented(dp->BlessingStore()->Discharge(c.caveat, {}).first);
  EXPECT_EQ(ConnTestPeer::nextKey(*p.dialer), 3u);
  EXPECT_EQ(ConnTestPeer::incomingDKeys(*p.acceptor), (std::map<uint64_t, uint64_t>{{1, 2}}));

  // A changed discharge goes under a new key, which the blessings then name.
  security::Discharge d2 = sectest::Discharge(*c.discharger, c.caveat, base::Now().Add(base::Hour));
  dp->BlessingStore()->CacheDischarge(d2, c.caveat, {});
  ASSERT_TRUE(dp->BlessingStore()->SetDefault(c.blessings).ok());
  presented(d2);
  EXPECT_EQ(ConnTestPeer::nextKey(*p.dialer), 4u);
  EXPECT_EQ(ConnTestPeer::incomingDKeys(*p.acceptor), (std::map<uint64_t, uint64_t>{{1, 3}}));

  // The same discharge again is sent under no key at all.
  base::SignalPtr announced = ConnTestPeer::remoteValid(*p.acceptor);
  ASSERT_TRUE(dp->BlessingStore()->SetDefault(c.blessings).ok());
  announced->Wait();
  EXPECT_EQ(ConnTestPeer::nextKey(*p.dialer), 4u);
  EXPECT_EQ(ConnTestPeer::incomingDKeys(*p.acceptor), (std::map<uint64_t, uint64_t>{{1, 3}}));

  // Other blessings on a flow take the next key; zero blessings take none,
  // even with discharges.
  auto f = p.dialer->Dial(dctx, dp->BlessSelf("other").value(), {}, p.dialer->RemoteEndpoint(), {},
                          false);
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  ASSERT_TRUE((*f)->Write("x").err.ok());
  EXPECT_EQ(accept(p)->RemoteBlessings().String(), "other");
  EXPECT_EQ(ConnTestPeer::nextKey(*p.dialer), 5u);
  base::Result<blessingsFlow::keys> none =
      ConnTestPeer::bflow(*p.dialer).send(dctx, {}, {{c.id(), d2}}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->bkey, 0u);
  EXPECT_EQ(none->dkey, 0u);
  EXPECT_EQ(ConnTestPeer::nextKey(*p.dialer), 5u);

  // What was received is found without reading; discharge key 0 is none.
  base::Result<blessingsFlow::remote> r = ConnTestPeer::bflow(*p.acceptor).getRemote(actx, 1, 0);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->blessings.String(), "dialer");
  EXPECT_TRUE(r->discharges.empty());
  r = ConnTestPeer::bflow(*p.acceptor).getRemote(actx, 1, 3);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_TRUE(r->discharges.at(c.id()).Equivalent(d2));
}

TEST_F(ConnTest, DebugStringDescribesBothSides) {
  Pair& p = connect();
  ASSERT_TRUE(p.dialErr.ok()) << p.dialErr.ToString();
  auto f = dial(p);
  ASSERT_TRUE(f->Write("x").err.ok());
  accept(p);
  const std::string key = ::y42::GetPrincipal(actx)->PublicKey()->String();
  const std::string want =
      "\nRemote:\n"
      "  Endpoint   " +
      p.dialer->RemoteEndpoint().String() +
      "\n"
      "  Blessings: acceptor (claimed)\n"
      "  PublicKey: " +
      key +
      "\n"
      "Local:\n"
      "  Endpoint:  " +
      p.dialer->LocalEndpoint().String() +
      "\n"
      "  Blessings: \n"
      "Version:     14\n"
      "MTU:         65536\n"
      "LastUsed:    " +
      base::Sprintf("%v", p.dialer->LastUsed()) +
      "\n"
      "#Flows:      2\n";
  EXPECT_EQ(p.dialer->DebugString(), want);
}

// Refuses every peer.
class refuseAll final : public ::y42::flow::PeerAuthorizer {
 public:
  base::Result<::y42::flow::PeerAuthorization> AuthorizePeer(const context::Ptr& ctx,
                                                             const naming::Endpoint&,
                                                             const naming::Endpoint&,
                                                             const security::Blessings&,
                                                             const DischargeMap&) override {
    return yerror::ErrNoAccess.New(ctx, "not you");
  }
  base::Result<::y42::flow::PeerBlessings> BlessingsForPeer(
      const context::Ptr&, const std::vector<std::string>&) override {
    return ::y42::flow::PeerBlessings{};
  }
};

TEST_F(ConnTest, OnlyThePeerThatWasDialedIsVetted) {
  struct Case {
    const char* name;
    naming::RoutingID dialed;
    bool vetted;  // the authorizer is asked (and refuses)
  };
  const Case cases[] = {
      {"no routing id dialed", naming::NullRoutingID, true},
      {"the acceptor's routing id", testing::AcceptorRID(), true},
      // As through a proxy: whoever answered is not who was dialed.
      {"another routing id", naming::FixedRoutingID(0xB0B), false},
  };
  for (const Case& c : cases) {
    PairOptions opts;
    opts.dialedRID = c.dialed;
    opts.auth = std::make_shared<refuseAll>();
    Pair& p = connect(opts);
    if (c.vetted) {
      EXPECT_EQ(yerror::IDOf(p.dialErr), yerror::ErrNoAccess.ID) << c.name;
      continue;
    }
    ASSERT_TRUE(p.dialErr.ok()) << c.name << ": " << p.dialErr.ToString();
    EXPECT_TRUE(p.names.empty()) << c.name;
    // The remote endpoint names the process that answered.
    EXPECT_EQ(p.dialer->RemoteEndpoint().RoutingID, testing::AcceptorRID()) << c.name;
    EXPECT_EQ(p.dialer->RemoteEndpoint().Address, "acceptor") << c.name;
    naming::Endpoint asDialed;
    asDialed.RoutingID = c.dialed;
    EXPECT_FALSE(p.dialer->MatchesRID(asDialed)) << c.name;
  }
}

TEST_F(ConnTest, ConnectionOverAFlowOfAnotherConnection) {
  Pair& outer = connect();
  ASSERT_TRUE(outer.dialErr.ok()) << outer.dialErr.ToString();
  auto dialerSide = std::dynamic_pointer_cast<flw>(dial(outer));
  context::Ptr ictx = testing::WithNewPrincipal(root, "inner-dialer");
  context::Ptr iactx = testing::WithNewPrincipal(root, "inner-acceptor");
  naming::Endpoint innerLocal;
  innerLocal.Protocol = "test";
  innerLocal.Address = "inner";
  innerLocal.RoutingID = naming::FixedRoutingID(0x1AAE);
  naming::Endpoint viaProxy;  // dialed by address, the routing id left to the peer
  viaProxy.Protocol = "test";
  viaProxy.Address = "proxy";
  // The inner dialer's Setup opens the outer flow; the outer acceptor hands
  // that flow over, and the inner acceptor runs on it.
  std::shared_ptr<flw> acceptorSide;
  auto innerAccepted = std::make_shared<testing::queueHandler>();
  base::Result<std::shared_ptr<Conn>> ia = base::NewError("not run");
  base::Task accepting = base::Go("inner-accept", [&] {
    acceptorSide = std::dynamic_pointer_cast<flw>(accept(outer));
    ia = Conn::NewAccepted(iactx, {}, acceptorSide, innerLocal, {10, 14}, base::Minute, {},
                           innerAccepted);
  });
  base::Result<Conn::Dialed> id =
      Conn::NewDialed(ictx, dialerSide, {}, viaProxy, {10, 14},
                      std::make_shared<testing::acceptAll>(), base::Minute, {}, nullptr);
  accepting.Join();
  ASSERT_TRUE(id.ok()) << id.error().ToString();
  ASSERT_TRUE(ia.ok()) << ia.error().ToString();
  std::shared_ptr<Conn> inner = id->conn;
  EXPECT_TRUE(inner->IsEncapsulated());
  EXPECT_TRUE((*ia)->IsEncapsulated());
  EXPECT_FALSE(outer.dialer->IsEncapsulated());
  EXPECT_FALSE(outer.acceptor->IsEncapsulated());
  EXPECT_EQ(id->names, std::vector<std::string>{"inner-acceptor"});
  EXPECT_EQ((*ia)->RemoteBlessings().PublicKey()->String(),
            ::y42::GetPrincipal(ictx)->PublicKey()->String());
  EXPECT_EQ(inner->RemoteEndpoint().Address, "proxy");
  EXPECT_EQ(inner->RemoteEndpoint().RoutingID, innerLocal.RoutingID);
  // The inner connection is sealed end to end: the outer flows stop sealing.
  EXPECT_TRUE(ConnTestPeer::noEncrypt(*dialerSide));
  EXPECT_TRUE(ConnTestPeer::noEncrypt(*acceptorSide));

  // Pieces of inner flows leave room for the outer flow's message.
  auto f = inner->Dial(ictx, {}, {}, inner->RemoteEndpoint(), {}, false);
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  std::string big(150000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE((*f)->Write(big).err.ok());
  std::shared_ptr<::y42::flow::Flow> g = *innerAccepted->flows.Recv();
  std::string got;
  std::vector<size_t> pieces;
  while (got.size() < big.size()) {
    base::Result<std::string> m = g->ReadMsg();
    ASSERT_TRUE(m.ok()) << m.error().ToString();
    pieces.push_back(m->size());
    got += *m;
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{65504, 65504, 18992}));
  EXPECT_EQ(got, big);
  ASSERT_TRUE(g->Write("back").err.ok());
  EXPECT_EQ((*f)->ReadMsg().value(), "back");

  // The inner connection ends with the outer one.
  outer.dialer->Close(root, base::Error());
  inner->Closed()->Wait();
  (*ia)->Closed()->Wait();
  EXPECT_EQ((*f)->ReadMsg().error(), base::EndOfStream());
}

TEST_F(ConnTest, ProxyMessagesAreNotServed) {
  auto [dt, at] = testing::TransportPair();
  testing::acceptResult a = testing::AcceptAsync(actx, at);
  testing::rawDialer d(dctx, dt);
  ASSERT_TRUE(d.setupErr.ok()) << d.setupErr.ToString();
  auto dp = ::y42::GetPrincipal(dctx);
  ASSERT_TRUE(d.sendBlessings(dp->BlessingStore()->Default().first, 1).ok());
  ASSERT_TRUE(d.sendAuth(*dp, authDialerTag, 1).ok());
  base::Result<std::shared_ptr<Conn>> c = a.get();
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  ASSERT_TRUE(d.send(message::ProxyServerRequest{}).ok());
  (*c)->Closed()->Wait();
  base::Error err = ConnTestPeer::closeErr(**c);
  EXPECT_EQ(yerror::IDOf(err), ErrUnexpectedMsg.ID) << err.ToString();
  EXPECT_NE(err.ToString().find("ProxyServerRequest"), std::string::npos) << err.ToString();
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
