/*
 * Exercises ConnCache against in-memory connections, a fake authorizer and a fake transport, so
 * that lookup, dial reservations, eviction, lame duck and shutdown can be stepped through without
 * a network. A fake connection's name doubles as its local address, and that is how the
 * authorizer, the lookup results and the assertions identify it. A successful Find by address can
 * leave its key reserved, and a later Find of that key then blocks until Unreserve gets the token
 * back. Where two threads are involved, signals put their steps in order, and one test also polls
 * the kernel's view of a thread to know that it is blocked.
 */
#include "x/ref/runtime/internal/flow/manager/conncache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/go.h"
#include "base/signal.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "y42/context/context.h"
#include "y42/naming/naming.h"
#include "y42/security/security_testutil.h"

namespace x::ref::runtime::internal::flow::manager {
namespace {

namespace naming = ::y42::naming;
namespace yflow = ::y42::flow;
namespace stats = ::x::ref::lib::stats;
using St = conn::Status;

// The fake connections ignore the expiry passed to them, so setIdle, not elapsed time, decides
// whether one counts as idle.
constexpr base::Duration kIdleExpiry = base::Minute;

// A rid of 0 leaves RoutingID at its default, which the tests use as the null routing id: such an
// endpoint can be found only through its address.
naming::Endpoint endpoint(const std::string& protocol, const std::string& address, uint64_t rid) {
  naming::Endpoint ep;
  ep.Protocol = protocol;
  ep.Address = address;
  if (rid != 0) ep.RoutingID = naming::FixedRoutingID(rid);
  return ep;
}

// A connection whose state the test sets. Its local endpoint's address is
// its name, by which the fake authorizer knows it.
class fakeConn final : public cachedConn {
 public:
  fakeConn(std::string name, naming::Endpoint remote)
      : name_(std::move(name)), remote_(std::move(remote)) {}

  void setRTT(base::Duration d) {
    base::MutexLock l(&mu_);
    rtt_ = d;
  }
  // Overwrites the status unconditionally, so it can also move it backwards, unlike ackLameDuck
  // and EnterLameDuck. It takes mu_ itself, which is why Close calls it only after its own locked
  // block has ended.
  void setStatus(St s) {
    base::MutexLock l(&mu_);
    status_ = s;
  }
  // Governs both IsIdle and CloseIfIdle. With the default of false, the cache can get rid of the
  // connection only through Close.
  void setIdle(bool idle) {
    base::MutexLock l(&mu_);
    idle_ = idle;
  }
  void setRemoteLameDuck(bool b) {
    base::MutexLock l(&mu_);
    remoteLameDuck_ = b;
  }
  void setLastUsed(base::Time t) {
    base::MutexLock l(&mu_);
    lastUsed_ = t;
  }
  void setEncapsulated(bool b) {
    base::MutexLock l(&mu_);
    encapsulated_ = b;
  }
  // The peer acknowledges lame duck at once.
  void setAutoAck(bool b) {
    base::MutexLock l(&mu_);
    autoAck_ = b;
  }
  // Close blocks, after firing closeEntered, until closeGate fires.
  void gateClose() {
    base::MutexLock l(&mu_);
    gated_ = true;
  }
  // closeEntered tells the test that another thread is inside Close; closeGate is fired by the
  // test to let that thread go on. Both matter only after gateClose.
  const base::SignalPtr closeEntered = base::NewSignal();
  const base::SignalPtr closeGate = base::NewSignal();
  // Fires at the end of EnterLameDuck, when the call has been counted and the status raised, so a
  // test that waits for it sees both.
  const base::SignalPtr lameDuckAsked = base::NewSignal();

  // Plays the peer's answer. The status is only ever raised here, so a late acknowledgement cannot
  // bring a closing or closed connection back; the signal handed out by EnterLameDuck fires in any
  // case.
  void ackLameDuck() {
    base::MutexLock l(&mu_);
    if (status_ < St::LameDuckAcknowledged) status_ = St::LameDuckAcknowledged;
    lameDucked_->Close();
  }
  // Counts calls of Close only. A connection retired through CloseIfIdle keeps 0 here and reports
  // closedIdle instead, which lets the tests tell the two ways of closing apart.
  int closes() const {
    base::MutexLock l(&mu_);
    return closes_;
  }
  base::Error closeErr() const {
    base::MutexLock l(&mu_);
    return closeErr_;
  }
  bool closedIdle() const {
    base::MutexLock l(&mu_);
    return closedIdle_;
  }
  int lameDuckCalls() const {
    base::MutexLock l(&mu_);
    return lameDuckCalls_;
  }

