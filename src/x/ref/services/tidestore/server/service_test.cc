#include "x/ref/services/tidestore/server/service.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/server_testutil.h"
#include "x/ref/services/tidestore/server/types.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"
#include "y42/naming/glob_reply.h"
#include "y42/runtime.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace fs = std::filesystem;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using y42::context::Ptr;

// Service permissions of the tests: admin may do anything, writer may
// create databases, reader only look.
access::Permissions ServicePerms() {
  access::Permissions p;
  p.Add("org:admin", {"Admin", "Read", "Write", "Resolve", "Debug"});
  p.Add("org:writer", {"Read", "Write", "Resolve"});
  p.Add("org:reader", {"Read", "Resolve"});
  return p;
}

tsapi::Id DbId(const std::string& name) { return {.Blessing = "org:app", .Name = name}; }

// The root directories of the database directories present under R/apps.
std::set<std::string> DbDirs(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(root + "/apps", ec)) return out;
  for (const auto& a : fs::directory_iterator(root + "/apps")) {
    if (!fs::exists(a.path() / "dbs")) continue;
    for (const auto& d : fs::directory_iterator(a.path() / "dbs")) out.insert(d.path().string());
  }
  return out;
}

// The records of the top-level store under a prefix ("i" or "g").
std::vector<DbInfo> Records(store::Store& st, std::string_view prefix) {
  auto [start, limit] = common::ScanPrefixArgs(prefix, "");
  std::vector<DbInfo> out;
  for (const auto& [k, v] : store::testutil::ScanAll(st, start, limit)) {
    DbInfo info;
    EXPECT_FALSE(y42::yom::Decode(v, &info)) << k;
    out.push_back(info);
  }
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    root_ = store::testutil::TempDir();
    ctx_ = who_.Ctx();
  }

  base::Result<std::shared_ptr<service>> Open(
      std::optional<access::Permissions> perms = ServicePerms(), bool devMode = false) {
    ServiceOptions o;
    o.Perms = perms;
    o.RootDir = root_;
    o.DevMode = devMode;
    o.NtpHost = "";  // no test reaches a public NTP server
    return NewService(ctx_, o);
  }
  std::shared_ptr<service> MustOpen() {
    auto s = Open();
    EXPECT_TRUE(s.ok()) << s.error().ToString();
    return s.ok() ? *s : nullptr;
  }
  static void Stop(std::shared_ptr<service>& s) {
    s->Close();
    s.reset();
  }

  base::Error Create(service& s, const std::string& name, const std::string& caller = "admin") {
    database absent(&s, DbId(name));
    access::Permissions perms;
    perms.Add("org:admin", {"Admin", "Read", "Write", "Resolve"});
    return absent.Create(ctx_, *who_.CallAs(caller, access::Write), std::nullopt, perms);
  }
  base::Error Destroy(service& s, const std::string& name, const std::string& caller = "admin") {
    return s.destroyDatabase(ctx_, *who_.CallAs(caller, access::Write), DbId(name));
  }

  testutil::Callers who_;
  Ptr ctx_;
  std::string root_;
};

TEST_F(ServiceTest, FreshStartWithDefaults) {
  const char* oldTmp = std::getenv("TMPDIR");
  std::string saved = oldTmp ? oldTmp : "";
  setenv("TMPDIR", root_.c_str(), 1);
  ServiceOptions none;
  none.NtpHost = "";  // no test reaches a public NTP server
  auto s = NewService(ctx_, none);
  if (oldTmp) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  const ServiceOptions& o = (*s)->opts();
  EXPECT_EQ(o.Engine, "leveldb");
  EXPECT_EQ(fs::path(o.RootDir).parent_path(), fs::path(root_));
  EXPECT_EQ(fs::path(o.RootDir).filename().string().rfind("tidestored-", 0), 0u) << o.RootDir;
  EXPECT_TRUE(fs::is_directory(o.RootDir + "/leveldb"));
  EXPECT_TRUE(fs::is_directory(o.RootDir + "/blobs"));  // the sync engine's blob store
  EXPECT_FALSE(fs::exists(o.RootDir + "/apps"));
  EXPECT_EQ(fs::status(o.RootDir).permissions() & fs::perms::all, fs::perms::owner_all);
  ServiceData sd;
  ASSERT_FALSE(store::Get(ctx_, *(*s)->St(), stKey(), &sd));
  EXPECT_EQ(sd.Version, 0u);
  EXPECT_EQ(sd.Perms, defaultPerms({"org:server"}));
  EXPECT_TRUE(*(*s)->DatabaseIds(ctx_, nullptr) == std::vector<tsapi::Id>{});
  // The process itself is admitted, as every call of the native bridge is.
  auto got = (*s)->GetPermissions(ctx_, *who_.SelfCall(access::Admin));
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(std::get<1>(*got), "0");
  (*s)->Close();
}

