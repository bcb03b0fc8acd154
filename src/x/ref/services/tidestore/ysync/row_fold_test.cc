// Three engines in one process, each handed the same many first versions
// of some rows by a relay (some in batches, some deleting, many written at
// one time), fold them, write locally and pull from one another until
// quiet: every row must end the same on all three, and the exchanges must
// stop making versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/fmt.h"
#include "base/select.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "y42/tidestore/util/util.h"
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

const tsapi::Id kC{"root:app", "c"};
const std::string kPfxC = toCollectionPrefixStr(kC);
const std::string kPermsC = common::JoinKeyParts({"c", "root:app,c", ""});
const std::vector<std::string> kReader = {"root:reader"};

// A time in 2106, in seconds: every store's clock is behind it.
constexpr int64_t kLater = int64_t{4} << 30;

std::string Row(int k) { return "r\xfe" + kPfxC + base::Sprintf("k%03d", k); }

// A first version of a row from a device of its own.
ifc::DeltaResp First(uint64_t dev, const std::string& oid, const std::string& vers, int64_t time,
                     bool deleted, uint64_t batch = 0, uint64_t count = 1) {
  ifc::LogRec r;
  r.Metadata.Id = dev;
  r.Metadata.Gen = 1;
  r.Metadata.RecType = ifc::kNodeRec;
  r.Metadata.ObjId = oid;
  r.Metadata.CurVers = vers;
  r.Metadata.UpdTime = base::FromUnix(time, 0);
  r.Metadata.Delete = deleted;
  r.Metadata.BatchId = batch;
  r.Metadata.BatchCount = count;
  r.Value = y42::yom::RawBytesOf(vers);
  return ifc::DeltaRespRec{std::move(r)};
}

class RowFoldTest : public ::testing::Test {
 protected:
  static constexpr int kStores = 3;

  static access::Permissions Perms() {
    access::Permissions p;
    p.Add("root:reader", {"Read", "Write", "Admin"});
    return p;
  }

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }

  // Fresh instances that share syncgroup "sg" over collection c, whose
  // permissions instance 0 sets and the others pull.
  void Start() {
    in_.clear();
    for (int i = 0; i < kStores; ++i) in_.push_back(std::make_unique<instance>());
    std::vector<std::string> names;
    for (auto& in : in_) names.push_back(in->s->name());
    for (auto& in : in_) {
      gid_ = testing::addSharedSyncgroup(*in, {"root:app", "sg"}, {kC}, Perms(), names);
    }
    ASSERT_FALSE(swatch::RunInTransaction(in_[0]->st, [](swatch::Transaction& tx) {
      return store::Put(Ctx(), tx, kPermsC, ifc::CollectionPerms(Perms()));
    }));
    Drain(0);
    for (int i = 1; i < kStores; ++i) ASSERT_FALSE(Pull(i, 0));
  }

  void Drain(int i) {
    while (processDatabaseForTest(*in_[i]->s, Ctx(), in_[i]->dbId, in_[i]->st) ==
           passResult::processed) {
    }
  }

  // The versions in instance i's graphs, of every row.
  size_t Nodes(int i) {
    std::string start = dagNodePrefix();
    start.push_back(common::kKeyPartSep);
    std::shared_ptr<store::Stream> it =
        in_[i]->st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
    size_t n = 0;
    while (it->Advance()) ++n;
    return n;
  }

  // The caps of every pass the tests run; maxFolds_ bounds their folds.
  deltaCaps Caps() const {
    deltaCaps caps = maxDeltaCaps();
    caps.retryDelay = base::Millisecond;
    caps.maxFolds = maxFolds_;
    return caps;
  }

  base::Result<initiationConfig> Config(int to, const std::string& peer) {
    deltaCaps caps = Caps();
    base::Result<initiationConfig> cfg =
        newInitiationConfig(Ctx(), *in_[to]->s, in_[to]->dbId, {{gid_, {}}}, peer, caps);
    if (!cfg.ok()) return cfg;
    cfg->onRetry = [this, to](int) { Drain(to); };
    if (base::Error err = filterSyncgroups(Ctx(), *cfg, kReader)) return err;
    return cfg;
  }

  // Instance `to` pulls data from instance `from`; meanwhile (once the
  // stream is read) runs, if given.
  base::Error Pull(int to, int from, std::function<void()> meanwhile = nullptr) {
    base::Result<initiationConfig> cfg = Config(to, in_[from]->s->name());
    if (!cfg.ok()) return cfg.error();
    deltaOpener open =
        testing::responderOpener(*in_[from], in_[to]->s->name(), true, std::move(meanwhile));
    if (base::Error err = getDeltas(Ctx(), *cfg, true, open)) return err;
    return getDeltas(Ctx(), *cfg, false, open);
  }

  // Instances 0 and 1 pull from each other, twice each way.
  void PullBothWays() {
    for (int round = 0; round < 2; ++round) {
      base::Error err = Pull(1, 0);
      ASSERT_FALSE(err) << round << ": " << err.ToString();
      err = Pull(0, 1);
      ASSERT_FALSE(err) << round << ": " << err.ToString();
    }
  }

  // Instance `to` takes the records from a relay that is no instance, and
  // with them the knowledge of them.
  base::Error Relay(int to, std::vector<ifc::DeltaResp> items,
                    std::function<void()> meanwhile = nullptr) {
    ifc::GenVector gv;
    for (const ifc::DeltaResp& item : items) {
      const ifc::LogRecMetadata& md = item.Get<ifc::DeltaRespRec>()->Value.Metadata;
      gv[md.Id] = std::max(gv[md.Id], md.Gen);
    }
    items.emplace_back(ifc::DeltaRespGvs{{{kPfxC, gv}}});
    base::Result<initiationConfig> cfg = Config(to, in_[(to + 1) % kStores]->s->name());
    if (!cfg.ok()) return cfg.error();
    return getDeltas(Ctx(), *cfg, false,
                     testing::itemsOpener(std::move(items), std::move(meanwhile)));
  }

  // One transaction on instance i: each key's value, or its deletion.
  void Commit(int i, const std::vector<std::pair<std::string, std::optional<std::string>>>& ops) {
    base::Error err = swatch::RunInTransaction(in_[i]->st, [&](swatch::Transaction& tx) {
      for (const auto& [k, v] : ops) {
        if (base::Error err = v ? tx.Put(k, *y42::yom::Encode(*v)) : tx.Delete(k)) return err;
      }
      return base::Error();
    });
    ASSERT_FALSE(err) << err.ToString();
  }

  // Every row of collection c on instance i: value and version.
  std::map<std::string, std::pair<std::string, std::string>> Rows(int i) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto [start, limit] = common::ScanPrefixArgs(common::RowPrefix, kPfxC);
    std::shared_ptr<store::Stream> it = in_[i]->st->Scan(start, limit);
    std::string k, v, value;
    while (it->Advance()) {
      it->Key(&k);
      if (y42::yom::Decode(it->Value(&v), &value)) value = "<undecodable>";
      base::Result<std::string> vers = swatch::GetVersion(Ctx(), *in_[i]->st, k);
      out[k] = {value, vers.ok() ? *vers : ""};
    }
    EXPECT_FALSE(it->Err());
    return out;
  }

  // The versions of the rows held by any instance, and pending records.
  std::pair<size_t, size_t> Versions() {
    std::set<std::string> all;
    size_t pending = 0;
    for (auto& in : in_) {
      for (const std::string& pfx : {dagNodePrefix(), pendingPrefix()}) {
        std::string start = pfx;
        start.push_back(common::kKeyPartSep);
        std::shared_ptr<store::Stream> it =
            in->st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
        std::string k;
        while (it->Advance()) {
          if (pfx == pendingPrefix()) {
            ++pending;
          } else {
            all.insert(std::string(it->Key(&k)));
          }
        }
      }
    }
    return {all.size(), pending};
  }

  // Every instance pulls from every other, watchers caught up first, until
  // a sweep makes no version and leaves nothing pending; the count of
  // sweeps, or kMaxSweeps + 1 when it never goes quiet.
  static constexpr int kMaxSweeps = 8;
  int SettleAll(std::string* trace) {
    size_t before = Versions().first;
    for (int sweep = 1; sweep <= kMaxSweeps; ++sweep) {
      for (int to = 0; to < kStores; ++to) {
        Drain(to);
        for (int from = 0; from < kStores; ++from) {
          if (to == from) continue;
          base::Error err = Pull(to, from);
          EXPECT_FALSE(err) << to << " from " << from << ": " << err.ToString();
        }
      }
      auto [now, pending] = Versions();
      *trace += base::Sprintf(" %d/%d", static_cast<uint64_t>(now), static_cast<uint64_t>(pending));
      if (now == before && pending == 0) return sweep;
      before = now;
    }
    return kMaxSweeps + 1;
  }

  // Store 1 holds versions made over p; store 2 pulls them and meets w,
  // store 0 meets p and w; then all settle, with no exchange refused, in a
  // few sweeps, and hold the same rows.
  void MeetAndSettle(const std::vector<ifc::DeltaResp>& p, const std::vector<ifc::DeltaResp>& w) {
    ASSERT_FALSE(Pull(2, 1));
    ASSERT_FALSE(Relay(2, w));
    ASSERT_FALSE(Relay(0, p));
    ASSERT_FALSE(Relay(0, w));
    std::string trace;
    EXPECT_LE(SettleAll(&trace), 3) << trace;
    for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
  }

  // Instance `to` pulls data from instance `from` over a stream that breaks
  // after its first `items` items.
  base::Error PullCut(int to, int from, size_t items) {
    base::Result<initiationConfig> cfg = Config(to, in_[from]->s->name());
    if (!cfg.ok()) return cfg.error();
    deltaOpener inner = testing::responderOpener(*in_[from], in_[to]->s->name());
    deltaOpener open = [inner, items](
                           const y42::context::Ptr& ctx,
                           const ifc::DeltaReq& req) -> base::Result<std::unique_ptr<deltaStream>> {
      base::Result<std::unique_ptr<deltaStream>> s = inner(ctx, req);
      if (!s.ok()) return s;
      return std::unique_ptr<deltaStream>(new cutStream(std::move(*s), items));
    };
    return getDeltas(Ctx(), *cfg, false, open);
  }

  // A stream that breaks after its first `left` items.
  class cutStream final : public deltaStream {
   public:
    cutStream(std::unique_ptr<deltaStream> in, size_t left) : in_(std::move(in)), left_(left) {}
    bool Advance() override {
      if (left_ == 0) {
        cut_ = true;
        return false;
      }
      --left_;
      return in_->Advance();
    }
    const ifc::DeltaResp& Value() const override { return in_->Value(); }
    base::Error Err() const override {
      return cut_ ? yerror::ErrBadState.New(Ctx(), "stream cut") : in_->Err();
    }
    base::Result<ifc::DeltaFinalResp> Finish() override {
      if (cut_) return yerror::ErrBadState.New(Ctx(), "stream cut");
      return in_->Finish();
    }

   private:
    std::unique_ptr<deltaStream> in_;
    size_t left_;
    bool cut_ = false;
  };

  // Every key of the sync engine's state on instance i, and every row.
  std::map<std::string, std::string> Everything(int i) {
    std::map<std::string, std::string> out;
    const std::string sync(kSyncPrefix);
    std::shared_ptr<store::Stream> it =
        in_[i]->st->Scan(sync, y42::tidestore::util::PrefixRangeLimit(sync));
    std::string k, v;
    while (it->Advance()) out[std::string(it->Key(&k))] = std::string(it->Value(&v));
    for (const auto& [row, value] : Rows(i)) out[row] = value.first + "@" + value.second;
    return out;
  }

  std::vector<std::unique_ptr<instance>> in_;
  GroupId gid_;
  size_t maxFolds_ = maxFoldsPerAttempt;
};

