#include "x/ref/services/tidestore/store/watchable/watchable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/go.h"
#include "base/hex.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/waitgroup.h"
#include "x/ref/services/tidestore/store/memstore/memstore.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable_internal.h"
#include "y42/ydl/native.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::store::watchable {
namespace {

namespace yerror = ::y42::yerror;
using testutil::ExpectErr;
using testutil::Pairs;
using testutil::ScanAll;

const std::string S = "\xfe";

class FakeClock final : public Clock {
 public:
  base::Result<base::Time> Now() override {
    if (fail) return base::NewError("clock broken");
    return base::FromUnixNano(nanos);
  }
  bool fail = false;
  int64_t nanos = 1000;
};

Options DbOptions() { return Options{std::vector<std::string>{"c", "r"}}; }

class WatchableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    inner_ = transactions::Wrap(memstore::New());
    auto st = Wrap(inner_, &clock_, DbOptions());
    ASSERT_TRUE(st.ok());
    st_ = *st;
  }
  void TearDown() override { st_->Close().IgnoreError(); }

  // The entries of every committed batch from the start of the log.
  std::vector<std::vector<LogEntry>> ReadAll() {
    std::vector<std::vector<LogEntry>> batches;
    std::string marker = MakeResumeMarker(0);
    for (;;) {
      base::Result<LogBatch> b = ReadBatchFromLog(*st_, marker);
      EXPECT_TRUE(b.ok()) << b.error().ToString();
      if (!b.ok() || b->Entries.empty()) return batches;
      marker = b->Next;
      batches.push_back(std::move(b->Entries));
    }
  }

  FakeClock clock_;
  std::shared_ptr<store::Store> inner_;
  std::shared_ptr<Store> st_;
};

template <typename T>
T OpOf(const LogEntry& e) {
  base::Any any;
  EXPECT_FALSE(e.Op.ToValue(&any));
  const T* op = any.Get<T>();
  EXPECT_NE(op, nullptr) << base::Sprintf("%T", any);
  return op ? *op : T{};
}

TEST_F(WatchableTest, ManagedKeysAndRanges) {
  EXPECT_TRUE(st_->managesKey("r" + S + "x"));
  EXPECT_TRUE(st_->managesKey("rx"));
  EXPECT_TRUE(st_->managesKey("c" + S + "C" + S));
  EXPECT_FALSE(st_->managesKey("v" + S + "r"));
  EXPECT_FALSE(st_->managesKey(""));
  EXPECT_TRUE(st_->managesRange("r" + S, "r\xff"));
  EXPECT_FALSE(st_->managesRange("a", "b"));
  EXPECT_TRUE(st_->managesRange("r" + S + "a", ""));  // no upper bound
  EXPECT_FALSE(st_->managesRange("", ""));
  EXPECT_DEATH(st_->managesRange("q", "s"), "partial overlap: \"r\" \"q\" \"s\"");

  Store all(inner_, &clock_, Options{}, 0);
  EXPECT_TRUE(all.managesKey("anything"));
  Store none(inner_, &clock_, Options{std::vector<std::string>{}}, 0);
  EXPECT_FALSE(none.managesKey("r"));
  EXPECT_FALSE(none.managesRange("a", "z"));
}

TEST_F(WatchableTest, VersionedLayout) {
  const std::string k = "r" + S + "C" + S + "k";
  ASSERT_FALSE(st_->Put(k, "v1"));
  ASSERT_FALSE(st_->Put(k, "v2"));
  std::string v;
  ASSERT_FALSE(st_->Get(k, &v));
  EXPECT_EQ(v, "v2");
  std::string version;
  ASSERT_FALSE(inner_->Get("v" + S + k, &version));
  ExpectErr(inner_->Get(k, &v), ErrUnknownKey.ID, "");
  // Both versioned values stay.
  Pairs under = ScanAll(*inner_, k + S, k + "\xff");
  EXPECT_EQ(under.size(), 2u);

  ASSERT_FALSE(st_->Delete(k));
  ExpectErr(st_->Get(k, &v), ErrUnknownKey.ID, "v" + S + k);
  EXPECT_EQ(ScanAll(*inner_, k + S, k + "\xff").size(), 2u);
  EXPECT_EQ(ScanAll(*st_, "r" + S, "r\xff"), Pairs{});

  // Unmanaged keys pass through, unversioned.
  ASSERT_FALSE(st_->Put("s", "plain"));
  ASSERT_FALSE(inner_->Get("s", &v));
  EXPECT_EQ(v, "plain");
}

TEST_F(WatchableTest, VersionedScanFromOneSnapshot) {
  for (const char* r : {"a", "b", "c"}) ASSERT_FALSE(st_->Put("r" + S + r, r));
  std::shared_ptr<Stream> s = st_->Scan("r" + S, "r\xff");
  ASSERT_FALSE(st_->Put("r" + S + "b", "changed"));
  ASSERT_FALSE(st_->Put("r" + S + "d", "new"));
  EXPECT_EQ(testutil::Drain(*s),
            (Pairs{{"r" + S + "a", "a"}, {"r" + S + "b", "b"}, {"r" + S + "c", "c"}}));
  // An empty limit reaches to the end.
  EXPECT_EQ(ScanAll(*st_, "r" + S + "c", "").size(), 2u);
}

// A versioned scan through a snapshot walks the values in key order beside
// the version records: old versions lie between them in any number and on
// either side, a key that is a prefix of another has its values after the
// other's, deleted keys leave values behind. Every way of scanning yields
// what point reads give.
void CheckScanAmongOldVersions(const std::shared_ptr<Store>& st) {
  const std::string p = "r" + S;
  std::map<std::string, std::string> want;
  int n = 0;
  auto put = [&](const std::string& k, int versions) {
    for (int i = 0; i < versions; ++i) {
      std::string v = base::Sprintf("%s#%d", k, n++);
      ASSERT_FALSE(st->Put(k, v));
      want[k] = v;
    }
  };
  for (int i = 0; i < 30; ++i) put(p + base::Sprintf("k%02d", i), 1 + (i * 7) % 13);
  for (const std::string& k : {p + "ab", p + "ab\x01", p + "ab\xfe", p + "ab\xff", p + "a"}) {
    put(k, 3);
  }
  for (int i : {3, 4, 17, 29}) {
    std::string k = p + base::Sprintf("k%02d", i);
    ASSERT_FALSE(st->Delete(k));
    want.erase(k);
  }
  Pairs all(want.begin(), want.end());
  for (const auto& [k, v] : all) {
    std::string got;
    ASSERT_FALSE(st->Get(k, &got));
    EXPECT_EQ(got, v);
  }
  EXPECT_EQ(ScanAll(*st, p, "r\xff"), all);
  EXPECT_EQ(ScanAll(*st, p + "k10", p + "k20"),
            Pairs(want.lower_bound(p + "k10"), want.lower_bound(p + "k20")));
  std::shared_ptr<store::Snapshot> sn = st->NewSnapshot();
  EXPECT_EQ(ScanAll(*sn, p, "r\xff"), all);
  ASSERT_FALSE(sn->Abort());
  std::shared_ptr<store::Transaction> tx = st->NewTransaction();
  EXPECT_EQ(ScanAll(*tx, p, "r\xff"), all);
  ASSERT_FALSE(tx->Abort());

  // A pair staged before a cancel stays readable, value included.
  std::shared_ptr<Stream> s = st->Scan(p, "r\xff");
  ASSERT_TRUE(s->Advance() && s->Advance());
  s->Cancel();
  std::string kb, vb;
  EXPECT_EQ(s->Key(&kb), all[1].first);
  EXPECT_EQ(s->Value(&vb), all[1].second);
  EXPECT_FALSE(s->Advance());
  ExpectErr(s->Err(), yerror::ErrCanceled.ID, "canceled stream");
}

TEST_F(WatchableTest, VersionedScanAmongOldVersions) { CheckScanAmongOldVersions(st_); }

// Runs check on a watchable store over a fresh leveldb engine.
void OnLeveldb(void (*check)(const std::shared_ptr<Store>&)) {
  Init();
  std::string dir = testutil::TempDir();
  auto inner = util::OpenStore("leveldb", dir + "/db", {.CreateIfMissing = true});
  ASSERT_TRUE(inner.ok()) << inner.error().ToString();
  auto st = Wrap(*inner, nullptr, DbOptions());
  ASSERT_TRUE(st.ok());
  check(*st);
  ASSERT_FALSE((*st)->Close());
  std::filesystem::remove_all(dir);
}

