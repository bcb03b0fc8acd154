// tierlog::Log: a named, leveled logger. It writes each message as one record
// with a fixed header,
//
//   I0102 15:04:05.123456   12345 file.cc:12] message
//
// sends it to standard error according to two switches and a severity
// threshold, and writes it to one writer per severity in the host platform's
// log service: a record goes to the writer of its own severity and to the
// writer of every lower severity. Verbose messages are enabled per call site
// by a global level and by the "vmodule"/"vpath" pattern lists. A FATAL
// message dumps every thread's stack and ends the process with status 255.
// No log file is ever written: the log directories are shown in the
// configuration text only.
//
// Call sites. Every logging entry point below (Print..., V, VDepth) takes the
// std::source_location of its call, defaulted to the caller's own; an owner
// that wraps the logger passes on the site of the call made to it. The Depth
// forms name the site `depth` frames further up, which the compiler does not
// know: depth 0 (or less) names the given site, a greater depth the unknown
// site ("???" line 1, never enabled by the per-site filters). The per-site
// verbosity decision is cached by the site's file name text and line.
//
// Threads and locks. `mu_` serialises all output (one record at a time, the
// writes to standard error included) and guards the writers, the call-site
// cache, the filter lists, the switches, the trace location, the directories
// and the stack-dump limit. `free_list_mu_` guards the buffer free list and
// `sink_mu_` the standard-error sink; the order is mu_ before either. The threshold, the verbosity,
// the filter count and the statistics are atomics read without a lock, so a disabled verbose check
// costs two atomic loads and no lock. A flush thread flushes the writers every 30 seconds; the
// destructor stops and joins it.
#ifndef TIERLOG_LOG_H_
#define TIERLOG_LOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "tierlog/platform_writer.h"
#include "tierlog/settings.h"

namespace tierlog {

// Lines and bytes written at one severity.
class OutputStats {
 public:
  OutputStats() = default;
  OutputStats(const OutputStats& o) : lines_(o.Lines()), bytes_(o.Bytes()) {}
  OutputStats& operator=(const OutputStats& o) {
    lines_.store(o.Lines(), std::memory_order_relaxed);
    bytes_.store(o.Bytes(), std::memory_order_relaxed);
    return *this;
  }

  int64_t Lines() const { return lines_.load(std::memory_order_relaxed); }
  int64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  void add(int64_t bytes) {
    lines_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> lines_{0};
  std::atomic<int64_t> bytes_{0};
};

// Per-severity statistics. FATAL records are not counted.
struct Stats {
  OutputStats Info;
  OutputStats Warning;
  OutputStats Error;
};

// The stack-dump buffer sizes: a dump starts at this size and doubles while it
// stays within the limit.
inline constexpr int64_t kStackBufStart = 131072;
inline constexpr int64_t kDefaultMaxStackBufSize = 4194304;

// Cuts `dump` as a buffer growing by doubling from kStackBufStart up to
// `limit` would hold it: whole when some size up to the limit exceeds its
// length, cut at the largest size otherwise, empty when limit < 131072.
std::string FitStackDump(std::string dump, int64_t limit);

// The system temporary directory, the default log directory.
std::string SystemTempDir();

class Log {
 public:
  // Where records for standard error go (the real fd 2 unless a test swaps it).
  using StderrSink = std::function<void(std::string_view)>;

  // A new logger named `name` (the tag of its platform writers). Starts the
  // flush thread.
  static std::unique_ptr<Log> NewLogger(std::string name);

  // Stops and joins the flush thread.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // One message. Print writes the operands in their default forms with a
  // blank between two neighbours when neither is a string; Println puts a
  // blank between all and ends with a line feed; Printf formats. A line feed
  // ends every record.
  using Site = std::source_location;
  void Print(Severity s, base::FmtArgs args, Site site = Site::current()) EXCLUDES(mu_);
  void Printf(Severity s, std::string_view format, base::FmtArgs args, Site site = Site::current())
      EXCLUDES(mu_);
  void Println(Severity s, base::FmtArgs args, Site site = Site::current()) EXCLUDES(mu_);
  void PrintDepth(Severity s, int depth, base::FmtArgs args, Site site = Site::current())
      EXCLUDES(mu_);
  void PrintfDepth(Severity s, int depth, std::string_view format, base::FmtArgs args,
                   Site site = Site::current()) EXCLUDES(mu_);
  void PrintlnDepth(Severity s, int depth, base::FmtArgs args, Site site = Site::current())
      EXCLUDES(mu_);
  // Whether verbose messages of `level` are enabled at the call site.
  bool V(Level level, Site site = Site::current()) EXCLUDES(mu_);
  bool VDepth(int depth, Level level, Site site = Site::current()) EXCLUDES(mu_);
  // Flushes and syncs every writer.
  void Flush() EXCLUDES(mu_);
  // A copy of the statistics.
  Stats GetStats() const { return stats_; }
  // The configuration text.
  std::string String() const EXCLUDES(mu_);
  const std::string& name() const { return name_; }

