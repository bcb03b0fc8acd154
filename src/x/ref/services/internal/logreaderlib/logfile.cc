#include "x/ref/services/internal/logreaderlib/logfile.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/naming/glob_reply.h"
#include "y42/rpc/reflect.h"
#include "y42/security/names.h"
#include "y42/yerror/yerror.h"

extern char** environ;

namespace x::ref::services::internal::logreaderlib {

namespace context = y42::context;
namespace logreader = y42::services::logreader;
namespace rpc = y42::rpc;
namespace yerror = y42::yerror;

namespace {
constexpr yerror::Package kPkg{"yx/x/ref/services/internal/logreaderlib"};
}  // namespace

const yerror::ErrorDef<base::Error> errOperationFailed{kPkg, "errOperationFailed", yerror::NoRetry,
                                                       "{1:}{2:} operation failed{:_}"};
const yerror::ErrorDef<std::string> errNoSizeForPriority{
    kPkg, "errNoSizeForPriority", yerror::NoRetry,
    "{1:}{2:} log entries may be present but cannot determine the size for {3}"};

namespace {
base::Mutex& toolMu() {
  static auto* mu = new base::Mutex;
  return *mu;
}
std::string& tool() {
  static auto* t = new std::string(kDefaultLogTool);
  return *t;
}
}  // namespace

std::string SetLogTool(std::string path) {
  base::MutexLock l(&toolMu());
  return std::exchange(tool(), path.empty() ? std::string(kDefaultLogTool) : std::move(path));
}

std::string LogTool() {
  base::MutexLock l(&toolMu());
  return tool();
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll({&errOperationFailed, &errNoSizeForPriority});
    logreader::Init();
  });
}

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kReadChunk = 2048;
constexpr int32_t kAllEntries = 2147483647;
// How often a blocked read looks at the caller's cancellation.
constexpr int kPollMillis = 100;
// The pause before a follow read looks again at an output that has ended.
constexpr base::Duration kFollowPause = 500 * base::Millisecond;

base::Error errnoError(std::string_view what, int err) {
  return base::NewError(std::string(what) + ": " + std::strerror(err));
}

// A running log tool: its standard output, read through a pipe. The owner
// ends it with finish(); the destructor kills and reaps one that is left,
// so that no call leaves a zombie behind.
class toolRun {
 public:
  static base::Result<std::unique_ptr<toolRun>> Start(const std::string& tool,
                                                      const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // No shell: each argument reaches the tool exactly as given.
    int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return errnoError("fork/exec " + tool, rc);
    }
    return std::unique_ptr<toolRun>(new toolRun(pid, fds[0]));
  }

  ~toolRun() { finish(true); }

  int fd() const { return fd_; }

  // Kills the tool (kill) or lets it run to its end, closes the pipe and
  // reaps it. Closing the pipe first means a tool that still writes ends
  // on a broken pipe rather than blocking forever.
  void finish(bool kill) {
    if (pid_ <= 0) return;
    if (kill) ::kill(pid_, SIGKILL);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  toolRun(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
};

// One read of the tool's output: bytes, the end of the output, or a failure.
struct readResult {
  size_t n = 0;
  bool eof = false;
  base::Error err;
};

// Reads up to `cap` bytes, waiting for the output while the caller has not
// gone away.
readResult readOnce(const context::Ptr& ctx, int fd, char* buf, size_t cap) {
  base::SignalPtr done = ctx != nullptr ? ctx->Done() : nullptr;
  for (;;) {
    if (done != nullptr && done->Closed()) return {0, false, yerror::NewErrCanceled(ctx)};
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kPollMillis);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {0, false, errnoError("poll", errno)};
    }
    if (r == 0) continue;
    ssize_t n = read(fd, buf, cap);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, false, errnoError("read", errno)};
    }
    if (n == 0) return {0, true, base::Error()};
    return {static_cast<size_t>(n), false, base::Error()};
  }
}

// Hands out the complete lines of the tool's output, with their positions.
class followReader {
 public:
  followReader(int fd, context::Ptr ctx, int64_t offset, bool follow)
      : fd_(fd), ctx_(std::move(ctx)), offset_(offset), follow_(follow) {}

