// Two and three store instances, each a tidestored process blessed root:iN,
// share a database through syncgroups and replicate over loopback: rows and
// permissions converge whatever order the instances write in, paused, killed,
// stopped or revoked. Every wait is on an event: a watch delivering rows, a
// line the instance logs, the kernel's report of a stop.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
namespace yerror = ::y42::yerror;
using server::e2e::rowWatch;
using server::e2e::storedRows;

const tsapi::Id kColl{kApp, "c"}, kColl2{kApp, "c2"};
const tsapi::Id kSg1{kApp, "sg1"}, kSg2{kApp, "sg2"};

// True once the rows hold every key of want with its value.
std::function<bool(const rowWatch::rows&)> holds(std::map<std::string, std::string> want) {
  return [want = std::move(want)](const rowWatch::rows& got) {
    for (const auto& [k, v] : want) {
      auto it = got.find(k);
      if (it == got.end() || it->second != v) return false;
    }
    return true;
  };
}

// n rows named prefix0.., each value the key with a suffix.
std::map<std::string, std::string> rowsNamed(const std::string& prefix, int n,
                                             const std::string& suffix = "") {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out[prefix + std::to_string(i)] = prefix + std::to_string(i) + suffix;
  return out;
}

// The keys of the stored rows and permissions of collection c.
storedRows of(const storedRows& rows, const tsapi::Id& c) {
  const std::string enc = y42::tidestore::util::EncodeId(c) + "\xfe";
  storedRows out;
  for (const auto& [k, v] : rows) {
    if (k.starts_with("r\xfe" + enc) || k == "c\xfe" + enc) out.emplace(k, v);
  }
  return out;
}

// Every instance's store holds what the first holds of the synced
// collection, versions included.
void expectSameStores(const std::vector<storedRows>& stores) {
  ASSERT_FALSE(stores.empty());
  const storedRows first = of(stores[0], kColl);
  ASSERT_FALSE(first.empty());
  for (size_t i = 1; i < stores.size(); ++i) {
    const storedRows other = of(stores[i], kColl);
    EXPECT_EQ(other.size(), first.size()) << "instance " << i + 1;
    EXPECT_TRUE(other == first) << "instance " << i + 1 << " differs from instance 1";
  }
}

class SyncPeersTest : public ::testing::Test {
 protected:
  // n instances up, each with the database and collection c; instance 1
  // creates sg1 over c (Read to all n) and the others join it.
  void SetUpGroup(int n, const std::vector<std::string>& flags = {}) {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    base::Error err = p_.StartAll(n, flags);
    ASSERT_FALSE(err) << err.ToString();
    std::vector<int> all;
    for (int i = 1; i <= n; ++i) {
      all.push_back(i);
      err = p_.CreateDb(i, {kColl, kColl2});
      ASSERT_FALSE(err) << "instance " << i << ": " << err.ToString();
    }
    err = p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg1, p_.Spec({kColl}, all), {.SyncPriority = 8});
    ASSERT_FALSE(err) << err.ToString();
    for (int i = 2; i <= n; ++i) {
      err = p_.Join(i, kSg1);
      ASSERT_FALSE(err) << "instance " << i << " joins: " << err.ToString();
    }
  }

  // Waits until the watch on instance i holds want.
  void WaitRows(int i, const std::map<std::string, std::string>& want,
                const tsapi::Id& coll = kColl,
                std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    rowWatch w(p_.Ctx(i), p_.DbName(i), coll);
    ASSERT_TRUE(w.WaitFor(holds(want), limit))
        << "instance " << i << " lacks rows: " << errText(w.Err()) << "\n"
        << p_.In().Stderr(i);
  }

  syncPeers p_{3};
};

