// One suite over both engines, each under the transaction manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/store/leveldb/leveldb.h"
#include "x/ref/services/tidestore/store/memstore/memstore.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::store {
namespace {

namespace yerror = ::y42::yerror;
using testutil::ExpectErr;
using testutil::Pairs;
using testutil::ScanAll;
using transactions::WriteDelete;
using transactions::WriteOp;
using transactions::WritePut;

class ConformanceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Init();
    if (GetParam() == "memstore") {
      engine_ = memstore::New();
    } else {
      dir_ = testutil::TempDir();
      auto e = leveldb::openBatchStore(dir_ + "/db", {.CreateIfMissing = true});
      ASSERT_TRUE(e.ok()) << e.error().ToString();
      engine_ = *e;
    }
    st_ = transactions::Wrap(engine_);
  }

  void TearDown() override {
    if (st_) st_->Close().IgnoreError();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::shared_ptr<transactions::BatchStore> engine_;
  std::shared_ptr<Store> st_;
};

TEST_P(ConformanceTest, EmptyKeysAndValues) {
  ASSERT_FALSE(st_->Put("", ""));
  ASSERT_FALSE(st_->Put("k", ""));
  std::string v = "old";
  ASSERT_FALSE(st_->Get("", &v));
  EXPECT_EQ(v, "");
  EXPECT_EQ(ScanAll(*st_, "", ""), (Pairs{{"", ""}, {"k", ""}}));
  ASSERT_FALSE(st_->Delete(""));
  v = "unchanged";
  ExpectErr(st_->Get("", &v), ErrUnknownKey.ID, "");
  EXPECT_EQ(v, "unchanged");
}

TEST_P(ConformanceTest, BatchOrder) {
  std::string key = "k", v1 = "v1", v2 = "v2";
  ASSERT_FALSE(engine_->WriteBatch({{WritePut, "a", "x"}, {WriteDelete, "a", {}}}));
  ASSERT_FALSE(engine_->WriteBatch({{WriteDelete, "b", {}}, {WritePut, "b", "y"}}));
  ASSERT_FALSE(engine_->WriteBatch({{WritePut, key, v1}, {WritePut, key, v2}}));
  // The caller's buffers may change at once.
  key[0] = 'z';
  v2[0] = 'q';
  EXPECT_EQ(ScanAll(*st_, "", ""), (Pairs{{"b", "y"}, {"k", "v2"}}));
}

// A store that is not the manager itself, so that ApplyBatch must take the
// path through its transactions.
class ForwardingStore final : public Store {
 public:
  explicit ForwardingStore(std::shared_ptr<Store> st) : st_(std::move(st)) {}
  base::Error Get(std::string_view k, std::string* v) override { return st_->Get(k, v); }
  std::shared_ptr<Stream> Scan(std::string_view a, std::string_view b) override {
    return st_->Scan(a, b);
  }
  base::Error Put(std::string_view k, std::string_view v) override { return st_->Put(k, v); }
  base::Error Delete(std::string_view k) override { return st_->Delete(k); }
  base::Error Close() override { return st_->Close(); }
  std::shared_ptr<Snapshot> NewSnapshot() override { return st_->NewSnapshot(); }
  std::shared_ptr<Transaction> NewTransaction() override { return st_->NewTransaction(); }

 private:
  const std::shared_ptr<Store> st_;
};

// A batch applied outside transactions writes in order, the later write of a
// key winning, all at once, through the manager or through any store's
// transactions alike; the read cache holds only what the batch left (a put
// of a cached key undone later in the same batch is not served).
TEST_P(ConformanceTest, ApplyBatchWritesInOrder) {
  ASSERT_TRUE(transactions::internal::EnableReadCache(*st_, "v"));
  ForwardingStore other(st_);
  for (Store* st : {static_cast<Store*>(st_.get()), static_cast<Store*>(&other)}) {
    SCOPED_TRACE(st == st_.get() ? "manager" : "other store");
    ASSERT_FALSE(st_->Put("gone", "x"));
    ASSERT_FALSE(st_->Put("v1", "old"));
    std::shared_ptr<Transaction> seen = st_->NewTransaction();
    std::string v;
    ASSERT_FALSE(seen->Get("v1", &v));  // now cached
    std::string key = "k", v1 = "1", v2 = "2";
    const std::vector<WriteOp> batch{{WritePut, key, v1},     {WriteDelete, "gone", {}},
                                     {WritePut, "v1", "new"}, {WritePut, key, v2},
                                     {WritePut, "d", "x"},    {WriteDelete, "d", {}},
                                     {WritePut, "v2", "x"},   {WriteDelete, "v2", {}}};
    ASSERT_FALSE(transactions::ApplyBatch(*st, batch));
    key[0] = 'z';  // the caller's buffers are free again
    EXPECT_EQ(ScanAll(*st_, "", ""), (Pairs{{"k", "2"}, {"v1", "new"}}));
    ASSERT_FALSE(seen->Abort());
    ASSERT_FALSE(st_->NewTransaction()->Get("v1", &v));
    EXPECT_EQ(v, "new");
    ExpectErr(st_->Get("v2", &v), ErrUnknownKey.ID, "v2");
    ExpectErr(st_->NewTransaction()->Get("v2", &v), ErrUnknownKey.ID, "v2");
    ASSERT_FALSE(transactions::ApplyBatch(*st, {}));
    for (const char* k : {"k", "v1"}) ASSERT_FALSE(st_->Delete(k));
  }
  ASSERT_FALSE(st_->Close());
  ExpectErr(transactions::ApplyBatch(*st_, {{WritePut, "a", "b"}}), yerror::ErrCanceled.ID,
            "closed store");
  ExpectErr(transactions::ApplyBatch(other, {{WritePut, "a", "b"}}), yerror::ErrCanceled.ID,
            "closed store");
}

TEST_P(ConformanceTest, ScanRanges) {
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_FALSE(st_->Put(k, k));
  EXPECT_EQ(ScanAll(*st_, "b", ""), (Pairs{{"b", "b"}, {"c", "c"}, {"d", "d"}}));
  EXPECT_EQ(ScanAll(*st_, "b", "d"), (Pairs{{"b", "b"}, {"c", "c"}}));
  EXPECT_EQ(ScanAll(*st_, "d", "b"), Pairs{});
  EXPECT_EQ(ScanAll(*st_, "bb", "c"), Pairs{});
}

