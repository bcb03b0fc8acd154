/*
 * Runs child processes with posix_spawn and talks to them over pipes. The constructor makes the
 * pipes, spawns the program and closes the child's ends. After that the caller's thread reads
 * standard output into outBuf_, while a separate thread gathers standard error in err_ under mu_
 * and signals changed_ for the waits. Stop, Kill and Wait lead to reap, which collects the status,
 * joins that thread and sets pid_ to -1, so that later calls find no child and return the stored
 * status.
 */
#include "base/child_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "base/fmt.h"

extern char** environ;

namespace base::testing {

namespace {

using Clock = std::chrono::steady_clock;

// poll's timeout for what is left of limit from start; -1 (no end) for
// the longest limit.
int pollTimeout(Clock::time_point start, std::chrono::milliseconds limit) {
  if (limit == std::chrono::milliseconds::max()) return -1;
  auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Clamped at 0, since poll takes a negative timeout as no end: with a limit of 500 ms and 620 ms
  // gone, left is -120 and poll only looks.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

// poll on one descriptor, again after a signal; its answer.
int pollOne(int fd, Clock::time_point start, std::chrono::milliseconds limit) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int n;
  while ((n = poll(&p, 1, pollTimeout(start, limit))) < 0 && errno == EINTR) {
  }
  return n;
}

// Waits, leaving the child reapable, until the kernel reports it stopped
// (WSTOPPED) or continued (WCONTINUED).
base::Error waitState(pid_t pid, int which) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, which | WNOWAIT) != 0) {
    if (errno != EINTR) return base::Errorf("waitid: %s", std::strerror(errno));
  }
  return base::Error();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty lines are kept and a final newline adds none: "a\n\nb" gives "a", "" and "b", while
  // "a\n" gives only "a".
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The argument vector (program first), and this process's environment
// changed by env (as ChildOptions::env). Both point into the strings given
// (storage for the environment), which must outlive them.
std::vector<char*> childEnvironment(const std::vector<std::string>& env,
                                    std::vector<std::string>& storage) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // An entry without '=' is its own name, so it drops the inherited variable here and is not
    // added back by the next loop: {"A=1", "B"} sets A and removes B.
    for (const std::string& mine : env) replaced = replaced || nameOf(mine) == nameOf(entry);
    if (!replaced) storage.push_back(entry);
  }
  for (const std::string& mine : env) {
    if (mine.find('=') != std::string::npos) storage.push_back(mine);
  }
  std::vector<char*> out;
  // Pointers are taken only now that storage is complete; a later push_back could move the strings
  // and leave them dangling.
  for (std::string& entry : storage) out.push_back(entry.data());
  out.push_back(nullptr);
  return out;
}

std::vector<char*> childArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  Child c(program, args, {.env = env, .in = ChildStream::kInherit, .err = ChildStream::kInherit});
  ChildResult r;
  if (!c.started()) return r;
  // Read before Stop: a child blocked on a full pipe would never end, and Stop would wait for it
  // forever.
  r.output = c.ReadAll();
  r.lines = splitLines(r.output);
  r.status = c.Stop();
  return r;
}

Child::Child(const std::string& program, const std::vector<std::string>& args, ChildOptions opts) {
  // The child's ends of the pipes asked for, and the test's.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto piped = [](ChildStream s, int(&fds)[2]) {
    // O_CLOEXEC keeps the pipe's own descriptors out of the program, while the copies made by dup2
    // lose the flag. Otherwise the child would hold the write end of its own input and never see
    // it end.
    return s != ChildStream::kPipe || pipe2(fds, O_CLOEXEC) == 0;
  };
  bool ok = piped(opts.in, in) && piped(opts.out, out) && piped(opts.err, err);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in[0] >= 0) posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  if (out[1] >= 0) posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  if (err[1] >= 0) posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  for (const auto& [mine, theirs] : opts.fds) {
    posix_spawn_file_actions_adddup2(&fa, mine, theirs);
  }
  const std::pair<ChildStream, int> closed[] = {
      {opts.in, STDIN_FILENO}, {opts.out, STDOUT_FILENO}, {opts.err, STDERR_FILENO}};
  for (const auto& [s, fd] : closed) {
    if (s == ChildStream::kClosed) posix_spawn_file_actions_addclose(&fa, fd);
  }
  std::vector<char*> argv = childArgv(program, args);
  std::vector<std::string> storage;
  std::vector<char*> envp = childEnvironment(opts.env, storage);
  started_ = ok && posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  // The test must not keep the child's ends: with out[1] open here, a read of standard output
  // would never report its end.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  outEnded_ = stdout_ < 0;
  if (!started_) {
    // posix_spawn leaves the id unspecified when it fails; -1 makes Signal and reap see no child.
    pid_ = -1;
    closeFd(stdin_);
    closeFd(stdout_);
    closeFd(err[0]);
  }
  if (err[0] < 0) {
    base::MutexLock l(mu_);
    errDone_ = true;
    return;
  }
  errReader_ = std::thread([this, fd = err[0]] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      base::MutexLock l(mu_);
      err_.append(buf, static_cast<size_t>(n));
      changed_.SignalAll();
    }
    close(fd);
    base::MutexLock l(mu_);
    errDone_ = true;
    changed_.SignalAll();
  });
}

