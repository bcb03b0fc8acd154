/*
 * Puts the logging interface on top of a tierlog log. Flag values are gathered in LoggingFlags,
 * turned into a list of options and applied to the log by Configure, which works once unless an
 * option overrides that. Log calls pass their site and unformatted arguments on to tierlog, and
 * the info, error and panic ones then flush if auto flush is on. The shared logger and its flags
 * are created on first use and never destroyed. The flags must be registered, through Init or Log,
 * before the command line is parsed.
 */
#include "x/lib/ylog/ylog.h"

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "base/fatal.h"
#include "base/stack.h"

namespace x::lib::ylog {
namespace {

namespace mgr = x::ref::internal::logger;
using Site = y42::logging::Site;

// The info logger VI returns when the level is off.
class discardInfo final : public y42::logging::InfoLog {
 public:
  // The arguments arrive unformatted and are dropped, so a disabled level costs no formatting,
  // though the caller's argument expressions are still evaluated.
  void DoInfo(const Site&, base::FmtArgs) const override {}
  void DoInfoDepth(const Site&, int, base::FmtArgs) const override {}
  void DoInfoStack(const Site&, bool) const override {}
  void DoInfof(const Site&, std::string_view, base::FmtArgs) const override {}
};

// One instance serves all disabled calls. It is never freed, so logging during static destruction
// still finds it.
const std::shared_ptr<const y42::logging::InfoLog>& DiscardInfo() {
  static const auto* const d =
      new std::shared_ptr<const y42::logging::InfoLog>(std::make_shared<discardInfo>());
  return *d;
}

// A flag value backed by one of the leveled logger's setting types, which
// parse themselves and keep their value on failure.
template <typename T>
class settingValue final : public base::FlagValue {
 public:
  base::Error Set(std::string_view text) override { return value.Set(text); }
  std::string String() const override { return value.String(); }

  // Public so that Options can read the parsed setting directly, without going through its text.
  T value;
};

constexpr std::string_view kVModuleUsage =
    "comma-separated list of globpattern=N settings for file-filtered logging: "
    "a glob pattern is matched against the base name of the source file without "
    "its extension, so for the file foo/bar/baz.cc the patterns baz, *az and b* "
    "match, while bar/baz, az, b.* and baz.cc do not";
constexpr std::string_view kVPathUsage =
    "comma-separated list of regexp=N settings for file-path-filtered logging: "
    "a regular expression is searched for in the full path of the source file "
    "without its extension, so for the file foo/bar/baz.cc the patterns "
    "foo/bar/baz, fo.*az, oo/ba and b.z match, while fo*az and foo/bar/baz.cc "
    "do not";

}  // namespace

// The flag set keeps pointers to these fields, so they live in their own allocation and must not
// move. The defaults here repeat those given at registration; change both together.
struct LoggingFlags::values {
  std::string log_dir;
  bool to_stderr = false;
  bool also_to_stderr = true;
  int64_t max_stack_buf_size = kDefaultFlagMaxStackBufSize;
  settingValue<tierlog::Level> v;
  settingValue<tierlog::Severity> threshold;
  settingValue<tierlog::ModuleSpec> vmodule;
  settingValue<tierlog::FilepathSpec> vpath;
  settingValue<tierlog::TraceLocation> backtrace_at;
};

// The flag set is kept as a plain pointer and read again by ExplicitlySet, so it has to outlive
// this object. It in turn points into the values, so it must not parse after this object is gone.
LoggingFlags::LoggingFlags(base::FlagSet* fs) : fs_(fs), v_(std::make_unique<values>()) {
  // Done before registration, so that the flag set already finds the real default in the value.
  v_->threshold.value = tierlog::kError;
  fs->StringVar(&v_->log_dir, "log_dir", "", "if non-empty, write log files to this directory");
  fs->BoolVar(&v_->to_stderr, "logtostderr", false, "log to standard error instead of files");
  fs->BoolVar(&v_->also_to_stderr, "alsologtostderr", true,
              "log to standard error as well as files");
  fs->Int64Var(&v_->max_stack_buf_size, "max_stack_buf_size", kDefaultFlagMaxStackBufSize,
               "max size in bytes of the buffer to use for logging stack traces");
  fs->Var(&v_->v, "v", "log level for V logs");
  fs->Var(&v_->threshold, "stderrthreshold", "logs at or above this threshold go to stderr");
  fs->Var(&v_->vmodule, "vmodule", kVModuleUsage);
  fs->Var(&v_->vpath, "vpath", kVPathUsage);
  fs->Var(&v_->backtrace_at, "log_backtrace_at",
          "when logging hits line file:N, emit a stack trace");
}

// Defined here because the values struct is complete only in this file, and deleting it needs the
// full type.
LoggingFlags::~LoggingFlags() = default;

// Must match the names registered in the constructor: ExplicitlySet filters by this list, so a
// flag missing here would silently go unreported.
const std::vector<std::string>& LoggingFlags::Names() {
  static const auto* const names = new std::vector<std::string>{
      "log_dir",         "logtostderr", "alsologtostderr", "max_stack_buf_size", "v",
      "stderrthreshold", "vmodule",     "vpath",           "log_backtrace_at"};
  return *names;
}

// Each flag yields an option whether or not it was set, so configuring from flags also applies the
// defaults. No override option is included, so doing it on a configured logger is refused.
std::vector<LoggingOpts> LoggingFlags::Options() const {
  return {LogToStderr{v_->to_stderr},
          AlsoLogToStderr{v_->also_to_stderr},
          ylog::LogDir{v_->log_dir},
          Level(v_->v.value.Get()),
          StderrThreshold(v_->threshold.value.Get()),
          v_->vmodule.value,
          v_->vpath.value,
          v_->backtrace_at.value,
          MaxStackBufSize{v_->max_stack_buf_size}};
}

std::map<std::string, std::string> LoggingFlags::ExplicitlySet() const {
  std::map<std::string, std::string> set;
  const std::vector<std::string>& names = Names();
  fs_->Visit([&](const base::Flag& f) {
    // The flag set may be the whole program's command line, so flags that are not about logging
    // are filtered out.
    if (std::find(names.begin(), names.end(), f.name) != names.end()) {
      // This is the value's own rendering of its current state, which may differ from the text
      // that was typed.
      set[f.name] = f.value->String();
    }
  });
  return set;
}

LoggingFlags& ProcessFlags() {
  static LoggingFlags* const flags = new LoggingFlags(&base::CommandLine());
  return *flags;
}

// Only registers the flags; applying their values to a logger is left to ConfigureFromFlags.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] { ProcessFlags(); });
}

