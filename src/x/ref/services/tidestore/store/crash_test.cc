// Crash safety: a child process commits transactions on a leveldb store and
// is killed with SIGKILL at a random moment; after reopening, every batch it
// reported committed is there whole, and no batch is there in part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/fmt.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"

namespace x::ref::services::tidestore::store {
namespace {

constexpr int kKeysPerBatch = 4;
constexpr const char* kDirEnv = "TIDESTORE_CRASH_CHILD_DIR";
constexpr const char* kFdEnv = "TIDESTORE_CRASH_CHILD_FD";

std::string KeyOf(int batch, int j) { return base::Sprintf("r\xfe%06d\xfe%d", batch, j); }

base::Result<std::shared_ptr<watchable::Store>> OpenAt(const std::string& dir) {
  auto inner = util::OpenStore("leveldb", dir, {.CreateIfMissing = true});
  if (!inner.ok()) return inner.error();
  return watchable::Wrap(*inner, nullptr, watchable::Options{std::vector<std::string>{"r"}});
}

// The child: runs only when started by the parent below. Commits batches
// until it is killed, writing each committed batch's number to the pipe.
TEST(CrashSafetyChild, Run) {
  const char* dir = std::getenv(kDirEnv);
  const char* fd = std::getenv(kFdEnv);
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "started by CrashSafetyTest only";
  watchable::Init();
  auto st = OpenAt(dir);
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  int out = std::atoi(fd);
  for (int batch = 0;; ++batch) {
    base::Error err = watchable::RunInTransaction(*st, [&](watchable::Transaction& tx) {
      for (int j = 0; j < kKeysPerBatch; ++j) {
        if (base::Error err = tx.Put(KeyOf(batch, j), std::to_string(batch))) return err;
      }
      return base::Error();
    });
    ASSERT_FALSE(err) << err.ToString();
    std::string line = std::to_string(batch) + "\n";
    ASSERT_EQ(write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(CrashSafetyTest, KilledChildLosesNoCommittedBatch) {
  watchable::Init();
  std::string dir = testutil::TempDir() + "/db";
  std::set<int> reported;
  for (int round = 0; round < 3; ++round) {
    // A round after the first goes on from where the last stopped: the batch
    // numbers start again at 0, which rewrites earlier batches whole. Only
    // whole lines were reported; a torn last line was not.
    for (const std::string& line : testutil::KillChildAtRandom(
             "CrashSafetyChild.Run", {{kDirEnv, dir}}, kFdEnv, 20000, 400)) {
      reported.insert(std::stoi(line));
    }
    if (HasFailure()) return;

    auto st = OpenAt(dir);
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    std::string v;
    for (int b : reported) {
      for (int j = 0; j < kKeysPerBatch; ++j) {
        ASSERT_FALSE((*st)->Get(KeyOf(b, j), &v)) << "batch " << b << " key " << j;
      }
    }
    // Every batch stored is stored whole, with one value throughout.
    int stored = 0;
    for (int b = 0;; ++b, ++stored) {
      int present = 0;
      std::string first;
      for (int j = 0; j < kKeysPerBatch; ++j) {
        if (!(*st)->Get(KeyOf(b, j), &v)) {
          ++present;
          if (j == 0) first = v;
          EXPECT_EQ(v, first) << "batch " << b;
        }
      }
      if (present == 0) break;
      ASSERT_EQ(present, kKeysPerBatch) << "batch " << b << " is there in part";
    }
    // The log holds whole commits only, and the commit of every batch
    // stored: the last logged write of each of its keys is the key's
    // current version.
    std::map<std::string, std::string> logged;  // key -> last logged version
    std::string marker = watchable::MakeResumeMarker(0);
    for (;;) {
      base::Result<watchable::LogBatch> lb = watchable::ReadBatchFromLog(**st, marker);
      ASSERT_TRUE(lb.ok()) << lb.error().ToString();
      if (lb->Entries.empty()) break;
      ASSERT_EQ(lb->Entries.size(), static_cast<size_t>(kKeysPerBatch));
      for (const watchable::LogEntry& e : lb->Entries) {
        base::Any op;
        ASSERT_FALSE(e.Op.ToValue(&op));
        const auto* put = op.Get<watchable::PutOp>();
        ASSERT_NE(put, nullptr) << base::Sprintf("%T", op);
        logged[put->Key] = put->Version;
      }
      marker = lb->Next;
    }
    for (int b = 0; b < stored; ++b) {
      for (int j = 0; j < kKeysPerBatch; ++j) {
        base::Result<std::string> version = watchable::GetVersion(nullptr, **st, KeyOf(b, j));
        ASSERT_TRUE(version.ok()) << version.error().ToString();
        auto it = logged.find(KeyOf(b, j));
        ASSERT_NE(it, logged.end()) << "batch " << b << " key " << j << " was never logged";
        EXPECT_EQ(it->second, *version) << "batch " << b << " key " << j;
      }
    }
    ASSERT_FALSE((*st)->Close());
  }
  EXPECT_FALSE(reported.empty());
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

}  // namespace
}  // namespace x::ref::services::tidestore::store
