// The application decides a conflict between two instances: both write the
// same row while their sync is paused, the database's schema gives the
// collection's conflicts to the application, and the test process, as the
// application's resolver on StartConflictResolver over RPC, receives the
// conflict and answers it with a value neither side wrote. Both instances
// end with that value. A resolver that hangs up amid a conflict does not
// stop sync: the conflict waits for the next resolver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "y42/context/context.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/database.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
using server::e2e::rowWatch;

const tsapi::Id kColl{kApp, "c"};
const tsapi::Id kSg1{kApp, "sg1"};

// One conflict group as the resolver received it.
struct conflictGroup {
  std::vector<tsapi::BatchInfo> batches;
  std::vector<tsapi::RowInfo> rows;
};

// The string a value holds; "" when it holds none.
std::string text(const std::optional<tsapi::Value>& v) {
  std::string out;
  if (v && v->State == tsapi::ValueState::Exists) v->Bytes.ToValue(&out).IgnoreError();
  return out;
}

const tsapi::RowOp& opOf(const tsapi::RowInfo& row) {
  return row.Op.Get<tsapi::OperationWrite>()->Value;
}

// A row's answer: a side that alone holds a value, the local side when
// both hold the same, and otherwise both values joined in order with "+",
// a value neither side wrote.
tsapi::ResolutionInfo merge(const tsapi::RowOp& op) {
  tsapi::ResolutionInfo ri;
  ri.Key = op.Key;
  const std::string l = text(op.LocalValue), r = text(op.RemoteValue);
  if (r.empty() || l == r) {
    ri.Selection = tsapi::ValueSelection::Local;
  } else if (l.empty()) {
    ri.Selection = tsapi::ValueSelection::Remote;
  } else {
    ri.Selection = tsapi::ValueSelection::Other;
    ri.Result =
        tsapi::Value{tsapi::ValueState::Exists,
                     y42::yom::RawBytesFromValue(std::min(l, r) + "+" + std::max(l, r)).value(),
                     {}};
  }
  return ri;
}

// The application's resolver of one instance's database, over RPC: it
// keeps every group it receives and answers each with merge, or, when told
// to hang up, ends its call once it has the first group, unanswered.
class appResolver {
 public:
  appResolver(const y42::context::Ptr& ctx, const std::string& dbName, bool hangUp) {
    auto [cctx, cancel] = y42::context::WithCancel(ctx);
    cancel_ = cancel;
    tsapi::DatabaseClientStub db(y42::GetClient(ctx), dbName);
    auto call = db.StartConflictResolver(cctx);
    if (!call.ok()) {
      err_ = call.error();
      done_ = true;
      return;
    }
    reader_ = std::thread([this, hangUp, call = std::move(*call)] {
      auto& in = call->RecvStream();
      conflictGroup g;
      while (in.Advance()) {
        const tsapi::ConflictInfo& ci = in.Value();
        if (const auto* b = ci.Data.Get<tsapi::ConflictDataBatch>()) {
          g.batches.push_back(b->Value);
          continue;
        }
        g.rows.push_back(ci.Data.Get<tsapi::ConflictDataRow>()->Value);
        if (ci.Continued) continue;
        std::vector<tsapi::ResolutionInfo> answers;
        for (const tsapi::RowInfo& row : g.rows) answers.push_back(merge(opOf(row)));
        {
          std::lock_guard<std::mutex> l(mu_);
          groups_.push_back(std::move(g));
          cv_.notify_all();
        }
        g = {};
        if (hangUp) {
          cancel_();
          break;
        }
        for (size_t i = 0; i < answers.size(); ++i) {
          answers[i].Continued = i + 1 < answers.size();
          if (base::Error err = call->SendStream().Send(answers[i])) {
            std::lock_guard<std::mutex> l(mu_);
            err_ = err;
          }
        }
      }
      std::lock_guard<std::mutex> l(mu_);
      if (!err_ && !hangUp) err_ = in.Err();
      done_ = true;
      cv_.notify_all();
    });
  }
  ~appResolver() {
    if (cancel_) cancel_();
    if (reader_.joinable()) reader_.join();
  }
  appResolver(const appResolver&) = delete;
  appResolver& operator=(const appResolver&) = delete;

