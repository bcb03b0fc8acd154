#include "x/ref/services/tidestore/ysync/watcher.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/select.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/watchable/sync_ops.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;

const std::string kRow1 = "r\xferoot:app,c\xferow1";
const std::string kRow2 = "r\xferoot:app,c\xferow2";
const std::string kOut = "r\xferoot:app,other\xferow";

class WatcherTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    gid = AddSyncgroup("sg", {{"root:app", "c"}}, testing::ReaderPerms());
  }
  passResult Pass() { return processDatabaseForTest(*s, Ctx(), dbId, st); }
  // Passes until idle; the number that processed a batch.
  int Drain() {
    int n = 0;
    while (Pass() == passResult::processed) ++n;
    return n;
  }
  std::vector<LocalLogRec> Log() {
    std::vector<LocalLogRec> out;
    genRange r{.min = 1, .max = UINT64_MAX, .cur = 1};
    while (auto rec = *getNextLogRec(Ctx(), *st, "d", s->id(), &r)) out.push_back(*rec);
    return out;
  }
  std::string Version(const std::string& key) { return *swatch::GetVersion(Ctx(), *st, key); }
  uint64_t Cut() { return s->syncState().copyDbGenInfo(Ctx(), dbId, {})->second; }
  static base::Error Put(swatch::Transaction& tx, const std::string& k) { return tx.Put(k, "v"); }

  GroupId gid;
};

TEST_F(WatcherTest, OneWrite) {
  Commit([](auto& tx) { return Put(tx, kRow1); });
  EXPECT_EQ(Drain(), 1);
  std::vector<LocalLogRec> log = Log();
  ASSERT_EQ(log.size(), 1u);
  const auto& m = log[0].Metadata;
  EXPECT_EQ(m.ObjId, kRow1);
  EXPECT_EQ(m.CurVers, Version(kRow1));
  EXPECT_TRUE(m.Parents.empty());
  EXPECT_EQ(m.BatchId, 0u);
  EXPECT_EQ(m.BatchCount, 1u);
  EXPECT_EQ(m.Gen, 1u);
  EXPECT_EQ(log[0].Pos, 0u);
  EXPECT_EQ(*getHead(Ctx(), *st, kRow1), m.CurVers);
  EXPECT_EQ(Cut(), 1u);
  // The next write follows the head.
  Commit([](auto& tx) { return Put(tx, kRow1); });
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(Log().at(1).Metadata.Parents, std::vector<std::string>{m.CurVers});
}

TEST_F(WatcherTest, BatchCountsEveryEntry) {
  struct {
    const char* name;
    std::function<base::Error(swatch::Transaction&)> fn;
    size_t records;
    uint64_t count;
  } cases[] = {
      {"read and write",
       [](swatch::Transaction& tx) {
         std::string v;
         (void)tx.Get(kRow2, &v);
         return Put(tx, kRow1);
       },
       1, 2},
      {"one row outside the prefixes",
       [](swatch::Transaction& tx) {
         if (base::Error err = Put(tx, kOut)) return err;
         return Put(tx, kRow2);
       },
       1, 2},
      {"two rows",
       [](swatch::Transaction& tx) {
         if (base::Error err = Put(tx, kRow1)) return err;
         return Put(tx, kRow2);
       },
       2, 2},
      {"outside only", [](swatch::Transaction& tx) { return Put(tx, kOut); }, 0, 1},
  };
  for (const auto& c : cases) {
    size_t before = Log().size();
    Commit(c.fn);
    EXPECT_EQ(Drain(), 1) << c.name;
    std::vector<LocalLogRec> log = Log();
    ASSERT_EQ(log.size() - before, c.records) << c.name;
    if (c.records == 0) continue;
    uint64_t btid = log.back().Metadata.BatchId;
    ASSERT_NE(btid, 0u) << c.name;
    auto info = getBatch(Ctx(), *st, btid);
    ASSERT_TRUE(info.ok()) << c.name;
    EXPECT_EQ(info->Count, c.count) << c.name;
    EXPECT_EQ(info->Objects.size(), c.records) << c.name;
    for (size_t i = before; i < log.size(); ++i) {
      EXPECT_EQ(log[i].Metadata.BatchCount, c.count) << c.name;
      EXPECT_EQ(log[i].Metadata.BatchId, btid) << c.name;
    }
  }
  EXPECT_EQ(s->batches().openBatches(), 0u);
}