TEST_F(ServiceTest, RestartKeepsStoredPermissions) {
  auto s = MustOpen();
  ASSERT_FALSE(Create(*s, "db"));
  Stop(s);
  // Equal up to order and duplicates, then different: either way the
  // stored permissions stay in force and the database is opened again.
  access::Permissions reordered;
  reordered.Add("org:reader", {"Resolve", "Read"})
      .Add("org:writer", {"Write", "Resolve", "Read"})
      .Add("org:admin", {"Debug", "Write", "Resolve", "Read", "Admin"});
  reordered["Read"].In.push_back("org:reader");  // a duplicate
  access::Permissions other;
  other.Add("org:mallory", {"Admin"});
  for (const auto& perms : {reordered, other}) {
    auto r = Open(perms);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    ServiceData sd;
    ASSERT_FALSE(store::Get(ctx_, *(*r)->St(), stKey(), &sd));
    EXPECT_EQ(sd.Perms, ServicePerms());
    EXPECT_EQ(*(*r)->DatabaseIds(ctx_, nullptr), std::vector<tsapi::Id>{DbId("db")});
    ExpectErr((*r)->GetPermissions(ctx_, *who_.CallAs("mallory", access::Admin)).error(),
              yerror::ErrNoAccess.ID, "");
    Stop(*r);
  }
}

TEST_F(ServiceTest, CorruptTopLevelStore) {
  auto corrupt = [&] {
    for (const auto& e : fs::directory_iterator(root_ + "/leveldb")) {
      if (e.path().filename().string().rfind("MANIFEST", 0) == 0) {
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "not a manifest";
      }
    }
  };
  // Without any database there is no apps directory to move aside.
  {
    auto s = MustOpen();
    Stop(s);
  }
  corrupt();
  auto r = Open();
  ASSERT_FALSE(r.ok());
  ExpectErr(r.error(), yerror::ErrInternal.ID, "could not move databases aside: ");

  // With a database: the databases go aside with the store, and the next
  // start begins afresh. (A fresh root: the engine names what it moves
  // aside by the second.)
  root_ = store::testutil::TempDir();
  auto s = MustOpen();
  ASSERT_FALSE(Create(*s, "db"));
  Stop(s);
  corrupt();
  r = Open();
  ASSERT_FALSE(r.ok());
  ExpectErr(r.error(), tsapi::ErrCorruptDatabase.ID, "leveldb.corrupt.");
  EXPECT_FALSE(fs::exists(root_ + "/apps"));
  int moved = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    moved += e.path().filename().string().rfind("apps.corrupt.", 0) == 0;
  }
  EXPECT_EQ(moved, 1);
  s = MustOpen();
  EXPECT_TRUE(s->DatabaseIds(ctx_, nullptr)->empty());
  Stop(s);
}

TEST_F(ServiceTest, CorruptDatabaseStore) {
  auto s = MustOpen();
  ASSERT_FALSE(Create(*s, "bad"));
  ASSERT_FALSE(Create(*s, "good"));
  auto info = getDbInfo(ctx_, *s->St(), DbId("bad"));
  ASSERT_TRUE(info.ok());
  Stop(s);
  for (const auto& e : fs::directory_iterator(info->RootDir + "/leveldb")) {
    if (e.path().filename().string().rfind("MANIFEST", 0) == 0) {
      std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "not a manifest";
    }
  }
  auto r = Open();
  ASSERT_FALSE(r.ok());
  ExpectErr(r.error(), yerror::ErrInternal.ID, "");
  EXPECT_EQ(y42::rpc::testing::IdChain(r.error()),
            (std::vector<std::string>{std::string(yerror::ErrInternal.ID),
                                      std::string(tsapi::ErrCorruptDatabase.ID)}));
  // The reference is gone; the next start opens the other database.
  s = MustOpen();
  EXPECT_EQ(*s->DatabaseIds(ctx_, nullptr), std::vector<tsapi::Id>{DbId("good")});
  Stop(s);
}

