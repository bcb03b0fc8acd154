// Child processes for tests: a program started with its arguments (no
// shell in between), in this process's environment with some entries added
// or replaced.
//
// RunChild runs a program to its end and gives its standard output:
//
//   base::testing::ChildResult r =
//       base::testing::RunChild(TS_PROGRAM_CLIENT, {creds, name}, {"TMPDIR=/tmp/x"});
//   EXPECT_EQ(WEXITSTATUS(r.status), 0);   // r.lines: its standard output
//
// Child keeps one running while the test talks to it: lines written to its
// standard input, its standard output read line by line with a deadline,
// its standard error collected by a thread of its own so that a test can
// wait for a log line. It can be signalled, suspended and continued, killed;
// it is always reaped, by Stop, Kill or Wait, or at the latest when the
// value goes.
//
//   base::testing::Child c(TS_PROGRAM_SERVER, {"--flag"});
//   std::optional<std::string> ready = c.ReadLine(std::chrono::seconds(30));
//   ASSERT_TRUE(c.WaitForStderr("serving"));
//   ASSERT_FALSE(c.Suspend());   // SIGSTOP, returns once the kernel reports it
//   ASSERT_FALSE(c.Continue());
//   int status = c.Stop();       // closes its standard input and reaps it
//
// A Child's methods are for one thread at a time, except that one thread may
// read standard output (ReadLine) while another uses the rest; the standard
// error calls may come from any thread.
#ifndef BASE_CHILD_TESTUTIL_H_
#define BASE_CHILD_TESTUTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace base::testing {

struct ChildResult {
  int status = -1;                 // as waitpid gives it; -1 when the program did not start
  std::string output;              // standard output as written
  std::vector<std::string> lines;  // the same in lines, without their newlines
};

// Runs the program with args and env (as ChildOptions::env), reads its
// standard output to the end and reaps it; standard input and standard
// error stay the caller's own.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// What a Child's standard stream is: this process's own, a pipe to the
// test (standard input written by WriteLine, standard output read by
// ReadLine, standard error collected for Stderr and its waits), or none:
// the child starts with that descriptor closed, as a parent that closes
// its descriptors before it starts a program leaves it. A piped standard
// output that the test does not read stops a chatty child once the pipe is
// full: inherit it instead.
enum class ChildStream { kInherit, kPipe, kClosed };

// Fields with an initializer each, so that a caller names only those it
// sets: {.env = {"A=1"}}.
struct ChildOptions {
  // "NAME=value", added to this process's environment or in place of the
  // entry of that name; "NAME" alone takes that entry away.
  std::vector<std::string> env{};
  ChildStream in = ChildStream::kPipe;
  ChildStream out = ChildStream::kPipe;
  ChildStream err = ChildStream::kPipe;
  // Descriptors the child gets beyond the three: {this process's, its
  // number in the child}.
  std::vector<std::pair<int, int>> fds{};
};

class Child {
 public:
  // Starts the program; started() is false when it could not.
  Child(const std::string& program, const std::vector<std::string>& args, ChildOptions opts = {});
  // Stops the child (as Stop) unless it was reaped before.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return started_; }
  // The child's process id; -1 once it is reaped or when it did not start.
  pid_t pid() const { return pid_; }

  // The next line of standard output, without its newline; nullopt when the
  // output ends first, or when no line comes within limit (OutputEnded
  // tells the two apart).
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  bool OutputEnded() const { return outEnded_; }
  // Standard output to its end, as written.
  std::string ReadAll();
  // The same in lines (a last line without a newline included).
  std::vector<std::string> ReadAllLines();

  // Writes line and a newline to standard input; false when it cannot.
  bool WriteLine(const std::string& line);
  // Closes standard input (a server reading it takes that as "stop").
  void CloseInput();

  // Standard error so far.
  std::string Stderr() EXCLUDES(mu_);
  // True once standard error holds text; false when it ends without it.
  bool WaitForStderr(const std::string& text) EXCLUDES(mu_);
  // How often standard error holds text.
  size_t CountStderr(const std::string& text) EXCLUDES(mu_);
  // Waits until standard error holds text n times: false when it ends or
  // limit passes first.
  bool WaitForStderrCount(const std::string& text, size_t n, std::chrono::milliseconds limit)
      EXCLUDES(mu_);

  // Sends sig to the child.
  base::Error Signal(int sig);
  // SIGSTOP and SIGCONT; each returns once the kernel reports the change.
  base::Error Suspend();
  base::Error Continue();

  // Closes standard input and reaps the child: its wait status (-1 when it
  // never started).
  int Stop();
  // SIGKILL, then reaps it: its wait status.
  int Kill();
  // Reaps the child, standard input left open, when it ends within limit:
  // its wait status. Otherwise it is killed and reaped, and the answer is
  // nullopt.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  int reap();

  bool started_ = false;
  pid_t pid_ = -1;
  bool suspended_ = false;
  int stdin_ = -1, stdout_ = -1, status_ = -1;
  std::string outBuf_;  // read from standard output, not yet a whole line
  bool outEnded_ = false;
  std::thread errReader_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::string err_ GUARDED_BY(mu_);
  bool errDone_ GUARDED_BY(mu_) = false;
};

}  // namespace base::testing

#endif  // BASE_CHILD_TESTUTIL_H_
