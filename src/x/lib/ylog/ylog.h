// The process logger: one ylog::Logger, reached through ylog::Log(), wrapping
// a leveled logger named "ylog". It is the y42::logging::Logger that the
// runtime installs in every context, it is configured once from the nine
// logging flags (or from explicit options), and module-level shortcuts log
// through it:
//
//   ylog::Infof("listening on %s", addr);
//   ylog::VI(2)->Info("details", n);
//   ylog::Errorf("sync: processDatabase: begin: %v", err);
//
// A second configuration is refused with ErrConfigured unless it carries
// OverridePriorConfiguration{true}. No log file is ever written, whatever the
// flags say: "log_dir", "logtostderr" and "alsologtostderr" choose only the
// standard-error routing and the directory LogDir reports.
//
// Panic logs at ERROR and then stops the process through base::Fatal with the
// text (nothing may be raised across module boundaries). Fatal logs at FATAL,
// dumps every thread's stack and ends the process with status 255.
//
// Call sites follow y42::logging::Logger: each Do* operation receives the
// site of the call from a public operation (or a forwarding logger, or one of
// the shortcuts below) and hands it to the leveled logger.
#ifndef X_LIB_YLOG_YLOG_H_
#define X_LIB_YLOG_YLOG_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "tierlog/log.h"
#include "tierlog/settings.h"
#include "x/ref/internal/logger/manager.h"
#include "y42/logging/logger.h"

namespace x::lib::ylog {

// Configuration options.
struct AlsoLogToStderr {
  bool value = false;
};
struct LogToStderr {
  bool value = false;
};
struct LogDir {
  std::string value;
};
// Taken only when greater than 131072.
struct MaxStackBufSize {
  int64_t value = 0;
};
struct AutoFlush {
  bool value = false;
};
// Allows a configuration after the first.
struct OverridePriorConfiguration {
  bool value = false;
};
// The verbosity level and the standard-error threshold; also the values of
// the "v" and "stderrthreshold" flags.
struct Level : tierlog::Level {
  using tierlog::Level::Level;
};
struct StderrThreshold : tierlog::Severity {
  using tierlog::Severity::Severity;
};
using ModuleSpec = tierlog::ModuleSpec;
using FilepathSpec = tierlog::FilepathSpec;
using TraceLocation = tierlog::TraceLocation;

using LoggingOpts = std::variant<AlsoLogToStderr, Level, LogDir, LogToStderr, MaxStackBufSize,
                                 ModuleSpec, FilepathSpec, StderrThreshold, TraceLocation,
                                 AutoFlush, OverridePriorConfiguration>;

// "logger has already been configured", compared by identity.
inline const base::SingletonError ErrConfigured{"logger has already been configured"};

// The default of the "max_stack_buf_size" flag.
inline constexpr int64_t kDefaultFlagMaxStackBufSize = 4292608;

// The nine logging flags, registered on a flag set in this order: log_dir,
// logtostderr, alsologtostderr, max_stack_buf_size, v, stderrthreshold,
// vmodule, vpath, log_backtrace_at. The values are written while the flag set
// parses and read, without the set's lock, by ConfigureFromFlags: parse the
// command line first, as start-up does, not at the same time.
class LoggingFlags {
 public:
  // Registers the flags on `fs`, which must outlive this object.
  explicit LoggingFlags(base::FlagSet* fs);
  ~LoggingFlags();
  LoggingFlags(const LoggingFlags&) = delete;
  LoggingFlags& operator=(const LoggingFlags&) = delete;

  // The nine options of the current flag values, in the order
  // ConfigureFromFlags passes them.
  std::vector<LoggingOpts> Options() const;
  // The logging flags set explicitly on the flag set, name to value text.
  std::map<std::string, std::string> ExplicitlySet() const;

  // The names of the nine flags, in registration order.
  static const std::vector<std::string>& Names();

 private:
  struct values;
  base::FlagSet* const fs_;
  std::unique_ptr<values> v_;
};

// The flags of the process, on base::CommandLine(). Registered by Init().
LoggingFlags& ProcessFlags();

// Registers the logging flags on the process flag set; idempotent. Part of
// the ordered start-up; Log() calls it too.
void Init();

class Logger final : public y42::logging::Logger,
                     public x::ref::internal::logger::ManageLog,
                     public std::enable_shared_from_this<Logger> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // A logger named `name` (the tag of its platform entries) configured from
  // `flags` (not null; it must outlive the logger). The process logger is
  // Log().
  static std::shared_ptr<Logger> New(std::string name, const LoggingFlags* flags);
  Logger(Token, std::string name, const LoggingFlags* flags);