TEST_F(WatcherTest, Deletions) {
  Commit([](auto& tx) { return Put(tx, kRow1); });
  Drain();
  std::string head = *getHead(Ctx(), *st, kRow1);
  Commit([](auto& tx) { return tx.Delete(kRow1); });
  EXPECT_EQ(Drain(), 1);
  const LocalLogRec del = Log().back();
  EXPECT_TRUE(del.Metadata.Delete);
  EXPECT_EQ(del.Metadata.Parents, std::vector<std::string>{head});
  EXPECT_NE(del.Metadata.CurVers, head);
  EXPECT_TRUE(getNode(Ctx(), *st, kRow1, del.Metadata.CurVers)->Deleted);
  // A row that sync never saw: its deletion gives no record, and the
  // watcher does not stall on it.
  Commit([](auto& tx) { return Put(tx, kOut); });
  Drain();
  s->watchPrefixes().addWatchPrefix(dbId, "root:app,other\xfe", gid);
  Commit([](auto& tx) { return tx.Delete(kOut); });
  Commit([](auto& tx) { return Put(tx, kRow2); });
  EXPECT_EQ(Drain(), 1);  // both batches, in one pass
  EXPECT_EQ(Log().back().Metadata.ObjId, kRow2);
}

// Of a transaction's writes of one row only the last becomes a record, with
// the row's head before the transaction as parent; the batch count still
// counts every entry. A row put and deleted in one transaction, unknown to
// sync before, leaves no record.
TEST_F(WatcherTest, OnlyATransactionsLastWriteOfARowIsLogged) {
  enum w { put, del, putOther };  // of the row, or a put of another row
  struct {
    const char* name;
    bool existing;  // the row has a head before the transaction
    std::vector<w> writes;
    size_t records;  // of the row: none, or its last write
  } cases[] = {
      {"new row put twice", false, {put, put}, 1},
      {"row put twice", true, {put, put}, 1},
      {"row deleted and put", true, {del, put}, 1},
      {"row put and deleted", true, {put, del}, 1},
      {"new row put and deleted", false, {put, del}, 0},
      {"new row put twice and deleted amid another row's put", false, {put, putOther, put, del}, 0},
      {"row deleted and put twice", true, {del, put, put}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string row = "r\xferoot:app,c\xferow-" + std::to_string(n++);
    std::string head;
    if (c.existing) {
      Commit([&](auto& tx) { return Put(tx, row); });
      Drain();
      head = *getHead(Ctx(), *st, row);
    }
    size_t before = Log().size();
    Commit([&](swatch::Transaction& tx) -> base::Error {
      for (w x : c.writes) {
        base::Error err = x == put ? Put(tx, row) : x == del ? tx.Delete(row) : Put(tx, kRow2);
        if (err) return err;
      }
      return base::Error();
    });
    EXPECT_EQ(Drain(), 1) << c.name;
    std::vector<LocalLogRec> log = Log();
    std::vector<ifc::LogRecMetadata> ofRow;
    for (size_t i = before; i < log.size(); ++i) {
      EXPECT_EQ(log[i].Metadata.BatchCount, c.writes.size()) << c.name;
      if (log[i].Metadata.ObjId == row) ofRow.push_back(log[i].Metadata);
    }
    ASSERT_EQ(ofRow.size(), c.records) << c.name;
    base::Result<std::string> now = getHead(Ctx(), *st, row);
    if (c.records == 0) {
      EXPECT_FALSE(now.ok()) << c.name;
      continue;
    }
    const ifc::LogRecMetadata& m = ofRow[0];
    EXPECT_EQ(m.Parents, c.existing ? std::vector<std::string>{head} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(m.Delete, c.writes.back() == del) << c.name;
    if (!m.Delete) {
      EXPECT_EQ(m.CurVers, Version(row)) << c.name;
    }
    EXPECT_EQ(*now, m.CurVers) << c.name;
    EXPECT_EQ(getBatch(Ctx(), *st, m.BatchId)->Count, c.writes.size()) << c.name;
  }
}

TEST_F(WatcherTest, SyncWritesAreCountedNotLogged) {
  Commit([](swatch::Transaction& tx) {
    swatch::SetTransactionFromSync(tx);
    return Put(tx, kRow1);
  });
  EXPECT_EQ(Drain(), 1);
  EXPECT_TRUE(Log().empty());
}

TEST_F(WatcherTest, PauseHoldsTheCutUntilResume) {
  Commit([](auto& tx) {
    return watchable::AddDbStateChangeRequestOp(Ctx(), tx, watchable::StateChange::PauseSync);
  });
  EXPECT_EQ(Drain(), 1);
  EXPECT_FALSE(s->syncState().isDbSyncable(Ctx(), dbId));
  EXPECT_TRUE(getDbSyncState(Ctx(), *st)->IsPaused);
  Commit([](auto& tx) { return Put(tx, kRow1); });
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(Cut(), 0u);
  Commit([](auto& tx) {
    return watchable::AddDbStateChangeRequestOp(Ctx(), tx, watchable::StateChange::ResumeSync);
  });
  EXPECT_EQ(Drain(), 1);
  EXPECT_TRUE(s->syncState().isDbSyncable(Ctx(), dbId));
  EXPECT_EQ(Cut(), 1u);
}

TEST_F(WatcherTest, SyncgroupSnapshot) {
  // Rows before the syncgroup: one already in the graph (through sg), one
  // not; the new syncgroup watches both collections.
  Commit([](auto& tx) { return Put(tx, kRow1); });
  Drain();
  Commit([](auto& tx) { return Put(tx, kOut); });
  Drain();
  GroupId g2("g2");
  ASSERT_FALSE(store::RunInTransaction(
      st, [&](store::Transaction& tx) { return setSGIdEntry(Ctx(), tx, g2, SgLocalState{}); }));
  Commit([&](swatch::Transaction& tx) {
    if (base::Error err = watchable::AddSyncgroupOp(
            Ctx(), tx, g2, {"root:app,c\xfe", "root:app,other\xfe"}, false)) {
      return err;
    }
    for (const std::string& k : {kRow1, kOut}) {
      if (base::Error err = watchable::AddSyncSnapshotOp(Ctx(), tx, k, Version(k))) return err;
    }
    return base::Error();
  });
  EXPECT_EQ(Drain(), 1);
  std::vector<LocalLogRec> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].Metadata.ObjId, kOut);
  EXPECT_EQ(log[1].Metadata.BatchId, 0u);
  EXPECT_TRUE(getSGIdEntry(Ctx(), *st, g2)->Watched);
  EXPECT_TRUE(s->watchPrefixes().watchedPrefixes(dbId).at("root:app,other\xfe").contains(g2));
  // Removing it empties the prefix it alone watched.
  Commit([&](swatch::Transaction& tx) {
    return watchable::AddSyncgroupOp(Ctx(), tx, g2, {"root:app,other\xfe"}, true);
  });
  EXPECT_EQ(Drain(), 1);
  EXPECT_FALSE(s->watchPrefixes().watchedPrefixes(dbId).contains("root:app,other\xfe"));
  EXPECT_FALSE(getSGIdEntry(Ctx(), *st, g2)->Watched);
}

