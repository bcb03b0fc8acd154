#include "x/ref/services/tidestore/ysync/conflict_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/select.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"
#include "x/ref/services/tidestore/ysync/conflict_resolution_internal.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/services/tidestore/database.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
namespace access = ::y42::security::access;
namespace yerror = ::y42::yerror;
namespace yom = ::y42::yom;

const tsapi::Id kColl{"root:app", "c"};
const tsapi::Id kOther{"root:app", "other"};

std::string rowOid(const tsapi::Id& coll, const std::string& key) {
  return toRowKey(common::JoinKeyParts({y42::tidestore::util::EncodeId(coll), key}));
}
std::string permsOid(const tsapi::Id& coll) {
  return common::JoinKeyParts(
      {common::CollectionPermsPrefix, y42::tidestore::util::EncodeId(coll), ""});
}

base::Time at(int64_t sec) { return base::FromUnix(1'700'000'000 + sec, 0); }

// The application's end of the resolver stream: keeps what is sent (or
// fails sends) and answers from a queue the test fills; closing the queue
// ends the stream.
class fakeResolver final : public tsapi::ConflictManagerStartConflictResolverServerStream,
                           public y42::rpc::Sender<tsapi::ConflictInfo>,
                           public y42::rpc::Receiver<tsapi::ResolutionInfo> {
 public:
  y42::rpc::Sender<tsapi::ConflictInfo>& SendStream() override { return *this; }
  y42::rpc::Receiver<tsapi::ResolutionInfo>& RecvStream() override { return *this; }
  base::Error Send(const tsapi::ConflictInfo& item) override {
    base::MutexLock l(mu_);
    if (failSends) return base::NewError("stream broken");
    sent_.push_back(item);
    if (!item.Continued) {
      groupSent->Close();
      ++groups_;
      groupEnded_.SignalAll();
    }
    return base::Error();
  }
  bool Advance() override {
    std::optional<tsapi::ResolutionInfo> v = answers.Recv();
    if (!v) return false;
    cur_ = std::move(*v);
    return true;
  }
  const tsapi::ResolutionInfo& Value() const override { return cur_; }
  // A reader asks for the error last, once the stream has ended.
  base::Error Err() const override {
    readerDone->Close();
    return base::Error();
  }

  void Answer(const std::string& oid, tsapi::ValueSelection sel, bool continued,
              std::optional<tsapi::Value> result = std::nullopt) {
    tsapi::ResolutionInfo ri;
    ri.Key = common::StripFirstKeyPartOrDie(oid);
    ri.Selection = sel;
    ri.Result = std::move(result);
    ri.Continued = continued;
    answers.Send(std::move(ri));
  }
  std::vector<tsapi::ConflictInfo> sent() {
    base::MutexLock l(mu_);
    return sent_;
  }
  // Whether n groups went out within a bound that only detects a hang.
  bool WaitGroups(size_t n) {
    const auto deadline = base::SteadyDeadline(60 * base::Second);
    base::MutexLock l(mu_);
    while (groups_ < n) {
      if (groupEnded_.WaitWithDeadline(&mu_, deadline)) return false;
    }
    return true;
  }

  bool failSends = false;  // set before use
  base::Chan<tsapi::ResolutionInfo> answers{16};
  base::SignalPtr readerDone = base::NewSignal();  // a reader is done with the stream
  base::SignalPtr groupSent = base::NewSignal();   // a group's last item went out

 private:
  base::Mutex mu_;
  std::vector<tsapi::ConflictInfo> sent_ GUARDED_BY(mu_);
  size_t groups_ GUARDED_BY(mu_) = 0;
  base::CondVar groupEnded_;  // on mu_
  tsapi::ResolutionInfo cur_;
};

// The database as resolution sees it: its schema metadata and resolver.
class crDatabase final : public server::interfaces::Database {
 public:
  explicit crDatabase(std::shared_ptr<store::watchable::Store> st) : st_(std::move(st)) {}
  base::Error CheckPermsInternal(const y42::context::Ptr&, const y42::rpc::ServerCall&,
                                 store::StoreReader&) override {
    return base::Error();
  }
  std::shared_ptr<server::interfaces::CrStream> CrConnectionStream() override {
    base::MutexLock l(mu_);
    return stream_;
  }
  base::Result<tsapi::SchemaMetadata> GetSchemaMetadataInternal(
      const y42::context::Ptr& ctx) override {
    if (!schema) return yerror::ErrNoExist.New(ctx, "schema");
    return *schema;
  }
  tsapi::Id Id() const override { return {"root:app", "db"}; }
  void ResetCrConnectionStream() override {
    base::MutexLock l(mu_);
    stream_ = nullptr;
    ++resets;
  }
  server::interfaces::Service* Service() override { return nullptr; }
  base::Result<std::shared_ptr<store::watchable::Store>> St() override { return st_; }
  std::shared_ptr<store::watchable::Store> StWithoutUse() override { return st_; }

  // The holder of r, as the resolver's call registers it.
  std::shared_ptr<server::interfaces::CrStream> Connect(fakeResolver& r) {
    base::MutexLock l(mu_);
    stream_ = std::make_shared<server::interfaces::CrStream>(r);
    return stream_;
  }

  std::optional<tsapi::SchemaMetadata> schema;
  int resets = 0;

 private:
  const std::shared_ptr<store::watchable::Store> st_;
  base::Mutex mu_;
  std::shared_ptr<server::interfaces::CrStream> stream_ GUARDED_BY(mu_);
};

tsapi::SchemaMetadata policy(std::vector<tsapi::CrRule> rules) {
  tsapi::SchemaMetadata m;
  m.Policy.Rules = std::move(rules);
  return m;
}

// One version to store: its object, parents, log record time and value.
struct ver {
  std::string oid;
  std::string v;
  std::vector<std::string> parents;
  base::Time upd;
  std::string value;  // empty: a deletion
};

conflictResolution pick(resolutionType ty) {
  conflictResolution res;
  res.ty = ty;
  return res;
}

// Commits the versions in st as one of s's batches (btid 0: none), each
// with its log record by device dev, at the generation after *gen.
base::Error storeVersions(syncService& s, const std::shared_ptr<store::watchable::Store>& st,
                          const std::vector<ver>& vs, uint64_t btid, uint64_t dev, uint64_t* gen) {
  return store::watchable::RunInTransaction(
      st, [&](store::watchable::Transaction& t) -> base::Error {
        if (btid != 0 && s.batches().startBatch(Ctx(), t, btid) != btid)
          return base::NewError("batch");
        for (const ver& x : vs) {
          LocalLogRec rec;
          rec.Metadata.Id = dev;
          rec.Metadata.Gen = ++*gen;
          rec.Metadata.ObjId = x.oid;
          rec.Metadata.CurVers = x.v;
          rec.Metadata.Parents = x.parents;
          rec.Metadata.UpdTime = x.upd;
          rec.Metadata.Delete = x.value.empty();
          if (base::Error err = putLogRec(Ctx(), t, kDataLogPrefix, rec)) return err;
          if (base::Error err =
                  addNode(Ctx(), t, s.batches(), x.oid, x.v, logRecKey(kDataLogPrefix, dev, *gen),
                          x.value.empty(), x.parents, btid, nullptr)) {
            return err;
          }
          if (!x.value.empty()) {
            base::Result<std::string> enc = yom::Encode(x.value);
            if (!enc.ok()) return enc.error();
            if (base::Error err = store::watchable::PutAtVersion(Ctx(), t, x.oid, *enc, x.v)) {
              return err;
            }
          }
        }
        if (btid != 0) return s.batches().endBatch(Ctx(), t, btid, vs.size());
        return base::Error();
      });
}

// A conflict between local head l and remote head r over ancestor a.
objConflictState conflict(std::string l, std::string r, std::string a = "") {
  objConflictState os;
  os.isConflict = true;
  os.oldHead = std::move(l);
  os.newHead = std::move(r);
  os.ancestor = std::move(a);
  return os;
}
objConflictState fastForward(std::string l, std::string r) {
  objConflictState os;
  os.oldHead = std::move(l);
  os.newHead = std::move(r);
  os.res = pick(resolutionType::pickRemote);
  return os;
}

class ConflictTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    db = std::make_unique<crDatabase>(st);
  }
  void TearDown() override {
    if (tx) tx->Abort().IgnoreError();
    tx.reset();
    EngineTest::TearDown();
  }

  // Commits the versions as one batch (btid 0: none), each with its log
  // record by device dev.
  void Store(const std::vector<ver>& vs, uint64_t btid = 0, uint64_t dev = 7) {
    base::Error err = storeVersions(*s, st, vs, btid, dev, &gen_);
    ASSERT_FALSE(err) << err.ToString();
  }
  void Head(const std::string& oid, const std::string& v) {
    Commit([&](store::watchable::Transaction& t) { return moveHead(Ctx(), t, oid, v); });
  }
  // The exchange's state, over a transaction begun after what the test
  // stored so far.
  crState& State() {
    if (tx) tx->Abort().IgnoreError();
    tx = std::dynamic_pointer_cast<store::watchable::Transaction>(st->NewTransaction());
    if (cs.sync == nullptr) cs.sync = s.get();
    cs.db = db.get();
    cs.dbId = dbId;
    cs.tx = tx.get();
    return cs;
  }
  resolutionType Ty(const std::string& oid) {
    const objConflictState& os = cs.updObjects.at(oid);
    EXPECT_TRUE(os.res.has_value()) << oid;
    return os.res ? os.res->ty : resolutionType(99);
  }

  std::unique_ptr<crDatabase> db;
  std::shared_ptr<store::watchable::Transaction> tx;
  crState cs;

 private:
  uint64_t gen_ = 0;
};

