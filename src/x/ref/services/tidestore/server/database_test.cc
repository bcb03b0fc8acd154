#include "x/ref/services/tidestore/server/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/collection.h"
#include "x/ref/services/tidestore/server/server_testutil.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "y42/runtime.h"
#include "y42/security/security_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace fs = std::filesystem;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using y42::context::Ptr;

const tsapi::Id kDb{.Blessing = "org:app", .Name = "db"};
const tsapi::Id kColl{.Blessing = "org:app", .Name = "c"};

using testutil::Grant;

// One service with one database "db" that admin administers and alice and
// bob may use.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    root_ = store::testutil::TempDir();
    ctx_ = who_.Ctx();
    ServiceOptions o;
    o.Perms = Grant({{"org:admin", {"Admin", "Read", "Write", "Resolve"}}});
    o.RootDir = root_;
    o.NtpHost = "";  // no test reaches a public NTP server
    auto s = NewService(ctx_, o);
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    s_ = *s;
    database absent(s_.get(), kDb);
    ASSERT_FALSE(absent.Create(ctx_, *Call("admin", access::Write), std::nullopt,
                               Grant({{"org:admin", {"Admin", "Read", "Write", "Resolve"}},
                                      {"org:alice", {"Read", "Resolve"}},
                                      {"org:bob", {"Read", "Resolve"}}})));
    d_ = s_->openDb(kDb);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (s_) s_->Close();
  }

  std::shared_ptr<testutil::FakeCall> Call(const std::string& who,
                                           const access::Tag& tag = access::Read) {
    return who == "self" ? who_.SelfCall(tag) : who_.CallAs(who, tag);
  }
  tsapi::BatchHandle Begin(const std::string& who, bool readOnly = false) {
    tsapi::BatchOptions bo;
    bo.ReadOnly = readOnly;
    auto bh = d_->BeginBatch(ctx_, *Call(who), bo);
    EXPECT_TRUE(bh.ok()) << bh.error().ToString();
    return bh.ok() ? *bh : tsapi::BatchHandle();
  }

  testutil::Callers who_;
  Ptr ctx_;
  std::string root_;
  std::shared_ptr<service> s_;
  std::shared_ptr<database> d_;
};

TEST_F(DatabaseTest, BatchHandles) {
  for (bool readOnly : {true, false}) {
    tsapi::BatchHandle bh = Begin("alice", readOnly);
    ASSERT_EQ(bh.size(), 17u);
    EXPECT_EQ(bh[0], readOnly ? 's' : 't');
    EXPECT_EQ(bh.find_first_not_of("0123456789abcdef", 1), std::string::npos) << bh;
    auto parts = common::SplitBatchHandle(bh);
    ASSERT_TRUE(parts.ok());
    EXPECT_LT(parts->Id, uint64_t{1} << 63);
  }
  // Random numbers: two handles of one kind differ.
  EXPECT_NE(Begin("alice"), Begin("alice"));
}