// Rows written on each of three instances, and a change of the collection's
// permissions on the admin, reach every instance; the stores end equal, each
// row and the permissions at the same version.
TEST_F(SyncPeersTest, RowsAndPermissionsConverge) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(3));
  std::map<std::string, std::string> all;
  for (int i = 1; i <= 3; ++i) {
    auto rows = rowsNamed("i" + std::to_string(i) + "-", 5);
    ASSERT_OK(p_.PutBatch(i, kColl, rows));
    all.insert(rows.begin(), rows.end());
  }
  // The permissions change is logged before the row after it: any exchange
  // that brings the row brings the change.
  tsapi::CollectionClientStub coll = p_.Coll(1, kColl);
  auto perms = syncPeers::CollPerms({1, 2, 3});
  perms.Add(y42::security::BlessingPattern("root:reader"), {y42::security::access::Read});
  perms.Normalize();
  ASSERT_OK(coll.SetPermissions(p_.Ctx(1), {}, perms));
  ASSERT_OK(p_.Put(1, kColl, "after-perms", "x"));
  all["after-perms"] = "x";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(WaitRows(i, all));
    auto got = p_.Coll(i, kColl).GetPermissions(p_.Ctx(i), {});
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(*got, perms) << "instance " << i;
  }
  auto stores = p_.StopAndRead(3);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  ASSERT_NO_FATAL_FAILURE(expectSameStores(*stores));
  std::vector<std::string> keys;
  for (const auto& [k, v] : all) keys.push_back(k);
  EXPECT_EQ(RowKeys((*stores)[0], kColl), keys);
}

// Instances whose sync is paused write, some of them the same keys; once
// resumed they end equal everywhere.
TEST_F(SyncPeersTest, WritesWhilePausedEndEqualOnceResumed) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(3));
  for (int i = 1; i <= 3; ++i) ASSERT_OK(p_.In().PauseSync(i, kDb));
  std::map<std::string, std::string> own;
  for (int i = 1; i <= 3; ++i) {
    const std::string me = "i" + std::to_string(i);
    auto rows = rowsNamed(me + "-", 3);
    own.insert(rows.begin(), rows.end());
    rows["shared"] = "from " + me;
    ASSERT_OK(p_.PutBatch(i, kColl, rows));
    ASSERT_OK(p_.Put(i, kColl, "single-" + me, me));
    own["single-" + me] = me;
  }
  for (int i = 1; i <= 3; ++i) ASSERT_OK(p_.In().ResumeSync(i, kDb));
  for (int i = 1; i <= 3; ++i) ASSERT_NO_FATAL_FAILURE(WaitRows(i, own));
  // The shared key converges too: the same value on all three.
  std::string shared;
  {
    rowWatch w1(p_.Ctx(1), p_.DbName(1), kColl);
    ASSERT_TRUE(w1.WaitFor([](const rowWatch::rows& r) { return r.count("shared") > 0; }));
    for (int round = 0; round < 2; ++round) {
      for (int i = 1; i <= 3; ++i) {
        rowWatch w(p_.Ctx(i), p_.DbName(i), kColl);
        ASSERT_TRUE(w.WaitFor([&](const rowWatch::rows& r) {
          auto it = r.find("shared");
          return it != r.end() && (shared.empty() || it->second == shared);
        })) << "instance "
            << i << " holds " << w.Rows()["shared"] << ", not " << shared;
        if (shared.empty()) shared = w.Rows()["shared"];
      }
    }
  }
  auto stores = p_.StopAndRead(3);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  ASSERT_NO_FATAL_FAILURE(expectSameStores(*stores));
}

// The same keys written on two paused instances: the later virtual time
// wins, whatever order the writes came in. Instance 1's clock is set an hour
// ahead, so it wins even the key instance 2 wrote after it.
TEST_F(SyncPeersTest, LastWriterByVirtualTimeWins) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(2));
  // Each clock restarts (elapsed time 1 s) at the instant given.
  const base::Time now = base::Now();
  for (auto [i, at] : {std::pair{1, now.Add(3600 * base::Second)}, std::pair{2, now}}) {
    tsapi::ServiceClientStub svc(y42::GetClient(p_.Ctx(i)), p_.In().Endpoint(i));
    tsapi::DevModeUpdateYClockOpts o;
    o.Now = at;
    o.ElapsedTime = base::Second;
    o.DoLocalUpdate = true;
    base::Error err;
    do {
      err = svc.DevModeUpdateYClock(p_.Ctx(i), o);
      o.Now = base::Time();  // inject once; retry the pass that met the daemon's
    } while (yerror::IDOf(err) == store::ErrConcurrentTransaction.ID);
    ASSERT_FALSE(err) << err.ToString();
    auto t = svc.DevModeGetTime(p_.Ctx(i));
    ASSERT_TRUE(t.ok()) << t.error().ToString();
    ASSERT_LE(t->Sub(at).Abs(), 30 * base::Second) << "instance " << i << " at " << t->String();
  }
  for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.In().PauseSync(i, kDb));
  struct {
    const char* key;
    int first;  // the instance that writes it first; the other writes it next
  } cases[] = {{"b-then-a", 2}, {"a-then-b", 1}};
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    const int second = 3 - c.first;
    ASSERT_OK(p_.Put(c.first, kColl, c.key, "i" + std::to_string(c.first)));
    ASSERT_OK(p_.Put(second, kColl, c.key, "i" + std::to_string(second)));
    want[c.key] = "i1";
  }
  ASSERT_OK(p_.Put(1, kColl, "end-1", "1"));
  ASSERT_OK(p_.Put(2, kColl, "end-2", "2"));
  want["end-1"] = "1";
  want["end-2"] = "2";
  for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.In().ResumeSync(i, kDb));
  for (int i = 1; i <= 2; ++i) ASSERT_NO_FATAL_FAILURE(WaitRows(i, want));
  auto stores = p_.StopAndRead(2);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  ASSERT_NO_FATAL_FAILURE(expectSameStores(*stores));
}

