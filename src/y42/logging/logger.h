// y42::logging::Logger: the logging interface the rest of the system programs
// against. The process logger, the request context and the discarding logger
// implement it.
//
//   ctx->Infof("opened %q in %v", name, elapsed);
//   if (log->V(2)) log->Info("details", n);
//   log->VI(3)->Info("only at level 3");
//
// Operands of any type travel as base::FmtArgs. Unformatted operands are
// written in their default text forms with a blank between two neighbours
// when neither is a string (base::SprintArgs); the formatted forms use
// base::SprintfArgs.
//
// Call sites and depth
// --------------------
// A log line names a call site (source file and line) and verbosity filters
// decide per call site. The site is the compiler's: every public operation
// takes the std::source_location of its call (through the Sited* first
// parameters below, or a defaulted last parameter) and hands it to the
// matching virtual Do* operation, which receives it as its first argument.
// Nothing is looked up in the debug information, which would cost seconds
// and hundreds of megabytes at the first line.
//
//   * Application code calls the public, non-virtual operations (Info,
//     InfoDepth, V, VI, ...); each calls its Do* operation once.
//   * A logger that forwards to another (the request context does) passes the
//     site and the depth on unchanged.
//   * A helper that logs on behalf of its own caller takes that caller's
//     std::source_location (a defaulted parameter) and calls the Do*
//     operation with it.
//   * The Depth forms name the site `depth` frames above the caller. The
//     compiler knows only the call itself: depth 0 (or less) names it, and a
//     greater depth names the unknown site (std::source_location{}, shown as
//     "???" line 1), for which V answers false.
//
// Fatal and Panic
// ---------------
// Fatal logs at FATAL and the implementation ends the process. Panic logs at
// ERROR and then raises a failure carrying the text; nothing may be raised
// across module boundaries here, so an implementation raises it by stopping
// the process through base::Fatal with the text. Discard's Fatal and Panic do
// nothing and return.
//
// Every implementation may be called from any number of threads at once. All
// operations are const: a logger's configuration is not changed by logging
// through it, and contexts (which are loggers) are shared as const objects.
#ifndef Y42_LOGGING_LOGGER_H_
#define Y42_LOGGING_LOGGER_H_

#include <array>
#include <concepts>
#include <memory>
#include <source_location>
#include <string_view>

#include "base/fmt.h"

namespace y42::logging {

using Site = std::source_location;

// The first operand of an unformatted operation, with the site of the call
// it is passed to.
class SitedArg {
 public:
  template <base::fmt_internal::NotFmtArg T>
  SitedArg(const T& v, Site site = Site::current()) noexcept  // NOLINT: implicit by design
      : arg_(v), site_(site) {}
  const base::FmtArg& arg() const { return arg_; }
  const Site& site() const { return site_; }

 private:
  base::FmtArg arg_;
  Site site_;
};

// The format of a formatted operation, with the site of the call.
class SitedFormat {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> SitedFormat(
      const S& format, Site site = Site::current())  // NOLINT: implicit by design
      : format_(format), site_(site) {}
  std::string_view format() const { return format_; }
  const Site& site() const { return site_; }

 private:
  std::string_view format_;
  Site site_;
};

// The depth of a Depth operation, with the site of the call.
class SitedDepth {
 public:
  template <std::integral I>
  SitedDepth(I depth, Site site = Site::current())  // NOLINT: implicit by design
      : depth_(static_cast<int>(depth)), site_(site) {}
  int depth() const { return depth_; }
  const Site& site() const { return site_; }

 private:
  int depth_;
  Site site_;
};

// The site that a Depth operation names: the call's own at depth 0, else the
// unknown site (see "Call sites and depth").
inline Site SiteAtDepth(const Site& site, int depth) { return depth <= 0 ? site : Site(); }

namespace internal {
template <typename... Args>
std::array<base::FmtArg, 1 + sizeof...(Args)> Operands(const SitedArg& first, const Args&... rest) {
  return {first.arg(), base::FmtArg(rest)...};
}
}  // namespace internal

// The info logger returned by VI and VIDepth: the four informational
// operations of Logger, with the same contracts and the same depth rules.
class InfoLog {
 public:
  virtual ~InfoLog() = default;

