#include "x/ref/services/tidestore/ysync/initiator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <tuple>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/select.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/peer_client_testutil.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "y42/context/context.h"
#include "y42/logging/logger.h"
#include "y42/runtime.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
using testing::instance;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;
namespace access = ::y42::security::access;
namespace yerror = ::y42::yerror;

const tsapi::Id kC{"root:app", "c"}, kD{"root:app", "d"};
const std::string kPfxC = toCollectionPrefixStr(kC), kPfxD = toCollectionPrefixStr(kD);
const std::string kRow1 = "r\xfe" + kPfxC + "row1", kRow2 = "r\xfe" + kPfxC + "row2";
const std::string kRowD = "r\xfe" + kPfxD + "row";
const std::string kPermsC = common::JoinKeyParts({"c", "root:app,c", ""});
const std::string kPermsD = common::JoinKeyParts({"c", "root:app,d", ""});
const std::vector<std::string> kReader = {"root:reader"};

access::Permissions ReaderMay(const std::vector<std::string>& tags) {
  access::Permissions p;
  p.Add("root:reader", tags);
  return p;
}

const tsapi::Id kDb2{"root:app", "db2"};

// The statistic of exchanges under way; -1 when it cannot be read.
int64_t ExchangesUnderWay() {
  base::Result<x::ref::lib::stats::StatsValue> v = x::ref::lib::stats::Value(kExchangesStat);
  const int64_t* n = v.ok() ? v->Get<int64_t>() : nullptr;
  return n != nullptr ? *n : int64_t{-1};
}

// The instance's database, or the other one named.
std::shared_ptr<swatch::Store> Db(instance& in, const tsapi::Id* db) {
  return db ? in.svc->AddDb(*db) : in.st;
}

void Drain(instance& in, const tsapi::Id* db = nullptr) {
  while (processDatabaseForTest(*in.s, Ctx(), db ? *db : in.dbId, Db(in, db)) ==
         passResult::processed) {
  }
}

// One committed transaction of puts (each an encoded string), then the
// store watcher catches up.
void Write(instance& in, const std::map<std::string, std::string>& rows, bool drain = true,
           const tsapi::Id* db = nullptr) {
  base::Error err =
      swatch::RunInTransaction(Db(in, db), [&](swatch::Transaction& tx) -> base::Error {
        for (const auto& [k, v] : rows) {
          if (base::Error err = tx.Put(k, *y42::yom::Encode(v))) return err;
        }
        return base::Error();
      });
  ASSERT_FALSE(err) << err.ToString();
  if (drain) Drain(in, db);
}

void SetPerms(instance& in, const std::string& key, const access::Permissions& p,
              const tsapi::Id* db = nullptr) {
  base::Error err = swatch::RunInTransaction(Db(in, db), [&](swatch::Transaction& tx) {
    return store::Put(Ctx(), tx, key, ifc::CollectionPerms(p));
  });
  ASSERT_FALSE(err) << err.ToString();
  Drain(in, db);
}

std::string Version(instance& in, const std::string& key, const tsapi::Id* db = nullptr) {
  base::Result<std::string> v = swatch::GetVersion(Ctx(), *Db(in, db), key);
  return v.ok() ? *v : "";
}

std::string Value(instance& in, const std::string& key) {
  std::string raw, out;
  if (in.st->Get(key, &raw) || y42::yom::Decode(raw, &out)) return "<none>";
  return out;
}

std::string Text(const base::Error& err) { return err ? err.ToString() : ""; }

// Two engines sharing syncgroup "sg" over collections c and d, whose
// members may read; the initiator's calls carry the reader's names.
class InitiatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (instance* in : {&a, &b}) {
      gid = testing::addSharedSyncgroup(*in, {"root:app", "sg"}, {kC, kD},
                                        ReaderMay({"Read", "Write", "Admin"}),
                                        {a.s->name(), b.s->name()});
    }
  }
  base::Error Pull(instance& to, instance& from, deltaCaps caps = maxDeltaCaps()) {
    return getDBDeltas(Ctx(), *to.s, to.dbId, {{gid, {}}}, from.s->name(), kReader,
                       testing::responderOpener(from, to.s->name()), caps);
  }

  instance a, b;
  GroupId gid;
};

TEST_F(InitiatorTest, RowsConvergeBothWays) {
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  Write(b, {{kRow1, "b1"}, {kRow2, "b2"}});
  ASSERT_FALSE(Pull(a, b)) << Text(Pull(a, b));
  for (const std::string& k : {kRow1, kRow2, kPermsC}) {
    EXPECT_EQ(Version(a, k), Version(b, k)) << k;
    EXPECT_FALSE(Version(a, k).empty()) << k;
  }
  EXPECT_EQ(Value(a, kRow1), "b1");
  EXPECT_EQ(Value(a, kRow2), "b2");
  // The peer's knowledge is merged, without this device's own entry.
  dbSyncStateInMem mem = *a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId);
  ASSERT_TRUE(mem.genvecs.contains(kPfxC));
  EXPECT_EQ(mem.genvecs[kPfxC].count(b.s->id()), 1u);
  EXPECT_EQ(mem.genvecs[kPfxC].count(a.s->id()), 0u);
  // Nothing new: a second pass changes nothing.
  std::string v1 = Version(a, kRow1);
  ASSERT_FALSE(Pull(a, b));
  EXPECT_EQ(Version(a, kRow1), v1);

  // A fast-forward the other way, and a deletion.
  Write(a, {{kRow1, "a1"}});
  base::Error err =
      swatch::RunInTransaction(a.st, [](swatch::Transaction& tx) { return tx.Delete(kRow2); });
  ASSERT_FALSE(err);
  Drain(a);
  ASSERT_FALSE(Pull(b, a)) << Text(Pull(b, a));
  EXPECT_EQ(Version(b, kRow1), Version(a, kRow1));
  EXPECT_EQ(Value(b, kRow1), "a1");
  EXPECT_EQ(Value(b, kRow2), "<none>");

  // Concurrent writes of one row: each side resolves, and both end equal.
  Write(a, {{kRow1, "a2"}});
  Write(b, {{kRow1, "b3"}});
  ASSERT_FALSE(Pull(a, b)) << Text(Pull(a, b));
  ASSERT_FALSE(Pull(b, a)) << Text(Pull(b, a));
  ASSERT_FALSE(Pull(a, b)) << Text(Pull(a, b));
  EXPECT_EQ(Version(a, kRow1), Version(b, kRow1));
  EXPECT_EQ(Value(a, kRow1), "b3");  // written last
  EXPECT_EQ(Value(b, kRow1), "b3");
}

// Two stores that each fold the same many first versions of a row (sent
// by a relay, a deleting one among them), the one also writing the row,
// end on one value after exchanges both ways, and go quiet: folds made on
// either side meet once as a conflict and no exchange makes a version
// after that.
TEST_F(InitiatorTest, StoresThatFoldTheSameBranchesAgreeAndGoQuiet) {
  constexpr int kBranches = 40;
  constexpr int kRounds = 6;
  std::vector<ifc::DeltaResp> items;
  for (int i = 0; i < kBranches; ++i) {
    ifc::LogRec r;
    r.Metadata.Id = 100 + i;
    r.Metadata.Gen = 1;
    r.Metadata.RecType = ifc::kNodeRec;
    r.Metadata.ObjId = kRow1;
    r.Metadata.CurVers = base::Sprintf("v%03d", i);
    r.Metadata.BatchCount = 1;
    r.Metadata.UpdTime = base::FromUnix(1 + i % 3, 0);
    r.Metadata.Delete = i == 7;
    r.Value = y42::yom::RawBytesOf(r.Metadata.CurVers);
    items.emplace_back(ifc::DeltaRespRec{std::move(r)});
  }
  SetPerms(a, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  ASSERT_FALSE(Pull(b, a));
  for (instance* in : {&a, &b}) {
    base::Result<initiationConfig> cfg = newInitiationConfig(
        Ctx(), *in->s, in->dbId, {{gid, {}}}, (in == &a ? b : a).s->name(), maxDeltaCaps());
    ASSERT_TRUE(cfg.ok());
    ASSERT_FALSE(filterSyncgroups(Ctx(), *cfg, kReader));
    base::Error err = getDeltas(Ctx(), *cfg, false, testing::itemsOpener(items));
    ASSERT_FALSE(err) << Text(err);
  }
  Write(a, {{kRow2, "a"}});
  std::vector<size_t> versions;
  for (int round = 0; round < kRounds; ++round) {
    base::Error perr = Pull(a, b);
    ASSERT_FALSE(perr) << round << Text(perr);
    ASSERT_FALSE(Pull(b, a)) << round;
    std::set<std::string> all;
    for (instance* in : {&a, &b}) {
      std::string start = common::JoinKeyParts({dagNodePrefix(), kRow1, ""});
      std::shared_ptr<store::Stream> it =
          in->st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
      std::string k;
      while (it->Advance()) all.insert(std::string(it->Key(&k)));
    }
    versions.push_back(all.size());
  }
  EXPECT_EQ(Version(a, kRow1), Version(b, kRow1));
  EXPECT_EQ(Value(a, kRow1), Value(b, kRow1));
  EXPECT_EQ(Version(a, kRow2), Version(b, kRow2));
  // Quiet: the last rounds make no version.
  EXPECT_EQ(versions[kRounds - 1], versions[kRounds - 3]) << base::Sprintf("%v", versions);
}

// The rows of collection c: each key's value and version.
std::map<std::string, std::pair<std::string, std::string>> RowsOfC(instance& in) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto [start, limit] = common::ScanPrefixArgs(common::RowPrefix, kPfxC);
  std::shared_ptr<store::Stream> it = in.st->Scan(start, limit);
  std::string k, v, value;
  while (it->Advance()) {
    it->Key(&k);
    if (y42::yom::Decode(it->Value(&v), &value)) value = "<undecodable>";
    out[k] = {value, Version(in, k)};
  }
  EXPECT_FALSE(it->Err()) << Text(it->Err());
  return out;
}

// One transaction that writes some rows more than once replicates as its
// end state: the peer ends on the writer's rows, versions included, and the
// exchanges the other way change nothing.
TEST_F(InitiatorTest, ATransactionThatWritesARowMoreThanOnceReplicatesItsEndState) {
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  struct op {
    std::string key;
    std::optional<std::string> value;  // none: a deletion
  };
  auto put = [](std::string k, std::string v) { return op{std::move(k), std::move(v)}; };
  auto del = [](std::string k) { return op{std::move(k), std::nullopt}; };
  struct {
    const char* name;
    std::vector<std::string> existing;  // written and replicated before
    std::vector<op> ops;
  } cases[] = {
      {"two rows", {}, {put("a1", "1"), put("a2", "2")}},
      {"a put and a deletion", {"x1", "x2"}, {put("x1", "3"), del("x2")}},
      {"deletion of a row never written, then a put", {}, {del("c0"), put("c1", "1")}},
      {"new row put twice", {}, {put("f", "1"), put("f", "2")}},
      {"row put twice", {"x"}, {put("x", "3"), put("x", "4")}},
      {"row deleted and put", {"x"}, {del("x"), put("x", "2")}},
      {"new row put and deleted", {}, {put("d", "1"), del("d")}},
      {"row put and deleted", {"x"}, {put("x", "1"), del("x")}},
      {"new row put twice and deleted", {}, {put("n", "1"), put("n", "2"), del("n")}},
      {"row put twice and deleted", {"x"}, {put("x", "1"), put("x", "2"), del("x")}},
      {"row deleted and put twice", {"x"}, {del("x"), put("x", "1"), put("x", "2")}},
      {"new row deleted and put twice", {}, {del("e"), put("e", "1"), put("e", "2")}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case's keys are its own.
    const std::string prefix = "r\xfe" + kPfxC + std::to_string(n++) + "-";
    std::map<std::string, std::string> want;
    for (const std::string& k : c.existing) want[prefix + k] = "old " + k;
    if (!want.empty()) {
      Write(b, want);
      ASSERT_FALSE(Pull(a, b)) << c.name;
    }
    base::Error err = swatch::RunInTransaction(b.st, [&](swatch::Transaction& tx) -> base::Error {
      for (const op& o : c.ops) {
        base::Error werr = o.value ? tx.Put(prefix + o.key, *y42::yom::Encode(*o.value))
                                   : tx.Delete(prefix + o.key);
        if (werr) return werr;
      }
      return base::Error();
    });
    ASSERT_FALSE(err) << c.name << ": " << Text(err);
    Drain(b);
    for (const op& o : c.ops) {
      if (o.value) {
        want[prefix + o.key] = *o.value;
      } else {
        want.erase(prefix + o.key);
      }
    }
    err = Pull(a, b);
    EXPECT_FALSE(err) << c.name << ": " << Text(err);
    err = Pull(b, a);
    EXPECT_FALSE(err) << c.name << ": " << Text(err);
    auto rowsB = RowsOfC(b);
    EXPECT_EQ(RowsOfC(a), rowsB) << c.name;
    for (auto it = rowsB.lower_bound(prefix); it != rowsB.end() && it->first.starts_with(prefix);
         ++it) {
      EXPECT_EQ(want[it->first], it->second.first) << c.name << ": " << it->first;
      want.erase(it->first);
    }
    EXPECT_TRUE(want.empty()) << c.name << ": " << want.size() << " rows missing on the writer";
  }
}

// A member that credits another device (and this one) with generations no
// device has written does not keep that device's rows away: the device
// itself, at the next exchange with it, answers with its whole log, and
// what it reports of itself replaces the false word.
TEST_F(InitiatorTest, FalseKnowledgeIsCorrectedByTheDeviceItself) {
  const std::string liar = "fa15e";
  for (instance* in : {&a, &b}) {
    testing::addSharedSyncgroup(*in, {"root:app", "sg"}, {kC, kD},
                                ReaderMay({"Read", "Write", "Admin"}),
                                {a.s->name(), b.s->name(), liar});
  }
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  Write(b, {{kRow1, "b1"}});
  ASSERT_FALSE(Pull(a, b)) << Text(Pull(a, b));
  Write(a, {{kRow1, "a1"}});  // over b's version, which a holds already

  constexpr uint64_t kFalse = UINT64_MAX - 1;
  const ifc::GenVector claim{{b.s->id(), kFalse}, {a.s->id(), kFalse}};
  for (bool sg : {true, false}) {
    base::Result<initiationConfig> cfg =
        newInitiationConfig(Ctx(), *a.s, a.dbId, {{gid, {}}}, liar, maxDeltaCaps());
    ASSERT_TRUE(cfg.ok());
    ASSERT_FALSE(filterSyncgroups(Ctx(), *cfg, kReader));
    ifc::Knowledge k{{sg ? sgOID(gid) : kPfxC, claim}};
    ASSERT_FALSE(getDeltas(Ctx(), *cfg, sg, testing::itemsOpener({ifc::DeltaRespGvs{k}})));
  }
  dbSyncStateInMem before = *a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId);
  ASSERT_EQ(before.genvecs[kPfxC][b.s->id()], kFalse);

  Write(b, {{kRow2, "b2"}});
  ASSERT_FALSE(Pull(a, b)) << Text(Pull(a, b));
  EXPECT_EQ(Value(a, kRow2), "b2");
  EXPECT_EQ(Value(a, kRow1), "a1");
  dbSyncStateInMem after = *a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId);
  uint64_t told = b.s->syncState().copyDbGenInfo(Ctx(), b.dbId, {})->second;
  EXPECT_EQ(after.genvecs[kPfxC][b.s->id()], told);
  EXPECT_EQ(after.sggenvecs[sgOID(gid)][b.s->id()],
            b.s->syncState().copyDbGenInfo(Ctx(), b.dbId, {gid})->first[sgOID(gid)][b.s->id()]);
  // What a held of b's was not taken again: no conflict, no record of a's.
  EXPECT_EQ(after.data.gen, before.data.gen);
}