// Where the row's version graph disagrees with its value: its head must be
// its current version, or a deletion where it has none. "" when they agree.
std::string Disagreement(instance& in, const std::string& oid) {
  base::Result<std::string> head = getHead(Ctx(), *in.st, oid);
  base::Result<std::string> cur = swatch::GetVersion(Ctx(), *in.st, oid);
  if (!head.ok()) return cur.ok() ? "a value without head" : "";
  base::Result<DagNode> node = getNode(Ctx(), *in.st, oid, *head);
  if (!node.ok()) return "a head without node";
  if (node->Deleted) return cur.ok() ? "a deleting head over a value" : "";
  return cur.ok() && *cur == *head ? "" : "a head that is not the current version";
}

using testing::Pending;

// A local deletion of a row that has no value, which the store watcher has
// not yet taken, is a local write like any other: a received version of the
// row waits for the watcher, with its batch. Applied before, the store
// would hold the received value under a graph that ends in the deletion
// once the watcher takes it, and the row, never again seen as free, would
// stay pending for good with every row of its batch.
TEST_F(RowFoldTest, AnUnwatchedDeletionOfARowWithoutValueHoldsItBack) {
  struct {
    const char* name;
    bool written;  // the row was written and deleted, and the watcher took both
  } cases[] = {{"a row never written", false}, {"a row deleted before", true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string row = Row(10 + n), mate = Row(20 + n);
    const uint64_t dev = 500 + 10 * n++;
    if (c.written) {
      Commit(0, {{row, "old"}});
      Commit(0, {{row, std::nullopt}});
      Drain(0);
      // Written again and deleted again, unseen by the watcher.
      Commit(0, {{row, "again"}});
    }
    Commit(0, {{row, std::nullopt}});
    base::Error err = Relay(
        0, {First(dev, row, "x1", 1, false, dev, 2), First(dev + 1, mate, "m1", 1, false, dev, 2)});
    ASSERT_FALSE(err) << c.name << ": " << err.ToString();
    Drain(0);
    ASSERT_FALSE(Relay(0, {})) << c.name;
    EXPECT_EQ(Disagreement(*in_[0], row), "") << c.name;
    EXPECT_FALSE(Pending(*in_[0], row) || Pending(*in_[0], mate)) << c.name;
    base::Result<std::string> mv = swatch::GetVersion(Ctx(), *in_[0]->st, mate);
    EXPECT_EQ(mv.ok() ? *mv : "", "m1") << c.name;
    ASSERT_FALSE(Pull(1, 0)) << c.name;
    ASSERT_FALSE(Pull(0, 1)) << c.name;
    EXPECT_EQ(Rows(1), Rows(0)) << c.name;
  }
}

// Two stores each fold two of three first versions of a row, written at
// one time but the third, and then meet the third, the other store's way
// round. A fold weighs as the write whose value it carries, its name
// included: named at random, each fold lost to the third version by name,
// each store linked its fold under that version, and the two links closed
// a cycle through the folds, refused at every exchange between them.
TEST_F(RowFoldTest, FoldsOfTiedWritesLinkTheSameWayOnEveryStore) {
  const std::string row = Row(0);
  auto first = [&](const char* v, int64_t time) {
    return First(700 + v[1] - '0', row, v, time, false);
  };
  ASSERT_FALSE(Relay(0, {first("w1", 3), first("w2", 2)}));
  ASSERT_FALSE(Relay(0, {first("w0", 3)}));
  ASSERT_FALSE(Relay(1, {first("w0", 3), first("w2", 2)}));
  ASSERT_FALSE(Relay(1, {first("w1", 3)}));
  const size_t made = Versions().first;
  ASSERT_NO_FATAL_FAILURE(PullBothWays());
  EXPECT_EQ(Rows(1), Rows(0));
  EXPECT_EQ(Rows(0).at(row).first, "w1");
  EXPECT_EQ(Versions().first, made);
}

// A version's name is its writer's word, and may look like a fold's. Two
// stores each fold one of two such writes of one time (W, and V named
// between W and a fold of W's first count) with an older write, and then
// meet the other write. Each fold must sort above the write it carries:
// named below it, the first store linked its fold of W under V and the
// second its fold of V under W, and the links closed a cycle refused at
// every exchange between them.
TEST_F(RowFoldTest, FoldsOfWritesNamedLikeFoldsCloseNoCycle) {
  const std::string row = Row(0);
  const std::string w = std::string("a\x01") + "g", v = std::string("a\x01") + "1";
  ASSERT_FALSE(Relay(0, {First(701, row, w, 3, false), First(703, row, "x", 1, false)}));
  ASSERT_FALSE(Relay(0, {First(702, row, v, 3, false)}));
  ASSERT_FALSE(Relay(1, {First(702, row, v, 3, false), First(703, row, "x", 1, false)}));
  ASSERT_FALSE(Relay(1, {First(701, row, w, 3, false)}));
  ASSERT_NO_FATAL_FAILURE(PullBothWays());
  EXPECT_EQ(Rows(1), Rows(0));
  EXPECT_EQ(Rows(0).at(row).first, w);
}

// Writes of one time are ordered by name, and a fold by its own name, just
// above the greater of its parents of that time: a write named between
// that parent and the fold (X, W followed by a byte below the fold mark)
// loses to a fold of W where the two meet, while a store folding W and X
// together takes X. Each store then ends as the other does.
TEST_F(RowFoldTest, AWriteNamedBetweenAFoldAndItsParentEndsTheSameOnEveryStore) {
  const std::string row = Row(0);
  const std::string w = "a", x = std::string("a\x00", 2) + "b";
  auto first = [&](uint64_t dev, const std::string& v) { return First(dev, row, v, 3, false); };
  ASSERT_FALSE(Relay(0, {first(701, w), first(703, "0")}));
  ASSERT_FALSE(Relay(0, {first(702, x)}));
  ASSERT_FALSE(Relay(1, {first(701, w), first(702, x), first(703, "0")}));
  ASSERT_NO_FATAL_FAILURE(PullBothWays());
  std::string trace;
  EXPECT_LE(SettleAll(&trace), 3) << trace;
  for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
}

// Every version that folding adds sorts above each of its parents, among
// them the folds before it that carry the same write: with the links,
// which put a version of one time under one named above it, every edge
// that sync adds then rises in one order that all stores share, and none
// of them can close a cycle. Here one write, the latest, meets forty
// earlier ones in a chain of forty folds; its name is a peer's word, so it
// may look like a fold itself, hold the fold mark anywhere, or be long.
TEST_F(RowFoldTest, EveryFoldSortsAboveItsParents) {
  constexpr int kBranches = 40;
  const std::string kMark(1, '\x01');
  const std::string cases[] = {
      "a0",
      "a" + kMark + "g",
      "a" + kMark,
      kMark,
      "a" + kMark + "0000000000000003" + "5",
      "a" + kMark + "ffffffffffffffff" + "5",
      "a" + kMark + "ffffffffffffffff" + "5" + kMark + "ffffffffffffffff" + "zz",
      std::string(4096, 'z') + kMark + "0",
      std::string(4096, 'a'),  // the first name, the latest write
      "a\xfe" + kMark + "\xfe" + "b",
  };
  int n = 0;
  for (const std::string& latest : cases) {
    SCOPED_TRACE(base::Sprintf("case %d", n));
    const std::string row = Row(n);
    const uint64_t dev = 800 + 100 * n++;
    std::vector<ifc::DeltaResp> items = {First(dev, row, latest, 3, false)};
    for (int b = 1; b <= kBranches; ++b) {
      items.push_back(First(dev + b, row, base::Sprintf("b%02d", b), 1, false));
    }
    ASSERT_FALSE(Relay(0, items));
    EXPECT_EQ(Rows(0).at(row).first, latest);
    std::string start = common::JoinKeyParts({dagNodePrefix(), row, ""});
    std::shared_ptr<store::Stream> it =
        in_[0]->st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
    // A version's place in that order: its record's time, then its name.
    auto weight = [&](const std::string& version) {
      base::Result<LocalLogRec> rec =
          getLogRecByKey(Ctx(), *in_[0]->st, *getLogRecKey(Ctx(), *in_[0]->st, row, version));
      EXPECT_TRUE(rec.ok()) << version;
      return std::pair(rec.ok() ? rec->Metadata.UpdTime : base::Time(), version);
    };
    std::string k, v;
    int folds = 0;
    size_t longest = 0, names = 0;
    while (it->Advance()) {
      const std::string version(it->Key(&k).substr(start.size()));
      DagNode node;
      ASSERT_FALSE(y42::yom::Decode(it->Value(&v), &node));
      if (node.Parents.empty()) continue;
      ++folds;
      longest = std::max(longest, version.size());
      names += version.size();
      for (const std::string& p : node.Parents) {
        EXPECT_LT(weight(p), weight(version)) << "a fold under its parent";
      }
    }
    EXPECT_EQ(folds, kBranches);
    // Folds of folds do not grow their names, and a long name is carried
    // by one fold, not by every fold after it.
    EXPECT_LE(longest, latest.size() + 64);
    EXPECT_LE(names, latest.size() + 64 * kBranches);
  }
}

// What folding stores is in proportion to what arrived: one large value of
// the latest writer among many small branches is stored by one fold, not
// again by every fold after it (here its name sorts first, so a fold in
// name order would carry it two hundred times).
TEST_F(RowFoldTest, ALargeValueAmongManyBranchesIsStoredOnce) {
  constexpr int kBranches = 200;
  const std::string large(64 << 10, 'v');
  const std::string row = Row(0);
  ifc::LogRec big = First(700, row, "a0", 3, false).Get<ifc::DeltaRespRec>()->Value;
  big.Value = y42::yom::RawBytesOf(large);
  std::vector<ifc::DeltaResp> items = {ifc::DeltaRespRec{std::move(big)}};
  for (int b = 1; b <= kBranches; ++b) {
    items.push_back(First(700 + b, row, base::Sprintf("b%03d", b), 1, false));
  }
  ASSERT_FALSE(Relay(0, items));
  ASSERT_TRUE(Rows(0).at(row).first == large) << "the latest write is not the row's value";
  std::string start = common::JoinKeyParts({dagNodePrefix(), row, ""});
  std::shared_ptr<store::Stream> it =
      in_[0]->st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
  std::string k, v;
  int versions = 0, copies = 0;
  while (it->Advance()) {
    const std::string version(it->Key(&k).substr(start.size()));
    ++versions;
    std::string stored;
    ASSERT_FALSE(swatch::GetAtVersion(Ctx(), *in_[0]->st, row, &stored, version)) << version;
    if (stored.size() >= large.size()) ++copies;
  }
  EXPECT_EQ(versions, 2 * kBranches + 1);
  EXPECT_LE(copies, 2) << "of " << versions << " versions";
}

// A store pulls another's folds, links and batches over a stream that
// breaks after each of its items in turn: the broken exchange leaves
// nothing behind, and the next whole one settles every row as the other
// store holds it.
TEST_F(RowFoldTest, AnExchangeCutAnywhereLeavesNothingAndTheNextSettles) {
  const std::string row = Row(0), mate = Row(1), other = Row(2);
  // Store 1 folds six first versions of row, two of them in batches with
  // mate and other, over a local version that wins (its time is now) and
  // so links the fold under it; store 0 holds two of them and a local
  // version of its own.
  Commit(1, {{row, "l1"}, {other, "o1"}});
  Drain(1);
  std::vector<ifc::DeltaResp> all;
  for (int b = 0; b < 6; ++b) {
    all.push_back(First(900 + b, row, base::Sprintf("f%d", b), 1 + b % 3, b == 4,
                        b < 2 ? 77 + b : 0, b < 2 ? 2 : 1));
  }
  all.push_back(First(950, mate, "m0", 2, false, 77, 2));
  all.push_back(First(951, other, "o0", 2, false, 78, 2));
  ASSERT_FALSE(Relay(1, all));
  Commit(0, {{row, "l0"}});
  Drain(0);
  ASSERT_FALSE(Relay(0, {all[2], all[3]}));
  const auto before = Everything(0);
  size_t items = 0;
  for (;; ++items) {
    SCOPED_TRACE(base::Sprintf("cut after %d items", static_cast<uint64_t>(items)));
    base::Error err = PullCut(0, 1, items);
    if (!err) break;  // the whole stream came through
    ASSERT_LT(items, 100u);
    const auto after = Everything(0);
    for (const auto& [k, v] : after) {
      auto it = before.find(k);
      EXPECT_TRUE(it != before.end() && it->second == v) << "left behind: " << k;
    }
    EXPECT_EQ(after.size(), before.size());
  }
  // Cut between every branch, fold and link of them.
  EXPECT_GT(items, all.size() + 5);
  std::string trace;
  EXPECT_LE(SettleAll(&trace), 3) << trace;
  for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
}

// A store whose row an earlier build stored (a version graph without
// ranks) folds forty branches of it beside its local version, as a store
// with ranks does: both end on the same row, and go quiet.
TEST_F(RowFoldTest, FortyBranchesFoldOnARowWithoutRanks) {
  constexpr int kBranches = 40;
  const std::string row = Row(0);
  for (int i = 0; i < 2; ++i) {
    Commit(i, {{row, base::Sprintf("local%d", i)}});
    Drain(i);
  }
  testing::storeWithoutRanks(*in_[0], row);
  std::vector<ifc::DeltaResp> items;
  for (int b = 0; b < kBranches; ++b) {
    // Some written later than the local versions, some earlier, many tied.
    const int64_t time = b % 4 == 0 ? kLater + b % 3 : 1 + b % 3;
    items.push_back(First(1000 + b, row, base::Sprintf("b%02d", b), time, b % 7 == 3));
  }
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(Relay(i, items)) << i;
  std::string trace;
  EXPECT_LE(SettleAll(&trace), 3) << trace;
  for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
  EXPECT_EQ(Disagreement(*in_[0], row), "");
  // The latest write: of the greatest time, the greatest name.
  EXPECT_EQ(Rows(0).at(row).first, "b32");
}

// The application's resolver, answering every row of each group it is
// sent with one selection, or the one given for its key (the local version
// where there is no remote); a value of its own is "other".
class selectingResolver final : public tsapi::ConflictManagerStartConflictResolverServerStream,
                                public y42::rpc::Sender<tsapi::ConflictInfo>,
                                public y42::rpc::Receiver<tsapi::ResolutionInfo> {
 public:
  explicit selectingResolver(tsapi::ValueSelection sel,
                             std::map<std::string, tsapi::ValueSelection> byKey = {})
      : sel_(sel), byKey_(std::move(byKey)) {}
  y42::rpc::Sender<tsapi::ConflictInfo>& SendStream() override { return *this; }
  y42::rpc::Receiver<tsapi::ResolutionInfo>& RecvStream() override { return *this; }
  base::Error Send(const tsapi::ConflictInfo& item) override {
    if (const auto* row = item.Data.Get<tsapi::ConflictDataRow>()) {
      tsapi::ResolutionInfo ri;
      const tsapi::RowOp& op = row->Value.Op.Get<tsapi::OperationWrite>()->Value;
      ri.Key = op.Key;
      auto chosen = byKey_.find(op.Key);
      ri.Selection = chosen != byKey_.end() ? chosen->second : sel_;
      // A row of the group that the peer did not change has only its own.
      if (!op.RemoteValue || op.RemoteValue->State == tsapi::ValueState::Unknown) {
        ri.Selection = tsapi::ValueSelection::Local;
      }
      if (ri.Selection == tsapi::ValueSelection::Other) {
        ri.Result.emplace();
        ri.Result->State = tsapi::ValueState::Exists;
        ri.Result->Bytes = y42::yom::RawBytesOf(std::string("other"));
      }
      ri.Continued = true;
      group_.push_back(std::move(ri));
    }
    if (!item.Continued) {
      if (!group_.empty()) group_.back().Continued = false;
      for (tsapi::ResolutionInfo& ri : group_) answers_.Send(std::move(ri));
      group_.clear();
    }
    return base::Error();
  }
  bool Advance() override {
    std::optional<tsapi::ResolutionInfo> v = answers_.Recv();
    if (!v) return false;
    cur_ = std::move(*v);
    return true;
  }
  const tsapi::ResolutionInfo& Value() const override { return cur_; }
  base::Error Err() const override { return base::Error(); }
  void Close() { answers_.Close(); }

 private:
  const tsapi::ValueSelection sel_;
  const std::map<std::string, tsapi::ValueSelection> byKey_;  // by row key
  std::vector<tsapi::ResolutionInfo> group_;                  // sends are of one attempt at a time
  base::Chan<tsapi::ResolutionInfo> answers_{1024};
  tsapi::ResolutionInfo cur_;
};

// One store's application resolves by taking the remote version, the
// other store resolves by the last writer; each meets the two versions the
// other way round. Each resolution is linked: the application's put the
// later write under the earlier, the other store the earlier under the
// later, and once the links met, no exchange between them went through.
TEST_F(RowFoldTest, AnApplicationResolverAndTheLastWriterMeetWithoutACycle) {
  const std::string row = Row(0);
  selectingResolver app(tsapi::ValueSelection::Remote);
  in_[0]->svc->SetDbResolver(in_[0]->dbId, std::make_shared<ifc::CrStream>(app));
  ASSERT_FALSE(Relay(0, {First(701, row, "late", 3, false)}));
  ASSERT_FALSE(Relay(0, {First(702, row, "early", 1, false)}));
  ASSERT_FALSE(Relay(1, {First(702, row, "early", 1, false)}));
  ASSERT_FALSE(Relay(1, {First(701, row, "late", 3, false)}));
  ASSERT_NO_FATAL_FAILURE(PullBothWays());
  EXPECT_EQ(Rows(1), Rows(0));
  app.Close();
}

// The same with every answer of the application, two writes of one time
// (their names decide), the later write a deletion, and each write in a
// batch with a row of its own, so that the application answers rows
// together: whatever it answers, the two stores meet without a cycle and
// end on the same rows.
TEST_F(RowFoldTest, AnApplicationResolverMeetsTheLastWriterWhateverItAnswers) {
  int n = 0;
  for (tsapi::ValueSelection sel : {tsapi::ValueSelection::Local, tsapi::ValueSelection::Remote,
                                    tsapi::ValueSelection::Other}) {
    for (int64_t bTime : {1, 3}) {
      for (bool deleted : {false, true}) {
        for (bool batched : {false, true}) {
          SCOPED_TRACE(base::Sprintf("answer %d, b written at %d, a deleted %t, batched %t",
                                     static_cast<uint64_t>(sel), bTime, deleted, batched));
          ASSERT_NO_FATAL_FAILURE(Start());
          const std::string row = Row(0), mateA = Row(1), mateB = Row(2);
          const uint64_t dev = 700 + 10 * n++;
          selectingResolver app(sel);
          in_[0]->svc->SetDbResolver(in_[0]->dbId, std::make_shared<ifc::CrStream>(app));
          // Each record from a device of its own; a batch's two share the
          // first's id.
          auto write = [&](const std::string& oid, const char* v, int64_t time, bool del,
                           uint64_t d, uint64_t batch) {
            return First(d, oid, v, time, del, batched ? batch : 0, batched ? 2 : 1);
          };
          const std::vector<ifc::DeltaResp> a = {write(row, "a", 3, deleted, dev, dev),
                                                 write(mateA, "ma", 3, false, dev + 1, dev)};
          const std::vector<ifc::DeltaResp> b = {
              write(row, "b", bTime, false, dev + 2, dev + 2),
              write(mateB, "mb", bTime, false, dev + 3, dev + 2)};
          for (auto [to, first, second] : {std::tuple(0, &a, &b), std::tuple(1, &b, &a)}) {
            for (const std::vector<ifc::DeltaResp>* items : {first, second}) {
              base::Error err = Relay(to, *items);
              ASSERT_FALSE(err) << to << ": " << err.ToString();
            }
          }
          ASSERT_NO_FATAL_FAILURE(PullBothWays());
          std::string trace;
          EXPECT_LE(SettleAll(&trace), 3) << trace;
          for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
          app.Close();
        }
      }
    }
  }
}

// A version sync makes over another, on a store whose clock is behind the
// other's writer (a local write, an application's own value, its earlier
// version kept over both heads), then meets on a second store a third
// device's write of a time between the two, concurrent with it, while a
// third store meets that write beside the first. Last-writer-wins links the
// new version under the third write on the second store, and the third
// write under the first on the third store: had the new version sorted
// below its parent, the links and its edge closed a cycle, refused at every
// exchange between the stores after.
TEST_F(RowFoldTest, AVersionMadeOverALaterWriteClosesNoCycle) {
  struct {
    const char* name;
    std::optional<tsapi::ValueSelection> app;  // store 1's resolver
    bool earlierFirst;                         // store 1 holds the earlier write q when p comes
  } cases[] = {
      {"a local write over p", std::nullopt, false},
      {"an application's own value over p and q", tsapi::ValueSelection::Other, false},
      {"an application keeping q over p", tsapi::ValueSelection::Local, true},
      {"an application taking q over p", tsapi::ValueSelection::Remote, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string row = Row(0);
    std::optional<selectingResolver> app;
    if (c.app) {
      app.emplace(*c.app);
      in_[1]->svc->SetDbResolver(in_[1]->dbId, std::make_shared<ifc::CrStream>(*app));
    }
    const ifc::DeltaResp p = First(701, row, "p", kLater + 3, false);
    const ifc::DeltaResp q = First(702, row, "q", kLater + 1, false);
    const ifc::DeltaResp w = First(703, row, "w", kLater + 2, false);
    if (c.app) {
      ASSERT_FALSE(Relay(1, {c.earlierFirst ? q : p}));
      ASSERT_FALSE(Relay(1, {c.earlierFirst ? p : q}));
    } else {
      ASSERT_FALSE(Relay(1, {p}));
      Commit(1, {{row, "c"}});
      Drain(1);
    }
    ASSERT_NO_FATAL_FAILURE(MeetAndSettle({p}, {w}));
    if (app) app->Close();
  }
}

// Local writes of every shape over heads that a clock ahead wrote (p, of
// rows 0 and 1), each sorted above its head, meet a third device's writes
// (w) of a time between, as in the test above: store 1 writes over p, store
// 2 pulls that and meets w, store 0 meets p and w. Every store ends on the
// same rows, the values store 1 wrote last, and no exchange is refused.
TEST_F(RowFoldTest, LocalWritesOverLaterHeadsCloseNoCycle) {
  using writes = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const std::string r0 = Row(0), r1 = Row(1);
  const struct {
    const char* name;
    bool pDeleted;
    std::vector<writes> commits;              // on store 1, over p
    bool drainEach;                           // the watcher catches up after each commit
    std::map<std::string, std::string> want;  // value of each live row
  } cases[] = {
      {"a batch over both rows", false, {{{r0, "c"}, {r1, "c"}}}, true, {{r0, "c"}, {r1, "c"}}},
      {"writes over deletions", true, {{{r0, "c"}}, {{r1, "c"}}}, true, {{r0, "c"}, {r1, "c"}}},
      {"a deletion and a write", false, {{{r0, std::nullopt}, {r1, "c"}}}, true, {{r1, "c"}}},
      {"five writes of a row, seen in one pass",
       false,
       {{{r0, "c0"}}, {{r0, "c1"}}, {{r0, "c2"}}, {{r0, "c3"}}, {{r0, "c4"}}},
       false,
       {{r0, "c4"}, {r1, "p1"}}},
      {"five writes of a row, each seen alone",
       false,
       {{{r0, "c0"}}, {{r0, "c1"}}, {{r0, "c2"}}, {{r0, "c3"}}, {{r0, "c4"}}},
       true,
       {{r0, "c4"}, {r1, "p1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<ifc::DeltaResp> p, w;
    for (int k = 0; k < 2; ++k) {
      p.push_back(First(801 + k, Row(k), base::Sprintf("p%d", k), kLater + 3, c.pDeleted));
      w.push_back(First(811 + k, Row(k), base::Sprintf("w%d", k), kLater + 2, false));
    }
    ASSERT_FALSE(Relay(1, p));
    for (const writes& commit : c.commits) {
      Commit(1, commit);
      if (c.drainEach) Drain(1);
    }
    Drain(1);
    ASSERT_NO_FATAL_FAILURE(MeetAndSettle(p, w));
    std::map<std::string, std::string> values;
    for (const auto& [row, vv] : Rows(0)) values[row] = vv.first;
    EXPECT_EQ(values, c.want);
  }
}

// A write made on a store while an exchange brings a head a clock ahead
// wrote, the watcher catching up during the exchange or after it: the
// write is made over the head the exchange left in place, or left beside
// the received one and resolved with it; either way three stores agree.
TEST_F(RowFoldTest, AWriteDuringTheExchangeOfALaterHeadClosesNoCycle) {
  const std::string row = Row(0);
  const ifc::DeltaResp p = First(801, row, "p", kLater + 3, false);
  const ifc::DeltaResp w = First(811, row, "w", kLater + 2, false);
  for (const bool drainMeanwhile : {false, true}) {
    SCOPED_TRACE(drainMeanwhile ? "seen during the exchange" : "seen after it");
    ASSERT_NO_FATAL_FAILURE(Start());
    Commit(1, {{row, "a"}});
    Drain(1);
    ASSERT_FALSE(Relay(1, {p}, [&] {
      Commit(1, {{row, "c"}});
      if (drainMeanwhile) Drain(1);
    }));
    Drain(1);
    ASSERT_NO_FATAL_FAILURE(MeetAndSettle({p}, {w}));
  }
}

// A syncgroup version an admin makes over one that a clock ahead wrote (p,
// on store 0) meets a third store's version (w) of a time between, as rows
// do in the tests above: store 1 changes the syncgroup over p, store 0
// meets w beside p and links w under p, store 2 meets store 1's change
// beside w. Had the change sorted below p, store 2 linked it under w, and
// the two links and its edge closed a cycle that every exchange after
// refused; the stores end on one version instead.
TEST_F(RowFoldTest, ASyncgroupChangeOverALaterVersionClosesNoCycle) {
  const std::string oid = sgOID(gid_);
  // An admin's change of the syncgroup on store i, its record's time set
  // to at when given (a clock ahead).
  auto change = [&](int i, std::optional<base::Time> at) {
    instance& in = *in_[i];
    uint64_t written = 0;
    base::Error err = store::RunInTransaction(in.st, [&](store::Transaction& tx) -> base::Error {
      base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(Ctx(), tx, gid_);
      if (!sg.ok()) return sg.error();
      auto [gen, pos] = in.s->syncState().reserveGenAndPosInDbLog(Ctx(), in.dbId, oid, 1);
      written = gen;
      const std::string version = newSyncgroupVersion(*in.s);
      sg->Spec.Description = version;
      sg->SpecVersion = version;
      if (base::Error err = updateSyncgroupVersioning(Ctx(), *in.s, tx, gid_, version, true,
                                                      {in.s->id(), gen, pos}, *sg)) {
        return err;
      }
      if (!at) return base::Error();
      const std::string key = logRecKey(oid, in.s->id(), gen);
      base::Result<LocalLogRec> rec = getLogRecByKey(Ctx(), tx, key);
      if (!rec.ok()) return rec.error();
      rec->Metadata.UpdTime = *at;
      return store::Put(Ctx(), tx, key, *rec);
    });
    ASSERT_FALSE(err) << err.ToString();
    ASSERT_FALSE(checkptSgLocalGen(Ctx(), in.s->syncState(), in.dbId, gid_, written));
  };
  ASSERT_NO_FATAL_FAILURE(change(0, base::FromUnix(kLater + 3, 0)));
  ASSERT_NO_FATAL_FAILURE(change(2, base::FromUnix(kLater + 2, 0)));
  ASSERT_FALSE(Pull(1, 0));
  ASSERT_NO_FATAL_FAILURE(change(1, std::nullopt));
  ASSERT_FALSE(Pull(0, 2));
  ASSERT_FALSE(Pull(2, 1));
  std::string trace;
  EXPECT_LE(SettleAll(&trace), 3) << trace;
  std::vector<std::string> heads, descriptions;
  for (int i = 0; i < kStores; ++i) {
    base::Result<std::string> head = getHead(Ctx(), *in_[i]->st, oid);
    heads.push_back(head.ok() ? *head : head.error().ToString());
    base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(Ctx(), *in_[i]->st, gid_);
    descriptions.push_back(sg.ok() ? sg->Spec.Description : sg.error().ToString());
  }
  for (int i = 1; i < kStores; ++i) {
    EXPECT_EQ(heads[i], heads[0]) << "store " << i;
    EXPECT_EQ(descriptions[i], descriptions[0]) << "store " << i;
  }
}

// What a relay hands out: units of first versions, each a batch or a
// version of its own, and the rows they are of.
struct relayed {
  std::vector<std::vector<ifc::DeltaResp>> units;
  int rows = 0;
};

// Per row, 2 to kMaxBranches first versions from devices of their own,
// written at one of three times from epoch (so that many tie), about one
// in six a deletion; about a third of them bound into batches of two to
// four that span rows.
relayed RelayedBranches(std::mt19937_64& rng, int rows, int maxBranches, int64_t epoch) {
  relayed out;
  out.rows = rows;
  std::vector<ifc::DeltaResp> loose;
  for (int k = 0; k < rows; ++k) {
    const int n = 2 + static_cast<int>(rng() % (maxBranches - 1));
    for (int b = 0; b < n; ++b) {
      // A version's name is its writer's word: some look like folds, with a
      // full count or none, some hold key separators.
      static const char* const kTails[] = {"",
                                           "",
                                           "\x01"
                                           "ffffffffffffffff1",
                                           "\x01g",
                                           "\x01"
                                           "0000000000000001ff",
                                           "\xfe\x01"};
      const std::string name = base::Sprintf("v%d-%02d", k, b) + kTails[rng() % 6];
      loose.push_back(First(1000 + k * 1000 + b, Row(k), name,
                            epoch + 1 + static_cast<int64_t>(rng() % 3), rng() % 6 == 0));
    }
  }
  std::shuffle(loose.begin(), loose.end(), rng);
  uint64_t batch = 1 + rng() % 1000000;
  for (size_t i = 0; i < loose.size();) {
    size_t n = rng() % 3 == 0 ? 2 + rng() % 3 : 1;
    n = std::min(n, loose.size() - i);
    std::vector<ifc::DeltaResp> unit(loose.begin() + i, loose.begin() + i + n);
    // A batch holds one version of a row at most.
    std::set<std::string> oids;
    for (const ifc::DeltaResp& r : unit)
      oids.insert(r.Get<ifc::DeltaRespRec>()->Value.Metadata.ObjId);
    if (n > 1 && oids.size() == n) {
      ++batch;
      for (ifc::DeltaResp& r : unit) {
        r.Get<ifc::DeltaRespRec>()->Value.Metadata.BatchId = batch;
        r.Get<ifc::DeltaRespRec>()->Value.Metadata.BatchCount = n;
      }
      out.units.push_back(std::move(unit));
    } else {
      for (ifc::DeltaResp& r : unit) out.units.push_back({std::move(r)});
    }
    i += n;
  }
  return out;
}

// Three stores fold the same many branches, each a random part of them in
// random order over one or two exchanges, a local write of a row cutting
// in now and then; they write locally and pull from one another at
// random, and then every way until quiet. Every row ends the same on
// every store, and the sweeps stop making versions within a few. On some
// seeds store 1's application resolves its conflicts, always taking the
// local version or always the remote one; on some store 0's answers each
// with a value of its own; on some the relayed writes come from clocks
// ahead of the stores' (in 2106), so that local writes and resolutions are
// made over versions of later times.
TEST_F(RowFoldTest, ThreeStoresFoldingTheSameBranchesAgreeAndGoQuiet) {
  constexpr int kSeeds = 12, kRows = 4, kMaxBranches = 12, kSteps = 12;
  selectingResolver keepLocal(tsapi::ValueSelection::Local);
  selectingResolver takeRemote(tsapi::ValueSelection::Remote);
  selectingResolver ownValue(tsapi::ValueSelection::Other);
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(base::Sprintf("seed %d", seed));
    if (seed > 1) {
      ASSERT_NO_FATAL_FAILURE(Start());
    }
    if (seed % 3 != 0) {
      selectingResolver& app = seed % 3 == 1 ? keepLocal : takeRemote;
      in_[1]->svc->SetDbResolver(in_[1]->dbId, std::make_shared<ifc::CrStream>(app));
    }
    if (seed % 4 == 3) {
      in_[0]->svc->SetDbResolver(in_[0]->dbId, std::make_shared<ifc::CrStream>(ownValue));
    }
    std::mt19937_64 rng(seed);
    relayed r = RelayedBranches(rng, kRows, kMaxBranches, seed % 4 == 0 ? kLater : 0);
    // On every other seed, store 2 holds every row as an earlier build
    // stored it: a version graph without ranks.
    if (seed % 2 == 0) {
      for (int k = 0; k < kRows; ++k) Commit(2, {{Row(k), "old"}});
      Drain(2);
      for (int k = 0; k < kRows; ++k) testing::storeWithoutRanks(*in_[2], Row(k));
    }
    auto localWrite = [&](int i) {
      std::vector<std::pair<std::string, std::optional<std::string>>> ops;
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int j = 0; j < n; ++j) {
        // The same row may come twice: a key written twice in one
        // transaction.
        std::string k = Row(static_cast<int>(rng() % (kRows + 1)));
        if (rng() % 5 == 0) {
          ops.emplace_back(k, std::nullopt);
        } else {
          ops.emplace_back(k, base::Sprintf("s%d-%d", i, static_cast<uint64_t>(rng() % 1000)));
        }
      }
      Commit(i, ops);
    };
    for (int i = 0; i < kStores; ++i) {
      std::vector<std::vector<ifc::DeltaResp>> units = r.units;
      std::shuffle(units.begin(), units.end(), rng);
      units.resize(units.size() / 2 + rng() % (units.size() / 2 + 1));
      const size_t cut = rng() % (units.size() + 1);
      for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, units.size()}}) {
        std::vector<ifc::DeltaResp> items;
        for (size_t u = from; u < to; ++u)
          items.insert(items.end(), units[u].begin(), units[u].end());
        std::function<void()> meanwhile;
        if (rng() % 3 == 0) meanwhile = [&, i] { localWrite(i); };
        base::Error err = Relay(i, std::move(items), meanwhile);
        ASSERT_FALSE(err) << i << ": " << err.ToString();
        if (rng() % 2 == 0) Drain(i);
      }
    }
    for (int step = 0; step < kSteps; ++step) {
      const int to = static_cast<int>(rng() % kStores);
      switch (rng() % 3) {
        case 0:
          localWrite(to);
          if (rng() % 2 == 0) Drain(to);
          break;
        default: {
          const int from = (to + 1 + static_cast<int>(rng() % (kStores - 1))) % kStores;
          std::function<void()> meanwhile;
          if (rng() % 3 == 0) meanwhile = [&, to] { localWrite(to); };
          base::Error err = Pull(to, from, meanwhile);
          ASSERT_FALSE(err) << to << " from " << from << ": " << err.ToString();
        }
      }
    }
    std::string trace;
    const int sweeps = SettleAll(&trace);
    EXPECT_LE(sweeps, 4) << "versions/pending after each sweep:" << trace;
    const auto first = Rows(0);
    for (int i = 0; i < kStores; ++i) {
      EXPECT_EQ(Rows(i), first) << "store " << i;
      for (int k = 0; k <= kRows; ++k) {
        EXPECT_EQ(Disagreement(*in_[i], Row(k)), "") << "store " << i << ", " << Row(k);
      }
    }
  }
  keepLocal.Close();
  takeRemote.Close();
  ownValue.Close();
}