std::string idOf(const base::Error& err) { return std::string(yerror::IDOf(err)); }

TEST_F(ConflictTest, LastWriterWinsByTimeThenVersion) {
  struct {
    const char* name;
    base::Time local, remote;
    const char* lv;
    const char* rv;
    resolutionType want;
  } cases[] = {
      {"local later", at(5), at(3), "l1", "r1", resolutionType::pickLocal},
      {"remote later", at(3), at(5), "l2", "r2", resolutionType::pickRemote},
      {"nanoseconds count", base::FromUnix(1, 2), base::FromUnix(1, 1), "l3", "r3",
       resolutionType::pickLocal},
      {"tie, local version greater", at(4), at(4), "b", "a", resolutionType::pickLocal},
      {"tie, local version smaller", at(4), at(4), "c", "d", resolutionType::pickRemote},
  };
  for (const auto& c : cases) {
    std::string oid = rowOid(kColl, c.name);
    Store({{oid, "base", {}, at(0), "0"}});
    Store({{oid, c.lv, {"base"}, c.local, "L"}, {oid, c.rv, {"base"}, c.remote, "R"}});
  }
  std::string perms = permsOid(kColl);
  Store({{perms, "p0", {}, at(0), "0"}});
  Store({{perms, "p1", {"p0"}, at(9), "L"}, {perms, "p2", {"p0"}, at(8), "R"}});
  crState& st = State();
  for (const auto& c : cases) st.updObjects[rowOid(kColl, c.name)] = conflict(c.lv, c.rv, "base");
  // A conflict that is already decided is left alone; so is a fast-forward.
  std::string decided = rowOid(kColl, "decided");
  st.updObjects[decided] = conflict("nope1", "nope2");
  st.updObjects[decided].res = pick(resolutionType::pickRemote);
  std::string ff = rowOid(kColl, "ff");
  st.updObjects[ff] = fastForward("", "x");
  // A collection's permissions are resolved the same way.
  st.updObjects[perms] = conflict("p1", "p2", "p0");

  ASSERT_FALSE(resolveConflicts(Ctx(), st));  // no schema: last writer wins throughout
  for (const auto& c : cases) {
    std::string oid = rowOid(kColl, c.name);
    EXPECT_EQ(Ty(oid), c.want) << c.name;
    const conflictResolution& res = *st.updObjects[oid].res;
    EXPECT_EQ(res.batchId, 0u) << c.name;
    EXPECT_FALSE(res.rec.has_value()) << c.name;
  }
  EXPECT_EQ(Ty(decided), resolutionType::pickRemote);
  EXPECT_EQ(Ty(ff), resolutionType::pickRemote);
  EXPECT_EQ(Ty(perms), resolutionType::pickLocal);
}

