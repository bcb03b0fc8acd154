#include "x/ref/services/tidestore/ysync/advertise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/discovery_testutil.h"
#include "x/ref/lib/discovery/memory_plugin_testutil.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/neighbourhood.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/sync_testutil.h"
#include "y42/context/context.h"
#include "y42/discovery/discovery.h"
#include "y42/naming/endpoint.h"
#include "y42/security/access/types.h"
#include "y42/tidestore/util/util.h"

namespace x::ref::services::tidestore::ysync {
namespace {

namespace access = ::y42::security::access;
namespace ifc = server::interfaces;
using Attrs = std::map<std::string, std::string>;

const std::string kIfName = "yx/x/ref/services/tidestore/server/interfaces/Sync";

// Keeps the attributes of every advertisement started and still running;
// refuses every start while failing is set.
class fakeDiscovery final : public y42::discovery::T {
 public:
  base::Result<base::SignalPtr> Advertise(
      const y42::context::Ptr& ctx, y42::discovery::Advertisement* ad,
      const std::vector<y42::security::BlessingPattern>&) override {
    base::MutexLock l(mu_);
    if (failing) return base::Errorf("no transport");
    EXPECT_EQ(ad->InterfaceName, kIfName);
    ads_.push_back({ad->Attributes, ctx});
    addrs_.push_back(ad->Addresses);
    // Stopped as soon as its context ends.
    return y42::context::Done(ctx);
  }
  base::Result<base::Chan<y42::discovery::UpdatePtr>> Scan(const y42::context::Ptr&,
                                                           const std::string&) override {
    return base::Errorf("no scans here");
  }

  // The attributes of the advertisements whose context has not ended.
  std::vector<Attrs> running() {
    base::MutexLock l(mu_);
    std::vector<Attrs> out;
    for (const auto& [attrs, ctx] : ads_) {
      if (!ctx->Done()->Closed()) out.push_back(attrs);
    }
    return out;
  }
  // The addresses of the same advertisements, in the same order.
  std::vector<std::vector<std::string>> runningAddresses() {
    base::MutexLock l(mu_);
    std::vector<std::vector<std::string>> out;
    for (size_t i = 0; i < ads_.size(); ++i) {
      if (!ads_[i].second->Done()->Closed()) out.push_back(addrs_[i]);
    }
    return out;
  }
  // The signals that end the running advertisements.
  std::vector<base::SignalPtr> runningDone() {
    base::MutexLock l(mu_);
    std::vector<base::SignalPtr> out;
    for (const auto& [attrs, ctx] : ads_) {
      if (!ctx->Done()->Closed()) out.push_back(ctx->Done());
    }
    return out;
  }
  std::atomic<bool> failing = false;

 private:
  base::Mutex mu_;
  std::vector<std::pair<Attrs, y42::context::Ptr>> ads_ GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> addrs_ GUARDED_BY(mu_);
};

// A server that keeps the names it is given.
class fakeServer final : public y42::rpc::Server {
 public:
  base::Error AddName(const std::string& name) override {
    base::MutexLock l(mu_);
    names.push_back(name);
    return base::Error();
  }
  base::SignalPtr Closed() const override { return closed_; }
  void RemoveName(const std::string&) override {}
  y42::rpc::ServerStatus Status() const override { return {}; }
  std::vector<std::string> Names() {
    base::MutexLock l(mu_);
    return names;
  }

 private:
  base::SignalPtr closed_ = base::NewSignal();
  base::Mutex mu_;
  std::vector<std::string> names GUARDED_BY(mu_);
};

class AdvertiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(store::watchable::RunInTransaction(
        engine_->db().store(), [&](store::watchable::Transaction& tx) {
          return store::Put(testutil::Ctx(), tx,
                            common::JoinKeyParts({"c", y42::tidestore::util::EncodeId(c_), ""}),
                            ifc::CollectionPerms(access::Permissions().Add("svc", {"Read"})));
        }));
    engine_->sync().advertiser().setDiscovery(disc_);
  }

  base::Error create(const std::string& name, bool admin, std::vector<std::string> mts = {}) {
    tsapi::SyncgroupSpec spec;
    spec.Perms.Add("svc", {"Read"});
    // "..." admits this store itself, whatever its blessings.
    if (admin) spec.Perms.Add("...", {"Admin"});
    spec.Collections = {c_};
    spec.MountTables = std::move(mts);
    testutil::ServerCall call(testutil::SecurityCall(true, "Read"));
    return engine_->facade()->CreateSyncgroup(testutil::Ctx(), call, {"root", name}, spec, {});
  }
  Attrs sgAd(const std::string& name) {
    return {{"d", "db"}, {"db", "root"}, {"s", name}, {"sb", "root"}};
  }
  Attrs selfAd() { return {{"p", engine_->sync().name()}}; }
  // Restarts the engine and hands it a server as start-up does: the names
  // it mounts, and its advertisements (the store's and the syncgroups').
  void RestartAndExpect(const std::vector<std::string>& names,
                        const std::vector<std::string>& advertised) {
    engine_->restart();
    disc_ = std::make_shared<fakeDiscovery>();
    engine_->sync().advertiser().setDiscovery(disc_);
    fakeServer svr;
    ASSERT_FALSE(AddNames(testutil::Ctx(), engine_->sync(), &svr));
    EXPECT_EQ(svr.Names(), names);
    auto ads = disc_->running();
    std::sort(ads.begin(), ads.end());
    std::vector<Attrs> want = {selfAd()};
    for (const std::string& sg : advertised) want.push_back(sgAd(sg));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ads, want);
  }

  std::shared_ptr<fakeDiscovery> disc_ = std::make_shared<fakeDiscovery>();
  std::unique_ptr<testutil::Engine> engine_ = std::make_unique<testutil::Engine>(true);
  const tsapi::Id c_{"root", "c"};
};

