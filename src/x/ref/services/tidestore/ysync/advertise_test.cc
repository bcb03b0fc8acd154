#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/sync_testutil.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/discovery/discovery.h"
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
    return base::NewSignal();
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
  std::atomic<bool> failing = false;

 private:
  base::Mutex mu_;
  std::vector<std::pair<Attrs, y42::context::Ptr>> ads_ GUARDED_BY(mu_);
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
    engine_->sync().setDiscovery(disc_);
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
  syncService& s = engine_->sync();
  base::MutexLock l(s.nameLock());
  ASSERT_FALSE(s.advertiseSyncgroupInNeighborhood(sg));
  EXPECT_EQ(disc_->running(), (std::vector<Attrs>{selfAd()}));
}

TEST(AdvertiseOff, NothingIsAdvertisedWithoutNeighbourhoodPublishing) {
  testutil::Engine engine(false);
  auto disc = std::make_shared<fakeDiscovery>();
  engine.sync().setDiscovery(disc);
  syncService& s = engine.sync();
  base::MutexLock l(s.nameLock());
  ASSERT_FALSE(s.advertiseTidestoreInNeighborhood());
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
  engine_->restart();
  disc_ = std::make_shared<fakeDiscovery>();
  engine_->sync().setDiscovery(disc_);
  fakeServer svr;
  ASSERT_FALSE(AddNames(testutil::Ctx(), engine_->sync(), &svr));
  EXPECT_EQ(svr.Names(), (std::vector<std::string>{"/mt1/" + name, "/mt2/" + name}));
  auto ads = disc_->running();
  std::sort(ads.begin(), ads.end());
  std::vector<Attrs> want = {selfAd(), sgAd("a")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ads, want);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