TEST_F(ConflictTest, BrokenGraphFailsTheAttemptInsteadOfStopping) {
  struct {
    const char* name;
    objConflictState os;
  } cases[] = {
      {"remote node missing", conflict("l", "missing")},
      {"remote head empty", conflict("l", "")},
  };
  std::string oid = rowOid(kColl, "k");
  Store({{oid, "l", {}, at(1), "L"}});
  for (const auto& c : cases) {
    crState& st = State();
    st.updObjects.clear();
    st.updObjects[oid] = c.os;
    base::Error err = resolveConflicts(Ctx(), st);
    EXPECT_TRUE(err) << c.name;
    EXPECT_FALSE(st.updObjects[oid].res.has_value()) << c.name;
  }
}

TEST_F(ConflictTest, PolicyPicksTheResolver) {
  using R = tsapi::ResolverType;
  const tsapi::Id every;
  tsapi::CrRule aApp{kColl, "a", "", R::AppResolves};
  tsapi::CrRule abLast{kColl, "ab", "", R::LastWins};
  tsapi::CrRule collApp{kColl, "", "", R::AppResolves};
  tsapi::CrRule everyLast{every, "", "", R::LastWins};
  tsapi::CrRule everyApp{every, "", "", R::AppResolves};
  tsapi::CrRule illegal{every, "a", "", R::AppResolves};
  tsapi::CrRule deferAll{kColl, "", "", R::Defer};
  struct {
    const char* name;
    std::optional<tsapi::SchemaMetadata> schema;
    std::string oid;
    R want;
  } cases[] = {
      {"no schema", std::nullopt, rowOid(kColl, "abc"), R::LastWins},
      {"no rules", policy({}), rowOid(kColl, "abc"), R::LastWins},
      {"longer prefix wins", policy({aApp, abLast}), rowOid(kColl, "abc"), R::LastWins},
      {"longer prefix wins, either order", policy({abLast, aApp}), rowOid(kColl, "abc"),
       R::LastWins},
      {"shorter prefix only", policy({abLast, aApp}), rowOid(kColl, "axe"), R::AppResolves},
      {"collection beats every", policy({collApp, everyLast}), rowOid(kColl, "k"), R::AppResolves},
      {"every for other collections", policy({collApp, everyLast}), rowOid(kOther, "k"),
       R::LastWins},
      {"illegal rule never applies", policy({illegal}), rowOid(kColl, "abc"), R::LastWins},
      {"permissions are not rows", policy({everyApp}), permsOid(kColl), R::LastWins},
      {"unparsable row", policy({everyApp}), "r\xfenot-a-row", R::LastWins},
      {"defer falls back", policy({deferAll}), rowOid(kColl, "k"), R::LastWins},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::getResolutionType(Ctx(), c.oid, c.schema), c.want) << c.name;
  }
}