TEST(WatchableLeveldbTest, VersionedScanAmongOldVersions) { OnLeveldb(CheckScanAmongOldVersions); }

// A scan cancelled from another thread while it is being read stops there:
// every pair it gave before is the store's, in order, and it ends with
// "canceled stream" unless it had given every pair first. In even rounds
// the reader waits for the cancel at a set row and then ends at once; in odd
// ones the cancel races the reader's steps through both inner streams,
// which take no lock of the scan's.
void CheckScanCancelledFromAnotherThread(const std::shared_ptr<Store>& st) {
  const std::string p = "r" + S;
  Pairs all;
  std::shared_ptr<store::Transaction> tx = st->NewTransaction();
  for (int i = 0; i < 2000; ++i) {
    all.emplace_back(p + base::Sprintf("k%05d", i), base::Sprintf("v%d", i));
    ASSERT_FALSE(tx->Put(all.back().first, all.back().second));
  }
  ASSERT_FALSE(tx->Commit());
  for (int round = 0; round < 20; ++round) {
    const size_t at = static_cast<size_t>(round) * 90;
    const bool waits = round % 2 == 0;
    std::shared_ptr<Stream> s = st->Scan(p, "r\xff");
    std::atomic<size_t> read{0};
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
      while (read.load() < at) std::this_thread::yield();
      s->Cancel();
      cancelled.store(true);
    });
    size_t n = 0;
    std::string kb, vb;
    for (;;) {
      if (waits && n == at) {
        while (!cancelled.load()) std::this_thread::yield();
      }
      if (!s->Advance()) break;
      if (n >= all.size()) {
        ADD_FAILURE() << "more pairs than rows";
        break;
      }
      EXPECT_EQ(s->Key(&kb), all[n].first);
      EXPECT_EQ(s->Value(&vb), all[n].second);
      read.store(++n);
    }
    read.store(SIZE_MAX);  // lets the canceller go should the scan end short
    canceller.join();
    if (waits) {
      EXPECT_EQ(n, at) << "round " << round;
    }
    if (n < all.size() || s->Err()) ExpectErr(s->Err(), yerror::ErrCanceled.ID, "canceled stream");
    EXPECT_FALSE(s->Advance());
  }
}

TEST_F(WatchableTest, ScanCancelledFromAnotherThread) { CheckScanCancelledFromAnotherThread(st_); }

TEST(WatchableLeveldbTest, ScanCancelledFromAnotherThread) {
  OnLeveldb(CheckScanCancelledFromAnotherThread);
}

// The value stream's bound: no value of a key in range, at any version, at
// or above it, but those of keys that are proper prefixes of the limit
// (which are read by point reads).
TEST(ValueScanLimitTest, CoversTheValuesOfTheRange) {
  using Prefixes = std::optional<std::vector<std::string>>;
  const Prefixes db = DbOptions().ManagedPrefixes;
  const std::string p = "r" + S;
  const std::string zero(1, '\0');
  struct Case {
    const char* name;
    std::string start, limit;
    Prefixes prefixes;
    std::string want;
  };
  const Case cases[] = {
      {"plain", p + "a", p + "b", db, p + "b"},
      {"limits differ in a later byte", p + "00000023", p + "00000123", db, p + "00000123"},
      {"end of a prefix", p, "r\xff", db, "r\xff"},
      {"end of the managed range", p + "x", "s", db, "s"},
      {"limit extends a key", p + "a", p + "ab", db, p + "ab"},
      {"limit extends a key by the separator", p + "a", p + "a" + S + "b", db, p + "a" + S + "b"},
      {"0xff bytes", p + "a", p + "a\xff\xff" + "b", db, p + "a\xff\xff" + "b"},
      {"zero bytes", p + "a" + zero, p + "a" + zero + zero, db, p + "a" + zero + zero},
      {"empty limit", p + "a", "", db, "s"},
      {"empty limit, all managed", p + "a", "", std::nullopt, ""},
      {"empty limit, a 0xff prefix", p + "a", "", Prefixes{{"r", "\xff\xff"}}, ""},
      {"empty limit, prefix ends in 0xff", "r\xff", "", Prefixes{{"r\xff"}}, "s"},
  };
  const std::string versions[] = {"0", "7fffffffffffffff", "ffffffffffffffffff", "\xff\xff\xff"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bound = internal::valueScanLimit(c.limit, c.prefixes);
    EXPECT_EQ(bound, c.want);
    if (bound.empty()) continue;
    // Keys at the edges: the start, the limit's neighbours below, keys that
    // extend a prefix of the limit.
    std::vector<std::string> keys = {c.start, c.start + "\xff\xff\xff", "r\xfe\xff\xff"};
    std::string edge = c.limit.empty() ? std::string("r\xff\xff") : c.limit;
    for (size_t n = 0; n <= edge.size(); ++n) {
      std::string q = edge.substr(0, n);
      for (const std::string& tail : {std::string(), S + "zz", zero, std::string("\xff")}) {
        keys.push_back(q + tail);
      }
      if (n > 0 && q.back() != '\0') {
        keys.push_back(q.substr(0, n - 1) + static_cast<char>(q.back() - 1) + "\xff\xff\xff");
      }
    }
    for (const std::string& k : keys) {
      bool managed =
          !c.prefixes || std::any_of(c.prefixes->begin(), c.prefixes->end(),
                                     [&](const std::string& x) { return k.starts_with(x); });
      if (k < c.start || (!c.limit.empty() && (k >= c.limit || c.limit.starts_with(k))) ||
          !managed) {
        continue;
      }
      for (const std::string& v : versions) {
        EXPECT_LT(internal::makeAtVersionKey(k, v), bound) << base::Sprintf("%q at %q", k, v);
      }
    }
  }
}

// Scans whose limits sit at the edges of the key layout, over both engines:
// every pair equals a point read, and none is missing.
void CheckScansAtEdges(const std::shared_ptr<Store>& st) {
  const std::string p = "r" + S;
  const std::string keys[] = {p + "a",      p + "ab",        p + "ab" + std::string(1, '\0'),
                              p + "ab" + S, p + "ab\xff",    p + "ab\xff" + "c",
                              p + "ac",     p + "b\xff\xff", p + "c"};
  // Old versions everywhere; the key below the limit at long versions too.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& k : keys) ASSERT_FALSE(st->Put(k, base::Sprintf("%q#%d", k, round)));
  }
  ASSERT_FALSE(RunInTransaction(st, [&](Transaction& tx) -> base::Error {
    for (const char* v : {"ffffffffffffffff", "7fffffffffffffff", "0"}) {
      if (base::Error err = PutAtVersion(nullptr, tx, p + "b\xff\xff", v, v)) return err;
    }
    return PutVersion(nullptr, tx, p + "b\xff\xff", "7fffffffffffffff");
  }));
  std::map<std::string, std::string> want;
  for (const std::string& k : keys) ASSERT_FALSE(st->Get(k, &want[k]));
  const std::pair<std::string, std::string> ranges[] = {
      {p, "r\xff"},         // the end of the managed range
      {p, ""},              // no limit
      {p + "a", p + "ab"},  // the limit extends a key
      {p + "a", p + "ab" + std::string(1, '\0')},
      {p + "ab", p + "ab\xff"},
      {p + "ab", p + "ab\xff" + "c"},
      {p + "ab\xff", p + "b\xff\xff\xff"},  // a key just below, at long versions
      {p + "ac", p + "c"},
      {p + "b", p + "c" + S},
  };
  for (const auto& [start, limit] : ranges) {
    SCOPED_TRACE(base::Sprintf("%q %q", start, limit));
    auto end = limit.empty() ? want.end() : want.lower_bound(limit);
    Pairs expect(want.lower_bound(start), end);
    EXPECT_EQ(ScanAll(*st, start, limit), expect);
    std::shared_ptr<store::Snapshot> sn = st->NewSnapshot();
    EXPECT_EQ(ScanAll(*sn, start, limit), expect);
    ASSERT_FALSE(sn->Abort());
  }
}

TEST_F(WatchableTest, ScansAtEdges) { CheckScansAtEdges(st_); }