TEST_F(ServiceTest, CreateAndDestroy) {
  auto s = MustOpen();
  ASSERT_FALSE(Create(*s, "db", "writer"));  // Write on the service suffices
  auto first = getDbInfo(ctx_, *s->St(), DbId("db"));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(fs::is_directory(first->RootDir + "/leveldb"));
  EXPECT_EQ(first->Engine, "leveldb");

  ExpectErr(Create(*s, "db"), yerror::ErrExist.ID, "");
  ExpectErr(Create(*s, "other", "reader"), yerror::ErrNoAccess.ID, "");
  // Destroying needs Admin on the database: its Write is not enough.
  ExpectErr(Destroy(*s, "db", "writer"), yerror::ErrNoAccess.ID, "");
  EXPECT_TRUE(fs::is_directory(first->RootDir));

  ASSERT_FALSE(Destroy(*s, "db"));
  EXPECT_FALSE(fs::exists(first->RootDir));
  EXPECT_TRUE(Records(*s->St(), "i").empty());
  EXPECT_TRUE(Records(*s->St(), "g").empty());
  ExpectErr(s->Database(ctx_, nullptr, DbId("db")).error(), yerror::ErrNoExist.ID, "");
  EXPECT_TRUE(s->DatabaseIds(ctx_, nullptr)->empty());
  // Twice, and an id never created: nothing to do.
  EXPECT_FALSE(Destroy(*s, "db"));
  EXPECT_FALSE(Destroy(*s, "never"));

  // The same id again gets a new directory differing only in the suffix.
  ASSERT_FALSE(Create(*s, "db"));
  auto second = getDbInfo(ctx_, *s->St(), DbId("db"));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->RootDir, first->RootDir);
  EXPECT_EQ(second->RootDir.substr(0, second->RootDir.size() - 64),
            first->RootDir.substr(0, first->RootDir.size() - 64));
  Stop(s);
}

TEST_F(ServiceTest, FailedCreationLeavesNothing) {
  auto s = MustOpen();
  // An info record that the service does not know: the creation meets it in
  // its transaction, after the store was made.
  DbInfo stray{.Id = DbId("db"), .RootDir = root_ + "/elsewhere", .Engine = "leveldb"};
  ASSERT_FALSE(putDbInfo(ctx_, *s->St(), stray));
  ExpectErr(Create(*s, "db"), yerror::ErrExist.ID, "");
  EXPECT_TRUE(DbDirs(root_).empty());
  EXPECT_TRUE(Records(*s->St(), "g").empty());
  EXPECT_EQ(s->openDb(DbId("db")), nullptr);
  Stop(s);
}

TEST_F(ServiceTest, GarbageCollectionAtRestart) {
  auto s = MustOpen();
  ASSERT_FALSE(Create(*s, "db"));
  auto live = getDbInfo(ctx_, *s->St(), DbId("db"));
  ASSERT_TRUE(live.ok());
  // Entries left by interrupted work: one whose directory is there, one
  // whose directory is already gone.
  DbInfo half{.Id = DbId("half"), .RootDir = root_ + "/apps/x/dbs/half", .Engine = "leveldb"};
  DbInfo gone{.Id = DbId("gone"), .RootDir = root_ + "/apps/x/dbs/gone", .Engine = "leveldb"};
  fs::create_directories(half.RootDir + "/leveldb");
  ASSERT_FALSE(putDbGCEntry(ctx_, *s->St(), half));
  ASSERT_FALSE(putDbGCEntry(ctx_, *s->St(), gone));
  Stop(s);
  s = MustOpen();
  EXPECT_TRUE(Records(*s->St(), "g").empty());
  EXPECT_EQ(DbDirs(root_), std::set<std::string>{live->RootDir});
  EXPECT_NE(s->openDb(DbId("db")), nullptr);
  // An entry that does not decode stops the start.
  ASSERT_FALSE(s->St()->Put(dbGCKey("junk"), "not a record"));
  Stop(s);
  ExpectErr(Open().error(), yerror::ErrInternal.ID, "");
}