TEST_F(ConflictTest, GroupsCloseOverBatches) {
  // A and B conflict; A's remote batch 11 also wrote B; D was written only
  // locally, with A, in batch 10; P (permissions) rode along in batch 10 too.
  // C conflicts alone, outside any batch.
  std::string a = rowOid(kColl, "A"), b = rowOid(kColl, "B"), c = rowOid(kColl, "C"),
              d = rowOid(kColl, "D"), p = permsOid(kColl);
  Store({{a, "a0", {}, at(0), "0"}, {b, "b0", {}, at(0), "0"}, {c, "c0", {}, at(0), "0"}});
  Store({{a, "aL", {"a0"}, at(1), "L"}, {d, "dL", {}, at(1), "D"}, {p, "pL", {}, at(1), "P"}}, 10);
  Store({{a, "aR", {"a0"}, at(2), "R"}, {b, "bR", {"b0"}, at(2), "R"}}, 11);
  Store({{b, "bL", {"b0"}, at(1), "L"},
         {c, "cL", {"c0"}, at(1), "L"},
         {c, "cR", {"c0"}, at(2), "R"}});
  Head(d, "dL");
  Head(p, "pL");
  crState& st = State();
  st.updObjects[a] = conflict("aL", "aR", "a0");
  st.updObjects[b] = conflict("bL", "bR", "b0");
  st.updObjects[c] = conflict("cL", "cR", "c0");

  base::Result<internal::groupedCrData> g = internal::groupConflicts(Ctx(), st, {a, b, c});
  ASSERT_TRUE(g.ok()) << g.error().ToString();
  ASSERT_EQ(g->groups.size(), 2u);
  const internal::crGroup& ab = g->groups[0];
  EXPECT_EQ(ab.batchSource,
            (std::map<uint64_t, tsapi::BatchSource>{{10, tsapi::BatchSource::Local},
                                                    {11, tsapi::BatchSource::Remote}}));
  EXPECT_EQ(ab.batchesByOid,
            (std::map<std::string, std::vector<uint64_t>>{{a, {10, 11}}, {b, {11}}, {d, {10}}}));
  const internal::crGroup& alone = g->groups[1];
  EXPECT_TRUE(alone.batchSource.empty());
  EXPECT_EQ(alone.batchesByOid, (std::map<std::string, std::vector<uint64_t>>{{c, {}}}));
  EXPECT_EQ(g->oids, (std::set<std::string>{a, b, c, d}));
  // D joined as an added object at its head, with no remote version.
  ASSERT_EQ(st.updObjects.count(d), 1u);
  const objConflictState& added = st.updObjects[d];
  EXPECT_TRUE(added.isAddedByCr);
  EXPECT_FALSE(added.isConflict);
  EXPECT_EQ(added.oldHead, "dL");
  EXPECT_TRUE(added.newHead.empty());
  EXPECT_EQ(st.updObjects.count(p), 0u);

  // A retry forgets what grouping added.
  resetConflictResolutionState(st);
  EXPECT_EQ(st.updObjects.count(d), 0u);
  EXPECT_EQ(st.updObjects.size(), 3u);
  EXPECT_FALSE(st.updObjects[a].isConflict);
}

class AppResolverTest : public ConflictTest {
 protected:
  void SetUp() override {
    ConflictTest::SetUp();
    a = rowOid(kColl, "A");
    b = rowOid(kColl, "B");
    Store({{a, "a0", {}, at(0), "zero"}, {b, "b0", {}, at(0), "zero"}});
    Store({{a, "aR", {"a0"}, at(2), "remote"}, {b, "bR", {"b0"}, at(2), "remote"}}, 11);
    Store({{a, "aL", {"a0"}, at(3), "local"}});
    Store({{b, "bL", {"b0"}, at(1), ""}});  // deleted locally
    db->schema = policy({{tsapi::Id{}, "", "", tsapi::ResolverType::AppResolves}});
    conn = db->Connect(app);
    cs.updObjects[a] = conflict("aL", "aR", "a0");
    cs.updObjects[b] = conflict("bL", "bR", "b0");
  }
  // As the resolver's call does on its end: its stream ends, then no use
  // of it outlives the call (a reader left behind included).
  void TearDown() override {
    app.answers.Close();
    conn->Close();
    ConflictTest::TearDown();
  }

  std::string a, b;
  fakeResolver app;
  std::shared_ptr<server::interfaces::CrStream> conn;
};

TEST_F(AppResolverTest, GroupSentAndAnswersApplied) {
  tsapi::Value other{tsapi::ValueState::Exists, yom::RawBytesOf(std::string("merged")), {}};
  app.Answer(a, tsapi::ValueSelection::Other, true, other);
  app.Answer(b, tsapi::ValueSelection::Remote, false);
  crState& st = State();
  ASSERT_FALSE(resolveConflicts(Ctx(), st));

  // One batch item, then the two rows, the last one not continued.
  std::vector<tsapi::ConflictInfo> sent = app.sent();
  ASSERT_EQ(sent.size(), 3u);
  const auto* batch = sent[0].Data.Get<tsapi::ConflictDataBatch>();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->Value.Id, 11u);
  EXPECT_EQ(batch->Value.Source, tsapi::BatchSource::Remote);
  EXPECT_TRUE(sent[0].Continued);
  EXPECT_TRUE(sent[1].Continued);
  EXPECT_FALSE(sent[2].Continued);
  const auto* rowB = sent[2].Data.Get<tsapi::ConflictDataRow>();
  ASSERT_NE(rowB, nullptr);
  const auto* op = rowB->Value.Op.Get<tsapi::OperationWrite>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Value.Key, common::StripFirstKeyPartOrDie(b));
  EXPECT_EQ(rowB->Value.BatchIds, std::vector<uint64_t>{11});
  EXPECT_EQ(op->Value.LocalValue->State, tsapi::ValueState::Deleted);
  EXPECT_TRUE(op->Value.LocalValue->Bytes.IsNil());
  EXPECT_EQ(op->Value.LocalValue->WriteTs, at(1));
  std::string remote;
  ASSERT_FALSE(op->Value.RemoteValue->Bytes.ToValue(&remote));
  EXPECT_EQ(remote, "remote");
  EXPECT_EQ(op->Value.AncestorValue->State, tsapi::ValueState::Exists);

  // A: a new version over both heads, holding the application's value, in
  // the group's batch; B: the remote head.
  const conflictResolution& ra = *st.updObjects[a].res;
  EXPECT_EQ(ra.ty, resolutionType::createNew);
  EXPECT_NE(ra.batchId, 0u);
  EXPECT_EQ(ra.batchCount, 2u);
  ASSERT_TRUE(ra.rec.has_value());
  const server::interfaces::LogRecMetadata& m = ra.rec->Metadata;
  EXPECT_EQ(m.Parents, (std::vector<std::string>{"aL", "aR"}));
  EXPECT_EQ(m.Id, s->id());
  EXPECT_EQ(m.ObjId, a);
  EXPECT_FALSE(m.Delete);
  EXPECT_EQ(m.BatchId, ra.batchId);
  EXPECT_FALSE(m.CurVers.empty());
  std::string merged;
  ASSERT_FALSE(yom::Decode(ra.val, &merged));
  EXPECT_EQ(merged, "merged");
  EXPECT_EQ(Ty(b), resolutionType::pickRemote);
}