  // Public operations (see "Call sites and depth" above).
  template <typename... Args>
  void Info(SitedArg first, const Args&... rest) const {
    auto a = internal::Operands(first, rest...);
    DoInfo(first.site(), a);
  }
  void Info(Site site = Site::current()) const { DoInfo(site, {}); }
  template <typename... Args>
  void InfoDepth(SitedDepth depth, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoInfoDepth(depth.site(), depth.depth(), a);
  }
  // A dump of the current thread's stack (all false) or of every thread's.
  void InfoStack(bool all, Site site = Site::current()) const { DoInfoStack(site, all); }
  template <typename... Args>
  void Infof(SitedFormat format, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoInfof(format.site(), format.format(), a);
  }

  // Implementation operations, in slot order. Called only by the public
  // operations above or by a forwarding logger's Do* operation.
  virtual void DoInfo(const Site& site, base::FmtArgs args) const = 0;
  virtual void DoInfoDepth(const Site& site, int depth, base::FmtArgs args) const = 0;
  virtual void DoInfoStack(const Site& site, bool all) const = 0;
  virtual void DoInfof(const Site& site, std::string_view format, base::FmtArgs args) const = 0;
};

// The logging interface. Levels and depths are signed integers.
class Logger : public InfoLog {
 public:
  // Log at ERROR.
  template <typename... Args>
  void Error(SitedArg first, const Args&... rest) const {
    auto a = internal::Operands(first, rest...);
    DoError(first.site(), a);
  }
  void Error(Site site = Site::current()) const { DoError(site, {}); }
  template <typename... Args>
  void ErrorDepth(SitedDepth depth, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoErrorDepth(depth.site(), depth.depth(), a);
  }
  template <typename... Args>
  void Errorf(SitedFormat format, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoErrorf(format.site(), format.format(), a);
  }

  // Log at FATAL; the process then ends (not with Discard).
  template <typename... Args>
  void Fatal(SitedArg first, const Args&... rest) const {
    auto a = internal::Operands(first, rest...);
    DoFatal(first.site(), a);
  }
  void Fatal(Site site = Site::current()) const { DoFatal(site, {}); }
  template <typename... Args>
  void FatalDepth(SitedDepth depth, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoFatalDepth(depth.site(), depth.depth(), a);
  }
  template <typename... Args>
  void Fatalf(SitedFormat format, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoFatalf(format.site(), format.format(), a);
  }

  // Flush buffered output.
  void FlushLog() const { DoFlushLog(); }

  // Info, InfoDepth, InfoStack and Infof come from InfoLog.

  // Log at ERROR, then stop the process with the text (not with Discard).
  template <typename... Args>
  void Panic(SitedArg first, const Args&... rest) const {
    auto a = internal::Operands(first, rest...);
    DoPanic(first.site(), a);
  }
  void Panic(Site site = Site::current()) const { DoPanic(site, {}); }
  template <typename... Args>
  void PanicDepth(SitedDepth depth, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoPanicDepth(depth.site(), depth.depth(), a);
  }
  template <typename... Args>
  void Panicf(SitedFormat format, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoPanicf(format.site(), format.format(), a);
  }

  // Whether verbose logging at `level` is enabled for the caller's call site
  // (V) or for the call site `depth` frames above the caller (VDepth).
  bool V(int level, Site site = Site::current()) const { return DoV(site, level); }
  bool VDepth(int depth, int level, Site site = Site::current()) const {
    return DoVDepth(site, depth, level);
  }

  // An info logger that logs when V(level) holds for the caller's call site
  // and discards otherwise. Never null.
  std::shared_ptr<const InfoLog> VI(int level, Site site = Site::current()) const {
    return DoVI(site, level);
  }
  std::shared_ptr<const InfoLog> VIDepth(int depth, int level, Site site = Site::current()) const {
    return DoVIDepth(site, depth, level);
  }

