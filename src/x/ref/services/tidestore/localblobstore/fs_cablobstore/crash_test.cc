// Crash safety: a child process writes blobs and is killed with SIGKILL at a
// random moment; after reopening, every blob it reported finished reads back
// whole with its digest and its chunk index complete, every blob it left
// half-written can be resumed truthfully, and a collection leaves only the
// fragments that descriptors name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore_testutil.h"
#include "x/ref/services/tidestore/store/store_testutil.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDirEnv = "TIDESTORE_BLOB_CRASH_DIR";
constexpr const char* kFdEnv = "TIDESTORE_BLOB_CRASH_FD";

// The child: runs only when started by the parent below. Writes blobs until
// it is killed, writing each finished blob's name and digest to the pipe.
TEST(BlobCrashChild, Run) {
  const char* dir = std::getenv(kDirEnv);
  const char* fd = std::getenv(kFdEnv);
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "started by BlobCrashTest only";
  Init();
  auto bs = Create(nullptr, "leveldb", dir);
  ASSERT_TRUE(bs.ok()) << bs.error().ToString();
  int out = std::atoi(fd);
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::string last;
  for (int i = 0;; ++i) {
    auto w = (*bs)->NewBlobWriter(nullptr, "");
    ASSERT_TRUE(w.ok()) << w.error().ToString();
    size_t size = 100000 + rng() % (5 << 19);
    std::string data = testutil::RandomBytes(size, rng());
    for (size_t at = 0; at < size;) {
      size_t n = std::min<size_t>(size - at, 1 + rng() % 300000);
      ASSERT_FALSE((*w)->AppendBytes({testutil::Bytes(data.substr(at, n))}));
      at += n;
    }
    if (!last.empty() && i % 3 == 0) {
      ASSERT_FALSE((*w)->AppendBlob(last, -1, 0));
    }
    ASSERT_FALSE((*w)->Close());
    last = (*w)->Name();
    std::string line = last + " " + hashToString((*w)->Hash()) + "\n";
    ASSERT_EQ(write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

TEST(BlobCrashTest, KilledWriterLosesNoFinishedBlob) {
  Init();
  std::string top = store::testutil::TempDir();
  std::string dir = top + "/blobs";
  std::map<std::string, std::string> reported;  // name -> digest text
  for (int round = 0; round < 3; ++round) {
    for (const std::string& line : store::testutil::KillChildAtRandom(
             "BlobCrashChild.Run", {{kDirEnv, dir}}, kFdEnv, 60000, 500)) {
      size_t sp = line.find(' ');
      ASSERT_NE(sp, std::string::npos) << line;
      reported[line.substr(0, sp)] = line.substr(sp + 1);
    }
    if (HasFailure()) return;

    auto bs = Create(nullptr, "leveldb", dir);
    ASSERT_TRUE(bs.ok()) << bs.error().ToString();
    auto check = [&] {
      for (const auto& [name, digest] : reported) {
        auto r = (*bs)->NewBlobReader(nullptr, name);
        ASSERT_TRUE(r.ok()) << name << ": " << r.error().ToString();
        EXPECT_TRUE((*r)->IsFinalized()) << name;
        EXPECT_EQ(hashToString((*r)->Hash()), digest) << name;
        int64_t size = (*r)->Size();
        ASSERT_FALSE((*r)->Close());
        std::string data = testutil::ReadBlob(**bs, name);
        EXPECT_EQ(static_cast<int64_t>(data.size()), size) << name;
        EXPECT_EQ(hashToString(testutil::Md5(data)), digest) << name;
        int64_t indexed = 0;
        auto cs = (*bs)->blobMap().NewChunkStream(nullptr, *fileNameToHash("blob", name));
        while (cs->Advance()) indexed += cs->GetLocation().Size;
        EXPECT_FALSE(cs->Err());
        EXPECT_EQ(indexed, size) << name;
      }
    };
    check();

    // Half-written blobs resume from what they hold.
    auto names = (*bs)->ListBlobIds(nullptr);
    for (const std::string& name : testutil::List(*names)) {
      if (reported.count(name) != 0) continue;
      auto w = (*bs)->ResumeBlobWriter(nullptr, name);
      if (!w.ok()) {
        // Finished but killed before it was reported.
        EXPECT_EQ(y42::yerror::IDOf(w.error()), errBlobAlreadyFinalized.ID) << name;
        continue;
      }
      ASSERT_FALSE((*w)->Close()) << name;
      EXPECT_EQ(testutil::Md5(testutil::ReadBlob(**bs, name)), (*w)->Hash()) << name;
    }

    // A collection with no age limit on temporaries leaves exactly the
    // fragments that descriptors name.
    ASSERT_FALSE((*bs)->gcWithTempAge(nullptr, base::Duration()));
    EXPECT_TRUE(fs::is_empty(dir + "/tmp"));
    std::set<std::string> named;
    names = (*bs)->ListBlobIds(nullptr);
    for (const std::string& name : testutil::List(*names)) {
      const std::string desc = testutil::ReadFile(dir + "/" + name);
      for (size_t s = 0, nl; (nl = desc.find('\n', s)) != std::string::npos; s = nl + 1) {
        std::string l = desc.substr(s, nl - s);
        if (l[0] == 'd') named.insert(l.substr(l.rfind(' ') + 1));
      }
    }
    auto cas = (*bs)->ListCAIds(nullptr);
    std::vector<std::string> frags = testutil::List(*cas);
    EXPECT_EQ(std::set<std::string>(frags.begin(), frags.end()), named);
    check();
    ASSERT_FALSE((*bs)->Close());
  }
  EXPECT_FALSE(reported.empty());
  fs::remove_all(top);
}

}  // namespace
}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore
