#include "x/ref/services/tidestore/ysync/sync_state.h"

#include <gtest/gtest.h>

#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
using testing::EngineTest;
namespace ifc = server::interfaces;

class SyncStateTest : public EngineTest {
 protected:
  void PutRec(std::string_view prefix, uint64_t dev, uint64_t gen, uint64_t pos) {
    LocalLogRec r;
    r.Metadata.Id = dev;
    r.Metadata.Gen = gen;
    r.Pos = pos;
    ASSERT_FALSE(store::RunInTransaction(
        st, [&](store::Transaction& tx) { return putLogRec(Ctx(), tx, prefix, r); }));
  }
  localGenInfoInMem Data() { return s->syncState().copyDbSyncStateInMem(Ctx(), dbId)->data; }
};

TEST_F(SyncStateTest, DeviceIdSurvivesRestart) {
  uint64_t id = s->id();
  EXPECT_EQ(s->name(), tidestoreIdToName(id));
  Restart();
  EXPECT_EQ(s->id(), id);
  EXPECT_EQ(tidestoreIdToName(171), "ab");
  EXPECT_EQ(tidestoreIdToName(0x0f00), "f00");
}

TEST_F(SyncStateTest, RestartRecomputesCounters) {
  // Own records up to generation 7 at position 41; a remote record at
  // position 57 within the stored vector; one beyond it does not count.
  GroupId gid = AddSyncgroup("sg", {{"root:app", "c"}}, testing::ReaderPerms());
  for (uint64_t g = 1; g <= 7; ++g) PutRec("d", s->id(), g, 34 + g);
  PutRec("d", 99, 3, 57);
  PutRec("d", 99, 9, 80);
  PutRec("d", 98, 6, 70);  // listed with generation 0: ignored
  PutRec(sgOID(gid), s->id(), 2, 4);
  DbSyncState ds;
  ds.GenVecs["root:app,c\xfe"] = {{99, 5}, {98, 0}};
  ASSERT_FALSE(store::RunInTransaction(
      st, [&](store::Transaction& tx) { return putDbSyncState(Ctx(), tx, ds); }));
  Restart();
  EXPECT_EQ(Data(), (localGenInfoInMem{.gen = 8, .pos = 58, .checkptGen = 7, .safeGen = 7}));
  auto sgCounters = [&] {
    return s->syncState().copyDbSyncStateInMem(Ctx(), dbId)->sgs.at(sgOID(gid));
  };
  EXPECT_EQ(sgCounters(), (localGenInfoInMem{.gen = 3, .pos = 5, .checkptGen = 2, .safeGen = 2}));
  // A generation mark above the records moves the start past it; one
  // below them changes nothing.
  ASSERT_FALSE(store::RunInTransaction(st, [&](store::Transaction& tx) -> base::Error {
    if (base::Error err = raiseGenMark(Ctx(), tx, "d", 20)) return err;
    return raiseGenMark(Ctx(), tx, sgOID(gid), 1);
  }));
  Restart();
  EXPECT_EQ(Data(), (localGenInfoInMem{.gen = 21, .pos = 58, .checkptGen = 20, .safeGen = 20}));
  EXPECT_EQ(sgCounters(), (localGenInfoInMem{.gen = 3, .pos = 5, .checkptGen = 2, .safeGen = 2}));
  // Records 9 to 7 of device 97 are missing: record 6 gives the position.
  PutRec("d", 97, 6, 90);
  auto gp = s->syncState().computeCurGenAndPos(Ctx(), *st, "d", {{97, 9}});
  ASSERT_TRUE(gp.ok());
  EXPECT_EQ(*gp, std::make_pair(uint64_t{8}, uint64_t{91}));
}

TEST_F(SyncStateTest, DatabaseWithoutSyncgroupHasNoStateUntilUsed) {
  tsapi::Id other{"root:app", "other"};
  auto copy = s->syncState().copyDbGenInfo(Ctx(), other, {});
  EXPECT_EQ(y42::yerror::IDOf(copy.error()), y42::yerror::ErrInternal.ID);
  EXPECT_NE(copy.error().ToString().find("db state not found"), std::string::npos);
  // Pausing creates the state, with fresh counters.
  s->syncState().updateInMemoryPauseSt(Ctx(), other, true);
  EXPECT_FALSE(s->syncState().isDbSyncable(Ctx(), other));
  auto st2 = s->syncState().copyDbSyncStateInMem(Ctx(), other);
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(st2->data, (localGenInfoInMem{.gen = 1, .pos = 0, .checkptGen = 0}));
}

TEST_F(SyncStateTest, ReserveCutAndCopy) {
  s->syncState().initSyncStateInMem(Ctx(), dbId, "");
  EXPECT_EQ(s->syncState().reserveGenAndPosInDbLog(Ctx(), dbId, "", 3),
            std::make_pair(uint64_t{1}, uint64_t{0}));
  EXPECT_EQ(s->syncState().reservePosInDbLog(Ctx(), dbId, "", 2), 3u);
  // The reservation stored a mark a lead past it before it returned.
  EXPECT_EQ(Data(),
            (localGenInfoInMem{.gen = 4, .pos = 5, .checkptGen = 0, .safeGen = 3 + genMarkLead}));
  EXPECT_EQ(*getGenMark(Ctx(), *st, "d"), 3 + genMarkLead);
  ASSERT_FALSE(
      s->syncState().putDbGenInfoRemote(Ctx(), dbId, false, {{"p1", {{7, 2}}}, {"p2", {}}}));
  ASSERT_FALSE(s->syncState().checkptLocalGen(Ctx(), dbId, {}));
  auto copy = s->syncState().copyDbGenInfo(Ctx(), dbId, {});
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->second, 3u);
  EXPECT_EQ(copy->first, (ifc::Knowledge{{"p1", {{7, 2}, {s->id(), 3}}}, {"p2", {{s->id(), 3}}}}));
  // A syncgroup log has counters of its own; one without is refused.
  GroupId gid("g");
  s->syncState().initSyncStateInMem(Ctx(), dbId, sgOID(gid));
  EXPECT_EQ(s->syncState().reserveGenAndPosInDbLog(Ctx(), dbId, sgOID(gid), 1),
            std::make_pair(uint64_t{1}, uint64_t{0}));
  ASSERT_FALSE(s->syncState().checkptLocalGen(Ctx(), dbId, {gid}));
  EXPECT_EQ(s->syncState().copyDbGenInfo(Ctx(), dbId, {gid})->first,
            (ifc::Knowledge{{sgOID(gid), {{s->id(), 1}}}}));
  base::Error err = s->syncState().checkptLocalGen(Ctx(), dbId, {GroupId("none")});
  EXPECT_NE(err.ToString().find("sg state not found"), std::string::npos);
}

// A cut never tells peers of a generation whose transaction may still
// store it; an exchange's hold goes with its knowledge, cut at once.
TEST(SyncStateTable, HeldGenerationsBoundTheCut) {
  constexpr uint64_t self = 42;
  const tsapi::Id dbId{"root:app", "db"};
  syncStateTable t(self);
  t.initSyncStateInMem(Ctx(), dbId, "");
  auto cut = [&] { return t.copyDbGenInfo(Ctx(), dbId, {})->second; };
  genHold batch = t.holdDataGens(dbId), exchange = t.holdDataGens(dbId);
  EXPECT_EQ(t.reserveHeldGenAndPos(batch, 2), std::make_pair(uint64_t{1}, uint64_t{0}));
  EXPECT_EQ(t.reserveHeldGenAndPos(exchange, 1), std::make_pair(uint64_t{3}, uint64_t{2}));
  EXPECT_EQ(t.reserveGenAndPosInDbLog(Ctx(), dbId, "", 1).first, 4u);
  ASSERT_FALSE(t.checkptLocalGen(Ctx(), dbId, {}));
  EXPECT_EQ(cut(), 0u);
  batch.release();
  ASSERT_FALSE(t.checkptLocalGen(Ctx(), dbId, {}));
  EXPECT_EQ(cut(), 2u);
  // A hold that ends without its knowledge lets the next cut pass it.
  genHold aborted = t.holdDataGens(dbId);
  EXPECT_EQ(t.reserveHeldGenAndPos(aborted, 1).first, 5u);
  aborted = genHold();
  ASSERT_FALSE(t.putDbGenInfoRemote(Ctx(), dbId, false, {{"p", {{7, 2}}}}, &exchange));
  EXPECT_EQ(cut(), 5u);
  EXPECT_EQ(t.copyDbGenInfo(Ctx(), dbId, {})->first, (ifc::Knowledge{{"p", {{7, 2}, {self, 5}}}}));
  // Paused, the knowledge is installed but nothing is cut.
  genHold paused = t.holdDataGens(dbId);
  EXPECT_EQ(t.reserveHeldGenAndPos(paused, 1).first, 6u);
  t.updateInMemoryPauseSt(Ctx(), dbId, true);
  ASSERT_FALSE(t.putDbGenInfoRemote(Ctx(), dbId, false, {{"p", {{7, 3}}}}, &paused));
  EXPECT_EQ(cut(), 5u);
  EXPECT_EQ(t.copyDbSyncStateInMem(Ctx(), dbId)->genvecs, (ifc::Knowledge{{"p", {{7, 3}}}}));
}