// A member claims more of b's log than b has written (as a liar's
// knowledge brings it to a), and b answers a's pulls in parts: b answers
// from the start of its log, and each part lowers a's claim on b to what it
// covered. What a holds of b's is never taken again: a logs nothing of its
// own, every pull succeeds, whichever of the two versions of a row b's
// clock stamped later, and a's claim on b ends at what b has told.
TEST(FalseClaims, AnsweredInPartsTakeNothingAgain) {
  const std::string liar = "fa15e";
  for (bool stepBack : {false, true}) {
    SCOPED_TRACE(stepBack ? "b's clock stepped back between the versions" : "sane clocks");
    instance a, b;
    GroupId gid;
    for (instance* in : {&a, &b}) {
      gid = testing::addSharedSyncgroup(*in, {"root:app", "sg"}, {kC, kD},
                                        ReaderMay({"Read", "Write", "Admin"}),
                                        {a.s->name(), b.s->name(), liar});
    }
    SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
    Write(b, {{kRow1, "v1"}});
    Write(b, {{kRow1, "v2"}});
    if (stepBack) {
      // The first version's record stamped an hour after the second's.
      const std::string v2 = Version(b, kRow1);
      const std::string v1 = getNode(Ctx(), *b.st, kRow1, v2)->Parents.at(0);
      const std::string key = *getLogRecKey(Ctx(), *b.st, kRow1, v1);
      LocalLogRec rec = *getLogRecByKey(Ctx(), *b.st, key);
      rec.Metadata.UpdTime = getLogRecByKey(Ctx(), *b.st, *getLogRecKey(Ctx(), *b.st, kRow1, v2))
                                 ->Metadata.UpdTime.Add(base::Hour);
      ASSERT_FALSE(store::RunInTransaction(
          b.st, [&](store::Transaction& tx) { return store::Put(Ctx(), tx, key, rec); }));
    }
    auto pull = [&](const responderLimits& limits) {
      return getDBDeltas(Ctx(), *a.s, a.dbId, {{gid, {}}}, b.s->name(), kReader,
                         testing::responderOpener(b, a.s->name(), true, nullptr, limits));
    };
    ASSERT_FALSE(pull({})) << Text(pull({}));
    ASSERT_EQ(Value(a, kRow1), "v2");

    constexpr uint64_t kFalse = 1000;
    for (bool sg : {true, false}) {
      base::Result<initiationConfig> cfg =
          newInitiationConfig(Ctx(), *a.s, a.dbId, {{gid, {}}}, liar, maxDeltaCaps());
      ASSERT_TRUE(cfg.ok());
      ASSERT_FALSE(filterSyncgroups(Ctx(), *cfg, kReader));
      ifc::Knowledge k{{sg ? sgOID(gid) : kPfxC, {{b.s->id(), kFalse}}}};
      ASSERT_FALSE(getDeltas(Ctx(), *cfg, sg, testing::itemsOpener({ifc::DeltaRespGvs{k}})));
    }
    const dbSyncStateInMem before = *a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId);
    ASSERT_EQ(before.genvecs.at(kPfxC).at(b.s->id()), kFalse);

    responderLimits inParts;
    inParts.quiet = base::Duration();
    for (int i = 0; i < 12; ++i) {
      base::Error err = pull(inParts);
      EXPECT_FALSE(err) << "pull " << i << ": " << Text(err);
    }
    const dbSyncStateInMem after = *a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId);
    EXPECT_EQ(after.data.gen, before.data.gen) << "a logged a record of its own";
    EXPECT_EQ(after.sgs.at(sgOID(gid)).gen, before.sgs.at(sgOID(gid)).gen);
    EXPECT_EQ(Value(a, kRow1), "v2");
    EXPECT_EQ(after.genvecs.at(kPfxC).at(b.s->id()),
              b.s->syncState().copyDbGenInfo(Ctx(), b.dbId, {})->second);
    EXPECT_EQ(after.sggenvecs.at(sgOID(gid)).at(b.s->id()),
              b.s->syncState().copyDbGenInfo(Ctx(), b.dbId, {gid})->first[sgOID(gid)][b.s->id()]);
  }
}

TEST_F(InitiatorTest, PeerWithoutReadOrMembershipGetsNoRequest) {
  Write(b, {{kRow1, "b1"}});
  int opened = 0;
  deltaOpener count = [&](const y42::context::Ptr&,
                          const ifc::DeltaReq&) -> base::Result<std::unique_ptr<deltaStream>> {
    ++opened;
    return yerror::ErrInternal.New(Ctx(), "not reached");
  };
  struct {
    const char* name;
    std::string peer;
    std::vector<std::string> names;
    yerror::ID want;
  } cases[] = {
      {"no names", b.s->name(), {}, yerror::ErrNoAccess.ID},
      {"names without Read", b.s->name(), {"other:x"}, yerror::ErrInternal.ID},
      {"not a joiner", "f00", kReader, yerror::ErrInternal.ID},
  };
  for (const auto& c : cases) {
    base::Error err = getDBDeltas(Ctx(), *a.s, a.dbId, {{gid, {}}}, c.peer, c.names, count);
    EXPECT_EQ(yerror::IDOf(err), c.want) << c.name << ": " << Text(err);
  }
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(Version(a, kRow1), "");
}

TEST_F(InitiatorTest, PeerNamesAreTriedInOrder) {
  struct {
    const char* name;
    std::vector<std::string> addrs, mts;
    std::set<std::string> answering;  // the others fail to connect
    bool noAccess;                    // the answering name refuses
    yerror::ID want;
    std::vector<std::string> called, addrsAfter, mtsAfter;
  } cases[] = {
      {"third address answers",
       {"x1", "x2", "x3"},
       {"mt"},
       {"x3/%%sync"},
       false,
       {},
       {"x1/%%sync", "x2/%%sync", "x3/%%sync"},
       {"x3"},
       {"mt"}},
      {"refusal ends the attempts",
       {"x1", "x2"},
       {},
       {"x1/%%sync"},
       true,
       yerror::ErrNoAccess.ID,
       {"x1/%%sync"},
       {"x1", "x2"},
       {}},
      {"addresses only, all fail",
       {"x1"},
       {"mt"},
       {"mt/peer/%%sync"},
       false,
       ifc::ErrConnFail.ID,
       {"x1/%%sync"},
       {},
       {"mt"}},
      {"mount tables",
       {},
       {"mt1", "mt2"},
       {"mt2/peer/%%sync"},
       false,
       {},
       {"mt1/peer/%%sync", "mt2/peer/%%sync"},
       {},
       {"mt2"}},
      {"no names", {}, {}, {}, false, yerror::ErrInternal.ID, {}, {}, {}},
  };
  for (const auto& c : cases) {
    connInfo peer{.relName = "peer", .mtTbls = c.mts, .addrs = c.addrs, .pinned = nullptr};
    std::vector<std::string> called;
    testing::funcLink link;
    link.onGetTime = [&](const y42::context::Ptr&, const std::string& n, const ifc::TimeReq&,
                         const std::vector<std::string>&) -> base::Result<ifc::TimeResp> {
      called.push_back(n);
      if (!c.answering.contains(n)) return yerror::ErrBadState.New(Ctx(), "no conn");
      if (c.noAccess) return yerror::ErrNoAccess.New(Ctx());
      return ifc::TimeResp{};
    };
    base::Result<ifc::TimeResp> got =
        getTimeAtPeer(Ctx(), link, peer, kReader, {}, maxExchangeStall);
    base::Error err = got.ok() ? base::Error() : got.error();
    EXPECT_EQ(yerror::IDOf(err), c.want) << c.name << ": " << Text(err);
    EXPECT_EQ(called, c.called) << c.name;
    EXPECT_EQ(peer.addrs, c.addrsAfter) << c.name;
    EXPECT_EQ(peer.mtTbls, c.mtsAfter) << c.name;
  }
}

// A pass over two databases shared with the peer: one call per database at
// the address that answered first.
TEST_F(InitiatorTest, PassCoversEveryDatabaseUntilThePeerIsUnreachable) {
  for (instance* in : {&a, &b}) {
    testing::addSharedSyncgroup(*in, {"root:app", "sg2"}, {kC}, ReaderMay({"Read"}),
                                {a.s->name(), b.s->name()}, kDb2);
  }
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}), &kDb2);
  Write(b, {{kRow1, "db"}});
  Write(b, {{kRow1, "db2"}}, true, &kDb2);
  std::vector<std::string> called;
  bool reachable = true;
  testing::funcLink link;
  link.onOpenDeltas =
      [&](const y42::context::Ptr& ctx, const std::string& name, const ifc::DeltaReq& req,
          const std::vector<std::string>&) -> base::Result<std::unique_ptr<deltaStream>> {
    called.push_back(name);
    if (!reachable || name != "up/%%sync") return yerror::ErrBadState.New(ctx, "down");
    return testing::responderOpener(b, a.s->name())(ctx, req);
  };
  std::optional<memberInfo> info;
  memberMap members;
  for (const tsapi::Id& db : {a.dbId, kDb2}) {
    forEachSyncgroup(Ctx(), *a.svc->AddDb(db), [&](const GroupId& g, const ifc::Syncgroup& sg) {
      refreshSyncgroupMembers(g, sg, db, members);
      return false;
    });
  }
  connInfo peer{.relName = b.s->name(), .mtTbls = {}, .addrs = {"down", "up"}, .pinned = {}};
  base::Error first = getDeltasFromPeerDbs(Ctx(), *a.s, peer, kReader, members[b.s->name()], link);
  ASSERT_FALSE(first) << Text(first);
  EXPECT_EQ(Value(a, kRow1), "db");
  EXPECT_EQ(Version(a, kRow1, &kDb2), Version(b, kRow1, &kDb2));
  // Two exchanges per database; the address that failed is tried once.
  EXPECT_EQ(called, (std::vector<std::string>{"down/%%sync", "up/%%sync", "up/%%sync", "up/%%sync",
                                              "up/%%sync"}));

  // Unreachable: the first database's failure ends the pass.
  called.clear();
  reachable = false;
  base::Error err = getDeltasFromPeerDbs(Ctx(), *a.s, peer, kReader, members[b.s->name()], link);
  EXPECT_EQ(yerror::IDOf(err), ifc::ErrConnFail.ID) << Text(err);
  EXPECT_EQ(called, (std::vector<std::string>{"down/%%sync", "up/%%sync"}));

  // Another failure is remembered while the next database is still tried:
  // db's syncgroup stops admitting the reader.
  reachable = true;
  testing::addSharedSyncgroup(a, {"root:app", "sg"}, {kC, kD}, ReaderMay({"Write"}),
                              {a.s->name(), b.s->name()});
  Write(b, {{kRow1, "db2 again"}}, true, &kDb2);
  err = getDeltasFromPeerDbs(Ctx(), *a.s, peer, kReader, members[b.s->name()], link);
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrInternal.ID) << Text(err);
  EXPECT_EQ(Version(a, kRow1, &kDb2), Version(b, kRow1, &kDb2));

  // Without a pinned connection the peer cannot be identified.
  a.s->allMembers().reset(members, base::Now().Add(base::Hour));
  EXPECT_EQ(yerror::IDOf(newRpcPeerLink(a.s->name())->identify(Ctx(), peer).error()),
            ifc::ErrConnFail.ID);
  // A peer the member view does not know fails before any call.
  peer.relName = "stranger";
  called.clear();
  EXPECT_EQ(yerror::IDOf(getDeltasFromPeer(Ctx(), *a.s, peer, kReader, link)),
            yerror::ErrInternal.ID);
  EXPECT_TRUE(called.empty());
}

// The peer manager as the syncer sees it: the peer it offers (none: no
// usable peer) and the reports it hears.
class fakePicker final : public peerManager {
 public:
  void managePeers(const y42::context::Ptr&) override {}
  base::Result<connInfo> pickPeer(const y42::context::Ptr& ctx) override {
    if (!peer) return yerror::ErrInternal.New(ctx, "no usable peer");
    return *peer;
  }
  base::Error updatePeerFromResponder(const y42::context::Ptr&, const std::string&, base::Time,
                                      const ifc::Knowledge&) override {
    return base::Error();
  }
  base::Error updatePeerFromSyncer(const y42::context::Ptr&, const connInfo& p, base::Time,
                                   bool failed) override {
    reports.push_back({p.relName, failed});
    return base::Error();
  }
  std::optional<connInfo> peer;
  std::vector<std::pair<std::string, bool>> reports;
};

// The initiator a keeps a virtual clock standing at T; b shares "sg" with
// it, its reader names being kReader.
class SyncerPassTest : public ::testing::Test {
 protected:
  static std::shared_ptr<yclock::YClock> StandingClock() {
    auto clock = std::make_shared<yclock::YClock>(
        yclock::testutil::NewTopStore(),
        std::make_shared<yclock::testutil::ManualClock>(T, 1000 * base::Second));
    EXPECT_FALSE(clock->InitYClockData());
    return clock;
  }
  void SetUp() override {
    for (instance* in : {&a, &b}) {
      testing::addSharedSyncgroup(*in, {"root:app", "sg"}, {kC, kD},
                                  ReaderMay({"Read", "Write", "Admin"}),
                                  {a.s->name(), b.s->name()});
    }
    // The fake picker stands in for the peer manager, which keeps the member
    // view fresh: rebuild it now that the syncgroup exists.
    a.s->allMembers().reset({}, base::Time());
    (void)a.s->getMembers(Ctx());
  }
  base::Duration Skew() {
    yclock::YClockData d;
    EXPECT_FALSE(a.s->clock()->GetYClockData(&d));
    return d.Skew;
  }