  // Keeps the first error and counts each call, so a test can check both the reason for closing
  // and that it happened just once. The status becomes Closed only after the gate opens; until
  // then a gated connection still reports its earlier status.
  void Close(const ::y42::context::Ptr&, base::Error err) override {
    // The flag is copied out so that the wait below runs without mu_. Waiting with the lock held
    // would block Status, RTT and the other accessors for as long as the gate stays shut.
    bool gated;
    {
      base::MutexLock l(&mu_);
      ++closes_;
      if (!closeErr_) closeErr_ = err;
      gated = gated_;
    }
    if (gated) {
      closeEntered->Close();
      closeGate->Wait();
    }
    setStatus(St::Closed);
  }
  // Refuses a busy connection and one already at Closing or beyond, so a second call returns
  // false. The lame-duck state is not checked here: whether to wait for an acknowledgement first
  // is left to the cache.
  bool CloseIfIdle(const ::y42::context::Ptr&, base::Duration) override {
    base::MutexLock l(&mu_);
    if (!idle_ || status_ >= St::Closing) return false;
    status_ = St::Closing;
    closedIdle_ = true;
    return true;
  }
  // The stats tests search for this "fake <name>" text, and the leading newline is part of the
  // strings they compare exactly.
  std::string DebugString() const override { return "\nfake " + name_; }
  // May be called repeatedly: each call is counted, the status never goes down, and the same
  // signal is returned, so one acknowledgement serves earlier and later callers alike.
  base::SignalPtr EnterLameDuck(const ::y42::context::Ptr&) override {
    bool ack;
    {
      base::MutexLock l(&mu_);
      ++lameDuckCalls_;
      if (status_ < St::EnteringLameDuck) status_ = St::EnteringLameDuck;
      ack = autoAck_;
    }
    // ackLameDuck locks mu_ itself, so it has to run after the block above has released it.
    if (ack) ackLameDuck();
    lameDuckAsked->Close();
    return lameDucked_;
  }
  bool IsEncapsulated() const override {
    base::MutexLock l(&mu_);
    return encapsulated_;
  }
  bool IsIdle(const ::y42::context::Ptr&, base::Duration) const override {
    base::MutexLock l(&mu_);
    return idle_;
  }
  base::Time LastUsed() const override {
    base::MutexLock l(&mu_);
    return lastUsed_;
  }
  // The authorizer, nameOf and the assertions read the connection's name from this address. The
  // remote endpoint, by contrast, is what the cache is searched for.
  naming::Endpoint LocalEndpoint() const override { return endpoint("tcp", name_, 0); }
  base::Duration RTT() const override {
    base::MutexLock l(&mu_);
    return rtt_;
  }
  ::y42::security::Blessings RemoteBlessings() const override { return {}; }
  yflow::Discharges RemoteDischarges() const override { return {}; }
  naming::Endpoint RemoteEndpoint() const override { return remote_; }
  bool RemoteLameDuck() const override {
    base::MutexLock l(&mu_);
    return remoteLameDuck_;
  }
  St Status() const override {
    base::MutexLock l(&mu_);
    return status_;
  }

  // Both are const, so they are read without mu_.
  const std::string name_;
  const naming::Endpoint remote_;
  const base::SignalPtr lameDucked_ = base::NewSignal();
  mutable base::Mutex mu_;
  base::Duration rtt_ GUARDED_BY(mu_);
  St status_ GUARDED_BY(mu_) = St::Active;
  bool idle_ GUARDED_BY(mu_) = false;
  bool remoteLameDuck_ GUARDED_BY(mu_) = false;
  base::Time lastUsed_ GUARDED_BY(mu_);
  bool encapsulated_ GUARDED_BY(mu_) = false;
  bool autoAck_ GUARDED_BY(mu_) = false;
  bool gated_ GUARDED_BY(mu_) = false;
  int closes_ GUARDED_BY(mu_) = 0;
  base::Error closeErr_ GUARDED_BY(mu_);
  bool closedIdle_ GUARDED_BY(mu_) = false;
  int lameDuckCalls_ GUARDED_BY(mu_) = 0;
};

// Refuses the connections named in `refused`; accepts the rest with the
// name "ok:<connection>". Records whom it was asked about.
class fakeAuthorizer final : public yflow::PeerAuthorizer {
 public:
  explicit fakeAuthorizer(std::set<std::string> refused = {}) : refused_(std::move(refused)) {}
  base::Result<yflow::PeerAuthorization> AuthorizePeer(const ::y42::context::Ptr&,
                                                       const naming::Endpoint& local,
                                                       const naming::Endpoint&,
                                                       const ::y42::security::Blessings&,
                                                       const yflow::Discharges&) override {
    base::MutexLock l(&mu_);
    // Recorded before the decision, so refused connections show up in asked() as well.
    asked_.push_back(local.Address);
    if (refused_.count(local.Address)) return base::NewError("refused");
    return yflow::PeerAuthorization{{"ok:" + local.Address}, {}};
  }
  base::Result<yflow::PeerBlessings> BlessingsForPeer(const ::y42::context::Ptr&,
                                                      const std::vector<std::string>&) override {
    return yflow::PeerBlessings{};
  }
  std::vector<std::string> asked() const {
    base::MutexLock l(&mu_);
    return asked_;
  }

