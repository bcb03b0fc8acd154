/*
 * Runs shell scripts, cat and a missing program as real child processes to pin down what RunChild
 * and Child report about output, exit status, signals and deadlines. RunChild does everything in
 * one call and returns a finished result. A Child is driven step by step, so the order of writes,
 * reads and the closing Stop, Wait or Kill matters. Steps that should succeed get the generous
 * kLong limit where one is passed; those meant to expire get 10 ms.
 */
#include "base/child_testutil.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base::testing {
namespace {

using std::chrono::milliseconds;

constexpr const char* kSh = "/bin/sh";
constexpr milliseconds kLong{30000};

// WEXITSTATUS means something only after a normal exit, so a child killed by a signal matches no
// code.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(RunChildTest, LinesStatusAndEnvironment) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> env;
    std::vector<std::string> lines;
    int code;
  };
  // An entry without "=" removes the variable. "${HOME-none}" yields "none" only when HOME is
  // unset, so that case tells removal from an empty value.
  const Case cases[] = {
      {"lines, the last without a newline", "echo a; echo; printf b", {}, {"a", "", "b"}, 0},
      {"an exit code", "echo x; exit 3", {}, {"x"}, 3},
      {"an entry added", "echo \"$TS_CHILD_A\"", {"TS_CHILD_A=1"}, {"1"}, 0},
      {"an entry replaced", "echo \"$HOME\"", {"HOME=/nowhere"}, {"/nowhere"}, 0},
      {"an entry taken away", "echo \"${HOME-none}\"", {"HOME"}, {"none"}, 0},
  };
  for (const Case& c : cases) {
    ChildResult r = RunChild(kSh, {"-c", c.script}, c.env);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_TRUE(exitedWith(r.status, c.code)) << c.name << ": status " << r.status;
  }
  // The output as written, beside its lines.
  EXPECT_EQ(RunChild(kSh, {"-c", "printf 'a\\n\\nb'"}).output, "a\n\nb");
  EXPECT_EQ(RunChild("/nonexistent/program", {}).status, -1);
}

TEST(ChildTest, TalksLineByLineAndCollectsStandardError) {
  Child c(kSh, {"-c", "while read l; do echo \"got $l\"; echo \"err $l\" >&2; done; exit 4"});
  ASSERT_TRUE(c.started());
  for (const std::string line : {"one", "two"}) {
    ASSERT_TRUE(c.WriteLine(line));
    EXPECT_EQ(c.ReadLine(kLong), "got " + line);
  }
  // The script writes "got two" before "err two", so having read the first does not prove that the
  // second has arrived.
  EXPECT_TRUE(c.WaitForStderr("err two"));
  EXPECT_TRUE(c.WaitForStderrCount("err ", 2, kLong));
  EXPECT_EQ(c.CountStderr("err "), 2u);
  // Closing standard input ends the loop.
  EXPECT_TRUE(exitedWith(c.Stop(), 4));
  EXPECT_EQ(c.pid(), -1);
  EXPECT_EQ(c.ReadLine(), std::nullopt);
  EXPECT_EQ(c.Stderr(), "err one\nerr two\n");
}

TEST(ChildTest, ReadLineGivesUpAtItsDeadlineAndTellsTheEnd) {
  Child c(kSh, {"-c", "read l; echo \"$l\""});
  // The script is still blocked in its own read, so this one can only time out; OutputEnded tells
  // that apart from a closed stream.
  EXPECT_EQ(c.ReadLine(milliseconds(10)), std::nullopt);
  EXPECT_FALSE(c.OutputEnded());
  ASSERT_TRUE(c.WriteLine("late"));
  EXPECT_EQ(c.ReadLine(kLong), "late");
  EXPECT_EQ(c.ReadLine(kLong), std::nullopt);
  EXPECT_TRUE(c.OutputEnded());
  EXPECT_FALSE(c.WaitForStderr("never written"));
  EXPECT_EQ(c.Wait(kLong), std::optional<int>(0));
}

TEST(ChildTest, SuspendContinueAndKill) {
  Child c("/bin/cat", {});
  ASSERT_FALSE(c.Suspend());
  // Written while it is stopped, echoed once it continues.
  ASSERT_TRUE(c.WriteLine("held"));
  ASSERT_FALSE(c.Continue());
  EXPECT_EQ(c.ReadLine(kLong), "held");
  int status = c.Kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(c.Signal(SIGTERM)) << "a reaped child takes no signal";
}

TEST(ChildTest, AStoppedChildIsContinuedToBeReaped) {
  Child c("/bin/cat", {});
  ASSERT_FALSE(c.Suspend());
  // A stopped cat cannot notice the end of its input, so exit code 0 shows that it was continued,
  // not killed.
  EXPECT_TRUE(exitedWith(c.Stop(), 0));
}

TEST(ChildTest, WaitKillsAChildThatOutlivesTheLimit) {
  Child c("/bin/cat", {});
  EXPECT_EQ(c.Wait(milliseconds(10)), std::nullopt);
  EXPECT_EQ(c.pid(), -1);
}

TEST(ChildTest, InheritedStreamsAndExtraDescriptors) {
  int fds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; it gets the write end only as
  // descriptor 3.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ChildOptions opts;
  opts.in = opts.out = opts.err = ChildStream::kInherit;
  opts.fds = {{fds[1], 3}};
  Child c(kSh, {"-c", "echo three >&3"}, opts);
  // With this copy closed, the read below meets the end of the pipe instead of blocking if the
  // child wrote nothing.
  close(fds[1]);
  EXPECT_TRUE(c.OutputEnded());
  EXPECT_FALSE(c.WriteLine("nowhere"));
  EXPECT_TRUE(exitedWith(c.Stop(), 0));
  char buf[16] = {};
  EXPECT_EQ(read(fds[0], buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "three\n");
  close(fds[0]);
}

TEST(ChildTest, AProgramThatCannotStart) {
  Child c("/nonexistent/program", {"x"});
  EXPECT_FALSE(c.started());
  EXPECT_EQ(c.pid(), -1);
  EXPECT_EQ(c.ReadLine(), std::nullopt);
  EXPECT_EQ(c.Stop(), -1);
}

}  // namespace
}  // namespace base::testing