  static inline const base::Time T = base::FromUnix(1'700'000'000, 0);
  instance a{StandingClock()}, b;
};

TEST_F(SyncerPassTest, ClockExchangeComesFirstAndAnUnreachablePeerFailsThePass) {
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  Write(b, {{kRow1, "b1"}});
  enum class answer { ok, unreachable, refused, quiet };
  struct {
    const char* name;
    bool picked;
    bool identified;
    answer clock;   // refused: GetTimeFailed; quiet: no answer
    answer deltas;  // ok or unreachable
    std::vector<std::string> wantCalls;
    std::optional<bool> wantFailed;  // none: nothing reported
  } cases[] = {
      {"no usable peer", false, true, answer::ok, answer::ok, {}, std::nullopt},
      {"not identified", true, false, answer::ok, answer::ok, {}, true},
      {"clock unreachable", true, true, answer::unreachable, answer::ok, {"time"}, true},
      {"clock quiet", true, true, answer::quiet, answer::ok, {"time"}, true},
      {"deltas unreachable", true, true, answer::ok, answer::unreachable, {"time", "deltas"}, true},
      {"clock refused, deltas pulled",
       true,
       true,
       answer::refused,
       answer::ok,
       {"time", "deltas", "deltas"},
       false},
      {"both answer", true, true, answer::ok, answer::ok, {"time", "deltas", "deltas"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakePicker pm;
    if (c.picked)
      pm.peer = connInfo{.relName = b.s->name(), .mtTbls = {}, .addrs = {"b"}, .pinned = {}};
    std::vector<std::string> calls;
    testing::funcLink link;
    link.onIdentify = [&](const y42::context::Ptr& ctx,
                          const connInfo& p) -> base::Result<std::vector<std::string>> {
      if (!c.identified) return ifc::ErrConnFail.New(ctx, "no pinned connection", p.relName);
      return kReader;
    };
    link.onGetTime = [&](const y42::context::Ptr& ctx, const std::string& name,
                         const ifc::TimeReq& req,
                         const std::vector<std::string>& names) -> base::Result<ifc::TimeResp> {
      calls.push_back("time");
      EXPECT_EQ(name, "b/%%sync");
      EXPECT_EQ(names, kReader);
      if (c.clock == answer::unreachable) return yerror::ErrBadState.New(ctx, "down");
      if (c.clock == answer::quiet) {
        // Past a while it gives up, so that the test fails instead of hanging.
        EXPECT_TRUE(ctx->Done()->WaitFor(5 * base::Second)) << "the clock exchange was not cut off";
        return yerror::ErrCanceled.New(ctx, "quiet");
      }
      if (c.clock == answer::refused)
        return ifc::ErrGetTimeFailed.New(ctx, base::NewError("clock jumped"));
      // The peer is NTP-synced and 5 s ahead.
      ifc::TimeResp resp;
      resp.OrigTs = req.SendTs;
      resp.RecvTs = resp.SendTs = T.Add(5 * base::Second);
      resp.LastNtpTs = T.Add(-60 * base::Second);
      return resp;
    };
    link.onOpenDeltas =
        [&](const y42::context::Ptr& ctx, const std::string&, const ifc::DeltaReq& req,
            const std::vector<std::string>& names) -> base::Result<std::unique_ptr<deltaStream>> {
      EXPECT_EQ(names, kReader);
      calls.push_back("deltas");
      if (c.deltas == answer::unreachable) return yerror::ErrBadState.New(ctx, "down");
      return testing::responderOpener(b, a.s->name())(ctx, req);
    };
    syncerPass(Ctx(), *a.s, pm, link, 50 * base::Millisecond);
    EXPECT_EQ(calls, c.wantCalls);
    if (c.wantFailed) {
      EXPECT_EQ(pm.reports,
                (std::vector<std::pair<std::string, bool>>{{b.s->name(), *c.wantFailed}}));
    } else {
      EXPECT_TRUE(pm.reports.empty());
    }
  }
  // The last pass followed the peer's clock and brought its row.
  EXPECT_EQ(Skew(), 5 * base::Second);
  EXPECT_EQ(Value(a, kRow1), "b1");
}

// A pass over the engine's RPC link, the peer answering through an RPC
// client in process (it keeps no clock, which refuses the clock exchange):
// the calls go only to a server that presents the names the peer was
// identified by.
TEST_F(SyncerPassTest, APassOverTheRpcLinkAdmitsOnlyTheIdentifiedServer) {
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  Write(b, {{kRow1, "b1"}});
  struct {
    const char* name;
    const char* presents;  // what b's server presents; null: b is unreachable
    std::vector<std::string> wantCalls;
    bool wantFailed;
  } cases[] = {
      {"unreachable", nullptr, {"GetTime b/%%sync"}, true},
      {"other names", "other", {"GetTime b/%%sync"}, true},
      {"the identified names",
       "reader",
       {"GetTime b/%%sync", "GetDeltas b/%%sync", "GetDeltas b/%%sync"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pc = std::make_shared<testing::peerClient>();
    pc->caller = testing::RootBlessings("reader");
    if (c.presents) pc->AddPeer("b", b.s, testing::RootBlessings(c.presents));
    // The RPC link with the names a pinned connection would show.
    std::shared_ptr<peerLink> rpc = newRpcPeerLink(a.s->name());
    testing::funcLink link;
    link.onIdentify = [](const y42::context::Ptr&, const connInfo&) {
      return base::Result<std::vector<std::string>>(kReader);
    };
    link.onGetTime = [&](const y42::context::Ptr& ctx, const std::string& name,
                         const ifc::TimeReq& req, const std::vector<std::string>& names) {
      return rpc->getTime(ctx, name, req, names);
    };
    link.onOpenDeltas = [&](const y42::context::Ptr& ctx, const std::string& name,
                            const ifc::DeltaReq& req, const std::vector<std::string>& names) {
      return rpc->openDeltas(ctx, name, req, names);
    };
    fakePicker pm;
    pm.peer = connInfo{.relName = b.s->name(), .mtTbls = {}, .addrs = {"b"}, .pinned = {}};
    syncerPass(y42::WithClient(Ctx(), pc), *a.s, pm, link);
    EXPECT_EQ(pc->Calls(), c.wantCalls);
    EXPECT_EQ(pm.reports, (std::vector<std::pair<std::string, bool>>{{b.s->name(), c.wantFailed}}));
  }
  EXPECT_EQ(Value(a, kRow1), "b1");
}

// Requests carry, per shared prefix, the local vector that covers it.
TEST_F(InitiatorTest, DataRequestUsesCoveringLocalVectors) {
  ASSERT_FALSE(a.s->syncState().putDbGenInfoRemote(Ctx(), a.dbId, false,
                                                   {{"a", {{5, 1}}}, {"abcd", {{6, 2}}}}));
  initiationConfig cfg =
      *newInitiationConfig(Ctx(), *a.s, a.dbId, {{gid, {}}}, b.s->name(), maxDeltaCaps());
  cfg.sharedSgPfxs = {{"ab", {gid}}, {"abc", {gid}}, {"z", {gid}}};
  initiationState is(cfg, false);
  ASSERT_FALSE(is.prepareDataDeltaReq(Ctx()));
  uint64_t g = a.s->syncState().copyDbGenInfo(Ctx(), a.dbId, {})->second;
  uint64_t me = a.s->id();
  const auto* data = is.req.Get<ifc::DeltaReqData>();
  ASSERT_NE(data, nullptr);
  ifc::Knowledge want{{"ab", {{5, 1}, {me, g}}}, {"abcd", {{6, 2}, {me, g}}}, {"z", {{me, g}}}};
  EXPECT_EQ(data->Value.Gvs, want);
  EXPECT_EQ(data->Value.SgIds, sgSet{gid});
  // A paused database sends nothing.
  a.s->syncState().updateInMemoryPauseSt(Ctx(), a.dbId, true);
  EXPECT_EQ(yerror::IDOf(is.prepareDataDeltaReq(Ctx())), ifc::ErrDbOffline.ID);
  EXPECT_EQ(yerror::IDOf(initiationState(cfg, true).prepareSGDeltaReq(Ctx())),
            ifc::ErrDbOffline.ID);
}

// A peer whose log holds many records of collections this instance does
// not share with it (another syncgroup's), walked slowly: its answers come
// in parts, each well within the stall bound, and each exchange goes on
// from where the last one ended, until the row of the shared collection
// arrives. Answered whole, the walk outlasts the stall bound every time.
TEST_F(InitiatorTest, APeerWalkingALongLogSlowlyDeliversInParts) {
  const tsapi::Id kE{"root:app", "e"};
  testing::addSharedSyncgroup(b, {"root:app", "other"}, {kE}, ReaderMay({"Read", "Write", "Admin"}),
                              {b.s->name()});
  constexpr int kSkipped = 600;
  for (int t = 0; t < kSkipped / 100; ++t) {
    std::map<std::string, std::string> rows;
    for (int i = 0; i < 100; ++i) {
      rows["r\xfe" + toCollectionPrefixStr(kE) + std::to_string(10000 + t * 100 + i)] = "skip";
    }
    Write(b, rows);
  }
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  Write(b, {{kRow1, "b1"}});

  deltaCaps caps;
  caps.stallTimeout = 400 * base::Millisecond;
  std::atomic<int> walked = 0;
  // Each record read costs a millisecond: the walk takes twice the stall
  // bound, the parts a tenth of it.
  responderLimits slow{.quiet = 40 * base::Millisecond, .onRecord = [&] {
                         ++walked;
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }};
  deltaOpener open = testing::responderOpener(b, a.s->name(), true, nullptr, slow);
  int pulls = 0;
  for (; pulls < 200 && Value(a, kRow1) != "b1"; ++pulls) {
    base::Error err =
        getDBDeltas(Ctx(), *a.s, a.dbId, {{gid, {}}}, b.s->name(), kReader, open, caps);
    ASSERT_FALSE(err) << "pull " << pulls << ": " << Text(err);
  }
  EXPECT_EQ(Value(a, kRow1), "b1");
  EXPECT_GT(pulls, 1) << "answered whole";
  // Each record is walked about once: no exchange walks again what an
  // earlier one covered.
  EXPECT_LT(walked.load(), 2 * kSkipped) << pulls << " pulls";
}

// The statistic of exchanges under way counts each side of an exchange
// while it runs, and neither once it ends, whether it succeeded or failed.
TEST_F(InitiatorTest, ExchangesAreCountedWhileTheyRun) {
  SetPerms(b, kPermsC, ReaderMay({"Read", "Write", "Admin"}));
  Write(b, {{kRow1, "b1"}, {kRow2, "b2"}});
  std::vector<int64_t> seen;
  responderLimits peek{.onRecord = [&] { seen.push_back(ExchangesUnderWay()); }};
  base::Error err = getDBDeltas(Ctx(), *a.s, a.dbId, {{gid, {}}}, b.s->name(), kReader,
                                testing::responderOpener(b, a.s->name(), true, nullptr, peek));
  ASSERT_FALSE(err) << Text(err);
  ASSERT_EQ(Value(a, kRow1), "b1");
  ASSERT_FALSE(seen.empty());
  // The initiator and the responder, both in this process.
  EXPECT_EQ(seen, std::vector<int64_t>(seen.size(), 2));
  EXPECT_EQ(ExchangesUnderWay(), 0);

  // A peer that refuses ends the exchange too.
  deltaOpener refuse = [](const y42::context::Ptr& ctx,
                          const ifc::DeltaReq&) -> base::Result<std::unique_ptr<deltaStream>> {
    return yerror::ErrNoAccess.New(ctx);
  };
  EXPECT_TRUE(getDBDeltas(Ctx(), *a.s, a.dbId, {{gid, {}}}, b.s->name(), kReader, refuse));
  EXPECT_EQ(ExchangesUnderWay(), 0);
}

// Streams made by hand for a, from a peer named "b0b" (device 0xb0b) that
// may only read collection c here; device 5 relays.
class ReceiveTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kPeer = 0xb0b, kRelay = 5;
  void SetUp() override {
    gid = testing::addSharedSyncgroup(a, {"root:app", "sg"}, {kC, kD}, ReaderMay({"Read"}),
                                      {a.s->name(), tidestoreIdToName(kPeer)});
    SetPerms(a, kPermsC, ReaderMay({"Read"}));
  }
  static ifc::DeltaResp Rec(uint64_t dev, uint64_t gen, std::string oid, std::string vers,
                            std::vector<std::string> parents = {}, uint8_t type = ifc::kNodeRec) {
    ifc::LogRec r;
    r.Metadata.Id = dev;
    r.Metadata.Gen = gen;
    r.Metadata.RecType = type;
    r.Metadata.ObjId = std::move(oid);
    r.Metadata.CurVers = std::move(vers);
    r.Metadata.Parents = std::move(parents);
    r.Metadata.BatchCount = 1;
    r.Value = y42::yom::RawBytesOf(std::string("value"));
    return ifc::DeltaRespRec{std::move(r)};
  }
  static ifc::DeltaResp Batch(ifc::DeltaResp item, uint64_t id, uint64_t count) {
    auto* r = item.Get<ifc::DeltaRespRec>();
    r->Value.Metadata.BatchId = id;
    r->Value.Metadata.BatchCount = count;
    return item;
  }
  static ifc::DeltaResp WithValue(ifc::DeltaResp item, const auto& v) {
    item.Get<ifc::DeltaRespRec>()->Value.Value = y42::yom::RawBytesOf(v);
    return item;
  }
  static ifc::DeltaResp At(ifc::DeltaResp item, base::Time t) {
    item.Get<ifc::DeltaRespRec>()->Value.Metadata.UpdTime = t;
    return item;
  }
  // The time of the record of key's version here.
  base::Time TimeOf(const std::string& key) {
    base::Result<std::string> rk = getLogRecKey(Ctx(), *a.st, key, Version(a, key));
    if (!rk.ok()) return base::Time();
    base::Result<LocalLogRec> rec = getLogRecByKey(Ctx(), *a.st, *rk);
    return rec.ok() ? rec->Metadata.UpdTime : base::Time();
  }
  base::Result<initiationConfig> Config(deltaCaps caps = maxDeltaCaps()) {
    base::Result<initiationConfig> cfg =
        newInitiationConfig(Ctx(), *a.s, a.dbId, {{gid, {}}}, tidestoreIdToName(kPeer), caps);
    if (!cfg.ok()) return cfg;
    if (base::Error err = filterSyncgroups(Ctx(), *cfg, kReader)) return err;
    return cfg;
  }
  base::Error Exchange(bool sg, std::vector<ifc::DeltaResp> items, deltaCaps caps = maxDeltaCaps(),
                       std::function<void()> onFinish = nullptr,
                       std::function<void(int)> onRetry = nullptr) {
    base::Result<initiationConfig> cfg = Config(caps);
    if (!cfg.ok()) return cfg.error();
    cfg->onRetry = std::move(onRetry);
    return getDeltas(Ctx(), *cfg, sg, testing::itemsOpener(std::move(items), std::move(onFinish)));
  }
  // kRow1 at the peer's x1, then its x2 over x1 left pending by a local
  // write of the row during the exchange.
  void LeaveX2Pending() {
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, 1, kRow1, "x1")}));
    base::Result<initiationConfig> cfg = Config();
    ASSERT_TRUE(cfg.ok());
    ASSERT_FALSE(getDeltas(Ctx(), *cfg, false,
                           testing::itemsOpener({Rec(kRelay, 2, kRow1, "x2", {"x1"})}, [&] {
                             Write(a, {{kRow1, "local"}}, false);
                           })));
    std::string v;
    ASSERT_FALSE(a.st->Get(pendingKey(kRow1), &v));
  }
  bool Stored(uint64_t dev, uint64_t gen, const std::string& prefix = "d") {
    return getLogRec(Ctx(), *a.st, prefix, dev, gen).ok();
  }