  // Applies the options in order; see the file comment for ErrConfigured.
  base::Error Configure(std::vector<LoggingOpts> options) const EXCLUDES(mu_);
  template <typename... Opts>
  base::Error Configure(const Opts&... opts) const {
    return Configure(std::vector<LoggingOpts>{LoggingOpts(opts)...});
  }

  // ManageLog.
  base::Error ConfigureFromFlags() const override;
  std::map<std::string, std::string> ExplicitlySetFlags() const override;
  // The configured directory, or the system temporary directory.
  std::string LogDir() const override EXCLUDES(mu_);
  x::ref::internal::logger::LogStats Stats() const override;

  // The leveled logger's configuration text.
  std::string String() const { return log_->String(); }
  // The leveled logger underneath (tests swap its clock, pid and stderr).
  tierlog::Log& leveled() const { return *log_; }

  // y42::logging::Logger.
  using Site = y42::logging::Site;
  void DoError(const Site& site, base::FmtArgs args) const override;
  void DoErrorDepth(const Site& site, int depth, base::FmtArgs args) const override;
  void DoErrorf(const Site& site, std::string_view format, base::FmtArgs args) const override;
  void DoFatal(const Site& site, base::FmtArgs args) const override;
  void DoFatalDepth(const Site& site, int depth, base::FmtArgs args) const override;
  void DoFatalf(const Site& site, std::string_view format, base::FmtArgs args) const override;
  void DoFlushLog() const override;
  void DoInfo(const Site& site, base::FmtArgs args) const override;
  void DoInfoDepth(const Site& site, int depth, base::FmtArgs args) const override;
  void DoInfoStack(const Site& site, bool all) const override;
  void DoInfof(const Site& site, std::string_view format, base::FmtArgs args) const override;
  void DoPanic(const Site& site, base::FmtArgs args) const override;
  void DoPanicDepth(const Site& site, int depth, base::FmtArgs args) const override;
  void DoPanicf(const Site& site, std::string_view format, base::FmtArgs args) const override;
  bool DoV(const Site& site, int level) const override;
  bool DoVDepth(const Site& site, int depth, int level) const override;
  std::shared_ptr<const y42::logging::InfoLog> DoVI(const Site& site, int level) const override;
  std::shared_ptr<const y42::logging::InfoLog> DoVIDepth(const Site& site, int depth,
                                                         int level) const override;

 private:
  void maybeFlush() const;
  std::shared_ptr<const y42::logging::InfoLog> infoLogFor(bool enabled) const;

  // Constant after construction.
  const std::unique_ptr<tierlog::Log> log_;
  const LoggingFlags* const flags_;

  // Serialises configuration.
  mutable base::Mutex mu_;
  mutable std::string log_dir_ GUARDED_BY(mu_);
  mutable bool configured_ GUARDED_BY(mu_) = false;
  // Read while logging, without mu_.
  mutable std::atomic<bool> auto_flush_{false};
  mutable std::atomic<int64_t> max_stack_buf_size_{0};
};

// The process logger, made on first use (leveled logger "ylog") and never
// destroyed.
const std::shared_ptr<Logger>& Log();

// Shortcuts that log through Log() with the call site of their own caller.
template <typename... Args>
void Infof(y42::logging::SitedFormat format, const Args&... args) {
  auto a = base::MakeFmtArgs(args...);
  Log()->DoInfof(format.site(), format.format(), a);
}
std::shared_ptr<const y42::logging::InfoLog> VI(
    int level, y42::logging::Site site = y42::logging::Site::current());
template <typename... Args>
void Error(y42::logging::SitedArg first, const Args&... rest) {
  auto a = y42::logging::internal::Operands(first, rest...);
  Log()->DoError(first.site(), a);
}
template <typename... Args>
void Errorf(y42::logging::SitedFormat format, const Args&... args) {
  auto a = base::MakeFmtArgs(args...);
  Log()->DoErrorf(format.site(), format.format(), a);
}
template <typename... Args>
void Fatal(y42::logging::SitedArg first, const Args&... rest) {
  auto a = y42::logging::internal::Operands(first, rest...);
  Log()->DoFatal(first.site(), a);
}
template <typename... Args>
void Fatalf(y42::logging::SitedFormat format, const Args&... args) {
  auto a = base::MakeFmtArgs(args...);
  Log()->DoFatalf(format.site(), format.format(), a);
}

}  // namespace x::lib::ylog

#endif  // X_LIB_YLOG_YLOG_H_
