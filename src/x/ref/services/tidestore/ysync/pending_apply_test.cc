// What exchanges leave pending, applied by the running store's watcher
// while exchanges and the application go on around it, and the pieces of
// a stream that lose to local commits or end cut: each case ends with
// every row of every store compared.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/select.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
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

constexpr uint64_t kPeer = 0xb0b, kRelay = 5;
constexpr base::Duration kGiveUp = 30 * base::Second;
const tsapi::Id kC{"root:app", "c"};
const std::string kPfxC = toCollectionPrefixStr(kC);
const std::string kRowsC = "r\xfe" + kPfxC;
const std::string kPermsC = common::JoinKeyParts({"c", "root:app,c", ""});

std::string Row(const std::string& name) { return kRowsC + name; }

std::string PendingStart() { return pendingPrefix() + common::kKeyPartSep; }

ifc::DeltaResp Rec(uint64_t dev, uint64_t gen, std::string oid, std::string vers,
                   std::vector<std::string> parents = {}, uint8_t type = ifc::kNodeRec) {
  ifc::LogRec r;
  r.Metadata.Id = dev;
  r.Metadata.Gen = gen;
  r.Metadata.RecType = type;
  r.Metadata.ObjId = std::move(oid);
  r.Metadata.CurVers = vers;
  r.Metadata.Parents = std::move(parents);
  r.Metadata.BatchCount = 1;
  r.Value = y42::yom::RawBytesOf(vers);
  return ifc::DeltaRespRec{std::move(r)};
}

// The items, then the stream's end with err (none: a clean end).
class cutStream final : public deltaStream {
 public:
  cutStream(std::vector<ifc::DeltaResp> items, base::Error err)
      : items_(std::move(items)), err_(std::move(err)) {}
  bool Advance() override {
    if (next_ >= items_.size()) return false;
    cur_ = items_[next_++];
    return true;
  }
  const ifc::DeltaResp& Value() const override { return cur_; }
  base::Error Err() const override { return next_ >= items_.size() ? err_ : base::Error(); }
  base::Result<ifc::DeltaFinalResp> Finish() override { return ifc::DeltaFinalResp{}; }

 private:
  std::vector<ifc::DeltaResp> items_;
  base::Error err_;
  size_t next_ = 0;
  ifc::DeltaResp cur_;
};

void Drain(instance& in) {
  while (processDatabaseForTest(*in.s, Ctx(), in.dbId, in.st) == passResult::processed) {
  }
}

void Put(instance& in, const std::string& key, const std::string& value) {
  ASSERT_FALSE(swatch::RunInTransaction(
      in.st, [&](swatch::Transaction& tx) { return tx.Put(key, *y42::yom::Encode(value)); }));
}

std::string Version(instance& in, const std::string& key) {
  base::Result<std::string> v = swatch::GetVersion(Ctx(), *in.st, key);
  return v.ok() ? *v : "";
}

using testing::Pending;

// The row's current version (or the version given) and every version
// under it.
std::set<std::string> History(instance& in, const std::string& row, std::string from = "") {
  return testing::VersionsUnder(in, row, from.empty() ? Version(in, row) : from);
}

// Every row of collection c: key -> value.
std::map<std::string, std::string> Rows(instance& in) {
  std::map<std::string, std::string> out;
  std::string kbuf, vbuf;
  std::shared_ptr<store::Stream> it =
      in.st->Scan(kRowsC, y42::tidestore::util::PrefixRangeLimit(kRowsC));
  while (it->Advance()) {
    std::string value;
    if (y42::yom::Decode(it->Value(&vbuf), &value)) value = "<undecodable>";
    out[std::string(it->Key(&kbuf))] = value;
  }
  EXPECT_FALSE(it->Err());
  return out;
}

// The keys under the prefix part.
std::vector<std::string> Keys(instance& in, const std::string& part) {
  const std::string start = part + common::kKeyPartSep;
  std::vector<std::string> out;
  std::string kbuf;
  std::shared_ptr<store::Stream> it =
      in.st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
  while (it->Advance()) out.emplace_back(it->Key(&kbuf));
  return out;
}

