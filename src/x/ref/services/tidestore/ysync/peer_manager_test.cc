#include "x/ref/services/tidestore/ysync/peer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/ysync/peer_manager_internal.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/naming/naming.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
namespace yerror = ::y42::yerror;

class fakeConn final : public y42::flow::ManagedConn {
 public:
  base::SignalPtr Closed() const override { return closed; }
  y42::rpc::version::RPCVersion CommonVersion() const override { return {}; }
  base::Time LastUsed() const override { return {}; }
  y42::security::Blessings LocalBlessings() const override { return {}; }
  y42::flow::Discharges LocalDischarges() const override { return {}; }
  y42::naming::Endpoint LocalEndpoint() const override { return {}; }
  y42::security::Blessings RemoteBlessings() const override { return {}; }
  y42::flow::Discharges RemoteDischarges() const override { return {}; }
  y42::naming::Endpoint RemoteEndpoint() const override { return {}; }
  base::Duration RTT() const override { return {}; }
  base::SignalPtr closed = base::NewSignal();
};

class fakePinned final : public y42::flow::PinnedConn {
 public:
  std::shared_ptr<y42::flow::ManagedConn> Conn() const override { return conn; }
  void Unpin() override { ++unpins; }
  std::shared_ptr<fakeConn> conn = std::make_shared<fakeConn>();
  std::atomic<int> unpins{0};
};

// Members, neighbours and which names answer, as the test sets them; every
// pin it makes is kept so that the test can see it unpinned.
class fakeEnv final : public peerEnv {
 public:
  std::string selfName() override { return "self"; }
  std::map<std::string, std::set<std::string>> members(const y42::context::Ptr&) override {
    base::MutexLock l(mu);
    return mems;
  }
  std::map<std::string, std::vector<std::string>> neighbors(
      const y42::context::Ptr&, const std::map<std::string, std::set<std::string>>&) override {
    base::MutexLock l(mu);
    return nbrs;
  }
  int randIntn(int) override { return 0; }  // the first candidates in map order
  std::map<std::string, ping::PingResult> ping(const y42::context::Ptr&,
                                               const std::vector<std::string>& names,
                                               base::Duration, base::Duration) override {
    std::map<std::string, ping::PingResult> out;
    {
      base::MutexLock l(mu);
      pinged.push_back(names);
      for (const std::string& n : names) {
        ping::PingResult r;
        r.Name = n;
        if (answering.count(n) != 0) {
          auto p = std::make_shared<fakePinned>();
          pins[n].push_back(p);
          r.Conn = p;
        } else {
          r.Err = base::NewError("no answer");
        }
        out[n] = std::move(r);
      }
    }
    pings.TrySend(true);
    return out;
  }

  // The names of the last pass that pinged; empty when none did.
  std::vector<std::string> lastPinged() {
    base::MutexLock l(mu);
    return pinged.empty() ? std::vector<std::string>{} : pinged.back();
  }
  size_t passesPinged() {
    base::MutexLock l(mu);
    return pinged.size();
  }
  std::shared_ptr<fakePinned> pin(const std::string& name, size_t i = 0) {
    base::MutexLock l(mu);
    return pins[name].at(i);
  }

  base::Mutex mu;
  std::map<std::string, std::set<std::string>> mems GUARDED_BY(mu);
  std::map<std::string, std::vector<std::string>> nbrs GUARDED_BY(mu);
  std::set<std::string> answering GUARDED_BY(mu);
  std::vector<std::vector<std::string>> pinged GUARDED_BY(mu);
  std::map<std::string, std::vector<std::shared_ptr<fakePinned>>> pins GUARDED_BY(mu);
  base::Chan<bool> pings{1};
};

std::string mtName(const std::string& mt, const std::string& peer) {
  return y42::naming::Join(mt, peer, "%%sync");
}

class PeerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_shared<fakeEnv>();
    pm = std::make_shared<internal::peerManagerImpl>(env, closed, &clock);
  }
  void Members(std::map<std::string, std::set<std::string>> m) {
    base::MutexLock l(env->mu);
    env->mems = std::move(m);
  }
  void Answering(std::set<std::string> names) {
    base::MutexLock l(env->mu);
    env->answering = std::move(names);
  }
  void Neighbors(std::map<std::string, std::vector<std::string>> n) {
    base::MutexLock l(env->mu);
    env->nbrs = std::move(n);
  }
  void Pass() { pm->managePeersInternal(Ctx()); }

  base::FakeClock clock;
  base::SignalPtr closed = base::NewSignal();
  std::shared_ptr<fakeEnv> env;
  std::shared_ptr<internal::peerManagerImpl> pm;
};