  instance a;
  GroupId gid;
};

TEST_F(ReceiveTest, RefusedStreamsStoreNothing) {
  ifc::DeltaResp good = Rec(kRelay, 1, kRow1, "x1");
  deltaCaps oneRec;
  oneRec.maxRecords = 1;
  deltaCaps fewBytes;
  fewBytes.maxBytes = 300;
  access::Permissions admin = ReaderMay({"Read", "Write", "Admin"});
  struct {
    const char* name;
    std::vector<ifc::DeltaResp> bad;
    deltaCaps caps;
    yerror::ID want;
  } cases[] = {
      {"this device's own record", {Rec(a.s->id(), 1, kRow2, "y1")}, {}, yerror::ErrInternal.ID},
      {"outside the shared collections",
       {Rec(kRelay, 2, "r\xferoot:app,other\xferow", "y1")},
       {},
       yerror::ErrNoAccess.ID},
      {"not a row or permissions",
       {Rec(kRelay, 2, "y\xfe" + kPfxC, "y1")},
       {},
       yerror::ErrInternal.ID},
      {"one-part object id", {Rec(kRelay, 2, "row", "y1")}, {}, yerror::ErrInternal.ID},
      {"the peer's row without Write", {Rec(kPeer, 1, kRow2, "y1")}, {}, yerror::ErrNoAccess.ID},
      {"the peer's permissions without Admin",
       {WithValue(Rec(kPeer, 1, kPermsC, "y1"), ifc::CollectionPerms(admin))},
       {},
       yerror::ErrNoAccess.ID},
      {"record type 7", {Rec(kRelay, 2, kRow2, "y1", {}, 7)}, {}, yerror::ErrInternal.ID},
      {"empty version", {Rec(kRelay, 2, kRow2, "")}, {}, yerror::ErrInternal.ID},
      {"link without parent",
       {Rec(kRelay, 2, kRow1, "x1", {}, ifc::kLinkRec)},
       {},
       yerror::ErrInternal.ID},
      {"parent never seen", {Rec(kRelay, 2, kRow2, "y2", {"nowhere"})}, {}, yerror::ErrNoExist.ID},
      {"inconsistent batch counts",
       {Batch(Rec(kRelay, 2, kRow2, "y1"), 7, 3), Batch(Rec(kRelay, 3, kRow2, "y2", {"y1"}), 7, 2)},
       {},
       yerror::ErrInternal.ID},
      {"past the record cap", {Rec(kRelay, 2, kRow2, "y1")}, oneRec, yerror::ErrInternal.ID},
      {"past the byte cap",
       {WithValue(Rec(kRelay, 2, kRow2, "y1"), std::string(400, 'x'))},
       fewBytes,
       yerror::ErrInternal.ID},
  };
  for (const auto& c : cases) {
    std::vector<ifc::DeltaResp> items{good};
    items.insert(items.end(), c.bad.begin(), c.bad.end());
    base::Error err = Exchange(false, items, c.caps);
    EXPECT_EQ(yerror::IDOf(err), c.want) << c.name << ": " << Text(err);
    EXPECT_FALSE(Stored(kRelay, 1)) << c.name;
    std::string v;
    EXPECT_TRUE(swatch::GetAtVersion(Ctx(), *a.st, kRow1, &v, "x1")) << c.name;
    EXPECT_EQ(a.s->batches().openBatches(), 0u) << c.name;
  }
}

// A received record's time leaves room below the end of representable time
// for the versions written over it, each a nanosecond above its parent: a
// version at or past the bound fails its exchange, which stores nothing,
// and the next exchange runs; one just below is taken, and so is a version
// a peer wrote over it, a nanosecond above, as a local write is.
TEST_F(ReceiveTest, RecordTimesPastTheBoundAreRefused) {
  const base::Time largest =
      base::FromSecondsSinceZero(std::numeric_limits<int64_t>::max(), 999999999);
  const base::Time bound = versionTimeBound();
  EXPECT_EQ(largest.Sub(bound), kVersionTimeRoom);
  // In order, each over the version of kRow2 the cases before left.
  const struct {
    const char* name;
    base::Time time;
    const char* version;  // taken when non-null
  } cases[] = {
      {"the largest time", largest, nullptr},
      {"the bound", bound, nullptr},
      {"just below the bound", bound.Add(-base::Nanosecond), "below"},
      {"two nanoseconds above its parent", bound.Add(base::Nanosecond), nullptr},
      {"the largest time over a parent", largest, nullptr},
      {"a nanosecond above its parent", bound, "rise"},
      {"again a nanosecond above", bound.Add(base::Nanosecond), "rise2"},
  };
  uint64_t gen = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string honest = "r\xfe" + kPfxC + c.name;
    const std::string parent = Version(a, kRow2);
    std::vector<std::string> parents;
    if (!parent.empty()) parents.push_back(parent);
    base::Error err = Exchange(
        false,
        {Rec(kRelay, gen, honest, "h"),
         At(Rec(kRelay, gen + 1, kRow2, c.version ? c.version : "refused", parents), c.time)});
    if (c.version == nullptr) {
      EXPECT_EQ(yerror::IDOf(err), yerror::ErrInternal.ID) << Text(err);
      EXPECT_NE(Text(err).find("record time past"), std::string::npos) << Text(err);
      EXPECT_FALSE(Stored(kRelay, gen));
      EXPECT_FALSE(Stored(kRelay, gen + 1));
      EXPECT_EQ(Version(a, kRow2), parent);
      // An honest stream after it is taken.
      ASSERT_FALSE(Exchange(false, {Rec(kRelay, gen, honest, "h")}));
      EXPECT_EQ(Version(a, honest), "h");
      ++gen;
      continue;
    }
    ASSERT_FALSE(err) << Text(err);
    EXPECT_EQ(Version(a, kRow2), c.version);
    EXPECT_EQ(TimeOf(kRow2), c.time);
    gen += 2;
  }
  // A local write goes on rising, and its peers take it as this store took
  // the last two.
  Write(a, {{kRow2, "local"}});
  EXPECT_EQ(TimeOf(kRow2), bound.Add(2 * base::Nanosecond));
}

TEST_F(ReceiveTest, AcceptedStreams) {
  access::Permissions admin = ReaderMay({"Read", "Write", "Admin"});
  // A relayed row needs no right of the peer; the peer may create a
  // collection new here and write in it; knowledge of what was not asked
  // is dropped.
  ASSERT_FALSE(Exchange(
      false,
      {Rec(kRelay, 1, kRow1, "x1"),
       WithValue(Rec(kPeer, 1, kPermsD, "p1"), ifc::CollectionPerms(admin)),
       Rec(kPeer, 2, kRowD, "d1"),
       ifc::DeltaRespGvs{{{kPfxC, {{kRelay, 1}}}, {kPfxD, {{kPeer, 2}}}, {"zz", {{9, 9}}}}}}));
  EXPECT_EQ(Version(a, kRow1), "x1");
  EXPECT_EQ(Version(a, kRowD), "d1");
  EXPECT_EQ(Value(a, kRowD), "value");
  ifc::Knowledge k = a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId)->genvecs;
  EXPECT_EQ(k[kPfxC], (ifc::GenVector{{kRelay, 1}}));
  EXPECT_EQ(k[kPfxD], (ifc::GenVector{{kPeer, 2}}));
  EXPECT_FALSE(k.contains("zz"));
  DbSyncState ds = *getDbSyncState(Ctx(), *a.st);
  EXPECT_EQ(ds.GenVecs, k);
  // A value counts toward the byte cap by its encoded bytes.
  deltaCaps caps;
  caps.maxBytes = 1000;
  ASSERT_FALSE(
      Exchange(false, {WithValue(Rec(kRelay, 2, kRow2, "y1"), std::string(700, 'x'))}, caps));
  EXPECT_EQ(Value(a, kRow2), std::string(700, 'x'));
  // A deletion over a live row removes it.
  ifc::DeltaResp del = Rec(kRelay, 3, kRow1, "x2", {"x1"});
  del.Get<ifc::DeltaRespRec>()->Value.Metadata.Delete = true;
  ASSERT_FALSE(Exchange(false, {del}));
  EXPECT_EQ(Value(a, kRow1), "<none>");
  EXPECT_EQ(*getHead(Ctx(), *a.st, kRow1), "x2");
}

// A stream longer than one transaction holds is stored in several. One
// refused in its last keeps what the ones before stored, as a failed second
// transaction keeps the first's: no head moves and no batch stays open, and
// the next exchange brings it all again. A batch that runs across them ends
// whole.
TEST_F(ReceiveTest, LongStreamsAreStoredInBoundedTransactions) {
  deltaCaps two;
  two.recordsPerCommit = 2;
  const std::string kRow3 = "r\xfe" + kPfxC + "row3";
  // Generations 1-2 go in the first transaction, 3-4 in the second, the
  // rest in the third; batch 7 runs from the first into the second.
  std::vector<ifc::DeltaResp> items{
      Rec(kRelay, 1, kRow1, "x1"),
      Batch(Rec(kRelay, 2, kRow2, "y1"), 7, 3),
      Batch(Rec(kRelay, 3, kRow3, "z1"), 7, 3),
      Batch(Rec(kRelay, 4, kRowD, "d1"), 7, 3),
      Rec(kRelay, 5, kRow1, "x2", {"x1"}),
  };
  std::vector<ifc::DeltaResp> refused = items;
  refused.push_back(Rec(a.s->id(), 1, kRow2, "own"));
  EXPECT_EQ(yerror::IDOf(Exchange(false, refused, two)), yerror::ErrInternal.ID);
  for (uint64_t gen = 1; gen <= 5; ++gen) EXPECT_EQ(Stored(kRelay, gen), gen <= 4) << gen;
  for (const std::string& row : {kRow1, kRow2, kRow3, kRowD}) {
    EXPECT_FALSE(getHead(Ctx(), *a.st, row).ok()) << row;
  }
  EXPECT_EQ(a.s->batches().openBatches(), 0u);

  ASSERT_FALSE(Exchange(false, items, two));
  EXPECT_EQ(Version(a, kRow1), "x2");
  EXPECT_EQ(Version(a, kRow2), "y1");
  EXPECT_EQ(Version(a, kRow3), "z1");
  EXPECT_EQ(Version(a, kRowD), "d1");
  base::Result<BatchInfo> batch = getBatch(Ctx(), *a.st, 7);
  ASSERT_TRUE(batch.ok()) << Text(batch.error());
  EXPECT_EQ(batch->Count, 3u);
  EXPECT_EQ(batch->Objects,
            (std::map<std::string, std::string>{{kRow2, "y1"}, {kRow3, "z1"}, {kRowD, "d1"}}));
  EXPECT_EQ(a.s->batches().openBatches(), 0u);
}

TEST_F(ReceiveTest, SyncgroupVersionsAreChecked) {
  ifc::Syncgroup held = *getSyncgroupByGid(Ctx(), *a.st, gid);
  auto version = [&](std::function<void(ifc::Syncgroup&)> change, std::string oid = "",
                     uint64_t dev = kRelay) {
    ifc::Syncgroup sg = held;
    sg.SpecVersion = "sv2";
    change(sg);
    return WithValue(Rec(dev, 1, oid.empty() ? sgOID(gid) : oid, "v2", {"v1"}), sg);
  };
  auto grantAdmin = [](ifc::Syncgroup& sg) { sg.Spec.Perms = ReaderMay({"Read", "Admin"}); };
  struct {
    const char* name;
    ifc::DeltaResp rec;
    yerror::ID want;
  } cases[] = {
      {"not asked for", version([](auto&) {}, sgOID(GroupId("other"))), yerror::ErrNoAccess.ID},
      {"another syncgroup's record", version([](auto& sg) { sg.Id.Name = "sg2"; }),
       yerror::ErrInternal.ID},
      {"collections changed", version([](auto& sg) { sg.Spec.Collections = {kC}; }),
       yerror::ErrInternal.ID},
      {"no joiners", version([](auto& sg) { sg.Joiners.clear(); }), yerror::ErrInternal.ID},
      {"not a syncgroup", WithValue(Rec(kRelay, 1, sgOID(gid), "v2", {"v1"}), std::string("x")),
       yerror::ErrInternal.ID},
      {"more members than a syncgroup holds", version([](auto& sg) {
         for (size_t i = 0; i < maxSyncgroupMembers; ++i) sg.Joiners["m" + std::to_string(i)] = {};
       }),
       yerror::ErrInternal.ID},
      {"the peer's own version, by a peer that may only read", version(grantAdmin, "", kPeer),
       yerror::ErrNoAccess.ID},
  };
  for (const auto& c : cases) {
    base::Error err = Exchange(true, {c.rec});
    EXPECT_EQ(yerror::IDOf(err), c.want) << c.name << ": " << Text(err);
    EXPECT_EQ(getSyncgroupByGid(Ctx(), *a.st, gid)->SpecVersion, "sv1") << c.name;
  }
  ASSERT_FALSE(
      Exchange(true, {version([](auto&) {}), ifc::DeltaRespGvs{{{sgOID(gid), {{kRelay, 1}}}}}}));
  EXPECT_EQ(getSyncgroupByGid(Ctx(), *a.st, gid)->SpecVersion, "sv2");
  EXPECT_EQ(a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId)->sggenvecs[sgOID(gid)],
            (ifc::GenVector{{kRelay, 1}}));

  // A peer that administers the syncgroup here may write versions itself.
  held = *getSyncgroupByGid(Ctx(), *a.st, gid);
  grantAdmin(held);
  ASSERT_FALSE(store::RunInTransaction(a.st, [&](store::Transaction& tx) {
    return updateSyncgroupVersioning(Ctx(), *a.s, tx, gid, "v3", false, {}, held);
  }));
  ifc::DeltaResp own = version([](auto& sg) { sg.SpecVersion = "sv4"; }, "", kPeer);
  own.Get<ifc::DeltaRespRec>()->Value.Metadata.CurVers = "v4";
  own.Get<ifc::DeltaRespRec>()->Value.Metadata.Parents = {"v3"};
  ASSERT_FALSE(Exchange(true, {own}));
  EXPECT_EQ(getSyncgroupByGid(Ctx(), *a.st, gid)->SpecVersion, "sv4");
}