// A group that holds a row a local writer is changing now (here D, which
// the application wrote with A and is writing again) is not sent: its
// answers would be lost with the attempt's commit. The attempt fails as a
// lost commit does, naming the group's rows, before the application is
// asked anything.
TEST_F(AppResolverTest, AGroupHoldingARowWrittenNowIsNotSent) {
  const std::string d = rowOid(kColl, "D");
  Store({{a, "aL2", {"aL"}, at(4), "local"}, {d, "dL", {}, at(4), "D"}}, 12);
  Head(d, "dL");
  cs.updObjects[a] = conflict("aL2", "aR", "a0");
  crState& st = State();
  st.answerWait = 100 * base::Millisecond;
  st.isBusy = [&](const y42::context::Ptr&, const std::string& oid) { return oid == d; };
  base::Error err = resolveConflicts(Ctx(), st);
  EXPECT_EQ(idOf(err), std::string(store::ErrConcurrentTransaction.ID)) << err.ToString();
  EXPECT_EQ(st.busy, (std::set<std::string>{a, b, d}));
  EXPECT_TRUE(app.sent().empty());
}

TEST_F(AppResolverTest, SelectionsTurnIntoResolutions) {
  // One row per group: batch 0, count 1. The rows here belong to no batch.
  std::string lonely = rowOid(kColl, "lonely"), ff = rowOid(kColl, "ff"),
              same = rowOid(kColl, "same");
  Store({{lonely, "n0", {}, at(0), "0"}, {ff, "f0", {}, at(0), "local"}});
  Store({{lonely, "nL", {"n0"}, at(1), "L"}, {lonely, "nR", {"n0"}, at(2), "R"}});
  Store({{ff, "fR", {"f0"}, at(2), "R"}, {same, "s0", {}, at(0), "0"}});
  struct {
    const char* name;
    std::string oid;
    objConflictState os;
    tsapi::ValueSelection sel;
    std::optional<tsapi::Value> result;
    resolutionType want;
    std::vector<std::string> parents;  // of a new version
    bool del;
    const char* val;  // the new version's value; null: none
  } cases[] = {
      {"other without bytes deletes",
       lonely,
       conflict("nL", "nR", "n0"),
       tsapi::ValueSelection::Other,
       tsapi::Value{},
       resolutionType::createNew,
       {"nL", "nR"},
       true,
       nullptr},
      {"local over a peer-only change",
       ff,
       fastForward("f0", "fR"),
       tsapi::ValueSelection::Local,
       std::nullopt,
       resolutionType::createNew,
       {"fR"},
       false,
       "local"},
      {"remote of the same version",
       same,
       fastForward("s0", "s0"),
       tsapi::ValueSelection::Remote,
       std::nullopt,
       resolutionType::pickLocal,
       {},
       false,
       nullptr},
      // A selection of a conflict links the other head under the chosen one
      // only where the last writer would: a store resolving so links the
      // two the same way, never into a cycle with this one.
      {"local of a conflict, the later write",
       lonely,
       conflict("nR", "nL", "n0"),
       tsapi::ValueSelection::Local,
       std::nullopt,
       resolutionType::pickLocal,
       {},
       false,
       nullptr},
      {"remote of a conflict, the later write",
       lonely,
       conflict("nL", "nR", "n0"),
       tsapi::ValueSelection::Remote,
       std::nullopt,
       resolutionType::pickRemote,
       {},
       false,
       nullptr},
      {"local of a conflict, the earlier write",
       lonely,
       conflict("nL", "nR", "n0"),
       tsapi::ValueSelection::Local,
       std::nullopt,
       resolutionType::createNew,
       {"nL", "nR"},
       false,
       "L"},
      {"remote of a conflict, the earlier write",
       lonely,
       conflict("nR", "nL", "n0"),
       tsapi::ValueSelection::Remote,
       std::nullopt,
       resolutionType::createNew,
       {"nR", "nL"},
       false,
       "L"},
  };
  db->schema = policy({});
  for (const auto& c : cases) {
    crState& st = State();
    st.updObjects.clear();
    st.updObjects[c.oid] = c.os;
    internal::groupedCrData g;
    g.groups.push_back(internal::crGroup{{}, {{c.oid, {}}}});
    app.Answer(c.oid, c.sel, false, c.result);
    ASSERT_FALSE(internal::resolveViaApp(Ctx(), st, g)) << c.name;
    const conflictResolution& res = *st.updObjects[c.oid].res;
    EXPECT_EQ(res.ty, c.want) << c.name;
    EXPECT_EQ(res.batchId, 0u) << c.name;
    EXPECT_EQ(res.batchCount, 1u) << c.name;
    if (c.want != resolutionType::createNew) continue;
    ASSERT_TRUE(res.rec.has_value()) << c.name;
    EXPECT_EQ(res.rec->Metadata.Parents, c.parents) << c.name;
    EXPECT_EQ(res.rec->Metadata.Delete, c.del) << c.name;
    EXPECT_EQ(res.val.empty(), c.del) << c.name;
    if (c.val != nullptr) {
      std::string got;
      ASSERT_FALSE(yom::Decode(res.val, &got)) << c.name;
      EXPECT_EQ(got, c.val) << c.name;
    }
  }
}