TEST_F(AdvertiseTest, CreateAdvertisesTheStoreOnceAndTheSyncgroupsItAdministers) {
  ASSERT_FALSE(create("a", true));
  EXPECT_EQ(disc_->running(), (std::vector<Attrs>{selfAd(), sgAd("a")}));
  // Not an admin of b: b is not advertised; the store's advertisement runs
  // already.
  ASSERT_FALSE(create("b", false));
  ASSERT_FALSE(create("c", true));
  EXPECT_EQ(disc_->running(), (std::vector<Attrs>{selfAd(), sgAd("a"), sgAd("c")}));
}

TEST_F(AdvertiseTest, AFailingAdvertisementDoesNotFailTheCreate) {
  disc_->failing = true;
  ASSERT_FALSE(create("a", true));
  EXPECT_TRUE(disc_->running().empty());
  // Nothing was recorded as running: the next create tries again.
  disc_->failing = false;
  ASSERT_FALSE(create("b", true));
  EXPECT_EQ(disc_->running(), (std::vector<Attrs>{selfAd(), sgAd("b")}));
}

TEST_F(AdvertiseTest, LosingAdminRightsStopsTheAdvertisement) {
  ASSERT_FALSE(create("a", true));
  ifc::Syncgroup sg;
  sg.Id = {"root", "a"};
  sg.DbId = {"root", "db"};
  sg.Spec.Perms.Add("svc", {"Read"});
  nhAdvertiser& adv = engine_->sync().advertiser();
  base::MutexLock l(adv.lock());
  ASSERT_FALSE(adv.advertiseSyncgroupInNeighborhood(sg));
  EXPECT_EQ(disc_->running(), (std::vector<Attrs>{selfAd()}));
}

TEST(AdvertiseOff, NothingIsAdvertisedWithoutNeighbourhoodPublishing) {
  testutil::Engine engine(false);
  auto disc = std::make_shared<fakeDiscovery>();
  engine.sync().advertiser().setDiscovery(disc);
  nhAdvertiser& adv = engine.sync().advertiser();
  base::MutexLock l(adv.lock());
  ASSERT_FALSE(adv.advertiseTidestoreInNeighborhood());
  EXPECT_TRUE(disc->running().empty());
}

TEST_F(AdvertiseTest, AddNamesMountsAndAdvertisesAfterARestart) {
  fakeServer before;
  ASSERT_FALSE(AddNames(testutil::Ctx(), engine_->sync(), &before));
  EXPECT_TRUE(before.Names().empty()) << "no syncgroup, no names";
  EXPECT_TRUE(disc_->running().empty());

  ASSERT_FALSE(create("a", true, {"/mt1", "/mt2"}));
  ASSERT_FALSE(create("b", false, {"/mt2"}));
  ASSERT_FALSE(create("c", false));
  const std::string name = engine_->sync().name();
  // The restarted engine knows its syncgroups from the member view it built
  // at start-up.
  ASSERT_NO_FATAL_FAILURE(RestartAndExpect({"/mt1/" + name, "/mt2/" + name}, {"a"}));
}

// A syncgroup created before the engine is given its server is advertised
// with no address, where no peer could reach it; once the server is known
// both advertisements run again at its addresses.
TEST_F(AdvertiseTest, AdvertisementsMadeBeforeTheServerMoveToItsAddresses) {
  ASSERT_FALSE(create("a", true));
  EXPECT_EQ(disc_->running(), (std::vector<Attrs>{selfAd(), sgAd("a")}));
  for (const auto& addrs : disc_->runningAddresses()) EXPECT_TRUE(addrs.empty());

  const std::string ep = "@6@tcp@127.0.0.1:4242@@00000000000000000000000000000001@s@@@";
  ::x::ref::lib::discovery::testing::ChangingServer svr({ep});
  ASSERT_FALSE(AddNames(testutil::Ctx(), engine_->sync(), &svr));
  EXPECT_EQ(disc_->running(), (std::vector<Attrs>{selfAd(), sgAd("a")}));
  const std::vector<std::string> at = {y42::naming::ParseEndpoint(ep).value().Name()};
  EXPECT_EQ(disc_->runningAddresses(), (std::vector<std::vector<std::string>>{at, at}));
  // The stopped server takes both with it; then nothing reads it any more.
  std::vector<base::SignalPtr> done = disc_->runningDone();
  svr.Stop();
  for (const base::SignalPtr& d : done)
    EXPECT_TRUE(::x::ref::lib::discovery::testing::FiresWithin(d));
}