// Each transaction's rows reach the peer in one batch of its watch, never
// a part of them.
TEST_F(SyncPeersTest, ATransactionArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(2));
  rowWatch w(p_.Ctx(2), p_.DbName(2), kColl);
  constexpr int kTx = 8, kRows = 40;
  std::map<std::string, std::string> all;
  for (int t = 0; t < kTx; ++t) {
    auto rows = rowsNamed("t" + std::to_string(t) + "-", kRows);
    ASSERT_OK(p_.PutBatch(1, kColl, rows));
    all.insert(rows.begin(), rows.end());
  }
  ASSERT_TRUE(w.WaitFor(holds(all))) << errText(w.Err()) << "\n" << p_.In().Stderr(2);
  // Within each batch the watch delivered, each transaction is all there or
  // absent.
  for (const auto& batch : w.SyncedBatches()) {
    std::map<std::string, int> perTx;
    for (const std::string& k : batch) ++perTx[k.substr(0, k.find('-'))];
    for (const auto& [tx, n] : perTx) EXPECT_EQ(n, kRows) << "transaction " << tx;
  }
}

// The peer pulling 3,000 rows (stored in three pieces) is killed amid the
// exchange and started again: it ends with every row once, at the writer's
// versions. Each row is a call of its own, about 10 ms in a sanitized
// build: more rows would cost minutes of writing and show nothing more.
TEST_F(SyncPeersTest, APeerKilledAmidAnExchangeConvergesOnRestart) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(2));
  // Instance 2, paused, comes back logging each record it takes in.
  ASSERT_OK(p_.In().PauseSync(2, kDb));
  p_.In().Stop(2);
  ASSERT_OK(p_.In().Start(2, {"--vmodule=apply=4"}));
  constexpr int kBatches = 6, kPerBatch = 500;
  std::map<std::string, std::string> all;
  for (int b = 0; b < kBatches; ++b) {
    std::map<std::string, std::string> rows;
    for (int r = 0; r < kPerBatch; ++r) {
      char key[16];
      std::snprintf(key, sizeof key, "r%05d", b * kPerBatch + r);
      rows[key] = key;
    }
    ASSERT_OK(p_.PutBatch(1, kColl, rows));
    all.insert(rows.begin(), rows.end());
  }
  // Instance 2 resumes and starts taking in the records; it dies once it
  // has processed the first row's.
  base::Error resumed = p_.In().ResumeSync(2, kDb);
  ASSERT_FALSE(resumed) << resumed.ToString() << "\n" << p_.In().Stderr(2);
  ASSERT_TRUE(p_.In().WaitForStderr(2, "r00000")) << p_.In().Stderr(2);
  p_.In().Kill(2);
  base::Error err = p_.In().Start(2);
  ASSERT_FALSE(err) << err.ToString();
  ASSERT_NO_FATAL_FAILURE(WaitRows(2, all, kColl, std::chrono::minutes(3)));
  auto stores = p_.StopAndRead(2);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  ASSERT_NO_FATAL_FAILURE(expectSameStores(*stores));
  EXPECT_EQ(RowKeys((*stores)[1], kColl).size(), all.size());
}

