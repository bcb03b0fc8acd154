// Three tidestored processes in one syncgroup write shared rows as
// applications do (a row twice in one batch, batches over several rows,
// deletions and puts again, first versions of one row from all three at
// once) while, now and then, one of them is killed (an exchange cut
// anywhere, its pending records and folds stored in part) and started
// again, at once or after the others wrote on. A batch is seen whole at
// every scan along the way, and once the writes end with every instance
// up, the three end equal, versions included. The second case gives
// instance 1 an application resolver (Local for some rows, Remote for
// others, a value of its own for others still), the others last-writer-
// wins, and kills the resolver's instance as well as its peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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
const tsapi::Id kSg{kApp, "sg"};
constexpr int kN = 3;
// Shared rows s0..s5 that all three write.
constexpr int kShared = 6;
// Kills in one run, each followed by a start of the same instance.
constexpr int kRestarts = 4;
// Each writer's operations: the writes run out before the last kills when
// starts are slow, which then cut the exchanges that catch up.
constexpr int kMaxOps = 100;
// How long the instances may take to agree once the writes end.
constexpr std::chrono::seconds kAgreeWithin{90};
// Failed passes are logged at level 2. A kill explains a pass cut short,
// never one that fails on the store's own state: a cycle in a version graph
// (which fails every exchange that brings the same versions again), or a
// key of its own it finds missing.
const std::vector<std::string> kFlags = {"--vmodule=initiator=2"};
const char* const kRefused[] = {"cycle on object", "Unknown key"};

std::string shared(int k) { return "s" + std::to_string(k); }
// The two rows that instance i alone writes, always in one batch and with
// one value: a scan that shows them apart shows a batch in part.
std::string pairRow(int i, char side) { return "b" + std::to_string(i) + side; }

// The counter of a value "<key>/i<i>-<n>" (or "<key>/o:i<i>-<n>"); -1 when
// it holds none.
long counterOf(const std::string& v) {
  const size_t dash = v.rfind('-');
  long n = -1;
  if (dash == std::string::npos) return n;
  std::from_chars(v.data() + dash + 1, v.data() + v.size(), n);
  return n;
}

// The text a value holds; "" when it holds none.
std::string text(const std::optional<tsapi::Value>& v) {
  std::string out;
  if (v && v->State == tsapi::ValueState::Exists) v->Bytes.ToValue(&out).IgnoreError();
  return out;
}

// The application's answer for one row of a conflict group. The pair rows
// take the side of the later batch, whole; s0, s1 and fold rows of even
// number keep the local value; s2, s3 and the other fold rows take the
// remote one; s4 and s5 take a value neither side wrote, made of the
// greater of the two.
tsapi::ResolutionInfo answer(const tsapi::RowOp& op) {
  tsapi::ResolutionInfo ri;
  ri.Key = op.Key;
  const std::string row = op.Key.substr(op.Key.rfind('\xfe') + 1);
  const std::string l = text(op.LocalValue), r = text(op.RemoteValue);
  auto pick = [&](bool local) {
    ri.Selection = local ? tsapi::ValueSelection::Local : tsapi::ValueSelection::Remote;
  };
  if (row.starts_with("b")) {
    pick(r.empty() || (!l.empty() && counterOf(l) >= counterOf(r)));
  } else if (row == "s4" || row == "s5") {
    if (l.empty() && r.empty()) {
      pick(true);
    } else {
      // Its own mark is taken off first, so that values do not grow with
      // every conflict.
      std::string tail = std::max(l, r).substr(row.size() + 1);
      if (tail.starts_with("o:")) tail = tail.substr(2);
      ri.Selection = tsapi::ValueSelection::Other;
      ri.Result = tsapi::Value{
          tsapi::ValueState::Exists, y42::yom::RawBytesFromValue(row + "/o:" + tail).value(), {}};
    }
  } else if (row == "s0" || row == "s1") {
    pick(true);
  } else if (row.starts_with("s")) {
    pick(false);
  } else {
    pick(row.size() > 1 && (row.back() - '0') % 2 == 0);
  }
  return ri;
}

// An application's resolver over RPC, answering every group with answer
// until its call ends (its instance killed, or the resolver gone).
class appResolver {
 public:
  appResolver(const y42::context::Ptr& ctx, const std::string& dbName) {
    auto [cctx, cancel] = y42::context::WithCancel(ctx);
    cancel_ = cancel;
    tsapi::DatabaseClientStub db(y42::GetClient(ctx), dbName);
    auto call = db.StartConflictResolver(cctx);
    if (!call.ok()) return;
    reader_ = std::thread([this, call = std::move(*call)] {
      auto& in = call->RecvStream();
      std::vector<tsapi::ResolutionInfo> answers;
      while (in.Advance()) {
        const tsapi::ConflictInfo& ci = in.Value();
        const auto* row = ci.Data.Get<tsapi::ConflictDataRow>();
        if (row == nullptr) continue;  // a batch's description
        answers.push_back(answer(row->Value.Op.Get<tsapi::OperationWrite>()->Value));
        if (ci.Continued) continue;
        groups_.fetch_add(1);
        for (size_t i = 0; i < answers.size(); ++i) {
          answers[i].Continued = i + 1 < answers.size();
          if (call->SendStream().Send(answers[i])) break;
        }
        answers.clear();
      }
    });
  }
  ~appResolver() {
    if (cancel_) cancel_();
    if (reader_.joinable()) reader_.join();
  }
  appResolver(const appResolver&) = delete;
  appResolver& operator=(const appResolver&) = delete;

  int Groups() const { return groups_.load(); }

 private:
  y42::context::CancelFunc cancel_;
  std::thread reader_;
  std::atomic<int> groups_{0};
};

// The rows on which the instances differ, the first few.
std::string differences(const std::vector<rowWatch::rows>& rs) {
  std::map<std::string, std::vector<std::string>> all;
  for (const rowWatch::rows& r : rs) {
    for (const auto& [k, _] : r) all[k];
  }
  std::string out;
  int shown = 0;
  for (auto& [k, vs] : all) {
    for (const rowWatch::rows& r : rs) {
      auto it = r.find(k);
      vs.push_back(it == r.end() ? "<none>" : it->second);
    }
    if (std::all_of(vs.begin(), vs.end(), [&](const std::string& v) { return v == vs[0]; }))
      continue;
    out += "\n  " + k + ":";
    for (const std::string& v : vs) out += " " + v + " |";
    if (++shown == 10) break;
  }
  return out;
}

// The first batch seen in part in rows: a pair whose two rows differ.
std::string batchInPart(const rowWatch::rows& r) {
  for (int i = 1; i <= kN; ++i) {
    auto a = r.find(pairRow(i, 'a')), b = r.find(pairRow(i, 'b'));
    const std::string va = a == r.end() ? "<none>" : a->second,
                      vb = b == r.end() ? "<none>" : b->second;
    if (va != vb) return pairRow(i, 'a') + " " + va + ", " + pairRow(i, 'b') + " " + vb;
  }
  return "";
}