// Loggers have to be owned by a shared_ptr, because infoLogFor calls shared_from_this.
std::shared_ptr<Logger> Logger::New(std::string name, const LoggingFlags* flags) {
  return std::make_shared<Logger>(Token(), std::move(name), flags);
}

Logger::Logger(Token, std::string name, const LoggingFlags* flags)
    : log_(tierlog::Log::NewLogger(std::move(name))), flags_(flags) {
  // The pointer is later used without a check, so null is stopped here. The flags must outlive the
  // logger.
  if (flags_ == nullptr) base::Fatal("ylog::Logger: no logging flags");
}

base::Error Logger::Configure(std::vector<LoggingOpts> options) const {
  base::MutexLock l(&mu_);
  bool override_prior = false;
  // A separate first pass, so that the override counts wherever it stands in the list. If it is
  // given more than once, the last one decides.
  for (const LoggingOpts& o : options) {
    if (const auto* v = std::get_if<OverridePriorConfiguration>(&o)) override_prior = v->value;
  }
  // Refused before any option is applied, so a rejected call changes nothing.
  if (configured_ && !override_prior) return ErrConfigured();
  for (const LoggingOpts& o : options) {
    // Options are applied in list order, so of two with the same type the later one wins.
    std::visit(
        [this](const auto& v) REQUIRES(mu_) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, AlsoLogToStderr>) {
            log_->SetAlsoLogToStderr(v.value);
          } else if constexpr (std::is_same_v<T, Level>) {
            log_->SetV(v);
          } else if constexpr (std::is_same_v<T, ylog::LogDir>) {
            // A copy is kept because LogDir answers from it.
            log_dir_ = v.value;
            log_->SetLogDir(v.value);
          } else if constexpr (std::is_same_v<T, LogToStderr>) {
            log_->SetLogToStderr(v.value);
          } else if constexpr (std::is_same_v<T, MaxStackBufSize>) {
            // A size at or below tierlog's starting buffer is ignored without an error, and the
            // earlier limit stays. An accepted one is stored twice, since DoInfoStack trims its
            // dumps by the logger's own copy.
            if (v.value > tierlog::kStackBufStart) {
              max_stack_buf_size_.store(v.value);
              log_->SetMaxStackBufSize(v.value);
            }
          } else if constexpr (std::is_same_v<T, ModuleSpec>) {
            log_->SetVModule(v);
          } else if constexpr (std::is_same_v<T, FilepathSpec>) {
            log_->SetVFilepath(v);
          } else if constexpr (std::is_same_v<T, StderrThreshold>) {
            log_->SetStderrThreshold(v);
          } else if constexpr (std::is_same_v<T, TraceLocation>) {
            log_->SetTraceLocation(v);
          } else if constexpr (std::is_same_v<T, AutoFlush>) {
            auto_flush_.store(v.value);
          } else {
            // An option type added without a branch of its own fails to compile here instead of
            // being ignored.
            static_assert(std::is_same_v<T, OverridePriorConfiguration>);
          }
        },
        o);
  }
  // Set even for an empty list, so a call without options also uses up the one unforced
  // configuration.
  configured_ = true;
  return {};
}

base::Error Logger::ConfigureFromFlags() const { return Configure(flags_->Options()); }

std::map<std::string, std::string> Logger::ExplicitlySetFlags() const {
  return flags_->ExplicitlySet();
}

std::string Logger::LogDir() const {
  {
    base::MutexLock l(&mu_);
    // An empty directory means none was configured. The inner block releases the lock before the
    // fallback is looked up.
    if (!log_dir_.empty()) return log_dir_;
  }
  return tierlog::SystemTempDir();
}

