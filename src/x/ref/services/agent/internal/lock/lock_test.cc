/*
 * Tests the directory lock from within one process and against real child processes, then the lock
 * file content it relies on. Holders are either children run through Piped, which keep the lock
 * until their input closes, or hand-written lock0 files built by content() with a chosen pid and
 * ps text. After most steps the tests list the directory, because a correct run leaves lock0 alone
 * there, with no level or temporary files.
 */
#include "x/ref/services/agent/internal/lock/lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "x/ref/services/agent/internal/launcher/process_testutil.h"
#include "x/ref/services/agent/internal/lockutil/lockutil.h"

namespace x::ref::services::agent::internal::lock {
namespace {

using launcher::testing::DeadPid;
using launcher::testing::Exists;
using launcher::testing::Piped;
using launcher::testing::ReadFile;
using launcher::testing::TempDir;

void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream is flushed and closed at the end of the statement, so the lock code sees
  // the whole content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Returns names only, in a set, so the unspecified order of directory_iterator does not matter and
// one comparison also reveals leftover files.
std::set<std::string> files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::string sysID() {
  auto id = lockutil::SystemID();
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_TRUE(id.ok());
  return id.ok() ? *id : "";
}

// Lock content as a process on this machine writes it, with pid and a ps
// part of our choosing.
std::string content(int64_t pid, const std::string& ps) {
  return base::Sprintf("VERSION:1\nSYSTEM ID:%s\nPID:%d\n%s", sysID(), pid, ps);
}

// The line is for pid 1 whatever PID content() is given, so it does not describe the process that
// the lock file names.
const char* const kForeignPs =
    "  PID                  STARTED USER     COMMAND\n"
    "    1 Mon Jan  1 00:00:00 2001 nobody   notthisone\n";

TEST(DirLock, HeldByOneProcessAtATime) {
  TempDir d;
  auto l = NewDirLock(d.path());
  auto took = l->TryLock();
  ASSERT_TRUE(took.ok()) << took.error().ToString();
  EXPECT_TRUE(*took);
  EXPECT_EQ(files(d.path()), std::set<std::string>{"lock0"});
  std::string mine = ReadFile(d.path() + "/lock0");
  // The line feeds on both sides make the match exact: pid 12 would otherwise be found in
  // "PID:123".
  EXPECT_NE(mine.find(base::Sprintf("\nPID:%d\n", getpid())), std::string::npos) << mine;

  // Our own second attempt, through another lock object too.
  for (auto again : {l, NewDirLock(d.path())}) {
    // The lock is per process, not per object, so the object that holds it is refused just like a
    // new one.
    auto r = again->TryLock();
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_FALSE(*r);
  }
  // Another process.
  Piped other(TS_PROGRAM_AGENT_TEST_CHILD, {"trylock", d.path()});
  ASSERT_TRUE(other.started());
  EXPECT_EQ(other.ReadLine(), "false");
  // Failed attempts must leave the holder's file untouched, byte for byte.
  EXPECT_EQ(ReadFile(d.path() + "/lock0"), mine);

  // An Error converts to true when it holds a failure, so false here means that the unlock worked.
  EXPECT_FALSE(l->Unlock());
  EXPECT_EQ(files(d.path()), std::set<std::string>{});
  // Nothing remembers that the lock was released; the second unlock simply tries to remove a file
  // that is gone.
  base::Error err = l->Unlock();
  ASSERT_TRUE(err);
  EXPECT_NE(err.ToString().find("No such file or directory"), std::string::npos) << err.ToString();
}

TEST(DirLock, DeadHolderIsBroken) {
  TempDir d;
  {
    Piped holder(TS_PROGRAM_AGENT_TEST_CHILD, {"trylock", d.path()});
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.ReadLine(), "true");
    // Leaving the scope ends its input; it exits holding the lock.
  }
  std::string stale = ReadFile(d.path() + "/lock0");
  // Shows that the child left its lock behind; with no file, the TryLock below would succeed
  // without breaking anything.
  ASSERT_FALSE(stale.empty());
  auto took = NewDirLock(d.path())->TryLock();
  ASSERT_TRUE(took.ok()) << took.error().ToString();
  EXPECT_TRUE(*took);
  EXPECT_EQ(files(d.path()), std::set<std::string>{"lock0"});
  EXPECT_NE(ReadFile(d.path() + "/lock0").find(base::Sprintf("\nPID:%d\n", getpid())),
            std::string::npos);
}

// Lock files of every kind of holder, as found in level 0.
TEST(DirLock, JudgesHolders) {
  // The process has been reaped, so the id does not belong to a zombie either.
  const pid_t dead = DeadPid();
  ASSERT_GT(dead, 0);
  struct Case {
    const char* name;
    std::string level0;
    bool wantTaken;
    std::string wantErr;  // when not empty, TryLock fails with this text
  };
  // A pid counts only on the same machine. There a dead pid, or a live one whose ps line differs,
  // makes the lock stale; without ps text a live pid is enough to hold it. Content from another or
  // an unknown machine counts as held, and content that cannot be parsed is an error rather than a
  // stale lock.
  const std::vector<Case> cases = {
      {"dead pid", content(dead, kForeignPs), true, ""},
      {"live pid, another process's ps line", content(getpid(), kForeignPs), true, ""},
      {"live pid, written without ps", content(getpid(), ""), false, ""},
      {"another machine, dead pid",
       base::Sprintf("VERSION:1\nSYSTEM ID:%s-elsewhere\nPID:%d\n", sysID(), dead), false, ""},
      {"unknown machine, dead pid", base::Sprintf("VERSION:1\nSYSTEM ID:UNKNOWN\nPID:%d\n", dead),
       false, ""},
      {"version 0, dead pid",
       base::Sprintf("VERSION:0\n  PID STARTED\n %d Mon Jan  1 00:00:00 2001 x y\n", dead), true,
       ""},
      {"unknown version", "VERSION:2\n", false, "unknown version: 2"},
      {"empty", "", false, "couldn't parse VERSION from "},
      {"signed version", "VERSION:+1\n", false, "couldn't parse version from +1"},
      {"bad pid", base::Sprintf("VERSION:1\nSYSTEM ID:%s\nPID:x1\n", sysID()), false,
       "couldn't parse PID from x1"},
      {"process group pid", base::Sprintf("VERSION:1\nSYSTEM ID:%s\nPID:-1\n", sysID()), false,
       "couldn't parse PID from -1"},
      {"version 0 without pid", "VERSION:0\nnothing\n", false, "failed to parse nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    writeFile(d.path() + "/lock0", c.level0);
    auto took = NewDirLock(d.path())->TryLock();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(took.ok());
      EXPECT_EQ(took.error().ToString(), c.wantErr);
      // An error must not cost the holder its lock, so the file is compared with what was written.
      EXPECT_EQ(ReadFile(d.path() + "/lock0"), c.level0);
      continue;
    }
    ASSERT_TRUE(took.ok()) << took.error().ToString();
    EXPECT_EQ(*took, c.wantTaken);
    EXPECT_EQ(files(d.path()), std::set<std::string>{"lock0"});
    // The content changes exactly when the lock is taken: for a taken lock the comparison gives
    // false, which equals !true.
    EXPECT_EQ(ReadFile(d.path() + "/lock0") == c.level0, !c.wantTaken);
  }
}

TEST(DirLock, StaleLevelsRunOut) {
  TempDir d;
  const std::string stale = content(DeadPid(), kForeignPs);
  // Fills lock0 to lock19, so a breaker finds no free level between 1 and 19.
  for (int i = 0; i < 20; i++) writeFile(d.path() + "/lock" + std::to_string(i), stale);
  auto took = NewDirLock(d.path())->TryLock();
  ASSERT_FALSE(took.ok());
  EXPECT_EQ(took.error().ToString(), "max number of lock levels exceeded: 20");

  // With one stale level fewer, the breaker takes level 19 and clears every
  // level below it.
  std::filesystem::remove(d.path() + "/lock19");
  // The failed attempt left the other files in place, so levels 1 to 18 are still stale and 19 is
  // the first free one.
  took = NewDirLock(d.path())->TryLock();
  ASSERT_TRUE(took.ok()) << took.error().ToString();
  EXPECT_TRUE(*took);
  EXPECT_EQ(files(d.path()), std::set<std::string>{"lock0"});
}

TEST(DirLock, EightProcessesBreakOneStaleLock) {
  TempDir d;
  writeFile(d.path() + "/lock0", content(DeadPid(), kForeignPs));
  std::vector<std::unique_ptr<Piped>> racers;
  for (int i = 0; i < 8; i++) {
    racers.push_back(std::make_unique<Piped>(TS_PROGRAM_AGENT_TEST_CHILD,
                                             std::vector<std::string>{"race", d.path()}));
    ASSERT_TRUE(racers.back()->started());
  }
  // All eight are started before the first gets its line, so their attempts overlap as far as
  // possible.
  for (auto& r : racers) r->WriteLine("go");
  int winners = 0;
  pid_t winner = 0;
  for (auto& r : racers) {
    // A child that has printed its answer stays alive until its input closes, and racers keeps
    // every input open to the end of the test. If the winner exited early, its lock would turn
    // stale and a second child could rightly win.
    std::string got = r->ReadLine();
    // An "error:" line, for instance from running out of tries, fails the test here.
    ASSERT_TRUE(got == "true" || got == "false") << got;
    if (got == "true") {
      winners++;
      winner = r->proc().Pid();
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(files(d.path()), std::set<std::string>{"lock0"});
  EXPECT_NE(ReadFile(d.path() + "/lock0").find(base::Sprintf("\nPID:%d\n", winner)),
            std::string::npos);
}

TEST(DirLock, LockWaitsForTheHolder) {
  TempDir d;
  auto holder = std::make_unique<Piped>(TS_PROGRAM_AGENT_TEST_CHILD,
                                        std::vector<std::string>{"trylock", d.path()});
  ASSERT_EQ(holder->ReadLine(), "true");
  auto l = NewDirLock(d.path());
  auto took = l->TryLock();
  ASSERT_TRUE(took.ok());
  // Makes sure the lock is really held before the holder is told to end.
  ASSERT_FALSE(*took);
  // The holder dies while Lock polls; Lock then breaks its lock.
  std::thread ender([&] { holder.reset(); });
  EXPECT_FALSE(l->Lock());
  ender.join();
  EXPECT_NE(ReadFile(d.path() + "/lock0").find(base::Sprintf("\nPID:%d\n", getpid())),
            std::string::npos);
}

TEST(LockFile, Content) {
  TempDir d;
  auto path = lockutil::CreateLockFile(d.path(), "templock");
  ASSERT_TRUE(path.ok()) << path.error().ToString();
  // rfind with position 0 looks only at the start, so 0 means that the name begins with the
  // prefix.
  EXPECT_EQ(std::filesystem::path(*path).filename().string().rfind("templock", 0), 0u);
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string c = ReadFile(*path);
  std::string head = content(getpid(), "");
  // With an empty ps part, head ends right after the PID line, and whatever follows it in the file
  // is the ps text.
  ASSERT_EQ(c.substr(0, head.size()), head);
  // The ps part: a header and the line of this process.
  std::string ps = c.substr(head.size());
  EXPECT_NE(ps.find("STARTED"), std::string::npos) << ps;
  EXPECT_NE(ps.find(std::to_string(getpid())), std::string::npos) << ps;
  auto held = lockutil::StillHeld(c);
  ASSERT_TRUE(held.ok()) << held.error().ToString();
  // The pid is alive and the ps text is its own, unlike the foreign text in JudgesHolders, so the
  // content counts as held.
  EXPECT_TRUE(*held);
}

}  // namespace
}  // namespace x::ref::services::agent::internal::lock