TEST_F(ServiceTest, Permissions) {
  auto s = MustOpen();
  auto admin = who_.CallAs("admin", access::Admin);
  auto got = s->GetPermissions(ctx_, *admin);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<0>(*got), ServicePerms());
  EXPECT_EQ(std::get<1>(*got), "0");
  access::Permissions next = ServicePerms();
  next.Add("org:carol", {"Read"});
  struct {
    std::string version;
    std::string_view wantID;  // empty: accepted
  } steps[] = {{"0", ""},
               {"0", yerror::ErrBadVersion.ID},
               {"00", yerror::ErrBadVersion.ID},
               {"1", ""},
               {"", ""}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.version);
    base::Error err = s->SetPermissions(ctx_, *admin, next, st.version);
    if (st.wantID.empty()) {
      EXPECT_FALSE(err) << err.ToString();
    } else {
      ExpectErr(err, st.wantID, "");
    }
  }
  got = s->GetPermissions(ctx_, *admin);
  EXPECT_EQ(std::get<1>(*got), "3");
  EXPECT_EQ(std::get<0>(*got), next);
  // Only Admin: Write does not do.
  ExpectErr(s->SetPermissions(ctx_, *who_.CallAs("writer", access::Admin), {}, ""),
            yerror::ErrNoAccess.ID, "");
  ExpectErr(s->GetPermissions(ctx_, *who_.CallAs("writer", access::Admin)).error(),
            yerror::ErrNoAccess.ID, "");
  Stop(s);
}

TEST_F(ServiceTest, DevModeClock) {
  {
    auto s = MustOpen();
    // Outside development mode, before any permission check.
    ExpectErr(s->DevModeGetTime(ctx_, *who_.CallAs("nobody", access::Admin)).error(),
              tsapi::ErrNotInDevMode.ID, "");
    ExpectErr(s->DevModeUpdateYClock(ctx_, *who_.CallAs("nobody", access::Admin), {}),
              tsapi::ErrNotInDevMode.ID, "");
    Stop(s);
  }
  auto r = Open(ServicePerms(), /*devMode=*/true);
  ASSERT_TRUE(r.ok());
  auto s = *r;
  auto admin = who_.CallAs("admin", access::Admin);
  EXPECT_FALSE(s->DevModeUpdateYClock(ctx_, *admin, {}));
  ExpectErr(s->DevModeUpdateYClock(ctx_, *who_.CallAs("writer", access::Admin), {}),
            yerror::ErrNoAccess.ID, "");
  base::Time t = base::FromSecondsSinceZero(63'000'000'000, 5);
  tsapi::DevModeUpdateYClockOpts fake;
  fake.Now = t;
  fake.ElapsedTime = base::Second;
  // The injected clock runs on from t; its elapsed time of 1 s reads as a
  // reboot to a local pass (the daemon's or this one), which keeps the skew.
  fake.DoLocalUpdate = true;
  base::Error injected;
  do {
    injected = s->DevModeUpdateYClock(ctx_, *admin, fake);
    fake.Now = base::Time();  // inject once; retry only the pass the daemon raced
  } while (yerror::IDOf(injected) == store::ErrConcurrentTransaction.ID);
  ASSERT_FALSE(injected) << injected.ToString();
  auto now = s->DevModeGetTime(ctx_, *admin);
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(now->Before(t));
  EXPECT_LE(now->Sub(t), 5 * base::Second);
  // No NTP server in development mode; the local update succeeds.
  tsapi::DevModeUpdateYClockOpts ntp, local;
  ntp.DoNtpUpdate = true;
  local.DoLocalUpdate = true;
  base::Error err = s->DevModeUpdateYClock(ctx_, *admin, ntp);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "yclock: NtpSync: no NTP server");
  base::Error localErr;
  do {
    localErr = s->DevModeUpdateYClock(ctx_, *admin, local);
  } while (yerror::IDOf(localErr) == store::ErrConcurrentTransaction.ID);
  EXPECT_FALSE(localErr);

  // With a server 3 s ahead of the real time, an NTP pass moves virtual
  // time there from the injected clock's 1997, and the next commit of a
  // database carries it.
  yclock::testutil::fakeNtpServer srv(yclock::testutil::ahead(3 * base::Second));
  tsapi::DevModeUpdateYClockOpts viaNtp;
  viaNtp.NtpHost = srv.Host();
  viaNtp.DoNtpUpdate = true;
  base::Error ntpErr;
  do {
    ntpErr = s->DevModeUpdateYClock(ctx_, *admin, viaNtp);
    viaNtp.NtpHost.clear();
  } while (yerror::IDOf(ntpErr) == store::ErrConcurrentTransaction.ID);
  ASSERT_FALSE(ntpErr) << ntpErr.ToString();
  now = s->DevModeGetTime(ctx_, *admin);
  ASSERT_TRUE(now.ok());
  EXPECT_LE(now->Sub(base::Now().Add(3 * base::Second)).Abs(), base::Second);
  ASSERT_FALSE(Create(*s, "db", "writer"));
  auto db = s->Database(ctx_, nullptr, DbId("db"));
  ASSERT_TRUE(db.ok());
  auto held = (*db)->St();
  ASSERT_TRUE(held.ok());
  std::shared_ptr<store::watchable::Store> st = *held;
  auto tx = st->NewWatchableTransaction();
  ASSERT_FALSE(
      tx->Put("r\xfe"
              "k",
              "v"));
  ASSERT_FALSE(tx->Commit());
  auto batch = store::watchable::ReadBatchFromLog(*st, store::watchable::MakeResumeMarker(0));
  ASSERT_TRUE(batch.ok());
  ASSERT_FALSE(batch->Entries.empty());
  base::Time stamped = base::FromUnixNano(batch->Entries.back().CommitTimestamp);
  EXPECT_LE(stamped.Sub(base::Now().Add(3 * base::Second)).Abs(), base::Second);
  Stop(s);
}