TEST_F(AppResolverTest, BadAnswersFailTheAttempt) {
  tsapi::Value noResult;
  struct {
    const char* name;
    std::function<void()> answer;
    std::string wantId;
    std::string wantText;
  } cases[] = {
      {"a row without answer", [&] { app.Answer(a, tsapi::ValueSelection::Local, false); },
       yerror::ErrInternal.ID, "expected but not received"},
      {"an answer outside the group",
       [&] {
         app.Answer(a, tsapi::ValueSelection::Local, true);
         app.Answer(b, tsapi::ValueSelection::Local, true);
         app.Answer(rowOid(kColl, "stranger"), tsapi::ValueSelection::Local, false);
       },
       yerror::ErrInternal.ID, "outside the group"},
      {"other without a result",
       [&] {
         app.Answer(a, tsapi::ValueSelection::Other, true);
         app.Answer(b, tsapi::ValueSelection::Local, false);
       },
       yerror::ErrInternal.ID, "without result"},
      {"stream ended midway",
       [&] {
         app.Answer(a, tsapi::ValueSelection::Local, true);
         app.answers.Close();
       },
       yerror::ErrInternal.ID, "ended midway"},
  };
  for (const auto& c : cases) {
    crState& st = State();
    resetConflictResolutionState(st);
    st.updObjects[a] = conflict("aL", "aR", "a0");
    st.updObjects[b] = conflict("bL", "bR", "b0");
    c.answer();
    base::Error err = resolveConflicts(Ctx(), st);
    EXPECT_EQ(idOf(err), c.wantId) << c.name;
    EXPECT_NE(err.ToString().find(c.wantText), std::string::npos)
        << c.name << ": " << err.ToString();
    EXPECT_FALSE(st.updObjects[a].res && st.updObjects[a].res->rec) << c.name;
  }
}

TEST_F(AppResolverTest, AnswerForAnAddedRowCannotPickRemote) {
  std::string d = rowOid(kColl, "D");
  Store({{d, "d0", {}, at(0), "0"}});
  crState& st = State();
  st.updObjects[d].isAddedByCr = true;
  st.updObjects[d].oldHead = "d0";
  internal::groupedCrData g;
  g.groups.push_back(internal::crGroup{{}, {{d, {}}}});
  app.Answer(d, tsapi::ValueSelection::Remote, false);
  base::Error err = internal::resolveViaApp(Ctx(), st, g);
  EXPECT_EQ(idOf(err), yerror::ErrInternal.ID) << err.ToString();
  // It is sent with no remote version and no ancestor.
  std::vector<tsapi::ConflictInfo> sent = app.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* op =
      sent[0].Data.Get<tsapi::ConflictDataRow>()->Value.Op.Get<tsapi::OperationWrite>();
  EXPECT_EQ(op->Value.RemoteValue->State, tsapi::ValueState::Unknown);
  EXPECT_EQ(op->Value.AncestorValue->State, tsapi::ValueState::NoExists);
}

TEST_F(AppResolverTest, BrokenConnection) {
  crState& st = State();
  // A send that fails drops the stream; later attempts find none.
  app.failSends = true;
  base::Error err = resolveConflicts(Ctx(), st);
  EXPECT_EQ(idOf(err), server::interfaces::ErrBrokenCrConnection.ID);
  EXPECT_EQ(db->resets, 1);
  EXPECT_EQ(db->CrConnectionStream(), nullptr);
  // Without a stream, even an attempt without conflicts fails.
  st.updObjects.clear();
  err = resolveConflicts(Ctx(), st);
  EXPECT_EQ(idOf(err), server::interfaces::ErrBrokenCrConnection.ID);
}

// The engine took the holder before the resolver's call ended: the stream
// is gone, and the attempt fails without touching it.
TEST_F(AppResolverTest, EndedCallRefusesTheStream) {
  conn->Close();
  base::Error err = resolveConflicts(Ctx(), State());
  EXPECT_EQ(idOf(err), server::interfaces::ErrBrokenCrConnection.ID) << err.ToString();
  EXPECT_TRUE(app.sent().empty());
  EXPECT_EQ(db->resets, 1);
  tsapi::ResolutionInfo ri;
  EXPECT_EQ(idOf(conn->Recv(Ctx(), &ri)), server::interfaces::ErrBrokenCrConnection.ID);
}

