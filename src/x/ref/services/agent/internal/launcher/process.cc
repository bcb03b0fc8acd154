/*
 * Runs child processes with posix_spawn and tracks each until it is reaped. Start turns Options
 * into argument, environment, descriptor and signal settings and hands the new pid to a Process.
 * Wait, WaitFor and the destructor all go through reapLocked, which stores the wait status in
 * status_ under mu_; Signal reads it there before it uses the pid. RunForOutput combines Start, a
 * pipe and WaitFor under a single deadline, and LookPath finds the program to run.
 */
#include "x/ref/services/agent/internal/launcher/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fmt.h"
#include "base/path.h"
#include "base/strings.h"

extern char** environ;

namespace x::ref::services::agent::internal::launcher {

namespace {

base::Error errnoError(const char* what, int e) {
  return base::NewError(base::Sprintf("%s: %s", what, std::strerror(e)));
}

// Closes the descriptors it holds when it goes out of scope.
struct fdSet {
  std::vector<int> fds;
  ~fdSet() {
    for (int fd : fds) close(fd);
  }
};

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(const Options& o) {
  std::vector<std::string> argv;
  argv.push_back(o.path);
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  // These pointers lead into argv's strings, so they are taken only once argv is complete; a later
  // push_back could move the strings.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> cenv;
  char** envp = environ;
  // An env that is set but empty leaves just the closing null pointer, so the child gets no
  // variables at all, whereas an unset one passes on environ. envStore has to outlive the
  // posix_spawn call.
  if (o.env) {
    envStore = *o.env;
    for (std::string& e : envStore) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    envp = cenv.data();
  }

  // Each source is first copied above the target range, so that a source
  // that is itself 0 to 3 is never overwritten before it is copied.
  fdSet copies;
  const int sources[4] = {o.stdinFd, o.stdoutFd, o.stderrFd, o.fd3};
  int copied[4] = {-1, -1, -1, -1};
  for (int i = 0; i < 4; i++) {
    if (sources[i] < 0) continue;
    // Copies are numbered 10 or higher, clear of the targets 0 to 3, and are close-on-exec, so a
    // child that another thread starts meanwhile does not keep them.
    copied[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
    if (copied[i] < 0) return errnoError("dup", errno);
    copies.fds.push_back(copied[i]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) return errnoError("posix_spawn", e);
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return errnoError("posix_spawn", e);
  }
  int e = 0;
  // The child runs file actions in the order they are added: the copies must be duplicated onto 0
  // to 3 before the closefrom action closes them.
  for (int i = 0; i < 4 && e == 0; i++) {
    if (copied[i] >= 0) e = posix_spawn_file_actions_adddup2(&fa, copied[i], i);
  }
  // Descriptors 0 to 2 not given stay the parent's; 3 and above are closed,
  // whatever flags they carry.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&fa, o.fd3 >= 0 ? 4 : 3);
  // The directory changes before the program is executed, so a relative o.path is resolved from
  // o.dir.
  if (e == 0 && !o.dir.empty()) e = posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  // Signals the parent ignores or blocks are restored in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.newSession) flags |= POSIX_SPAWN_SETSID;
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (e == 0) e = posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (e == 0) e = posix_spawn(&pid, o.path.c_str(), &fa, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return base::NewError(std::strerror(e));
  return std::unique_ptr<Process>(new Process(pid, pidfdOpen(pid), std::move(argv)));
}

Process::Process(pid_t pid, int pidfd, std::vector<std::string> argv)
    : pid_(pid), pidfd_(pidfd), argv_(std::move(argv)) {}

Process::~Process() {
  Wait();
  if (pidfd_ >= 0) close(pidfd_);
}

std::vector<std::string> Process::Argv() const { return argv_; }

base::Error Process::Signal(int sig) {
  // Holding mu_ over both the check and the kill keeps another thread from reaping the child, and
  // so freeing its pid, in between.
  base::MutexLock l(&mu_);
  if (status_) return errnoError("kill", ESRCH);
  if (kill(pid_, sig) != 0) return errnoError("kill", errno);
  return base::Error();
}

// Returns whether status_ is set. A stored status is final: waitpid is not called again, as the
// pid may belong to another process by then. Without block, waitpid gives 0 for a child that still
// runs, and the result is false.
bool Process::reapLocked(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = st;
    return true;
  }
  if (r < 0) {  // reaped elsewhere (or not ours): nothing more to wait for
    status_ = -1;
    return true;
  }
  return false;
}

int Process::Wait() {
  base::MutexLock l(&mu_);
  reapLocked(true);
  // A blocking reapLocked returns with status_ set, to the real status or to -1, so it can be
  // dereferenced here.
  return *status_;
}

std::optional<int> Process::WaitFor(base::Duration d) {
  auto deadline = std::chrono::steady_clock::now() + d.ToChrono();
  for (;;) {
    {
      // The lock covers just the check, not the pause below, so Signal can get in while this
      // waits.
      base::MutexLock l(&mu_);
      // Tested before the deadline, so a zero or negative d still reaps a child that has already
      // exited.
      if (reapLocked(false)) return *status_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      // Readable once the child has exited.
      pollfd p{pidfd_, POLLIN, 0};
      // left was cut to whole milliseconds, so 1 is added to avoid waking early, and the cap keeps
      // the value within an int: 2500 ms left polls for 1000 ms first. The result is ignored
      // because the next pass calls reapLocked anyway.
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    } else {
      std::this_thread::sleep_for(
          std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(10)));
    }
  }
}

std::string StatusText(int status) {
  // This is the value reapLocked stores when waitpid fails, not a status to be decoded.
  if (status == -1) return "wait: no child processes";
  if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Sprintf("signal: %s", strsignal(WTERMSIG(status)));
  return base::Sprintf("wait status %d", status);
}

bool Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

base::Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    // Directories carry execute bits too, hence the regular file test; one execute bit of the
    // three is enough.
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return base::NewError(base::Sprintf("exec: %q: not an executable file", name));
  }
  const char* path = std::getenv("PATH");
  for (std::string_view dir : base::Split(path ? path : "", ':')) {
    // An empty entry, as in "/bin::/usr/bin", means the current directory.
    std::string candidate = base::JoinPath(dir.empty() ? "." : dir, name);
    if (executable(candidate)) return candidate;
  }
  return base::NewError(base::Sprintf("exec: %q: executable file not found in $PATH", name));
}

base::Result<Output> RunForOutput(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& dir, base::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit.ToChrono();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return errnoError("open /dev/null", errno);
  fdSet own{{null}};
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  own.fds.push_back(p[0]);
  Process::Options o;
  o.path = path;
  o.args = args;
  o.dir = dir;
  o.stdinFd = null;
  o.stdoutFd = p[1];
  o.stderrFd = null;
  auto proc = Process::Start(o);
  // While this process held the write end open, read would never report the end of the output.
  close(p[1]);
  if (!proc.ok()) return proc.error();
  Output out;
  out.proc = std::move(*proc);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At the limit the caller gets the output so far, no status, and proc to signal or wait for;
    // destroying proc waits for the child.
    if (left.count() <= 0) return out;
    pollfd pf{p[0], POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (r < 0 && errno != EINTR) return errnoError("poll", errno);
    if (r <= 0) continue;
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.out.append(buf, static_cast<size_t>(n));
  }
  // A child can close its output before it exits, so it gets the rest of the limit: with 1 s
  // allowed and 600 ms spent reading, WaitFor gets 400 ms.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  out.status = out.proc->WaitFor(base::Duration::FromChrono(left));
  return out;
}

}  // namespace x::ref::services::agent::internal::launcher
