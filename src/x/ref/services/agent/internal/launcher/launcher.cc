/*
 * Starts an agent program as a child process and decides from one line on a pipe whether it came
 * up. launchAgent resolves the paths, creates the agent directory, starts the child with the
 * pipe's write end as descriptor 3, and reads the first line until a deadline. If the line is
 * "serving", the child is handed to a background task that reaps it on exit; otherwise cleanUp
 * ends and reaps it before the error is returned.
 */
#include "x/ref/services/agent/internal/launcher/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/fmt.h"
#include "base/go.h"
#include "base/path.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/agent/internal/constants/constants.h"
#include "x/ref/services/agent/internal/launcher/process.h"

namespace x::ref::services::agent::internal::launcher {

namespace yerror = ::y42::yerror;
namespace ylog = ::x::lib::ylog;

namespace {
constexpr yerror::Package kPkg{"yx/x/ref/services/agent/internal/launcher"};
constexpr size_t kMaxLine = 64 * 1024;
}  // namespace

const yerror::ErrorDef<std::string, base::Error> errAbsFailed{
    kPkg, "errAbsFailed", yerror::NoRetry, "{1:}{2:} filepath.Abs failed for {3}"};
const yerror::ErrorDef<std::string, base::Error> errCantCreate{
    kPkg, "errCantCreate", yerror::NoRetry, "{1:}{2:} failed to create {3}{:_}"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll({&errAbsFailed, &errCantCreate});
  });
}

namespace {

// Purely textual apart from getcwd, so the path need not exist: "creds" in /w becomes /w/creds.
base::Result<std::string> absPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return base::CleanPath(p);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return base::NewError(std::strerror(errno));
  return base::JoinPath(buf, p);
}

// Interrupts the child, gives it about a second to exit, then kills it;
// reaps it in every case.
void cleanUp(Process& child) {
  if (base::Error err = child.Signal(SIGINT); !err) {
    bool exited = false;
    for (int i = 0; i < 10 && !exited; i++) {
      exited = child.WaitFor(base::Duration::FromNanoseconds(100'000'000)).has_value();
    }
    if (!exited) child.Signal(SIGKILL).IgnoreError();
  }
  // Also reached when WaitFor has already seen the exit, so Wait must accept a child that is
  // already reaped.
  child.Wait();
}

// Reaps a child that was left running, once it exits, so that it never
// stays a zombie of this process.
void reapLater(std::unique_ptr<Process> child) {
  // Shared because the failure branch below still needs the Pid after the lambda has taken its
  // copy.
  std::shared_ptr<Process> shared(std::move(child));
  base::Task t = base::Go("agent reaper", [shared] { shared->Wait(); });
  if (t.started()) {
    t.Detach();
  } else {
    ylog::Errorf("no thread to reap agent PID %d: %v", shared->Pid(), t.err());
  }
}

// A line can be present together with err, when bytes arrived before the read failed. Running out
// of time or exceeding the length limit leaves both unset.
struct readResult {
  bool gotLine = false;
  std::string line;
  base::Error err;  // a read error other than end of file
};

// The first line on fd, read until a line feed, end of file, kMaxLine bytes
// or the deadline.
readResult readFirstLine(int fd, std::chrono::steady_clock::time_point deadline) {
  readResult r;
  std::string buf;
  char chunk[512];
  for (;;) {
    size_t nl = buf.find('\n');
    // Looked for before the size check, so a line within the limit is accepted even when the last
    // chunk took the buffer past it.
    if (nl != std::string::npos && nl <= kMaxLine) {
      r.gotLine = true;
      r.line = buf.substr(0, nl);
      break;
    }
    if (buf.size() > kMaxLine) return r;  // too long: no line
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    // One millisecond is added because the cast above rounded down. The cap of 1000 keeps the
    // value within int and has the deadline checked again at least once a second: with 9999 ms
    // left, poll waits 1000.
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (n < 0 && errno != EINTR) {
      r.err = base::NewError(std::strerror(errno));
      return r;
    }
    // A time-out or an interrupted poll goes round again, where the deadline is checked.
    if (n <= 0) continue;
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      r.err = base::NewError(std::strerror(errno));
      r.gotLine = !buf.empty();
      r.line = buf;
      break;
    }
    if (got == 0) {  // end of file: what came before it is the last line
      r.gotLine = !buf.empty();
      r.line = buf;
      break;
    }
    buf.append(chunk, static_cast<size_t>(got));
  }
  // Accepts a line ended by CR LF as well, so "serving\r\n" still reads as "serving".
  if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
  return r;
}

}  // namespace