// A syncgroup's versions leave room below the end of time as a row's do:
// a chain rising a nanosecond at a time from just below the bound is
// taken, a version further past it fails its exchange and changes nothing.
TEST_F(ReceiveTest, SyncgroupRecordTimesPastTheBoundAreRefused) {
  const ifc::Syncgroup held = *getSyncgroupByGid(Ctx(), *a.st, gid);
  const base::Time bound = versionTimeBound();
  const struct {
    const char* name;
    base::Time time;
    bool taken;
  } cases[] = {
      {"just below the bound", bound.Add(-base::Nanosecond), true},
      {"two nanoseconds above its parent", bound.Add(base::Nanosecond), false},
      {"a nanosecond above its parent", bound, true},
  };
  uint64_t gen = 0;
  std::string parent = "v1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ifc::Syncgroup sg = held;
    sg.SpecVersion = c.name;
    const std::string version = "v" + std::to_string(gen + 2);
    base::Error err = Exchange(
        true, {At(WithValue(Rec(kRelay, ++gen, sgOID(gid), version, {parent}), sg), c.time)});
    if (!c.taken) {
      EXPECT_NE(Text(err).find("record time past"), std::string::npos) << Text(err);
      EXPECT_NE(getSyncgroupByGid(Ctx(), *a.st, gid)->SpecVersion, c.name);
      --gen;
      continue;
    }
    ASSERT_FALSE(err) << Text(err);
    EXPECT_EQ(getSyncgroupByGid(Ctx(), *a.st, gid)->SpecVersion, c.name);
    parent = version;
  }
}

// Records the error lines logged through it.
class errorRecorder final : public y42::logging::DiscardingLogger {
 public:
  std::string Text() const {
    base::MutexLock l(&mu_);
    return text_;
  }
  void DoErrorDepth(const y42::logging::Site&, int, base::FmtArgs a) const override {
    base::MutexLock l(&mu_);
    text_ += base::SprintArgs(a) + "\n";
  }

 private:
  mutable base::Mutex mu_;
  mutable std::string text_ GUARDED_BY(mu_);
};

using testing::Pending;

// The row's head and every version under it.
std::set<std::string> History(instance& in, const std::string& row) {
  return testing::VersionsUnder(in, row, Version(in, row));
}

bool HasAll(const std::set<std::string>& got, const std::vector<std::string>& want) {
  return std::all_of(want.begin(), want.end(), [&](const auto& v) { return got.contains(v); });
}

// Received versions that one conflict cannot take (two of the peer's over
// no local version, as sibling writes of one transaction once were; three)
// hold back neither the exchange nor the records after them: they are
// folded into one version, applied in the same exchange; none is left
// pending or unapplied, and the row's next version meets the fold.
TEST_F(ReceiveTest, VersionsThatOneConflictCannotTakeAreFoldedAtOnce) {
  const std::string line = "left at their local versions";
  auto exchange = [&](std::vector<ifc::DeltaResp> items) -> std::pair<base::Error, std::string> {
    base::Result<initiationConfig> cfg = Config();
    if (!cfg.ok()) return {cfg.error(), ""};
    auto rec = std::make_shared<errorRecorder>();
    base::Error err = getDeltas(y42::context::WithLogger(Ctx(), rec), *cfg, false,
                                testing::itemsOpener(std::move(items)));
    return {err, rec->Text()};
  };
  auto [err, logged] = exchange(
      {Rec(kRelay, 1, kRow1, "s1"), Rec(kRelay, 2, kRow1, "s2"), Rec(kRelay, 3, kRowD, "d1"),
       Rec(kRelay, 4, kRowD, "d2"), Rec(kRelay, 5, kRowD, "d3"), Rec(kRelay, 6, kRow2, "y1"),
       ifc::DeltaRespGvs{{{kPfxC, {{kRelay, 6}}}, {kPfxD, {{kRelay, 6}}}}}});
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(Version(a, kRow2), "y1");
  EXPECT_TRUE(HasAll(History(a, kRow1), {"s1", "s2"})) << Version(a, kRow1);
  EXPECT_TRUE(HasAll(History(a, kRowD), {"d1", "d2", "d3"})) << Version(a, kRowD);
  EXPECT_FALSE(Pending(a, kRow1));
  EXPECT_FALSE(Pending(a, kRowD));
  EXPECT_EQ(a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId)->genvecs[kPfxC],
            (ifc::GenVector{{kRelay, 6}}));
  EXPECT_EQ(logged.find(line), std::string::npos) << logged;

  // Nothing is asked again; the next version of the row meets the fold.
  std::tie(err, logged) =
      exchange({Rec(kRelay, 7, kRow1, "s3", {"s2"}), ifc::DeltaRespGvs{{{kPfxC, {{kRelay, 7}}}}}});
  ASSERT_FALSE(err) << Text(err);
  EXPECT_FALSE(Pending(a, kRow1));
  EXPECT_TRUE(HasAll(History(a, kRow1), {"s1", "s2", "s3"})) << Version(a, kRow1);
  EXPECT_EQ(logged.find(line), std::string::npos) << logged;
}

// A peer that goes quiet at any step of the exchange is cut off once the
// stall bound passes, as an unreachable peer is.
TEST_F(ReceiveTest, AQuietPeerIsCutOff) {
  deltaCaps quick;
  quick.stallTimeout = 50 * base::Millisecond;
  // The peer waits for the exchange to end its call; past this it gives
  // up, so that the test fails instead of hanging.
  constexpr base::Duration kGiveUp = 5 * base::Second;
  enum class quiet { atStart, afterAnItem, atFinish };
  struct {
    const char* name;
    quiet at;
    bool stored;  // the record went in with the first transaction
  } cases[] = {
      {"before the stream opens", quiet::atStart, false},
      {"after one item", quiet::afterAnItem, false},
      {"before the final result", quiet::atFinish, true},
  };
  uint64_t gen = 0;
  for (const auto& c : cases) {
    ++gen;
    bool cutOff = false;
    auto goQuiet = [&](const y42::context::Ptr& ctx) { cutOff = ctx->Done()->WaitFor(kGiveUp); };
    ifc::DeltaResp item = Rec(kRelay, gen, kRow2, "q" + std::to_string(gen));
    deltaOpener open = [&](const y42::context::Ptr& ctx,
                           const ifc::DeltaReq&) -> base::Result<std::unique_ptr<deltaStream>> {
      if (c.at == quiet::atStart) {
        goQuiet(ctx);
        return yerror::ErrCanceled.New(ctx, "quiet");
      }
      auto sent = std::make_shared<bool>(false);
      return std::unique_ptr<deltaStream>(std::make_unique<testing::funcStream>(
          [&, ctx, sent](ifc::DeltaResp* out) {
            if (!*sent) {
              *out = item;
              *sent = true;
              return true;
            }
            if (c.at == quiet::afterAnItem) goQuiet(ctx);
            return false;
          },
          [&, ctx] {
            if (c.at == quiet::atFinish) goQuiet(ctx);
          }));
    };
    base::Result<initiationConfig> cfg = Config(quick);
    ASSERT_TRUE(cfg.ok());
    base::Error err = getDeltas(Ctx(), *cfg, false, open);
    EXPECT_TRUE(cutOff) << c.name << ": the peer waited " << kGiveUp.String()
                        << " for the exchange to end its call";
    EXPECT_EQ(yerror::IDOf(err), ifc::ErrConnFail.ID) << c.name << ": " << Text(err);
    EXPECT_EQ(Stored(kRelay, gen), c.stored) << c.name;
    EXPECT_EQ(Version(a, kRow2), "") << c.name;
  }
}

// An exchange is counted until it ends, however it ends: a reader waiting
// for none to run would otherwise wait for good.
TEST_F(ReceiveTest, AnExchangeIsUncountedHoweverItEnds) {
  deltaCaps quick;
  quick.stallTimeout = 50 * base::Millisecond;
  // Past this a quiet peer gives up, so that the test fails instead of
  // hanging.
  static constexpr base::Duration kGiveUp = 5 * base::Second;
  y42::context::CancelFunc giveUp;  // the case's caller
  struct {
    const char* name;
    // The peer's side, once the exchange asks for the stream.
    std::function<base::Result<std::unique_ptr<deltaStream>>(const y42::context::Ptr&)> open;
  } cases[] = {
      {"the peer refuses",
       [](const y42::context::Ptr& ctx) { return yerror::ErrNoAccess.New(ctx); }},
      {"the peer is quiet before the stream opens",
       [&](const y42::context::Ptr& ctx) {
         ctx->Done()->WaitFor(kGiveUp);
         return yerror::ErrCanceled.New(ctx, "quiet");
       }},
      {"the stream is cut after an item",
       [&](const y42::context::Ptr& ctx) -> base::Result<std::unique_ptr<deltaStream>> {
         auto sent = std::make_shared<bool>(false);
         return std::unique_ptr<deltaStream>(std::make_unique<testing::funcStream>(
             [ctx, sent](ifc::DeltaResp* out) {
               if (*sent) {
                 ctx->Done()->WaitFor(kGiveUp);
                 return false;
               }
               *out = Rec(kRelay, 1, kRow2, "cut");
               *sent = true;
               return true;
             },
             nullptr));
       }},
      {"the caller gives up",
       [&](const y42::context::Ptr& ctx) {
         giveUp();
         return yerror::ErrCanceled.New(ctx, "given up");
       }},
      // Last: the engine stays closed.
      {"the engine closes",
       [&](const y42::context::Ptr& ctx) {
         Close(*a.s);
         return yerror::ErrCanceled.New(ctx, "closed");
       }},
  };
  for (const auto& c : cases) {
    auto [parent, cancel] = y42::context::WithCancel(Ctx());
    giveUp = cancel;
    int64_t during = -1;
    deltaOpener open = [&](const y42::context::Ptr& ctx, const ifc::DeltaReq&) {
      during = ExchangesUnderWay();
      return c.open(ctx);
    };
    base::Result<initiationConfig> cfg = Config(quick);
    ASSERT_TRUE(cfg.ok()) << c.name;
    EXPECT_TRUE(getDeltas(parent, *cfg, false, open)) << c.name;
    EXPECT_EQ(during, 1) << c.name;
    EXPECT_EQ(ExchangesUnderWay(), 0) << c.name;
    cancel();
  }
}

// A peer's word on this device past what this device has told is not
// taken: it does not end a join's wait for the syncgroup's history.
TEST_F(ReceiveTest, AClaimOnThisDeviceBeyondItsOwnLogIsIgnored) {
  SgLocalState pending;
  pending.SyncPending = true;
  pending.PendingGenVec = {{a.s->id(), 1}, {kRelay, 1}};
  ASSERT_FALSE(store::RunInTransaction(
      a.st, [&](store::Transaction& tx) { return setSGIdEntry(Ctx(), tx, gid, pending); }));
  ASSERT_FALSE(
      Exchange(true, {ifc::DeltaRespGvs{{{sgOID(gid), {{a.s->id(), UINT64_MAX}, {kRelay, 1}}}}}}));
  EXPECT_TRUE(getSGIdEntry(Ctx(), *a.st, gid)->SyncPending);
  // Its word on the device that wrote the records is taken.
  ASSERT_FALSE(Exchange(true, {ifc::DeltaRespGvs{{{sgOID(gid), {{kRelay, 2}}}}}}));
  EXPECT_EQ(a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId)->sggenvecs[sgOID(gid)],
            (ifc::GenVector{{kRelay, 2}}));
}

// A row that the application writes while an exchange applies a version
// of it, before the attempt reads it or between its reads and its commit,
// holds back neither the exchange nor the other rows: at once and without
// a pause, the exchange applies the rest and its knowledge and leaves the
// row pending. Later exchanges leave it so while the store watcher has not
// seen the local write, then apply it, as a conflict with the local write.
TEST_F(ReceiveTest, ALocalWriteDuringAnExchangeLeavesItsRowPending) {
  enum class when { beforeItsReads, beforeItsCommit };
  struct {
    const char* name;
    when at;
  } cases[] = {
      {"written before the attempt reads it", when::beforeItsReads},
      {"written between the attempt's reads and its commit", when::beforeItsCommit},
  };
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string row = "r\xfe" + kPfxC + "busy" + std::to_string(n);
    const std::string other = "r\xfe" + kPfxC + "other" + std::to_string(n++);
    ++gen;
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, gen, row, "x" + std::to_string(gen))}));
    const std::string base = Version(a, row);
    std::string local;
    auto writeLocally = [&] {
      Write(a, {{row, "local"}}, false);
      local = Version(a, row);
    };
    base::Result<initiationConfig> cfg = Config();
    ASSERT_TRUE(cfg.ok());
    int retries = 0, attempts = 0;
    cfg->onRetry = [&](int) { ++retries; };
    std::function<void()> onFinish;
    if (c.at == when::beforeItsReads) {
      onFinish = writeLocally;
    } else {
      cfg->beforeCommit = [&](int) {
        if (attempts++ == 0) writeLocally();
      };
    }
    const std::string remote = "r" + std::to_string(++gen);
    ++gen;
    base::Error err =
        getDeltas(Ctx(), *cfg, false,
                  testing::itemsOpener({Rec(kRelay, gen - 1, row, remote, {base}),
                                        Rec(kRelay, gen, other, "o" + std::to_string(gen)),
                                        ifc::DeltaRespGvs{{{kPfxC, {{kRelay, gen}}}}}},
                                       onFinish));
    ASSERT_FALSE(err) << c.name << ": " << Text(err);
    EXPECT_EQ(retries, 0) << c.name;
    EXPECT_EQ(Value(a, other), "value") << c.name;
    EXPECT_EQ(Version(a, row), local) << c.name;
    EXPECT_TRUE(Pending(a, row)) << c.name;
    EXPECT_EQ(a.s->syncState().copyDbSyncStateInMem(Ctx(), a.dbId)->genvecs[kPfxC],
              (ifc::GenVector{{kRelay, gen}}))
        << c.name;

    ASSERT_FALSE(Exchange(false, {})) << c.name;
    EXPECT_TRUE(Pending(a, row)) << c.name << ": applied before the watcher saw the local write";
    Drain(a);
    ASSERT_FALSE(Exchange(false, {})) << c.name;
    EXPECT_FALSE(Pending(a, row)) << c.name;
    // The local write, the later, wins and takes the received version as
    // a parent.
    EXPECT_EQ(Value(a, row), "local") << c.name;
    EXPECT_EQ(*getHead(Ctx(), *a.st, row), local) << c.name;
    EXPECT_EQ(getNode(Ctx(), *a.st, row, local)->Parents, (std::vector<std::string>{base, remote}))
        << c.name;
  }
}

