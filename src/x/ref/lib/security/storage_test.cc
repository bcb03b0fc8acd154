#include "x/ref/lib/security/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/errors.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/lib/security/serialization/serialization.h"

namespace x::ref::lib::security {
namespace {

namespace ysec = ::y42::security;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::y42::yerror::IDOf;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    auto p = NewPrincipal();
    ASSERT_TRUE(p.ok());
    principal_ = *p;
    signer_ = principalSigner(principal_);
    files_ = std::make_unique<FileSerializer>(dir_.file("s.data"), dir_.file("s.sig"));
  }

  blessingRootsState Roots(size_t n) {
    blessingRootsState s;
    for (size_t i = 0; i < n; i++) {
      s[principal_->PublicKey()->MarshalBinary() + std::to_string(i)] = {
          ysec::BlessingPattern("p" + std::to_string(i))};
    }
    return s;
  }

  base::Error Store(const blessingRootsState& s) {
    auto w = files_->Writers();
    if (!w.ok()) return w.error();
    return encodeAndStore(s, *w, signer_);
  }

  base::Result<blessingRootsState> Load() {
    auto r = files_->Readers();
    if (!r.ok()) return r.error();
    blessingRootsState s;
    if (base::Error err = decodeFromStorage(&s, *r, principal_->PublicKey())) return err;
    return s;
  }

  size_t FilesInDir() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      (void)e;
      n++;
    }
    return n;
  }

  TempDir dir_;
  std::shared_ptr<ysec::Principal> principal_;
  std::shared_ptr<const serialization::Signer> signer_;
  std::unique_ptr<FileSerializer> files_;
};

TEST_F(StorageTest, ReadersNeedBothFiles) {
  for (const char* present : {"", "s.sig", "s.data"}) {
    SCOPED_TRACE(present);
    std::filesystem::remove(dir_.file("s.data"));
    std::filesystem::remove(dir_.file("s.sig"));
    if (*present) WriteFile(dir_.file(present), "x");
    auto r = files_->Readers();
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_EQ(r->data, nullptr);
    EXPECT_EQ(r->signature, nullptr);
  }
  blessingRootsState s;
  EXPECT_EQ(IDOf(decodeFromStorage(&s, StateReaders{}, principal_->PublicKey())),
            errBadDataOrSig.ID);
  EXPECT_EQ(IDOf(encodeAndStore(s, StateWriters{}, signer_)), errBadDataOrSig.ID);
}

TEST_F(StorageTest, RecordsRoundTrip) {
  for (size_t n : {0u, 1u, 3u}) {
    ASSERT_FALSE(Store(Roots(n)));
    auto back = Load();
    ASSERT_TRUE(back.ok()) << back.error().ToString();
    EXPECT_EQ(*back, Roots(n));
  }
  // A store state: absent fields read back as zero, present ones as written.
  auto b = principal_->BlessSelf("alice");
  ASSERT_TRUE(b.ok());
  blessingStoreState st;
  st.DefaultBlessings = *b;
  st.PeerBlessings[ysec::BlessingPattern("...")] = *b;
  auto discharger = NewPrincipal();
  ysec::Caveat cav = testing::ThirdPartyCaveat(**discharger, "/d");
  dischargeCacheKey k{};
  k[0] = 7;
  st.Discharges[k] = CachedDischarge{testing::Discharge(**discharger, cav, base::Time()),
                                     base::FromUnix(1700000000, 5)};
  auto w = files_->Writers();
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(encodeAndStore(st, *w, signer_));
  blessingStoreState back;
  auto r = files_->Readers();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(decodeFromStorage(&back, *r, principal_->PublicKey()));
  EXPECT_EQ(back, st);
  EXPECT_EQ(back.CacheKeyFormat, 0u);
  EXPECT_TRUE(back.DischargeCache.empty());
}

TEST_F(StorageTest, ChangedLastByteFailsVerification) {
  ASSERT_FALSE(Store(Roots(2)));
  std::string data = ReadFile(dir_.file("s.data"));
  data.back() ^= 1;
  WriteFile(dir_.file("s.data"), data);
  auto back = Load();
  ASSERT_FALSE(back.ok());
  EXPECT_NE(back.error().ToString().find("data has been modified since being written"),
            std::string::npos)
      << back.error().ToString();
}