// A glob-children call carrying a security view, recording the names sent.
class globCall final : public y42::rpc::testing::NullCall<y42::rpc::GlobChildrenServerCall>,
                       public y42::rpc::GlobChildrenServerCall::Sender {
 public:
  y42::rpc::GlobChildrenServerCall::Sender& SendStream() override { return *this; }
  std::shared_ptr<const y42::security::Call> Security() const override { return sec; }
  base::Error Send(const y42::naming::GlobChildrenReply& r) override {
    if (const auto* n = r.Get<y42::naming::GlobChildrenReplyName>()) names.push_back(n->Value);
    return base::Error();
  }
  std::shared_ptr<const y42::security::Call> sec;
  std::vector<std::string> names;
};

TEST_F(ServiceTest, GlobListsDatabases) {
  auto s = MustOpen();
  auto glob = [&](const std::string& caller) {
    globCall c;
    c.sec = who_.CallAs(caller, access::Resolve)->sec;
    auto g = y42::glob::Parse("*");
    EXPECT_TRUE(g.ok());
    y42::glob::Element e = g->Head();
    base::Error err = s->GlobChildren__(ctx_, c, &e);
    return std::make_pair(err, c.names);
  };
  auto [err, names] = glob("reader");
  EXPECT_FALSE(err);
  EXPECT_TRUE(names.empty());
  ASSERT_FALSE(Create(*s, "b"));
  ASSERT_FALSE(Create(*s, "a"));
  std::tie(err, names) = glob("reader");
  EXPECT_FALSE(err);
  using y42::tidestore::util::Encode;
  using y42::tidestore::util::EncodeId;
  EXPECT_EQ(names,
            (std::vector<std::string>{Encode(EncodeId(DbId("a"))), Encode(EncodeId(DbId("b")))}));
  std::tie(err, names) = glob("nobody");
  ExpectErr(err, yerror::ErrNoAccess.ID, "");
  Stop(s);
}

// --- Crash safety of the database lifecycle.

constexpr const char* kDirEnv = "TIDESTORE_SERVER_CHILD_DIR";
constexpr const char* kStepEnv = "TIDESTORE_SERVER_CHILD_STEP";
constexpr const char* kFdEnv = "TIDESTORE_SERVER_CHILD_FD";