  // Waits until n groups came; false when the call ended or a minute passed
  // first.
  bool WaitGroups(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(1), [&] { return groups_.size() >= n || done_; }) &&
           groups_.size() >= n;
  }
  std::vector<conflictGroup> Groups() {
    std::lock_guard<std::mutex> l(mu_);
    return groups_;
  }
  base::Error Err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

 private:
  y42::context::CancelFunc cancel_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<conflictGroup> groups_;  // guarded by mu_
  base::Error err_;                    // guarded by mu_
  bool done_ = false;                  // guarded by mu_
};

class SyncResolverTest : public ::testing::Test {
 protected:
  // Two instances share c through sg1; row k, written on instance 1,
  // reached both. Then, with sync paused on both, each database's schema
  // gives c's conflicts to the application, and each instance writes one
  // batch: k and a row of its own.
  void SetUpConflict() {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(2));
    for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
    ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg1, p_.Spec({kColl}, {1, 2}), {}));
    ASSERT_OK(p_.Join(2, kSg1));
    ASSERT_OK(p_.Put(1, kColl, "k", "base"));
    ASSERT_NO_FATAL_FAILURE(WaitRows(2, {{"k", "base"}}));
    tsapi::SchemaMetadata meta;
    meta.Version = 1;
    meta.Policy.Rules = {{kColl, "", "", tsapi::ResolverType::AppResolves}};
    for (int i = 1; i <= 2; ++i) {
      ASSERT_OK(p_.In().PauseSync(i, kDb));
      ASSERT_OK(p_.Db(i).SetSchemaMetadata(p_.Ctx(i), meta));
    }
    ASSERT_OK(p_.PutBatch(1, kColl, {{"k", "a"}, {"only-1", "a"}}));
    ASSERT_OK(p_.PutBatch(2, kColl, {{"k", "b"}, {"only-2", "b"}}));
  }

  void Resume() {
    for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.In().ResumeSync(i, kDb));
  }

  void WaitRows(int i, const std::map<std::string, std::string>& want) {
    rowWatch w(p_.Ctx(i), p_.DbName(i), kColl);
    ASSERT_TRUE(w.WaitFor([&](const rowWatch::rows& got) { return got == want; }))
        << "instance " << i << ": " << (w.Err() ? w.Err().ToString() : "") << "\n"
        << p_.In().Stderr(i);
  }

  // The group instance 1 meets pulling from instance 2: k in conflict
  // (local a, remote b, from base), each instance's other row drawn in
  // through its batch; both batches named.
  void ExpectTheConflict(const conflictGroup& g) {
    std::map<std::string, const tsapi::RowOp*> byKey;
    for (const tsapi::RowInfo& row : g.rows) {
      const tsapi::RowOp& op = opOf(row);
      byKey[op.Key.substr(op.Key.rfind('\xfe') + 1)] = &op;
    }
    ASSERT_EQ(byKey.size(), 3u);
    ASSERT_EQ(byKey.count("k"), 1u);
    const tsapi::RowOp& k = *byKey["k"];
    EXPECT_EQ(text(k.LocalValue), "a");
    EXPECT_EQ(text(k.RemoteValue), "b");
    EXPECT_EQ(text(k.AncestorValue), "base");
    ASSERT_EQ(byKey.count("only-1"), 1u);
    EXPECT_EQ(text(byKey["only-1"]->LocalValue), "a");
    EXPECT_EQ(byKey["only-1"]->RemoteValue->State, tsapi::ValueState::Unknown);
    ASSERT_EQ(byKey.count("only-2"), 1u);
    EXPECT_EQ(byKey["only-2"]->LocalValue->State, tsapi::ValueState::Unknown);
    EXPECT_EQ(text(byKey["only-2"]->RemoteValue), "b");
    EXPECT_EQ(byKey["only-2"]->AncestorValue->State, tsapi::ValueState::NoExists);
    ASSERT_EQ(g.batches.size(), 2u);
    std::vector<tsapi::BatchSource> sources;
    for (const tsapi::BatchInfo& b : g.batches) sources.push_back(b.Source);
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<tsapi::BatchSource>{tsapi::BatchSource::Local,
                                                        tsapi::BatchSource::Remote}));
  }

  // Once instance 1 holds the application's value, instance 2, whose schema
  // needs a resolver of its own to sync at all, gets a resolver, receives
  // the resolution without a conflict of its own, and the stores end equal.
  const std::map<std::string, std::string> merged_ = {
      {"k", "a+b"}, {"only-1", "a"}, {"only-2", "b"}};
  void ExpectBothEndMerged() {
    {
      appResolver r2(p_.Ctx(2), p_.DbName(2), false);
      ASSERT_NO_FATAL_FAILURE(WaitRows(2, merged_));
      EXPECT_TRUE(r2.Groups().empty());
      EXPECT_FALSE(r2.Err()) << r2.Err().ToString();
    }
    auto stores = p_.StopAndRead(2);
    ASSERT_TRUE(stores.ok()) << stores.error().ToString();
    EXPECT_EQ(RowKeys((*stores)[0], kColl), (std::vector<std::string>{"k", "only-1", "only-2"}));
    EXPECT_TRUE((*stores)[0] == (*stores)[1]) << "the stores differ";
  }

  syncPeers p_{2};
};