// One instance is suspended past the calls' channel time-out while the
// others write and go on syncing; continued, it catches up.
TEST_F(SyncPeersTest, APeerSuspendedPastTheTimeOutConvergesWhenContinued) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(3));
  ASSERT_OK(p_.In().Suspend(2));
  // Instance 1's and 3's rows cross between them while instance 2 cannot
  // answer: each pass that picks it ends at the time-out.
  std::map<std::string, std::string> rows = rowsNamed("i1-", 3), rows3 = rowsNamed("i3-", 3);
  ASSERT_OK(p_.PutBatch(1, kColl, rows));
  ASSERT_OK(p_.PutBatch(3, kColl, rows3));
  rows.insert(rows3.begin(), rows3.end());
  ASSERT_NO_FATAL_FAILURE(WaitRows(1, rows));
  ASSERT_NO_FATAL_FAILURE(WaitRows(3, rows));
  ASSERT_OK(p_.In().Continue(2));
  ASSERT_OK(p_.Put(2, kColl, "i2-back", "2"));
  rows["i2-back"] = "2";
  for (int i = 1; i <= 3; ++i) ASSERT_NO_FATAL_FAILURE(WaitRows(i, rows));
  auto stores = p_.StopAndRead(3);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  ASSERT_NO_FATAL_FAILURE(expectSameStores(*stores));
}

// Instance 3 writes while paused; instance 1 then takes its Write away.
// Once resumed, instance 3 still receives, but none of what it wrote lands
// on the others, which go on syncing between themselves.
TEST_F(SyncPeersTest, RowsOfARevokedWriterLandNowhere) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(3));
  ASSERT_OK(p_.In().PauseSync(3, kDb));
  ASSERT_OK(p_.PutBatch(3, kColl, rowsNamed("i3-", 3)));
  ASSERT_OK(p_.Coll(1, kColl).SetPermissions(p_.Ctx(1), {}, syncPeers::CollPerms({1, 2})));
  ASSERT_OK(p_.Put(1, kColl, "revoked", "1"));
  ASSERT_NO_FATAL_FAILURE(WaitRows(2, {{"revoked", "1"}}));
  ASSERT_OK(p_.In().ResumeSync(3, kDb));
  ASSERT_NO_FATAL_FAILURE(WaitRows(3, {{"revoked", "1"}}));
  // Instance 3 itself no longer writes.
  base::Error err = p_.Put(3, kColl, "i3-late", "3");
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoAccess.ID) << errText(err);
  ASSERT_OK(p_.Put(2, kColl, "later", "2"));
  ASSERT_NO_FATAL_FAILURE(WaitRows(1, {{"later", "2"}}));
  ASSERT_NO_FATAL_FAILURE(WaitRows(3, {{"later", "2"}}));
  auto stores = p_.StopAndRead(3);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  for (int i = 0; i < 2; ++i) {
    for (const std::string& k : RowKeys((*stores)[i], kColl)) {
      EXPECT_FALSE(k.starts_with("i3-")) << "instance " << i + 1 << " holds " << k;
    }
  }
  EXPECT_EQ(RowKeys((*stores)[2], kColl),
            (std::vector<std::string>{"i3-0", "i3-1", "i3-2", "later", "revoked"}));
}