// A row that the application writes or deletes after the attempt chose
// what it applies, before the attempt's first read (so that only the
// attempt's own reads can see it), is left pending like one written
// earlier: a deletion leaves the row without a current version under a
// head that does not delete it, which is a local write as much as a put,
// not an error that fails the exchange. Written twice, it may end where it
// began in kind: a value over a value, or no value over a deletion, which
// only the change log tells. Once the watcher has seen it, the local write,
// the later, wins over the received version.
TEST_F(ReceiveTest, ARowWrittenOrDeletedBeforeTheAttemptReadsItIsLeftPending) {
  enum op { put, del };
  const struct {
    const char* name;
    bool deletedBefore;  // the head the peer builds on deletes the row
    std::vector<op> writes;
    bool fresh = false;  // the received version is the row's first anywhere
  } cases[] = {
      {"put", false, {put}},
      {"deleted", false, {del}},
      {"deleted and put again", false, {del, put}},
      {"put and deleted again", true, {put, del}},
      {"brand new, put", false, {put}, true},
      {"brand new, put and deleted again", false, {put, del}, true},
  };
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = "r\xfe" + kPfxC + "chosen" + std::to_string(n);
    const std::string other = "r\xfe" + kPfxC + "beside" + std::to_string(n++);
    ++gen;
    if (!c.fresh) {
      ASSERT_FALSE(Exchange(false, {Rec(kRelay, gen, row, "x" + std::to_string(gen))}));
    }
    auto deleteRow = [&] {
      ASSERT_FALSE(
          swatch::RunInTransaction(a.st, [&](swatch::Transaction& tx) { return tx.Delete(row); }));
    };
    if (c.deletedBefore) {
      deleteRow();
      Drain(a);
    }
    const std::string base = c.fresh ? "" : *getHead(Ctx(), *a.st, row);
    base::Result<initiationConfig> cfg = Config();
    ASSERT_TRUE(cfg.ok());
    cfg->beforeReads = [&](int attempt) {
      if (attempt != 1) return;
      for (op w : c.writes) {
        if (w == put) {
          Write(a, {{row, "local"}}, false);
        } else {
          deleteRow();
        }
      }
    };
    const std::string remote = "r" + std::to_string(++gen);
    ++gen;
    base::Error err =
        getDeltas(Ctx(), *cfg, false,
                  testing::itemsOpener(
                      {Rec(kRelay, gen - 1, row, remote,
                           c.fresh ? std::vector<std::string>{} : std::vector<std::string>{base}),
                       Rec(kRelay, gen, other, "o" + std::to_string(gen)),
                       ifc::DeltaRespGvs{{{kPfxC, {{kRelay, gen}}}}}}));
    ASSERT_FALSE(err) << Text(err);
    const bool deleted = c.writes.back() == del;
    EXPECT_EQ(Value(a, other), "value");
    EXPECT_EQ(Value(a, row), deleted ? "<none>" : "local");
    EXPECT_TRUE(Pending(a, row));

    Drain(a);
    ASSERT_FALSE(Exchange(false, {}));
    EXPECT_FALSE(Pending(a, row));
    EXPECT_EQ(Value(a, row), deleted ? "<none>" : "local");
    base::Result<std::string> head = getHead(Ctx(), *a.st, row);
    ASSERT_TRUE(head.ok());
    base::Result<DagNode> node = getNode(Ctx(), *a.st, row, *head);
    ASSERT_TRUE(node.ok());
    EXPECT_EQ(node->Deleted, deleted);
    if (c.fresh) {
      // Nothing to build on but the received version: the local line goes
      // over it.
      EXPECT_TRUE(testing::VersionsUnder(a, row, *head).contains(remote));
      continue;
    }
    ASSERT_EQ(node->Parents.size(), 2u);
    EXPECT_EQ(node->Parents[1], remote);
    // The local write's line: over the base, at once or through its first
    // write.
    if (c.writes.size() == 1) {
      EXPECT_EQ(node->Parents[0], base);
    } else {
      EXPECT_EQ(getNode(Ctx(), *a.st, row, node->Parents[0])->Parents.size(), 1u);
    }
  }
}

// With the watcher far behind (more local writes past its mark than an
// attempt reads), a row without value, brand new here or deleted, may be
// one those writes delete: it waits, and the rest of the exchange is
// applied. Once the watcher has caught up, the waiting rows are applied
// with nothing else received.
TEST_F(ReceiveTest, RowsWithoutValueWaitWhileTheWatcherIsFarBehind) {
  ASSERT_FALSE(Exchange(false, {Rec(kRelay, 1, kRow1, "x1"), Rec(kRelay, 2, kRow2, "y1")}));
  const std::string gone = "r\xfe" + kPfxC + "gone";
  ASSERT_FALSE(Exchange(false, {Rec(kRelay, 3, gone, "g1")}));
  ASSERT_FALSE(
      swatch::RunInTransaction(a.st, [&](swatch::Transaction& tx) { return tx.Delete(gone); }));
  Drain(a);
  std::map<std::string, std::string> many;
  for (int i = 0; i <= 4096; ++i) many["r\xfe" + kPfxC + "filler" + std::to_string(i)] = "f";
  Write(a, many, false);
  const std::string fresh = "r\xfe" + kPfxC + "fresh";
  const std::string goneBase = *getHead(Ctx(), *a.st, gone);
  ASSERT_FALSE(Exchange(false, {Rec(kRelay, 4, kRow1, "x2", {"x1"}), Rec(kRelay, 5, fresh, "n1"),
                                Rec(kRelay, 6, gone, "g2", {goneBase}),
                                ifc::DeltaRespGvs{{{kPfxC, {{kRelay, 6}}}}}}));
  EXPECT_EQ(Version(a, kRow1), "x2");
  for (const std::string& row : {fresh, gone}) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(Pending(a, row));
    EXPECT_EQ(Value(a, row), "<none>");
  }
  Drain(a);
  EXPECT_FALSE(applyPendingRows(Ctx(), *a.s, a.dbId, a.st));
  for (const std::string& row : {fresh, gone}) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(Pending(a, row));
    EXPECT_EQ(Value(a, row), "value");
  }
  EXPECT_EQ(Version(a, fresh), "n1");
  EXPECT_EQ(Version(a, gone), "g2");
}

// A row whose value the store lacks under a head that does not delete it,
// with no local write to tell why (gone by a write the watcher never
// takes), waits pending; the rest of the database still syncs, exchange
// after exchange.
TEST_F(ReceiveTest, ARowWhoseValueIsGoneWaitsAloneWhileTheRestSyncs) {
  ASSERT_FALSE(Exchange(false, {Rec(kRelay, 1, kRow1, "x1")}));
  std::shared_ptr<swatch::Transaction> tx = a.st->NewWatchableTransaction();
  swatch::SetTransactionFromSync(*tx);
  ASSERT_FALSE(tx->Delete(kRow1));
  ASSERT_FALSE(tx->Commit());
  Drain(a);
  ASSERT_EQ(*getHead(Ctx(), *a.st, kRow1), "x1");
  ASSERT_FALSE(Exchange(false, {Rec(kRelay, 2, kRow1, "x2", {"x1"}), Rec(kRelay, 3, kRow2, "y1")}));
  EXPECT_EQ(Version(a, kRow2), "y1");
  EXPECT_TRUE(Pending(a, kRow1));
  ASSERT_FALSE(Exchange(false, {Rec(kRelay, 4, kRow2, "y2", {"y1"})}));
  EXPECT_EQ(Version(a, kRow2), "y2");
  EXPECT_EQ(Value(a, kRow1), "<none>");
}

// Received versions that a pending row takes meanwhile join what it waits
// with, as one exchange would have brought them: the row is then applied
// with the last of them.
TEST_F(ReceiveTest, VersionsReceivedForAPendingRowJoinIt) {
  ASSERT_NO_FATAL_FAILURE(LeaveX2Pending());
  ASSERT_FALSE(Exchange(false, {Rec(kRelay, 3, kRow1, "x3", {"x2"})}));
  ASSERT_TRUE(Pending(a, kRow1));
  const std::string local = Version(a, kRow1);
  Drain(a);
  ASSERT_FALSE(Exchange(false, {}));
  EXPECT_FALSE(Pending(a, kRow1));
  EXPECT_EQ(*getHead(Ctx(), *a.st, kRow1), local);
  EXPECT_EQ(getNode(Ctx(), *a.st, kRow1, local)->Parents, (std::vector<std::string>{"x1", "x3"}));
}

// A first version of a row from elsewhere (a root of its graph) that
// arrives while the application writes the row is stored: the writes that
// add versions of the row meanwhile do not make the stream's transaction
// lose its commit.
TEST_F(ReceiveTest, AFirstVersionFromElsewhereOfARowWrittenMeanwhileIsStored) {
  Write(a, {{kRow1, "local"}});
  int item = 0;
  deltaOpener open = [&](const y42::context::Ptr&,
                         const ifc::DeltaReq&) -> base::Result<std::unique_ptr<deltaStream>> {
    return std::unique_ptr<deltaStream>(std::make_unique<testing::funcStream>(
        [&](ifc::DeltaResp* out) {
          switch (item++) {
            case 0:
              *out = Rec(kRelay, 1, kRow1, "elsewhere");
              return true;
            case 1:
              Write(a, {{kRow1, "local again"}});
              *out = ifc::DeltaRespGvs{{{kPfxC, {{kRelay, 1}}}}};
              return true;
            default:
              return false;
          }
        },
        nullptr));
  };
  base::Result<initiationConfig> cfg = Config();
  ASSERT_TRUE(cfg.ok());
  base::Error err = getDeltas(Ctx(), *cfg, false, open);
  ASSERT_FALSE(err) << Text(err);
  EXPECT_TRUE(Stored(kRelay, 1));
  EXPECT_EQ(Value(a, kRow1), "local again");
}

// Two branches of a row from two devices, received in two exchanges over
// the local head while the row waits pending (here, with a row of its batch
// that the application writes), are both applied in the exchange that
// finds the row free, folded into one version; a link that joins them
// later changes nothing of it.
TEST_F(ReceiveTest, TwoBranchesReceivedForAPendingRowAreBothApplied) {
  struct {
    const char* name;
    bool linkArrives;  // the writers' own resolution of the two
  } cases[] = {{"the writers' link arrives", true}, {"no link arrives", false}};
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string row = "r\xfe" + kPfxC + "branched" + std::to_string(n);
    const std::string mate = "r\xfe" + kPfxC + "mate" + std::to_string(n++);
    ++gen;
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, gen, row, "x" + std::to_string(gen))}));
    const std::string base = Version(a, row);
    base::Result<initiationConfig> cfg = Config();
    ASSERT_TRUE(cfg.ok());
    const std::string r1 = "r1-" + std::to_string(n), r2 = "r2-" + std::to_string(n);
    gen += 2;
    ASSERT_FALSE(getDeltas(Ctx(), *cfg, false,
                           testing::itemsOpener({Batch(Rec(kRelay, gen - 1, row, r1, {base}), 9, 2),
                                                 Batch(Rec(kRelay, gen, mate, "m"), 9, 2)},
                                                [&] {
                                                  Write(a, {{mate, "local"}}, false);
                                                })));
    ASSERT_TRUE(Pending(a, row)) << c.name;
    Drain(a);
    base::Error err = Exchange(false, {Rec(6, static_cast<uint64_t>(n), row, r2, {base})});
    ASSERT_FALSE(err) << c.name << ": " << Text(err);
    EXPECT_FALSE(Pending(a, row)) << c.name;
    const std::string folded = Version(a, row);
    EXPECT_TRUE(HasAll(History(a, row), {base, r1, r2})) << c.name << ": " << folded;
    if (c.linkArrives) {
      ASSERT_FALSE(Exchange(false, {Rec(kRelay, ++gen, row, r2, {r1}, ifc::kLinkRec)})) << c.name;
    } else {
      ASSERT_FALSE(Exchange(false, {})) << c.name;
    }
    EXPECT_FALSE(Pending(a, row)) << c.name;
    EXPECT_EQ(Version(a, row), folded) << c.name;
    EXPECT_EQ(Value(a, row), "value") << c.name;
  }
}

// A version that a peer built on a local one, received for a row that
// waits pending with a branch of its own, is no conflict with that local
// version, whichever of the two is the later and whether or not the row's
// graph carries ranks (an earlier build stored it without): the row takes
// it, and an unrelated row of the same stream arrives, then meets the
// other branch. Taken for a conflict that the local version wins, the
// version would be linked under the one built on it: a cycle, refused at
// every pass, so that nothing more arrives.
TEST_F(ReceiveTest, AVersionBuiltOnALocalOneIsNoConflictWithIt) {
  struct {
    const char* name;
    bool ranked;
    bool receivedLater;  // than the local version
  } cases[] = {
      {"received earlier", true, false},
      {"received later", true, true},
      {"without ranks, received earlier", false, false},
      {"without ranks, received later", false, true},
  };
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = std::to_string(n++);
    const std::string row = "r\xfe" + kPfxC + "built" + id;
    const std::string mate = "r\xfe" + kPfxC + "builtmate" + id;
    const std::string other = "r\xfe" + kPfxD + "unrelated" + id;
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, ++gen, row, "x1")})) << c.name;
    if (!c.ranked) testing::storeWithoutRanks(a, row);
    base::Result<initiationConfig> cfg = Config();
    ASSERT_TRUE(cfg.ok());
    gen += 2;
    const uint64_t btid = 9 + gen;
    ASSERT_FALSE(
        getDeltas(Ctx(), *cfg, false,
                  testing::itemsOpener({Batch(Rec(kRelay, gen - 1, row, "b1", {"x1"}), btid, 2),
                                        Batch(Rec(kRelay, gen, mate, "m"), btid, 2)},
                                       [&] {
                                         Write(a, {{mate, "local"}}, false);
                                       })))
        << c.name;
    ASSERT_TRUE(Pending(a, row)) << c.name;
    Write(a, {{row, "local"}});
    const std::string local = Version(a, row);
    EXPECT_EQ(getNode(Ctx(), *a.st, row, local)->Rank != 0, c.ranked) << c.name;
    // The peer's version over the local one, and the pending branch, are
    // folded; the fold lies over the local version, which it replaces.
    ifc::DeltaResp built = WithValue(Rec(6, gen, row, "a3", {local}), std::string("a3"));
    if (c.receivedLater) {
      built.Get<ifc::DeltaRespRec>()->Value.Metadata.UpdTime = base::Now().Add(base::Hour);
    }
    base::Error err = Exchange(false, {built, Rec(6, gen + 1, other, "o")});
    ASSERT_FALSE(err) << c.name << ": " << Text(err);
    EXPECT_EQ(Version(a, other), "o") << c.name;
    EXPECT_FALSE(Pending(a, row)) << c.name;
    EXPECT_TRUE(HasAll(History(a, row), {"x1", local, "a3", "b1"})) << c.name;
    // The later writer's value; at equal times, the greater version's.
    EXPECT_EQ(Value(a, row), c.receivedLater ? "a3" : "value") << c.name;
    ASSERT_FALSE(Exchange(false, {})) << c.name;
    EXPECT_TRUE(HasAll(History(a, row), {"x1", local, "a3", "b1"})) << c.name;
  }
}

