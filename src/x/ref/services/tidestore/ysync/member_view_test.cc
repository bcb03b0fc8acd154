/*
 * Checks the member view against hand-made syncgroups and the priority rule against a table, then
 * runs both priority functions and the per-syncgroup lock over a temporary blob store. The view
 * tests pass a visitor that counts its scans, which shows whether getMembers rebuilt the map or
 * answered from it. Contexts are null throughout.
 */
#include "x/ref/services/tidestore/ysync/member_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "x/ref/services/tidestore/ysync/keyed_lock.h"
#include "x/ref/services/tidestore/ysync/sync_testutil.h"

namespace x::ref::services::tidestore::ysync {
namespace {

namespace ifc = server::interfaces;

// One call the visitor makes: the database, the group and its record.
struct visited {
  tsapi::Id db;
  GroupId gid;
  ifc::Syncgroup sg;
};

// Builds a record from each joiner's blob device type; 0 is the type that syncgroupsWithServer
// looks for.
ifc::Syncgroup syncgroup(std::map<std::string, uint8_t> joinersByDevType,
                         std::vector<std::string> mountTables) {
  ifc::Syncgroup sg;
  for (const auto& [name, devType] : joinersByDevType) {
    sg.Joiners[name] = {.SyncPriority = 0, .BlobDevType = devType};
  }
  sg.Spec.MountTables = std::move(mountTables);
  return sg;
}

// A visitor over fixed syncgroups that counts its scans.
syncgroupVisitor over(const std::vector<visited>& all, int* scans) {
  // The vector is captured by copy, so a syncgroup added later is seen only through a new visitor.
  // The counter is captured as a pointer and has to outlive the visitor.
  return [all, scans](const auto& fn) {
    ++*scans;
    for (const visited& v : all) fn(v.db, v.gid, v.sg);
  };
}

TEST(MemberView, CountsDatabasesAndMountTables) {
  tsapi::Id db1{"b", "db1"}, db2{"b", "db2"};
  std::vector<visited> all = {
      {db1, GroupId("A"), syncgroup({{"me", 1}, {"peer", 1}}, {"/mt1", "/mt2"})},
      {db2, GroupId("B"), syncgroup({{"me", 1}, {"peer", 0}}, {"/mt2", "/mt3"})},
      {db2, GroupId("C"), syncgroup({{"me", 1}}, {})},
  };
  int scans = 0;
  memberView mv;
  // A default view has the zero expiry, so the first call scans.
  std::map<std::string, uint32_t> counts = mv.getMembers(nullptr, over(all, &scans));
  // "me" has one syncgroup in db1 and two in db2, which makes 3; "peer" has one in each.
  EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"me", 3}, {"peer", 2}}));

  std::optional<memberInfo> peer = mv.copyMemberInfo(nullptr, "peer");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->db2sg.size(), 2u);
  // The union over both databases: "/mt2" is listed by A and B and appears once.
  EXPECT_EQ(peer->mtTables, (std::set<std::string>{"/mt1", "/mt2", "/mt3"}));
  EXPECT_FALSE(mv.copyMemberInfo(nullptr, "stranger").has_value());

  // A second call within the lifetime does not scan again, so a new
  // syncgroup is not seen yet.
  all.push_back({db1, GroupId("D"), syncgroup({{"late", 1}}, {})});
  // This visitor does include D, yet it must not be run. The check relies on both calls falling
  // within memberViewTTL, 2 s.
  counts = mv.getMembers(nullptr, over(all, &scans));
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(counts.count("late"), 0u);

  // Expired: rebuilt.
  mv.reset({}, base::Time());
  counts = mv.getMembers(nullptr, over(all, &scans));
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(counts["late"], 1u);
}

TEST(MemberView, SyncgroupsWithServer) {
  tsapi::Id db1{"b", "db1"}, db2{"b", "db2"};
  std::vector<visited> all = {
      {db1, GroupId("A"), syncgroup({{"peer", 1}}, {})},
      {db1, GroupId("B"), syncgroup({{"peer", 0}}, {})},
      {db2, GroupId("E"), syncgroup({{"other", 0}}, {})},
  };
  int scans = 0;
  memberView mv;
  // Needed first, because syncgroupsWithServer does not build the view itself.
  mv.getMembers(nullptr, over(all, &scans));
  // A drops out because peer has device type 1 there, and C because no syncgroup of the view has
  // that id, which leaves B.
  std::set<GroupId> asked = {GroupId("A"), GroupId("B"), GroupId("C")};
  struct Case {
    tsapi::Id db;
    std::string peer;
    std::set<GroupId> want;
  } cases[] = {
      {db1, "peer", {GroupId("B")}},
      {{}, "peer", {GroupId("B")}},  // the zero id: every database
      {db2, "peer", {}},             // no syncgroups there
      {db1, "stranger", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mv.syncgroupsWithServer(c.db, c.peer, asked), c.want) << c.db.Name << " " << c.peer;
  }
  EXPECT_TRUE(memberView().syncgroupsWithServer({}, "peer", asked).empty());  // no view yet
}

// The distances follow (l * 4 + r + 1) / 5: 2 and 0 give 1.8, 2 and 1 give 2.0, 1 and 3 give 1.6.
// In the second case the distance comes out as it was, but the update still counts as a change,
// since the time becomes r's. In the third the distance grows, because being 121 s newer outweighs
// being farther away.
TEST(Priorities, UpdateRule) {
  base::Time t = base::FromSecondsSinceZero(63900000000, 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    ifc::SgPriority l, r;
    bool changed;
    float distance;
    bool serverTimeNow;  // else r's
  } cases[] = {
      {"a server updates a device", {1, 2.0f, t}, {0, 0.0f, t}, true, 1.8f, true},
      {"same type, closer", {2, 2.0f, t}, {2, 1.0f, t.Add(60 * base::Second)}, true, 2.0f, false},
      {"same type, newer beyond the slack",
       {1, 1.0f, t},
       {1, 3.0f, t.Add(121 * base::Second)},
       true,
       1.6f,
       false},
      {"same type, older beyond the slack",
       {1, 1.0f, t},
       {1, 0.5f, t.Add(-121 * base::Second)},
       false,
       1.0f,
       false},
      {"a server is never updated", {0, 3.0f, t}, {0, 0.0f, t.Add(base::Hour)}, false, 3.0f, false},
      {"a higher type does not rank above", {1, 3.0f, t}, {2, 0.0f, t}, false, 3.0f, false},
      {"a NaN distance is never smaller", {1, 1.0f, t}, {1, nan, t}, false, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ifc::SgPriority l = c.l;
    // Taken before the call, so a time set to now inside it cannot be earlier.
    base::Time before = base::Now();
    EXPECT_EQ(updateSyncgroupPriority(nullptr, &l, c.r), c.changed);
    // The device type is the store's own and is not taken over from the peer, even when the rest
    // is.
    EXPECT_EQ(l.DevType, c.l.DevType);
    EXPECT_FLOAT_EQ(l.Distance, c.distance);
    if (!c.changed) {
      EXPECT_EQ(l.ServerTime, c.l.ServerTime);
    } else if (c.serverTimeNow) {
      EXPECT_GE(l.ServerTime, before);
    } else {
      EXPECT_EQ(l.ServerTime, c.r.ServerTime);
    }
  }
}

TEST(Priorities, ApplyAndReportOverTheBlobStore) {
  testutil::TempBlobStore bst;
  base::Time t = base::FromSecondsSinceZero(63900000000, 0);
  ASSERT_FALSE(bst->SetPerSyncgroup(nullptr, GroupId("A"), {{1, 2.0f, t}}));
  ASSERT_FALSE(bst->SetPerSyncgroup(nullptr, GroupId("B"), {{0, 0.0f, t}}));

  // C has no record here: its error is returned after the others were applied.
  ifc::SgPriorities remote = {{GroupId("A"), {0, 0.0f, t}}, {GroupId("C"), {0, 0.0f, t}}};
  // An error converts to true, so this expects a failure, while the ASSERT_FALSE calls expect
  // success.
  EXPECT_TRUE(updateAllSyncgroupPriorities(nullptr, *bst, remote));
  localblobstore::PerSyncgroup a;
  ASSERT_FALSE(bst->GetPerSyncgroup(nullptr, GroupId("A"), &a));
  EXPECT_FLOAT_EQ(a.Priority.Distance, 1.8f);

  ifc::SgPriorities mine;
  base::Error err =
      addSyncgroupPriorities(nullptr, *bst, {GroupId("A"), GroupId("B"), GroupId("C")}, &mine);
  EXPECT_TRUE(err);
  // C's failed read costs only its own entry; A and B are still reported.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_FLOAT_EQ(mine[GroupId("A")].Distance, 1.8f);
  EXPECT_EQ(mine[GroupId("B")].DevType, 0);
}

// Concurrent updaters of one syncgroup's record lose nothing, and the lock
// table is empty once they are done.
TEST(KeyedLock, SerialisesReadModifyWrite) {
  testutil::TempBlobStore bst;
  ASSERT_FALSE(bst->SetPerSyncgroup(nullptr, GroupId("A"), {}));
  // The total of 100 fits even a one-byte counter, so the final comparison cannot be upset by
  // wrapping.
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < kRounds; ++j) {
        // The guard lives to the end of the round and so covers both the read and the write.
        // Without it two threads could read the same value, and one increment would be lost.
        keyedLock::Guard g = sgPriorityLocks().Lock(&*bst, "A");
        localblobstore::PerSyncgroup psg;
        // A failed ASSERT returns from the lambda and ends this thread's rounds early, which the
        // final count then shows as well.
        ASSERT_FALSE(bst->GetPerSyncgroup(nullptr, GroupId("A"), &psg));
        psg.Priority.DevType++;
        ASSERT_FALSE(bst->SetPerSyncgroup(nullptr, GroupId("A"), psg));
      }
    });
  }
  // Every thread has to be finished before the record and the lock table are looked at.
  for (std::thread& t : ts) t.join();
  localblobstore::PerSyncgroup psg;
  ASSERT_FALSE(bst->GetPerSyncgroup(nullptr, GroupId("A"), &psg));
  EXPECT_EQ(psg.Priority.DevType, kThreads * kRounds);
  // An entry must go away with its last guard; otherwise the table would grow with each syncgroup
  // ever locked.
  EXPECT_EQ(sgPriorityLocks().size(), 0u);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