// Joining, the admin's spec changes and what a syncgroup's Read decides:
// sg2 (Read to instances 1 and 2) refuses instance 3's join and none of its
// rows reach instance 3, even through instance 2.
TEST_F(SyncPeersTest, SyncgroupJoinsAndSpecsDecideWhoGetsWhat) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(3));
  ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg2, p_.Spec({kColl2}, {1, 2}), {}));
  ASSERT_OK(p_.Join(2, kSg2));
  base::Error err = p_.Join(3, kSg2);
  EXPECT_EQ(yerror::IDOf(err), tsapi::ErrSyncgroupJoinFailed.ID) << errText(err);
  auto ids = p_.Db(3).ListSyncgroups(p_.Ctx(3));
  ASSERT_TRUE(ids.ok()) << ids.error().ToString();
  EXPECT_EQ(*ids, (std::vector<tsapi::Id>{kSg1}));

  // Only the admin changes the spec; its change reaches every member.
  tsapi::SyncgroupSpec changed = p_.Spec({kColl}, {1, 2, 3});
  changed.Description = "changed by the admin";
  err = p_.Db(2).SetSyncgroupSpec(p_.Ctx(2), kSg1, changed, "");
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoAccess.ID) << errText(err);
  ASSERT_OK(p_.Db(1).SetSyncgroupSpec(p_.Ctx(1), kSg1, changed, ""));

  // Rows of sg2 reach instance 2; a row of sg1 written after them reaches
  // instance 3, which by then has had every chance to get sg2's.
  ASSERT_OK(p_.PutBatch(1, kColl2, rowsNamed("secret-", 3)));
  ASSERT_NO_FATAL_FAILURE(WaitRows(2, rowsNamed("secret-", 3), kColl2));
  ASSERT_OK(p_.Put(2, kColl, "marker", "2"));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(WaitRows(i, {{"marker", "2"}}));
    auto spec = p_.Db(i).GetSyncgroupSpec(p_.Ctx(i), kSg1);
    ASSERT_TRUE(spec.ok()) << spec.error().ToString();
    EXPECT_EQ(std::get<0>(*spec).Description, changed.Description) << "instance " << i;
  }

  // Leave, destroy and eject are not offered, and change nothing.
  auto before = p_.Db(1).GetSyncgroupMembers(p_.Ctx(1), kSg1);
  ASSERT_TRUE(before.ok()) << before.error().ToString();
  EXPECT_EQ(before->size(), 3u);
  struct {
    const char* name;
    std::function<base::Error()> run;
  } cases[] = {
      {"leave", [&] { return p_.Db(2).LeaveSyncgroup(p_.Ctx(2), kSg1); }},
      {"destroy", [&] { return p_.Db(1).DestroySyncgroup(p_.Ctx(1), kSg1); }},
      {"eject",
       [&] { return p_.Db(1).EjectFromSyncgroup(p_.Ctx(1), kSg1, before->begin()->first); }},
  };
  for (const auto& c : cases) {
    base::Error e = c.run();
    EXPECT_EQ(yerror::IDOf(e), yerror::ErrNotImplemented.ID) << c.name << ": " << errText(e);
  }
  auto after = p_.Db(1).GetSyncgroupMembers(p_.Ctx(1), kSg1);
  ASSERT_TRUE(after.ok()) << after.error().ToString();
  EXPECT_EQ(*after, *before);

  auto stores = p_.StopAndRead(3);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  EXPECT_EQ(RowKeys((*stores)[1], kColl2).size(), 3u);
  EXPECT_EQ(RowKeys((*stores)[2], kColl2), std::vector<std::string>{});
}

// Read taken from instance 2 through the admin's SetSyncgroupSpec: neither
// side's rows cross to the other any more, while instance 3 still gets
// instance 1's.
TEST_F(SyncPeersTest, ReadRemovedStopsTheExchangeBothWays) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(3, {"--vmodule=initiator=2"}));
  ASSERT_OK(p_.Put(2, kColl, "before", "2"));
  ASSERT_NO_FATAL_FAILURE(WaitRows(1, {{"before", "2"}}));
  const std::string failed = "sync: syncerWork: pass with peer";
  const size_t failures = p_.In().CountStderr(2, failed);
  auto spec = p_.Db(1).GetSyncgroupSpec(p_.Ctx(1), kSg1);
  ASSERT_TRUE(spec.ok()) << spec.error().ToString();
  ASSERT_FALSE(
      p_.Db(1).SetSyncgroupSpec(p_.Ctx(1), kSg1, p_.Spec({kColl}, {1, 3}), std::get<1>(*spec)));
  ASSERT_OK(p_.Put(1, kColl, "from-1", "1"));
  // Instance 3 takes a pass's syncgroups before its rows: holding from-1, it
  // holds the new spec too and no longer relays what instance 2 writes.
  ASSERT_NO_FATAL_FAILURE(WaitRows(3, {{"from-1", "1"}}));
  ASSERT_OK(p_.Put(2, kColl, "from-2", "2"));
  // Instance 2 has since asked instance 1 and been refused.
  ASSERT_TRUE(p_.In().WaitForStderrCount(2, failed, failures + 1)) << p_.In().Stderr(2);
  ASSERT_OK(p_.Put(1, kColl, "later-1", "1"));
  ASSERT_NO_FATAL_FAILURE(WaitRows(3, {{"later-1", "1"}}));
  auto stores = p_.StopAndRead(3);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  auto keys1 = RowKeys((*stores)[0], kColl), keys2 = RowKeys((*stores)[1], kColl);
  EXPECT_EQ(std::set<std::string>(keys1.begin(), keys1.end()).count("from-2"), 0u);
  EXPECT_EQ(std::set<std::string>(keys2.begin(), keys2.end()).count("from-1"), 0u);
  EXPECT_EQ(std::set<std::string>(keys2.begin(), keys2.end()).count("later-1"), 0u);
}

