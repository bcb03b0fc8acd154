#include "tierlog/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/chan.h"
#include "base/path.h"
#include "base/select.h"
#include "base/stack.h"
#include "base/strings.h"
#include "base/timer.h"

namespace tierlog {

// A record being built. Only buffers under 256 bytes go back to the free
// list, so one large message does not pin memory.
struct Log::buffer {
  std::string data;
  char tmp[64];
  buffer* next = nullptr;
};

// A call site as the header shows it.
struct Log::site {
  std::string_view file;  // full source path; "???" when unknown
  int64_t line = 1;
};

namespace {

constexpr size_t kMaxPooledBuffer = 256;
constexpr base::Duration kFlushInterval = 30 * base::Second;
constexpr base::Duration kFatalFlushTimeout = 10 * base::Second;

// The path without the extension of its last element.
std::string_view WithoutExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return path;
  }
  return path.substr(0, dot);
}

// Writes text to descriptor 2, as much as it takes; what it refuses (no
// room in a non-blocking pipe, a full disk) is dropped. A pipe whose reader
// has gone raises SIGPIPE in the writing thread, whose default action ends
// the process: a host that leaves it so would die of a log line. So the
// signal is blocked while the log writes, and the one the write raised is
// taken before the thread's mask comes back; the process's actions stay
// as its host set them.
void WriteFd2(std::string_view text) {
  sigset_t brokenPipe, mask, pending;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &mask);
  // One pending before is someone else's, and stays.
  const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (broken && !pendingBefore) {
    const timespec now = {};
    while (sigtimedwait(&brokenPipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Two decimal digits of d at tmp[i].
void TwoDigits(char* tmp, int i, int d) {
  tmp[i + 1] = static_cast<char>('0' + d % 10);
  d /= 10;
  tmp[i] = static_cast<char>('0' + d % 10);
}

// The low n decimal digits of d at tmp[i], padded on the left with `pad`.
void NDigits(char* tmp, int n, int i, int64_t d, char pad) {
  int j = n - 1;
  for (; j >= 0 && d > 0; j--) {
    tmp[i + j] = static_cast<char>('0' + d % 10);
    d /= 10;
  }
  for (; j >= 0; j--) tmp[i + j] = pad;
}

// The site a Depth form names: the call's own at depth 0, unknown above it
// (the compiler names only the call itself).
std::source_location AtDepth(const std::source_location& site, int depth) {
  return depth <= 0 ? site : std::source_location();
}

int SeverityIndex(Severity s) { return std::clamp<int32_t>(s.Get(), 0, kNumSeverity - 1); }

}  // namespace

std::string SystemTempDir() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::temp_directory_path(ec);
  if (ec || p.empty()) return "/tmp";
  std::string s = p.string();
  // Without a trailing separator, which TMPDIR often has.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string FitStackDump(std::string dump, int64_t limit) {
  int64_t size = kStackBufStart;
  int64_t last = 0;
  for (; size <= limit; size *= 2) {
    if (static_cast<int64_t>(dump.size()) < size) return dump;
    last = size;
  }
  dump.resize(static_cast<size_t>(std::min<int64_t>(last, static_cast<int64_t>(dump.size()))));
  return dump;
}

std::unique_ptr<Log> Log::NewLogger(std::string name) {
  return std::unique_ptr<Log>(new Log(std::move(name)));
}

Log::Log(std::string name)
    : name_(std::move(name)),
      log_dirs_{SystemTempDir()},
      pid_(static_cast<int>(::getpid())),
      severity_stats_{&stats_.Info, &stats_.Warning, &stats_.Error, nullptr},
      stop_(std::make_shared<base::Signal>()) {
  flusher_ = base::Go("tierlog-flush", [this] { flushDaemon(); });
}

Log::~Log() {
  stop_->Close();
  flusher_.Join();
  {
    base::MutexLock l(&timed_mu_);
    for (base::Task& t : timed_flushers_) t.Join();
  }
  base::MutexLock l(&free_list_mu_);
  while (free_list_ != nullptr) {
    buffer* b = free_list_;
    free_list_ = b->next;
    delete b;
  }
}

void Log::flushDaemon() {
  base::Ticker ticker(kFlushInterval);
  for (bool done = false; !done;) {
    base::Select()
        .Recv(ticker.C(), [this](std::optional<base::Time>) { Flush(); })
        .OnSignal(stop_, [&done] { done = true; })
        .Run();
  }
  ticker.Stop();
}

Log::buffer* Log::getBuffer() {
  {
    base::MutexLock l(&free_list_mu_);
    if (buffer* b = free_list_) {
      free_list_ = b->next;
      b->next = nullptr;
      b->data.clear();
      return b;
    }
  }
  return new buffer;
}

void Log::putBuffer(buffer* b) {
  if (b->data.size() >= kMaxPooledBuffer) {
    delete b;
    return;
  }
  base::MutexLock l(&free_list_mu_);
  b->next = free_list_;
  free_list_ = b;
}

Log::site Log::resolveSite(const std::source_location& where) const {
  site s;
  if (where.line() > 0 && *where.file_name() != '\0') {
    s.file = where.file_name();
    s.line = where.line();
  } else {
    s.file = "???";
    s.line = 1;
  }
  return s;
}

void Log::formatHeader(buffer* b, Severity s, const site& where) const {
  base::Clock* clock = clock_.load();
  base::Time now = clock != nullptr ? clock->Now() : base::Now();
  char* tmp = b->tmp;
  tmp[0] = SeverityLetter(s);
  TwoDigits(tmp, 1, now.Month());
  TwoDigits(tmp, 3, now.Day());
  tmp[5] = ' ';
  TwoDigits(tmp, 6, now.Hour());
  tmp[8] = ':';
  TwoDigits(tmp, 9, now.Minute());
  tmp[11] = ':';
  TwoDigits(tmp, 12, now.Second());
  tmp[14] = '.';
  NDigits(tmp, 6, 15, now.Nanosecond() / 1000, '0');
  tmp[21] = ' ';
  NDigits(tmp, 7, 22, pid_.load(), ' ');
  tmp[29] = ' ';
  b->data.append(tmp, 30);
  b->data.append(base::BaseName(where.file));
  b->data.push_back(':');
  b->data.append(std::to_string(where.line));
  b->data.append("] ");
}

void Log::printText(Severity s, const std::source_location& call, std::string_view text,
                    bool add_newline) {
  site where = resolveSite(call);
  buffer* b = getBuffer();
  formatHeader(b, s, where);
  b->data.append(text);
  if (add_newline && b->data.back() != '\n') b->data.push_back('\n');
  output(s, b, where);
}

void Log::Print(Severity s, base::FmtArgs args, std::source_location site) {
  printText(s, site, base::SprintArgs(args), true);
}

void Log::Printf(Severity s, std::string_view format, base::FmtArgs args,
                 std::source_location site) {
  printText(s, site, base::SprintfArgs(format, args), true);
}

void Log::Println(Severity s, base::FmtArgs args, std::source_location site) {
  printText(s, site, base::SprintlnArgs(args), false);
}

void Log::PrintDepth(Severity s, int depth, base::FmtArgs args, std::source_location site) {
  printText(s, AtDepth(site, depth), base::SprintArgs(args), true);
}

void Log::PrintfDepth(Severity s, int depth, std::string_view format, base::FmtArgs args,
                      std::source_location site) {
  printText(s, AtDepth(site, depth), base::SprintfArgs(format, args), true);
}

void Log::PrintlnDepth(Severity s, int depth, base::FmtArgs args, std::source_location site) {
  printText(s, AtDepth(site, depth), base::SprintlnArgs(args), false);
}

void Log::writeStderr(std::string_view text) {
  base::MutexLock l(&sink_mu_);
  if (stderr_sink_) {
    stderr_sink_(text);
  } else {
    WriteFd2(text);
  }
}

void Log::createWriters(Severity s) {
  for (int i = SeverityIndex(s); i >= 0 && file_[i] == nullptr; --i) {
    file_[i] = newFlushSyncWriter(*this, Severity(i));
  }
}

std::string Log::stackDump(bool all) {
  return FitStackDump(all ? base::AllStacksText() : base::CurrentStackText(), max_stack_buf_size_);
}

void Log::output(Severity s, buffer* b, const site& where) {
  mu_.Lock();
  if (trace_location_.isSet() && trace_location_.line == where.line &&
      trace_location_.file == base::BaseName(where.file)) {
    b->data.append(stackDump(false));
  }
  const std::string& record = b->data;
  if (to_stderr_) {
    writeStderr(record);
  } else {
    if (also_to_stderr_ || s.Get() >= stderr_threshold_.load()) writeStderr(record);
    int index = SeverityIndex(s);
    if (file_[index] == nullptr) createWriters(s);
    for (int i = index; i >= 0; --i) {
      if (file_[i] != nullptr) static_cast<void>(file_[i]->Write(record));
    }
  }
  if (s == kFatal) fatalSteps();
  int64_t bytes = static_cast<int64_t>(record.size());
  putBuffer(b);
  mu_.Unlock();
  if (s.Get() >= 0 && s.Get() < kNumSeverity && severity_stats_[s.Get()] != nullptr) {
    severity_stats_[s.Get()]->add(bytes);
  }
}

void Log::fatalSteps() {
  if (!to_stderr_) writeStderr(stackDump(false));
  std::string all = stackDump(true);
  for (int i = kNumSeverity - 1; i >= 0; --i) {
    if (file_[i] != nullptr) static_cast<void>(file_[i]->Write(all));
  }
  mu_.Unlock();
  timedFlush(kFatalFlushTimeout);
  std::fflush(nullptr);
  // No atexit handlers or static destructors: other threads may still be
  // running and using what they would tear down.
  ::_exit(255);
}

void Log::flushLocked() {
  for (int i = kNumSeverity - 1; i >= 0; --i) {
    if (file_[i] != nullptr) {
      file_[i]->Flush().IgnoreError();
      file_[i]->Sync().IgnoreError();
    }
  }
}

void Log::Flush() {
  base::MutexLock l(&mu_);
  flushLocked();
}

void Log::timedFlush(base::Duration timeout) {
  base::Chan<bool> done(1);
  base::Task t = base::Go("tierlog-timed-flush", [this, done]() mutable {
    Flush();
    done.TrySend(true);
  });
  bool timed_out = false;
  base::Select()
      .Recv(done, [](std::optional<bool>) {})
      .After(timeout, [&timed_out] { timed_out = true; })
      .Run();
  if (!timed_out) {
    t.Join();
    return;
  }
  writeStderr("tlog: Flush took longer than " + timeout.String() + "\n");
  // The flush thread is still stuck; it is joined when the logger goes.
  base::MutexLock l(&timed_mu_);
  timed_flushers_.push_back(std::move(t));
}

bool Log::V(Level level, std::source_location site) { return VDepth(0, level, site); }

bool Log::VDepth(int depth, Level level, std::source_location site) {
  if (verbosity_.load(std::memory_order_relaxed) >= level.Get()) return true;
  if (filter_length_.load(std::memory_order_acquire) == 0) return false;
  return decideSite(AtDepth(site, depth), level);
}

bool Log::decideSite(const std::source_location& where, Level level) {
  base::MutexLock l(&mu_);
  if (where.line() == 0 || *where.file_name() == '\0') return false;
  // The compiler gives each file's name once per translation unit, so a
  // site's key is the address of that text and the line.
  const siteKey key{where.file_name(), where.line()};
  auto it = vmap_.find(key);
  if (it == vmap_.end()) {
    std::string_view path = WithoutExtension(where.file_name());
    std::string_view module = base::BaseName(path);
    Level site_level(0);
    bool found = false;
    for (const modulePat& p : vmodule_.filter()) {
      if (p.match(module)) {
        site_level = p.level;
        found = true;
        break;
      }
    }
    if (!found) {
      for (const filepathPat& p : vfilepath_.filter()) {
        if (p.match(path)) {
          site_level = p.level;
          break;
        }
      }
    }
    it = vmap_.emplace(key, site_level).first;
  }
  return it->second >= level;
}

void Log::setFilters(const ModuleSpec* vmodule, const FilepathSpec* vfilepath) {
  int32_t v = verbosity_.load();
  // Nothing decides on a half-changed state: with both at 0 every check
  // answers false without looking at the lists.
  verbosity_.store(0);
  filter_length_.store(0);
  if (vmodule != nullptr && !vmodule->empty()) vmodule_ = *vmodule;
  if (vfilepath != nullptr && !vfilepath->empty()) vfilepath_ = *vfilepath;
  vmap_.clear();
  filter_length_.store(static_cast<int32_t>(vmodule_.filter().size() + vfilepath_.filter().size()));
  verbosity_.store(v);
}

void Log::SetVModule(const ModuleSpec& spec) {
  base::MutexLock l(&mu_);
  setFilters(&spec, nullptr);
}

void Log::SetVFilepath(const FilepathSpec& spec) {
  base::MutexLock l(&mu_);
  setFilters(nullptr, &spec);
}

void Log::SetLogDir(std::string dir) {
  if (dir.empty()) return;
  base::MutexLock l(&mu_);
  log_dirs_.insert(log_dirs_.begin(), std::move(dir));
}

void Log::SetLogToStderr(bool v) {
  base::MutexLock l(&mu_);
  to_stderr_ = v;
}

void Log::SetAlsoLogToStderr(bool v) {
  base::MutexLock l(&mu_);
  also_to_stderr_ = v;
}

void Log::SetTraceLocation(TraceLocation loc) {
  base::MutexLock l(&mu_);
  trace_location_ = std::move(loc);
}

void Log::SetMaxStackBufSize(int64_t bytes) {
  base::MutexLock l(&mu_);
  if (bytes > kStackBufStart) max_stack_buf_size_ = bytes;
}

int64_t Log::MaxStackBufSize() const {
  base::MutexLock l(&mu_);
  return max_stack_buf_size_;
}

void Log::SetStderrForTest(StderrSink sink) {
  base::MutexLock l(&sink_mu_);
  stderr_sink_ = std::move(sink);
}

void Log::SetWriterForTest(Severity s, std::unique_ptr<flushSyncWriter> w) {
  base::MutexLock l(&mu_);
  file_[SeverityIndex(s)] = std::move(w);
}

std::string Log::String() const {
  base::MutexLock l(&mu_);
  std::string dirs = "[" + base::Join(log_dirs_, " ") + "]";
  auto tf = [](bool b) { return b ? "true" : "false"; };
  return "name=" + name_ + " logdirs=" + dirs + " logtostderr=" + tf(to_stderr_) +
         " alsologtostderr=" + tf(also_to_stderr_) +
         " max_stack_buf_size=" + std::to_string(max_stack_buf_size_) +
         " v=" + std::to_string(verbosity_.load()) +
         " stderrthreshold=" + Severity(stderr_threshold_.load()).String() +
         " vmodule=" + vmodule_.String() + " vfilepath=" + vfilepath_.String() +
         " log_backtrace_at=" + trace_location_.String();
}

}  // namespace tierlog
