// Three engines in one process write the same rows and pull from each
// other, each exchange run to its end before the next, the store watchers
// catching up where the test says: once all have pulled from all, every row
// holds on each the version written last.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
using testing::instance;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;
namespace access = ::y42::security::access;

const tsapi::Id kC{"root:app", "c"};
const std::string kPermsC = common::JoinKeyParts({"c", "root:app,c", ""});
const std::vector<std::string> kReader = {"root:reader"};

std::string Row(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "k%03d", k);
  return "r\xfe" + toCollectionPrefixStr(kC) + name;
}

using rows = std::map<std::string, std::string>;

class ConvergenceTest : public ::testing::Test {
 protected:
  static access::Permissions Perms() {
    access::Permissions p;
    p.Add("root:reader", {"Read", "Write", "Admin"});
    return p;
  }

  // The three share syncgroup "sg" over collection c, whose permissions
  // instance 1 sets and the others pull.
  void SetUp() override {
    std::vector<std::string> names;
    for (instance& in : in_) names.push_back(in.s->name());
    for (instance& in : in_) {
      gid_ = testing::addSharedSyncgroup(in, {"root:app", "sg"}, {kC}, Perms(), names);
    }
    ASSERT_FALSE(swatch::RunInTransaction(in_[0].st, [](swatch::Transaction& tx) {
      return store::Put(Ctx(), tx, kPermsC, ifc::CollectionPerms(Perms()));
    }));
    Drain(0);
    ASSERT_FALSE(Pull(1, 0));
    ASSERT_FALSE(Pull(2, 0));
  }

  // The store watcher of instance i catches up.
  void Drain(int i) {
    while (processDatabaseForTest(*in_[i].s, Ctx(), in_[i].dbId, in_[i].st) ==
           passResult::processed) {
    }
  }

  // Instance `to` pulls from instance `from`; a retry of the second
  // transaction first lets the puller's watcher catch up.
  base::Error Pull(int to, int from) {
    deltaCaps caps;
    caps.retryDelay = base::Millisecond;
    base::Result<initiationConfig> cfg = newInitiationConfig(
        Ctx(), *in_[to].s, in_[to].dbId, {{gid_, {}}}, in_[from].s->name(), caps);
    if (!cfg.ok()) return cfg.error();
    cfg->onRetry = [this, to](int) { Drain(to); };
    if (base::Error err = filterSyncgroups(Ctx(), *cfg, kReader)) return err;
    deltaOpener open = testing::responderOpener(in_[from], in_[to].s->name());
    if (base::Error err = getDeltas(Ctx(), *cfg, true, open)) return err;
    return getDeltas(Ctx(), *cfg, false, open);
  }

  // Every instance pulls from every other, twice over, watchers caught up.
  void PullAll() {
    for (int sweep = 0; sweep < 2; ++sweep) {
      for (int to = 0; to < 3; ++to) {
        Drain(to);
        for (int from = 0; from < 3; ++from) {
          if (to == from) continue;
          base::Error err = Pull(to, from);
          ASSERT_FALSE(err) << to + 1 << " from " << from + 1 << ": " << err.ToString();
        }
      }
    }
  }

  // One transaction of puts on instance i.
  void Commit(int i, const rows& put) {
    base::Error err = swatch::RunInTransaction(in_[i].st, [&](swatch::Transaction& tx) {
      for (const auto& [k, v] : put) {
        if (base::Error err = tx.Put(k, *y42::yom::Encode(v))) return err;
      }
      return base::Error();
    });
    ASSERT_FALSE(err) << err.ToString();
  }

  std::string Value(int i, const std::string& key) {
    std::string raw, out;
    if (in_[i].st->Get(key, &raw) || y42::yom::Decode(raw, &out)) return "<none>";
    return out;
  }

  instance in_[3];
  GroupId gid_;
};

rows All(int keys, const std::string& v) {
  rows m;
  for (int k = 0; k < keys; ++k) m[Row(k)] = v;
  return m;
}

// Instance 3 writes on top of instance 2's version and keeps its own over
// instance 1's older one; instance 2 then learns both from instance 3 in
// one exchange, with the link that joins them. Decided on 32 rows, the
// versions' random order gives a wrong choice plenty of chances.
TEST_F(ConvergenceTest, AResolvedPairTravelsWithItsLink) {
  constexpr int kKeys = 32;
  ASSERT_NO_FATAL_FAILURE(Commit(0, All(kKeys, "base")));
  Drain(0);
  ASSERT_FALSE(Pull(1, 0));
  ASSERT_FALSE(Pull(2, 0));
  for (int i : {0, 1}) {
    ASSERT_NO_FATAL_FAILURE(Commit(i, All(kKeys, "i" + std::to_string(i + 1))));
    Drain(i);
  }
  ASSERT_FALSE(Pull(2, 1));
  ASSERT_NO_FATAL_FAILURE(Commit(2, All(kKeys, "i3")));
  Drain(2);
  ASSERT_FALSE(Pull(2, 0));
  ASSERT_FALSE(Pull(1, 2));
  ASSERT_NO_FATAL_FAILURE(PullAll());
  for (int k = 0; k < kKeys; ++k) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Value(i, Row(k)), "i3") << Row(k) << " on " << i + 1;
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
