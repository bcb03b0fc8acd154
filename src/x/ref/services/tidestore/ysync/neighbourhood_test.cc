#include "x/ref/services/tidestore/ysync/neighbourhood.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/signal.h"
#include "mdnssd/mdns_testutil.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/discovery_testutil.h"
#include "x/ref/lib/discovery/plugins/mdns/mdns.h"
#include "x/ref/services/tidestore/ysync/advertise.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/peer_manager.h"
#include "x/ref/services/tidestore/ysync/sync_testutil.h"
#include "y42/naming/endpoint.h"

namespace x::ref::services::tidestore::ysync {
namespace {

namespace ydisc = ::y42::discovery;
using Attrs = std::map<std::string, std::string>;

ydisc::Advertisement ad(uint8_t id, Attrs attrs, std::vector<std::string> addrs = {"/a:1"}) {
  ydisc::Advertisement a;
  a.Id[0] = id;
  a.InterfaceName = ifName();
  a.Addresses = std::move(addrs);
  for (auto& [k, v] : attrs) a.Attributes[k] = v;
  return a;
}
Attrs peerAttrs(const std::string& name) { return {{"p", name}}; }
Attrs sgAttrs(const std::string& sg) {
  return {{"d", "db"}, {"db", "root"}, {"s", sg}, {"sb", "root"}};
}

std::vector<uint8_t> ids(const std::vector<ydisc::Advertisement>& ads) {
  std::vector<uint8_t> out;
  for (const auto& a : ads) out.push_back(a.Id[0]);
  std::sort(out.begin(), out.end());
  return out;
}

// Found and lost, one step at a time: what each filter answers after it.
TEST(NeighbourhoodTest, FoundAndLostFollowTheScan) {
  neighbourhood nh;
  const tsapi::Id db{"root", "db"}, sg1{"root", "sg1"}, sg2{"root", "sg2"};
  const std::map<std::string, uint32_t> members{{"a1", 1}, {"a2", 1}, {"x", 1}};
  // Before any update both filters answer none.
  EXPECT_TRUE(nh.filterDiscoveryPeers(members).empty());
  EXPECT_TRUE(nh.filterSyncgroupAdmins(db, sg1).empty());

  struct step {
    const char* what;
    uint8_t id;
    bool lost;
    Attrs attrs;
    std::vector<std::string> peers;  // nearby members afterwards
    std::vector<uint8_t> sg1Admins;  // and sg1's admins
  };
  const std::vector<step> steps = {
      {"a lost advertisement never seen changes nothing", 9, true, {}, {}, {}},
      {"an instance is a peer, not an admin", 1, false, peerAttrs("a1"), {"a1"}, {}},
      {"a non-member instance is not answered", 2, false, peerAttrs("b"), {"a1"}, {}},
      {"a syncgroup advertisement is an admin, not a peer", 3, false, sgAttrs("sg1"), {"a1"}, {3}},
      {"a second admin of the same syncgroup", 4, false, sgAttrs("sg1"), {"a1"}, {3, 4}},
      {"another syncgroup's admin", 5, false, sgAttrs("sg2"), {"a1"}, {3, 4}},
      {"losing one admin keeps the other", 3, true, {}, {"a1"}, {4}},
      {"losing the last admin drops the group", 4, true, {}, {"a1"}, {}},
      {"a lost instance leaves the peers", 1, true, {}, {}, {}},
      {"it comes back", 6, false, peerAttrs("a2"), {"a2"}, {}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    ydisc::Advertisement a = ad(s.id, s.attrs);
    nh.updateDiscoveryInfo(testutil::Ctx(), a.Id.String(),
                           s.lost ? std::nullopt : std::optional<ydisc::Advertisement>(a));
    std::vector<std::string> peers;
    for (const auto& [name, pa] : nh.filterDiscoveryPeers(members)) {
      EXPECT_EQ(pa.Attributes.at("p"), name);
      peers.push_back(name);
    }
    EXPECT_EQ(peers, s.peers);
    EXPECT_EQ(ids(nh.filterSyncgroupAdmins(db, sg1)), s.sg1Admins);
  }
  EXPECT_EQ(ids(nh.filterSyncgroupAdmins(db, sg2)), std::vector<uint8_t>{5});
  // The group id is derived from both ids: another database's sg2 is not it.
  EXPECT_TRUE(nh.filterSyncgroupAdmins({"root", "other"}, sg2).empty());
}

TEST(NeighbourhoodTest, TheQueryNamesTheSyncInterfaceWithoutSpaces) {
  EXPECT_EQ(neighbourhoodQuery(),
            "v.InterfaceName=\"yx/x/ref/services/tidestore/server/interfaces/Sync\"");
}

class fakeUpdate final : public ydisc::Update {
 public:
  fakeUpdate(ydisc::Advertisement ad, bool lost) : ad_(std::move(ad)), lost_(lost) {}
  std::vector<std::string> Addresses() const override { return ad_.Addresses; }
  ydisc::Advertisement Advertisement() const override { return ad_; }
  base::Chan<ydisc::DataOrError> Attachment(const y42::context::Ptr&,
                                            const std::string&) const override {
    base::Chan<ydisc::DataOrError> ch;
    ch.Close();
    return ch;
  }
  std::string Attribute(const std::string& name) const override {
    auto it = ad_.Attributes.find(name);
    return it == ad_.Attributes.end() ? "" : it->second;
  }
  ydisc::AdId Id() const override { return ad_.Id; }
  std::string InterfaceName() const override { return ad_.InterfaceName; }
  bool IsLost() const override { return lost_; }

 private:
  ydisc::Advertisement ad_;
  bool lost_;
};

// Hands the engine's scan a queue the test feeds; the queue closes when
// the scan's context ends, as discovery's does.
class scanningDiscovery final : public ydisc::T {
 public:
  base::Result<base::SignalPtr> Advertise(
      const y42::context::Ptr&, ydisc::Advertisement*,
      const std::vector<y42::security::BlessingPattern>&) override {
    return base::Errorf("no advertising here");
  }
  base::Result<base::Chan<ydisc::UpdatePtr>> Scan(const y42::context::Ptr& ctx,
                                                  const std::string& query) override {
    base::MutexLock l(mu_);
    queries_.push_back(query);
    base::Chan<ydisc::UpdatePtr> ch = updates;
    base::SignalPtr ended = scanEnded;
    // A watcher closes the queue once the scan's context ends.
    watcher_ = base::Go("fake-scan", [ctx, ch, ended] {
      ctx->Done()->Wait();
      ch.Close();
      ended->Close();
    });
    return ch;
  }
  ~scanningDiscovery() override {
    if (watcher_.joinable()) watcher_.Join();
  }

  std::vector<std::string> queries() {
    base::MutexLock l(mu_);
    return queries_;
  }

  base::Chan<ydisc::UpdatePtr> updates{16};
  base::SignalPtr scanEnded = base::NewSignal();

 private:
  base::Mutex mu_;
  std::vector<std::string> queries_ GUARDED_BY(mu_);
  base::Task watcher_;
};

// Waits until pred holds, woken by each applied update; false when no
// update comes for 30 s.
bool waitFor(neighbourhood& nh, const std::function<bool()>& pred) {
  while (!pred()) {
    bool late = false;
    base::Select().Recv(nh.updated()).After(30 * base::Second, [&] { late = true; }).Run();
    if (late) return pred();
  }
  return true;
}

// The engine scans with the handle it is given, the peer manager sees the
// members nearby at their advertised addresses, and closing the engine
// ends the scan.
TEST(NeighbourhoodEngineTest, ScanFeedsThePeerManagersNeighbours) {
  auto disc = std::make_shared<scanningDiscovery>();
  auto engine = std::make_unique<testutil::Engine>();
  syncService& s = engine->sync();
  s.advertiser().setDiscovery(disc);
  std::shared_ptr<peerEnv> env = newSyncPeerEnv(&s);
  const std::map<std::string, std::set<std::string>> members{{"a1", {}}, {"a2", {"/mt"}}};
  EXPECT_TRUE(env->neighbors(testutil::Ctx(), members).empty());

  ydisc::Advertisement a1 = ad(1, peerAttrs("a1"), {"/@6@tcp@127.0.0.1:1@@@@@", "/b:2"});
  ASSERT_TRUE(disc->updates.Send(std::make_shared<fakeUpdate>(a1, false)));
  ASSERT_TRUE(disc->updates.Send(std::make_shared<fakeUpdate>(ad(2, peerAttrs("z")), false)));
  ASSERT_TRUE(waitFor(s.nh(), [&] { return !env->neighbors(testutil::Ctx(), members).empty(); }));
  using Near = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(env->neighbors(testutil::Ctx(), members),
            (Near{{"a1", {"/@6@tcp@127.0.0.1:1@@@@@", "/b:2"}}}));

  ASSERT_TRUE(disc->updates.Send(std::make_shared<fakeUpdate>(ad(1, {}), true)));
  ASSERT_TRUE(waitFor(s.nh(), [&] { return env->neighbors(testutil::Ctx(), members).empty(); }));
  EXPECT_EQ(disc->queries(), std::vector<std::string>{neighbourhoodQuery()});

  engine.reset();
  EXPECT_TRUE(disc->scanEnded->Closed());
}

// A server whose one endpoint the advertisements carry.
class endpointServer final : public y42::rpc::Server {
 public:
  explicit endpointServer(const std::string& ep) : ep_(y42::naming::ParseEndpoint(ep).value()) {}
  base::Error AddName(const std::string&) override { return base::Error(); }
  base::SignalPtr Closed() const override { return closed_; }
  void RemoveName(const std::string&) override {}
  y42::rpc::ServerStatus Status() const override {
    y42::rpc::ServerStatus st;
    st.Endpoints = {ep_};
    return st;
  }

 private:
  y42::naming::Endpoint ep_;
  base::SignalPtr closed_ = base::NewSignal();
};

// Two engines, each over a discovery instance of its own whose mDNS plugin
// runs on lo and a port of the test's own: B's neighbourhood shows A's
// store and the syncgroup A administers, at A's endpoint, until A's
// discovery ends.
TEST(NeighbourhoodMdnsTest, EnginesSeeEachOtherOverLoopbackMdns) {
  namespace disc = ::x::ref::lib::discovery;
  disc::testing::LoopbackEnv env;
  const int port = ::mdnssd::FreeUDPPort();
  auto session = [&](const std::string& host) {
    auto plugin = disc::plugins::mdns::newWithLoopback(env.ctx(), host, port, true);
    EXPECT_TRUE(plugin.ok()) << plugin.error().ToString();
    std::shared_ptr<disc::Factory> f = disc::NewFactory(env.ctx(), {*plugin}).value();
    return std::make_pair(f, f->New(env.ctx()).value());
  };
  auto [fa, da] = session("alpha");
  auto [fb, dbh] = session("beta");
  testutil::Engine a(true), b(true);
  a.sync().advertiser().setDiscovery(da);
  b.sync().advertiser().setDiscovery(dbh);

  const std::string ep = "@6@tcp@127.0.0.1:4242@@00000000000000000000000000000001@s@@@";
  endpointServer svr(ep);
  ASSERT_FALSE(AddNames(testutil::Ctx(), a.sync(), &svr));
  server::interfaces::Syncgroup sg;
  sg.Id = {"root", "sg1"};
  sg.DbId = {"root", "db"};
  sg.Spec.Perms.Add("...", {"Admin"});
  {
    nhAdvertiser& adv = a.sync().advertiser();
    base::MutexLock l(adv.lock());
    ASSERT_FALSE(adv.advertiseTidestoreInNeighborhood());
    ASSERT_FALSE(adv.advertiseSyncgroupInNeighborhood(sg));
  }

  const std::map<std::string, uint32_t> members{{a.sync().name(), 1}};
  ASSERT_TRUE(waitFor(b.sync().nh(), [&] {
    return !b.sync().nh().filterDiscoveryPeers(members).empty() &&
           !b.sync().nh().filterSyncgroupAdmins(sg.DbId, sg.Id).empty();
  }));
  const std::string addr = y42::naming::ParseEndpoint(ep).value().Name();
  EXPECT_EQ(b.sync().nh().filterDiscoveryPeers(members).at(a.sync().name()).Addresses,
            std::vector<std::string>{addr});
  std::vector<ydisc::Advertisement> admins = b.sync().nh().filterSyncgroupAdmins(sg.DbId, sg.Id);
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].Addresses, std::vector<std::string>{addr});
  // A scan never reports its own session's advertisements.
  EXPECT_TRUE(a.sync().nh().filterSyncgroupAdmins(sg.DbId, sg.Id).empty());

  fa->Shutdown();
  EXPECT_TRUE(waitFor(b.sync().nh(), [&] {
    return b.sync().nh().filterDiscoveryPeers(members).empty() &&
           b.sync().nh().filterSyncgroupAdmins(sg.DbId, sg.Id).empty();
  }));
  fb->Shutdown();
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