// The seed orders the writes of each instance and the kills.
class SyncRestartsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(kN, kFlags));
    for (int i = 1; i <= kN; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
    ASSERT_OK(
        p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg, p_.Spec({kColl}, {1, 2, 3}), {.SyncPriority = 8}));
    for (int i = 2; i <= kN; ++i) ASSERT_OK(p_.Join(i, kSg));
  }

  // Instance 1's conflicts go to its application.
  void GiveConflictsToTheApp() {
    tsapi::SchemaMetadata meta;
    meta.Version = 1;
    meta.Policy.Rules = {{kColl, "", "", tsapi::ResolverType::AppResolves}};
    ASSERT_OK(p_.Db(1).SetSchemaMetadata(p_.Ctx(1), meta));
    resolverOn_ = 1;
    resolver_ = std::make_unique<appResolver>(p_.Ctx(1), p_.DbName(1));
  }

  // One write of instance i as its application makes them, its n-th.
  base::Error WriteOne(int i, std::mt19937& rng, int n, int& folds) {
    auto pick = [&](int m) { return std::uniform_int_distribution<int>(0, m - 1)(rng); };
    auto value = [&](const std::string& key) {
      return key + "/i" + std::to_string(i) + "-" + std::to_string(n);
    };
    using w = syncPeers::rowWrite;
    const std::string s = shared(pick(kShared)), t = shared(pick(kShared));
    const std::string a = pairRow(i, 'a'), b = pairRow(i, 'b');
    // The pair's value names the instance and the write, not the row, so
    // that its two rows compare equal.
    const std::string pv = "bX/i" + std::to_string(i) + "-" + std::to_string(n);
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
        return p_.Put(i, kColl, s, value(s));
      case 3:
        return p_.Delete(i, kColl, s);
      case 4:  // a row twice in one batch, with the pair and another row
      case 5:
        return p_.WriteBatch(
            i, kColl, {w{s, value(s) + "a"}, w{a, pv}, w{s, value(s)}, w{b, pv}, w{t, value(t)}});
      case 6:  // deleted and put again in one batch; the pair deleted
        return p_.WriteBatch(
            i, kColl, {w{s, std::nullopt}, w{a, std::nullopt}, w{b, std::nullopt}, w{s, value(s)}});
      case 7: {  // a row's first version, written by all three at about once
        const std::string f = "f" + std::to_string(folds++);
        return p_.Put(i, kColl, f, value(f));
      }
      case 8: {  // the same, in a batch with the pair
        const std::string f = "f" + std::to_string(folds++);
        return p_.WriteBatch(i, kColl, {w{f, value(f)}, w{a, pv}, w{b, pv}});
      }
      default:  // several shared rows in one batch
        return p_.WriteBatch(
            i, kColl, {w{s, value(s)}, w{t, value(t)}, w{shared(pick(kShared)), std::nullopt}});
    }
  }

  // The writers of the three instances, while kRestarts times one instance
  // is killed and started again; scans of every running instance on the
  // way. Then a last row from each, and the wait until all agree.
  void Run() {
    std::mt19937 chaos(static_cast<unsigned>(GetParam()));
    auto pick = [&](int m) { return std::uniform_int_distribution<int>(0, m - 1)(chaos); };
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu: whether each instance runs, the writes done, the end.
    bool up[kN + 1] = {false, true, true, true};
    int ops = 0;
    bool stop = false;
    bool done[kN + 1] = {};
    base::Error errs[kN + 1];
    // Each writer holds its instance's lock over a write, so that a kill
    // falls between writes (a local write is atomic anyway) and the
    // fixture's record of the instance is not read while it starts.
    std::mutex inst[kN + 1];
    std::vector<std::thread> writers;
    for (int i = 1; i <= kN; ++i) {
      writers.emplace_back([&, i] {
        std::mt19937 rng(static_cast<unsigned>(GetParam() * 10 + i));
        int folds = 0;
        for (int n = 1; n <= kMaxOps; ++n) {
          std::unique_lock<std::mutex> il(inst[i]);
          {
            std::unique_lock<std::mutex> l(mu);
            // Down: waits for the start, which may be killed again before
            // this writer has its lock back.
            while (!up[i] && !stop) {
              il.unlock();
              cv.wait(l, [&] { return up[i] || stop; });
              l.unlock();
              il.lock();
              l.lock();
            }
            if (stop) return;
          }
          base::Error err = WriteOne(i, rng, n, folds);
          std::lock_guard<std::mutex> l(mu);
          errs[i] = err;
          ++ops;
          cv.notify_all();
          if (err) break;
        }
        std::lock_guard<std::mutex> l(mu);
        done[i] = true;
        cv.notify_all();
      });
    }
    std::unique_ptr<rowWatch> watches[kN + 1];
    for (int i = 1; i <= kN; ++i) {
      watches[i] = std::make_unique<rowWatch>(p_.Ctx(i), p_.DbName(i), kColl);
    }
    int scans = 0;
    // Waits until the writers did m more writes (or all ended), scanning
    // the running instances meanwhile.
    auto writesAndScans = [&](int m) {
      std::unique_lock<std::mutex> l(mu);
      const int until = ops + m;
      // Ends early once no writer of a running instance is left.
      auto stuck = [&] {
        for (int i = 1; i <= kN; ++i) {
          if (up[i] && !done[i]) return false;
        }
        return true;
      };
      while (ops < until && !stuck()) {
        cv.wait_for(l, std::chrono::milliseconds(20));
        for (int i = 1; i <= kN; ++i) {
          if (!watches[i]) continue;
          const std::string part = batchInPart(watches[i]->Rows());
          ++scans;
          EXPECT_EQ(part, "") << "instance " << i << " shows a batch in part";
        }
      }
    };
    for (int r = 0; r < kRestarts && !HasFailure(); ++r) {
      writesAndScans(5 + pick(20));
      // The resolver's instance one time in two, else any.
      const int i = resolverOn_ != 0 && pick(2) == 0 ? resolverOn_ : 1 + pick(kN);
      {
        std::lock_guard<std::mutex> il(inst[i]);
        std::lock_guard<std::mutex> l(mu);
        up[i] = false;
      }
      watches[i].reset();
      if (i == resolverOn_) {
        resolved_ += resolver_->Groups();
        resolver_.reset();
      }
      {
        std::lock_guard<std::mutex> il(inst[i]);
        CountRefused(i);
        p_.In().Kill(i);
      }
      ++kills_;
      // At once one time in three: its first exchanges meet what it left
      // pending; else after the others wrote on.
      if (pick(3) != 0) writesAndScans(pick(15));
      {
        std::lock_guard<std::mutex> il(inst[i]);
        ASSERT_OK(p_.In().Start(i, kFlags));
        std::lock_guard<std::mutex> l(mu);
        up[i] = true;
        cv.notify_all();
      }
      watches[i] = std::make_unique<rowWatch>(p_.Ctx(i), p_.DbName(i), kColl);
      if (i == resolverOn_) resolver_ = std::make_unique<appResolver>(p_.Ctx(i), p_.DbName(i));
    }
    {
      std::lock_guard<std::mutex> l(mu);
      stop = true;
      cv.notify_all();
    }
    for (std::thread& t : writers) t.join();
    for (int i = 1; i <= kN; ++i) {
      ASSERT_FALSE(errs[i]) << "instance " << i << ": " << errs[i].ToString()
                            << "\nthe end of its log:\n"
                            << tail(i);
    }
    ASSERT_FALSE(HasFailure());

    // A last row from each: once all hold all three, every instance's
    // writes have crossed.
    for (int i = 1; i <= kN; ++i) {
      ASSERT_OK(p_.Put(i, kColl, "end" + std::to_string(i), "end" + std::to_string(i) + "/"));
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<rowWatch::rows> rs(kN);
    for (;;) {
      for (int i = 1; i <= kN; ++i) {
        rs[i - 1] = watches[i]->Rows();
        ++scans;
        ASSERT_EQ(batchInPart(rs[i - 1]), "") << "instance " << i << " shows a batch in part";
      }
      const bool agreed =
          std::all_of(rs.begin(), rs.end(), [&](const rowWatch::rows& r) { return r == rs[0]; }) &&
          rs[0].count("end1") && rs[0].count("end2") && rs[0].count("end3");
      if (agreed) break;
      if (std::chrono::steady_clock::now() - start > kAgreeWithin) {
        std::string logs;
        for (int i = 1; i <= kN; ++i) logs += "\ninstance " + std::to_string(i) + ":\n" + tail(i);
        FAIL() << "the stores never agree (an exchange refused for good, a cycle, a row "
                  "left pending?): within "
               << kAgreeWithin.count() << " s they still differ at" << differences(rs) << logs;
      }
      watches[1]->WaitFor([](const rowWatch::rows&) { return false; },
                          std::chrono::milliseconds(50));
    }
    for (const auto& [k, v] : rs[0]) {
      EXPECT_TRUE(v.starts_with(k + "/") || (k[0] == 'b' && v.starts_with("bX/")))
          << k << " holds " << v;
    }
    std::printf(
        "seed %d: %d kills, %d writes, %d scans, %d groups resolved; equal %lld ms after "
        "the last write\n",
        GetParam(), kills_, ops, scans, resolved_ + (resolver_ ? resolver_->Groups() : 0),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count()));
    for (int i = 1; i <= kN; ++i) CountRefused(i);
    EXPECT_EQ(refused_, "") << "passes failed on the store's own state";
    for (auto& w : watches) w.reset();
    resolver_.reset();
    EXPECT_EQ(p_.StopAndCompare(kN), "");
  }

  // Keeps the failed passes of instance i that no kill explains.
  void CountRefused(int i) {
    for (const char* text : kRefused) {
      if (size_t n = p_.In().CountStderr(i, text)) {
        refused_ += "\ninstance " + std::to_string(i) + ": " + std::to_string(n) + " \"" + text +
                    "\"\n" + tail(i);
      }
    }
  }

  // The end of instance i's log.
  std::string tail(int i) {
    const std::string log = p_.In().Stderr(i);
    constexpr size_t kShown = 3000;
    return log.size() > kShown ? log.substr(log.size() - kShown) : log;
  }

  syncPeers p_{kN};
  int resolverOn_ = 0;  // the instance whose application resolves, 0 for none
  std::unique_ptr<appResolver> resolver_;
  int kills_ = 0;
  int resolved_ = 0;     // groups answered by resolvers since gone
  std::string refused_;  // passes that no kill explains, in the logs of every run
};

TEST_P(SyncRestartsTest, KillsAmidExchangesOfBatchesAndFoldsEndEqual) {
  ASSERT_NO_FATAL_FAILURE(Run());
}

TEST_P(SyncRestartsTest, AnApplicationResolverThroughKillsEndsEqual) {
  ASSERT_NO_FATAL_FAILURE(GiveConflictsToTheApp());
  ASSERT_NO_FATAL_FAILURE(Run());
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncRestartsTest, ::testing::Range(1, 4));

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