TEST_F(DatabaseTest, CommitAndAbortErrors) {
  tsapi::BatchHandle sn = Begin("alice", true);
  tsapi::BatchHandle tx = Begin("alice");
  tsapi::BatchHandle unknown = tsapi::BatchHandle(common::JoinBatchHandle('t', 12345));
  auto alice = Call("alice");
  struct {
    std::string name;
    tsapi::BatchHandle bh;
    std::string_view wantID;
  } cases[] = {
      {"empty", "", tsapi::ErrNotBoundToBatch.ID},
      {"snapshot", sn, tsapi::ErrReadOnlyBatch.ID},
      {"16 characters", tx.substr(0, 16), yerror::ErrBadArg.ID},
      {"18 characters", tx + "0", yerror::ErrBadArg.ID},
      {"bad type", "x" + tx.substr(1), yerror::ErrBadArg.ID},
      {"unknown", unknown, tsapi::ErrUnknownBatch.ID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectErr(d_->Commit(ctx_, *alice, c.bh), c.wantID, "");
  }
  // The snapshot refused by Commit is still there to read and abort.
  auto r = d_->batchReader(ctx_, *alice, sn);
  ASSERT_TRUE(r.ok());
  DatabaseData data;
  EXPECT_FALSE(store::Get(ctx_, **r, database::stKey(), &data));
  EXPECT_FALSE(d_->Abort(ctx_, *alice, sn));
  ExpectErr(d_->Abort(ctx_, *alice, sn), tsapi::ErrUnknownBatch.ID, "");
  ExpectErr(d_->Abort(ctx_, *alice, ""), tsapi::ErrNotBoundToBatch.ID, "");
  // Committed once; the second time it is gone.
  EXPECT_FALSE(d_->Commit(ctx_, *alice, tx));
  ExpectErr(d_->Commit(ctx_, *alice, tx), tsapi::ErrUnknownBatch.ID, "");
  EXPECT_EQ(d_->openBatches(), 0u);
  ExpectErr(d_->batchLookupInternal(ctx_, *alice, "").error(), yerror::ErrInternal.ID,
            "batch lookup for empty handle");
}

TEST_F(DatabaseTest, ConcurrentCommitKeepsTheBatch) {
  ASSERT_FALSE(d_->st()->Put("x", "0"));
  auto alice = Call("alice");
  tsapi::BatchHandle bh = Begin("alice");
  auto ts = d_->batchTransaction(ctx_, *alice, bh);
  ASSERT_TRUE(ts.ok());
  std::string v;
  ASSERT_FALSE((*ts)->tx->Get("x", &v));
  ASSERT_FALSE((*ts)->tx->Put("y", "1"));
  ASSERT_FALSE(d_->st()->Put("x", "changed"));
  base::Error err = d_->Commit(ctx_, *alice, bh);
  ExpectErr(err, tsapi::ErrConcurrentBatch.ID, "");
  EXPECT_EQ(y42::rpc::testing::IdChain(err),
            (std::vector<std::string>{std::string(tsapi::ErrConcurrentBatch.ID),
                                      std::string(store::ErrConcurrentTransaction.ID)}));
  EXPECT_TRUE(d_->batchLookupInternal(ctx_, *alice, bh).ok());
  d_->Abort(ctx_, *alice, bh).IgnoreError();  // the store's answer for a finished transaction
  EXPECT_EQ(d_->openBatches(), 0u);
}

TEST_F(DatabaseTest, BatchesBelongToTheirCaller) {
  auto alice = Call("alice");
  auto bob = Call("bob");
  auto anonymous = std::make_shared<testutil::FakeCall>();  // no security view
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly);
    tsapi::BatchHandle bh = Begin("alice", readOnly);
    for (const auto& other : {bob, anonymous}) {
      ExpectErr(d_->batchReader(ctx_, *other, bh).error(), tsapi::ErrUnknownBatch.ID, "");
      ExpectErr(d_->Commit(ctx_, *other, bh), tsapi::ErrUnknownBatch.ID, "");
      ExpectErr(d_->Abort(ctx_, *other, bh), tsapi::ErrUnknownBatch.ID, "");
      ExpectErr(d_->runWithExistingBatchOrNewSnapshot(
                    ctx_, *other, bh, [](store::SnapshotOrTransaction&) { return base::Error(); }),
                tsapi::ErrUnknownBatch.ID, "");
    }
    // The same key with other blessings is the same caller.
    auto alsoAlice = Call("alice", access::Write);
    EXPECT_TRUE(d_->batchReader(ctx_, *alsoAlice, bh).ok());
    EXPECT_FALSE(d_->Abort(ctx_, *alice, bh));
  }
}

// A batch holds the store open for its caller, so only a caller that holds
// some right in the database (a tag of its permissions or of a
// collection's) may begin one.
TEST_F(DatabaseTest, BeginBatchNeedsSomeRight) {
  tsapi::BatchOptions bo;
  ExpectErr(d_->BeginBatch(ctx_, *Call("carol"), bo).error(), yerror::ErrNoAccess.ID, "");
  auto anonymous = std::make_shared<testutil::FakeCall>();  // no security view
  ExpectErr(d_->BeginBatch(ctx_, *anonymous, bo).error(), yerror::ErrNoAccess.ID, "");
  EXPECT_EQ(d_->openBatches(), 0u);

  // Any one tag of one collection is enough.
  auto c = std::make_shared<collectionReq>(kColl, d_);
  ASSERT_FALSE(c->Create(ctx_, *Call("admin", access::Write), "",
                         Grant({{"org:admin", {"Admin"}}, {"org:carol", {"Debug"}}})));
  EXPECT_TRUE(d_->BeginBatch(ctx_, *Call("carol"), bo).ok());
  ExpectErr(d_->BeginBatch(ctx_, *Call("mallory"), bo).error(), yerror::ErrNoAccess.ID, "");
  // The process itself needs no entry anywhere.
  EXPECT_TRUE(d_->BeginBatch(ctx_, *Call("self"), bo).ok());
  EXPECT_EQ(d_->openBatches(), 2u);
}

