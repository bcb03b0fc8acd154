// A syncgroup created on instance 1 names another instance as its publish
// peer: that instance holds it, pending and not joined, until the
// publisher records it as running; a publish peer that cannot answer at the
// create gets it once back, by the publisher's own retry. Each instance is
// a tidestored process blessed root:iN; waits are on events (a line the
// instance logs, a watch delivering rows, the kernel's report of a stop),
// and what each instance holds in the end is read from its store on disk.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "y42/services/tidestore/database.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
namespace ifc = server::interfaces;
using server::e2e::Instances;
using server::e2e::rowWatch;

const tsapi::Id kColl{kApp, "c"};
const tsapi::Id kSg1{kApp, "sg1"};

// What a stopped instance holds of sg1: the current record and the local
// state.
struct held {
  ifc::Syncgroup sg;
  ysync::SgLocalState local;
};

class SyncPublishTest : public ::testing::Test {
 protected:
  // Instances 1..n up, instance 1 logging its publishes, each with the
  // database and collection c.
  void StartWithDb(int n) {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.In().Start(1, {"--vmodule=syncgroup_publish=3"}));
    for (int i = 2; i <= n; ++i) ASSERT_OK(p_.In().Start(i));
    for (int i = 1; i <= n; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
  }

  // sg1 over c, Admin instance 1, Read instances 1-3, published to
  // instance peer.
  tsapi::SyncgroupSpec PublishedSpec(int peer) {
    tsapi::SyncgroupSpec spec = p_.Spec({kColl}, {1, 2, 3});
    spec.PublishTidestoreName = Instances::Name(peer);
    return spec;
  }

  std::map<std::string, tsapi::SyncgroupMemberInfo> Members(int i) {
    auto m = p_.Db(i).GetSyncgroupMembers(p_.Ctx(i), kSg1);
    EXPECT_TRUE(m.ok()) << "instance " << i << ": " << m.error().ToString();
    return m.ok() ? *m : std::map<std::string, tsapi::SyncgroupMemberInfo>{};
  }

  // sg1 as the stopped instance i holds it.
  held Held(int i) {
    held out;
    auto st = p_.In().OpenDbStore(i);
    EXPECT_TRUE(st.ok()) << st.error().ToString();
    if (!st.ok()) return out;
    const ysync::GroupId gid = ysync::SgIdToGid(kDb, kSg1);
    auto sg = ysync::getSyncgroupByGid(p_.Ctx(i), **st, gid);
    auto local = ysync::getSGIdEntry(p_.Ctx(i), **st, gid);
    EXPECT_TRUE(sg.ok()) << "instance " << i << ": " << sg.error().ToString();
    EXPECT_TRUE(local.ok()) << "instance " << i << ": " << local.error().ToString();
    if (sg.ok()) out.sg = *sg;
    if (local.ok()) out.local = *local;
    EXPECT_FALSE((*st)->Close());
    return out;
  }

  void WaitRows(int i, const std::map<std::string, std::string>& want) {
    rowWatch w(p_.Ctx(i), p_.DbName(i), kColl);
    ASSERT_TRUE(w.WaitFor([&](const rowWatch::rows& got) {
      for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end() || it->second != v) return false;
      }
      return true;
    })) << "instance "
        << i << " lacks rows\n"
        << p_.In().Stderr(i);
  }

  syncPeers p_{3};
};