TEST(WatchableLeveldbTest, ScansAtEdges) { OnLeveldb(CheckScansAtEdges); }

// A version record naming a value that is not there: reads and scans fail
// with UnknownKey naming the versioned key, after the keys before it.
TEST_F(WatchableTest, VersionWithoutValue) {
  const std::string a = "r" + S + "a", b = "r" + S + "b", c = "r" + S + "c";
  for (const std::string& k : {a, b, c}) ASSERT_FALSE(st_->Put(k, k));
  ASSERT_FALSE(inner_->Put("v" + S + b, "abc"));
  std::string v = "unchanged";
  ExpectErr(st_->Get(b, &v), ErrUnknownKey.ID, b + S + "abc");
  EXPECT_EQ(v, "unchanged");
  std::shared_ptr<Stream> s = st_->Scan("r" + S, "r\xff");
  std::string kb, vb;
  ASSERT_TRUE(s->Advance());
  EXPECT_EQ(s->Key(&kb), a);
  EXPECT_EQ(s->Value(&vb), a);
  EXPECT_FALSE(s->Advance());
  ExpectErr(s->Err(), ErrUnknownKey.ID, b + S + "abc");
}

TEST_F(WatchableTest, ForEachVersionReadsKeysAndVersionsOnly) {
  const std::string a = "r" + S + "a", b = "r" + S + "b", c = "r" + S + "c", d = "r" + S + "d";
  for (const std::string& k : {a, b, c, d}) ASSERT_FALSE(st_->Put(k, k));
  // b's version has no value: a scan of values fails on it, a walk of
  // versions does not look.
  ASSERT_FALSE(inner_->Put("v" + S + b, "abc"));
  auto ctx = y42::context::RootContext().first;
  auto walk = [&](StoreReader& r, std::string_view start, std::string_view limit) {
    std::vector<std::string> seen;
    base::Error err =
        ForEachVersion(ctx, r, start, limit, [&](std::string_view k, std::string_view v) {
          seen.push_back(std::string(k) + "@" + std::string(v));
          return base::Error();
        });
    EXPECT_FALSE(err) << err.ToString();
    return seen;
  };
  auto at = [&](const std::string& k) { return k + "@" + GetVersion(ctx, *st_, k).value(); };
  std::shared_ptr<store::Snapshot> sn = st_->NewSnapshot();
  ASSERT_FALSE(st_->Put("r" + S + "e", "after the snapshot"));
  struct Case {
    const char* name;
    StoreReader* reader;
    std::string start, limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"snapshot, all", sn.get(), "r" + S, "", {at(a), b + "@abc", at(c), at(d)}},
      {"snapshot, a range", sn.get(), b, d, {b + "@abc", at(c)}},
      {"store", st_.get(), c, "", {at(c), at(d), at("r" + S + "e")}},
  };
  for (const Case& tc : cases) EXPECT_EQ(walk(*tc.reader, tc.start, tc.limit), tc.want) << tc.name;
  sn->Abort().IgnoreError();

  // The walk stops at the first error of fn and returns it.
  int calls = 0;
  base::Error err = ForEachVersion(ctx, *st_, "r" + S, "", [&](std::string_view, std::string_view) {
    return ++calls == 2 ? base::NewError("enough") : base::Error();
  });
  EXPECT_EQ(err.ToString(), "enough");
  EXPECT_EQ(calls, 2);
  // A transaction is not a reader it walks.
  auto tx = st_->NewTransaction();
  EXPECT_EQ(
      yerror::IDOf(ForEachVersion(ctx, *tx, "r" + S, "", [](auto, auto) { return base::Error(); })),
      yerror::ErrInternal.ID);
  tx->Abort().IgnoreError();
}

TEST_F(WatchableTest, NewVersionForm) {
  for (int i = 0; i < 200; ++i) {
    std::string v = NewVersion();
    ASSERT_GE(v.size(), 1u);
    ASSERT_LE(v.size(), 16u);
    ASSERT_TRUE(v == "0" || v[0] != '0') << v;
    ASSERT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
  }
}

// Commits of 1, 2 and 1 operations.
TEST_F(WatchableTest, LogBatchesAndMarkers) {
  const std::string k1 = "r" + S + "k1", k2 = "r" + S + "k2";
  ASSERT_FALSE(st_->Put(k1, "a"));
  {
    auto tx = st_->NewWatchableTransaction();
    std::string v;
    ExpectErr(tx->Get(k2, &v), ErrUnknownKey.ID, "");  // missing, still recorded
    ASSERT_FALSE(tx->Put(k2, "b"));
    ASSERT_FALSE(tx->Put("s", "unmanaged: not logged"));
    clock_.nanos = 2000;
    ASSERT_FALSE(tx->Commit());
  }
  ASSERT_FALSE(st_->Delete(k1));

  std::vector<bool> continued;
  for (uint64_t n = 0; n < 4; ++n) {
    LogEntry e;
    ASSERT_FALSE(Get(nullptr, *inner_, internal::logEntryKey(n), &e));
    continued.push_back(e.Continued);
  }
  EXPECT_EQ(continued, (std::vector<bool>{false, true, false, false}));

  base::Result<LogBatch> b = ReadBatchFromLog(*st_, MakeResumeMarker(0));
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->Entries.size(), 1u);
  EXPECT_EQ(b->Next, MakeResumeMarker(1));
  b = ReadBatchFromLog(*st_, MakeResumeMarker(1));
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->Entries.size(), 2u);
  EXPECT_EQ(b->Next, MakeResumeMarker(3));
  EXPECT_EQ(OpOf<GetOp>(b->Entries[0]).Key, k2);
  EXPECT_EQ(OpOf<PutOp>(b->Entries[1]).Key, k2);
  EXPECT_EQ(b->Entries[0].CommitTimestamp, 2000);
  EXPECT_EQ(b->Entries[1].CommitTimestamp, 2000);
  // From the middle of a batch: the rest of it.
  b = ReadBatchFromLog(*st_, MakeResumeMarker(2));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Entries.size(), 1u);
  EXPECT_EQ(b->Next, MakeResumeMarker(3));
  EXPECT_EQ(OpOf<DeleteOp>(ReadBatchFromLog(*st_, b->Next)->Entries[0]).Key, k1);
  // At the end: nothing, the same marker.
  b = ReadBatchFromLog(*st_, MakeResumeMarker(4));
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->Entries.empty());
  EXPECT_EQ(b->Next, MakeResumeMarker(4));
  // A marker in another spelling of the same number reads the same batch.
  b = ReadBatchFromLog(*st_, "l" + S + "1");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Entries.size(), 2u);
  EXPECT_EQ(b->Next, MakeResumeMarker(3));

  auto [marker, err] = GetResumeMarker(*st_);
  EXPECT_FALSE(err);
  EXPECT_EQ(marker, MakeResumeMarker(4));
}

