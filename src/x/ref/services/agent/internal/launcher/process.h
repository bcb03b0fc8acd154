// A child process started with posix_spawn: exactly the descriptors it is
// given (0 to 3; every other one closed in the child), optionally exactly the
// given environment, a working directory and a session of its own; waited for
// without a limit or for a while, and signalled until it is reaped.
//
//   Process::Options o;
//   o.path = "/bin/sh";
//   o.args = {"-c", "echo serving >&3"};
//   o.fd3 = pipeWriteEnd;
//   auto p = Process::Start(o);
//   if (!p.ok()) return p.error();
//   std::optional<int> status = (*p)->WaitFor(base::Seconds(1));
#ifndef X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_PROCESS_H_
#define X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace x::ref::services::agent::internal::launcher {

class Process {
 public:
  struct Options {
    std::string path;               // the executable, used as given
    std::vector<std::string> args;  // after the program name (path)
    // Exactly these "NAME=value" entries; none: this process's environment.
    std::optional<std::vector<std::string>> env;
    std::string dir;  // working directory; empty: this process's
    // Descriptors the child gets as 0, 1, 2 and 3; -1 gives 0 to 2 this
    // process's own and leaves 3 closed.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    int fd3 = -1;
    bool newSession = false;
  };

  // Starts the child; the error names what failed (errno text).
  static base::Result<std::unique_ptr<Process>> Start(const Options& o);

  // Reaps the child when nobody has (waiting for it if it still runs).
  ~Process();

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // kill(2) of the child: an error "no such process" once it was reaped,
  // so a reaped child's id, perhaps reused, is never signalled.
  base::Error Signal(int sig);

  // The wait status once the child has exited and was reaped. Wait blocks
  // until then; WaitFor gives up after d and returns none.
  int Wait() EXCLUDES(mu_);
  std::optional<int> WaitFor(base::Duration d) EXCLUDES(mu_);

  // The argument list as the child sees it, program first.
  std::vector<std::string> Argv() const;

 private:
  Process(pid_t pid, int pidfd, std::vector<std::string> argv);
  bool reapLocked(bool block) REQUIRES(mu_);

  const pid_t pid_;
  const int pidfd_;  // -1 when the kernel gives none: WaitFor then polls
  const std::vector<std::string> argv_;
  base::Mutex mu_;
  std::optional<int> status_ GUARDED_BY(mu_);
};

// The plain-text description of a wait status: "exit status 3",
// "signal: killed".
std::string StatusText(int status);

// True for a status of a normal exit with status 0.
bool Succeeded(int status);

// The full path of an executable: name itself when it holds a "/", else
// the first executable regular file of that name in a directory of PATH.
// The error reads "exec: \"name\": executable file not found in $PATH".
base::Result<std::string> LookPath(const std::string& name);

// What a program writes to its standard output, read until it closes it or
// the limit passes, and its exit. Standard input and error are the null
// device; the environment is this process's.
struct Output {
  std::string out;
  std::optional<int> status;  // none: still running at the limit
  std::unique_ptr<Process> proc;
};
base::Result<Output> RunForOutput(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& dir, base::Duration limit);

}  // namespace x::ref::services::agent::internal::launcher

#endif  // X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_PROCESS_H_