// Records of this store's own log that carry a batch id: by batch id, each
// record's row and whether it is a link, with the batch count it carries.
std::map<uint64_t, std::map<std::string, std::pair<bool, uint64_t>>> OwnBatched(instance& in) {
  std::map<uint64_t, std::map<std::string, std::pair<bool, uint64_t>>> out;
  std::string start = logPrefix();
  start.push_back(common::kKeyPartSep);
  std::shared_ptr<store::Stream> it =
      in.st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
  std::string k;
  while (it->Advance()) {
    base::Result<LocalLogRec> rec = getLogRecByKey(Ctx(), *in.st, it->Key(&k));
    EXPECT_TRUE(rec.ok()) << k;
    if (!rec.ok()) continue;
    const ifc::LogRecMetadata& m = rec->Metadata;
    if (m.Id != in.s->id() || m.BatchId == 0) continue;
    out[m.BatchId][m.ObjId] = {m.RecType == ifc::kLinkRec, m.BatchCount};
  }
  EXPECT_FALSE(it->Err());
  return out;
}

// An application answers the rows of one group together, each in its own
// way: some answers make a version, some a link, and some no record at all
// (a row only the peer changed, taken; a row only this store changed,
// kept). The group's records are made in the exchange's one transaction and
// share one batch id, links included; the batch's count is the number of
// answers, as every batch's is the size of what made it, not the number of
// records that carry its id (a local transaction's counts its reads too).
// Peers that receive them, holding the peer's batch or nothing, with or
// without a resolver of their own, or writing a row of the group that no
// answer recorded while they receive it (the whole group waits with it),
// end on the application's answers, and nothing stays pending.
TEST_F(RowFoldTest, AGroupAnsweredTogetherReachesEveryStoreWhole) {
  using sel = tsapi::ValueSelection;
  struct {
    const char* name;
    bool peerHoldsRemote;        // store 1 holds the peer's batch before it pulls
    std::optional<sel> peerApp;  // store 1's resolver; last writer wins without one
    bool receiverWrites;         // store 2 writes row 4 while it first pulls from store 0
  } cases[] = {
      {"a peer holding nothing", false, std::nullopt, false},
      {"a peer holding the remote batch, last writer wins", true, std::nullopt, false},
      {"a peer holding the remote batch, its application takes the remote", true, sel::Remote,
       false},
      {"a receiver writing a row the answers made no record of", false, std::nullopt, true},
  };
  // Each row: the application's answer, the remote write's time (none:
  // the peer did not write it), whether store 0 writes it, and the value
  // every store ends on.
  struct row {
    int k;
    sel answer;
    std::optional<int64_t> remoteTime;
    bool local;
    const char* want;
  };
  const row rows[] = {
      {0, sel::Local, 1, true, "l0"},             // a link: the local write is the later
      {1, sel::Remote, kLater, true, "r1"},       // a link: the remote write is the later
      {2, sel::Local, kLater, true, "l2"},        // a version over both: the local is earlier
      {3, sel::Remote, kLater, false, "r3"},      // no record: only the peer wrote it
      {4, sel::Local, std::nullopt, true, "l4"},  // no record: only this store wrote it
      {5, sel::Other, 1, true, "other"},          // a version of the application's own
      {6, sel::Remote, 1, true, "r6"},            // a version over both: the remote is earlier
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::map<std::string, sel> answers;
    std::vector<std::pair<std::string, std::optional<std::string>>> local;
    std::vector<ifc::DeltaResp> remote;
    for (const row& r : rows) {
      answers[common::StripFirstKeyPartOrDie(Row(r.k))] = r.answer;
      if (r.local) local.emplace_back(Row(r.k), base::Sprintf("l%d", r.k));
      if (r.remoteTime) {
        remote.push_back(
            First(801 + r.k, Row(r.k), base::Sprintf("r%d", r.k), *r.remoteTime, false, 801, 6));
      }
    }
    selectingResolver app(sel::Local, answers);
    in_[0]->svc->SetDbResolver(in_[0]->dbId, std::make_shared<ifc::CrStream>(app));
    std::optional<selectingResolver> peerApp;
    if (c.peerApp) {
      peerApp.emplace(*c.peerApp);
      in_[1]->svc->SetDbResolver(in_[1]->dbId, std::make_shared<ifc::CrStream>(*peerApp));
    }
    ASSERT_NO_FATAL_FAILURE(Commit(0, local));
    Drain(0);
    const auto before = OwnBatched(*in_[0]);
    ASSERT_EQ(before.size(), 1u);  // the local transaction's
    ASSERT_FALSE(Relay(0, remote));
    if (c.peerHoldsRemote) {
      ASSERT_FALSE(Relay(1, remote));
    }

    // One batch more, of the links and versions the answers made.
    auto made = OwnBatched(*in_[0]);
    for (const auto& [btid, _] : before) made.erase(btid);
    ASSERT_EQ(made.size(), 1u);
    const std::map<std::string, std::pair<bool, uint64_t>> wantMade = {{Row(0), {true, 7}},
                                                                       {Row(1), {true, 7}},
                                                                       {Row(2), {false, 7}},
                                                                       {Row(5), {false, 7}},
                                                                       {Row(6), {false, 7}}};
    EXPECT_EQ(made.begin()->second, wantMade);

    if (c.receiverWrites) {
      ASSERT_FALSE(Pull(2, 0, [&] { Commit(2, {{Row(4), "w4"}}); }));
      EXPECT_GT(Versions().second, 0u);  // the group waits for the watcher
    }
    std::string trace;
    EXPECT_LE(SettleAll(&trace), 3) << trace;
    for (int i = 0; i < kStores; ++i) {
      const auto got = Rows(i);
      for (const row& r : rows) {
        auto it = got.find(Row(r.k));
        ASSERT_NE(it, got.end()) << "store " << i << ", row " << r.k;
        // A write after the group's is resolved as any other.
        if (c.receiverWrites && r.k == 4) continue;
        EXPECT_EQ(it->second.first, r.want) << "store " << i << ", row " << r.k;
        EXPECT_EQ(Disagreement(*in_[i], Row(r.k)), "") << "store " << i << ", row " << r.k;
      }
      EXPECT_EQ(got, Rows(0)) << "store " << i;
    }
    app.Close();
    if (peerApp) peerApp->Close();
  }
}

