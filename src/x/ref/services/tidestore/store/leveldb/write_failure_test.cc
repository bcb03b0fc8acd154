// A write that fails part way (a file-size limit, a full file system) leaves
// a torn record at the end of leveldb's log. Commits reported before and
// after the failure must all be there when the store is opened again, and no
// commit reported successful may be missing. The failures are made in a
// child process, so that neither the limit nor the mount touches the test
// runner; the parent opens what the child left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "x/ref/services/tidestore/store/leveldb/leveldb.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/util/util.h"

namespace x::ref::services::tidestore::store::leveldb {
namespace {

namespace fs = std::filesystem;
using testutil::ExpectErr;

constexpr const char* kModeEnv = "TIDESTORE_WRITE_FAILURE_MODE";
constexpr const char* kDirEnv = "TIDESTORE_WRITE_FAILURE_DIR";
constexpr const char* kFdEnv = "TIDESTORE_WRITE_FAILURE_FD";
constexpr int kBefore = 5;       // commits before the failure is armed
constexpr int kAfter = 20;       // commits after it is lifted
constexpr int kMaxTries = 2000;  // commits while it is armed, at most

std::string KeyOf(int i) { return base::Sprintf("k%05d", i); }
std::string ValueOf(int i) { return std::string(1000, static_cast<char>('a' + i % 26)) + KeyOf(i); }

base::Error CommitOne(Store& st, int i) {
  std::shared_ptr<Transaction> tx = st.NewTransaction();
  if (base::Error err = tx->Put(KeyOf(i), ValueOf(i))) return err;
  return tx->Commit();
}

void Report(int fd, const std::string& line) {
  std::string l = line + "\n";
  ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

// The size of the largest leveldb log file in dir.
uintmax_t LogBytes(const std::string& dir) {
  uintmax_t max = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".log") max = std::max(max, e.file_size());
  }
  return max;
}

// How the child makes writes fail, and lifts the cause again.
class Failure {
 public:
  virtual ~Failure() = default;
  // The directory to put the store in; empty after a report of "skip".
  virtual std::string Prepare(const std::string& dir, int fd) = 0;
  virtual void Arm(const std::string& storeDir) = 0;
  virtual void Lift() = 0;
  // Where the parent finds the store once the child has closed it.
  virtual void Finish(const std::string& storeDir, const std::string& dir) = 0;
};

// A soft file-size limit just above the log's size; SIGXFSZ is ignored, so
// a write past it fails with EFBIG after writing what fits.
class FileSizeLimit final : public Failure {
 public:
  std::string Prepare(const std::string& dir, int) override {
    signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    return dir + "/db";
  }
  void Arm(const std::string& storeDir) override {
    rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(LogBytes(storeDir) + 8 * 1024 + 333);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0) << std::strerror(errno);
  }
  void Lift() override { ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_), 0) << std::strerror(errno); }
  void Finish(const std::string&, const std::string&) override {}

 private:
  rlimit old_{};
};

