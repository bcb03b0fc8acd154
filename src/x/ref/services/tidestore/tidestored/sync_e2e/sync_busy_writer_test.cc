// Two tidestored processes share a collection, and the application of the
// first puts one row, "hot", as fast as its calls allow, one put per
// transaction, as an application recording a sensor would. Meanwhile the
// second writes "hot" now and then too, and rows written on either side go
// on reaching the other within a few seconds, all along; once the writing
// stops, "hot" ends the same on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
using server::e2e::rowWatch;
using Clock = std::chrono::steady_clock;

const tsapi::Id kColl{kApp, "c"};
const tsapi::Id kSg{kApp, "sg"};
// How long the first instance's application writes "hot".
constexpr std::chrono::seconds kWriting(12);
// How late a row written meanwhile may reach the other instance.
constexpr std::chrono::seconds kReach(5);

struct busyCase {
  const char* name;
  int from;  // the instance whose rows are timed; the other receives them
};

class SyncBusyWriterTest : public ::testing::TestWithParam<busyCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(2));
    for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
    ASSERT_OK(
        p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg, p_.Spec({kColl}, {1, 2}), {.SyncPriority = 8}));
    ASSERT_OK(p_.Join(2, kSg));
  }

  syncPeers p_{2};
};

// While the first instance's application writes "hot" without pause, the
// timed instance writes a row and the other waits for it, over and over
// (the second instance writing "hot" once before each); each row arrives
// within kReach. Then both end with the same "hot".
TEST_P(SyncBusyWriterTest, RowsKeepFlowingWhileARowIsWrittenWithoutPause) {
  const busyCase& c = GetParam();
  const int to = 3 - c.from;
  // Both ways sync before the writing starts.
  ASSERT_OK(p_.Put(1, kColl, "hot", "h0"));
  ASSERT_OK(p_.Put(2, kColl, "warm", "w"));
  for (int i = 1; i <= 2; ++i) {
    rowWatch w(p_.Ctx(i), p_.DbName(i), kColl);
    ASSERT_TRUE(w.WaitFor([](const rowWatch::rows& r) {
      return r.count("hot") && r.count("warm");
    })) << "instance "
        << i << ": " << errText(w.Err());
  }
  rowWatch onTo(p_.Ctx(to), p_.DbName(to), kColl);

  std::atomic<bool> stop{false};
  std::atomic<long> puts{0};
  base::Error writerErr;
  std::thread writer([&] {
    for (long n = 1; !stop.load() && !writerErr; ++n) {
      writerErr = p_.Put(1, kColl, "hot", "w" + std::to_string(n));
      if (!writerErr) puts.fetch_add(1);
    }
  });
  struct joinWriter {
    std::atomic<bool>& stop;
    std::thread& t;
    ~joinWriter() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } joined{stop, writer};

  std::vector<double> ms;
  const auto start = Clock::now();
  for (int k = 0; Clock::now() - start < kWriting; ++k) {
    ASSERT_OK(p_.Put(2, kColl, "hot", "o" + std::to_string(k)));
    const std::string key = "fresh" + std::to_string(k);
    const auto t0 = Clock::now();
    ASSERT_OK(p_.Put(c.from, kColl, key, key));
    const bool arrived =
        onTo.WaitFor([&](const rowWatch::rows& r) { return r.count(key) > 0; }, kReach);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ASSERT_TRUE(arrived) << key << " written on instance " << c.from << " after "
                         << std::chrono::duration<double>(t0 - start).count()
                         << " s of writing did not reach instance " << to << " within "
                         << kReach.count() << " s (" << puts.load() << " puts of hot so far)";
  }
  stop.store(true);
  writer.join();
  ASSERT_OK(writerErr);
  std::sort(ms.begin(), ms.end());
  std::printf("%s: %zu rows, median %.0f ms, largest %.0f ms; %ld puts of hot in %lld s\n", c.name,
              ms.size(), ms[ms.size() / 2], ms.back(), puts.load(),
              static_cast<long long>(kWriting.count()));

  // Both end on one "hot", at one version.
  rowWatch on1(p_.Ctx(1), p_.DbName(1), kColl), on2(p_.Ctx(2), p_.DbName(2), kColl);
  std::string h1, h2;
  const auto agreeStart = Clock::now();
  for (;;) {
    const rowWatch::rows r1 = on1.Rows(), r2 = on2.Rows();
    h1 = r1.count("hot") ? r1.at("hot") : "", h2 = r2.count("hot") ? r2.at("hot") : "";
    if (!h1.empty() && h1 == h2) break;
    ASSERT_LT(Clock::now() - agreeStart, std::chrono::seconds(30))
        << "hot still " << h1 << " on 1 and " << h2 << " on 2";
    on1.WaitFor([&](const rowWatch::rows& r) { return !r.count("hot") || r.at("hot") != h1; },
                std::chrono::milliseconds(200));
  }
  std::printf("%s: hot the same on both %.1f s after the writing stopped\n", c.name,
              std::chrono::duration<double>(Clock::now() - agreeStart).count());
  auto stores = p_.StopAndRead(2);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  for (const auto& [k, v] : (*stores)[0]) {
    if (!k.ends_with("\xfehot")) continue;
    ASSERT_TRUE((*stores)[1].count(k));
    EXPECT_EQ((*stores)[1].at(k).version, v.version) << "hot at two versions";
    EXPECT_EQ((*stores)[1].at(k).value, v.value);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, SyncBusyWriterTest,
                         ::testing::Values(busyCase{"the other's rows reach the writer", 2},
                                           busyCase{"the writer's rows reach the other", 1}),
                         [](const ::testing::TestParamInfo<busyCase>& info) {
                           return info.param.from == 2 ? std::string("ToTheWriter")
                                                       : std::string("FromTheWriter");
                         });

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