  // Implementation operations in the slot order of the interface (1 to 18).
  // Called only by the public operations or by a forwarding logger.
  virtual void DoError(const Site& site, base::FmtArgs args) const = 0;                  // 1
  virtual void DoErrorDepth(const Site& site, int depth, base::FmtArgs args) const = 0;  // 2
  virtual void DoErrorf(const Site& site, std::string_view format,
                        base::FmtArgs args) const = 0;                                   // 3
  virtual void DoFatal(const Site& site, base::FmtArgs args) const = 0;                  // 4
  virtual void DoFatalDepth(const Site& site, int depth, base::FmtArgs args) const = 0;  // 5
  virtual void DoFatalf(const Site& site, std::string_view format,
                        base::FmtArgs args) const = 0;                                   // 6
  virtual void DoFlushLog() const = 0;                                                   // 7
  void DoInfo(const Site& site, base::FmtArgs args) const override = 0;                  // 8
  void DoInfoDepth(const Site& site, int depth, base::FmtArgs args) const override = 0;  // 9
  void DoInfoStack(const Site& site, bool all) const override = 0;                       // 10
  void DoInfof(const Site& site, std::string_view format,
               base::FmtArgs args) const override = 0;                                   // 11
  virtual void DoPanic(const Site& site, base::FmtArgs args) const = 0;                  // 12
  virtual void DoPanicDepth(const Site& site, int depth, base::FmtArgs args) const = 0;  // 13
  virtual void DoPanicf(const Site& site, std::string_view format,
                        base::FmtArgs args) const = 0;                                 // 14
  virtual bool DoV(const Site& site, int level) const = 0;                             // 15
  virtual bool DoVDepth(const Site& site, int depth, int level) const = 0;             // 16
  virtual std::shared_ptr<const InfoLog> DoVI(const Site& site, int level) const = 0;  // 17
  virtual std::shared_ptr<const InfoLog> DoVIDepth(const Site& site, int depth,
                                                   int level) const = 0;  // 18
};

// A logger that does nothing: every operation is empty, V and VDepth answer
// false, VI and VIDepth return Discard(). A base for loggers that handle only
// some operations.
class DiscardingLogger : public Logger {
 public:
  void DoError(const Site&, base::FmtArgs) const override {}
  void DoErrorDepth(const Site&, int, base::FmtArgs) const override {}
  void DoErrorf(const Site&, std::string_view, base::FmtArgs) const override {}
  void DoFatal(const Site&, base::FmtArgs) const override {}
  void DoFatalDepth(const Site&, int, base::FmtArgs) const override {}
  void DoFatalf(const Site&, std::string_view, base::FmtArgs) const override {}
  void DoFlushLog() const override {}
  void DoInfo(const Site&, base::FmtArgs) const override {}
  void DoInfoDepth(const Site&, int, base::FmtArgs) const override {}
  void DoInfoStack(const Site&, bool) const override {}
  void DoInfof(const Site&, std::string_view, base::FmtArgs) const override {}
  void DoPanic(const Site&, base::FmtArgs) const override {}
  void DoPanicDepth(const Site&, int, base::FmtArgs) const override {}
  void DoPanicf(const Site&, std::string_view, base::FmtArgs) const override {}
  bool DoV(const Site&, int) const override { return false; }
  bool DoVDepth(const Site&, int, int) const override { return false; }
  std::shared_ptr<const InfoLog> DoVI(const Site&, int) const override;
  std::shared_ptr<const InfoLog> DoVIDepth(const Site&, int, int) const override;
};

// The discarding logger, made once and shared by every root context: every
// operation does nothing (Fatal does not end the process, Panic raises
// nothing), V and VDepth answer false, VI and VIDepth return the discarding
// logger itself.
const std::shared_ptr<const Logger>& Discard();

}  // namespace y42::logging

#endif  // Y42_LOGGING_LOGGER_H_