// A write that fails midway for a full disk leaves the old pair intact and
// verifiable, and no temporary file behind.
TEST_F(StorageTest, FullDiskKeepsTheOldPair) {
  ASSERT_FALSE(Store(Roots(1)));
  const std::string oldData = ReadFile(dir_.file("s.data"));
  const std::string oldSig = ReadFile(dir_.file("s.sig"));
  // In a child, so that the file-size limit touches nothing else: the new
  // data is far larger than the limit allows.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      256, 256
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    base::Error err = Store(Roots(200));
    _exit(err ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_EQ(ReadFile(dir_.file("s.data")), oldData);
  EXPECT_EQ(ReadFile(dir_.file("s.sig")), oldSig);
  auto back = Load();
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(*back, Roots(1));
  EXPECT_EQ(FilesInDir(), 2u);
}

// A writer killed before it closes leaves the old pair as it was.
TEST_F(StorageTest, KilledWriterKeepsTheOldPair) {
  ASSERT_FALSE(Store(Roots(1)));
  const std::string oldData = ReadFile(dir_.file("s.data"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = files_->Writers();
    if (!w.ok()) _exit(1);
    (void)w->data->Write("half of a new state");
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(ReadFile(dir_.file("s.data")), oldData);
  auto back = Load();
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(*back, Roots(1));
}

// Discarding (an encoding or signing failure) keeps the old pair; a
// complete write replaces it.
TEST_F(StorageTest, OnlyACompletePairReplacesTheOld) {
  ASSERT_FALSE(Store(Roots(1)));
  auto w = files_->Writers();
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE(w->data->Write("new"));
  ASSERT_FALSE(w->data->Close());
  w->signature->Discard();
  EXPECT_EQ(*Load(), Roots(1));
  EXPECT_EQ(FilesInDir(), 2u);
  ASSERT_FALSE(Store(Roots(3)));
  EXPECT_EQ(*Load(), Roots(3));
  EXPECT_EQ(FilesInDir(), 2u);
}

// A crash between the renames of a commit: whatever point it stopped at,
// the next read finds one complete pair, old or new.
TEST_F(StorageTest, CrashBetweenRenamesLeavesOneCompletePair) {
  ASSERT_FALSE(Store(Roots(1)));
  const std::string oldData = ReadFile(dir_.file("s.data")), oldSig = ReadFile(dir_.file("s.sig"));
  ASSERT_FALSE(Store(Roots(2)));
  const std::string newData = ReadFile(dir_.file("s.data")), newSig = ReadFile(dir_.file("s.sig"));
  struct Case {
    std::string name;
    // Files present when the write stopped: name to content.
    std::vector<std::pair<std::string, std::string>> files;
    size_t want;  // roots in the pair that reads back
  } cases[] = {
      {"staged data only", {{"s.data", oldData}, {"s.sig", oldSig}, {"s.data.new", newData}}, 1},
      {"both staged",
       {{"s.data", oldData}, {"s.sig", oldSig}, {"s.data.new", newData}, {"s.sig.new", newSig}},
       2},
      {"data renamed, signature staged",
       {{"s.data", newData}, {"s.sig", oldSig}, {"s.sig.new", newSig}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove(e.path());
    }
    for (const auto& [name, bytes] : c.files) WriteFile(dir_.file(name), bytes);
    auto back = Load();
    ASSERT_TRUE(back.ok()) << back.error().ToString();
    EXPECT_EQ(*back, Roots(c.want));
    EXPECT_EQ(FilesInDir(), 2u);
  }
}

// Temporary files that saves left when their process died go at the next
// load; so do no other files, and not the temporary files of a save still
// running.
TEST_F(StorageTest, LoadRemovesTheTemporaryFilesOfDeadSaves) {
  ASSERT_FALSE(Store(Roots(1)));
  const std::vector<std::string> leftovers = {
      "s.data.tmp-0123456789abcdef",
      "s.sig.tmp-fedcba9876543210",
      "s.data.tmp-00000000000000ff",
  };
  const std::vector<std::string> others = {
      "other.txt",
      "s.data.tmp-0123456789ABCDEF",   // upper case: no save's name
      "s.data.tmp-0123456789abcde",    // a digit short
      "s.data.tmp-0123456789abcdef0",  // a digit more
      "s.data.tmp-0123456789abcdeg",   // not hex
      "x.data.tmp-0123456789abcdef",   // another file's
      "s.datatmp-0123456789abcdef",
      "s.data.new.tmp-0123456789abcdef",
  };
  for (const std::string& f : leftovers) WriteFile(dir_.file(f), "half a save");
  for (const std::string& f : others) WriteFile(dir_.file(f), "someone else's");
  // A save under way holds its temporary files.
  auto live = files_->Writers();
  ASSERT_TRUE(live.ok()) << live.error().ToString();

  auto back = Load();
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(*back, Roots(1));
  for (const std::string& f : leftovers) {
    EXPECT_FALSE(std::filesystem::exists(dir_.file(f))) << f;
  }
  for (const std::string& f : others) {
    EXPECT_EQ(ReadFile(dir_.file(f)), "someone else's") << f;
  }
  EXPECT_EQ(FilesInDir(), 2 + others.size() + 2) << "the live save's files went";
  ASSERT_FALSE(encodeAndStore(Roots(2), *live, signer_));
  back = Load();
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(*back, Roots(2));
  EXPECT_EQ(FilesInDir(), 2 + others.size());
}

// A save stopped at any step, as a killed process would stop, leaves a pair
// that loads (the old state or the new) and nothing else once loaded.
TEST_F(StorageTest, SaveStoppedAtEveryStepLeavesALoadablePair) {
  static internal::SaveStep stopAt;
  constexpr int kStopped = 42;
  int stops = 0;
  for (int step = static_cast<int>(internal::SaveStep::kWritten);
       step <= static_cast<int>(internal::SaveStep::kSignatureRenamed); step++) {
    SCOPED_TRACE(step);
    ASSERT_FALSE(Store(Roots(1)));
    stopAt = static_cast<internal::SaveStep>(step);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      internal::SetSaveStepHook([](internal::SaveStep s) {
        if (s == stopAt) _exit(kStopped);
      });
      base::Error err = Store(Roots(2));
      _exit(err ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kStopped) << "the save never reached the step";
    stops++;
    auto back = Load();
    ASSERT_TRUE(back.ok()) << back.error().ToString();
    EXPECT_TRUE(*back == Roots(1) || *back == Roots(2)) << back->size() << " roots";
    if (step >= static_cast<int>(internal::SaveStep::kSignatureStaged)) {
      EXPECT_EQ(*back, Roots(2));
    }
    EXPECT_EQ(FilesInDir(), 2u);
  }
  EXPECT_EQ(stops, 5);
}

}  // namespace
}  // namespace x::ref::lib::security