TEST_F(WatcherTest, RestartResumesAtTheMarker) {
  Commit([](auto& tx) { return Put(tx, kRow1); });
  EXPECT_EQ(Drain(), 1);
  Restart();
  Commit([](auto& tx) { return Put(tx, kRow1); });
  EXPECT_EQ(Drain(), 1);
  std::vector<LocalLogRec> log = Log();
  ASSERT_EQ(log.size(), 2u);
  // Past the generation mark the first reservation stored.
  EXPECT_EQ(log[1].Metadata.Gen, 2 + genMarkLead);
  EXPECT_EQ(log[1].Pos, 1u);
  EXPECT_EQ(log[1].Metadata.Parents, std::vector<std::string>{log[0].Metadata.CurVers});
}

TEST_F(WatcherTest, FailedBatchIsReadAgainAndDropsItsBatch) {
  // A transaction of two entries, so that its batch gets an id, fails: for
  // a node that already exists for the version about to be logged (found
  // before the batch opens), or for a head naming a version the graph lacks
  // (found once it is open). It stores nothing and leaves no batch open,
  // and goes through once the cause is gone.
  struct {
    const char* name;
    std::function<base::Error(store::Transaction&, const std::string& version)> spoil;
    std::function<base::Error(store::Transaction&, const std::string& version)> mend;
  } cases[] = {
      {"a duplicate node",
       [&](store::Transaction& tx, const std::string& v) {
         return addNode(Ctx(), tx, s->batches(), kRow1, v, "elsewhere", false, {}, 0, nullptr);
       },
       [](store::Transaction& tx, const std::string& v) { return tx.Delete(nodeKey(kRow1, v)); }},
      {"a head without its node",
       [](store::Transaction& tx, const std::string&) {
         return setHead(Ctx(), tx, kRow1, "ghost");
       },
       [](store::Transaction& tx, const std::string&) { return tx.Delete(headKey(kRow1)); }},
  };
  for (const auto& c : cases) {
    const size_t logged = Log().size();
    Commit([](swatch::Transaction& tx) {
      std::string v;
      (void)tx.Get(kRow2, &v);
      return Put(tx, kRow1);
    });
    const std::string v = Version(kRow1);
    ASSERT_FALSE(store::RunInTransaction(st, [&](store::Transaction& tx) {
      return c.spoil(tx, v);
    })) << c.name;
    EXPECT_EQ(Pass(), passResult::failed) << c.name;
    EXPECT_EQ(Pass(), passResult::failed) << c.name;
    EXPECT_EQ(Log().size(), logged) << c.name;
    EXPECT_EQ(s->batches().openBatches(), 0u) << c.name << ": the failed batch's id is still open";
    ASSERT_FALSE(store::RunInTransaction(st, [&](store::Transaction& tx) { return c.mend(tx, v); }))
        << c.name;
    EXPECT_EQ(Drain(), 1) << c.name;
    EXPECT_EQ(Log().size(), logged + 1) << c.name;
  }
}