void Report(int fd, const std::string& line) {
  std::string l = line + "\n";
  ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

// Ends the process at once with status 0, as a crash would end it: by the
// system call itself, before which not even a sanitizer's exit checks run
// (the threads a crash leaves behind, running or finished, are the point).
[[noreturn]] void CrashNow() {
  syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// The child: runs only when started by the tests below. With a step, it
// creates "new" and destroys "old", ending the process at once (as a crash
// would, without closing anything) when it reaches the step. Without one, it
// creates and destroys databases until it is killed.
TEST_F(ServiceTest, LifecycleChild) {
  const char* dir = std::getenv(kDirEnv);
  const char* fd = std::getenv(kFdEnv);
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "started by the crash tests only";
  root_ = dir;
  int out = std::atoi(fd);
  const char* step = std::getenv(kStepEnv);
  std::string target = step ? step : "";
  service::SetLifecycleHook([&](std::string_view at) {
    Report(out, std::string(at));
    if (at == target) CrashNow();
  });
  auto s = MustOpen();
  ASSERT_NE(s, nullptr);
  if (!target.empty()) {
    ASSERT_FALSE(Create(*s, "new"));
    ASSERT_FALSE(Destroy(*s, "old"));
    CrashNow();
  }
  for (int i = 1;; ++i) {
    ASSERT_FALSE(Create(*s, "db" + std::to_string(i)));
    ASSERT_FALSE(Destroy(*s, "db" + std::to_string(i - 1)));
  }
}

// After any stop: no entry is left, every recorded database is whole and
// opened, and no directory is there that no record names.
void ExpectSettled(ServiceTest* t, service& s, const std::string& root) {
  (void)t;
  EXPECT_TRUE(Records(*s.St(), "g").empty());
  std::set<std::string> recorded;
  for (const DbInfo& info : Records(*s.St(), "i")) {
    recorded.insert(info.RootDir);
    std::shared_ptr<database> d = s.openDb(info.Id);
    ASSERT_NE(d, nullptr) << info.RootDir;
    DatabaseData data;
    EXPECT_FALSE(store::Get(nullptr, *d->st(), database::stKey(), &data)) << info.RootDir;
  }
  EXPECT_EQ(DbDirs(root), recorded);
  EXPECT_EQ(s.DatabaseIds(nullptr, nullptr)->size(), recorded.size());
}

TEST_F(ServiceTest, LifecycleStopsAtEveryStep) {
  struct {
    std::string step;
    bool newThere, oldThere;
  } cases[] = {
      {"create:entry", false, true},    {"create:store", false, true},
      {"create:committed", true, true}, {"destroy:committed", true, false},
      {"finalize:closed", true, false}, {"finalize:removed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    root_ = store::testutil::TempDir();
    {
      auto s = MustOpen();
      ASSERT_FALSE(Create(*s, "old"));
      Stop(s);
    }
    std::vector<std::string> lines = store::testutil::RunChild(
        "ServiceTest.LifecycleChild", {{kDirEnv, root_}, {kStepEnv, c.step}}, kFdEnv);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.step);
    auto s = MustOpen();
    ExpectSettled(this, *s, root_);
    EXPECT_EQ(s->openDb(DbId("new")) != nullptr, c.newThere);
    EXPECT_EQ(s->openDb(DbId("old")) != nullptr, c.oldThere);
    Stop(s);
  }
}

TEST_F(ServiceTest, LifecycleKilledAtRandom) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    store::testutil::KillChildAtRandom("ServiceTest.LifecycleChild", {{kDirEnv, root_}}, kFdEnv,
                                       20000, 300);
    if (HasFailure()) return;
    auto s = MustOpen();
    ExpectSettled(this, *s, root_);
    // Start the next round from no databases, as the child expects.
    std::vector<tsapi::Id> ids = *s->DatabaseIds(ctx_, nullptr);
    for (const tsapi::Id& id : ids) {
      ASSERT_FALSE(s->destroyDatabase(ctx_, *who_.CallAs("admin", access::Write), id));
    }
    Stop(s);
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