// A marker names the entry to read first by its number, whatever its
// spelling: reading starts exactly there (not at the entry before it, not
// at the one after), goes to the end of that entry's batch, and the next
// marker is the number after the batch, in the canonical spelling.
TEST_F(WatchableTest, MarkerBoundaries) {
  auto row = [](const std::string& r) { return "r" + S + r; };
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(st_->Put(row(base::Sprintf("%02d", i)), "v"));
  {  // entries 10 to 12, one batch
    auto tx = st_->NewWatchableTransaction();
    for (const char* r : {"A0", "A1", "A2"}) ASSERT_FALSE(tx->Put(row(r), "v"));
    ASSERT_FALSE(tx->Commit());
  }
  ASSERT_FALSE(st_->Put(row("Z"), "v"));  // entry 13
  struct Case {
    std::string marker;
    size_t entries;
    std::string first;  // the key of the first entry read
    uint64_t next;
  };
  const Case cases[] = {
      {MakeResumeMarker(0), 1, row("00"), 1},
      {"l" + S + "0", 1, row("00"), 1},
      {"l" + S + "9", 1, row("09"), 10},
      {"l" + S + "09", 1, row("09"), 10},
      {"l" + S + "a", 3, row("A0"), 13},
      {"l" + S + "A", 3, row("A0"), 13},
      {"l" + S + "00000000000000000000a", 3, row("A0"), 13},
      {"l" + S + "b", 2, row("A1"), 13},  // the middle of a batch
      {"l" + S + "000000000000000C", 1, row("A2"), 13},
      {"x" + S + "d", 1, row("Z"), 14},  // the part before the number is not looked at
      {"l" + S + "e", 0, "", 14},        // the end of the log
      {MakeResumeMarker(15), 0, "", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%q", c.marker));
    base::Result<LogBatch> b = ReadBatchFromLog(*st_, c.marker);
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    ASSERT_EQ(b->Entries.size(), c.entries);
    if (c.entries > 0) {
      EXPECT_EQ(OpOf<PutOp>(b->Entries[0]).Key, c.first);
    }
    EXPECT_EQ(b->Next, MakeResumeMarker(c.next));
  }
}

TEST_F(WatchableTest, MarkerParsing) {
  EXPECT_EQ(MakeResumeMarker(26), "l" + S + "000000000000001a");
  EXPECT_EQ(MakeResumeMarker(0), "l" + S + "0000000000000000");
  EXPECT_EQ(MakeResumeMarker(UINT64_MAX), "l" + S + "ffffffffffffffff");
  EXPECT_EQ(MakeResumeMarker(0x0123456789abcdef), "l" + S + "0123456789abcdef");
  EXPECT_EQ(*internal::parseResumeMarker("x" + S + "FF"), 255u);
  for (const std::string& bad :
       {std::string("l"), "l" + S, "l" + S + "1g", "l" + S + "-1", "l" + S + "10000000000000000"}) {
    ExpectErr(internal::parseResumeMarker(bad).error(), ErrUnknownResumeMarker.ID, "");
  }
  EXPECT_TRUE(internal::parseResumeMarker("l" + S + "000000000000000000ff").ok());
  // The largest number, in every spelling, and the first beyond it.
  for (const std::string& max : {"l" + S + "ffffffffffffffff", "l" + S + "FFFFFFFFFFFFFFFF",
                                 "l" + S + "0ffffffffffffffff"}) {
    base::Result<uint64_t> n = internal::parseResumeMarker(max);
    ASSERT_TRUE(n.ok()) << max;
    EXPECT_EQ(*n, UINT64_MAX);
  }
  ExpectErr(internal::parseResumeMarker("l" + S + "fffffffffffffffff").error(),
            ErrUnknownResumeMarker.ID, "");
}

TEST_F(WatchableTest, NextLogSeq) {
  auto next = [](std::vector<uint64_t> stored) {
    auto st = transactions::Wrap(memstore::New());
    for (uint64_t n : stored) EXPECT_FALSE(st->Put(internal::logEntryKey(n), "x"));
    base::Result<uint64_t> seq = internal::getNextLogSeq(*st);
    EXPECT_TRUE(seq.ok());
    return *seq;
  };
  EXPECT_EQ(next({}), 0u);
  EXPECT_EQ(next({0}), 1u);
  EXPECT_EQ(next({5, 6, 7, 8, 9}), 10u);
  std::vector<uint64_t> many;
  for (uint64_t n = 100; n < 1337; ++n) many.push_back(n);
  EXPECT_EQ(next(many), 1337u);
  auto [marker, err] = GetResumeMarker(*transactions::Wrap(memstore::New()));
  EXPECT_EQ(marker, "l" + S + "0000000000000000");

  // A log from entry 0, as every log starts, is measured with point reads
  // alone: a stream would read past an empty log into the rows after it.
  class noScans final : public StoreReader {
   public:
    explicit noScans(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
    base::Error Get(std::string_view key, std::string* value) override {
      return st_->Get(key, value);
    }
    std::shared_ptr<Stream> Scan(std::string_view, std::string_view) override {
      return std::make_shared<InvalidStream>(base::NewError("scanned"));
    }

   private:
    std::shared_ptr<store::Store> st_;
  };
  for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{1000}}) {
    auto st = transactions::Wrap(memstore::New());
    for (uint64_t i = 0; i < n; ++i) ASSERT_FALSE(st->Put(internal::logEntryKey(i), "x"));
    noScans reader(st);
    base::Result<uint64_t> seq = internal::getNextLogSeq(reader);
    ASSERT_TRUE(seq.ok()) << seq.error().ToString();
    EXPECT_EQ(*seq, n);
  }
}

TEST_F(WatchableTest, LogEndingInsideABatch) {
  LogEntry e;
  e.Op = y42::yom::RawBytesOf(GetOp{"r"});
  e.Continued = true;
  ASSERT_FALSE(Put(nullptr, *inner_, internal::logEntryKey(0), e));
  ASSERT_FALSE(Put(nullptr, *inner_, internal::logEntryKey(1), e));
  ExpectErr(ReadBatchFromLog(*st_, MakeResumeMarker(0)).error(), util::ErrCorruptDatabase.ID,
            "end of batch not found after 2 entries");
  ASSERT_FALSE(inner_->Put(internal::logEntryKey(2), "garbage"));
  base::Result<LogBatch> b = ReadBatchFromLog(*st_, MakeResumeMarker(2));
  EXPECT_FALSE(b.ok());
}

TEST_F(WatchableTest, FailedCommitsStoreNothing) {
  const std::string k = "r" + S + "k";
  // The clock fails: nothing is written, the sequence stays.
  clock_.fail = true;
  auto tx = st_->NewWatchableTransaction();
  ASSERT_FALSE(tx->Put(k, "x"));
  EXPECT_TRUE(tx->Commit());
  ExpectErr(tx->Commit(), yerror::ErrBadState.ID, "already called commit");
  clock_.fail = false;
  EXPECT_EQ(ScanAll(*inner_, "", ""), Pairs{});

  // A conflict: nothing stored, and the retry takes the same numbers.
  ASSERT_FALSE(st_->Put(k, "0"));
  auto t1 = st_->NewWatchableTransaction();
  auto t2 = st_->NewWatchableTransaction();
  std::string v;
  ASSERT_FALSE(t1->Get(k, &v));
  ASSERT_FALSE(t2->Get(k, &v));
  ASSERT_FALSE(t1->Put(k, "1"));
  ASSERT_FALSE(t2->Put(k, "2"));
  ASSERT_FALSE(t1->Commit());
  ExpectErr(t2->Commit(), ErrConcurrentTransaction.ID, "");
  ASSERT_FALSE(st_->Get(k, &v));
  EXPECT_EQ(v, "1");
  ASSERT_FALSE(st_->Put(k, "3"));
  EXPECT_EQ(ReadAll().size(), 3u);
  EXPECT_EQ(GetResumeMarker(*st_).first, MakeResumeMarker(4));  // 1 + 2 + 1, no gap
}