// The watcher's thread reads a batch that keeps failing again after pauses
// that double, which commits arriving meanwhile do not cut short; its
// store closing ends it at once, in a pause or not.
TEST_F(WatcherTest, ABatchThatKeepsFailingIsReadAgainAfterGrowingPauses) {
  Commit([](auto& tx) { return Put(tx, kRow1); });
  // The row's head names a version the graph lacks: its record cannot be
  // stored. Each attempt reserves one generation for it.
  ASSERT_FALSE(store::RunInTransaction(
      st, [&](store::Transaction& tx) { return setHead(Ctx(), tx, kRow1, "ghost"); }));
  auto nextGen = [&] { return s->syncState().reserveGenAndPosInDbLog(Ctx(), dbId, "", 0).first; };
  const uint64_t gen0 = nextGen();
  const long before = st.use_count();
  s->startStoreWatcher(dbId, st);

  // Each commit wakes the watcher; a resume request is read alone, so that
  // one attempt stores one batch.
  const base::Time deadline = base::Now().Add(30 * base::Second);
  base::Time first;
  while (nextGen() - gen0 < 6 && base::Now() < deadline) {
    if (first == base::Time() && nextGen() > gen0) first = base::Now();
    Commit([](auto& tx) {
      return watchable::AddDbStateChangeRequestOp(Ctx(), tx, watchable::StateChange::ResumeSync);
    });
    base::Select().After(base::Millisecond).Run();
  }
  ASSERT_GE(nextGen() - gen0, 6u) << "waited 30 s for six attempts at the failing batch";
  // Pauses of 10, 20, 40, 80 and 160 ms come between the first and the
  // sixth attempt.
  EXPECT_GE(base::Now().Sub(first).Milliseconds(), 200)
      << "six attempts at the failing batch without the pauses between them";
  EXPECT_TRUE(Log().empty());

  ASSERT_FALSE(st->Close());
  const base::Time stopBy = base::Now().Add(5 * base::Second);
  while (st.use_count() > before && base::Now() < stopBy) {
    base::Select().After(base::Millisecond).Run();
  }
  EXPECT_EQ(st.use_count(), before)
      << "waited 5 s for the store watcher to stop after its store closed";
}