 private:
  const std::set<std::string> refused_;
  mutable base::Mutex mu_;
  std::vector<std::string> asked_ GUARDED_BY(mu_);
};

// Resolves every address to the configured ones; optionally blocks in
// Resolve until `proceed` fires.
class fakeTransport final : public yflow::Protocol {
 public:
  // The result is fixed for the transport's lifetime and may be an error, which makes Resolve fail
  // the way a failed name lookup would.
  explicit fakeTransport(base::Result<yflow::ResolveResult> result) : result_(std::move(result)) {}
  base::Result<std::shared_ptr<yflow::Conn>> Dial(const ::y42::context::Ptr&, const std::string&,
                                                  const std::string&, base::Duration) override {
    return base::NewError("no dialing here");
  }
  base::Result<std::shared_ptr<yflow::Listener>> Listen(const ::y42::context::Ptr&,
                                                        const std::string&,
                                                        const std::string&) override {
    return base::NewError("no listening here");
  }
  base::Result<yflow::ResolveResult> Resolve(const ::y42::context::Ptr&, const std::string&,
                                             const std::string&) override {
    // Fired before the wait, so a test that has seen it knows the finder is inside Resolve and
    // will stay there until proceed fires.
    resolving->Close();
    if (gated) proceed->Wait();
    return result_;
  }
  // Not guarded by a lock, so it has to be set before a finder on another thread can call Resolve.
  bool gated = false;
  const base::SignalPtr resolving = base::NewSignal();
  const base::SignalPtr proceed = base::NewSignal();

 private:
  const base::Result<yflow::ResolveResult> result_;
};

// GoogleTest builds a new fixture for each test, so cache starts empty every time. The
// table-driven tests build a ConnCache per case instead, so that one case's connections cannot
// satisfy another's lookup.
class ConnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }

  std::shared_ptr<fakeConn> conn(const std::string& name, const naming::Endpoint& remote,
                                 base::Duration rtt = base::Duration()) {
    auto c = std::make_shared<fakeConn>(name, remote);
    c->setRTT(rtt);
    return c;
  }
  // Reads one exported value as it is now. The empty string returned on failure is also what
  // "dialing" gives when no key is held, but the EXPECT above it has already failed the test by
  // then.
  std::string stat(const std::string& prefix, const std::string& name) {
    auto v = stats::internal::ValueNowForTest(naming::Join(prefix, name));
    EXPECT_TRUE(v.ok()) << v.error().ToString();
    if (!v.ok()) return "";
    const std::string* s = v->template Get<std::string>();
    return s != nullptr ? *s : "<not a string>";
  }
  // The name of the found connection, or "" for none.
  static std::string nameOf(const FindResult& r) {
    return r.conn ? r.conn->LocalEndpoint().Address : "";
  }

  ::y42::context::Ptr ctx = ::y42::security::testing::Ctx();
  ConnCache cache{kIdleExpiry};
};