// A commit that fails before its inner commit (the clock fails, the log
// numbers run out) ends the inner transaction at once, while the watchable
// transaction is still held: the manager then has no live transaction, so
// later writes are not tracked for it, and its snapshot is released.
TEST_F(WatchableTest, FailureBeforeInnerCommitEndsIt) {
  struct Case {
    const char* name;
    bool clockFails;
    uint64_t seq;    // the store's next log number
    std::string id;  // of the commit's error, when it is ours
  };
  const Case cases[] = {
      {"clock", true, 0, ""},
      {"seq maxed out", false, UINT64_MAX, yerror::ErrInternal.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = transactions::Wrap(memstore::New());
    auto st = std::make_shared<Store>(inner, &clock_, DbOptions(), c.seq);
    clock_.fail = c.clockFails;
    auto tx = st->NewWatchableTransaction();
    std::string v;
    tx->Get("r" + S + "k", &v).IgnoreError();
    ASSERT_FALSE(tx->Put("r" + S + "k", "x"));
    base::Error err = tx->Commit();
    ASSERT_TRUE(err);
    if (!c.id.empty()) ExpectErr(err, c.id, "seq maxed out");
    clock_.fail = false;
    // Writes outside transactions: tracked only while a transaction lives.
    ASSERT_FALSE(inner->Put("s1", "x"));
    ASSERT_FALSE(inner->Put("s2", "x"));
    EXPECT_EQ(transactions::internal::TrackedForTest(*inner), (std::pair<size_t, size_t>{0, 0}));
    // A new reader of the key still commits.
    if (c.seq == 0) {
      auto t2 = st->NewWatchableTransaction();
      t2->Get("r" + S + "k", &v).IgnoreError();
      ASSERT_FALSE(t2->Put("r" + S + "k", "y"));
      EXPECT_FALSE(t2->Commit());
    }
    ASSERT_FALSE(st->Close());
  }
}

TEST_F(WatchableTest, WakeUpsCoalesce) {
  auto [updates, cancel] = WatchUpdates(st_);
  EXPECT_EQ(updates.Len(), 0u);
  ASSERT_FALSE(st_->Put("r" + S + "a", "1"));
  ASSERT_TRUE(updates.Recv());
  ASSERT_FALSE(st_->Put("r" + S + "b", "2"));
  ASSERT_FALSE(st_->Put("r" + S + "c", "3"));
  // Both commits are done: at most one signal is pending, and it arrives.
  ASSERT_TRUE(updates.Recv());
  EXPECT_LE(updates.Len(), 1u);
  // A commit that records nothing still wakes.
  ASSERT_FALSE(st_->NewTransaction()->Commit());
  ASSERT_TRUE(updates.Recv());
  cancel();
  cancel();
  EXPECT_FALSE(updates.Recv());

  auto [other, cancelOther] = WatchUpdates(st_);
  ASSERT_FALSE(st_->Close());
  EXPECT_FALSE(other.Recv());
  auto [late, cancelLate] = WatchUpdates(st_);
  EXPECT_FALSE(late.Recv());
  cancelLate();
  cancelOther();
}

TEST(WatchableWithoutThreadsTest, WatchesAreWokenWhenTheRelayCannotStart) {
  Init();
  base::FailTaskStartsForTest(1, "watcher");
  FakeClock clock;
  auto st = Wrap(transactions::Wrap(memstore::New()), &clock, DbOptions());
  base::FailTaskStartsForTest(0);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  auto [updates, cancel] = WatchUpdates(*st);
  auto [other, cancelOther] = WatchUpdates(*st);
  ASSERT_FALSE((*st)->Put("r" + S + "a", "1"));
  EXPECT_TRUE(updates.Recv());
  EXPECT_TRUE(other.Recv());
  cancel();
  ASSERT_FALSE((*st)->Put("r" + S + "b", "2"));
  EXPECT_TRUE(other.Recv());
  ASSERT_FALSE((*st)->Close());
  EXPECT_FALSE(other.Recv());
  cancelOther();
}

TEST_F(WatchableTest, Hooks) {
  const std::string k = "r" + S + "k";
  auto tx = st_->NewWatchableTransaction();
  SetTransactionFromSync(*tx);
  ASSERT_FALSE(PutAtVersion(nullptr, *tx, k, "value", "abc"));
  ASSERT_FALSE(PutVersion(nullptr, *tx, k, "abc"));
  base::Result<std::string> version = GetVersion(nullptr, *tx, k);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, "abc");
  base::Error failed = base::NewError("no");
  EXPECT_EQ(AddOp(*tx, y42::yom::RawBytesOf(GetOp{"x"}), [&] { return failed; }), failed);
  ASSERT_FALSE(tx->Commit());
  auto batches = ReadAll();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);  // the PutOp only
  EXPECT_TRUE(batches[0][0].FromSync);
  EXPECT_EQ(OpOf<PutOp>(batches[0][0]).Version, "abc");

  std::string v;
  ASSERT_FALSE(GetAtVersion(nullptr, *st_, k, &v, "abc"));
  EXPECT_EQ(v, "value");
  auto sn = st_->NewSnapshot();
  EXPECT_EQ(*GetVersion(nullptr, *sn, k), "abc");
  ExpectErr(GetVersion(nullptr, *tx, k).error(), yerror::ErrBadState.ID, "already called commit");
  ExpectErr(GetVersion(nullptr, *inner_, k).error(), yerror::ErrInternal.ID,
            "unsupported store type");
  ExpectErr(AddOp(*tx, y42::yom::RawBytesOf(GetOp{"x"}), nullptr), yerror::ErrBadState.ID, "");
}

// The commit observer hears every put and delete of its prefix that a
// commit applied, in order, sync's writes among them, and nothing of a
// commit that failed or was aborted, nor of other keys.
TEST_F(WatchableTest, CommitObserversHearAppliedWritesOfTheirPrefix) {
  const std::string c1 = "c" + S + "1" + S, c2 = "c" + S + "2" + S, row = "r" + S + "x";
  std::vector<std::pair<std::string, std::string>> heard;
  st_->AddCommitObserver("c" + S, [&](std::string_view key, std::string_view version) {
    heard.emplace_back(std::string(key), std::string(version));
  });
  auto versionOf = [&](const std::string& k) { return *GetVersion(nullptr, *st_, k); };

  // Puts and a delete of one commit, with a row and a sync operation among
  // them.
  auto tx = st_->NewWatchableTransaction();
  ASSERT_FALSE(tx->Put(c1, "p1"));
  ASSERT_FALSE(AddOp(*tx, y42::yom::RawBytesOf(GetOp{"raw"}), nullptr));
  ASSERT_FALSE(tx->Put(row, "v"));
  ASSERT_FALSE(tx->Put(c2, "p2"));
  ASSERT_FALSE(tx->Delete(c2));
  EXPECT_TRUE(heard.empty());  // not before the commit
  ASSERT_FALSE(tx->Commit());
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], std::make_pair(c1, versionOf(c1)));
  EXPECT_EQ(heard[1].first, c2);
  EXPECT_FALSE(heard[1].second.empty());
  EXPECT_EQ(heard[2], std::make_pair(c2, std::string()));
  heard.clear();
  // The log holds the same keys, the sync operation in its place.
  std::vector<std::vector<LogEntry>> batches = ReadAll();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 5u);
  EXPECT_EQ(OpOf<PutOp>(batches[0][0]).Key, c1);
  EXPECT_EQ(OpOf<GetOp>(batches[0][1]).Key, "raw");
  EXPECT_EQ(OpOf<PutOp>(batches[0][2]).Key, row);
  EXPECT_EQ(OpOf<PutOp>(batches[0][3]).Key, c2);
  EXPECT_EQ(OpOf<DeleteOp>(batches[0][4]).Key, c2);

  // Sync's way: the value at a version, then the version record.
  tx = st_->NewWatchableTransaction();
  SetTransactionFromSync(*tx);
  ASSERT_FALSE(PutAtVersion(nullptr, *tx, c1, "synced", "abc"));
  ASSERT_FALSE(PutVersion(nullptr, *tx, c1, "abc"));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{c1, "abc"}}));
  heard.clear();

  // Aborted, failed at the clock, lost to a concurrent commit: nothing.
  tx = st_->NewWatchableTransaction();
  ASSERT_FALSE(tx->Put(c1, "aborted"));
  ASSERT_FALSE(tx->Abort());
  tx = st_->NewWatchableTransaction();
  ASSERT_FALSE(tx->Put(c1, "clock"));
  clock_.fail = true;
  EXPECT_TRUE(tx->Commit());
  clock_.fail = false;
  auto t1 = st_->NewWatchableTransaction(), t2 = st_->NewWatchableTransaction();
  std::string v;
  ASSERT_FALSE(t1->Get(c1, &v));
  ASSERT_FALSE(t2->Get(c1, &v));
  ASSERT_FALSE(t1->Put(c1, "first"));
  ASSERT_FALSE(t2->Put(c1, "second"));
  ASSERT_FALSE(t1->Commit());
  ExpectErr(t2->Commit(), ErrConcurrentTransaction.ID, "");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], std::make_pair(c1, versionOf(c1)));
}

// A logged version read reads and records as a Get of the key does (the
// same log entry, the same conflict), without the value.
TEST_F(WatchableTest, GetVersionLoggedReadsAsAGet) {
  const std::string k = "c" + S + "p";
  ASSERT_FALSE(st_->Put(k, "perms"));
  auto tx = st_->NewWatchableTransaction();
  base::Result<std::string> version = GetVersionLogged(nullptr, *tx, k);
  ASSERT_TRUE(version.ok()) << version.error().ToString();
  EXPECT_EQ(*version, *GetVersion(nullptr, *st_, k));
  ExpectErr(GetVersionLogged(nullptr, *tx, "c" + S + "none").error(), ErrUnknownKey.ID, "");
  ExpectErr(GetVersionLogged(nullptr, *tx, "x").error(), yerror::ErrInternal.ID, "unmanaged key");
  ASSERT_FALSE(tx->Put("r" + S + "row", "v"));
  ASSERT_FALSE(st_->Put(k, "changed"));  // a concurrent commit of what tx read
  ExpectErr(tx->Commit(), ErrConcurrentTransaction.ID, "");

  tx = st_->NewWatchableTransaction();
  ASSERT_TRUE(GetVersionLogged(nullptr, *tx, k).ok());
  ASSERT_FALSE(tx->Commit());
  std::vector<std::vector<LogEntry>> batches = ReadAll();
  ASSERT_EQ(batches.size(), 3u);
  ASSERT_EQ(batches[2].size(), 1u);
  EXPECT_EQ(OpOf<GetOp>(batches[2][0]).Key, k);
}