TEST_F(PeerManagerTest, MountTableFailuresBackOffToNeighbourhoodPasses) {
  Members({{"peer", {"mt"}}});
  const uint64_t want[] = {2, 4, 8, 16, 32, 64, 64};
  for (uint64_t w : want) {
    Pass();  // a mount-table pass nobody answers
    EXPECT_EQ(pm->curCount(), w);
    // The neighbourhood sees nobody: each pass uses one count, pings nothing.
    size_t before = env->passesPinged();
    for (uint64_t i = 0; i < w; ++i) Pass();
    EXPECT_EQ(env->passesPinged(), before);
    EXPECT_EQ(pm->curCount(), 0u);
  }
  // An answer resets the count; the next failure starts again at 2.
  Answering({mtName("mt", "peer")});
  Pass();
  EXPECT_EQ(pm->numFailuresMountTable(), 0u);
  EXPECT_EQ(pm->healthyNames(), std::vector<std::string>{"peer"});
  Members({{"peer", {"mt"}}, {"other", {"mt"}}});
  Answering({});
  Pass();
  EXPECT_EQ(pm->curCount(), 2u);
}

TEST_F(PeerManagerTest, ProbesOnlyPeersNotHealthyWithinCaps) {
  // 25 members with 20 mount tables each: one pass probes 10 of them, within
  // the names in flight.
  std::map<std::string, std::set<std::string>> many;
  std::set<std::string> tbls;
  for (int i = 0; i < 20; ++i) tbls.insert("mt" + std::to_string(10 + i));
  for (int i = 0; i < 25; ++i) many["m" + std::to_string(10 + i)] = tbls;
  many["self"] = {"mt"};  // never probed
  Members(many);
  Pass();
  std::vector<std::string> names = env->lastPinged();
  EXPECT_EQ(names.size(), maxPingsInFlight);
  std::set<std::string> peers;
  std::map<std::string, int> perPeer;
  for (const std::string& n : names) {
    std::string peer = n.substr(5, 3);  // "mtNN/mNN/%%sync"
    peers.insert(peer);
    ++perPeer[peer];
  }
  // Ten candidates share the names in flight evenly.
  EXPECT_EQ(peers.size(), size_t{pingFanout});
  for (const auto& [peer, count] : perPeer) {
    EXPECT_EQ(count, int{maxPingsInFlight / pingFanout}) << peer;
  }
  EXPECT_EQ(peers.count("sel"), 0u);

  // Alone, a member still gets no more than maxNamesPerPeer names.
  Members({{"m10", tbls}});
  pm = std::make_shared<internal::peerManagerImpl>(env, closed, &clock);
  Pass();
  EXPECT_EQ(env->lastPinged().size(), maxNamesPerPeer);

  // Nobody answered: two neighbourhood passes come first.
  EXPECT_EQ(pm->curCount(), 2u);
  Pass();
  Pass();

  // Peers that are healthy are not probed again; when all are, no name is
  // pinged and the schedule stays.
  Members({{"a", {"mt1", "mt2"}}, {"b", {"mt1"}}});
  Answering({mtName("mt2", "a"), mtName("mt1", "b")});
  Pass();
  EXPECT_EQ(pm->healthyNames(), (std::vector<std::string>{"a", "b"}));
  size_t passes = env->passesPinged();
  Pass();
  EXPECT_EQ(env->passesPinged(), passes);
  EXPECT_EQ(pm->curCount(), 0u);
  // a answered through one of its two tables: only that one is kept.
  for (int i = 0; i < 20; ++i) {
    base::Result<connInfo> p = pm->pickPeer(Ctx());
    ASSERT_TRUE(p.ok());
    if (p->relName != "a") continue;
    EXPECT_EQ(p->mtTbls, std::vector<std::string>{"mt2"});
    EXPECT_TRUE(p->addrs.empty());
    EXPECT_EQ(p->pinned, env->pin(mtName("mt2", "a")));
  }
}

