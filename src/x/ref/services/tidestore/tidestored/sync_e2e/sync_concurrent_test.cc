// Three store instances, each a tidestored process, write the same rows at
// once, round after round, each in the shape of an application of its own.
// Once the writes end, the three end equal: every row at the same version
// everywhere, holding a value of the last round.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
using server::e2e::rowWatch;

const tsapi::Id kColl{kApp, "c"};
const tsapi::Id kSg{kApp, "sg"};

std::string Key(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "k%03d", k);
  return name;
}

// The seed orders instance 3's rows in each round.
class SyncConcurrentTest : public ::testing::TestWithParam<int> {
 protected:
  // Three instances with the database and collection c; instance 1 creates
  // sg over c, the others join it.
  void SetUp() override {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(3));
    for (int i = 1; i <= 3; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
    ASSERT_OK(
        p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg, p_.Spec({kColl}, {1, 2, 3}), {.SyncPriority = 8}));
    for (int i = 2; i <= 3; ++i) ASSERT_OK(p_.Join(i, kSg));
  }

  // The first rows on which the three differ.
  static std::string Differences(const rowWatch::rows& r1, const rowWatch::rows& r2,
                                 const rowWatch::rows& r3) {
    std::map<std::string, std::vector<std::string>> all;
    for (const rowWatch::rows* r : {&r1, &r2, &r3}) {
      for (const auto& [k, _] : *r) all[k];
    }
    std::string out;
    int shown = 0;
    for (auto& [k, vs] : all) {
      for (const rowWatch::rows* r : {&r1, &r2, &r3}) {
        auto it = r->find(k);
        vs.push_back(it == r->end() ? "<none>" : it->second);
      }
      if (vs[0] == vs[1] && vs[0] == vs[2]) continue;
      out += "\n  " + k + ": " + vs[0] + " | " + vs[1] + " | " + vs[2];
      if (++shown == 10) break;
    }
    return out;
  }

  // Polls the three instances' rows until agreed(r1, r2, r3) or the limit;
  // returns how long it took.
  std::chrono::milliseconds WaitAgreed(
      const std::function<bool(const rowWatch::rows&, const rowWatch::rows&,
                               const rowWatch::rows&)>& agreed,
      std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    rowWatch w1(p_.Ctx(1), p_.DbName(1), kColl), w2(p_.Ctx(2), p_.DbName(2), kColl),
        w3(p_.Ctx(3), p_.DbName(3), kColl);
    rowWatch::rows r1, r2, r3;
    // Polled: a change on any of the three may be the one that ends it.
    for (;;) {
      r1 = w1.Rows(), r2 = w2.Rows(), r3 = w3.Rows();
      if (agreed(r1, r2, r3)) break;
      if (std::chrono::steady_clock::now() - start > limit) {
        ADD_FAILURE() << "not agreed within " << limit.count() << " s" << Differences(r1, r2, r3)
                      << "\n"
                      << errText(w1.Err()) << errText(w2.Err()) << errText(w3.Err());
        break;
      }
      w1.WaitFor([](const rowWatch::rows&) { return false; }, std::chrono::milliseconds(50));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  syncPeers p_{3};
};

// Four rounds, a barrier after each, in which all three write the same rows
// at once: instance 1 one put at a time, instance 2 in batches of ten going
// through the rows in reverse order, instance 3 in batches of twenty rows
// shuffled. The instances then agree on every row, on a value of the last
// round, and each row is at the same version on all three.
TEST_P(SyncConcurrentTest, RoundsOfTheSameRowsEndEqual) {
  constexpr int kKeys = 20, kRounds = 4;
  std::mt19937 rng(static_cast<unsigned>(GetParam()));
  for (int round = 1; round <= kRounds; ++round) {
    const std::string r = "-r" + std::to_string(round);
    std::vector<int> shuffled(kKeys);
    for (int k = 0; k < kKeys; ++k) shuffled[static_cast<size_t>(k)] = k;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    using rows = std::vector<std::pair<std::string, std::string>>;
    base::Error errs[3];
    std::thread writers[] = {
        std::thread([&] {
          for (int k = 0; k < kKeys && !errs[0]; ++k) errs[0] = p_.Put(1, kColl, Key(k), "i1" + r);
        }),
        std::thread([&] {
          for (int b = kKeys - 1; b >= 0 && !errs[1]; b -= 10) {
            rows batch;
            for (int k = b; k > b - 10; --k) batch.emplace_back(Key(k), "i2" + r);
            errs[1] = p_.PutBatchInOrder(2, kColl, batch);
          }
        }),
        std::thread([&] {
          for (int b = 0; b < kKeys && !errs[2]; b += 20) {
            rows batch;
            for (int k = b; k < b + 20; ++k) batch.emplace_back(Key(shuffled[k]), "i3" + r);
            errs[2] = p_.PutBatchInOrder(3, kColl, batch);
          }
        }),
    };
    for (std::thread& t : writers) t.join();
    for (int i = 0; i < 3; ++i) ASSERT_OK(errs[i]);
  }

  const std::chrono::milliseconds took = WaitAgreed(
      [&](const rowWatch::rows& r1, const rowWatch::rows& r2, const rowWatch::rows& r3) {
        return r1.size() == kKeys && r1 == r2 && r1 == r3 &&
               std::all_of(r1.begin(), r1.end(), [&](const auto& kv) {
                 return kv.second.ends_with("-r" + std::to_string(kRounds));
               });
      },
      std::chrono::seconds(30));
  ASSERT_FALSE(HasFailure());
  std::printf("seed %d: equal %lld ms after the last write\n", GetParam(),
              static_cast<long long>(took.count()));
  EXPECT_EQ(p_.StopAndCompare(3), "");
}

// For a while the three write at random on shared rows (puts 70%, deletes
// 20%, batches of five that may name a row twice 10%), while now and then
// one of them is suspended for a moment, or killed and started again. Once
// the writes end and all three run, they end equal, each row holding a value
// written for it.
TEST_P(SyncConcurrentTest, RandomWritesThroughStopsAndKillsEndEqual) {
  constexpr int kKeys = 300, kOps = 400;
  std::mt19937 rng(static_cast<unsigned>(GetParam()));
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  int suspended = 0;  // the instance suspended, 0 for none
  int n = 0;
  auto value = [&](int i, const std::string& key) {
    return key + "/i" + std::to_string(i) + "-" + std::to_string(++n);
  };
  // A failed write shows whether the instance it went to still runs, and
  // the end of its log: the client's error may only say that the call was
  // cut off.
  auto wrote = [&](int i, const base::Error& err) -> ::testing::AssertionResult {
    if (!err) return ::testing::AssertionSuccess();
    // Looked at without reaping it: the fixture reaps it.
    std::string state = "runs";
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(p_.In().Pid(i)), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      state = info.si_code == CLD_EXITED ? "exited with " + std::to_string(info.si_status)
                                         : "ended by signal " + std::to_string(info.si_status);
    }
    const std::string log = p_.In().Stderr(i);
    constexpr size_t kShown = 4000;
    return ::testing::AssertionFailure()
           << "instance " << i << ": " << err.ToString() << "\ninstance " << i << " " << state
           << "; the end of its log:\n"
           << (log.size() > kShown ? log.substr(log.size() - kShown) : log);
  };
  for (int op = 0; op < kOps; ++op) {
    if (pick(40) == 0) {  // about ten changes of the instances in a run
      const int i = 1 + pick(3);
      if (suspended != 0) {
        ASSERT_OK(p_.In().Continue(suspended));
        suspended = 0;
      } else if (pick(2) == 0) {
        ASSERT_OK(p_.In().Suspend(i));
        suspended = i;
      } else {
        p_.In().Kill(i);
        ASSERT_OK(p_.In().Start(i));
      }
    }
    int i = 1 + pick(3);
    if (i == suspended) i = i % 3 + 1;
    const int kind = pick(10);
    if (kind < 7) {
      const std::string key = Key(pick(kKeys));
      ASSERT_TRUE(wrote(i, p_.Put(i, kColl, key, value(i, key))));
    } else if (kind < 9) {
      ASSERT_TRUE(wrote(i, p_.Delete(i, kColl, Key(pick(kKeys)))));
    } else {
      std::vector<syncPeers::rowWrite> batch;
      for (int w = 0; w < 5; ++w) {
        const std::string key = Key(pick(kKeys));
        batch.push_back({key, pick(5) == 0 ? std::nullopt : std::optional(value(i, key))});
      }
      ASSERT_TRUE(wrote(i, p_.WriteBatch(i, kColl, batch)));
    }
  }
  if (suspended != 0) ASSERT_OK(p_.In().Continue(suspended));
  // A last row from each: once all three hold all three, each watch has
  // its rows and every instance's writes have crossed.
  const std::vector<std::string> ends = {"end1", "end2", "end3"};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(wrote(i, p_.Put(i, kColl, ends[i - 1], ends[i - 1] + "/")));
  }

  const std::chrono::milliseconds took = WaitAgreed(
      [&](const rowWatch::rows& r1, const rowWatch::rows& r2, const rowWatch::rows& r3) {
        return std::all_of(ends.begin(), ends.end(),
                           [&](const std::string& e) { return r1.count(e) == 1; }) &&
               r1 == r2 && r1 == r3 && std::all_of(r1.begin(), r1.end(), [](const auto& kv) {
                 return kv.second.starts_with(kv.first + "/");
               });
      },
      std::chrono::seconds(60));
  ASSERT_FALSE(HasFailure());
  std::printf("seed %d: equal %lld ms after the last write\n", GetParam(),
              static_cast<long long>(took.count()));
  EXPECT_EQ(p_.StopAndCompare(3), "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncConcurrentTest, ::testing::Range(1, 4));

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