  int64_t offset() const { return offset_; }

  // The next line, trimmed, and its position; at the end of the output
  // (eof) or on a failure, nothing. A partial last line is never handed out.
  struct line {
    std::string text;
    int64_t position = 0;
    bool eof = false;
    base::Error err;
  };
  line readLine() {
    int64_t pos = offset_;
    for (;;) {
      size_t k = buf_.find('\n');
      if (k != std::string::npos) {
        std::string text = buf_.substr(0, k);
        buf_.erase(0, k + 1);
        offset_ += static_cast<int64_t>(k + 1);
        return {std::string(base::TrimSpace(text)), pos, false, base::Error()};
      }
      char chunk[kReadChunk];
      readResult r = readBytes(chunk, sizeof chunk);
      if (r.n == 0) return {"", 0, r.eof, r.err};
      buf_.append(chunk, r.n);
    }
  }

 private:
  readResult readBytes(char* buf, size_t cap) {
    for (;;) {
      readResult r = readOnce(ctx_, fd_, buf, cap);
      if (r.n > 0 || !r.eof || !follow_) return r;
      // The tool has ended but the caller follows: look again later, unless
      // the caller goes away first.
      base::SignalPtr done = ctx_ != nullptr ? ctx_->Done() : nullptr;
      if (done != nullptr) {
        (void)done->WaitFor(kFollowPause);
      } else {
        usleep(static_cast<useconds_t>(kFollowPause / base::Microsecond));
      }
    }
  }

  const int fd_;
  const context::Ptr ctx_;
  int64_t offset_;
  const bool follow_;
  std::string buf_;
};

// Discards exactly n bytes of the output.
base::Error skip(const context::Ptr& ctx, int fd, int64_t n) {
  char chunk[kReadChunk];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof chunk));
    readResult r = readOnce(ctx, fd, chunk, want);
    if (r.err) return r.err;
    if (r.eof) return base::UnexpectedEndOfStream();
    n -= static_cast<int64_t>(r.n);
  }
  return base::Error();
}