mgr::LogStats Logger::Stats() const {
  tierlog::Stats s = log_->GetStats();
  return mgr::LogStats{{s.Info.Lines(), s.Info.Bytes()}, {s.Error.Lines(), s.Error.Bytes()}};
}

void Logger::maybeFlush() const {
  if (auto_flush_.load()) log_->Flush();
}

std::shared_ptr<const y42::logging::InfoLog> Logger::infoLogFor(bool enabled) const {
  // The caller gets shared ownership, so the logger stays alive as long as the returned pointer
  // does. Neither branch returns null, so callers can log through the result without a check.
  if (enabled) return shared_from_this();
  return DiscardInfo();
}

void Logger::DoError(const Site& site, base::FmtArgs args) const {
  log_->Print(tierlog::kError, args, site);
  maybeFlush();
}

void Logger::DoErrorDepth(const Site& site, int depth, base::FmtArgs args) const {
  log_->PrintDepth(tierlog::kError, depth, args, site);
  maybeFlush();
}

void Logger::DoErrorf(const Site& site, std::string_view format, base::FmtArgs args) const {
  log_->Printf(tierlog::kError, format, args, site);
  maybeFlush();
}

// Unlike in the panic calls below, nothing follows the print: what happens after a fatal record is
// left to tierlog.
void Logger::DoFatal(const Site& site, base::FmtArgs args) const {
  log_->Print(tierlog::kFatal, args, site);
}

void Logger::DoFatalDepth(const Site& site, int depth, base::FmtArgs args) const {
  log_->PrintDepth(tierlog::kFatal, depth, args, site);
}

void Logger::DoFatalf(const Site& site, std::string_view format, base::FmtArgs args) const {
  log_->Printf(tierlog::kFatal, format, args, site);
}

// Flushes whatever the auto flush setting is.
void Logger::DoFlushLog() const { log_->Flush(); }

void Logger::DoInfo(const Site& site, base::FmtArgs args) const {
  log_->Print(tierlog::kInfo, args, site);
  maybeFlush();
}

void Logger::DoInfoDepth(const Site& site, int depth, base::FmtArgs args) const {
  log_->PrintDepth(tierlog::kInfo, depth, args, site);
  maybeFlush();
}

void Logger::DoInfoStack(const Site& site, bool all) const {
  // The full dump is collected first and then cut to the configured size, so the limit bounds what
  // is logged, not what is gathered.
  std::string dump = tierlog::FitStackDump(all ? base::AllStacksText() : base::CurrentStackText(),
                                           max_stack_buf_size_.load());
  // Passed as an argument and not as the format, so a percent sign in a stack frame is printed as
  // it stands.
  log_->Printf(tierlog::kInfo, "%s", base::MakeFmtArgs(dump), site);
  maybeFlush();
}

void Logger::DoInfof(const Site& site, std::string_view format, base::FmtArgs args) const {
  log_->Printf(tierlog::kInfo, format, args, site);
  maybeFlush();
}

void Logger::DoPanic(const Site& site, base::FmtArgs args) const {
  // Recorded at error level, and flushed if so configured, before base::Fatal is given the same
  // message. The arguments are therefore formatted twice.
  log_->Print(tierlog::kError, args, site);
  maybeFlush();
  base::Fatal(base::SprintArgs(args));
}

void Logger::DoPanicDepth(const Site& site, int depth, base::FmtArgs args) const {
  log_->PrintDepth(tierlog::kError, depth, args, site);
  maybeFlush();
  base::Fatal(base::SprintArgs(args));
}

void Logger::DoPanicf(const Site& site, std::string_view format, base::FmtArgs args) const {
  log_->Printf(tierlog::kError, format, args, site);
  maybeFlush();
  base::Fatal(base::SprintfArgs(format, args));
}

// The site is needed as well as the level, because vmodule and vpath can set a different level for
// single source files.
bool Logger::DoV(const Site& site, int level) const { return log_->V(tierlog::Level(level), site); }

bool Logger::DoVDepth(const Site& site, int depth, int level) const {
  return log_->VDepth(depth, tierlog::Level(level), site);
}

std::shared_ptr<const y42::logging::InfoLog> Logger::DoVI(const Site& site, int level) const {
  return infoLogFor(log_->V(tierlog::Level(level), site));
}

std::shared_ptr<const y42::logging::InfoLog> Logger::DoVIDepth(const Site& site, int depth,
                                                               int level) const {
  return infoLogFor(log_->VDepth(depth, tierlog::Level(level), site));
}

// The initializer runs once, even with several threads calling. The logger starts out
// unconfigured, so the first Configure call on it succeeds without an override.
const std::shared_ptr<Logger>& Log() {
  static const std::shared_ptr<Logger>* const log = [] {
    Init();
    return new std::shared_ptr<Logger>(Logger::New("ylog", &ProcessFlags()));
  }();
  return *log;
}

std::shared_ptr<const y42::logging::InfoLog> VI(int level, Site site) {
  return Log()->DoVI(site, level);
}

}  // namespace x::lib::ylog