TEST_F(AppResolverTest, CloseEndsTheWait) {
  crState& st = State();
  base::Chan<base::Error> result(1);
  base::Task t = base::Go("resolve", [&] { result.Send(resolveConflicts(Ctx(), st)); });
  ASSERT_TRUE(t.started());
  // The whole group is out before the engine closes.
  app.groupSent->Wait();
  Close(*s);
  std::optional<base::Error> err = result.Recv();
  t.Join();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(idOf(*err), yerror::ErrCanceled.ID) << err->ToString();
  // The reader left behind ends with the stream.
  app.answers.Close();
  app.readerDone->Wait();
}

TEST_F(ConflictTest, NewVersionsCarryVirtualTime) {
  auto top = yclock::testutil::NewTopStore();
  ASSERT_NE(top, nullptr);
  const base::Time sysNow = at(100);
  auto sys = std::make_shared<yclock::testutil::ManualClock>(sysNow, base::Second);
  auto clock = std::make_shared<yclock::YClock>(top, sys);
  ASSERT_FALSE(clock->InitYClockData());
  ASSERT_FALSE(clock->UpdateYClockData([](const yclock::YClockData& d) {
    yclock::YClockData n = d;
    n.Skew = base::Duration(3600 * base::Second);
    return base::Result<yclock::YClockData>(n);
  }));
  std::string dir2 = store::testutil::TempDir();
  auto other = New(Ctx(), svc.get(), "memstore", dir2, clock, false);
  ASSERT_TRUE(other.ok()) << other.error().ToString();

  std::string oid = rowOid(kColl, "k");
  Store({{oid, "v0", {}, at(0), "0"}});
  Store({{oid, "vL", {"v0"}, at(1), "L"}, {oid, "vR", {"v0"}, at(2), "R"}});
  crState& st = State();
  st.sync = other->get();
  st.updObjects[oid] = conflict("vL", "vR", "v0");
  db->schema = policy({{tsapi::Id{}, "", "", tsapi::ResolverType::AppResolves}});
  fakeResolver r;
  db->Connect(r);
  r.Answer(oid, tsapi::ValueSelection::Other, false,
           tsapi::Value{tsapi::ValueState::Exists, yom::RawBytesOf(int32_t{1}), {}});
  ASSERT_FALSE(resolveConflicts(Ctx(), st));
  ASSERT_TRUE(st.updObjects[oid].res->rec.has_value());
  EXPECT_EQ(st.updObjects[oid].res->rec->Metadata.UpdTime,
            sysNow.Add(base::Duration(3600 * base::Second)));
  EXPECT_EQ(st.updObjects[oid].res->rec->Metadata.Id, (*other)->id());
  Close(**other);
  std::error_code ec;
  std::filesystem::remove_all(dir2, ec);
}

// A device whose application resolves its conflicts, and a peer that
// pulls from it over syncgroup "sg", which shares collection kShared and
// none of the conflicting rows. Two conflicts outside any batch make two
// groups, x's sent first.
class ResolvingDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access::Permissions perms;
    perms.Add("root:reader", {"Read", "Write", "Admin"});
    for (testing::instance* in : {&a, &b}) {
      gid = testing::addSharedSyncgroup(*in, {"root:app", "sg"}, {kShared}, perms,
                                        {a.s->name(), b.s->name()});
    }
    ASSERT_FALSE(store::watchable::RunInTransaction(a.st, [&](store::watchable::Transaction& t) {
      return store::Put(Ctx(), t, permsOid(kShared), server::interfaces::CollectionPerms(perms));
    }));
    Drain();
    uint64_t gen = 0;
    for (const std::string& oid : {x, y}) {
      ASSERT_FALSE(storeVersions(*a.s, a.st,
                                 {{oid, oid + "0", {}, at(0), "0"},
                                  {oid, oid + "L", {oid + "0"}, at(1), "L"},
                                  {oid, oid + "R", {oid + "0"}, at(2), "R"}},
                                 0, 7, &gen));
    }
    db = std::make_unique<crDatabase>(a.st);
    db->schema = policy({{tsapi::Id{}, "", "", tsapi::ResolverType::AppResolves}});
    conn = db->Connect(app);
  }
  void TearDown() override {
    app.answers.Close();  // the application hangs up: a wait under way ends
    if (resolving.joinable()) resolving.Join();
    conn->Close();
    if (tx) tx->Abort().IgnoreError();
  }

  void Drain() {
    while (processDatabaseForTest(*a.s, Ctx(), a.dbId, a.st) == passResult::processed) {
    }
  }

  // Starts an attempt's resolution on a thread, as an exchange makes it:
  // over a fresh transaction, under a hold on the data log's generations,
  // which the test keeps until the next attempt.
  void Resolve(base::Duration wait) {
    if (resolving.joinable()) resolving.Join();
    if (tx) tx->Abort().IgnoreError();
    tx = std::dynamic_pointer_cast<store::watchable::Transaction>(a.st->NewTransaction());
    hold = a.s->syncState().holdDataGens(a.dbId);
    cs = crState{};
    cs.sync = a.s.get();
    cs.db = db.get();
    cs.dbId = a.dbId;
    cs.tx = tx.get();
    cs.gens = &hold;
    cs.answerWait = wait;
    cs.updObjects[x] = conflict(x + "L", x + "R", x + "0");
    cs.updObjects[y] = conflict(y + "L", y + "R", y + "0");
    resolving = base::Go("resolve", [this] { outcome.Send(resolveConflicts(Ctx(), cs)); });
    ASSERT_TRUE(resolving.started());
  }
  // The attempt's result; none while it still waits, past a bound that
  // only detects a hang.
  std::optional<base::Error> Outcome() {
    std::optional<base::Error> got;
    base::Select()
        .Recv(outcome, [&](std::optional<base::Error> e) { got = std::move(e); })
        .After(60 * base::Second)
        .Run();
    return got;
  }

  // The device writes v to a row of kShared; its watcher logs it; the peer
  // pulls from the device and holds what it got of the row.
  std::string WriteAndPull(const std::string& v) {
    std::string row = rowOid(kShared, "row");
    base::Error err = store::watchable::RunInTransaction(
        a.st, [&](store::watchable::Transaction& t) { return t.Put(row, *yom::Encode(v)); });
    if (err) return "write: " + err.ToString();
    Drain();
    err = getDBDeltas(Ctx(), *b.s, b.dbId, {{gid, {}}}, a.s->name(), {"root:reader"},
                      testing::responderOpener(a, b.s->name()));
    if (err) return "pull: " + err.ToString();
    std::string raw, out;
    if (b.st->Get(row, &raw) || yom::Decode(raw, &out)) return "<none>";
    return out;
  }

  static tsapi::Value Text(const std::string& v) {
    return tsapi::Value{tsapi::ValueState::Exists, yom::RawBytesOf(v), {}};
  }
  std::string NewValue(const std::string& oid) {
    const std::optional<conflictResolution>& res = cs.updObjects.at(oid).res;
    std::string v;
    if (!res || res->ty != resolutionType::createNew || yom::Decode(res->val, &v)) return "<none>";
    return v;
  }

  const tsapi::Id kShared{"root:app", "shared"};
  const std::string x = rowOid(kColl, "x"), y = rowOid(kColl, "y");
  testing::instance a, b;
  GroupId gid;
  std::unique_ptr<crDatabase> db;
  fakeResolver app;
  std::shared_ptr<server::interfaces::CrStream> conn;
  std::shared_ptr<store::watchable::Transaction> tx;
  genHold hold;
  crState cs;
  base::Chan<base::Error> outcome{1};
  base::Task resolving;
};