TEST_F(WatchableTest, RunInTransaction) {
  int calls = 0;
  base::Error failure = base::NewError("fn failed");
  EXPECT_EQ(RunInTransaction(st_,
                             [&](Transaction&) {
                               ++calls;
                               return failure;
                             }),
            failure);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ReadAll().empty());
}

// Unmanaged writes reach the inner transaction as they come: however many
// come in key order (a sync watcher's pass hands over its records so), and
// whatever follows them out of order, rewrites and deletes included, the
// transaction reads its own writes, scans them merged with the store's, and
// commits exactly them.
TEST_F(WatchableTest, ManyUnmanagedWritesInAndOutOfKeyOrder) {
  auto key = [](int i) { return base::Sprintf("y%s%04d", S, i); };
  ASSERT_FALSE(st_->Put(key(1), "before"));
  ASSERT_FALSE(st_->Put(key(3), "before"));
  std::map<std::string, std::string> want{{key(1), "before"}, {key(3), "before"}};
  std::shared_ptr<store::Transaction> tx = st_->NewTransaction();
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(tx->Put(key(2 * i), "in order"));
    want[key(2 * i)] = "in order";
  }
  std::string v;
  ASSERT_FALSE(tx->Get(key(10), &v));
  EXPECT_EQ(v, "in order");
  ASSERT_FALSE(tx->Get(key(1), &v));
  EXPECT_EQ(v, "before");
  EXPECT_EQ(yerror::IDOf(tx->Get(key(11), &v)), ErrUnknownKey.ID);
  ASSERT_FALSE(tx->Put(key(0), "rewritten"));
  want[key(0)] = "rewritten";
  ASSERT_FALSE(tx->Delete(key(2)));
  want.erase(key(2));
  ASSERT_FALSE(tx->Delete(key(3)));
  want.erase(key(3));
  for (int i : {41, 7, 199, 5}) {
    ASSERT_FALSE(tx->Put(key(i), "out of order"));
    want[key(i)] = "out of order";
  }
  EXPECT_EQ(yerror::IDOf(tx->Get(key(2), &v)), ErrUnknownKey.ID);
  ASSERT_FALSE(tx->Get(key(7), &v));
  EXPECT_EQ(v, "out of order");
  const Pairs wantPairs(want.begin(), want.end());
  const std::string start = "y" + S, limit = "y\xff";
  EXPECT_EQ(ScanAll(*tx, start, limit), wantPairs);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(ScanAll(*st_, start, limit), wantPairs);
  EXPECT_TRUE(ReadAll().empty());
}

// A log entry encodes to exactly the bytes of a one-shot encode of the
// operation's raw bytes, whether the operation is held as its record or as
// raw bytes, entry after entry and kind after kind, for keys of every length
// class and every flag.
TEST(LogEncoderTest, SameBytesAsOneShot) {
  Init();
  const std::string long1(200, 'k'), long2(70000, 'x');
  std::vector<LogOp> cases;  // held as records, and one as raw bytes
  for (const std::string& key : {std::string(),
                                 std::string("r\xfe"
                                             "c\xfe"
                                             "k"),
                                 long1, long2}) {
    cases.push_back(LogOp(PutOp{key, "1234abcd5678ef"}));
    cases.push_back(LogOp(GetOp{key}));
    cases.push_back(LogOp(DeleteOp{key}));
    cases.push_back(LogOp(ScanOp{key, key + "\xff"}));
    cases.push_back(LogOp(PutOp{key, ""}));
    cases.push_back(y42::yom::RawBytesOf(std::string("sync op")));
  }
  const int64_t stamps[] = {0, -1, 1, 63, 64, 1765676400123456789, INT64_MIN, INT64_MAX};
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      LogEntry e;
      e.Op = cases[i];
      e.CommitTimestamp = stamps[(i + round) % std::size(stamps)];
      e.FromSync = (i + round) % 2 == 0;
      e.Continued = (i + round) % 3 == 0;
      LogEntry asRaw = e;
      asRaw.Op = e.Op.Raw();
      base::Result<std::string> want = y42::yom::Encode(asRaw);
      base::Result<std::string> oneShot = y42::yom::Encode(e);
      ASSERT_TRUE(want.ok() && oneShot.ok());
      EXPECT_EQ(*oneShot, *want) << "round " << round << " case " << i;
      LogEntry back;
      ASSERT_FALSE(y42::yom::Decode(*oneShot, &back));
      EXPECT_TRUE(back.Op.YDLEqual(base::Any(e.Op)));
      EXPECT_EQ(back.CommitTimestamp, e.CommitTimestamp);
    }
  }
}