TEST_F(PeerManagerTest, PeersLeavingTheHealthySetAreUnpinned) {
  Members({{"a", {"mt1", "mt2"}}});
  // Both tables answer: one connection is kept, the other let go at once.
  Answering({mtName("mt1", "a"), mtName("mt2", "a")});
  Pass();
  auto p1 = env->pin(mtName("mt1", "a"));
  auto p2 = env->pin(mtName("mt2", "a"));
  EXPECT_EQ(p1->unpins + p2->unpins, 1);
  base::Result<connInfo> peer = pm->pickPeer(Ctx());
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->mtTbls, (std::vector<std::string>{"mt1", "mt2"}));
  auto kept = p1->unpins == 0 ? p1 : p2;

  // A failed exchange (unreachable, or refused with NoAccess): out of the
  // healthy set, unpinned, and not probed until its back-off has passed.
  ASSERT_FALSE(pm->updatePeerFromSyncer(Ctx(), *peer, clock.Now(), true));
  EXPECT_EQ(kept->unpins, 1);
  EXPECT_TRUE(pm->healthyNames().empty());
  EXPECT_EQ(pm->peerInfo("a").numFailuresMountTable, 1u);
  EXPECT_EQ(yerror::IDOf(pm->pickPeer(Ctx()).error()), yerror::ErrInternal.ID);
  size_t passes = env->passesPinged();
  Pass();
  EXPECT_EQ(env->passesPinged(), passes);
  clock.Advance(peerBackoffStep);
  Pass();
  EXPECT_EQ(env->passesPinged(), passes + 1);
  EXPECT_EQ(pm->healthyNames(), std::vector<std::string>{"a"});

  // A good exchange clears the count.
  peer = pm->pickPeer(Ctx());
  ASSERT_TRUE(peer.ok());
  ASSERT_FALSE(pm->updatePeerFromSyncer(Ctx(), *peer, clock.Now(), false));
  EXPECT_EQ(pm->peerInfo("a").numFailuresMountTable, 0u);
  EXPECT_EQ(pm->peerInfo("a").successTs, clock.Now());

  // A connection found closed is evicted and unpinned before a pick.
  auto current = std::static_pointer_cast<fakePinned>(peer->pinned);
  int before = current->unpins;
  current->conn->closed->Close();
  EXPECT_FALSE(pm->pickPeer(Ctx()).ok());
  EXPECT_EQ(current->unpins, before + 1);
}

// A failed exchange holds its peer out for the back-off counted from the
// end of the exchange, or for as long as the exchange took when that is
// longer, up to maxPeerHoldOut: a peer that stalls leaves the syncer to the
// others as long. The length is the peer manager's own measure: the
// syncer's start time may be on a system clock that stepped meanwhile.
TEST_F(PeerManagerTest, AFailedPeerIsHeldOutAtLeastAsLongAsItsExchange) {
  struct {
    const char* name;
    base::Duration took;
    base::Duration wallStep;  // of the clock the syncer read its start on
    base::Duration out;
  } cases[] = {
      {"quick failure", base::Duration(), base::Duration(), peerBackoffStep},
      {"stalled exchange", 5 * base::Second, base::Duration(), 5 * base::Second},
      {"system time stepped forward", 10 * base::Millisecond, base::Hour, peerBackoffStep},
      {"system time stepped back", 5 * base::Second, -base::Hour, 5 * base::Second},
      {"longer than the bound", 10 * base::Minute, base::Duration(), maxPeerHoldOut},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh peer manager
    Members({{"a", {"mt"}}});
    Answering({mtName("mt", "a")});
    Pass();
    base::Result<connInfo> peer = pm->pickPeer(Ctx());
    ASSERT_TRUE(peer.ok()) << c.name;
    base::Time start = clock.Now().Add(-c.wallStep);
    clock.Advance(c.took);
    ASSERT_FALSE(pm->updatePeerFromSyncer(Ctx(), *peer, start, true));
    size_t passes = env->passesPinged();
    clock.Advance(c.out - base::Millisecond);
    Pass();
    EXPECT_EQ(env->passesPinged(), passes) << c.name << ": probed before its back-off";
    clock.Advance(base::Millisecond);
    Pass();
    EXPECT_EQ(env->passesPinged(), passes + 1) << c.name << ": not probed after its back-off";
  }
}