TEST_P(ConformanceTest, SnapshotIsolation) {
  ASSERT_FALSE(st_->Put("a", "1"));
  std::shared_ptr<Snapshot> sn = st_->NewSnapshot();
  std::shared_ptr<Stream> early = st_->Scan("", "");
  ASSERT_FALSE(st_->Put("a", "2"));
  ASSERT_FALSE(st_->Put("b", "3"));
  std::string v;
  ASSERT_FALSE(sn->Get("a", &v));
  EXPECT_EQ(v, "1");
  ExpectErr(sn->Get("b", &v), ErrUnknownKey.ID, "b");
  EXPECT_EQ(ScanAll(*sn, "", ""), (Pairs{{"a", "1"}}));
  EXPECT_EQ(testutil::Drain(*early), (Pairs{{"a", "1"}}));
  ASSERT_FALSE(st_->Get("a", &v));
  EXPECT_EQ(v, "2");
  EXPECT_FALSE(sn->Abort());
  ExpectErr(sn->Get("a", &v), yerror::ErrCanceled.ID, "aborted snapshot");
  ExpectErr(sn->Abort(), yerror::ErrCanceled.ID, "aborted snapshot");
}

// A transaction reads the state it began with, though it takes its snapshot
// only when it first reads: writes made before that read, outside
// transactions or by commits, stay invisible to it.
TEST_P(ConformanceTest, TransactionsReadTheStateTheyBeganWith) {
  ASSERT_FALSE(st_->Put("a", "1"));
  std::shared_ptr<Transaction> early = st_->NewTransaction();  // reads nothing yet
  std::shared_ptr<Transaction> reader = st_->NewTransaction();
  std::string v;
  ASSERT_FALSE(reader->Get("a", &v));  // its snapshot now
  ASSERT_FALSE(st_->Put("a", "2"));
  std::shared_ptr<Transaction> middle = st_->NewTransaction();
  ASSERT_FALSE(RunInTransaction(st_, [](Transaction& tx) { return tx.Put("b", "3"); }));
  ASSERT_FALSE(st_->Delete("a"));
  struct {
    const char* name;
    std::shared_ptr<Transaction> tx;
    Pairs want;
  } cases[] = {
      {"early", early, {{"a", "1"}}},
      {"reader", reader, {{"a", "1"}}},
      {"middle", middle, {{"a", "2"}}},
      {"late", st_->NewTransaction(), {{"b", "3"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanAll(*c.tx, "", ""), c.want);
    base::Error err = c.tx->Get("a", &v);
    if (c.want.front().first == "a") {
      ASSERT_FALSE(err);
      EXPECT_EQ(v, c.want.front().second);
    } else {
      ExpectErr(err, ErrUnknownKey.ID, "a");
    }
    EXPECT_FALSE(c.tx->Abort());
  }
  // A transaction whose first read comes after the store closed fails it.
  std::shared_ptr<Transaction> unread = st_->NewTransaction();
  ASSERT_FALSE(st_->Close());
  EXPECT_TRUE(unread->Get("a", &v));
}

TEST_P(ConformanceTest, ReadYourWrites) {
  for (const char* k : {"a", "b", "c"}) ASSERT_FALSE(st_->Put(k, k));
  std::shared_ptr<Transaction> tx = st_->NewTransaction();
  ASSERT_FALSE(tx->Put("b", "b'"));
  ASSERT_FALSE(tx->Delete("c"));
  ASSERT_FALSE(tx->Put("d", "d"));
  ASSERT_FALSE(tx->Delete("zz"));  // a key the store lacks
  std::string v;
  ASSERT_FALSE(tx->Get("b", &v));
  EXPECT_EQ(v, "b'");
  ExpectErr(tx->Get("c", &v), ErrUnknownKey.ID, "c");
  std::shared_ptr<Stream> s = tx->Scan("", "");
  ASSERT_FALSE(tx->Put("e", "late"));  // after the scan began: not in it
  EXPECT_EQ(testutil::Drain(*s), (Pairs{{"a", "a"}, {"b", "b'"}, {"d", "d"}}));
  EXPECT_EQ(ScanAll(*st_, "", ""), (Pairs{{"a", "a"}, {"b", "b"}, {"c", "c"}}));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(ScanAll(*st_, "", ""), (Pairs{{"a", "a"}, {"b", "b'"}, {"d", "d"}, {"e", "late"}}));
}

// A transaction keeps its writes one way while they are few and another
// once they are many or it scans: at every size, with or without a scan,
// it reads its own puts, overwrites and deletes, and its commit writes
// exactly the state it saw, each key once.
TEST_P(ConformanceTest, ReadYourWritesAtEverySize) {
  struct tc {
    int writes;
    int scanAfter;  // -1: no scan
  };
  for (tc c : {tc{1, -1}, tc{2, 0}, tc{31, -1}, tc{33, -1}, tc{33, 10}, tc{100, -1}, tc{100, 50},
               tc{100, 99}}) {
    SCOPED_TRACE(base::Sprintf("%d writes, scan after %d", c.writes, c.scanAfter));
    std::map<std::string, std::string> want;
    for (int i = 0; i < 40; i += 3) {
      std::string k = base::Sprintf("k%03d", i);
      ASSERT_FALSE(st_->Put(k, "old"));
      want[k] = "old";
    }
    std::map<std::string, std::string> before = want;
    std::shared_ptr<Transaction> tx = st_->NewTransaction();
    std::mt19937 rng(c.writes * 100 + c.scanAfter);
    std::shared_ptr<Stream> scan;
    for (int i = 0; i < c.writes; ++i) {
      // Keys repeat, so that some writes overwrite or delete earlier ones.
      std::string k = base::Sprintf("k%03d", static_cast<int>(rng() % (c.writes + 10)));
      if (rng() % 4 == 0) {
        ASSERT_FALSE(tx->Delete(k));
        want.erase(k);
      } else {
        std::string v = base::Sprintf("v%d", i);
        ASSERT_FALSE(tx->Put(k, v));
        want[k] = v;
      }
      if (i == c.scanAfter) {
        scan = tx->Scan("", "");
        EXPECT_EQ(testutil::Drain(*scan), Pairs(want.begin(), want.end()));
      }
      std::string got;
      std::string probe = base::Sprintf("k%03d", static_cast<int>(rng() % (c.writes + 10)));
      auto it = want.find(probe);
      if (it == want.end()) {
        ExpectErr(tx->Get(probe, &got), ErrUnknownKey.ID, probe);
      } else {
        ASSERT_FALSE(tx->Get(probe, &got));
        EXPECT_EQ(got, it->second);
      }
    }
    // Point reads of every key: a scan here would change how a transaction
    // without one keeps its writes.
    for (int i = 0; i < c.writes + 10; ++i) {
      std::string k = base::Sprintf("k%03d", i), got;
      base::Error err = tx->Get(k, &got);
      EXPECT_EQ(!err, want.contains(k)) << k;
      if (!err) {
        EXPECT_EQ(got, want[k]) << k;
      }
    }
    EXPECT_EQ(ScanAll(*st_, "", ""), Pairs(before.begin(), before.end()));
    ASSERT_FALSE(tx->Commit());
    EXPECT_EQ(ScanAll(*st_, "", ""), Pairs(want.begin(), want.end()));
    for (const auto& [k, v] : ScanAll(*st_, "", "")) ASSERT_FALSE(st_->Delete(k));
  }
}

TEST_P(ConformanceTest, MergedStreamCancel) {
  ASSERT_FALSE(st_->Put("a", "a"));
  std::shared_ptr<Transaction> tx = st_->NewTransaction();
  std::shared_ptr<Stream> s = tx->Scan("", "");
  s->Cancel();
  EXPECT_FALSE(s->Advance());
  ExpectErr(s->Err(), yerror::ErrCanceled.ID, "canceled stream");
  EXPECT_DEATH(s->Key(nullptr), "nothing staged");
  ASSERT_FALSE(tx->Abort());
}

// The conflict rule: what a transaction T read, against what committed after
// it began. Each case seeds the store, runs T's reads, then commits the other
// writes, then commits T.
TEST_P(ConformanceTest, ConflictTable) {
  struct Case {
    const char* name;
    std::function<void(Transaction&)> reads;
    std::function<void(Store&)> others;
    bool conflict;
  };
  auto get = [](const char* k) {
    return [k](Transaction& tx) {
      std::string v;
      tx.Get(k, &v).IgnoreError();
    };
  };
  auto scan = [](const char* a, const char* b) {
    return [a, b](Transaction& tx) { testutil::Drain(*tx.Scan(a, b)); };
  };
  auto put = [](const char* k) { return [k](Store& st) { ASSERT_FALSE(st.Put(k, "other")); }; };
  auto del = [](const char* k) { return [k](Store& st) { ASSERT_FALSE(st.Delete(k)); }; };
  auto batchPut = [](const char* k) {
    return [k](Store& st) {
      ASSERT_FALSE(transactions::ApplyBatch(st, {{WritePut, "x", "1"}, {WritePut, k, "other"}}));
    };
  };
  auto batchDel = [](const char* k) {
    return [k](Store& st) { ASSERT_FALSE(transactions::ApplyBatch(st, {{WriteDelete, k, {}}})); };
  };
  auto txPut = [](const char* k) {
    return [k](Store& st) {
      std::shared_ptr<Transaction> o = st.NewTransaction();
      ASSERT_FALSE(o->Put(k, "other"));
      ASSERT_FALSE(o->Commit());
    };
  };
  // Reads of more keys than the other commits write, and the other way.
  auto getMany = [](std::vector<const char*> keys) {
    return [keys](Transaction& tx) {
      std::string v;
      for (const char* k : keys) tx.Get(k, &v).IgnoreError();
    };
  };
  auto unorderedBatch = [](std::vector<const char*> keys) {
    return [keys](Store& st) {
      std::vector<WriteOp> batch;
      for (const char* k : keys) batch.push_back({WritePut, k, "other"});
      ASSERT_FALSE(transactions::ApplyBatch(st, batch));
    };
  };
  auto several = [](std::vector<const char*> keys) {
    return [keys](Store& st) {
      for (const char* k : keys) ASSERT_FALSE(st.Put(k, "other"));
    };
  };
  const Case cases[] = {
      {"get then put of the key", get("k"), put("k"), true},
      {"gets of many keys then put of one", getMany({"q", "a", "z", "m", "d", "k"}), put("a"),
       true},
      {"gets of many keys then puts of others", getMany({"q", "a", "z", "m", "d"}),
       several({"c", "n", "zz"}), false},
      {"get then unordered batch with the key", get("k"), unorderedBatch({"z", "k", "a", "z", "b"}),
       true},
      {"get then unordered batch without it", get("k"), unorderedBatch({"z", "j", "a", "z", "l"}),
       false},
      {"get then commits with the key among them", get("k"), several({"j", "k", "x"}), true},
      {"scan then write at the start", scan("b", "c"), put("b"), true},
      {"scan then writes around it", scan("b", "c"), several({"a", "c", "d"}), false},
      {"get then tx put of the key", get("k"), txPut("k"), true},
      {"get of a missing key then its creation", get("new"), put("new"), true},
      {"get then put of another key", get("k"), put("j"), false},
      {"get then batch write of the key", get("k"), batchPut("k"), true},
      {"get then batch write of other keys", get("k"), batchPut("j"), false},
      {"scan then batch delete inside", scan("a", "c"), batchDel("b"), true},
      {"scan then write inside", scan("a", "c"), put("b"), true},
      {"scan then delete inside", scan("a", "c"), del("b"), true},
      {"scan then write at the limit", scan("a", "c"), put("c"), false},
      {"unbounded scan then write after start", scan("b", ""), put("zzz"), true},
      {"write only, no read", [](Transaction&) {}, put("k"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* k : {"b", "k"}) ASSERT_FALSE(st_->Put(k, "seed"));
    std::shared_ptr<Transaction> tx = st_->NewTransaction();
    c.reads(*tx);
    ASSERT_FALSE(tx->Put("k", "mine"));
    c.others(*st_);
    base::Error err = tx->Commit();
    if (c.conflict) {
      ExpectErr(err, ErrConcurrentTransaction.ID, "");
    } else {
      EXPECT_FALSE(err) << err.ToString();
    }
    ExpectErr(tx->Commit(), yerror::ErrBadState.ID, "already called commit");
  }
}

TEST_P(ConformanceTest, BlindWritesBothCommit) {
  std::shared_ptr<Transaction> t1 = st_->NewTransaction();
  std::shared_ptr<Transaction> t2 = st_->NewTransaction();
  ASSERT_FALSE(t1->Put("k", "1"));
  ASSERT_FALSE(t2->Put("k", "2"));
  ASSERT_FALSE(t1->Commit());
  ASSERT_FALSE(t2->Commit());
  std::string v;
  ASSERT_FALSE(st_->Get("k", &v));
  EXPECT_EQ(v, "2");
}

TEST_P(ConformanceTest, CommitsBeforeBeginNeverConflict) {
  ASSERT_FALSE(st_->Put("k", "0"));
  std::shared_ptr<Transaction> old = st_->NewTransaction();  // keeps records alive
  ASSERT_FALSE(st_->Put("k", "1"));
  std::shared_ptr<Transaction> tx = st_->NewTransaction();
  std::string v;
  ASSERT_FALSE(tx->Get("k", &v));
  EXPECT_EQ(v, "1");
  ASSERT_FALSE(tx->Put("k", "2"));
  EXPECT_FALSE(tx->Commit());
  ASSERT_FALSE(old->Abort());
}

TEST_P(ConformanceTest, EndOfLifeErrors) {
  std::shared_ptr<Transaction> tx = st_->NewTransaction();
  ASSERT_FALSE(tx->Commit());
  ExpectErr(tx->Commit(), yerror::ErrBadState.ID, "already called commit");
  ExpectErr(tx->Abort(), yerror::ErrBadState.ID, "already called commit");
  std::string v = "kept";
  ExpectErr(tx->Get("a", &v), yerror::ErrBadState.ID, "already called commit");
  EXPECT_EQ(v, "kept");
  ExpectErr(tx->Scan("", "")->Err(), yerror::ErrBadState.ID, "already called commit");

  tx = st_->NewTransaction();
  ASSERT_FALSE(tx->Abort());
  ExpectErr(tx->Commit(), yerror::ErrCanceled.ID, "already called abort");
  ExpectErr(tx->Put("a", "b"), yerror::ErrCanceled.ID, "already called abort");
}

TEST_P(ConformanceTest, CloseEndsEverything) {
  ASSERT_FALSE(st_->Put("a", "1"));
  ASSERT_FALSE(st_->Put("b", "2"));
  std::shared_ptr<Snapshot> sn = st_->NewSnapshot();
  std::shared_ptr<Stream> s = st_->Scan("", "");
  std::shared_ptr<Stream> snStream = sn->Scan("", "");
  ASSERT_TRUE(s->Advance());
  std::shared_ptr<Transaction> tx = st_->NewTransaction();
  ASSERT_FALSE(tx->Put("c", "3"));

  ASSERT_FALSE(st_->Close());
  std::string v;
  ExpectErr(sn->Get("a", &v), yerror::ErrCanceled.ID, "aborted snapshot");
  // A pair staged before the close stays readable.
  EXPECT_EQ(s->Key(&v), "a");
  EXPECT_FALSE(s->Advance());
  ExpectErr(s->Err(), yerror::ErrCanceled.ID, "canceled stream");
  EXPECT_FALSE(snStream->Advance());
  ExpectErr(snStream->Err(), yerror::ErrCanceled.ID, "canceled stream");
  ExpectErr(tx->Commit(), yerror::ErrCanceled.ID, "already called abort");

  ExpectErr(st_->Close(), yerror::ErrCanceled.ID, "closed store");
  ExpectErr(st_->Put("a", "x"), yerror::ErrCanceled.ID, "closed store");
  ExpectErr(st_->Get("a", &v), yerror::ErrCanceled.ID, "closed store");
  ExpectErr(st_->Scan("", "")->Err(), yerror::ErrCanceled.ID, "closed store");
  ExpectErr(st_->NewSnapshot()->Get("a", &v), yerror::ErrCanceled.ID, "closed store");
  ExpectErr(st_->NewTransaction()->Commit(), yerror::ErrCanceled.ID, "closed store");
}

TEST_P(ConformanceTest, RunInTransactionAttempts) {
  ASSERT_FALSE(st_->Put("k", "0"));
  int calls = 0;
  // Every attempt reads k and then finds it rewritten outside.
  base::Error err = RunInTransactionWithOpts(st_, {7}, [&](Transaction& tx) {
    ++calls;
    std::string v;
    if (base::Error err = tx.Get("k", &v)) return err;
    if (base::Error err = st_->Put("k", std::to_string(calls))) return err;
    return tx.Put("k", "mine");
  });
  ExpectErr(err, ErrConcurrentTransaction.ID, "");
  EXPECT_EQ(calls, 7);

  calls = 0;
  base::Error failure = base::NewError("fn failed");
  err = RunInTransaction(st_, [&](Transaction& tx) {
    ++calls;
    tx.Put("x", "never").IgnoreError();
    return failure;
  });
  EXPECT_EQ(err, failure);
  EXPECT_EQ(calls, 1);
  std::string v;
  ExpectErr(st_->Get("x", &v), ErrUnknownKey.ID, "x");

  calls = 0;
  EXPECT_FALSE(RunInTransactionWithOpts(st_, {0}, [&](Transaction&) {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls, 0);
}

TEST_P(ConformanceTest, TypedHelpers) {
  y42::context::Ptr ctx = nullptr;
  ASSERT_FALSE(Put(ctx, *st_, "t", std::string("hello")));
  std::string got;
  ASSERT_FALSE(Get(ctx, *st_, "t", &got));
  EXPECT_EQ(got, "hello");
  ExpectErr(Get(ctx, *st_, "missing", &got), yerror::ErrNoExist.ID, "missing");
  base::Result<bool> ok = Exists(ctx, *st_, "missing");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(*ok);
  ASSERT_FALSE(st_->Put("raw", "not an encoding"));
  ExpectErr(Get(ctx, *st_, "raw", &got), yerror::ErrInternal.ID, "");
  ASSERT_FALSE(Delete(ctx, *st_, "t"));
  EXPECT_FALSE(*Exists(ctx, *st_, "t"));
}

// Transfers between accounts in transactions on several threads, with a
// snapshot reader and a transaction reader checking that the sum never
// changes.
void TransfersKeepTheSum(const std::shared_ptr<Store>& st) {
  constexpr int kAccounts = 8, kThreads = 4, kTransfers = 150;
  for (int i = 0; i < kAccounts; ++i) ASSERT_FALSE(st->Put(base::Sprintf("acct%d", i), "100"));
  auto sum = [](StoreReader& r) {
    int64_t total = 0;
    for (auto& [k, v] : ScanAll(r, "acct", "acct\xff")) total += std::stoll(v);
    return total;
  };
  std::atomic<bool> done{false};
  std::atomic<int> badSums{0};
  std::thread reader([&] {
    while (!done) {
      base::Error err = RunWithSnapshot(st, [&](SnapshotOrTransaction& sn) {
        if (sum(sn) != 100 * kAccounts) ++badSums;
        return base::Error();
      });
      if (err) ++badSums;
    }
  });
  // Point reads, which a read cache may answer.
  std::thread getter([&] {
    while (!done) {
      std::shared_ptr<Transaction> tx = st->NewTransaction();
      int64_t total = 0;
      for (int i = 0; i < kAccounts; ++i) {
        std::string v;
        if (tx->Get(base::Sprintf("acct%d", i), &v)) {
          ++badSums;
          break;
        }
        total += std::stoll(v);
      }
      if (total != 100 * kAccounts) ++badSums;
      tx->Abort().IgnoreError();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kTransfers; ++i) {
        std::string from = base::Sprintf("acct%d", (t + i) % kAccounts);
        std::string to = base::Sprintf("acct%d", (t * 3 + i * 7 + 1) % kAccounts);
        if (from == to) continue;
        base::Error err = RunInTransaction(st, [&](Transaction& tx) {
          std::string a, b;
          if (base::Error err = tx.Get(from, &a)) return err;
          if (base::Error err = tx.Get(to, &b)) return err;
          if (base::Error err = tx.Put(from, std::to_string(std::stoll(a) - 1))) return err;
          return tx.Put(to, std::to_string(std::stoll(b) + 1));
        });
        ASSERT_FALSE(err) << err.ToString();
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();
  getter.join();
  EXPECT_EQ(badSums.load(), 0);
  EXPECT_EQ(sum(*st), 100 * kAccounts);
}

// A transaction with a longer path from its read to its commit, among
// short ones that keep committing on the same key until it is through, gets
// through within RunInTransaction's attempts; so does each of two at once.
// No increment is lost on the way.
TEST_P(ConformanceTest, LongTransactionsGetThroughShortOnes) {
  struct Case {
    const char* name;
    int shorts, longs;
  };
  // Stands for more work between the read and the commit.
  constexpr auto kLongerPath = std::chrono::milliseconds(1);
  constexpr int kLongRuns = 5;
  for (const Case& c :
       {Case{"one long among four short", 4, 1}, Case{"two long among six short", 6, 2}}) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("count ") + c.name;
    ASSERT_FALSE(st_->Put(key, "0"));
    auto bump = [&](Transaction& tx) -> base::Error {
      std::string n;
      if (base::Error err = tx.Get(key, &n)) return err;
      return tx.Put(key, std::to_string(std::stoi(n) + 1));
    };
    std::atomic<int> longsDone{0}, shortCommits{0}, longFailures{0}, shortFailures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.longs; ++i) {
      threads.emplace_back([&] {
        for (int r = 0; r < kLongRuns; ++r) {
          base::Error err = RunInTransaction(st_, [&](Transaction& tx) -> base::Error {
            if (base::Error err = bump(tx)) return err;
            std::this_thread::sleep_for(kLongerPath);
            return base::Error();
          });
          if (err) ++longFailures;
        }
        ++longsDone;
      });
    }
    for (int i = 0; i < c.shorts; ++i) {
      threads.emplace_back([&] {
        while (longsDone.load() < c.longs) {
          if (RunInTransaction(st_, bump)) {
            ++shortFailures;
          } else {
            ++shortCommits;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(longFailures.load(), 0);
    EXPECT_EQ(shortFailures.load(), 0);
    std::string n;
    ASSERT_FALSE(st_->Get(key, &n));
    EXPECT_EQ(n, std::to_string(c.longs * kLongRuns + shortCommits.load()));
  }
}

TEST_P(ConformanceTest, ConcurrentTransfersKeepTheSum) { TransfersKeepTheSum(st_); }

// The same with the accounts read through the read cache: a stale cached
// value would lose or invent money.
TEST_P(ConformanceTest, ConcurrentTransfersKeepTheSumWithReadCache) {
  ASSERT_TRUE(transactions::internal::EnableReadCache(*st_, "acct"));
  TransfersKeepTheSum(st_);
}

// The value read, or "error: " and the error's identifier.
std::string ReadOrError(StoreReader& r, std::string_view key) {
  std::string v;
  base::Error err = r.Get(key, &v);
  return err ? "error: " + std::string(yerror::IDOf(err)) : v;
}

// Cached reads answer exactly what the transaction's snapshot holds, through
// writes inside and outside transactions, deletes, conflicts and close.
TEST_P(ConformanceTest, ReadCacheStaysExact) {
  ASSERT_TRUE(transactions::internal::EnableReadCache(*st_, "v"));
  auto size = [&] { return transactions::internal::ReadCacheSizeForTest(*st_); };
  const auto& get = ReadOrError;
  const std::string unknown = "error: " + std::string(ErrUnknownKey.ID);
  ASSERT_FALSE(st_->Put("v1", "a"));
  ASSERT_FALSE(st_->Put("x", "a"));
  std::shared_ptr<Transaction> t1 = st_->NewTransaction();
  EXPECT_EQ(get(*t1, "v1"), "a");
  EXPECT_EQ(get(*t1, "x"), "a");
  EXPECT_EQ(size(), 1u);  // only the prefix is cached
  std::shared_ptr<Transaction> t2 = st_->NewTransaction();
  EXPECT_EQ(get(*t2, "v1"), "a");  // from the cache

  // A write outside transactions enters the cache: old snapshots keep their
  // value, new ones see the new one, and the cached read still counts as a
  // read.
  ASSERT_FALSE(st_->Put("v1", "b"));
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(get(*t1, "v1"), "a");
  std::shared_ptr<Transaction> t3 = st_->NewTransaction();
  EXPECT_EQ(get(*t3, "v1"), "b");
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(get(*t1, "v1"), "a");  // the entry is younger than t1's snapshot
  EXPECT_EQ(get(*t2, "v1"), "a");
  ExpectErr(t2->Commit(), ErrConcurrentTransaction.ID, "");

  // A transaction's own writes come before the cache; its commit replaces
  // the cached value.
  ASSERT_FALSE(t3->Put("v1", "c"));
  EXPECT_EQ(get(*t3, "v1"), "c");
  ASSERT_FALSE(t3->Commit());
  std::shared_ptr<Transaction> t4 = st_->NewTransaction();
  EXPECT_EQ(get(*t4, "v1"), "c");
  ASSERT_FALSE(t4->Delete("v1"));
  EXPECT_EQ(get(*t4, "v1"), unknown);
  ASSERT_FALSE(t4->Commit());
  std::shared_ptr<Transaction> t5 = st_->NewTransaction();
  EXPECT_EQ(get(*t5, "v1"), unknown);
  EXPECT_EQ(get(*t1, "v1"), "a");

  // A failed commit leaves nothing stale behind.
  ASSERT_FALSE(st_->Put("v2", "old"));
  std::shared_ptr<Transaction> t6 = st_->NewTransaction();
  std::shared_ptr<Transaction> t7 = st_->NewTransaction();
  EXPECT_EQ(get(*t6, "v2"), "old");
  EXPECT_EQ(get(*t7, "v2"), "old");
  ASSERT_FALSE(t6->Put("v2", "t6"));
  ASSERT_FALSE(t7->Put("v2", "t7"));
  ASSERT_FALSE(t6->Commit());
  ExpectErr(t7->Commit(), ErrConcurrentTransaction.ID, "");
  std::shared_ptr<Transaction> t8 = st_->NewTransaction();
  EXPECT_EQ(get(*t8, "v2"), "t6");

  // Records too large are read but not kept.
  ASSERT_FALSE(st_->Put("v3", std::string(2000, 'z')));
  std::shared_ptr<Transaction> t9 = st_->NewTransaction();
  size_t before = size();
  EXPECT_EQ(get(*t9, "v3"), std::string(2000, 'z'));
  EXPECT_EQ(size(), before);

  // Close forgets everything; live transactions fail as before.
  ASSERT_FALSE(st_->Close());
  EXPECT_EQ(size(), 0u);
  EXPECT_EQ(get(*t8, "v2"), "error: " + std::string(yerror::ErrCanceled.ID));
  for (auto* tx : {&t1, &t5, &t9}) (*tx)->Abort().IgnoreError();
  st_.reset();
}

// An in-memory engine whose next write, once armed, stops before it is
// applied until released, so that a test can read while it is under way.
class PausingEngine final : public transactions::BatchStore {
 public:
  base::Error Close() override { return inner_->Close(); }
  base::Error Get(std::string_view key, std::string* value) override {
    return inner_->Get(key, value);
  }
  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override {
    return inner_->Scan(start, limit);
  }
  std::shared_ptr<Snapshot> NewSnapshot() override { return inner_->NewSnapshot(); }
  base::Error WriteBatch(const std::vector<transactions::WriteOp>& batch) override {
    if (armed_.exchange(false)) {
      paused_->Close();
      release_->Wait();
    }
    return inner_->WriteBatch(batch);
  }

  void Arm() { armed_ = true; }
  const base::SignalPtr& Paused() { return paused_; }
  void Release() { release_->Close(); }

 private:
  const std::shared_ptr<transactions::BatchStore> inner_ = memstore::New();
  std::atomic<bool> armed_{false};
  const base::SignalPtr paused_ = base::NewSignal();
  const base::SignalPtr release_ = base::NewSignal();
};

// A read of the latest state made while a write is under way reads the
// state before it, and must not be remembered: a delete puts nothing into
// the cache when it ends, so a remembered value would outlive it.
TEST(ReadCacheTest, NoFillWhileAWriteIsUnderWay) {
  auto engine = std::make_shared<PausingEngine>();
  std::shared_ptr<Store> st = transactions::Wrap(engine);
  ASSERT_TRUE(transactions::internal::EnableReadCache(*st, "v"));
  ASSERT_FALSE(st->Put("v1", "old"));
  engine->Arm();
  std::thread deleter([&] { EXPECT_FALSE(st->Delete("v1")); });
  engine->Paused()->Wait();
  std::string v;
  ASSERT_FALSE(st->Get("v1", &v));  // a miss: the delete is not applied yet
  EXPECT_EQ(v, "old");
  engine->Release();
  deleter.join();
  ExpectErr(st->Get("v1", &v), ErrUnknownKey.ID, "");
  ASSERT_FALSE(st->Close());
}

// Sets the read caches' budget for a test, and the default back after it.
class CacheBudgetForTest {
 public:
  explicit CacheBudgetForTest(size_t bytes) { transactions::SetReadCacheCapacity(bytes); }
  ~CacheBudgetForTest() {
    transactions::SetReadCacheCapacity(transactions::kDefaultReadCacheBytes);
  }
};

// Snapshots and reads of the latest state answered by the cache: a snapshot
// taken before a write keeps the value it began with although the write put
// the new value into the cache; one taken after it, and a read of the latest
// state, get the new value; a delete leaves nothing to answer with.
TEST_P(ConformanceTest, ReadCacheServesSnapshotsTheirOwnState) {
  ASSERT_TRUE(transactions::internal::EnableReadCache(*st_, "v"));
  auto size = [&] { return transactions::internal::ReadCacheSizeForTest(*st_); };
  const auto& get = ReadOrError;
  const std::string unknown = "error: " + std::string(ErrUnknownKey.ID);
  ASSERT_FALSE(st_->Put("v1", "a"));
  std::shared_ptr<Snapshot> s1 = st_->NewSnapshot();
  EXPECT_EQ(get(*s1, "v1"), "a");
  ASSERT_FALSE(st_->Put("v1", "b"));
  EXPECT_EQ(size(), 1u);
  EXPECT_EQ(get(*s1, "v1"), "a");  // older than the cached value
  EXPECT_EQ(get(*st_, "v1"), "b");
  std::shared_ptr<Snapshot> s2 = st_->NewSnapshot();
  EXPECT_EQ(get(*s2, "v1"), "b");

  // A snapshot's miss fills the cache only when no write came after it.
  ASSERT_FALSE(st_->Put("v2", std::string(2000, 'x')));  // too large to keep
  std::shared_ptr<Snapshot> s3 = st_->NewSnapshot();
  ASSERT_FALSE(st_->Put("v3", "c"));
  EXPECT_EQ(get(*s3, "v3"), unknown);
  ASSERT_FALSE(st_->Delete("v1"));
  EXPECT_EQ(get(*s3, "v1"), "b");
  EXPECT_EQ(get(*st_, "v1"), unknown);
  EXPECT_EQ(get(*s2, "v1"), "b");
  EXPECT_EQ(size(), 1u);  // v3

  // An aborted snapshot answers with its error, not from the cache.
  ASSERT_FALSE(s2->Abort());
  ASSERT_FALSE(st_->Put("v1", "d"));
  std::shared_ptr<Snapshot> s4 = st_->NewSnapshot();
  ASSERT_FALSE(s4->Abort());
  EXPECT_EQ(get(*s4, "v1"), "error: " + std::string(yerror::ErrCanceled.ID));
  for (auto* s : {&s1, &s3}) ASSERT_FALSE((*s)->Abort());
}

// Writers commit a counter into a cached key and an uncached one in the same
// batch while readers check, through snapshots, that both agree, and through
// reads of the latest state, that the cached key never goes back behind
// what was seen of the other: an entry served to a reader older than its
// write, or kept after a later write, breaks one or the other.
TEST_P(ConformanceTest, ReadCacheAgreesWithTheEngineUnderConcurrentWrites) {
  ASSERT_TRUE(transactions::internal::EnableReadCache(*st_, "v"));
  constexpr int kWriters = 3, kCommits = 300, kKeys = 4;
  auto key = [](const char* prefix, int k) { return base::Sprintf("%s%d", prefix, k); };
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_FALSE(st_->Put(key("v", k), "0"));
    ASSERT_FALSE(st_->Put(key("n", k), "0"));
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto read = [&](StoreReader& r, const std::string& k) -> int64_t {
    std::string v;
    if (r.Get(k, &v)) {
      ++bad;
      return -1;
    }
    return std::stoll(v);
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        int k = (t + i) % kKeys;
        std::shared_ptr<Snapshot> sn = st_->NewSnapshot();
        if (read(*sn, key("v", k)) != read(*sn, key("n", k))) ++bad;
        sn->Abort().IgnoreError();
        int64_t n = read(*st_, key("n", k));
        if (read(*st_, key("v", k)) < n) ++bad;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kCommits; ++i) {
        int k = (t + i) % kKeys;
        // Each key's counter grows in commit order: the read makes a racing
        // commit of the same key retry.
        base::Error err = RunInTransaction(st_, [&](Transaction& tx) {
          std::string n;
          if (base::Error err = tx.Get(key("n", k), &n)) return err;
          std::string c = std::to_string(std::stoll(n) + 1);
          if (base::Error err = tx.Put(key("v", k), c)) return err;
          return tx.Put(key("n", k), c);
        });
        if (err) ++bad;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

// The cache keeps to its bounds: many large records leave only as many as
// fit, each still read correctly.
TEST(ReadCacheTest, Bounded) {
  CacheBudgetForTest capacity(size_t{8} << 20);
  std::shared_ptr<Store> st = transactions::Wrap(memstore::New());
  ASSERT_TRUE(transactions::internal::EnableReadCache(*st, "k"));
  constexpr int kKeys = 10000;
  const std::string big(900, 'b');
  for (int i = 0; i < kKeys; ++i) ASSERT_FALSE(st->Put(base::Sprintf("k%05d", i), big));
  std::shared_ptr<Transaction> tx = st->NewTransaction();
  std::string v;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_FALSE(tx->Get(base::Sprintf("k%05d", i), &v));
    ASSERT_EQ(v, big);
  }
  size_t n = transactions::internal::ReadCacheSizeForTest(*st);
  EXPECT_GT(n, 1000u);
  EXPECT_LE(n * (6 + 900), size_t{8} << 20);
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_FALSE(tx->Get(base::Sprintf("k%05d", i), &v));
    ASSERT_EQ(v, big);
  }
  ASSERT_FALSE(tx->Abort());
}

// Random writes, deletes and transactional reads of more keys than the
// cache holds, checked against a model: entries evicted, moved and replaced
// never leave a stale value behind.
TEST(ReadCacheTest, RandomAgainstModel) {
  CacheBudgetForTest capacity(size_t{8} << 20);
  std::shared_ptr<Store> st = transactions::Wrap(memstore::New());
  ASSERT_TRUE(transactions::internal::EnableReadCache(*st, "k"));
  constexpr int kKeys = 9000, kOps = 30000;
  std::mt19937 rng(7);
  std::map<int, std::string> model;
  auto key = [](int k) { return base::Sprintf("k%05d", k); };
  std::string v;
  for (int i = 0; i < kOps; ++i) {
    int k = static_cast<int>(rng() % kKeys);
    switch (rng() % 4) {
      case 0: {
        std::string value(1000, static_cast<char>('a' + i % 26));
        value += std::to_string(i);
        ASSERT_FALSE(st->Put(key(k), value));
        model[k] = value;
        break;
      }
      case 1:
        ASSERT_FALSE(st->Delete(key(k)));
        model.erase(k);
        break;
      default: {
        std::shared_ptr<Transaction> tx = st->NewTransaction();
        base::Error err = tx->Get(key(k), &v);
        auto it = model.find(k);
        if (it == model.end()) {
          ExpectErr(err, ErrUnknownKey.ID, "");
        } else {
          ASSERT_FALSE(err) << i;
          ASSERT_EQ(v, it->second) << i;
        }
        ASSERT_FALSE(tx->Abort());
      }
    }
  }
  EXPECT_GT(transactions::internal::ReadCacheSizeForTest(*st), 1000u);
}

// Keys written again and again keep the cache's memory at what their latest
// records take, however many writes came before: their older records are
// dropped rather than kept until the budget is full.
TEST(ReadCacheTest, RewrittenKeysKeepTheirLatestRecordsOnly) {
  namespace tx = transactions::internal;
  const std::pair<size_t, size_t> before = tx::ReadCacheHeldForTest();
  std::shared_ptr<Store> st = transactions::Wrap(memstore::New());
  ASSERT_TRUE(tx::EnableReadCache(*st, "k"));
  constexpr int kKeys = 50, kRounds = 2000;  // 100,000 records of some 70 bytes
  std::string v;
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kKeys; ++k) {
      ASSERT_FALSE(st->Put(base::Sprintf("k%03d", k), base::Sprintf("%050d", r)));
    }
  }
  for (int k = 0; k < kKeys; ++k) {
    ASSERT_FALSE(st->Get(base::Sprintf("k%03d", k), &v));
    EXPECT_EQ(v, base::Sprintf("%050d", kRounds - 1));
  }
  EXPECT_EQ(tx::ReadCacheSizeForTest(*st), size_t{kKeys});
  // Each shard may keep a buffer of a few pages and a small index; the
  // records written add up to 7 MB.
  EXPECT_LE(tx::ReadCacheHeldForTest().second - before.second, size_t{256} << 10);
  ASSERT_FALSE(st->Close());
}

// The read caches of all open stores share one budget for the process: four
// stores that each read more than a quarter of it hold no more than all of
// it together, whether the index or the records run out first; the store
// opened last still gets room; a store's records leave the budget when it
// closes.
TEST(ReadCacheTest, OneBudgetForTheProcess) {
  namespace tx = transactions::internal;
  struct Case {
    const char* name;
    size_t capacity;
    size_t valueBytes;
    int keysPerStore;
  };
  const Case cases[] = {
      {"many small", size_t{1} << 20, 10, 12000},  // 48000 records of 32 bytes
      {"few large", size_t{4} << 20, 900, 4000},   // 14 MB in all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheBudgetForTest capacity(c.capacity);
    const std::pair<size_t, size_t> before = tx::ReadCacheHeldForTest();
    const std::string value(c.valueBytes, 'v');
    std::vector<std::shared_ptr<Store>> stores;
    std::string v;
    for (int s = 0; s < 4; ++s) {
      std::shared_ptr<Store> st = transactions::Wrap(memstore::New());
      ASSERT_TRUE(tx::EnableReadCache(*st, "k"));
      for (int i = 0; i < c.keysPerStore; ++i) {
        ASSERT_FALSE(st->Put(base::Sprintf("k%05d", i), value));
      }
      std::shared_ptr<Transaction> t = st->NewTransaction();
      for (int i = 0; i < c.keysPerStore; ++i) {
        ASSERT_FALSE(t->Get(base::Sprintf("k%05d", i), &v));
        ASSERT_EQ(v, value);
      }
      ASSERT_FALSE(t->Abort());
      stores.push_back(st);
    }
    size_t records = 0;
    for (const std::shared_ptr<Store>& st : stores) records += tx::ReadCacheSizeForTest(*st);
    EXPECT_LT(records, 4u * c.keysPerStore);
    EXPECT_LE(records * (6 + c.valueBytes), c.capacity);
    auto [held, heldBytes] = tx::ReadCacheHeldForTest();
    EXPECT_EQ(held, records);
    EXPECT_LE(heldBytes, c.capacity);
    EXPECT_GT(tx::ReadCacheSizeForTest(*stores.back()), 1000u);

    size_t first = tx::ReadCacheSizeForTest(*stores[0]);
    ASSERT_FALSE(stores[0]->Close());
    EXPECT_EQ(tx::ReadCacheSizeForTest(*stores[0]), 0u);
    EXPECT_EQ(tx::ReadCacheHeldForTest().first, held - first);
    for (const std::shared_ptr<Store>& st : stores) st->Close().IgnoreError();
    EXPECT_EQ(tx::ReadCacheHeldForTest(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ConformanceTest, ::testing::Values("memstore", "leveldb"));

TEST(BufferRuleTest, Growth) {
  // A value one byte too long doubles the buffer (plus 2); a much longer one
  // gets exactly its length.
  for (size_t extra : {size_t{1}, size_t{100}}) {
    std::string buf;
    buf.reserve(40);
    size_t cap = buf.capacity();
    std::string src(cap + extra, 'x');
    CopyIntoBuffer(&buf, src);
    EXPECT_EQ(buf, src);
    EXPECT_GE(buf.capacity(), std::max(2 * cap + 2, src.size()));
  }
  std::string fits;
  fits.reserve(64);
  const char* before = fits.data();
  CopyIntoBuffer(&fits, "short");
  EXPECT_EQ(fits.data(), before);
  EXPECT_EQ(fits, "short");
}

TEST(ResourceNodeTest, CloseOnceAndChildren) {
  auto root = ResourceNode::New();
  auto child = ResourceNode::New();
  auto grandchild = ResourceNode::New();
  int closes = 0;
  root->AddChild(child, [&] {
    ++closes;
    child->Close();
  });
  child->AddChild(grandchild, [&] {
    ++closes;
    grandchild->Close();
  });
  root->Close();
  root->Close();
  child->Close();
  EXPECT_EQ(closes, 2);
  EXPECT_DEATH(root->AddChild(ResourceNode::New(), [] {}), "already closed");
}

}  // namespace
}  // namespace x::ref::services::tidestore::store

namespace x::ref::services::tidestore::store {
namespace {

// Commit records live only while a live transaction may conflict with them.
TEST(TransactionManagerTest, CommitRecordsAreDropped) {
  std::shared_ptr<Store> st = transactions::Wrap(memstore::New());
  using Tracked = std::pair<size_t, size_t>;
  ASSERT_FALSE(st->Put("a", "1"));
  EXPECT_EQ(transactions::internal::TrackedForTest(*st), (Tracked{0, 0}));
  std::shared_ptr<Transaction> old = st->NewTransaction();
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(st->Put("k" + std::to_string(i % 4), "v"));
  EXPECT_EQ(transactions::internal::TrackedForTest(*st), (Tracked{10, 10}));
  std::shared_ptr<Transaction> young = st->NewTransaction();
  ASSERT_FALSE(st->Put("k0", "w"));
  ASSERT_FALSE(old->Abort());
  // Only what the young transaction can still meet is kept.
  EXPECT_EQ(transactions::internal::TrackedForTest(*st), (Tracked{1, 1}));
  std::string v;
  ASSERT_FALSE(young->Get("k0", &v));
  ExpectErr(young->Commit(), ErrConcurrentTransaction.ID, "");
  EXPECT_EQ(transactions::internal::TrackedForTest(*st), (Tracked{0, 0}));
  // A transaction dropped without an end ends itself.
  st->NewTransaction().reset();
  ASSERT_FALSE(st->Put("k1", "x"));
  EXPECT_EQ(transactions::internal::TrackedForTest(*st), (Tracked{0, 0}));
}

}  // namespace
}  // namespace x::ref::services::tidestore::store