// Two first versions of a row from two devices, received together over no
// local version (as exchanges that left the row pending bring them), are
// folded and applied at once; the link a peer made between them, arriving
// later, changes nothing. Before, neither was applied, and the row stayed
// without a version for good.
TEST_F(ReceiveTest, TwoFirstVersionsReceivedTogetherAreBothApplied) {
  struct {
    const char* name;
    bool linkArrives;
  } cases[] = {{"a peer's link joins them", true}, {"no link arrives", false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string row = "r\xfe" + kPfxC + "roots" + std::to_string(n++);
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, static_cast<uint64_t>(n), row, "p" + row),
                                  Rec(6, static_cast<uint64_t>(n), row, "q" + row)}))
        << c.name;
    EXPECT_FALSE(Pending(a, row)) << c.name;
    const std::string folded = Version(a, row);
    EXPECT_TRUE(HasAll(History(a, row), {"p" + row, "q" + row})) << c.name;
    base::Error err = c.linkArrives ? Exchange(false, {Rec(6, static_cast<uint64_t>(10 + n), row,
                                                           "q" + row, {"p" + row}, ifc::kLinkRec)})
                                    : Exchange(false, {});
    ASSERT_FALSE(err) << c.name << ": " << Text(err);
    EXPECT_FALSE(Pending(a, row)) << c.name;
    EXPECT_EQ(Version(a, row), folded) << c.name;
  }
}

// Concurrent versions of a syncgroup (the same members, other
// descriptions) received over the one held without the link that resolved
// them (a stream cut before it, a relay that holds them unlinked) are all
// taken: the store ends where its peers are, on the version the link
// keeps, whether the link comes in a later exchange, in the same stream or
// with one of the branches, and with a third branch, linked later or never
// (the latest of the three wins, as a fold of every pair ends). A link that puts the held head
// under a version an earlier build stored and left unapplied moves the store to that version. All
// of it holds for a syncgroup stored without ranks too, as an earlier build stored one. Before, the
// second branch was dropped, and the link then left the store on the first for good.
TEST_F(ReceiveTest, ConcurrentSyncgroupVersionsEndWhereThePeersAre) {
  const std::string oid = sgOID(gid);
  const ifc::Syncgroup held = *getSyncgroupByGid(Ctx(), *a.st, gid);
  // The relay's records, in the order of their generations. "p" is a
  // version over the head held when the case begins, "q<p" the link that
  // gives q the parent p; each case names its versions apart.
  uint64_t gen = 0;
  auto record = [&](const std::string& item, const std::string& base, const std::string& suffix) {
    ifc::Syncgroup sg = held;
    const std::string v = item.substr(0, 1) + suffix;
    sg.SpecVersion = "sv-" + v;
    if (item.size() == 1) return WithValue(Rec(kRelay, ++gen, oid, v, {base}), sg);
    return WithValue(Rec(kRelay, ++gen, oid, v, {item.substr(2) + suffix}, ifc::kLinkRec), sg);
  };
  // Every version under v.
  auto history = [&](const std::string& v) {
    std::set<std::string> got;
    std::vector<std::string> todo{v};
    while (!todo.empty()) {
      base::Result<DagNode> n = getNode(Ctx(), *a.st, oid, todo.back());
      todo.pop_back();
      if (!n.ok()) continue;
      for (const std::string& p : n->Parents) {
        if (got.insert(p).second) todo.push_back(p);
      }
    }
    return got;
  };
  struct {
    const char* name;
    std::string earlier;  // a branch an earlier build stored, unapplied
    std::vector<std::vector<std::string>> exchanges;
    std::string end;    // where the peers are
    std::string apart;  // a branch that loses to it unlinked
  } cases[] = {
      {"the link in a later exchange", "", {{"p", "q"}, {"q<p"}}, "q", ""},
      {"the link in the same stream", "", {{"p", "q", "q<p"}}, "q", ""},
      {"the link with the second branch", "", {{"p"}, {"q", "q<p"}}, "q", ""},
      {"the link's own version first", "", {{"q"}, {"p", "q<p"}}, "q", ""},
      {"a third branch, its link later", "", {{"p", "q", "r"}, {"q<p", "r<q"}}, "r", ""},
      {"three branches never linked: the latest wins", "", {{"p", "q", "r"}}, "r", "q"},
      {"the held head linked under a branch held unapplied", "q", {{"p"}, {"q<p"}}, "q", ""},
  };
  int n = 0;
  for (bool ranked : {true, false}) {
    if (!ranked) testing::storeWithoutRanks(a, oid);
    for (const auto& c : cases) {
      const std::string suffix = std::to_string(n++);
      const std::string name = std::string(c.name) + (ranked ? "" : ", without ranks");
      const std::string base = *getHead(Ctx(), *a.st, oid);
      // The fixture stores the syncgroup as a join of this build does.
      EXPECT_EQ(getNode(Ctx(), *a.st, oid, base)->Rank != 0, ranked) << name;
      if (!c.earlier.empty()) {
        ifc::DeltaResp r = record(c.earlier, base, suffix);
        const ifc::LogRecMetadata& md = r.Get<ifc::DeltaRespRec>()->Value.Metadata;
        ifc::Syncgroup sg;
        ASSERT_FALSE(r.Get<ifc::DeltaRespRec>()->Value.Value.ToValue(&sg));
        ASSERT_FALSE(store::RunInTransaction(a.st, [&](store::Transaction& tx) -> base::Error {
          LocalLogRec rec;
          rec.Metadata = md;
          if (base::Error err = putLogRec(Ctx(), tx, oid, rec)) return err;
          if (base::Error err = setSGDataEntryByOID(Ctx(), tx, oid, md.CurVers, sg)) return err;
          return addNode(Ctx(), tx, a.s->batches(), oid, md.CurVers, logRecKey(oid, md.Id, md.Gen),
                         false, md.Parents, 0, nullptr);
        })) << name;
      }
      for (const std::vector<std::string>& items : c.exchanges) {
        std::vector<ifc::DeltaResp> stream;
        for (const std::string& item : items) stream.push_back(record(item, base, suffix));
        base::Error err = Exchange(true, stream);
        ASSERT_FALSE(err) << name << ": " << Text(err);
      }
      const std::string end = c.end + suffix;
      EXPECT_EQ(*getHead(Ctx(), *a.st, oid), end) << name;
      EXPECT_EQ(getSyncgroupByGid(Ctx(), *a.st, gid)->SpecVersion, "sv-" + end) << name;
      std::set<std::string> got = history(end);
      for (const std::string v : {"p", "q", "r"}) {
        if (v < c.end && v != c.apart) {
          EXPECT_TRUE(got.contains(v + suffix)) << name << ": " << v;
        }
      }
      // Nothing is left to take.
      ASSERT_FALSE(Exchange(true, {})) << name;
      EXPECT_EQ(*getHead(Ctx(), *a.st, oid), end) << name;
    }
  }
}

// A row left pending holds back the rows received in one batch with it,
// and nothing else; the batch is applied whole, once, when the row can be.
TEST_F(ReceiveTest, ARowLeftPendingHoldsBackItsBatch) {
  ASSERT_FALSE(Exchange(false, {Rec(kRelay, 1, kRow1, "x1")}));
  base::Result<initiationConfig> cfg = Config();
  ASSERT_TRUE(cfg.ok());
  ASSERT_FALSE(getDeltas(
      Ctx(), *cfg, false,
      testing::itemsOpener({Batch(Rec(kRelay, 2, kRow1, "b1", {"x1"}), 9, 2),
                            Batch(Rec(kRelay, 3, kRow2, "b2"), 9, 2), Rec(kRelay, 4, kRowD, "d1"),
                            ifc::DeltaRespGvs{{{kPfxC, {{kRelay, 4}}}, {kPfxD, {{kRelay, 4}}}}}},
                           [&] {
                             Write(a, {{kRow1, "local"}}, false);
                           })));
  EXPECT_EQ(Version(a, kRowD), "d1");
  EXPECT_EQ(Version(a, kRow2), "");
  EXPECT_TRUE(Pending(a, kRow1));
  EXPECT_TRUE(Pending(a, kRow2));
  const std::string local = Version(a, kRow1);
  Drain(a);
  ASSERT_FALSE(Exchange(false, {}));
  EXPECT_EQ(Version(a, kRow2), "b2");
  EXPECT_EQ(Value(a, kRow1), "local");
  EXPECT_FALSE(Pending(a, kRow1));
  EXPECT_FALSE(Pending(a, kRow2));
  // Applied once: a later exchange changes nothing.
  const DagNode head = *getNode(Ctx(), *a.st, kRow1, local);
  ASSERT_FALSE(Exchange(false, {}));
  EXPECT_EQ(Version(a, kRow1), local);
  EXPECT_EQ(getNode(Ctx(), *a.st, kRow1, local)->Parents, head.Parents);
  EXPECT_EQ(Version(a, kRow2), "b2");
}

// A pending row keeps its place, in bounded room, through what happens to
// it before it can be applied: the engine restarting, the application
// deleting the row and writing it again, the peer sending version after
// version while the application keeps writing. Then it is applied once: the
// local write, the later, wins over the last received version, and a later
// exchange changes nothing.
TEST_F(ReceiveTest, APendingRowIsAppliedOnceWhateverHappensMeanwhile) {
  enum class meanwhile { restart, deleteAndPutAgain, peerKeepsSending };
  struct {
    const char* name;
    meanwhile what;
  } cases[] = {
      {"the engine restarts", meanwhile::restart},
      {"the application deletes the row and writes it again", meanwhile::deleteAndPutAgain},
      {"the peer keeps sending versions the application keeps writing over",
       meanwhile::peerKeepsSending},
  };
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string row = "r\xfe" + kPfxC + "pending" + std::to_string(n++);
    auto pendingBytes = [&] {
      std::string v;
      return a.st->Get(common::JoinKeyParts({pendingPrefix(), row}), &v) ? size_t{0} : v.size();
    };
    std::string remote = "x" + std::to_string(++gen);
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, gen, row, remote)}));
    ++gen;
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, gen, row, "x" + std::to_string(gen), {remote})}, {},
                          [&] {
                            Write(a, {{row, "local"}}, false);
                          }))
        << c.name;
    remote = "x" + std::to_string(gen);
    ASSERT_TRUE(Pending(a, row)) << c.name;
    const size_t first = pendingBytes();
    switch (c.what) {
      case meanwhile::restart: {
        Close(*a.s);
        base::Result<std::shared_ptr<syncService>> ns =
            New(Ctx(), a.svc.get(), "memstore", a.dir, nullptr, false);
        ASSERT_TRUE(ns.ok()) << ns.error().ToString();
        a.s = *ns;
        a.svc->sync = a.s;
        break;
      }
      case meanwhile::deleteAndPutAgain:
        ASSERT_FALSE(swatch::RunInTransaction(
            a.st, [&](swatch::Transaction& tx) { return tx.Delete(row); }));
        Write(a, {{row, "local"}}, false);
        break;
      case meanwhile::peerKeepsSending:
        for (int i = 0; i < 20; ++i) {
          ++gen;
          ASSERT_FALSE(Exchange(false,
                                {Rec(kRelay, gen, row, "x" + std::to_string(gen), {remote}),
                                 ifc::DeltaRespGvs{{{kPfxC, {{kRelay, gen}}}}}},
                                {},
                                [&] {
                                  Write(a, {{row, "local"}}, false);
                                }))
              << c.name;
          remote = "x" + std::to_string(gen);
          ASSERT_TRUE(Pending(a, row)) << c.name;
          EXPECT_LE(pendingBytes(), first + 8) << c.name << ": after " << i + 1 << " exchanges";
        }
        break;
    }
    ASSERT_FALSE(Exchange(false, {})) << c.name;
    EXPECT_TRUE(Pending(a, row)) << c.name;
    const std::string local = Version(a, row);
    Drain(a);
    ASSERT_FALSE(Exchange(false, {})) << c.name;
    EXPECT_FALSE(Pending(a, row)) << c.name;
    EXPECT_EQ(Value(a, row), "local") << c.name;
    EXPECT_EQ(*getHead(Ctx(), *a.st, row), local) << c.name;
    const std::vector<std::string> parents = getNode(Ctx(), *a.st, row, local)->Parents;
    EXPECT_NE(std::find(parents.begin(), parents.end(), remote), parents.end())
        << c.name << ": the last received version is not under the local one";
    ASSERT_FALSE(Exchange(false, {})) << c.name;
    EXPECT_EQ(Version(a, row), local) << c.name;
    EXPECT_EQ(getNode(Ctx(), *a.st, row, local)->Parents, parents) << c.name;
  }
}

// A batch left pending stays whole through later exchanges: while either
// of its rows is written locally, neither is applied, even when the other
// receives versions of its own meanwhile; then both are, once.
TEST_F(ReceiveTest, APendingBatchStaysWholeWhileEitherRowIsWritten) {
  struct {
    const char* name;
    bool secondBusy;  // the second row is the one written when the next exchange comes
  } cases[] = {
      {"the first row is written again", false},
      {"the first is seen, the second is written", true},
  };
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string first = "r\xfe" + kPfxC + "first" + std::to_string(n);
    const std::string second = "r\xfe" + kPfxC + "second" + std::to_string(n++);
    const std::string base = "x" + std::to_string(++gen);
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, gen, first, base)})) << c.name;
    gen += 2;
    const uint64_t batch = 100 + gen;
    ASSERT_FALSE(
        Exchange(false,
                 {Batch(Rec(kRelay, gen - 1, first, "b" + std::to_string(gen), {base}), batch, 2),
                  Batch(Rec(kRelay, gen, second, "c" + std::to_string(gen)), batch, 2)},
                 {},
                 [&] {
                   Write(a, {{first, "local"}}, false);
                 }))
        << c.name;
    ASSERT_TRUE(Pending(a, first)) << c.name;
    ASSERT_TRUE(Pending(a, second)) << c.name;
    const std::string secondBefore = "c" + std::to_string(gen);
    if (c.secondBusy) Drain(a);
    const std::string firstHead = *getHead(Ctx(), *a.st, first);
    const std::string secondLater = "c" + std::to_string(++gen);
    ASSERT_FALSE(Exchange(false, {Rec(kRelay, gen, second, secondLater, {secondBefore})}, {}, [&] {
      Write(a, {{c.secondBusy ? second : first, "local"}}, false);
    })) << c.name;
    EXPECT_TRUE(Pending(a, first)) << c.name;
    EXPECT_TRUE(Pending(a, second)) << c.name;
    EXPECT_NE(Version(a, second), secondLater) << c.name << ": applied without its batch";
    EXPECT_EQ(*getHead(Ctx(), *a.st, first), firstHead)
        << c.name << ": the first row was applied without its batch";
    Drain(a);
    ASSERT_FALSE(Exchange(false, {})) << c.name;
    EXPECT_FALSE(Pending(a, first)) << c.name;
    EXPECT_FALSE(Pending(a, second)) << c.name;
    EXPECT_EQ(Value(a, first), "local") << c.name;
    if (!c.secondBusy) {
      EXPECT_EQ(Version(a, second), secondLater) << c.name;
    }
  }
}