// Instance 3, its sync paused, receives sg1 as the create publishes it:
// it holds the record as published (pending, instance 1 its only joiner),
// not joined, instance 1 its publisher, while instance 1 records it as
// running with instance 3 among the joiners. Instance 2 joins through
// instance 1; instance 3's application joins where it is, asking nobody;
// once instance 3 resumes, all three hold the running record and rows
// cross both ways.
TEST_F(SyncPublishTest, AReceiverHoldsItPendingThenItRunsEverywhere) {
  ASSERT_NO_FATAL_FAILURE(StartWithDb(3));
  ASSERT_OK(p_.In().PauseSync(3, kDb));
  ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg1, PublishedSpec(3), {.SyncPriority = 8}));
  ASSERT_TRUE(p_.In().WaitForStderr(1, "done: status Running")) << p_.In().Stderr(1);

  // Instance 1's members: itself and the receiver. The receiver's: the
  // creator alone, as it was when published.
  auto at1 = Members(1), at3 = Members(3);
  ASSERT_EQ(at1.size(), 2u);
  ASSERT_EQ(at3.size(), 1u);
  const std::string name1 = at3.begin()->first;
  ASSERT_EQ(at1.count(name1), 1u);
  EXPECT_EQ(at1[name1].SyncPriority, 8);
  std::string name3;
  for (const auto& [name, info] : at1) {
    if (name != name1) name3 = name;
  }
  EXPECT_EQ(at1[name3], tsapi::SyncgroupMemberInfo{}) << "the receiver's member info";
  auto spec3 = p_.Db(3).GetSyncgroupSpec(p_.Ctx(3), kSg1);
  ASSERT_TRUE(spec3.ok()) << spec3.error().ToString();
  EXPECT_EQ(std::get<0>(*spec3).Collections, std::vector<tsapi::Id>{kColl});

  // On disk: published, pending, nobody joined here.
  p_.In().Stop(3);
  held h3 = Held(3);
  EXPECT_EQ(h3.sg.Status, ifc::SyncgroupStatus::PublishPending);
  EXPECT_EQ(h3.local.RemotePublisher, name1);
  EXPECT_EQ(h3.local.NumLocalJoiners, 0u);
  EXPECT_TRUE(h3.local.SyncPending);
  ASSERT_OK(p_.In().Start(3));

  ASSERT_OK(p_.Join(2, kSg1));
  ASSERT_OK(p_.Put(1, kColl, "from-1", "1"));
  ASSERT_NO_FATAL_FAILURE(WaitRows(2, {{"from-1", "1"}}));
  // A join of what a publish brought is local: it succeeds with the
  // admin's instance named, whatever that instance would answer.
  ASSERT_OK(
      p_.Db(3).JoinSyncgroup(p_.Ctx(3), "nobody-there", {}, kSg1, {.SyncPriority = 3}).error());
  ASSERT_OK(p_.In().ResumeSync(3, kDb));
  // A pass brings syncgroups before rows: holding from-1, instance 3 holds
  // every version of sg1 written before it.
  ASSERT_NO_FATAL_FAILURE(WaitRows(3, {{"from-1", "1"}}));
  EXPECT_EQ(Members(3).size(), 3u);
  ASSERT_OK(p_.Put(3, kColl, "from-3", "3"));
  for (int i = 1; i <= 2; ++i) ASSERT_NO_FATAL_FAILURE(WaitRows(i, {{"from-3", "3"}}));

  auto stores = p_.StopAndRead(3);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  held h[3] = {Held(1), Held(2), Held(3)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i + 1));
    EXPECT_EQ(h[i].sg.Status, ifc::SyncgroupStatus::Running);
    EXPECT_EQ(h[i].sg.Joiners.size(), 3u);
    EXPECT_EQ(h[i].sg.Joiners.count(name3), 1u);
    EXPECT_FALSE(h[i].local.SyncPending);
    EXPECT_EQ(h[i].sg.Joiners, h[0].sg.Joiners);
  }
  EXPECT_EQ(h[2].local.RemotePublisher, name1);
  EXPECT_EQ(h[2].local.NumLocalJoiners, 1u);
}

// The publish peer (instance 2) is stopped while instance 1 creates sg1:
// the create succeeds within the publish call's bound and the syncgroup
// stays pending; once the peer is continued, instance 1's retry publishes
// it without being asked, and the peer's application can join and sync.
TEST_F(SyncPublishTest, APublishPeerStoppedAtCreateGetsItOnceBack) {
  ASSERT_NO_FATAL_FAILURE(StartWithDb(2));
  ASSERT_OK(p_.In().Suspend(2));
  ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg1, PublishedSpec(2), {}));
  // The instance's standard error is read on its own: the line may reach
  // the test after the create has returned.
  ASSERT_TRUE(p_.In().WaitForStderr(1, "failed, retry later")) << p_.In().Stderr(1);
  EXPECT_EQ(p_.In().CountStderr(1, "failed, retry later"), 1u) << p_.In().Stderr(1);
  EXPECT_EQ(p_.In().CountStderr(1, "done: status"), 0u) << p_.In().Stderr(1);
  EXPECT_EQ(Members(1).size(), 1u);

  ASSERT_OK(p_.In().Continue(2));
  ASSERT_TRUE(p_.In().WaitForStderr(1, "done: status Running")) << p_.In().Stderr(1);
  EXPECT_EQ(Members(1).size(), 2u);
  auto ids = p_.Db(2).ListSyncgroups(p_.Ctx(2));
  ASSERT_TRUE(ids.ok()) << ids.error().ToString();
  EXPECT_EQ(*ids, std::vector<tsapi::Id>{kSg1});

  ASSERT_OK(p_.Join(2, kSg1));
  ASSERT_OK(p_.Put(1, kColl, "from-1", "1"));
  ASSERT_NO_FATAL_FAILURE(WaitRows(2, {{"from-1", "1"}}));

  auto stores = p_.StopAndRead(2);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  held h1 = Held(1), h2 = Held(2);
  EXPECT_EQ(h1.sg.Status, ifc::SyncgroupStatus::Running);
  EXPECT_EQ(h2.sg.Status, ifc::SyncgroupStatus::Running);
  EXPECT_EQ(h2.sg.Joiners, h1.sg.Joiners);
  EXPECT_EQ(h2.local.NumLocalJoiners, 1u);
  EXPECT_FALSE(h2.local.RemotePublisher.empty());
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