// Each case caches one connection, "A", and asks for it by a different endpoint. Insert makes it
// reachable by address and by routing id, InsertWithRoutingID by routing id only, and the
// transport comes into play when the address as given is not cached.
TEST_F(ConnCacheTest, FindsByRoutingIDAddressOrResolvedAddress) {
  const naming::Endpoint peer = endpoint("tcp", "10.0.0.1:8101", 7);
  struct Case {
    std::string name;
    naming::Endpoint want;                                      // what Find is asked for
    bool insertByAddress;                                       // Insert (else InsertWithRoutingID)
    std::optional<base::Result<yflow::ResolveResult>> resolve;  // transport, when set
    bool found;
  };
  const std::vector<Case> cases = {
      {"by routing id, any address", endpoint("tcp", "elsewhere:1", 7), false, std::nullopt, true},
      {"by address, null routing id", endpoint("tcp", "10.0.0.1:8101", 0), true, std::nullopt,
       true},
      {"by address, routing id not cached", endpoint("tcp", "10.0.0.1:8101", 9), true, std::nullopt,
       true},
      {"null routing id skips the routing-id list", endpoint("tcp", "elsewhere:1", 0), false,
       std::nullopt, false},
      {"only by routing id: the address finds nothing", endpoint("tcp", "10.0.0.1:8101", 0), false,
       std::nullopt, false},
      {"by resolved address", endpoint("tcp", "peer.example:8101", 0), true,
       yflow::ResolveResult{"tcp", {"10.0.0.9:1", "10.0.0.1:8101"}}, true},
      {"resolution fails: nothing, no error", endpoint("tcp", "peer.example:8101", 0), true,
       base::Result<yflow::ResolveResult>(base::NewError("no such host")), false},
      {"resolution gives no address", endpoint("tcp", "peer.example:8101", 0), true,
       yflow::ResolveResult{"tcp", {}}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnCache c(kIdleExpiry);
    auto fc = conn("A", peer);
    // Insert and InsertWithRoutingID return an error that tests true when set, so ASSERT_FALSE
    // here means that the insertion succeeded.
    ASSERT_FALSE(tc.insertByAddress ? c.Insert(fc, false) : c.InsertWithRoutingID(fc, false));
    std::shared_ptr<fakeTransport> transport;
    if (tc.resolve) transport = std::make_shared<fakeTransport>(*tc.resolve);
    auto r = c.Find(ctx, tc.want, tc.want.Protocol, tc.want.Address, nullptr, transport);
    // A miss is not an error: the result is ok and holds a null connection, even when resolution
    // failed.
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(nameOf(*r), tc.found ? "A" : "");
    // Called for hits and misses alike. A hit by routing id takes no reservation, and the empty
    // token is accepted.
    c.Unreserve(r->reservation);
  }
}

TEST_F(ConnCacheTest, ChoosesTheFastestAuthorizedConnection) {
  const naming::Endpoint peer = endpoint("tcp", "10.0.0.1:8101", 7);
  struct Case {
    std::string name;
    // "*" is a marker used by this table only and never reaches the authorizer.
    std::set<std::string> refused;  // null authorizer when it holds "*"
    std::string found;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"no authorizer: lowest RTT", {"*"}, "fast", {}},
      {"authorizer accepts the fastest", {}, "fast", {"ok:fast"}},
      {"authorizer refuses the fastest", {"fast"}, "slow", {"ok:slow"}},
      {"authorizer refuses both", {"fast", "slow"}, "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnCache c(kIdleExpiry);
    // The slower connection goes in first, so returning the first one inserted would not pass as
    // choosing by RTT.
    ASSERT_FALSE(c.Insert(conn("slow", peer, 30 * base::Millisecond), false));
    ASSERT_FALSE(c.Insert(conn("fast", peer, 10 * base::Millisecond), false));
    std::shared_ptr<fakeAuthorizer> auth;
    if (!tc.refused.count("*")) auth = std::make_shared<fakeAuthorizer>(tc.refused);
    // The same expectations are checked on both paths: peer carries routing id 7 and is matched by
    // that, while the second endpoint has a null id and is matched by address.
    for (const naming::Endpoint& want : {peer, endpoint("tcp", "10.0.0.1:8101", 0)}) {
      auto r = c.Find(ctx, want, want.Protocol, want.Address, auth, nullptr);
      ASSERT_TRUE(r.ok()) << r.error().ToString();
      EXPECT_EQ(nameOf(*r), tc.found);
      // The names come from the authorizer's answer for the connection returned, so they are empty
      // when there is no authorizer or nothing was accepted.
      EXPECT_EQ(r->names, tc.names);
      c.Unreserve(r->reservation);
    }
  }
}

// A proxy entry is taken unasked only to reach a peer behind the proxy; a
// dial to the proxy itself is authorized like any other.
TEST_F(ConnCacheTest, ProxyEntrySkipsTheAuthorizerOnlyToTunnel) {
  const naming::Endpoint proxyEP = endpoint("tcp", "proxy:1", 5);
  struct Case {
    std::string name;
    naming::Endpoint want;
    bool refuse;
    std::string found;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"to another routing id: taken unasked", endpoint("tcp", "proxy:1", 8), true, "P", false},
      {"to the proxy's address, null routing id", endpoint("tcp", "proxy:1", 0), true, "", true},
      {"to the proxy's own routing id", proxyEP, true, "", true},
      {"to the proxy's own routing id, accepted", proxyEP, false, "P", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnCache c(kIdleExpiry);
    // The second argument marks the entry as a proxy; the other tests pass false.
    ASSERT_FALSE(c.Insert(conn("P", proxyEP), true));
    auto auth = std::make_shared<fakeAuthorizer>(tc.refuse ? std::set<std::string>{"P"}
                                                           : std::set<std::string>{});
    // A routing id other than the proxy's is reached through its address.
    auto r = c.Find(ctx, tc.want, tc.want.Protocol, tc.want.Address, auth, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(nameOf(*r), tc.found);
    // Checked before FindWithRoutingID below, which may consult the same authorizer and would blur
    // whose question was recorded.
    EXPECT_EQ(!auth->asked().empty(), tc.asked);
    c.Unreserve(r->reservation);
    auto byRID = c.FindWithRoutingID(ctx, tc.want, auth);
    ASSERT_TRUE(byRID.ok());
    // Only a request carrying the proxy's own id, 5, can match P by routing id. For ids 8 and 0
    // the lookup merely has to return without an error.
    if (tc.want.RoutingID == proxyEP.RoutingID) {
      EXPECT_EQ(nameOf(*byRID), tc.found);
    }
  }
}

TEST_F(ConnCacheTest, LameDuckPeerSkippedButListedClosingDropped) {
  const std::string prefix = "conncache-test/lameduck";
  cache.ExportStats(prefix);
  const naming::Endpoint peer = endpoint("tcp", "10.0.0.1:8101", 7);
  // The RTTs rise from 1 to 3 ms, so the two connections that must be passed over are both faster
  // than the one expected. Choosing by RTT alone would return "ducked".
  auto ducked = conn("ducked", peer, 1 * base::Millisecond);
  auto closing = conn("closing", peer, 2 * base::Millisecond);
  auto live = conn("live", peer, 3 * base::Millisecond);
  for (const auto& c : {ducked, closing, live}) ASSERT_FALSE(cache.Insert(c, false));
  ducked->setRemoteLameDuck(true);
  closing->setStatus(St::Closing);

  auto r = cache.Find(ctx, peer, peer.Protocol, peer.Address, nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(nameOf(*r), "live");
  cache.Unreserve(r->reservation);

  // The lookup by routing id met the closing connection and dropped it from
  // both maps; the lame-duck one stays.
  const std::string addr = stat(prefix, "addr"), rid = stat(prefix, "rid");
  EXPECT_NE(addr.find("fake ducked"), std::string::npos) << addr;
  EXPECT_NE(rid.find("fake ducked"), std::string::npos) << rid;
  EXPECT_EQ(addr.find("fake closing"), std::string::npos) << addr;
  EXPECT_EQ(rid.find("fake closing"), std::string::npos) << rid;
  EXPECT_EQ(closing->closes(), 0);  // dropped, not closed by the cache

  // With live closed too, nothing usable is left. The second lookup drops live from both maps,
  // leaving only the lame-duck entry, as the exact stat strings below show.
  live->setStatus(St::Closed);
  r = cache.Find(ctx, peer, peer.Protocol, peer.Address, nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->conn, nullptr);
  cache.Unreserve(r->reservation);
  EXPECT_EQ(stat(prefix, "rid"), "KEY: " + peer.RoutingID.String() + "\n\nfake ducked\n\n");
  EXPECT_EQ(stat(prefix, "addr"), "KEY: tcp,10.0.0.1:8101\n\nfake ducked\n\n");
  ASSERT_FALSE(stats::Delete(prefix));
}

// Walks one key through two holders: the first finder misses and keeps the key, a second waits for
// it, and the inserted connection reaches the second finder once the key is released.
TEST_F(ConnCacheTest, SecondFinderWaitsAndFindsTheInsertedConnection) {
  const std::string prefix = "conncache-test/waits";
  cache.ExportStats(prefix);
  const naming::Endpoint peer = endpoint("tcp", "10.0.0.1:8101", 0);
  auto first = cache.Find(ctx, peer, "tcp", "10.0.0.1:8101", nullptr, nullptr);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->reservation.valid());
  EXPECT_EQ(stat(prefix, "dialing"), "tcp,10.0.0.1:8101");

  // While the key is held, a finder whose context has ended gives up
  // waiting (and so shows that it would wait).
  auto [ended, cancel] = ::y42::context::WithCancel(ctx);
  // Cancelled before Find is called, so the call cannot hang. It fails because the key is held;
  // had the key been free, Find would have had no need to wait.
  cancel();
  auto gaveUp = cache.Find(ended, peer, "tcp", "10.0.0.1:8101", nullptr, nullptr);
  EXPECT_FALSE(gaveUp.ok());
  // Another key is not held up.
  auto other = cache.Find(ctx, peer, "tcp", "10.0.0.2:1", nullptr, nullptr);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(stat(prefix, "dialing"), "tcp,10.0.0.1:8101\ntcp,10.0.0.2:1");
  cache.Unreserve(other->reservation);

  std::optional<base::Result<FindResult>> second;
  // The assertions hold whether the thread reaches Find before or after the key is released: the
  // connection is in the cache by then, and only one finder can hold the key.
  base::Task t = base::Go(
      "finder", [&] { second = cache.Find(ctx, peer, "tcp", "10.0.0.1:8101", nullptr, nullptr); });
  // Its remote endpoint has routing id 3 while the finders ask with a null id, so they can meet it
  // only through the shared address.
  auto dialed = conn("dialed", endpoint("tcp", "10.0.0.1:8101", 3));
  // Inserting before releasing is the order a dialer must keep. Released first, the key could go
  // to the waiting finder while the cache is still empty, and it would return without a
  // connection.
  ASSERT_FALSE(cache.Insert(dialed, false));
  cache.Unreserve(first->reservation);
  // The thread writes second without a lock, so it may be read only after the join.
  t.Join();
  ASSERT_TRUE(second->ok()) << second->error().ToString();
  EXPECT_EQ((*second)->conn, dialed);
  // The second finder holds the key now, until it releases its own token.
  EXPECT_EQ(stat(prefix, "dialing"), "tcp,10.0.0.1:8101");
  cache.Unreserve((*second)->reservation);
  EXPECT_EQ(stat(prefix, "dialing"), "");
  ASSERT_FALSE(stats::Delete(prefix));
}

// A reservation is released once: a late release of an old token leaves a
// newer finder's reservation of the same key in place.
TEST_F(ConnCacheTest, StaleReleaseKeepsANewerReservation) {
  const std::string prefix = "conncache-test/stale";
  cache.ExportStats(prefix);
  const naming::Endpoint peer = endpoint("tcp", "10.0.0.1:8101", 0);
  auto first = cache.Find(ctx, peer, "tcp", "10.0.0.1:8101", nullptr, nullptr);
  ASSERT_TRUE(first.ok());
  cache.Unreserve(first->reservation);  // right after inserting
  auto second = cache.Find(ctx, peer, "tcp", "10.0.0.1:8101", nullptr, nullptr);
  ASSERT_TRUE(second.ok());
  cache.Unreserve(first->reservation);  // when the first dial returns
  EXPECT_EQ(stat(prefix, "dialing"), "tcp,10.0.0.1:8101");
  auto [ended, cancel] = ::y42::context::WithCancel(ctx);
  cancel();
  // A second proof besides the stat: a finder with an ended context fails because the key is still
  // held.
  EXPECT_FALSE(cache.Find(ended, peer, "tcp", "10.0.0.1:8101", nullptr, nullptr).ok());
  cache.Unreserve(second->reservation);
  cache.Unreserve(Reservation{});  // none taken (found by routing id): nothing to do
  EXPECT_EQ(stat(prefix, "dialing"), "");
  ASSERT_FALSE(stats::Delete(prefix));
}

// With a count of 0 no connection is forced out. Idle ones are first asked to enter lame duck, and
// only a later call, made after they have acknowledged, closes them; busy ones are left alone.
TEST_F(ConnCacheTest, KillZeroRetiresIdleConnectionsInTwoSteps) {
  const naming::Endpoint peer = endpoint("tcp", "10.0.0.1:8101", 7);
  auto idle = conn("idle", peer);
  auto busy = conn("busy", peer);
  auto inner = conn("inner", peer);  // encapsulated
  idle->setIdle(true);
  inner->setIdle(true);
  inner->setEncapsulated(true);
  for (const auto& c : {idle, busy, inner}) ASSERT_FALSE(cache.Insert(c, false));

  ASSERT_FALSE(cache.KillConnections(ctx, 0));
  EXPECT_EQ(idle->lameDuckCalls(), 1);
  EXPECT_EQ(inner->lameDuckCalls(), 1);
  EXPECT_EQ(busy->lameDuckCalls(), 0);
  for (const auto& c : {idle, busy, inner}) EXPECT_EQ(c->Status() >= St::Closing, false);

  // Not yet acknowledged: asked again, still not closed.
  ASSERT_FALSE(cache.KillConnections(ctx, 0));
  EXPECT_FALSE(idle->closedIdle());
  // Raises the status to LameDuckAcknowledged by hand, so the next KillConnections finds the
  // condition it was missing in the call before.
  idle->ackLameDuck();
  inner->ackLameDuck();
  ASSERT_FALSE(cache.KillConnections(ctx, 0));
  EXPECT_TRUE(idle->closedIdle());
  EXPECT_TRUE(inner->closedIdle());  // the first pass closes encapsulated ones too
  EXPECT_FALSE(busy->closedIdle());
  // The three connections share routing id 7, so finding "busy" shows that the other two are no
  // longer offered.
  auto r = cache.FindWithRoutingID(ctx, peer, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(nameOf(*r), "busy");
  const std::string s = cache.String();
  // String identifies connections by pointer, so the object's address is searched for rather than
  // its name.
  EXPECT_EQ(s.find(fmt::format("{}", fmt::ptr(idle.get()))), std::string::npos) << s;
  EXPECT_EQ(s.find(fmt::format("{}", fmt::ptr(inner.get()))), std::string::npos) << s;
}

// A positive count takes idle connections first and then busy ones in order of last use. With a
// count of 2 and c4 idle, c4 uses up one and c1, the oldest busy one, the other, although c2 and
// c3 are older than c4.
TEST_F(ConnCacheTest, KillCountClosesIdleThenLeastRecentlyUsed) {
  struct Case {
    std::string name;
    // An upper bound, not a demand: 9 with five connections closes the five and is no error.
    int count;
    std::vector<std::string> idle, encapsulated;
    std::set<std::string> killed;  // closed with ConnKilledToFreeResources
    std::set<std::string> closedIdle;
  };
  // c1 is the least recently used, c5 the most.
  const std::vector<Case> cases = {
      {"three of five busy", 3, {}, {}, {"c1", "c2", "c3"}, {}},
      {"more than there are", 9, {}, {}, {"c1", "c2", "c3", "c4", "c5"}, {}},
      {"encapsulated ones are spared", 2, {}, {"c1"}, {"c2", "c3"}, {}},
      {"idle ones go first", 2, {"c4"}, {}, {"c1"}, {"c4"}},
  };
  const base::Time t0 = base::Now();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnCache c(kIdleExpiry);
    std::vector<std::shared_ptr<fakeConn>> conns;
    for (int i : {3, 1, 5, 2, 4}) {  // insertion order plays no part
      // Each connection gets its own address and routing id, so the lookup by id further down
      // tells whether this very one is gone.
      auto fc = conn("c" + std::to_string(i), endpoint("tcp", "h:" + std::to_string(i), i));
      // c1 gets t0 + 1 s and c5 gets t0 + 5 s, so the number in the name gives the order of use.
      fc->setLastUsed(t0.Add(i * base::Second));
      const std::string name = fc->LocalEndpoint().Address;
      for (const auto& n : tc.idle) {
        if (name == n) fc->setIdle(true);
      }
      for (const auto& n : tc.encapsulated) {
        if (name == n) fc->setEncapsulated(true);
      }
      ASSERT_FALSE(c.Insert(fc, false));
      conns.push_back(fc);
    }
    ASSERT_FALSE(c.KillConnections(ctx, tc.count));
    for (const auto& fc : conns) {
      const std::string n = fc->LocalEndpoint().Address;
      SCOPED_TRACE(n);
      EXPECT_EQ(fc->closes() == 1, tc.killed.count(n) == 1);
      if (tc.killed.count(n)) {
        EXPECT_EQ(::y42::yerror::IDOf(fc->closeErr()), ErrConnKilledToFreeResources.ID);
      }
      EXPECT_EQ(fc->closedIdle(), tc.closedIdle.count(n) == 1);
      // Either way of closing must also take the connection out of the cache, and a spared one
      // must still be found.
      bool gone = tc.killed.count(n) || tc.closedIdle.count(n);
      auto r = c.FindWithRoutingID(ctx, fc->RemoteEndpoint(), nullptr);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->conn == nullptr, gone);
    }
  }
}

// Connections are closed after the cache's lock is released: while a
// killed connection takes its time to close, the cache answers (without it).
TEST_F(ConnCacheTest, ClosingConnectionsDoesNotHoldTheCache) {
  const naming::Endpoint peer = endpoint("tcp", "10.0.0.1:8101", 7);
  auto slow = conn("slow", peer);
  // The connection is left busy on purpose: an idle one could be retired through CloseIfIdle,
  // which never fires closeEntered, and the wait below would not end.
  slow->gateClose();
  ASSERT_FALSE(cache.Insert(slow, false));
  base::Task kill = base::Go("kill", [&] { EXPECT_FALSE(cache.KillConnections(ctx, 1)); });
  slow->closeEntered->Wait();
  // If the killer still held the cache's lock, this call would block and the gate, opened further
  // down by this same thread, would never open. Such a mistake shows as a hang rather than a
  // failed check.
  auto r = cache.Find(ctx, peer, peer.Protocol, peer.Address, nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->conn, nullptr);
  cache.Unreserve(r->reservation);
  slow->closeGate->Close();
  kill.Join();

  auto slow2 = conn("slow2", peer);
  slow2->gateClose();
  ASSERT_FALSE(cache.Insert(slow2, false));
  base::Task close = base::Go("close", [&] { cache.Close(ctx); });
  slow2->closeEntered->Wait();
  // Already reported as closed while slow2 is still inside its Close, so the state changes before
  // the connections are closed.
  EXPECT_EQ(cache.String(), "conncache closed");
  EXPECT_EQ(::y42::yerror::IDOf(cache.Insert(conn("late", peer), false)), ErrCacheClosed.ID);
  slow2->closeGate->Close();
  close.Join();
  EXPECT_EQ(::y42::yerror::IDOf(slow2->closeErr()), ErrCacheClosed.ID);
}

TEST_F(ConnCacheTest, AfterClose) {
  const std::string prefix = "conncache-test/closed";
  cache.ExportStats(prefix);
  const naming::Endpoint peer = endpoint("tcp", "10.0.0.1:8101", 7);
  auto a = conn("a", peer);
  auto b = conn("b", endpoint("tcp", "10.0.0.2:1", 8));
  ASSERT_FALSE(cache.Insert(a, false));
  ASSERT_FALSE(cache.InsertWithRoutingID(b, false));
  // Keeps a key reserved across Close, so that the release further down meets a closed cache.
  auto held = cache.Find(ctx, endpoint("tcp", "x:1", 0), "tcp", "x:1", nullptr, nullptr);
  ASSERT_TRUE(held.ok());

  cache.Close(ctx);
  // a sits in both maps and b in the routing-id map only. Exactly one close each shows that
  // neither map is forgotten and that an entry in both is not closed twice.
  for (const auto& c : {a, b}) {
    EXPECT_EQ(c->closes(), 1);
    EXPECT_EQ(::y42::yerror::IDOf(c->closeErr()), ErrCacheClosed.ID);
  }
  const std::vector<std::pair<std::string, base::Error>> errs = {
      {"Insert", cache.Insert(conn("c", peer), false)},
      {"InsertWithRoutingID", cache.InsertWithRoutingID(conn("c", peer), false)},
      {"Find", cache.Find(ctx, peer, "tcp", "10.0.0.1:8101", nullptr, nullptr).error()},
      {"FindWithRoutingID", cache.FindWithRoutingID(ctx, peer, nullptr).error()},
      {"KillConnections", cache.KillConnections(ctx, 0)},
  };
  for (const auto& [op, err] : errs) EXPECT_EQ(::y42::yerror::IDOf(err), ErrCacheClosed.ID) << op;
  // Late callers need not know that the cache was closed: releasing a token, entering lame duck
  // and closing again all return without doing anything to the connections.
  cache.Unreserve(held->reservation);
  cache.EnterLameDuckMode(ctx);
  cache.Close(ctx);
  EXPECT_EQ(a->closes(), 1);
  EXPECT_EQ(cache.String(), "conncache closed");
  for (const char* s : {"addr", "rid", "dialing"}) EXPECT_EQ(stat(prefix, s), "<closed>") << s;
  ASSERT_FALSE(stats::Delete(prefix));
}

// Waits until the one thread of this process named name sleeps (blocked,
// state S); false when none does within 30 seconds.
bool AwaitSleeping(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string n;
      std::getline(comm, n);
      // A thread may exit between the listing and the open; the read then yields an empty string,
      // which does not match, and the scan goes on.
      if (n != name) continue;
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "pid (comm) S ...": the state follows the last parenthesis.
      size_t p = line.rfind(") ");
      if (p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'S') return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// Close wakes every finder waiting for a key, also when the finder holding
// the key fails itself (the cache closed while it resolved).
TEST_F(ConnCacheTest, CloseWakesWaitingFinders) {
  const naming::Endpoint peer = endpoint("tcp", "name:1", 0);
  auto transport = std::make_shared<fakeTransport>(yflow::ResolveResult{"tcp", {"10.0.0.1:1"}});
  transport->gated = true;
  std::optional<base::Result<FindResult>> holder, waiter;
  base::Task h = base::Go(
      "holder", [&] { holder = cache.Find(ctx, peer, "tcp", "name:1", nullptr, transport); });
  transport->resolving->Wait();  // the holder has the key
  // The waiter's own context ends it only if Close failed to wake it.
  auto [wctx, wcancel] = ::y42::context::WithCancel(ctx);
  base::SignalPtr waited = base::NewSignal();
  // The init capture gives the lambda its own copy of wctx, a structured binding, which older C++
  // standards do not let a lambda capture directly.
  base::Task w = base::Go("waiter", [&, wctx = wctx] {
    waiter = cache.Find(wctx, peer, "tcp", "name:1", nullptr, nullptr);
    waited->Close();
  });
  // Close must find the waiter waiting: had it not begun, it would see the
  // cache closed without any wake-up.
  ASSERT_TRUE(AwaitSleeping("waiter"));
  // Runs while the holder is still inside Resolve, since proceed fires only later. Close therefore
  // cannot wait for finders to finish, or it would hang here.
  cache.Close(ctx);
  EXPECT_TRUE(waited->WaitFor(30 * base::Second)) << "Close left the waiter waiting";
  // Cancelled only after the check, so that a waiter Close did not wake still ends and the join
  // below returns. In a passing run the waiter is already done.
  wcancel();
  // Lets the holder out of Resolve; it then has to notice that the cache closed meanwhile and
  // return ErrCacheClosed instead of a result.
  transport->proceed->Close();
  h.Join();
  w.Join();
  EXPECT_EQ(::y42::yerror::IDOf(holder->error()), ErrCacheClosed.ID);
  EXPECT_EQ(::y42::yerror::IDOf(waiter->error()), ErrCacheClosed.ID);
}

TEST_F(ConnCacheTest, EnterLameDuckModeWaitsForEveryAcknowledgement) {
  std::vector<std::shared_ptr<fakeConn>> conns;
  for (int i = 1; i <= 3; ++i) {
    // The three share the address h:1 and differ in routing id, so the last lookup, by id 2, can
    // single out the middle one.
    auto fc = conn("c" + std::to_string(i), endpoint("tcp", "h:1", i));
    ASSERT_FALSE(cache.Insert(fc, false));
    conns.push_back(fc);
  }
  // Only the middle connection stays silent, so the call has acknowledgements on both sides of the
  // one it must wait for.
  conns[0]->setAutoAck(true);
  conns[2]->setAutoAck(true);
  base::SignalPtr done = base::NewSignal();
  base::Task t = base::Go("lameduck", [&] {
    cache.EnterLameDuckMode(ctx);
    done->Close();
  });
  // Every connection is asked at once; the call returns only after the
  // unacknowledged one answers.
  conns[1]->lameDuckAsked->Wait();
  // The middle connection has been asked but has not answered, so the call cannot have returned
  // yet if it waits for each one.
  EXPECT_FALSE(done->Closed());
  conns[1]->ackLameDuck();
  t.Join();
  for (const auto& fc : conns) EXPECT_EQ(fc->lameDuckCalls(), 1);
  auto r = cache.FindWithRoutingID(ctx, endpoint("tcp", "h:1", 2), nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->conn, conns[1]);  // still cached (its peer is not in lame duck)
}

TEST_F(ConnCacheTest, StringListsBothMaps) {
  auto a = conn("a", endpoint("tcp", "10.0.0.1:1", 7));
  auto b = conn("b", endpoint("ws", "10.0.0.2:2", 8));
  ASSERT_FALSE(cache.Insert(a, false));
  ASSERT_FALSE(cache.InsertWithRoutingID(b, false));
  const std::string pa = fmt::format("{}", fmt::ptr(a.get()));
  const std::string pb = fmt::format("{}", fmt::ptr(b.get()));
  EXPECT_EQ(cache.String(), "AddressCache:\ntcp,10.0.0.1:1: " + pa + "\nRIDCache:\n" +
                                naming::FixedRoutingID(7).String() + ": " + pa + "\n" +
                                naming::FixedRoutingID(8).String() + ": " + pb + "\n");
  EXPECT_EQ(ConnOf(a), nullptr);  // not a connection of the connection layer
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::manager