// A row sent more first versions than one pass folds folds a share a pass,
// each share into what the last one folded, and is held back with its
// batch partner until the last: each pass makes at most maxFolds versions
// and commits (which wakes the store watcher, whose pass this is, into the
// next), the partner is seen with the row's whole batch or not at all,
// whatever comes between passes, and the row settles in at most
// ceil(n / maxFolds) + 1 passes, as stores that folded it in one pass hold
// it.
TEST_F(RowFoldTest, ARowOfMoreBranchesThanAPassFoldsSettlesOverPassesWithItsBatch) {
  constexpr int kBranches = 13;
  constexpr size_t kMaxFolds = 4;
  constexpr int kMaxPasses = (kBranches + kMaxFolds - 1) / kMaxFolds + 1;
  enum class between { nothing, writeRow, writeMate, cutExchange };
  const struct {
    const char* name;
    between what;
  } cases[] = {
      {"nothing between passes", between::nothing},
      {"the row written locally between passes", between::writeRow},
      {"the batch partner written locally between passes", between::writeMate},
      {"an exchange cut between passes", between::cutExchange},
  };
  const std::string row = Row(0), mate = Row(1);
  std::vector<ifc::DeltaResp> items;
  for (int b = 0; b < kBranches; ++b) {
    items.push_back(First(800 + b, row, base::Sprintf("b%02d", b), 1 + (b * 7) % kBranches, false,
                          b == 5 ? 91 : 0, b == 5 ? 2 : 1));
  }
  items.push_back(First(890, mate, "m0", 3, false, 91, 2));
  auto nodes = [&](const std::string& oid) {
    std::string start = common::JoinKeyParts({dagNodePrefix(), oid, ""});
    std::shared_ptr<store::Stream> it =
        in_[0]->st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
    size_t n = 0;
    while (it->Advance()) ++n;
    return n;
  };
  auto history = [&](const std::string& oid) {
    base::Result<std::string> head = getHead(Ctx(), *in_[0]->st, oid);
    return head.ok() ? testing::VersionsUnder(*in_[0], oid, *head) : std::set<std::string>();
  };
  // The store watcher's pass on store 0, which must not fail: whether it
  // committed, as the watcher hears it (commits are relayed to watchers
  // apart: one that committed is waited for).
  auto watcherPass = [&](bool expectCommit) {
    constexpr base::Duration kGiveUp = 30 * base::Second;
    auto [updates, cancel] = swatch::WatchUpdates(in_[0]->st);
    EXPECT_FALSE(applyPendingRows(Ctx(), *in_[0]->s, in_[0]->dbId, in_[0]->st, Caps()));
    bool committed = false;
    base::Select sel;
    sel.Recv(updates, [&](std::optional<bool>) { committed = true; });
    if (expectCommit) {
      sel.After(kGiveUp);
    } else {
      sel.Default();
    }
    std::move(sel).Run();
    cancel();
    return committed;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    maxFolds_ = kMaxFolds;
    ASSERT_FALSE(Relay(0, items));
    // The exchange's pass: the received versions, and at most its folds.
    EXPECT_LE(nodes(row), kBranches + kMaxFolds);
    int passes = 1;
    for (;;) {
      // The batch is seen whole or not at all: the partner waits with the
      // row, and holds m0 once the row holds b05.
      ASSERT_EQ(Pending(*in_[0], mate), Pending(*in_[0], row)) << "after pass " << passes;
      EXPECT_EQ(history(mate).contains("m0"), history(row).contains("b05"))
          << "after pass " << passes;
      if (!Pending(*in_[0], row)) break;
      ASSERT_LT(passes, kMaxPasses) << "the row has not settled";
      if (passes == 1) {
        switch (c.what) {
          case between::nothing:
            break;
          case between::writeRow:
          case between::writeMate:
            Commit(0, {{c.what == between::writeRow ? row : mate, "local"}});
            Drain(0);
            break;
          case between::cutExchange: {
            Commit(1, {{Row(2), "s1"}});
            Drain(1);
            const auto before = Everything(0);
            ASSERT_TRUE(PullCut(0, 1, 1));
            ASSERT_EQ(Everything(0), before) << "a cut exchange left something behind";
            break;
          }
        }
      }
      const size_t made = nodes(row);
      ++passes;
      EXPECT_TRUE(watcherPass(true))
          << "pass " << passes << " committed nothing: no pass follows it";
      // Its folds, and the link of the last under a local version.
      EXPECT_LE(nodes(row) - made, kMaxFolds + 1) << "pass " << passes;
    }
    EXPECT_FALSE(Pending(*in_[0], mate));
    for (int b = 0; b < kBranches; ++b) {
      EXPECT_TRUE(history(row).contains(base::Sprintf("b%02d", b))) << b;
    }
    EXPECT_EQ(Disagreement(*in_[0], row), "");
    // Settled: the next pass commits nothing.
    EXPECT_FALSE(watcherPass(false));
    // The other stores fold every branch in one pass, and all end equal.
    maxFolds_ = maxFoldsPerAttempt;
    for (int i = 1; i < kStores; ++i) ASSERT_FALSE(Relay(i, items)) << i;
    std::string trace;
    EXPECT_LE(SettleAll(&trace), 3) << trace;
    for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
  }
}