Child::~Child() { Stop(); }

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    // Whole lines already buffered were served above, even after the end. A last piece without a
    // newline stays in outBuf_ for ReadAll: the output "a\nb" gives "a", then nullopt, then "b"
    // from ReadAll.
    if (stdout_ < 0) return std::nullopt;
    if (pollOne(stdout_, start, limit) == 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(stdout_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeFd(stdout_);
      outEnded_ = true;
      return std::nullopt;
    }
    outBuf_.append(buf, static_cast<size_t>(n));
  }
}

std::string Child::ReadAll() {
  char buf[4096];
  for (ssize_t n; stdout_ >= 0;) {
    n = read(stdout_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outBuf_.append(buf, static_cast<size_t>(n));
  }
  closeFd(stdout_);
  outEnded_ = true;
  return std::exchange(outBuf_, "");
}

std::vector<std::string> Child::ReadAllLines() { return splitLines(ReadAll()); }

bool Child::WriteLine(const std::string& line) {
  std::string s = line + "\n";
  size_t off = 0;
  while (stdin_ >= 0 && off < s.size()) {
    ssize_t n = write(stdin_, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return off == s.size();
}

void Child::CloseInput() { closeFd(stdin_); }

std::string Child::Stderr() {
  base::MutexLock l(mu_);
  return err_;
}

bool Child::WaitForStderr(const std::string& text) {
  base::MutexLock l(mu_);
  while (!errDone_ && err_.find(text) == std::string::npos) changed_.Wait(&mu_);
  return err_.find(text) != std::string::npos;
}

size_t Child::CountStderr(const std::string& text) {
  base::MutexLock l(mu_);
  size_t n = 0;
  for (size_t at = err_.find(text); at != std::string::npos;
       at = err_.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

bool Child::WaitForStderrCount(const std::string& text, size_t n, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  base::MutexLock l(mu_);
  // Each wake-up reads only what came since the last: a chatty process's
  // output stays linear to scan.
  size_t pos = 0, found = 0;
  for (;;) {
    for (size_t at; (at = err_.find(text, pos)) != std::string::npos; pos = at + text.size()) {
      ++found;
    }
    // Moves to the first place where a match could still begin, since text may be split between
    // two reads: with 20 bytes and the 7 of "serving", pos becomes 14 and the last 6 are scanned
    // again. max keeps a match already counted from being counted twice.
    if (err_.size() >= text.size()) pos = std::max(pos, err_.size() - text.size() + 1);
    if (found >= n) return true;
    if (errDone_ || changed_.WaitWithDeadline(&mu_, deadline)) return false;
  }
}

base::Error Child::Signal(int sig) {
  // kill with -1 would signal every process it may reach, so the call must not be made without a
  // child.
  if (pid_ <= 0) return base::Errorf("signal %d: the child does not run", sig);
  if (kill(pid_, sig) != 0) return base::Errorf("kill: %s", std::strerror(errno));
  return base::Error();
}

base::Error Child::Suspend() {
  if (base::Error err = Signal(SIGSTOP)) return err;
  // Set before the wait, so that Stop still continues the child when waitState fails.
  suspended_ = true;
  return waitState(pid_, WSTOPPED);
}

base::Error Child::Continue() {
  if (base::Error err = Signal(SIGCONT)) return err;
  suspended_ = false;
  return waitState(pid_, WCONTINUED);
}

int Child::reap() {
  if (pid_ > 0) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (errReader_.joinable()) errReader_.join();
  closeFd(stdout_);
  outEnded_ = true;
  return status_;
}

int Child::Stop() {
  // A suspended child would never read the end of its input.
  if (suspended_) (void)Continue();
  // No signal is sent: the end of its input is what tells the child to finish, and reap waits
  // without a limit.
  CloseInput();
  return reap();
}

// SIGKILL ends a stopped process as well, so no Continue is needed first.
int Child::Kill() {
  (void)Signal(SIGKILL);
  CloseInput();
  return reap();
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  bool ended = true;
  // A pidfd polls as readable once the process ends, which gives a wait with a limit that does not
  // reap. If it cannot be opened, ended stays true and Stop waits without one.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    ended = pollOne(pidfd, Clock::now(), limit) > 0;
    close(pidfd);
  }
  if (!ended) {
    Kill();
    return std::nullopt;
  }
  return Stop();
}

}  // namespace base::testing
