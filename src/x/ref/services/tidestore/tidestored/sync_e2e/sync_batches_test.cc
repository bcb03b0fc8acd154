// Two store instances, each a tidestored process, share a collection through
// a syncgroup; the first commits batches that write one row more than once
// (put twice, delete then put, put then delete, three writes), each followed
// by a marker row written outside any batch. The marker reaches the second
// instance after its batch, and both stores end equal, versions included,
// holding what the first instance wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;
namespace yerror = ::y42::yerror;
using server::e2e::rowWatch;
using server::e2e::storedRows;

const tsapi::Id kColl{kApp, "c"};
const tsapi::Id kSg{kApp, "sg"};

using write = syncPeers::rowWrite;
write put(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
write del(std::string k) { return {std::move(k), std::nullopt}; }

// The stored rows of collection c, by store key.
storedRows rowsOf(const storedRows& rows) {
  const std::string prefix = "r\xfe" + util::EncodeId(kColl) + "\xfe";
  storedRows out;
  for (const auto& [k, v] : rows) {
    if (k.starts_with(prefix)) out.emplace(k, v);
  }
  return out;
}

class SyncBatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(p_.In().Err());
    ASSERT_OK(p_.StartAll(2));
    for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
    ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg, p_.Spec({kColl}, {1, 2}), {}));
    ASSERT_OK(p_.Join(2, kSg));
  }

  syncPeers p_{2};
};

TEST_F(SyncBatchesTest, BatchesThatWriteARowMoreThanOnceReplicateAndHoldNothingBack) {
  struct {
    const char* name;
    std::vector<std::string> existing;  // written before, outside the batch
    std::vector<write> writes;
  } cases[] = {
      {"two rows", {}, {put("a1", "1"), put("a2", "2")}},
      {"a put and a deletion", {"x1", "x2"}, {put("x1", "3"), del("x2")}},
      {"deletion of a row never written, then a put", {}, {del("c0"), put("c1", "1")}},
      {"new row put twice", {}, {put("f1", "1"), put("f1", "2")}},
      {"row put twice", {"x1"}, {put("x1", "3"), put("x1", "4")}},
      {"row deleted and put", {"x2"}, {del("x2"), put("x2", "2")}},
      {"new row put and deleted", {}, {put("d1", "1"), del("d1")}},
      {"row put and deleted", {"x1"}, {put("x1", "5"), del("x1")}},
      {"new row put twice and deleted", {}, {put("n1", "1"), put("n1", "2"), del("n1")}},
      {"row put twice and deleted", {"x1"}, {put("x1", "6"), put("x1", "7"), del("x1")}},
      {"row deleted and put twice", {"x1"}, {del("x1"), put("x1", "8"), put("x1", "9")}},
  };
  std::map<std::string, std::string> want;  // instance 1's rows
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    // Each case's keys are its own.
    const std::string pfx = std::to_string(n) + "-";
    for (const std::string& k : c.existing) {
      ASSERT_OK(p_.Put(1, kColl, pfx + k, "old"));
      want[pfx + k] = "old";
    }
    std::vector<write> writes = c.writes;
    for (write& w : writes) {
      w.key = pfx + w.key;
      if (w.value) {
        want[w.key] = *w.value;
      } else {
        want.erase(w.key);
      }
    }
    ASSERT_OK(p_.WriteBatch(1, kColl, writes));
    ASSERT_OK(p_.Put(1, kColl, pfx + "marker", "m"));
    want[pfx + "marker"] = "m";
  }
  rowWatch w(p_.Ctx(2), p_.DbName(2), kColl);
  auto missing = [&](const rowWatch::rows& r) {
    std::string out;
    for (size_t n = 0; n < std::size(cases); ++n) {
      if (!r.contains(std::to_string(n) + "-marker"))
        out += std::string(" [") + cases[n].name + "]";
    }
    return out;
  };
  ASSERT_TRUE(w.WaitFor([&](const rowWatch::rows& r) { return missing(r).empty(); }))
      << "the markers after these batches do not arrive:" << missing(w.Rows()) << "; "
      << errText(w.Err()) << "\n"
      << p_.In().Stderr(2);
  EXPECT_EQ(w.Rows(), want);
  auto stores = p_.StopAndRead(2);
  ASSERT_TRUE(stores.ok()) << stores.error().ToString();
  const storedRows first = rowsOf((*stores)[0]), second = rowsOf((*stores)[1]);
  EXPECT_EQ(first.size(), want.size());
  EXPECT_TRUE(first == second) << "the instances' rows differ";
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