// Rows over the fold bound, tied to one another and to other rows by
// batches, taken by store 0 a share a pass while it writes, exchanges and
// takes more branches between passes; the others take the same branches in
// another order or in parts. At every read between passes every batch is
// seen whole or not at all, every row settles, and all end equal.
TEST_F(RowFoldTest, LongRowsTiedByBatchesSettleWholeOnEveryStore) {
  // Branch b of row `row`: its own device, a time (ties where `tie`), a
  // deletion where `del`, and a batch (0: none).
  struct branch {
    int row;
    int b;
    int64_t time;
    bool del;
    uint64_t batch;
  };
  enum class between {
    nothing,
    moreBranches,
    writeRow,
    writeRowUnwatched,
    writeDuringPass,  // by an exchange, once its stream is read
    pullPeer,
    cut,
  };
  struct testCase {
    const char* name;
    size_t maxFolds;
    std::vector<branch> stream;
    between what;
    bool mateBusy;  // a batch partner written locally, unwatched, before the stream
    std::optional<tsapi::ValueSelection> app = std::nullopt;  // store 0's resolver
    // The passes are exchanges with a peer that has nothing new (the
    // engine closed, its watcher gone), not the watcher's.
    bool byExchange = false;
    bool rowWritten = false;  // the long row written locally, and watched, before the stream
  };
  // n branches of row r, times distinct (or all `tie`), every `delEvery`th
  // deleting, the branches in `batched` in batch `batch`.
  auto rowOf = [](int r, int n, int64_t tie, int delEvery, std::map<int, uint64_t> batched) {
    std::vector<branch> out;
    for (int b = 0; b < n; ++b) {
      const int64_t t = tie != 0 ? tie : 1 + (b * 7) % n;
      const bool del = delEvery != 0 && b % delEvery == delEvery - 1;
      const auto it = batched.find(b);
      out.push_back({r, b, t, del, it == batched.end() ? 0 : it->second});
    }
    return out;
  };
  auto cat = [](std::initializer_list<std::vector<branch>> parts) {
    std::vector<branch> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<testCase> cases = {
      {"two long rows in one batch", 2,
       cat({rowOf(0, 7, 0, 0, {{3, 91}}), rowOf(1, 7, 0, 0, {{5, 91}})}), between::nothing, false},
      {"three long rows of several lengths in one batch, by exchanges", 1,
       cat({rowOf(0, 3, 0, 1, {{2, 91}}), rowOf(1, 9, 0, 0, {{0, 91}}),
            rowOf(2, 5, 6, 0, {{4, 91}})}),
       between::nothing, false, std::nullopt, true},
      {"the row written during passes", 2,
       cat({rowOf(0, 9, 0, 0, {{3, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::writeDuringPass,
       false, std::nullopt, true},
      {"branches beside a local version, later than it", 2,
       cat({rowOf(0, 8, kLater, 3, {{3, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::nothing,
       false, std::nullopt, false, true},
      {"branches beside a local version, the row written between passes", 3,
       cat({rowOf(0, 10, 0, 0, {{3, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::writeRow, false,
       std::nullopt, false, true},
      {"more branches between passes, by exchanges", 2,
       cat({rowOf(0, 7, 0, 0, {{2, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::moreBranches,
       false, std::nullopt, true},
      {"the row written between passes, by exchanges", 3,
       cat({rowOf(0, 9, 0, 3, {{2, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::writeRow, false,
       std::nullopt, true},
      {"a chain of batches through two long rows", 3,
       cat({rowOf(0, 9, 0, 0, {{1, 91}}), rowOf(1, 8, 0, 0, {{7, 91}, {0, 92}}),
            rowOf(2, 1, 0, 0, {{0, 92}})}),
       between::nothing, false},
      {"ties and deletions", 3, cat({rowOf(0, 11, 9, 3, {{4, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}),
       between::nothing, false},
      {"one fold a pass", 1, cat({rowOf(0, 6, 0, 2, {{5, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}),
       between::nothing, false},
      {"one branch over the bound", 4,
       cat({rowOf(0, 5, 7, 0, {{0, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::nothing, false},
      {"two branches over the bound", 4,
       cat({rowOf(0, 6, 0, 0, {{5, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::nothing, false},
      {"more branches between passes", 2,
       cat({rowOf(0, 7, 4, 0, {{2, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::moreBranches,
       false},
      {"the row written between passes", 2,
       cat({rowOf(0, 8, 0, 0, {{6, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::writeRow, false},
      {"the row written between passes, the application keeping it", 2,
       cat({rowOf(0, 8, 0, 2, {{6, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::writeRow, false,
       tsapi::ValueSelection::Local},
      {"the row written between passes, the application taking the folds", 3,
       cat({rowOf(0, 9, 0, 0, {{6, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::writeRow, false,
       tsapi::ValueSelection::Remote},
      {"the row written between passes, the application writing its own", 2,
       cat({rowOf(0, 7, 5, 0, {{2, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::writeRow, false,
       tsapi::ValueSelection::Other},
      {"a peer's exchange between passes, the application taking the folds", 2,
       cat({rowOf(0, 8, 0, 0, {{1, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::pullPeer, false,
       tsapi::ValueSelection::Remote},
      {"the row written unwatched between passes", 2,
       cat({rowOf(0, 8, 0, 4, {{6, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}),
       between::writeRowUnwatched, false},
      {"a peer's exchange between passes", 2,
       cat({rowOf(0, 8, 3, 0, {{1, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::pullPeer, false},
      {"an exchange cut between passes", 2,
       cat({rowOf(0, 8, 0, 0, {{1, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::cut, false},
      {"the batch partner pending for a local write", 2,
       cat({rowOf(0, 8, 0, 0, {{1, 91}}), rowOf(1, 1, 0, 0, {{0, 91}})}), between::nothing, true},
  };
  auto vers = [](const branch& b) { return base::Sprintf("r%db%02d", b.row, b.b); };
  auto items = [&](const std::vector<branch>& stream) {
    std::map<uint64_t, uint64_t> count;
    for (const branch& b : stream) ++count[b.batch];
    std::vector<ifc::DeltaResp> out;
    for (const branch& b : stream) {
      out.push_back(First(1000 + 100 * b.row + b.b, Row(b.row), vers(b), b.time, b.del, b.batch,
                          b.batch == 0 ? 1 : count[b.batch]));
    }
    return out;
  };
  // Every batch of the stream on store i: all its versions in their rows'
  // histories, or none.
  auto whole = [&](int i, const std::vector<branch>& stream) {
    std::map<uint64_t, std::pair<int, int>> seen;  // batch: held, not held
    for (const branch& b : stream) {
      if (b.batch == 0) continue;
      base::Result<std::string> head = getHead(Ctx(), *in_[i]->st, Row(b.row));
      const bool held =
          head.ok() && testing::VersionsUnder(*in_[i], Row(b.row), *head).contains(vers(b));
      ++(held ? seen[b.batch].first : seen[b.batch].second);
    }
    std::string out;
    for (const auto& [batch, n] : seen) {
      if (n.first != 0 && n.second != 0) out += base::Sprintf(" batch %d in part", batch);
    }
    return out;
  };
  auto anyPending = [&](int i, const std::vector<branch>& stream) {
    for (const branch& b : stream) {
      if (Pending(*in_[i], Row(b.row))) return true;
    }
    return false;
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    maxFolds_ = c.maxFolds;
    std::optional<selectingResolver> app;
    if (c.app) {
      app.emplace(*c.app);
      in_[0]->svc->SetDbResolver(in_[0]->dbId, std::make_shared<ifc::CrStream>(*app));
    }
    std::vector<branch> stream = c.stream;
    if (c.mateBusy) Commit(0, {{Row(1), "busy"}});
    if (c.rowWritten) {
      Commit(0, {{Row(0), "before"}});
      Drain(0);
    }
    ASSERT_FALSE(Relay(0, items(stream)));
    EXPECT_EQ(whole(0, stream), "") << "after the exchange";
    if (c.mateBusy) {
      ASSERT_TRUE(Pending(*in_[0], Row(0)));
      Drain(0);
    }
    size_t longest = 0;
    for (const branch& b : stream) longest = std::max<size_t>(longest, b.b + 1);
    const int maxPasses = static_cast<int>(2 * (longest / c.maxFolds + 2));
    int passes = 0;
    while (anyPending(0, stream)) {
      ASSERT_LT(++passes, maxPasses) << "never settles";
      switch (c.what) {
        case between::nothing:
          break;
        case between::moreBranches:
          if (passes <= 2) {
            std::vector<branch> more;
            for (int b = 0; b < 3; ++b) {
              more.push_back({0, 50 + 10 * passes + b, 4, b == 1, b == 2 ? 95u + passes : 0});
            }
            more.push_back({5, passes, 4, false, 95u + passes});
            stream.insert(stream.end(), more.begin(), more.end());
            ASSERT_FALSE(Relay(0, items(more)));
            EXPECT_EQ(whole(0, stream), "") << "after more, pass " << passes;
          }
          break;
        case between::writeDuringPass:
          break;
        case between::writeRow:
          Commit(0, {{Row(0), base::Sprintf("local%d", passes)}});
          Drain(0);
          break;
        case between::writeRowUnwatched:
          if (passes <= 2) {
            Commit(0, {{Row(0), base::Sprintf("local%d", passes)}});
            EXPECT_FALSE(applyPendingRows(Ctx(), *in_[0]->s, in_[0]->dbId, in_[0]->st, Caps()));
            EXPECT_EQ(whole(0, stream), "") << "unwatched, pass " << passes;
            Drain(0);
          }
          break;
        case between::pullPeer:
          // Store 1 takes what store 0 holds so far, folds and sends it back.
          ASSERT_FALSE(Pull(1, 0));
          EXPECT_EQ(whole(1, stream), "") << "store 1, pass " << passes;
          ASSERT_FALSE(Pull(0, 1));
          break;
        case between::cut:
          Commit(1, {{Row(40 + passes), "s"}});
          Drain(1);
          for (size_t at = 0; at < 4; ++at) (void)PullCut(0, 1, at);
          break;
      }
      EXPECT_EQ(whole(0, stream), "") << "before pass " << passes;
      if (c.what == between::writeDuringPass && passes <= 2) {
        ASSERT_FALSE(Pull(0, 2, [&] { Commit(0, {{Row(0), base::Sprintf("during%d", passes)}}); }));
        EXPECT_EQ(whole(0, stream), "") << "written during pass " << passes;
        Drain(0);
      } else if (c.byExchange) {
        ASSERT_FALSE(Pull(0, 2));
      } else {
        EXPECT_FALSE(applyPendingRows(Ctx(), *in_[0]->s, in_[0]->dbId, in_[0]->st, Caps()));
      }
      EXPECT_EQ(whole(0, stream), "") << "after pass " << passes;
    }
    for (const branch& b : stream) {
      EXPECT_EQ(Disagreement(*in_[0], Row(b.row)), "") << b.row;
    }
    // Settled: a pass commits nothing.
    {
      auto [updates, cancel] = swatch::WatchUpdates(in_[0]->st);
      EXPECT_FALSE(applyPendingRows(Ctx(), *in_[0]->s, in_[0]->dbId, in_[0]->st, Caps()));
      bool committed = false;
      base::Select().Recv(updates, [&](std::optional<bool>) { committed = true; }).Default().Run();
      cancel();
      EXPECT_FALSE(committed) << "a pass after the rows settled";
    }
    // Folded a share a pass, the rows end as one pass folds them.
    const bool localWrites = c.mateBusy || c.app || c.rowWritten || c.what == between::writeRow ||
                             c.what == between::writeDuringPass ||
                             c.what == between::writeRowUnwatched || c.what == between::pullPeer;
    // The others take the stream backwards, and in two parts (a batch kept
    // in one: its count does not hold back a part of it across streams).
    std::vector<branch> back(stream.rbegin(), stream.rend());
    maxFolds_ = maxFoldsPerAttempt;
    ASSERT_FALSE(Relay(1, items(back)));
    EXPECT_EQ(whole(1, stream), "");
    if (!localWrites) {
      for (const auto& [row, value] : Rows(1)) EXPECT_EQ(Rows(0)[row].first, value.first) << row;
    }
    maxFolds_ = c.maxFolds;
    std::vector<branch> part[2];
    for (size_t k = 0; k < stream.size(); ++k) {
      part[stream[k].batch == 0 && k % 2 == 0 ? 0 : 1].push_back(stream[k]);
    }
    for (const std::vector<branch>& p : part) {
      ASSERT_FALSE(Relay(2, items(p)));
      EXPECT_EQ(whole(2, stream), "");
    }
    std::string trace;
    EXPECT_LE(SettleAll(&trace), 4) << trace;
    for (int i = 0; i < kStores; ++i) {
      EXPECT_FALSE(anyPending(i, stream)) << "store " << i;
      EXPECT_EQ(whole(i, stream), "") << "store " << i;
      for (const branch& b : stream) {
        base::Result<std::string> head = getHead(Ctx(), *in_[i]->st, Row(b.row));
        ASSERT_TRUE(head.ok()) << i;
        EXPECT_TRUE(testing::VersionsUnder(*in_[i], Row(b.row), *head).contains(vers(b)))
            << "store " << i << " lost " << vers(b);
      }
    }
    for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
    if (app) app->Close();
  }
}

// A store pulls a long row from a peer that is itself folding it over
// passes, over streams cut after every count of items, the peer passing
// between the cuts: whatever either store holds at any read, the row's
// batch is whole or absent, and both settle on the same rows.
TEST_F(RowFoldTest, ALongRowPulledOverStreamsCutAtEveryPointKeepsItsBatchWhole) {
  constexpr int kBranches = 9;
  const std::string row = Row(0), mate = Row(1);
  for (size_t maxFolds : {1, 2, 3}) {
    SCOPED_TRACE(base::Sprintf("%d folds a pass", static_cast<uint64_t>(maxFolds)));
    ASSERT_NO_FATAL_FAILURE(Start());
    maxFolds_ = maxFolds;
    std::vector<ifc::DeltaResp> items;
    for (int b = 0; b < kBranches; ++b) {
      items.push_back(First(1100 + b, row, base::Sprintf("c%02d", b), 1 + (b * 5) % kBranches,
                            b == 4, b == 6 ? 93 : 0, b == 6 ? 2 : 1));
    }
    items.push_back(First(1190, mate, "m0", 2, false, 93, 2));
    ASSERT_FALSE(Relay(1, items));
    auto whole = [&](int i) {
      auto holds = [&](const std::string& oid, const std::string& v) {
        base::Result<std::string> head = getHead(Ctx(), *in_[i]->st, oid);
        return head.ok() && testing::VersionsUnder(*in_[i], oid, *head).contains(v);
      };
      return holds(row, "c06") == holds(mate, "m0");
    };
    bool done = false;
    for (size_t at = 0; !done; ++at) {
      ASSERT_LT(at, 200u) << "the stream never ends";
      done = !PullCut(0, 1, at);
      EXPECT_TRUE(whole(0)) << "store 0, cut after " << at;
      if (at % 2 == 1) {
        EXPECT_FALSE(applyPendingRows(Ctx(), *in_[1]->s, in_[1]->dbId, in_[1]->st, Caps()));
        EXPECT_TRUE(whole(1)) << "store 1, after " << at;
      }
    }
    for (int pass = 0; Pending(*in_[0], row) || Pending(*in_[1], row); ++pass) {
      ASSERT_LT(pass, 2 * kBranches) << "never settles";
      for (int i : {0, 1}) {
        EXPECT_FALSE(applyPendingRows(Ctx(), *in_[i]->s, in_[i]->dbId, in_[i]->st, Caps()));
        EXPECT_TRUE(whole(i)) << "store " << i << ", pass " << pass;
      }
    }
    std::string trace;
    EXPECT_LE(SettleAll(&trace), 4) << trace;
    for (int i = 0; i < kStores; ++i) {
      EXPECT_TRUE(whole(i)) << i;
      EXPECT_FALSE(Pending(*in_[i], row)) << i;
    }
    for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
  }
}

// The bound holds for an attempt, not for each row of it: a stream of many
// rows, each with as many branches as one attempt folds, would otherwise
// be folded whole in one attempt, the memory the bound is there to cap. Each
// pass makes at most the bound's folds, whatever the rows and their
// batches, and the rows settle, whole, as one pass folds them.
TEST_F(RowFoldTest, APassMakesAtMostTheBoundsFoldsAcrossRows) {
  struct testCase {
    const char* name;
    size_t maxFolds;
    std::vector<int> branches;                        // of each row
    std::map<std::pair<int, int>, uint64_t> batched;  // (row, branch): batch
  };
  const testCase cases[] = {
      {"six rows at the bound", 2, {3, 3, 3, 3, 3, 3}, {}},
      {"rows that fit alone but not together, in one batch",
       2,
       {3, 3, 3},
       {{{0, 0}, 91}, {{1, 2}, 91}, {{2, 1}, 91}}},
      {"a long row among rows at the bound", 3, {10, 4, 4, 2}, {{{0, 1}, 92}, {{3, 0}, 92}}},
      {"many rows of two branches", 1, {2, 2, 2, 2, 2}, {{{1, 0}, 93}, {{4, 1}, 93}}},
      {"two rows of two branches, all four in one batch, one fold a pass",
       1,
       {2, 2},
       {{{0, 0}, 94}, {{0, 1}, 94}, {{1, 0}, 94}, {{1, 1}, 94}}},
      {"a long row tied to a short one whose share alone is past the bound",
       1,
       {2, 6},
       {{{0, 1}, 95}, {{1, 4}, 95}}},
  };
  auto nodes = [&](int i) { return Nodes(i); };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    maxFolds_ = c.maxFolds;
    std::map<uint64_t, uint64_t> count;
    for (const auto& [at, batch] : c.batched) ++count[batch];
    std::vector<ifc::DeltaResp> items;
    std::vector<std::pair<std::string, std::string>> batchedVersions;
    size_t received = 0;
    for (int r = 0; r < static_cast<int>(c.branches.size()); ++r) {
      for (int b = 0; b < c.branches[r]; ++b) {
        const std::string v = base::Sprintf("r%db%02d", r, b);
        auto batch = c.batched.find({r, b});
        const uint64_t id = batch == c.batched.end() ? 0 : batch->second;
        items.push_back(First(1200 + 20 * r + b, Row(r), v, 1 + (b * 3 + r) % 5, b == 1, id,
                              id == 0 ? 1 : count[id]));
        if (id != 0) batchedVersions.emplace_back(Row(r), v);
        ++received;
      }
    }
    // The batch of the stream, all of it in its rows' histories or none.
    auto whole = [&] {
      size_t held = 0;
      for (const auto& [oid, v] : batchedVersions) {
        base::Result<std::string> head = getHead(Ctx(), *in_[0]->st, oid);
        held += head.ok() && testing::VersionsUnder(*in_[0], oid, *head).contains(v);
      }
      return held == 0 || held == batchedVersions.size();
    };
    const size_t before = nodes(0);
    ASSERT_FALSE(Relay(0, items));
    EXPECT_LE(nodes(0) - before, received + c.maxFolds) << "the exchange's pass";
    EXPECT_TRUE(whole()) << "after the exchange";
    auto anyPending = [&] {
      for (size_t r = 0; r < c.branches.size(); ++r) {
        if (Pending(*in_[0], Row(static_cast<int>(r)))) return true;
      }
      return false;
    };
    for (int pass = 1; anyPending(); ++pass) {
      ASSERT_LT(pass, static_cast<int>(received)) << "never settles";
      const size_t made = nodes(0);
      EXPECT_FALSE(applyPendingRows(Ctx(), *in_[0]->s, in_[0]->dbId, in_[0]->st, Caps()));
      EXPECT_LE(nodes(0) - made, c.maxFolds) << "pass " << pass;
      EXPECT_TRUE(whole()) << "after pass " << pass;
    }
    maxFolds_ = maxFoldsPerAttempt;
    ASSERT_FALSE(Relay(1, items));
    EXPECT_EQ(Rows(1), [&] {
      auto rows = Rows(0);
      for (auto& [row, value] : rows) value.second = Rows(1)[row].second;
      return rows;
    }()) << "folded over passes, the rows end as in one pass";
    std::string trace;
    EXPECT_LE(SettleAll(&trace), 4) << trace;
    for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
  }
}

// An attempt that folded a share of a row and lost its commit to a local
// write folds the share again, not a share more: the retry stays within
// the bound, and the row settles whole over later passes.
TEST_F(RowFoldTest, ARetryAfterALostCommitFoldsTheSameShare) {
  ASSERT_NO_FATAL_FAILURE(Start());
  maxFolds_ = 1;
  constexpr int kBranches = 6;
  std::vector<ifc::DeltaResp> items;
  for (int b = 0; b < kBranches; ++b) {
    items.push_back(First(1400 + b, Row(0), base::Sprintf("r0b%02d", b), 1 + b, b == 1));
  }
  items.push_back(First(1420, Row(1), "r1b00", 1, false));
  for (int b = 0; b < 3; ++b) {
    items.push_back(First(1430 + b, Row(2), base::Sprintf("r2b%02d", b), 2 + b, false));
  }
  ifc::GenVector gv;
  for (const ifc::DeltaResp& item : items) gv[item.Get<ifc::DeltaRespRec>()->Value.Metadata.Id] = 1;
  items.emplace_back(ifc::DeltaRespGvs{{{kPfxC, gv}}});
  base::Result<initiationConfig> cfg = Config(0, in_[1]->s->name());
  ASSERT_TRUE(cfg.ok());
  int attempts = 0;
  cfg->beforeCommit = [&](int) {
    if (attempts++ == 0) Commit(0, {{Row(1), "local"}});
  };
  const size_t before = Nodes(0);
  ASSERT_FALSE(getDeltas(Ctx(), *cfg, false, testing::itemsOpener(items)));
  EXPECT_EQ(attempts, 2);
  EXPECT_LE(Nodes(0) - before, kBranches + 4 + maxFolds_) << "the exchange's pass";
  EXPECT_TRUE(Pending(*in_[0], Row(0)));
  Drain(0);
  auto anyPending = [&] {
    for (int r : {0, 1, 2}) {
      if (Pending(*in_[0], Row(r))) return true;
    }
    return false;
  };
  for (int pass = 1; anyPending(); ++pass) {
    ASSERT_LT(pass, kBranches + 4) << "never settles";
    const size_t made = Nodes(0);
    EXPECT_FALSE(applyPendingRows(Ctx(), *in_[0]->s, in_[0]->dbId, in_[0]->st, Caps()));
    // The bound's folds, and the version that puts the local write over
    // what it raced.
    EXPECT_LE(Nodes(0) - made, maxFolds_ + 1) << "pass " << pass;
  }
  maxFolds_ = maxFoldsPerAttempt;
  std::string trace;
  EXPECT_LE(SettleAll(&trace), 4) << trace;
  for (int i = 0; i < kStores; ++i) {
    for (int r : {0, 1, 2}) EXPECT_FALSE(Pending(*in_[i], Row(r))) << i;
  }
  for (int i = 1; i < kStores; ++i) EXPECT_EQ(Rows(i), Rows(0)) << "store " << i;
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