// One caller (one key) holds at most kMaxBatchesPerCaller batches, so it
// cannot take every slot from the others; the database at most
// kMaxOpenBatches in all.
TEST_F(DatabaseTest, OpenBatchesAreCapped) {
  tsapi::BatchOptions bo;
  std::vector<tsapi::BatchHandle> alices;
  for (size_t i = 0; i < kMaxBatchesPerCaller; ++i) alices.push_back(Begin("alice", i % 2 == 0));
  for (bool readOnly : {true, false}) {
    tsapi::BatchOptions one;
    one.ReadOnly = readOnly;
    auto more = d_->BeginBatch(ctx_, *Call("alice", access::Write), one);
    ASSERT_FALSE(more.ok());
    ExpectErr(more.error(), ErrTooManyBatches.ID, "(limit 64)");
  }
  EXPECT_TRUE(d_->BeginBatch(ctx_, *Call("bob"), bo).ok());
  ASSERT_FALSE(d_->Abort(ctx_, *Call("alice"), alices.back()));
  alices.pop_back();
  EXPECT_TRUE(d_->BeginBatch(ctx_, *Call("alice"), bo).ok());

  // Many callers fill the whole table.
  access::Permissions perms = Grant({{"org", {"Resolve"}}});
  ASSERT_FALSE(d_->SetPermissions(ctx_, *Call("self", access::Admin), perms, ""));
  size_t open = d_->openBatches();
  for (int u = 0; open < kMaxOpenBatches; ++u) {
    for (size_t i = 0; i < kMaxBatchesPerCaller && open < kMaxOpenBatches; ++i, ++open) {
      Begin("u" + std::to_string(u), i % 2 == 0);
    }
  }
  EXPECT_EQ(d_->openBatches(), kMaxOpenBatches);
  auto full = d_->BeginBatch(ctx_, *Call("bob"), bo);
  ASSERT_FALSE(full.ok());
  ExpectErr(full.error(), ErrTooManyBatches.ID, "(limit 1024)");
  ASSERT_FALSE(d_->Abort(ctx_, *Call("alice"), alices.back()));
  EXPECT_TRUE(d_->BeginBatch(ctx_, *Call("bob"), bo).ok());
}

