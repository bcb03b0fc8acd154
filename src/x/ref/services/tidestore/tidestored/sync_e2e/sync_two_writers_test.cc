// Two tidestored processes share a collection, and both applications put
// one row, "hot", as fast as their calls allow, a bounded number of times
// each, one put per transaction. No pass of either fails for what the
// other's writes and its own do meanwhile to the exchanges (what a stream
// brings is stored whatever a local writer does), and both end on the same
// "hot".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
using server::e2e::rowWatch;

const tsapi::Id kColl{kApp, "c"};
const tsapi::Id kSg{kApp, "sg"};
// Puts of "hot" by each application.
constexpr int kPuts = 1200;
// The failed pass, as the initiator logs it at level 2.
constexpr char kPassFailed[] = "failed: ";
constexpr char kConcurrent[] = "oncurrent transaction";

class SyncTwoWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(2, {"--vmodule=initiator=2"}));
    for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
    ASSERT_OK(
        p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg, p_.Spec({kColl}, {1, 2}), {.SyncPriority = 8}));
    ASSERT_OK(p_.Join(2, kSg));
  }

  syncPeers p_{2};
};

TEST_F(SyncTwoWritersTest, NoPassFailsWhileBothWriteOneRowFlatOut) {
  ASSERT_OK(p_.Put(1, kColl, "hot", "h0"));
  for (int i = 1; i <= 2; ++i) {
    rowWatch w(p_.Ctx(i), p_.DbName(i), kColl);
    ASSERT_TRUE(w.WaitFor([](const rowWatch::rows& r) { return r.count("hot") > 0; }))
        << "instance " << i << ": " << errText(w.Err());
  }
  base::Error errs[2];
  std::thread writers[2];
  for (int i = 1; i <= 2; ++i) {
    writers[i - 1] = std::thread([&, i] {
      for (int n = 1; n <= kPuts && !errs[i - 1]; ++n) {
        errs[i - 1] = p_.Put(i, kColl, "hot", std::to_string(i) + "-" + std::to_string(n));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  for (const base::Error& err : errs) ASSERT_OK(err);

  // Both end on one "hot".
  rowWatch on1(p_.Ctx(1), p_.DbName(1), kColl), on2(p_.Ctx(2), p_.DbName(2), kColl);
  const auto agreeStart = std::chrono::steady_clock::now();
  for (;;) {
    const rowWatch::rows r1 = on1.Rows(), r2 = on2.Rows();
    const std::string h1 = r1.count("hot") ? r1.at("hot") : "",
                      h2 = r2.count("hot") ? r2.at("hot") : "";
    if (!h1.empty() && h1 == h2) break;
    ASSERT_LT(std::chrono::steady_clock::now() - agreeStart, std::chrono::seconds(60))
        << "hot still " << h1 << " on 1 and " << h2 << " on 2";
    on1.WaitFor([&](const rowWatch::rows& r) { return !r.count("hot") || r.at("hot") != h1; },
                std::chrono::milliseconds(200));
  }
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(p_.In().CountStderr(i, kConcurrent), 0u) << "instance " << i << ":\n"
                                                       << p_.In().Stderr(i);
  }
  std::printf("%zu and %zu passes failed for other reasons\n", p_.In().CountStderr(1, kPassFailed),
              p_.In().CountStderr(2, kPassFailed));
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