TEST_F(SyncResolverTest, TheApplicationsValueEndsOnBoth) {
  ASSERT_NO_FATAL_FAILURE(SetUpConflict());
  appResolver r1(p_.Ctx(1), p_.DbName(1), false);
  ASSERT_NO_FATAL_FAILURE(Resume());
  ASSERT_TRUE(r1.WaitGroups(1)) << r1.Err().ToString() << "\n" << p_.In().Stderr(1);
  ASSERT_NO_FATAL_FAILURE(ExpectTheConflict(r1.Groups()[0]));
  ASSERT_NO_FATAL_FAILURE(WaitRows(1, merged_));
  EXPECT_FALSE(r1.Err()) << r1.Err().ToString();
  ASSERT_NO_FATAL_FAILURE(ExpectBothEndMerged());
}

// The first resolver ends its call holding the conflict, unanswered: the
// attempt that waited on it fails, and the next resolver gets the same
// conflict and decides it.
TEST_F(SyncResolverTest, AResolverGoneAmidAConflictLeavesItToTheNext) {
  ASSERT_NO_FATAL_FAILURE(SetUpConflict());
  {
    appResolver gone(p_.Ctx(1), p_.DbName(1), true);
    ASSERT_NO_FATAL_FAILURE(Resume());
    ASSERT_TRUE(gone.WaitGroups(1)) << gone.Err().ToString() << "\n" << p_.In().Stderr(1);
    ASSERT_NO_FATAL_FAILURE(ExpectTheConflict(gone.Groups()[0]));
  }
  // The attempt that waited on it has ended: the answers' stream ended
  // before the group's last answer.
  ASSERT_TRUE(p_.In().WaitForStderr(1, "sync: resolveViaApp: ")) << p_.In().Stderr(1);
  appResolver next(p_.Ctx(1), p_.DbName(1), false);
  ASSERT_TRUE(next.WaitGroups(1)) << next.Err().ToString() << "\n" << p_.In().Stderr(1);
  ASSERT_NO_FATAL_FAILURE(ExpectTheConflict(next.Groups()[0]));
  ASSERT_NO_FATAL_FAILURE(WaitRows(1, merged_));
  ASSERT_NO_FATAL_FAILURE(ExpectBothEndMerged());
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