// The sum of the sizes in one "-g" report line, parsed from its group.
base::Result<int64_t> parseSize(const context::Ptr& ctx, std::string_view s) {
  int64_t mult = 1;
  if (!s.empty() && s.back() == 'K') {
    s.remove_suffix(1);
    mult = 1024;
  } else if (!s.empty() && s.back() == 'M') {
    s.remove_suffix(1);
    mult = 1048576;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    base::Error conv = base::NewError(base::Sprintf(
        "parsing %q: %s", s,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    return yerror::New(
        errOperationFailed, ctx,
        base::NewError(base::Sprintf("failed to parse output of 'ringdump -g': %q (%v)", s, conv)));
  }
  return v * mult;
}

// Sums the sizes of a "-g" report read from fd.
base::Result<int64_t> sizeOfReport(const context::Ptr& ctx, int fd) {
  static const re2::RE2 pattern("([0-9]+[^ ]+)[bB] consumed");
  if (!pattern.ok()) return base::NewError(pattern.error());
  int64_t sum = 0;
  std::string buf;
  bool eof = false;
  char chunk[kReadChunk];
  while (!eof || !buf.empty()) {
    size_t k = buf.find('\n');
    if (k == std::string::npos && !eof) {
      if (buf.size() > kMaxLine) return base::NewError("ringdump -g: line too long");
      readResult r = readOnce(ctx, fd, chunk, sizeof chunk);
      if (r.err) return r.err;
      eof = r.eof;
      buf.append(chunk, r.n);
      continue;
    }
    std::string line = k == std::string::npos ? std::move(buf) : buf.substr(0, k);
    buf = k == std::string::npos ? std::string() : buf.substr(k + 1);
    if (line.size() > kMaxLine) return base::NewError("ringdump -g: line too long");
    std::string group;
    if (!re2::RE2::PartialMatch(line, pattern, &group)) continue;
    base::Result<int64_t> n = parseSize(ctx, group);
    if (!n.ok()) return n.error();
    sum += *n;
  }
  return sum;
}

}  // namespace

base::Result<int64_t> hostosLogFile::Size(const context::Ptr& ctx, const rpc::ServerCall&) {
  if (name_.empty()) return int64_t{0};
  if (name_[0] != 'V') return yerror::New(errNoSizeForPriority, ctx, name_);
  auto run = toolRun::Start(tool_, {"-g"});
  if (!run.ok()) return run.error();
  base::Result<int64_t> size = sizeOfReport(ctx, (*run)->fd());
  // A full report: let the tool end. A failed read (a cancelled call, a
  // line too long): kill it, since it may never end on its own.
  (*run)->finish(!size.ok());
  return size;
}

std::pair<int64_t, base::Error> hostosLogFile::readLog(const context::Ptr& ctx,
                                                       rpc::Sender<logreader::LogEntry>& out,
                                                       std::vector<std::string> caller,
                                                       int64_t startPos, int32_t numEntries,
                                                       bool follow) {
  if (name_.empty()) return {0, yerror::NewErrNoExist(ctx)};
  std::string filter = std::string("*:") + name_[0];
  std::vector<std::string> args;
  if (!follow) args.push_back("-d");
  args.push_back(filter);
  if (ctx != nullptr) {
    ctx->Infof("ReadLog:Begin: by %v ringdump %v, follow:%v", caller, filter, follow);
  }
  struct endLine {
    const context::Ptr& ctx;
    const std::vector<std::string>& caller;
    const std::string& filter;
    bool follow;
    ~endLine() {
      if (ctx != nullptr)
        ctx->Infof("ReadLog:End:   %v ringdump %v, follow:%v", caller, filter, follow);
    }
  } end{ctx, caller, filter, follow};

  auto run = toolRun::Start(tool_, args);
  if (!run.ok()) return {0, run.error()};
  // The destructor of the run kills and reaps the tool on every way out.
  int fd = (*run)->fd();
  if (startPos > 0) {
    if (base::Error err = skip(ctx, fd, startPos)) return {0, err};
  }
  followReader reader(fd, ctx, startPos, follow);
  int32_t n = numEntries == logreader::AllEntries ? kAllEntries : numEntries;
  for (int32_t i = 0; i < n; i++) {
    followReader::line l = reader.readLine();
    if (l.eof) {
      if (i > 0) return {reader.offset(), base::Error()};
      return {reader.offset(), yerror::NewErrEndOfFile(ctx)};
    }
    if (l.err) return {reader.offset(), yerror::New(errOperationFailed, ctx, l.err)};
    if (base::Error err = out.Send(logreader::LogEntry{l.position, std::move(l.text)})) {
      return {reader.offset(), err};
    }
  }
  return {reader.offset(), base::Error()};
}

base::Result<int64_t> hostosLogFile::ReadLog(const context::Ptr& ctx,
                                             logreader::LogFileReadLogServerCall& call,
                                             const int64_t& startPos, const int32_t& numEntries,
                                             const bool& follow) {
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  auto [pos, err] =
      readLog(ctx, call.SendStream(), y42::security::RemoteBlessingNames(ctx, sec.get()).first,
              startPos, numEntries, follow);
  if (err) return err;
  return pos;
}

base::Error hostosLogFile::GlobChildren__(const context::Ptr&, rpc::GlobChildrenServerCall& call,
                                          const y42::glob::Element* matcher) {
  if (!name_.empty()) return base::Error();
  for (const char* p : {"Verbose", "Debug", "Info", "Warning", "Error", "Fatal"}) {
    if (matcher == nullptr || matcher->Match(p)) {
      (void)call.SendStream().Send(
          y42::naming::GlobChildrenReply(y42::naming::GlobChildrenReplyName{std::string(p)}));
    }
  }
  return base::Error();
}

rpc::Object NewLogFileService(const std::string& root, const std::string& suffix) {
  Init();
  return rpc::ObjectOf(logreader::LogFileServer(std::make_shared<hostosLogFile>(root, suffix)));
}

}  // namespace x::ref::services::internal::logreaderlib