TEST(PeerExchange, FailuresThatCountAgainstThePeer) {
  struct {
    base::Error err;
    bool failed;
  } cases[] = {
      {base::Error(), false},
      {server::interfaces::ErrConnFail.New(Ctx(), "couldn't connect to peer"), true},
      {yerror::ErrNoAccess.New(Ctx(), "refused"), true},
      {yerror::ErrInternal.New(Ctx(), "record"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(peerExchangeFailed(c.err), c.failed) << c.err.ToString();
}

TEST_F(PeerManagerTest, FailedMountTablePassesLeaveHealthyPeersInPlace) {
  Members({{"z", {"mt"}}, {"n", {"mt"}}});
  Answering({mtName("mt", "z")});
  Pass();  // z healthy, n fails
  ASSERT_EQ(pm->healthyNames(), std::vector<std::string>{"z"});
  auto pz = env->pin(mtName("mt", "z"));
  Answering({});
  Pass();  // only n is probed, nobody answers: z was not asked and stays
  EXPECT_EQ(pm->healthyNames(), std::vector<std::string>{"z"});
  EXPECT_EQ(pz->unpins, 0);
  EXPECT_EQ(pm->curCount(), 2u);
  // A neighbourhood pass finds n at an address.
  Neighbors({{"n", {"/addr:1"}}});
  Answering({y42::naming::Join("/addr:1", "%%sync")});
  Pass();
  EXPECT_EQ(pm->healthyNames(), (std::vector<std::string>{"n", "z"}));
  base::Result<connInfo> n = pm->pickPeer(Ctx());  // the fake picks the first
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(n->relName, "n");
  EXPECT_EQ(n->addrs, std::vector<std::string>{"/addr:1"});
  // A failed exchange with a peer reached at addresses counts as such.
  ASSERT_FALSE(pm->updatePeerFromSyncer(Ctx(), *n, clock.Now(), true));
  EXPECT_EQ(pm->peerInfo("n").numFailuresNeighborhood, 1u);
  EXPECT_EQ(pm->peerInfo("n").numFailuresMountTable, 0u);
}

// One reader joined a syncgroup under a thousand made-up names: the
// member that answers keeps being exchanged with, and found again after
// its exchange failed, however many members never answer.
TEST_F(PeerManagerTest, ManyUnreachableMembersLeaveTheLiveOneInUse) {
  // "peer" comes after every made-up name in the fake's choice.
  Members({{"peer", {"mt"}}});
  Answering({mtName("mt", "peer")});
  Pass();
  ASSERT_EQ(pm->healthyNames(), std::vector<std::string>{"peer"});
  auto pinned = env->pin(mtName("mt", "peer"));
  std::map<std::string, std::set<std::string>> many{{"peer", {"mt"}}};
  for (int i = 0; i < 1000; ++i) many["m" + std::to_string(1000 + i)] = {"mt"};
  Members(many);
  // Enough passes for mount-table failures to reach the longest back-off.
  for (int i = 0; i < 200; ++i) {
    Pass();
    base::Result<connInfo> p = pm->pickPeer(Ctx());
    ASSERT_TRUE(p.ok()) << "no usable peer after pass " << i;
    EXPECT_EQ(p->relName, "peer");
  }
  EXPECT_GT(pm->numFailuresMountTable(), pingFailuresCap);
  EXPECT_EQ(pinned->unpins, 0);

  base::Result<connInfo> p = pm->pickPeer(Ctx());
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(pm->updatePeerFromSyncer(Ctx(), *p, clock.Now(), true));
  clock.Advance(peerBackoffStep);
  // The next mount-table pass, at most the longest back-off away, asks it.
  int passes = 0;
  for (; passes <= (1 << pingFailuresCap) + 1 && pm->healthyNames().empty(); ++passes) Pass();
  EXPECT_EQ(pm->healthyNames(), std::vector<std::string>{"peer"})
      << "peer not probed again within " << passes << " passes";
}

TEST_F(PeerManagerTest, LoopRunsPassesOnTicksAndUnpinsAtClose) {
  Members({{"a", {"mt"}}});
  Answering({mtName("mt", "a")});
  base::Task loop = base::Go("managePeers", [&] { pm->managePeers(Ctx()); });
  ASSERT_TRUE(loop.started());
  clock.WaitForTimers(1);
  clock.Advance(peerManagementInterval);
  ASSERT_TRUE(env->pings.Recv().has_value());
  closed->Close();
  loop.Join();
  EXPECT_TRUE(pm->healthyNames().empty());
  EXPECT_EQ(env->pin(mtName("mt", "a"))->unpins, 1);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