TEST_F(DatabaseTest, PermissionChangesAtCommit) {
  using P = access::Permissions;
  P none;
  P bobWrites = Grant({{"org:bob", {"Write"}}});
  P bobAdmin = Grant({{"org:bob", {"Admin"}}});
  P bobAdminWrites = Grant({{"org:bob", {"Admin", "Write"}}});
  struct step {
    bool perms;  // a permission change (before, after), else a write under `before`
    P before, after;
  };
  struct {
    std::string name;
    std::string committer;
    std::vector<step> steps;
    bool ok;
  } cases[] = {
      {"nothing recorded", "bob", {}, true},
      {"write with Write", "bob", {{false, bobWrites, {}}}, true},
      {"write without Write", "bob", {{false, none, {}}}, false},
      {"change without Admin", "bob", {{true, bobWrites, bobAdminWrites}}, false},
      {"Write granted by the batch's own change",
       "bob",
       {{true, bobAdmin, bobAdminWrites}, {false, bobAdminWrites, {}}},
       true},
      // Granted, used and taken back: each call would pass outside a batch,
      // so the batch passes too.
      {"grant, write, revoke",
       "bob",
       {{true, bobAdmin, bobAdminWrites},
        {false, bobAdminWrites, {}},
        {true, bobAdminWrites, bobAdmin}},
       true},
      {"the process itself", "self", {{false, none, {}}, {true, none, none}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Call(c.committer);
    tsapi::BatchHandle bh = Begin(c.committer);
    auto ts = d_->batchTransaction(ctx_, *call, bh);
    ASSERT_TRUE(ts.ok());
    for (const step& st : c.steps) {
      if (st.perms) {
        (*ts)->MarkPermsChanged(kColl, st.before, st.after);
      } else {
        (*ts)->MarkDataChanged(kColl, st.before);
      }
    }
    base::Error err = d_->Commit(ctx_, *call, bh);
    if (c.ok) {
      EXPECT_FALSE(err) << err.ToString();
      continue;
    }
    ExpectErr(err, tsapi::ErrInvalidPermissionsChange.ID, "");
    // Refused and left open, for the client to abort.
    EXPECT_FALSE(d_->Abort(ctx_, *call, bh));
  }
}

TEST_F(DatabaseTest, PermissionStateRecord) {
  transactionState ts(d_->st()->NewWatchableTransaction());
  access::Permissions a = Grant({{"org:a", {"Read"}}}), b = Grant({{"org:b", {"Read"}}});
  EXPECT_FALSE(ts.permsState(kColl).initialPerms.has_value());
  ts.MarkDataChanged(kColl, a);
  ts.MarkPermsChanged(kColl, a, b);
  ts.MarkDataChanged(kColl, b);
  permissionState ps = ts.permsState(kColl);
  EXPECT_TRUE(ps.dataChanged);
  EXPECT_TRUE(ps.permsChanged);
  EXPECT_EQ(*ps.initialPerms, a);
  EXPECT_EQ(*ps.finalPerms, b);
  EXPECT_EQ(ps.writePerms, (std::vector<access::Permissions>{a, b}));
  EXPECT_EQ(ps.changePerms, (std::vector<access::Permissions>{a}));
  ts.tx->Abort().IgnoreError();
}

TEST_F(DatabaseTest, TransactionRetries) {
  ASSERT_FALSE(d_->st()->Put("x", "0"));
  struct {
    std::string name;
    int conflicts;  // attempts whose commit meets a concurrent write
    bool fail;      // the function fails
    int wantAttempts;
    std::string_view wantID;
  } cases[] = {
      {"no conflict", 0, false, 1, ""},
      {"one conflict", 1, false, 2, ""},
      {"always", 1000, false, 100, store::ErrConcurrentTransaction.ID},
      {"function fails", 1000, true, 1, yerror::ErrBadArg.ID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    base::Error err = d_->runInTransaction(ctx_, [&](transactionState& ts) -> base::Error {
      ++attempts;
      std::string v;
      if (base::Error err = ts.tx->Get("x", &v)) return err;
      if (attempts <= c.conflicts) {
        // Someone else writes what this transaction read.
        if (base::Error err = d_->st()->Put("x", std::to_string(attempts))) return err;
      }
      if (c.fail) return yerror::New(yerror::ErrBadArg, ctx_, "refused");
      return ts.tx->Put("y", v);
    });
    EXPECT_EQ(attempts, c.wantAttempts);
    if (c.wantID.empty()) {
      EXPECT_FALSE(err) << err.ToString();
    } else {
      ExpectErr(err, c.wantID, "");
    }
  }
  EXPECT_FALSE(d_->runInTransactionWithOpts(ctx_, {.NumAttempts = 0}, [](transactionState&) {
    ADD_FAILURE() << "no attempt was asked for";
    return base::Error();
  }));
}

// A transaction with a longer path from its read to its commit, among
// short ones of the database that keep committing on the same row, gets
// through within the 100 attempts: the database's retries take the store's
// turn as store::RunInTransaction's do.
TEST_F(DatabaseTest, LongTransactionGetsThroughShortOnes) {
  constexpr int kShorts = 4, kLongRuns = 3;
  constexpr auto kLongerPath = std::chrono::milliseconds(1);
  ASSERT_FALSE(d_->st()->Put("x", "0"));
  auto bump = [&](transactionState& ts) -> base::Error {
    std::string v;
    if (base::Error err = ts.tx->Get("x", &v)) return err;
    return ts.tx->Put("x", std::to_string(std::stoi(v) + 1));
  };
  std::atomic<bool> longDone{false};
  std::atomic<int> shortCommits{0}, shortFailures{0};
  std::vector<std::thread> shorts;
  for (int i = 0; i < kShorts; ++i) {
    shorts.emplace_back([&] {
      while (!longDone.load()) {
        if (d_->runInTransaction(ctx_, bump)) {
          ++shortFailures;
        } else {
          ++shortCommits;
        }
      }
    });
  }
  int longCommits = 0;
  for (int r = 0; r < kLongRuns; ++r) {
    base::Error err = d_->runInTransaction(ctx_, [&](transactionState& ts) -> base::Error {
      if (base::Error err = bump(ts)) return err;
      std::this_thread::sleep_for(kLongerPath);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.ToString();
    if (!err) ++longCommits;
  }
  longDone = true;
  for (std::thread& t : shorts) t.join();
  EXPECT_EQ(shortFailures.load(), 0);
  std::string v;
  ASSERT_FALSE(d_->st()->Get("x", &v));
  EXPECT_EQ(v, std::to_string(longCommits + shortCommits.load()));
}

TEST_F(DatabaseTest, OneBatchSharedByThreads) {
  constexpr int kThreads = 8, kWrites = 40;
  auto call = Call("self", access::Write);
  tsapi::BatchHandle bh = Begin("self");
  access::Permissions perms = Grant({{"org:admin", {"Write"}}});
  auto key = [](int t, int i) {
    return "r\xfe"
           "c\xfe" +
           std::to_string(t) + "-" + std::to_string(i);
  };
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kWrites; ++i) {
        EXPECT_FALSE(
            d_->runInExistingBatchOrNewTransaction(ctx_, *call, bh, [&](transactionState& ts) {
              ts.MarkDataChanged(kColl, perms);
              return ts.tx->Put(key(t, i), "v");
            }));
        EXPECT_FALSE(d_->runWithExistingBatchOrNewSnapshot(ctx_, *call, bh,
                                                           [&](store::SnapshotOrTransaction& sntx) {
                                                             std::string v;
                                                             return sntx.Get(key(t, i), &v);
                                                           }));
        auto ts = d_->batchTransaction(ctx_, *call, bh);
        ASSERT_TRUE(ts.ok());
        EXPECT_TRUE((*ts)->permsState(kColl).dataChanged);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(d_->Commit(ctx_, *call, bh));
  std::string v;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) ASSERT_FALSE(d_->st()->Get(key(t, i), &v)) << key(t, i);
  }
}

TEST_F(DatabaseTest, AbsentDatabase) {
  database absent(s_.get(), {.Blessing = "org:app", .Name = "missing"});
  auto call = Call("admin");
  auto exists = absent.Exists(ctx_, *call);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  ExpectErr(absent.BeginBatch(ctx_, *call, {}).error(), yerror::ErrNoExist.ID, "missing");
  ExpectErr(absent.Commit(ctx_, *call, "t0000000000000001"), yerror::ErrNoExist.ID, "missing");
  ExpectErr(absent.Abort(ctx_, *call, "t0000000000000001"), yerror::ErrNoExist.ID, "missing");
  ExpectErr(absent.Commit(ctx_, *call, ""), yerror::ErrNoExist.ID, "missing");
  ExpectErr(absent.runInTransaction(ctx_, [](transactionState&) { return base::Error(); }),
            yerror::ErrNoExist.ID, "missing");
  // Existing database: a caller it does not admit sees false, no error.
  exists = d_->Exists(ctx_, *Call("mallory", access::Resolve));
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  exists = d_->Exists(ctx_, *Call("alice", access::Resolve));
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  ExpectErr(d_->Create(ctx_, *Call("admin", access::Write), std::nullopt, {}), yerror::ErrExist.ID,
            "");
}

// A destroyed database keeps its store until the requests still running on
// it end; everything after the destruction gets NoExist, and the directory
// goes with the last use.
TEST_F(DatabaseTest, DestroyWaitsForRunningUses) {
  auto info = getDbInfo(ctx_, *s_->St(), kDb);
  ASSERT_TRUE(info.ok());
  auto alice = Call("alice");
  tsapi::BatchHandle bh = Begin("alice", true);
  auto batchSn = d_->batchReader(ctx_, *alice, bh);
  ASSERT_TRUE(batchSn.ok());

  // Two requests running on the database: a read and a write.
  struct running {
    base::Signal entered, proceed;
    base::Error err;
    std::thread th;
  } reads, writes;
  reads.th = std::thread([&] {
    reads.err = d_->runWithExistingBatchOrNewSnapshot(
        ctx_, *alice, "", [&](store::SnapshotOrTransaction& sn) {
          reads.entered.Close();
          reads.proceed.Wait();
          DatabaseData data;
          return store::Get(ctx_, sn, database::stKey(), &data);
        });
  });
  writes.th = std::thread([&] {
    writes.err = d_->runInTransaction(ctx_, [&](transactionState& ts) {
      writes.entered.Close();
      writes.proceed.Wait();
      return ts.tx->Put(
          "r\xfe"
          "c\xfe"
          "k",
          "v");
    });
  });
  reads.entered.Wait();
  writes.entered.Wait();
  ASSERT_FALSE(s_->destroyDatabase(ctx_, *Call("admin", access::Write), kDb));
  EXPECT_TRUE(d_->destroyed());
  EXPECT_EQ(s_->openDb(kDb), nullptr);
  // The store is still there for the running request.
  EXPECT_TRUE(fs::is_directory(info->RootDir + "/leveldb"));
  // Its batches are gone: their snapshot answers with an error, not freed
  // memory; the handle with NoExist.
  std::string v;
  EXPECT_TRUE((*batchSn)->Get(database::stKey(), &v));
  ExpectErr(d_->Commit(ctx_, *alice, bh), yerror::ErrNoExist.ID, "");
  ExpectErr(d_->BeginBatch(ctx_, *alice, {}).error(), yerror::ErrNoExist.ID, "");
  ExpectErr(d_->runInTransaction(ctx_, [](transactionState&) { return base::Error(); }),
            yerror::ErrNoExist.ID, "");
  EXPECT_FALSE(*d_->Exists(ctx_, *alice));
  // The id can be created again meanwhile, in a directory of its own that
  // the pending removal leaves alone.
  database absent(s_.get(), kDb);
  ASSERT_FALSE(absent.Create(ctx_, *Call("admin", access::Write), std::nullopt,
                             Grant({{"org:admin", {"Admin"}}})));
  auto again = getDbInfo(ctx_, *s_->St(), kDb);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->RootDir, info->RootDir);

  // The store goes with the last of them, not the first.
  writes.proceed.Close();
  writes.th.join();
  EXPECT_FALSE(writes.err) << writes.err.ToString();
  EXPECT_TRUE(fs::is_directory(info->RootDir + "/leveldb"));
  reads.proceed.Close();
  reads.th.join();
  EXPECT_FALSE(reads.err) << reads.err.ToString();
  EXPECT_FALSE(fs::exists(info->RootDir));
  EXPECT_TRUE(fs::is_directory(again->RootDir + "/leveldb"));
  ASSERT_NE(s_->openDb(kDb), nullptr);
  EXPECT_FALSE(s_->openDb(kDb)->destroyed());
  auto [start, limit] = common::ScanPrefixArgs(kDbGCPrefix, "");
  EXPECT_TRUE(store::testutil::ScanAll(*s_->St(), start, limit).empty());
}

// The sync engine's view of the database: a peer's request racing a local
// destroy gets NoExist, and a store the engine still holds stays open until
// it lets go.
TEST_F(DatabaseTest, EngineViewRacingADestroy) {
  auto info = getDbInfo(ctx_, *s_->St(), kDb);
  ASSERT_TRUE(info.ok());
  auto view = s_->Database(ctx_, nullptr, kDb);
  ASSERT_TRUE(view.ok());
  std::shared_ptr<interfaces::Database> db = *view;
  auto admin = Call("admin");
  auto held = db->St();
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(db->CheckPermsInternal(ctx_, *admin, **held));

  // Engine-side accesses on threads of their own while the database goes.
  std::latch ready(3);
  std::vector<std::thread> peers;
  std::atomic<int> unexpected{0};
  for (int t = 0; t < 2; ++t) {
    peers.emplace_back([&] {
      ready.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        auto st = db->St();
        base::Error err = st.ok() ? db->CheckPermsInternal(ctx_, *admin, **st) : st.error();
        if (err && yerror::IDOf(err) != yerror::ErrNoExist.ID) ++unexpected;
        if (!st.ok() && yerror::IDOf(st.error()) != yerror::ErrNoExist.ID) ++unexpected;
      }
    });
  }
  ready.arrive_and_wait();
  ASSERT_FALSE(s_->destroyDatabase(ctx_, *Call("admin", access::Write), kDb));
  for (auto& t : peers) t.join();
  EXPECT_EQ(unexpected.load(), 0);

  // After the destroy: NoExist, never the end of the process.
  ExpectErr(db->St().error(), yerror::ErrNoExist.ID, "");
  ExpectErr(db->CheckPermsInternal(ctx_, *admin, **held), yerror::ErrNoExist.ID, "");
  ExpectErr(db->GetSchemaMetadataInternal(ctx_).error(), yerror::ErrNoExist.ID, "");
  // The store the engine holds is still open and readable.
  EXPECT_TRUE(fs::is_directory(info->RootDir + "/leveldb"));
  DatabaseData data;
  EXPECT_FALSE(store::Get(ctx_, **held, database::stKey(), &data));
  std::shared_ptr<store::watchable::Store> first = std::move(*held);
  std::shared_ptr<store::watchable::Store> second = first;
  first.reset();
  EXPECT_TRUE(fs::is_directory(info->RootDir + "/leveldb"));
  // The last copy takes the store with it.
  second.reset();
  EXPECT_FALSE(fs::exists(info->RootDir));
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