// The application answers x's group, then takes its time over y's: a write
// the device makes meanwhile reaches the peer at once.
TEST_F(ResolvingDeviceTest, LocalWritesReachPeersWhileTheApplicationResolves) {
  app.Answer(x, tsapi::ValueSelection::Other, false, Text("x1"));
  ASSERT_NO_FATAL_FAILURE(Resolve(crAnswerWait));
  ASSERT_TRUE(app.WaitGroups(2));
  EXPECT_EQ(WriteAndPull("meanwhile"), "meanwhile");
  app.Answer(y, tsapi::ValueSelection::Other, false, Text("y1"));
  std::optional<base::Error> err = Outcome();
  ASSERT_TRUE(err.has_value());
  ASSERT_FALSE(*err) << err->ToString();
  EXPECT_EQ(NewValue(x), "x1");
  EXPECT_EQ(NewValue(y), "y1");
}

// The application answers x's group and falls silent: the attempt fails
// after the bound holding nothing back. Its answers for y, when they come,
// are not taken for a later attempt's: until they are read, attempts fail
// at once without sending; then the next attempt asks again.
TEST_F(ResolvingDeviceTest, SilentApplicationFailsTheAttemptAfterTheBound) {
  constexpr base::Duration kWait = 200 * base::Millisecond;
  app.Answer(x, tsapi::ValueSelection::Other, false, Text("x1"));
  ASSERT_NO_FATAL_FAILURE(Resolve(kWait));
  std::optional<base::Error> err = Outcome();
  ASSERT_TRUE(err.has_value()) << "still waiting";
  EXPECT_EQ(idOf(*err), yerror::ErrTimeout.ID) << err->ToString();
  EXPECT_EQ(WriteAndPull("after"), "after");

  const size_t sent = app.sent().size();
  ASSERT_NO_FATAL_FAILURE(Resolve(kWait));
  err = Outcome();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(idOf(*err), yerror::ErrTimeout.ID) << err->ToString();
  EXPECT_NE(err->ToString().find("earlier group"), std::string::npos) << err->ToString();
  EXPECT_EQ(app.sent().size(), sent);

  app.Answer(y, tsapi::ValueSelection::Other, false, Text("late"));
  app.Answer(x, tsapi::ValueSelection::Other, false, Text("x2"));
  app.Answer(y, tsapi::ValueSelection::Other, false, Text("y2"));
  // The late answer is read on its own thread: attempts are refused until
  // then.
  const auto deadline = base::SteadyDeadline(60 * base::Second);
  for (;;) {
    ASSERT_NO_FATAL_FAILURE(Resolve(crAnswerWait));
    err = Outcome();
    ASSERT_TRUE(err.has_value());
    if (!*err || err->ToString().find("earlier group") == std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the late answer was never read";
    base::Select().After(10 * base::Millisecond).Run();
  }
  ASSERT_FALSE(*err) << err->ToString();
  EXPECT_EQ(NewValue(x), "x2");
  EXPECT_EQ(NewValue(y), "y2");
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