// Whether the watcher has put the row's current version in its graph.
bool CaughtUp(instance& in, const std::string& row) {
  base::Result<std::string> head = getHead(Ctx(), *in.st, row);
  return head.ok() && *head == Version(in, row);
}

// Waits for commits of the instance's store until done answers true, or
// kGiveUp has passed.
bool WaitFor(instance& in, const std::function<bool()>& done) {
  return testing::WaitForCommits(in, kGiveUp, done);
}

access::Permissions ReaderMay(const std::vector<std::string>& tags) {
  access::Permissions p;
  p.Add("root:reader", tags);
  return p;
}

// One engine sharing collection c with peer kPeer, over a store that counts
// the reads of pending records (each look of the watcher's, each exchange's
// load).
class PendingApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gid = testing::addSharedSyncgroup(a, {"root:app", "sg"}, {kC}, ReaderMay({"Read"}),
                                      {a.s->name(), tidestoreIdToName(kPeer)});
    ASSERT_FALSE(swatch::RunInTransaction(a.st, [&](swatch::Transaction& tx) {
      return store::Put(Ctx(), tx, kPermsC, ifc::CollectionPerms(ReaderMay({"Read"})));
    }));
    Drain(a);
  }
  base::Result<initiationConfig> Config(deltaCaps caps = maxDeltaCaps()) {
    base::Result<initiationConfig> cfg =
        newInitiationConfig(Ctx(), *a.s, a.dbId, {{gid, {}}}, tidestoreIdToName(kPeer), caps);
    if (!cfg.ok()) return cfg;
    if (base::Error err = filterSyncgroups(Ctx(), *cfg, {"root:reader"})) return err;
    return cfg;
  }
  // The peer's x1 of row, then its x2 over x1 left pending by a local write
  // of the row during the exchange; the watcher has not seen that write.
  void LeaveX2Pending(const std::string& row) {
    base::Result<initiationConfig> cfg = Config();
    ASSERT_TRUE(cfg.ok());
    ASSERT_FALSE(getDeltas(Ctx(), *cfg, false, testing::itemsOpener({Rec(kRelay, 1, row, "x1")})));
    ASSERT_FALSE(getDeltas(
        Ctx(), *cfg, false,
        testing::itemsOpener({Rec(kRelay, 2, row, "x2", {"x1"})}, [&] { Put(a, row, "local"); })));
    ASSERT_TRUE(Pending(a, row));
  }

  // Starts the store watcher, and a thread that puts "w1" to "w<n>" in the
  // row, a commit each, without pause.
  std::thread WatchAndWrite(const std::string& row, int n) {
    a.s->startStoreWatcher(a.dbId, a.st);
    return std::thread([this, row, n] {
      for (int i = 1; i <= n; ++i) Put(a, row, "w" + std::to_string(i));
    });
  }

  const std::shared_ptr<testing::countingStore> counted = std::make_shared<testing::countingStore>(
      *store::util::OpenStore("memstore", "", {.CreateIfMissing = true}), PendingStart());
  instance a{nullptr, nullptr, counted};
  GroupId gid;
};

// An exchange holding the engine's exchange lock keeps the watcher from
// applying; the watcher looks again on its own, with no local commit to
// wake it, and applies the row once the exchange is over.
TEST_F(PendingApplyTest, HeldOffByAnExchangeTheWatcherLooksAgainUnwoken) {
  const std::string row = Row("held");
  ASSERT_NO_FATAL_FAILURE(LeaveX2Pending(row));
  const uint64_t before = counted->reads();
  a.s->exchangeLock().Lock();
  a.s->startStoreWatcher(a.dbId, a.st);
  // Two looks under the held lock: the first found it held, and nothing but
  // the watcher's own pause brought the second.
  const bool lookedAgain = counted->waitReads(before + 2, kGiveUp);
  a.s->exchangeLock().Unlock();
  ASSERT_TRUE(lookedAgain) << "the watcher never looked again after the exchange held it off";
  EXPECT_TRUE(WaitFor(a, [&] { return !Pending(a, row) && CaughtUp(a, row); }));
  const std::set<std::string> history = History(a, row);
  EXPECT_TRUE(history.contains("x1") && history.contains("x2")) << Version(a, row);
  EXPECT_EQ(Rows(a), (std::map<std::string, std::string>{{row, "local"}}));
}