// Instance 2 made NTP-synced 5 s ahead: after one pass with it, instance 1's
// virtual time is 5 s ahead too.
TEST_F(SyncPeersTest, APeersNtpSyncedClockIsAdopted) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(2));
  ASSERT_OK(p_.In().PauseSync(2, kDb));
  yclock::testutil::fakeNtpServer ntp(yclock::testutil::ahead(5 * base::Second));
  tsapi::ServiceClientStub svc2(y42::GetClient(p_.Ctx(2)), p_.In().Endpoint(2));
  tsapi::DevModeUpdateYClockOpts o;
  o.NtpHost = ntp.Host();
  o.DoNtpUpdate = true;
  base::Error err;
  do {
    err = svc2.DevModeUpdateYClock(p_.Ctx(2), o);
  } while (yerror::IDOf(err) == store::ErrConcurrentTransaction.ID);
  ASSERT_FALSE(err) << err.ToString();
  // The pass that brings this row exchanged clocks first.
  ASSERT_OK(p_.Put(2, kColl, "after-ntp", "2"));
  ASSERT_OK(p_.In().ResumeSync(2, kDb));
  ASSERT_NO_FATAL_FAILURE(WaitRows(1, {{"after-ntp", "2"}}));
  tsapi::ServiceClientStub svc1(y42::GetClient(p_.Ctx(1)), p_.In().Endpoint(1));
  auto t = svc1.DevModeGetTime(p_.Ctx(1));
  ASSERT_TRUE(t.ok()) << t.error().ToString();
  EXPECT_LE(t->Sub(base::Now().Add(5 * base::Second)).Abs(), base::Second) << t->String();
}

// The TCP connections a process holds: its socket descriptors that the
// kernel lists as TCP sockets in the established state.
int establishedTcp(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  int count = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (st == "01" && inodes.count(inode)) ++count;
    }
  }
  return count;
}

// Instance 2 stopped: instance 1 drops it and its connection, and probes
// for it again; back, it is a healthy peer again. Over twelve such rounds
// instance 1's TCP connections stay few. (Each round starts a sanitized
// instance, about two seconds, several times that with the suite at twice
// the processor count: more rounds would show nothing more.)
TEST_F(SyncPeersTest, APeerStoppedAndBackTwelveTimesLeavesConnectionsBounded) {
  ASSERT_NO_FATAL_FAILURE(SetUpGroup(2));
  // Started again with logging of the peer manager's probes.
  p_.In().Stop(1);
  base::Error err = p_.In().Start(1, {"--vmodule=peer_manager=4"});
  ASSERT_FALSE(err) << err.ToString();
  // Instance 1 drops the stopped peer one of two ways: it sees the peer's
  // connection closed and evicts it, or a pass that picked the peer first
  // fails. Either way it then probes for it again: while the peer is
  // healthy, the only member, no probe goes out.
  const std::string probe = "sync: pingPeers: sending names";
  int most = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string key = "round-" + std::to_string(round);
    ASSERT_OK(p_.Put(2, kColl, key, key));
    ASSERT_NO_FATAL_FAILURE(WaitRows(1, {{key, key}}));
    most = std::max(most, establishedTcp(p_.In().Pid(1)));
    const size_t probes = p_.In().CountStderr(1, probe);
    p_.In().Stop(2);
    ASSERT_TRUE(p_.In().WaitForStderrCount(1, probe, probes + 1)) << p_.In().Stderr(1);
    err = p_.In().Start(2);
    ASSERT_FALSE(err) << err.ToString();
  }
  // The client's connections, the mount table's and at most a couple of
  // peers' at once; a connection kept per round would pass twelve.
  EXPECT_LE(most, 10);
  EXPECT_LE(establishedTcp(p_.In().Pid(1)), 10);
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