// A small tmpfs in a mount namespace of the child's own, filled by a filler
// file that is removed again; the store is copied out before the child ends
// (and its mount with it).
class FullFilesystem final : public Failure {
 public:
  std::string Prepare(const std::string& dir, int fd) override {
    std::string mnt = dir + "/mnt";
    fs::create_directory(mnt);
    if (unshare(CLONE_NEWNS) != 0) {
      Report(fd, std::string("skip cannot make a mount namespace: ") + std::strerror(errno));
      return "";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tidestore-test", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
      Report(fd, std::string("skip cannot mount a tmpfs: ") + std::strerror(errno));
      return "";
    }
    filler_ = mnt + "/filler";
    return mnt + "/db";
  }
  void Arm(const std::string&) override {
    int f = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(f, 0) << std::strerror(errno);
    std::string block(4096, 'f');
    while (write(f, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(f);
  }
  void Lift() override { ASSERT_EQ(unlink(filler_.c_str()), 0) << std::strerror(errno); }
  void Finish(const std::string& storeDir, const std::string& dir) override {
    fs::copy(storeDir, dir + "/db", fs::copy_options::recursive);
  }

 private:
  std::string filler_;
};

// The child: commits, makes a write fail, lifts the cause, commits again,
// and reports "ok N" or "fail N" for every commit N.
TEST(LeveldbWriteFailureChild, Run) {
  const char* mode = std::getenv(kModeEnv);
  const char* dirEnv = std::getenv(kDirEnv);
  const char* fdEnv = std::getenv(kFdEnv);
  if (mode == nullptr || dirEnv == nullptr || fdEnv == nullptr) {
    GTEST_SKIP() << "started by LeveldbWriteFailureTest only";
  }
  int fd = std::atoi(fdEnv);
  std::string dir = dirEnv;
  std::unique_ptr<Failure> failure;
  if (std::string(mode) == "rlimit") {
    failure = std::make_unique<FileSizeLimit>();
  } else {
    failure = std::make_unique<FullFilesystem>();
  }
  std::string storeDir = failure->Prepare(dir, fd);
  if (storeDir.empty()) return;
  auto st = Open(storeDir, {.CreateIfMissing = true});
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  int i = 0;
  auto commit = [&] {
    base::Error err = CommitOne(**st, i);
    Report(fd, (err ? "fail " : "ok ") + std::to_string(i));
    ++i;
    return !err;
  };
  for (int n = 0; n < kBefore; ++n) ASSERT_TRUE(commit());
  failure->Arm(storeDir);
  for (int n = 0; n < kMaxTries && commit(); ++n) {
  }
  failure->Lift();
  for (int n = 0; n < kAfter; ++n) commit();
  ASSERT_FALSE((*st)->Close());
  failure->Finish(storeDir, dir);
}

class LeveldbWriteFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::Init();
    dir_ = testutil::TempDir();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Check(const std::string& mode) {
    std::map<int, bool> reported;  // commit -> reported successful
    for (const std::string& line : testutil::RunChild(
             "LeveldbWriteFailureChild.Run", {{kModeEnv, mode}, {kDirEnv, dir_}}, kFdEnv)) {
      if (line.rfind("skip ", 0) == 0) GTEST_SKIP() << line;
      bool ok = line.rfind("ok ", 0) == 0;
      reported[std::stoi(line.substr(ok ? 3 : 5))] = ok;
    }
    ASSERT_FALSE(HasFailure());
    int failed = 0;
    for (const auto& [i, ok] : reported) failed += !ok;
    ASSERT_GT(failed, 0) << "no write failed";
    ASSERT_TRUE(reported[0]);

    // Opening again finds no corruption, every reported commit, and no
    // failed one.
    std::string path = dir_ + "/db";
    auto st = Open(path, {});
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    std::string v;
    for (const auto& [i, ok] : reported) {
      if (ok) {
        ASSERT_FALSE((*st)->Get(KeyOf(i), &v)) << "commit " << i << " reported, then lost";
        EXPECT_EQ(v, ValueOf(i)) << "commit " << i;
      } else {
        ExpectErr((*st)->Get(KeyOf(i), &v), ErrUnknownKey.ID, KeyOf(i));
      }
    }
    // The reopened store takes writes again, and keeps them.
    int next = static_cast<int>(reported.size());
    ASSERT_FALSE(CommitOne(**st, next));
    ASSERT_FALSE((*st)->Close());
    st = Open(path, {});
    ASSERT_TRUE(st.ok()) << st.error().ToString();
    ASSERT_FALSE((*st)->Get(KeyOf(next), &v));
    EXPECT_EQ(v, ValueOf(next));
    ASSERT_FALSE((*st)->Close());
  }

  std::string dir_;
};

TEST_F(LeveldbWriteFailureTest, FileSizeLimit) { Check("rlimit"); }

TEST_F(LeveldbWriteFailureTest, FullFilesystem) { Check("tmpfs"); }

}  // namespace
}  // namespace x::ref::services::tidestore::store::leveldb