// An exchange has committed when it installs its knowledge: a hold below
// its own that outlasts the wait leaves the cut below that hold, and the
// knowledge in memory still matches what the exchange stored.
TEST(SyncStateTable, KnowledgeOfACommittedExchangeIsInstalledWhateverIsHeldBelow) {
  constexpr uint64_t self = 42;
  const tsapi::Id dbId{"root:app", "db"};
  syncStateTable t(self, nullptr, 10 * base::Millisecond);
  t.initSyncStateInMem(Ctx(), dbId, "");
  auto cut = [&] { return t.copyDbGenInfo(Ctx(), dbId, {})->second; };
  genHold batch = t.holdDataGens(dbId), exchange = t.holdDataGens(dbId);
  EXPECT_EQ(t.reserveHeldGenAndPos(batch, 1).first, 1u);
  EXPECT_EQ(t.reserveHeldGenAndPos(exchange, 1).first, 2u);
  ASSERT_FALSE(t.putDbGenInfoRemote(Ctx(), dbId, false, {{"p", {{7, 4}}}}, &exchange));
  EXPECT_EQ(t.copyDbSyncStateInMem(Ctx(), dbId)->genvecs, (ifc::Knowledge{{"p", {{7, 4}}}}));
  EXPECT_EQ(cut(), 0u);
  // The exchange's hold is gone: once the batch ends, a cut passes both.
  batch.release();
  ASSERT_FALSE(t.checkptLocalGen(Ctx(), dbId, {}));
  EXPECT_EQ(cut(), 2u);
}

// Generation marks: stored before a reservation returns, one per lead of
// generations; a cut never passes the mark stored, and waits for a store
// that failed to succeed later.
TEST(SyncStateTable, ReservationsStoreAGenerationMarkAheadAndCutsStayBelowIt) {
  constexpr uint64_t self = 42;
  const tsapi::Id dbId{"root:app", "db"};
  const GroupId gid("g");
  std::vector<std::pair<std::string, uint64_t>> stored;
  bool failing = false;
  syncStateTable t(self,
                   [&](const tsapi::Id& db, std::string_view prefix, uint64_t mark) -> base::Error {
                     EXPECT_EQ(db, dbId);
                     if (failing) return y42::yerror::ErrInternal.New(Ctx(), "store failed");
                     stored.emplace_back(prefix, mark);
                     return base::Error();
                   });
  t.initSyncStateInMem(Ctx(), dbId, sgOID(gid));
  auto cut = [&] { return t.copyDbGenInfo(Ctx(), dbId, {})->second; };
  using marks = std::vector<std::pair<std::string, uint64_t>>;

  EXPECT_EQ(t.reserveGenAndPosInDbLog(Ctx(), dbId, "", 1).first, 1u);
  EXPECT_EQ(stored, (marks{{"d", 1 + genMarkLead}}));
  {
    genHold h = t.holdDataGens(dbId);
    EXPECT_EQ(t.reserveHeldGenAndPos(h, genMarkLead).first, 2u);  // up to the mark
  }
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(t.reserveGenAndPosInDbLog(Ctx(), dbId, "", 1).first, 2 + genMarkLead);
  EXPECT_EQ(stored.back(), std::make_pair(std::string("d"), 2 + 2 * genMarkLead));
  ASSERT_FALSE(t.checkptLocalGen(Ctx(), dbId, {}));
  EXPECT_EQ(cut(), 2 + genMarkLead);
  // Each log has its own mark.
  EXPECT_EQ(t.reserveGenAndPosInDbLog(Ctx(), dbId, sgOID(gid), 1).first, 1u);
  EXPECT_EQ(stored.back(), std::make_pair(sgOID(gid), 1 + genMarkLead));

  // A mark that cannot be stored holds the cut at the last one stored...
  failing = true;
  EXPECT_EQ(t.reserveGenAndPosInDbLog(Ctx(), dbId, "", 2 * genMarkLead).first, 3 + genMarkLead);
  ASSERT_FALSE(t.checkptLocalGen(Ctx(), dbId, {}));
  EXPECT_EQ(cut(), 2 + 2 * genMarkLead);
  // ...until a later cut stores one.
  failing = false;
  ASSERT_FALSE(t.checkptLocalGen(Ctx(), dbId, {}));
  EXPECT_EQ(cut(), 2 + 3 * genMarkLead);
  EXPECT_EQ(stored.back(), std::make_pair(std::string("d"), 2 + 4 * genMarkLead));
}

TEST_F(SyncStateTest, StoredPauseFlag) {
  ASSERT_FALSE(store::RunInTransaction(
      st, [&](store::Transaction& tx) { return updateDbPauseSt(Ctx(), tx, dbId, true); }));
  auto ds = getDbSyncState(Ctx(), *st);
  ASSERT_TRUE(ds.ok());
  EXPECT_TRUE(ds->IsPaused);
}

TEST(UnixNanoToTime, NegativeStampIsThatInstant) {
  struct {
    int64_t ns;
    int64_t sec, nsec;
  } cases[] = {{0, 0, 0},
               {1'500'000'000, 1, 500'000'000},
               {-1, -1, 999'999'999},
               {-1'500'000'000, -2, 500'000'000}};
  for (const auto& c : cases) {
    EXPECT_EQ(unixNanoToTime(c.ns), base::FromUnix(c.sec, c.nsec)) << c.ns;
    EXPECT_EQ(unixNanoToTime(c.ns).UnixNano(), c.ns);
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