// Every record two commits leave in the inner store, byte for byte: the
// version records, the values and the log entries of each kind of operation,
// as a plain commit and as sync's, so that a change to how a commit builds
// them cannot change what it writes. Keys and values are in hex; the put's
// version is random and shows as <V> (in a log entry its length byte goes
// with it). Versions shorter than 16 digits change the lengths around them,
// so the commits are made again until the version has 16.
TEST(WatchableGoldenTest, CommitWritesTheseRecords) {
  Init();
  const std::string k1 = "r" + S + "k1", k2 = "r" + S + "k2", k3 = "r" + S + "k3",
                    k4 = "c" + S + "k4";
  FakeClock clock;
  std::shared_ptr<store::Store> inner;
  std::shared_ptr<Store> st;
  std::string v1;
  for (int attempt = 0; v1.size() != 16; ++attempt) {
    ASSERT_LT(attempt, 100);
    if (st != nullptr) {
      ASSERT_FALSE(st->Close());
    }
    inner = transactions::Wrap(memstore::New());
    base::Result<std::shared_ptr<Store>> wrapped = Wrap(inner, &clock, DbOptions());
    ASSERT_TRUE(wrapped.ok());
    st = *wrapped;
    ASSERT_FALSE(inner->Put("v" + S + k3, "5"));  // k3 exists before the delete
    clock.nanos = 1765676400123456789;
    auto tx = st->NewWatchableTransaction();
    std::string v;
    ExpectErr(tx->Get(k2, &v), ErrUnknownKey.ID, "");
    ASSERT_FALSE(tx->Put(k1, "value1"));
    ASSERT_FALSE(tx->Put("s", "unmanaged"));
    testutil::Drain(*tx->Scan("r" + S + "a", "r" + S + "b"));
    ASSERT_FALSE(tx->Delete(k3));
    base::Result<std::string> got = GetVersion(nullptr, *tx, k1);
    ASSERT_TRUE(got.ok());
    v1 = *got;
    ASSERT_FALSE(tx->Commit());
    clock.nanos = 42;
    ASSERT_FALSE(RunInTransaction(st, [&](Transaction& tx) {
      SetTransactionFromSync(tx);
      if (base::Error err = PutAtVersion(nullptr, tx, k4, "x", "ab12")) return err;
      if (base::Error err = PutVersion(nullptr, tx, k4, "ab12")) return err;
      return AddOp(tx, y42::yom::RawBytesOf(std::string("sync op")), nullptr);
    }));
  }

  const std::string vHex = base::HexEncode(v1);
  auto shown = [](std::string text, const std::string& v) {
    if (size_t at = text.find(v); at != std::string::npos) text.replace(at, v.size(), "<V>");
    return text;
  };
  Pairs got;
  for (const auto& [k, v] : ScanAll(*inner, "", "")) {
    got.push_back(
        {shown(base::HexEncode(k), vHex), shown(shown(base::HexEncode(v), "10" + vHex), vHex)});
  }
  const Pairs want = {
      {"63fe6b34fe61623132", "78"},
      {"6cfe30303030303030303030303030303030",
       "81517006003479782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e4c6f67456e747279010400024f70010fe1000f436f6d6d697454"
       "696d657374616d700109e1000846726f6d53796e630101e10009436f6e74696e7565640101e1"
       "e1533f06003179782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e4765744f70010100034b65790127e1e152012a01071700000000"
       "0472fe6b32e101f83101e2a9734c5a2a0301e1"},
      {"6cfe30303030303030303030303030303031",
       "81517006003479782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e4c6f67456e747279010400024f70010fe1000f436f6d6d697454"
       "696d657374616d700109e1000846726f6d53796e630101e10009436f6e74696e7565640101e1"
       "e1534b06003179782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e5075744f70010200034b65790127e1000756657273696f6e0127"
       "e1e152012a011929000000000472fe6b3101<V>e101f83101e2a9734c5a2a0301e1"},
      {"6cfe30303030303030303030303030303032",
       "81517006003479782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e4c6f67456e747279010400024f70010fe1000f436f6d6d697454"
       "696d657374616d700109e1000846726f6d53796e630101e10009436f6e74696e7565640101e1"
       "e1534c06003279782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e5363616e4f700102000553746172740127e100054c696d697401"
       "27e1e152012a010b1b000000000372fe61010372fe62e101f83101e2a9734c5a2a0301e1"},
      {"6cfe30303030303030303030303030303033",
       "81517006003479782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e4c6f67456e747279010400024f70010fe1000f436f6d6d697454"
       "696d657374616d700109e1000846726f6d53796e630101e10009436f6e74696e7565640101e1"
       "e1534206003479782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e44656c6574654f70010100034b65790127e1e152012a01071500"
       "0000000472fe6b33e101f83101e2a9734c5a2ae1"},
      {"6cfe30303030303030303030303030303034",
       "81517006003479782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e4c6f67456e747279010400024f70010fe1000f436f6d6d697454"
       "696d657374616d700109e1000846726f6d53796e630101e10009436f6e74696e7565640101e1"
       "e1534b06003179782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e5075744f70010200034b65790127e1000756657273696f6e0127"
       "e1e152012a010d17000000000463fe6b34010461623132e1015402010301e1"},
      {"6cfe30303030303030303030303030303035",
       "81517006003479782f782f7265662f73657276696365732f7469646573746f72652f73746f72"
       "652f776174636861626c652e4c6f67456e747279010400024f70010fe1000f436f6d6d697454"
       "696d657374616d700109e1000846726f6d53796e630101e10009436f6e74696e7565640101e1"
       "e15201030108100000000773796e63206f7001540201e1"},
      {"72fe6b31fe<V>", "76616c756531"},
      {"73", "756e6d616e61676564"},
      {"76fe63fe6b34", "61623132"},
      {"76fe72fe6b31", "<V>"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_EQ(got[i].second, want[i].second) << want[i].first;
  }
  EXPECT_FALSE(st->Close());
}

// A watchable store over another: the outer one's puts go through the inner
// one's transactions, which version and log them in turn, nested in the same
// thread. Each store must still point every key at the value it wrote and
// log the version it chose.
TEST(WatchableNestedTest, StoreOverAWatchableStore) {
  Init();
  FakeClock clock;
  base::Result<std::shared_ptr<Store>> inner =
      Wrap(transactions::Wrap(memstore::New()), &clock, Options{});
  ASSERT_TRUE(inner.ok());
  base::Result<std::shared_ptr<Store>> outer = Wrap(*inner, &clock, DbOptions());
  ASSERT_TRUE(outer.ok());
  const std::vector<std::string> keys = {"r" + S + "a", "r" + S + "b", "c" + S + "x"};
  ASSERT_FALSE(RunInTransaction(*outer, [&](Transaction& tx) {
    for (const std::string& k : keys) {
      if (base::Error err = tx.Put(k, "value of " + k)) return err;
    }
    return base::Error();
  }));
  base::Result<LogBatch> batch = ReadBatchFromLog(**outer, MakeResumeMarker(0));
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch->Entries.size(), keys.size());
  for (const LogEntry& e : batch->Entries) {
    PutOp op = OpOf<PutOp>(e);
    std::string value;
    ASSERT_FALSE((*outer)->Get(op.Key, &value)) << op.Key;
    EXPECT_EQ(value, "value of " + op.Key);
    base::Result<std::string> version = GetVersion(nullptr, **outer, op.Key);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(*version, op.Version);
    ASSERT_FALSE((*inner)->Get(internal::makeAtVersionKey(op.Key, op.Version), &value));
    EXPECT_EQ(value, "value of " + op.Key);
  }
  EXPECT_FALSE((*outer)->Close());
}

// Commits write their version records through to the read cache, and every
// reader still sees its own state: a snapshot older than a commit keeps the
// version and value it began with, the store and newer snapshots follow
// each commit, the sync hooks and deletes included.
TEST_F(WatchableTest, CachedVersionsFollowCommits) {
  const std::string k = "r" + S + "c" + S + "k";
  auto get = [&](StoreReader& r) {
    std::string v;
    base::Error err = r.Get(k, &v);
    return err ? "error: " + std::string(yerror::IDOf(err)) : v;
  };
  const std::string unknown = "error: " + std::string(ErrUnknownKey.ID);
  ASSERT_FALSE(st_->Put(k, "a"));
  base::Result<std::string> va = GetVersion(nullptr, *st_, k);
  ASSERT_TRUE(va.ok());
  EXPECT_EQ(transactions::internal::ReadCacheSizeForTest(*inner_), 1u);
  std::shared_ptr<store::Snapshot> s1 = st_->NewSnapshot();

  ASSERT_FALSE(st_->Put(k, "b"));
  EXPECT_EQ(get(*s1), "a");
  EXPECT_EQ(*GetVersion(nullptr, *s1, k), *va);
  EXPECT_EQ(get(*st_), "b");

  ASSERT_FALSE(RunInTransaction(st_, [&](Transaction& tx) {
    if (base::Error err = PutAtVersion(nullptr, tx, k, "c", "abc")) return err;
    return PutVersion(nullptr, tx, k, "abc");
  }));
  std::shared_ptr<store::Snapshot> s2 = st_->NewSnapshot();
  EXPECT_EQ(get(*st_), "c");
  EXPECT_EQ(*GetVersion(nullptr, *st_, k), "abc");
  EXPECT_EQ(get(*s1), "a");

  ASSERT_FALSE(st_->Delete(k));
  EXPECT_EQ(get(*st_), unknown);
  EXPECT_EQ(get(*s2), "c");
  EXPECT_EQ(get(*s1), "a");
  std::shared_ptr<Transaction> tx = st_->NewWatchableTransaction();
  EXPECT_EQ(get(*tx), unknown);
  ASSERT_FALSE(tx->Abort());
  for (auto* s : {&s1, &s2}) ASSERT_FALSE((*s)->Abort());
}

TEST(WatchableLeveldbTest, NextSeqAfterReopen) {
  Init();
  std::string dir = testutil::TempDir();
  for (int round = 0; round < 2; ++round) {
    auto inner = util::OpenStore("leveldb", dir + "/db", {.CreateIfMissing = true});
    ASSERT_TRUE(inner.ok()) << inner.error().ToString();
    auto st = Wrap(*inner, nullptr, DbOptions());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(GetResumeMarker(**st).first, MakeResumeMarker(3 * round));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE((*st)->Put("r" + S + std::to_string(i), "v"));
    ASSERT_FALSE((*st)->Close());
  }
  std::filesystem::remove_all(dir);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own interface (GCC ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

// The heap's peak above a base, from the sanitizer's allocation hooks;
// nothing without a sanitizer.
class heapPeak {
 public:
  static bool Available() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
  }
  static void Install() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static const bool once = [] {
      __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
      return true;
    }();
    (void)once;
#endif
  }
  // Takes the bytes in use now as the base of Growth.
  static void Base() {
    base_.store(current_.load());
    peak_.store(current_.load());
  }
  // The peak since Base, above it.
  static int64_t Growth() { return peak_.load() - base_.load(); }

 private:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static void onMalloc(const volatile void*, size_t n) {
    int64_t now = current_.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
    int64_t p = peak_.load();
    while (now > p && !peak_.compare_exchange_weak(p, now)) {
    }
  }
  static void onFree(const volatile void* ptr) {
    current_.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(ptr)));
  }