base::Error LaunchAgent(const std::string& credentialsDir, const std::string& agent,
                        bool printCredsEnv, const std::vector<std::string>& flags) {
  return internal::launchAgent(credentialsDir, agent, printCredsEnv, flags, kReadyLimit);
}

namespace internal {

base::Error launchAgent(const std::string& credentialsDir, const std::string& agent,
                        bool printCredsEnv, const std::vector<std::string>& flags,
                        base::Duration readyLimit) {
  Init();
  // The child runs in the agent directory, where a relative --credentials value would mean another
  // place.
  auto dir = absPath(credentialsDir);
  if (!dir.ok()) return errAbsFailed.New(nullptr, credentialsDir, dir.error());
  // Looked up before anything is created, so an unknown program leaves no agent directory behind.
  auto found = LookPath(agent);
  if (!found.ok()) return found.error();
  // Made absolute for the same reason: the child's working directory differs from ours.
  auto exe = absPath(*found);
  if (!exe.ok()) return errAbsFailed.New(nullptr, *found, exe.error());

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    return base::NewError(base::Sprintf("failed to create pipe: %s", std::strerror(errno)));
  }
  // Closes its end of the pipe on every return path; -1 marks an end that is already closed.
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) close(fd);
    }
  } readEnd{p[0]}, writeEnd{p[1]};

  Process::Options o;
  o.path = *exe;
  o.args = flags;
  o.args.push_back(base::Sprintf("--%s=false", "daemon"));
  o.args.push_back(base::Sprintf("--%s=%s", "credentials", *dir));
  const char* path = std::getenv("PATH");
  o.env = std::vector<std::string>{
      "Y42_AGENT_PARENT_PIPE_FD=3",
      std::string("Y42_AGENT_NO_PRINT_CREDS_ENV=") + (printCredsEnv ? "" : "1"),
      std::string("PATH=") + (path ? path : "")};
  o.dir = constants::AgentDir(*dir);
  o.fd3 = p[1];
  o.newSession = true;
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  // Sets the mode explicitly because create_directories is subject to the umask and leaves an
  // existing directory's mode alone.
  if (!ec) chmod(o.dir.c_str(), 0700);
  if (ec) return errCantCreate.New(nullptr, o.dir, base::NewError(ec.message()));

  auto child = Process::Start(o);
  // Our copy of the write end must go, or the read below would not see end of file when the child
  // exits or closes descriptor 3, and would wait out the limit. The -1 keeps closer from closing a
  // number that may be in use again.
  close(writeEnd.fd);
  writeEnd.fd = -1;
  if (!child.ok()) {
    std::vector<std::string> argv{o.path};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    return base::NewError(base::Sprintf("failed to run %v: %v", argv, child.error()));
  }
  ylog::Infof("Started agent for credentials %v with PID %d", *dir, (*child)->Pid());

  readResult r =
      readFirstLine(readEnd.fd, std::chrono::steady_clock::now() + readyLimit.ToChrono());
  if (!r.gotLine || r.line != "serving") {
    cleanUp(**child);
    return base::NewError(base::Sprintf("failed to receive \"%s\" from agent", "serving"));
  }
  if (r.err) {
    cleanUp(**child);
    return base::NewError(base::Sprintf("failed reading status from agent: %v", r.err));
  }
  // Ownership of the child passes to the reaper. The read end closes on return, so the agent
  // cannot usefully write to descriptor 3 after this.
  reapLater(std::move(*child));
  return base::Error();
}

}  // namespace internal

}  // namespace x::ref::services::agent::internal::launcher