TEST_F(WatcherTest, WaitingBatchesAreStoredTogetherAsIfOneByOne) {
  Commit([](auto& tx) { return Put(tx, kRow1); });
  Commit([](auto& tx) -> base::Error {
    if (base::Error err = Put(tx, kRow1)) return err;
    return Put(tx, kRow2);
  });
  Commit([](auto& tx) {
    return watchable::AddDbStateChangeRequestOp(Ctx(), tx, watchable::StateChange::PauseSync);
  });
  Commit([](auto& tx) { return Put(tx, kRow2); });

  // The pause request ends the first pass's batches.
  EXPECT_EQ(Pass(), passResult::processed);
  std::vector<LocalLogRec> log = Log();
  ASSERT_EQ(log.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].Metadata.Gen, i + 1);
    EXPECT_EQ(log[i].Pos, i);
  }
  EXPECT_EQ(log[0].Metadata.BatchId, 0u);
  EXPECT_NE(log[1].Metadata.BatchId, 0u);
  EXPECT_EQ(log[1].Metadata.BatchId, log[2].Metadata.BatchId);
  EXPECT_EQ(log[2].Metadata.BatchCount, 2u);
  // A batch sees the heads that the batches before it moved.
  EXPECT_EQ(log[1].Metadata.Parents, std::vector<std::string>{log[0].Metadata.CurVers});
  EXPECT_EQ(Cut(), 3u);
  EXPECT_TRUE(s->syncState().isDbSyncable(Ctx(), dbId));

  EXPECT_EQ(Pass(), passResult::processed);
  EXPECT_FALSE(s->syncState().isDbSyncable(Ctx(), dbId));
  EXPECT_EQ(Pass(), passResult::processed);
  EXPECT_EQ(Log().size(), 4u);
  EXPECT_EQ(Cut(), 3u);
}

// A write's time is its commit's, unless the head it follows was written
// later by another device's clock: then just above the head's, so that the
// write sorts above what it was written over wherever the two meet.
TEST_F(WatcherTest, AWriteSortsAboveTheHeadItFollows) {
  const struct {
    const char* name;
    base::Duration headAhead;  // the head's time, from now
    bool raised;
  } cases[] = {
      {"a head written by a clock ahead", base::Hour, true},
      {"a head of this clock's past", -base::Hour, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Commit([](auto& tx) { return Put(tx, kRow1); });
    Drain();
    const base::Time headTime = base::Now().Add(c.headAhead);
    ASSERT_FALSE(store::RunInTransaction(st, [&](store::Transaction& tx) -> base::Error {
      base::Result<std::string> key = getLogRecKey(Ctx(), tx, kRow1, Version(kRow1));
      if (!key.ok()) return key.error();
      base::Result<LocalLogRec> rec = getLogRecByKey(Ctx(), tx, *key);
      if (!rec.ok()) return rec.error();
      rec->Metadata.UpdTime = headTime;
      return store::Put(Ctx(), tx, *key, *rec);
    }));
    const base::Time before = base::Now();
    Commit([](auto& tx) { return Put(tx, kRow1); });
    Drain();
    const base::Time written = Log().back().Metadata.UpdTime;
    if (c.raised) {
      EXPECT_EQ(written, headTime.Add(base::Nanosecond));
    } else {
      EXPECT_FALSE(written < before);
      EXPECT_FALSE(base::Now() < written);
    }
  }
}

// One pass over more batches than a transaction keeps writes without
// ordering them: every record's parent is the version its object had before,
// every node's level one above its parent's, and the heads are the last
// versions, as batch after batch reads what the ones before it wrote.
TEST_F(WatcherTest, APassOfManyBatchesChainsEachObjectsVersions) {
  constexpr uint64_t kCommits = 40;
  for (uint64_t i = 0; i < kCommits; ++i) {
    Commit([&](auto& tx) { return Put(tx, i % 3 == 0 ? kRow1 : kRow2); });
  }
  EXPECT_EQ(Pass(), passResult::processed);
  EXPECT_EQ(Pass(), passResult::idle);
  std::vector<LocalLogRec> log = Log();
  ASSERT_EQ(log.size(), kCommits);
  std::map<std::string, std::string> last;
  std::map<std::string, uint64_t> level;
  for (const LocalLogRec& rec : log) {
    const ifc::LogRecMetadata& m = rec.Metadata;
    auto it = last.find(m.ObjId);
    EXPECT_EQ(m.Parents,
              it == last.end() ? std::vector<std::string>{} : std::vector<std::string>{it->second});
    base::Result<DagNode> node = getNode(Ctx(), *st, m.ObjId, m.CurVers);
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(node->Level, level[m.ObjId]++);
    EXPECT_EQ(node->Parents, m.Parents);
    EXPECT_EQ(node->Logrec, logRecKey(kDataLogPrefix, m.Id, m.Gen));
    last[m.ObjId] = m.CurVers;
  }
  EXPECT_EQ(*getHead(Ctx(), *st, kRow1), last[kRow1]);
  EXPECT_EQ(*getHead(Ctx(), *st, kRow2), last[kRow2]);
  EXPECT_EQ(Cut(), kCommits);
}

TEST_F(WatcherTest, ABatchThatCannotBeStoredHoldsBackOnlyTheBatchesAfterIt) {
  Commit([](auto& tx) { return Put(tx, kRow2); });
  Commit([](auto& tx) { return Put(tx, kRow1); });
  std::string v = Version(kRow1);
  ASSERT_FALSE(store::RunInTransaction(st, [&](store::Transaction& tx) {
    return addNode(Ctx(), tx, s->batches(), kRow1, v, "elsewhere", false, {}, 0, nullptr);
  }));
  // Both together fail; the first alone is stored.
  EXPECT_EQ(Pass(), passResult::processed);
  EXPECT_EQ(Pass(), passResult::failed);
  EXPECT_EQ(Pass(), passResult::failed);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].Metadata.ObjId, kRow2);
}