#endif
  static inline std::atomic<int64_t> current_{0}, peak_{0}, base_{0};
};

// With one large row stored beside the log, every commit wakes every watch,
// which reads the new batch and then finds the log read out. What a watch
// costs must not follow the size of the rows the log lies beside: many
// watches woken at once stay within a small multiple of that row.
TEST(WatchableLeveldbTest, WatchesWokenBesideALargeRowStaySmall) {
  if (!heapPeak::Available()) GTEST_SKIP() << "the heap is measured through a sanitizer's hooks";
  heapPeak::Install();
  Init();
  std::string dir = testutil::TempDir();
  auto open = [&] {
    auto inner = util::OpenStore("leveldb", dir + "/db", {.CreateIfMissing = true});
    EXPECT_TRUE(inner.ok()) << inner.error().ToString();
    auto wrapped = Wrap(*inner, nullptr, DbOptions());
    EXPECT_TRUE(wrapped.ok());
    return *wrapped;
  };
  std::shared_ptr<Store> st = open();
  // Larger than leveldb's block cache, so that its one block is never kept
  // there, and of bytes that do not compress.
  const size_t kRow = size_t{33} << 20;
  constexpr int kWatches = 8, kPuts = 2;
  // A random 64 KiB piece, repeated: leveldb compresses 64 KiB at a time.
  std::string piece(64 << 10, '\0');
  uint64_t x = 0x9e3779b97f4a7c15;
  for (char& c : piece) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::string big;
  big.reserve(kRow);
  while (big.size() < kRow) big += piece;
  ASSERT_FALSE(st->Put("r" + S + "big", big));
  big.clear();
  big.shrink_to_fit();
  // Reopened, the store has the large row in a table file, next to the
  // log's keys.
  ASSERT_FALSE(st->Close());
  st = open();

  std::string start = GetResumeMarker(*st).first;
  base::WaitGroup ready, done;
  std::atomic<int> failures{0};
  base::SignalPtr stop = base::NewSignal();
  std::vector<base::Task> watches;
  for (int w = 0; w < kWatches; ++w) {
    ready.Add(1);
    done.Add(1);
    watches.push_back(base::Go("watch", [&] {
      auto [updates, cancel] = WatchUpdates(st);
      ready.Done();
      std::string marker = start;
      int seen = 0;
      while (seen < kPuts) {
        base::Result<LogBatch> b = ReadBatchFromLog(*st, marker);
        if (!b.ok()) {
          ++failures;
          break;
        }
        if (!b->Entries.empty()) {
          marker = b->Next;
          ++seen;
          continue;
        }
        bool stopped = false;
        base::Select().Recv(updates).OnSignal(stop, [&] { stopped = true; }).Run();
        if (stopped) break;
      }
      cancel();
      done.Done();
    }));
  }
  ready.Wait();
  heapPeak::Base();
  for (int i = 0; i < kPuts; ++i) ASSERT_FALSE(st->Put("r" + S + "small" + std::to_string(i), "v"));
  bool all = done.WaitFor(30 * base::Second);
  stop->Close();
  for (base::Task& t : watches) t.Join();
  EXPECT_TRUE(all) << "timed out waiting for every watch to see every put";
  EXPECT_EQ(failures.load(), 0);
  int64_t growth = heapPeak::Growth();
  // Before, each watch read the row's whole table block at every wake:
  // several rows' worth at once.
  EXPECT_LT(growth, static_cast<int64_t>(2 * kRow)) << growth;
  ASSERT_FALSE(st->Close());
  std::filesystem::remove_all(dir);
}

// An operation's type is told without decoding it, the same whether the
// operation was built here or read back from the log (types are interned).
TEST_F(WatchableTest, LogOpTypes) {
  const std::string k = "r" + S + "k";
  ASSERT_FALSE(st_->Put(k, "v"));
  ASSERT_FALSE(st_->Delete(k));
  std::vector<std::vector<LogEntry>> batches = ReadAll();
  ASSERT_EQ(batches.size(), 2u);
  struct Case {
    const char* name;
    LogOp op;
    const y42::ydl::Type* want;
  };
  const Case cases[] = {
      {"put built", LogOp(LogOp::Record(PutOp{k, "1"})), y42::ydl::TypeOf<PutOp>()},
      {"scan raw", LogOp(y42::yom::RawBytesOf(ScanOp{"a", "b"})), y42::ydl::TypeOf<ScanOp>()},
      {"put read back", batches[0][0].Op, y42::ydl::TypeOf<PutOp>()},
      {"delete read back", batches[1][0].Op, y42::ydl::TypeOf<DeleteOp>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op.Type(), c.want);
  }
  EXPECT_EQ(OpOf<DeleteOp>(batches[1][0]).Key, k);
}

// Commits that log (a managed put) and commits that log nothing (unmanaged
// keys only) race: both read and bump one unmanaged counter, so the inner
// manager must still order them all (no increment lost), and the log must
// hold exactly the logging commits, densely numbered, each once. The logging
// commits take the longer path from their read to their commit, and the
// others keep committing until every logging commit is through: each
// logging commit still gets through within the usual attempts.
void CheckLoggedAndUnloggedCommitsRace(const std::shared_ptr<Store>& st) {
  constexpr int kLogging = 2, kUnlogged = 2, kCommits = 150;
  // Stands for the longer path of a logging commit (more to do between its
  // read and its commit).
  constexpr auto kLongerPath = std::chrono::microseconds(200);
  const std::string counter = "s" + S + "count";
  ASSERT_FALSE(st->Put(counter, "0"));
  uint64_t first = *internal::parseResumeMarker(GetResumeMarker(*st).first);
  std::atomic<int> failures{0}, loggingDone{0}, unloggedCommits{0};
  auto bump = [&](Transaction& tx) -> base::Error {
    std::string n;
    if (base::Error err = tx.Get(counter, &n)) return err;
    return tx.Put(counter, std::to_string(std::stoi(n) + 1));
  };
  std::vector<base::Task> tasks;
  for (int t = 0; t < kLogging; ++t) {
    tasks.push_back(base::Go("logging committer", [&, t] {
      for (int i = 0; i < kCommits; ++i) {
        base::Error err = RunInTransaction(st, [&](Transaction& tx) -> base::Error {
          if (base::Error err = bump(tx)) return err;
          std::this_thread::sleep_for(kLongerPath);
          return tx.Put("r" + S + std::to_string(t) + "-" + std::to_string(i), "v");
        });
        if (err) ++failures;
      }
      ++loggingDone;
    }));
  }
  for (int t = 0; t < kUnlogged; ++t) {
    tasks.push_back(base::Go("unlogged committer", [&] {
      while (loggingDone.load() < kLogging) {
        if (RunInTransaction(st, bump)) {
          ++failures;
        } else {
          ++unloggedCommits;
        }
      }
    }));
  }
  for (base::Task& task : tasks) task.Join();
  ASSERT_EQ(failures.load(), 0);
  std::string n;
  ASSERT_FALSE(st->Get(counter, &n));
  EXPECT_EQ(n, std::to_string(kLogging * kCommits + unloggedCommits.load()));
  // One batch per logging commit, in a dense run of numbers after the
  // counter's first put, each row put once.
  std::map<std::string, int> puts;
  std::string marker = MakeResumeMarker(first);
  for (;;) {
    base::Result<LogBatch> b = ReadBatchFromLog(*st, marker);
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    if (b->Entries.empty()) break;
    ASSERT_EQ(b->Entries.size(), 1u);
    ++puts[OpOf<PutOp>(b->Entries[0]).Key];
    marker = b->Next;
  }
  EXPECT_EQ(puts.size(), size_t{kLogging * kCommits});
  for (const auto& [key, times] : puts) EXPECT_EQ(times, 1) << key;
  EXPECT_EQ(marker, MakeResumeMarker(first + kLogging * kCommits));
  EXPECT_EQ(GetResumeMarker(*st).first, marker);
}

TEST_F(WatchableTest, LoggedAndUnloggedCommitsRace) { CheckLoggedAndUnloggedCommitsRace(st_); }

TEST(WatchableLeveldbTest, LoggedAndUnloggedCommitsRace) {
  OnLeveldb(CheckLoggedAndUnloggedCommitsRace);
}

}  // namespace
}  // namespace x::ref::services::tidestore::store::watchable