// An attempt that loses its commit to a write of nothing it applies (here,
// of the database's sync state) is tried again after the pause, as many
// times as the caps allow, until the engine closes.
TEST_F(ReceiveTest, ACommitLostToNoObjectOfTheExchangeIsRetried) {
  deltaCaps fast;
  fast.retryDelay = base::Millisecond;
  fast.maxApplyAttempts = 3;
  struct {
    const char* name;
    int losses;  // attempts that lose; -1: every one
    bool close;  // the engine closes before the first retry
    yerror::ID want;
    int retries;
  } cases[] = {
      {"the next attempt commits", 1, false, yerror::ID(), 1},
      {"attempts run out", -1, false, store::ErrConcurrentTransaction.ID, 2},
      {"engine closes", -1, true, yerror::ErrCanceled.ID, 1},
  };
  uint64_t gen = 0;
  for (const auto& c : cases) {
    base::Result<initiationConfig> cfg = Config(fast);
    ASSERT_TRUE(cfg.ok());
    int retries = 0, lost = 0;
    cfg->beforeCommit = [&](int) {
      if (c.losses >= 0 && lost >= c.losses) return;
      ++lost;
      base::Result<DbSyncState> ds = getDbSyncState(Ctx(), *a.st);
      ASSERT_FALSE(store::RunInTransaction(a.st, [&](store::Transaction& tx) {
        return putDbSyncState(Ctx(), tx, ds.ok() ? *ds : DbSyncState{});
      }));
    };
    cfg->onRetry = [&](int) {
      ++retries;
      if (c.close) Close(*a.s);
    };
    const std::string row = "r\xfe" + kPfxC + "lost" + std::to_string(++gen);
    base::Error err =
        getDeltas(Ctx(), *cfg, false, testing::itemsOpener({Rec(kRelay, gen, row, "y1")}));
    EXPECT_EQ(yerror::IDOf(err), c.want) << c.name << ": " << Text(err);
    EXPECT_EQ(retries, c.retries) << c.name;
    EXPECT_EQ(Version(a, row), c.want.empty() ? "y1" : "") << c.name;
  }
}

// A row's branch that meets another device's first version of the row
// after its batch was left pending is applied with its batch: a reader
// never sees a row of the batch at its received version while another row
// of it lacks its own.
TEST_F(ReceiveTest, ABranchOfAPendingBatchIsAppliedWithItsBatch) {
  const std::string r = "r\xfe" + kPfxC + "br", s = "r\xfe" + kPfxC + "bs",
                    w = "r\xfe" + kPfxC + "bw";
  Write(a, {{w, "local"}});
  const std::string wv = Version(a, w);
  base::Result<initiationConfig> cfg = Config();
  ASSERT_TRUE(cfg.ok());
  ASSERT_FALSE(getDeltas(Ctx(), *cfg, false,
                         testing::itemsOpener({Batch(Rec(kRelay, 1, r, "p1"), 9, 3),
                                               Batch(Rec(kRelay, 2, s, "s1"), 9, 3),
                                               Batch(Rec(kRelay, 3, w, "w1", {wv}), 9, 3)},
                                              [&] {
                                                Write(a, {{w, "local again"}}, false);
                                              })));
  ASSERT_TRUE(Pending(a, r) && Pending(a, s) && Pending(a, w));
  Drain(a);
  // Another device's first version of r, sorting before the batch's.
  base::Error err = Exchange(false, {Rec(6, 1, r, "a0")});
  ASSERT_FALSE(err) << Text(err);
  EXPECT_EQ(Version(a, s), "s1");
  EXPECT_TRUE(HasAll(History(a, r), {"a0", "p1"})) << Version(a, r);
  EXPECT_TRUE(HasAll(History(a, w), {wv, "w1"})) << Version(a, w);
  EXPECT_FALSE(Pending(a, r) || Pending(a, s) || Pending(a, w));
}

// Hundreds of first versions of one row, each from a device of its own (a
// record's device id is the sender's word), settle in the exchange that
// brings them, the row taking the last writer's value, and leave no
// pending record behind.
TEST_F(ReceiveTest, ManyFirstVersionsOfARowSettleInOneExchange) {
  constexpr int kBranches = 300;
  const std::string row = "r\xfe" + kPfxC + "many";
  std::vector<ifc::DeltaResp> items;
  std::vector<std::string> versions;
  for (int i = 0; i < kBranches; ++i) {
    versions.push_back(base::Sprintf("v%03d", i));
    ifc::DeltaResp item = WithValue(Rec(100 + i, 1, row, versions.back()), versions.back());
    // Written at one time but the last, the latest.
    item.Get<ifc::DeltaRespRec>()->Value.Metadata.UpdTime = base::FromUnix(i == 17 ? 2 : 1, 0);
    items.push_back(std::move(item));
  }
  base::Error err = Exchange(false, std::move(items));
  ASSERT_FALSE(err) << Text(err);
  EXPECT_FALSE(Pending(a, row));
  EXPECT_TRUE(HasAll(History(a, row), versions)) << History(a, row).size();
  EXPECT_EQ(Value(a, row), "v017");
  // Settled: a later exchange changes nothing.
  const std::string head = Version(a, row);
  ASSERT_FALSE(Exchange(false, {}));
  EXPECT_EQ(Version(a, row), head);
}

// A row left pending is applied without an exchange with a peer once
// nothing writes it: the store's knowledge already claims the version, and
// it would otherwise serve a version it lacks. While the row is still
// written it stays pending, and the pass commits nothing: its commit would
// wake the store watcher, which runs the pass, into running it again.
TEST_F(ReceiveTest, APendingRowIsAppliedWithEveryPeerGone) {
  ASSERT_NO_FATAL_FAILURE(LeaveX2Pending());
  Write(a, {{kRow1, "local again"}}, false);
  auto [updates, cancel] = swatch::WatchUpdates(a.st);
  EXPECT_FALSE(applyPendingRows(Ctx(), *a.s, a.dbId, a.st));
  EXPECT_TRUE(Pending(a, kRow1));
  bool committed = false;
  base::Select().Recv(updates, [&](std::optional<bool>) { committed = true; }).Default().Run();
  cancel();
  EXPECT_FALSE(committed) << "a pass with every pending row written committed";
  Drain(a);
  EXPECT_FALSE(applyPendingRows(Ctx(), *a.s, a.dbId, a.st));
  EXPECT_FALSE(Pending(a, kRow1));
  EXPECT_TRUE(HasAll(History(a, kRow1), {"x1", "x2"})) << Version(a, kRow1);
  EXPECT_EQ(Value(a, kRow1), "local again");
}

// In a running store, with its only peer gone for good, the store watcher
// applies a pending row once it has seen the local write that held the row
// back; while an exchange holds the engine's exchange lock it applies
// nothing, and it tries again once the exchange is over, with no local
// commit to wake it.
TEST_F(ReceiveTest, TheRunningStoreAppliesAPendingRowItself) {
  constexpr base::Duration kGiveUp = 30 * base::Second;
  ASSERT_NO_FATAL_FAILURE(LeaveX2Pending());
  const std::string local = Version(a, kRow1);
  auto waitFor = [&](const std::function<bool()>& done) {
    return testing::WaitForCommits(a, kGiveUp, done);
  };
  a.s->exchangeLock().Lock();
  a.s->startStoreWatcher(a.dbId, a.st);
  // The watcher has seen the local write, and the row waits for the lock.
  ASSERT_TRUE(waitFor([&] {
    base::Result<std::string> head = getHead(Ctx(), *a.st, kRow1);
    return head.ok() && *head == local;
  }));
  EXPECT_TRUE(Pending(a, kRow1));
  a.s->exchangeLock().Unlock();
  EXPECT_TRUE(waitFor([&] { return !Pending(a, kRow1); }));
  EXPECT_TRUE(HasAll(History(a, kRow1), {"x1", "x2"})) << Version(a, kRow1);
  EXPECT_EQ(Value(a, kRow1), "local");
}

// A piece of the stream that a local commit makes lose (a link of the
// local head under a received first version reads the edges under that
// head, which the application's next version adds) is stored again, alone,
// rather than failing the exchange; a piece that keeps losing fails it
// after a bounded number of attempts, with the store's error, nothing of
// the piece kept, and an error line that names the database and the peer.
TEST_F(ReceiveTest, APieceLostToALocalCommitIsStoredAgain) {
  struct {
    const char* name;
    int losses;  // attempts at which a local commit comes; -1: every one
    yerror::ID want;
    int attempts;
  } cases[] = {
      {"the next attempt stores it", 1, yerror::ID(), 2},
      {"attempts run out", -1, store::ErrConcurrentTransaction.ID, maxPieceAttempts},
  };
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string row = "r\xfe" + kPfxC + "piece" + std::to_string(n++);
    Write(a, {{row, "local"}});
    const std::string local = Version(a, row);
    base::Result<initiationConfig> cfg = Config();
    ASSERT_TRUE(cfg.ok());
    int attempts = 0;
    cfg->beforePieceCommit = [&](int attempt) {
      attempts = attempt;
      if (c.losses >= 0 && attempt > c.losses) return;
      if (attempt == 1) {
        Write(a, {{row, "again"}});  // the store watcher adds an edge under local
        return;
      }
      ASSERT_FALSE(store::RunInTransaction(a.st, [&](store::Transaction& tx) {
        return tx.Put(childKey(row, local, "edge" + std::to_string(attempt)), "");
      }));
    };
    const std::string first = "f" + std::to_string(n);
    gen += 2;
    auto logged = std::make_shared<errorRecorder>();
    base::Error err =
        getDeltas(y42::context::WithLogger(Ctx(), logged), *cfg, false,
                  testing::itemsOpener({Rec(kRelay, gen - 1, row, first),
                                        Rec(kRelay, gen, row, local, {first}, ifc::kLinkRec)}));
    EXPECT_EQ(yerror::IDOf(err), c.want) << c.name << ": " << Text(err);
    EXPECT_EQ(attempts, c.attempts) << c.name;
    const std::string line =
        base::Sprintf("%v: a piece from peer %v lost %d attempts to local commits", a.dbId,
                      cfg->peerName, static_cast<uint64_t>(maxPieceAttempts));
    EXPECT_EQ(logged->Text().find(line) != std::string::npos, !c.want.empty())
        << c.name << ": " << logged->Text();
    EXPECT_EQ(Stored(kRelay, gen), c.want.empty()) << c.name;
    if (c.want.empty()) {
      std::vector<std::string> ps = getNode(Ctx(), *a.st, row, local)->Parents;
      EXPECT_NE(std::find(ps.begin(), ps.end(), first), ps.end()) << c.name;
    }
  }
}

// An exchange that brings a link record, or makes a link of its own, on a
// row of a long local history reads a few nodes of its graph, not the
// history.
TEST(LongHistoryReceiveTest, LinksCostAFewNodeReads) {
  constexpr uint64_t kRelay = 5;
  constexpr int kVersions = 1500;
  constexpr uint64_t kFewReads = 40;
  auto counted = std::make_shared<testing::countingStore>(
      *store::util::OpenStore("memstore", "", {.CreateIfMissing = true}), dagNodePrefix() + "\xfe");
  instance a(nullptr, nullptr, counted);
  GroupId gid = testing::addSharedSyncgroup(a, {"root:app", "sg"}, {kC, kD}, ReaderMay({"Read"}),
                                            {a.s->name(), "b0b"});
  auto rec = [](uint64_t gen, const std::string& oid, const std::string& vers,
                const std::string& parent, uint8_t type) {
    ifc::LogRec r;
    r.Metadata.Id = kRelay;
    r.Metadata.Gen = gen;
    r.Metadata.RecType = type;
    r.Metadata.ObjId = oid;
    r.Metadata.CurVers = vers;
    r.Metadata.Parents = {parent};
    r.Metadata.BatchCount = 1;
    if (type == ifc::kNodeRec) r.Value = y42::yom::RawBytesOf(std::string("peer"));
    return ifc::DeltaResp(ifc::DeltaRespRec{std::move(r)});
  };
  struct {
    const char* name;
    bool linkUnderHead;  // the peer's link record: its version a parent of the local head
    bool linkOverHead;   // the peer's link record: the local head a parent of its version
  } cases[] = {
      {"the peer's version under the local head", true, false},
      {"the local head under the peer's version", false, true},
      {"a conflict the exchange links itself", false, false},
  };
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string row = "r\xfe" + kPfxC + "long" + std::to_string(n++);
    std::vector<std::string> versions;
    for (int i = 0; i < kVersions; ++i) {
      Write(a, {{row, "l" + std::to_string(i)}}, false);
      versions.push_back(Version(a, row));
    }
    Drain(a);
    const std::string head = versions.back(), fork = versions[kVersions - 10];
    const std::string peer = "p" + std::to_string(n);
    std::vector<ifc::DeltaResp> items{rec(++gen, row, peer, fork, ifc::kNodeRec)};
    if (c.linkUnderHead) items.push_back(rec(++gen, row, head, peer, ifc::kLinkRec));
    if (c.linkOverHead) items.push_back(rec(++gen, row, peer, head, ifc::kLinkRec));
    base::Result<initiationConfig> cfg =
        newInitiationConfig(Ctx(), *a.s, a.dbId, {{gid, {}}}, "b0b", maxDeltaCaps());
    ASSERT_TRUE(cfg.ok());
    ASSERT_FALSE(filterSyncgroups(Ctx(), *cfg, kReader));
    const uint64_t before = counted->reads();
    base::Error err = getDeltas(Ctx(), *cfg, false, testing::itemsOpener(items));
    const uint64_t reads = counted->reads() - before;
    ASSERT_FALSE(err) << c.name << ": " << Text(err);
    EXPECT_LE(reads, kFewReads) << c.name;
    // The local head, the later write, stays; the exchange that saw the
    // conflict linked the peer's version under it.
    EXPECT_EQ(*getHead(Ctx(), *a.st, row), c.linkOverHead ? peer : head) << c.name;
    if (!c.linkOverHead) {
      std::vector<std::string> ps = getNode(Ctx(), *a.st, row, head)->Parents;
      EXPECT_NE(std::find(ps.begin(), ps.end(), peer), ps.end()) << c.name;
    }
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