// A syncgroup this store holds only by publish does not list it among its
// joiners until the publisher's next version arrives: the store, mounted
// under its mount tables by the publish, is mounted there again after a
// restart.
TEST_F(AdvertiseTest, AddNamesMountsASyncgroupHeldByPublishAfterARestart) {
  ifc::Syncgroup sg;
  sg.Id = {"root", "pub"};
  sg.DbId = {"root", "db"};
  sg.SpecVersion = "s1";
  sg.Spec.Perms.Add("svc", {"Read"}).Add("...", {"Admin"});
  sg.Spec.Collections = {c_};
  sg.Spec.MountTables = {"/mt3"};
  sg.Creator = "publisher";
  sg.Joiners["publisher"] = {};
  engine_->db().perms.Add("svc", {"Write"});
  testutil::ServerCall call(testutil::SecurityCall(true, "Write"));
  base::Result<std::string> got =
      engine_->sync().PublishSyncgroup(testutil::Ctx(), call, "publisher", sg, "v1", {});
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  const std::string name = engine_->sync().name();
  ASSERT_NO_FATAL_FAILURE(RestartAndExpect({"/mt3/" + name}, {"pub"}));
}

// Over a real discovery instance, another instance's scan sees the store's
// advertisement at the server's endpoint names, sees it replaced (same id)
// when the server gains an endpoint, and lost once the server stops.
TEST(AdvertiseServerTest, TheStoresAdvertisementFollowsTheServer) {
  namespace disc = ::x::ref::lib::discovery;
  disc::testing::LoopbackEnv env;
  auto bus = std::make_shared<disc::testing::Bus>();
  auto plugin = std::make_shared<disc::testing::MemoryPlugin>(bus);
  std::shared_ptr<disc::Factory> fa = disc::NewFactory(env.ctx(), {plugin}).value();
  std::shared_ptr<disc::Factory> fb =
      disc::NewFactory(env.ctx(), {std::make_shared<disc::testing::MemoryPlugin>(bus)}).value();
  auto [sctx, stopScan] = y42::context::WithCancel(env.ctx());
  base::Chan<y42::discovery::UpdatePtr> updates =
      fb->New(env.ctx()).value()->Scan(sctx, neighbourhoodQuery()).value();
  auto next = [&]() -> y42::discovery::UpdatePtr {
    std::optional<y42::discovery::UpdatePtr> u = disc::testing::RecvWithin(updates);
    return u ? *u : nullptr;
  };

  testutil::Engine engine(true);
  engine.sync().advertiser().setDiscovery(fa->New(env.ctx()).value());
  const std::string ep1 = "@6@tcp@127.0.0.1:4242@@00000000000000000000000000000001@s@@@";
  const std::string ep2 = "@6@tcp@127.0.0.2:4242@@00000000000000000000000000000001@s@@@";
  auto name = [](const std::string& ep) { return y42::naming::ParseEndpoint(ep).value().Name(); };
  disc::testing::ChangingServer svr({ep2});
  // No syncgroup names a mount table: AddNames only records the server.
  ASSERT_FALSE(AddNames(testutil::Ctx(), engine.sync(), &svr));
  {
    nhAdvertiser& adv = engine.sync().advertiser();
    base::MutexLock l(adv.lock());
    ASSERT_FALSE(adv.advertiseTidestoreInNeighborhood());
  }
  y42::discovery::UpdatePtr u = next();
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsLost());
  EXPECT_EQ(u->Attribute("p"), engine.sync().name());
  EXPECT_EQ(u->Addresses(), std::vector<std::string>{name(ep2)});
  const y42::discovery::AdId id = u->Id();

  // A second address: the old version is lost, the new one found.
  svr.SetEndpoints({ep2, ep1});
  u = next();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsLost());
  EXPECT_EQ(u->Addresses(), std::vector<std::string>{name(ep2)});
  u = next();
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->IsLost());
  EXPECT_EQ(u->Id(), id);
  EXPECT_EQ(u->Addresses(), (std::vector<std::string>{name(ep1), name(ep2)}));

  // The server stops: the advertisement is withdrawn from every plugin.
  svr.Stop();
  u = next();
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsLost());
  EXPECT_EQ(u->Id(), id);
  // Both versions stopped: the replaced one, then the last one.
  for (int version = 0; version < 2; ++version) {
    std::optional<y42::discovery::AdId> stopped = disc::testing::RecvWithin(plugin->stopped);
    ASSERT_TRUE(stopped.has_value()) << "version " << version << " never stopped";
    EXPECT_EQ(*stopped, id);
  }

  stopScan();
  fa->Shutdown();
  fb->Shutdown();
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