  // Settings. Bad values were refused by the types' Set operations.
  void SetLogDir(std::string dir) EXCLUDES(mu_);
  void SetLogToStderr(bool v) EXCLUDES(mu_);
  void SetAlsoLogToStderr(bool v) EXCLUDES(mu_);
  void SetStderrThreshold(Severity s) { stderr_threshold_.store(s.Get()); }
  void SetTraceLocation(TraceLocation loc) EXCLUDES(mu_);
  // Taken only when greater than 131072.
  void SetMaxStackBufSize(int64_t bytes) EXCLUDES(mu_);
  // The global verbosity; keeps the per-site cache.
  void SetV(Level v) { verbosity_.store(v.Get()); }
  // Install a new pattern list; an empty one leaves the current list in
  // force. Both clear the per-site cache.
  void SetVModule(const ModuleSpec& spec) EXCLUDES(mu_);
  void SetVFilepath(const FilepathSpec& spec) EXCLUDES(mu_);

  Level GetV() const { return Level(verbosity_.load()); }
  Severity GetStderrThreshold() const { return Severity(stderr_threshold_.load()); }
  int64_t MaxStackBufSize() const EXCLUDES(mu_);

  // Test seams: the time source (null: the system clock, local time), the
  // process id shown in headers, and the standard-error sink (null: fd 2).
  void SetClockForTest(base::Clock* clock) { clock_.store(clock); }
  void SetPidForTest(int pid) { pid_.store(pid); }
  void SetStderrForTest(StderrSink sink) EXCLUDES(sink_mu_);
  // Installs the writer of a severity in place of the platform writer.
  void SetWriterForTest(Severity s, std::unique_ptr<flushSyncWriter> w) EXCLUDES(mu_);

  // Flush on a helper thread, waiting at most `timeout`; on time-out writes
  // one line to standard error. Used by the fatal path.
  void timedFlush(base::Duration timeout) EXCLUDES(mu_);

 private:
  struct buffer;
  struct site;

  explicit Log(std::string name);

  // The header of a record at `s` for a call site, into `b`.
  void formatHeader(buffer* b, Severity s, const site& where) const;
  site resolveSite(const Site& where) const;
  void printText(Severity s, const Site& call, std::string_view text, bool add_newline)
      EXCLUDES(mu_);
  void output(Severity s, buffer* b, const site& where) EXCLUDES(mu_);
  [[noreturn]] void fatalSteps() RELEASE(mu_);
  void writeStderr(std::string_view text) EXCLUDES(sink_mu_);
  void createWriters(Severity s) REQUIRES(mu_);
  void flushLocked() REQUIRES(mu_);
  bool decideSite(const Site& where, Level level) EXCLUDES(mu_);
  void setFilters(const ModuleSpec* vmodule, const FilepathSpec* vfilepath) REQUIRES(mu_);
  std::string stackDump(bool all) REQUIRES(mu_);

  buffer* getBuffer() EXCLUDES(free_list_mu_);
  void putBuffer(buffer* b) EXCLUDES(free_list_mu_);

  void flushDaemon();

  // Constant after construction.
  const std::string name_;

  base::Mutex free_list_mu_ ACQUIRED_AFTER(mu_);
  buffer* free_list_ GUARDED_BY(free_list_mu_) = nullptr;

  mutable base::Mutex mu_;
  std::vector<std::string> log_dirs_ GUARDED_BY(mu_);
  bool to_stderr_ GUARDED_BY(mu_) = false;
  bool also_to_stderr_ GUARDED_BY(mu_) = false;
  std::unique_ptr<flushSyncWriter> file_[kNumSeverity] GUARDED_BY(mu_);
  struct siteKey {
    const char* file;
    uint_least32_t line;
    bool operator==(const siteKey&) const = default;
  };
  struct siteHash {
    size_t operator()(const siteKey& k) const {
      return std::hash<const void*>()(k.file) * 31 + k.line;
    }
  };
  std::unordered_map<siteKey, Level, siteHash> vmap_ GUARDED_BY(mu_);
  TraceLocation trace_location_ GUARDED_BY(mu_);
  ModuleSpec vmodule_ GUARDED_BY(mu_);
  FilepathSpec vfilepath_ GUARDED_BY(mu_);
  int64_t max_stack_buf_size_ GUARDED_BY(mu_) = kDefaultMaxStackBufSize;

  // Guards the sink alone, so that a flush stuck holding mu_ does not keep
  // the time-out line from standard error. Order: mu_ before sink_mu_.
  base::Mutex sink_mu_ ACQUIRED_AFTER(mu_);
  StderrSink stderr_sink_ GUARDED_BY(sink_mu_);

  std::atomic<int32_t> stderr_threshold_{kError.Get()};
  std::atomic<int32_t> verbosity_{0};
  std::atomic<int32_t> filter_length_{0};
  std::atomic<base::Clock*> clock_{nullptr};
  std::atomic<int> pid_;

  Stats stats_;
  OutputStats* const severity_stats_[kNumSeverity];

  base::SignalPtr stop_;
  base::Task flusher_;
  // Threads of timed flushes, joined by the destructor.
  base::Mutex timed_mu_;
  std::vector<base::Task> timed_flushers_ GUARDED_BY(timed_mu_);
};

}  // namespace tierlog

#endif  // TIERLOG_LOG_H_