TEST_F(WatcherTest, ValuesWrittenHereFeedTheSignposts) {
  localblobstore::BlobStore& bst = *s->BlobStore();
  auto w = bst.NewBlobWriter(Ctx(), "");
  ASSERT_TRUE(w.ok());
  const tsapi::BlobRef held((*w)->Name());
  ASSERT_FALSE((*w)->Close());
  const tsapi::BlobRef remote("remote-blob"), outside("outside-blob");
  auto enc = [](const tsapi::BlobRef& br) { return *y42::yom::Encode(br); };
  Commit([&](swatch::Transaction& tx) -> base::Error {
    if (base::Error err = tx.Put(kRow1, enc(held))) return err;
    if (base::Error err = tx.Put(kRow2, enc(remote))) return err;
    return tx.Put(kOut, enc(outside));
  });
  EXPECT_EQ(Drain(), 1);
  // A value written here names this store as a holder, through the
  // syncgroups of its key.
  for (const tsapi::BlobRef& br : {held, remote}) {
    ifc::Signpost sp;
    ASSERT_FALSE(bst.GetSignpost(Ctx(), br, &sp)) << br;
    EXPECT_EQ(sp.SgIds, sgSet{gid}) << br;
    ASSERT_EQ(sp.Locations.size(), 1u) << br;
    EXPECT_EQ(sp.Locations.begin()->first, s->name()) << br;
  }
  ifc::Signpost none;
  EXPECT_TRUE(bst.GetSignpost(Ctx(), outside, &none) || none.Locations.empty());
  // The creator of a reference to a blob it holds owns its first shares.
  localblobstore::BlobMetadata md;
  ASSERT_FALSE(bst.GetBlobMetadata(Ctx(), held, &md));
  EXPECT_EQ(md.OwnerShares, (ifc::BlobSharesBySyncgroup{{gid, initialBlobOwnerShares}}));
  EXPECT_TRUE(bst.GetBlobMetadata(Ctx(), remote, &md));

  // A value that does not decode refers to no blob; its batch goes through.
  Commit([](auto& tx) { return Put(tx, kRow1); });
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(Log().size(), 3u);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