// While the application writes the pending row without pause, from
// another thread, the watcher holds it back or applies it in a gap
// between the writes; by the time the writing stops it is applied, the
// last write on top, with no exchange.
TEST_F(PendingApplyTest, AWriterOfThePendingRowHoldsItOffUntilItStops) {
  constexpr int kPuts = 600;
  const std::string row = Row("busy");
  ASSERT_NO_FATAL_FAILURE(LeaveX2Pending(row));
  std::thread writer = WatchAndWrite(row, kPuts);
  writer.join();
  EXPECT_TRUE(WaitFor(a, [&] { return !Pending(a, row) && CaughtUp(a, row); }));
  const std::set<std::string> history = History(a, row);
  EXPECT_TRUE(history.contains("x1") && history.contains("x2")) << Version(a, row);
  EXPECT_EQ(Rows(a), (std::map<std::string, std::string>{{row, "w" + std::to_string(kPuts)}}));
}

ifc::DeltaResp InBatch(ifc::DeltaResp item, uint64_t id, uint64_t count) {
  auto* r = item.Get<ifc::DeltaRespRec>();
  r->Value.Metadata.BatchId = id;
  r->Value.Metadata.BatchCount = count;
  return item;
}

// A piece that loses to local commits, once or every time, in a stream
// that a cut or the attempts running out then end: the exchange fails and
// leaves nothing open, and the next exchange, the writer gone, brings the
// whole stream, its batch split across pieces applied whole.
TEST_F(PendingApplyTest, APieceLostThenAFailedExchangeLeavesTheNextWhole) {
  deltaCaps two;
  two.recordsPerCommit = 2;
  struct {
    const char* name;
    bool everyAttempt;  // the local writer wins every attempt, else the first
    bool cut;           // the stream is cut inside the piece after
    yerror::ID want;
  } cases[] = {
      {"one loss, then a cut", false, true, ifc::ErrConnFail.ID},
      {"the writer always wins", true, false, store::ErrConcurrentTransaction.ID},
  };
  uint64_t gen = 0;
  int n = 0;
  for (const auto& c : cases) {
    const std::string p = std::to_string(n++), w = Row("w" + p);
    Put(a, w, "local");
    Drain(a);
    const std::string local = Version(a, w);
    const std::string r1 = Row("r1-" + p), r2 = Row("r2-" + p), r3 = Row("r3-" + p),
                      r4 = Row("r4-" + p), r5 = Row("r5-" + p), r6 = Row("r6-" + p);
    const uint64_t g = gen;
    gen += 8;
    const std::string f = "f" + p;
    // Pieces of two: the batch's first two; its third and f; the link of
    // the local head under f (which reads the edges under that head, as a
    // local write adds) and r4; r5 and r6.
    std::vector<ifc::DeltaResp> items{InBatch(Rec(kRelay, g + 1, r1, "b1"), 90 + n, 3),
                                      InBatch(Rec(kRelay, g + 2, r2, "b2"), 90 + n, 3),
                                      InBatch(Rec(kRelay, g + 3, r3, "b3"), 90 + n, 3),
                                      Rec(kRelay, g + 4, w, f),
                                      Rec(kRelay, g + 5, w, local, {f}, ifc::kLinkRec),
                                      Rec(kRelay, g + 6, r4, "v4"),
                                      Rec(kRelay, g + 7, r5, "v5"),
                                      Rec(kRelay, g + 8, r6, "v6")};
    base::Result<initiationConfig> cfg = Config(two);
    ASSERT_TRUE(cfg.ok());
    int pieces = 0;
    cfg->beforePieceCommit = [&](int attempt) {
      if (attempt == 1) ++pieces;
      if (pieces != 3 || (attempt > 1 && !c.everyAttempt)) return;
      if (attempt == 1) {
        Put(a, w, "again");
        Drain(a);  // the watcher adds an edge under the head the link reads
        return;
      }
      ASSERT_FALSE(store::RunInTransaction(a.st, [&](store::Transaction& tx) {
        return tx.Put(childKey(w, local, "edge" + std::to_string(attempt)), "");
      }));
    };
    std::vector<ifc::DeltaResp> sent(items.begin(), items.end() - (c.cut ? 1 : 0));
    base::Error cut = c.cut ? ifc::ErrConnFail.New(Ctx(), "cut") : base::Error();
    base::Error err = getDeltas(Ctx(), *cfg, false, [&](const y42::context::Ptr&, const auto&) {
      return base::Result<std::unique_ptr<deltaStream>>(std::make_unique<cutStream>(sent, cut));
    });
    EXPECT_EQ(yerror::IDOf(err), c.want) << c.name << ": " << err.ToString();
    EXPECT_EQ(a.s->batches().openBatches(), 0u) << c.name;
    for (const std::string& r : {r1, r2, r3, r4, r5, r6})
      EXPECT_EQ(Version(a, r), "") << c.name << r;
    const std::string wrote = Version(a, w);

    // The writer gone, the peer sends the whole stream again.
    base::Result<initiationConfig> again = Config(two);
    ASSERT_TRUE(again.ok());
    err = getDeltas(Ctx(), *again, false, testing::itemsOpener(items));
    ASSERT_FALSE(err) << c.name << ": " << err.ToString();
    EXPECT_EQ(a.s->batches().openBatches(), 0u) << c.name;
    EXPECT_TRUE(Keys(a, unappliedPrefix()).empty()) << c.name;
    EXPECT_TRUE(Keys(a, pendingPrefix()).empty()) << c.name;
    std::vector<std::string> parents = getNode(Ctx(), *a.st, w, local)->Parents;
    EXPECT_EQ(std::count(parents.begin(), parents.end(), f), 1) << c.name;
    EXPECT_EQ(Version(a, w), wrote) << c.name;
    std::map<std::string, std::string> want{{r1, "b1"}, {r2, "b2"}, {r3, "b3"},
                                            {r4, "v4"}, {r5, "v5"}, {r6, "v6"}};
    std::map<std::string, std::string> got = Rows(a);
    for (auto it = got.begin(); it != got.end();) {
      it = it->first.find("-" + p) == std::string::npos && it->first != w ? got.erase(it)
                                                                          : std::next(it);
    }
    want[w] = "again";
    EXPECT_EQ(got, want) << c.name;
  }
}

// The engine closes while its watcher applies the pending row under a
// writer: Close returns with the watcher gone, and the row is either
// still pending or applied whole, never between.
TEST_F(PendingApplyTest, TheEngineClosesWhileTheWatcherApplies) {
  constexpr int kPuts = 300;
  const std::string row = Row("closing");
  ASSERT_NO_FATAL_FAILURE(LeaveX2Pending(row));
  std::thread writer = WatchAndWrite(row, kPuts);
  ASSERT_TRUE(WaitFor(a, [&] { return CaughtUp(a, row); }));
  Close(*a.s);
  writer.join();
  const std::string head = *getHead(Ctx(), *a.st, row);
  const std::set<std::string> history = History(a, row, head);
  EXPECT_NE(Pending(a, row), history.contains("x2")) << head;
  EXPECT_TRUE(history.contains("x1")) << head;
  EXPECT_EQ(Rows(a), (std::map<std::string, std::string>{{row, "w" + std::to_string(kPuts)}}));
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
