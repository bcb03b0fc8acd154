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
// decide per call site, so implementations find the caller by capturing the
// stack (base::CaptureStack) and skipping a fixed number of frames. The build
// keeps frame pointers and forbids sibling calls, and every public entry point
// below is [[gnu::noinline]], so the counts are exact:
//
//   * Application code calls the public, non-virtual operations (Info,
//     InfoDepth, V, VI, ...). Each is one frame that calls the matching
//     virtual Do* operation once, directly.
//   * Inside a Do* operation, number the frames from its own: frame 0 is the
//     Do* operation, frame 1 its direct caller (the public operation), frame 2
//     the code that called the public operation. An operation with a depth
//     argument d names frame d + 2; an operation without one names frame 2
//     (as if d were 0). Called from the Do* operation itself,
//     base::CaptureStack(d + 1, n) starts with that call site and
//     base::CallerFrame(d + 1) resolves it (a helper called by the Do*
//     operation adds its own frames).
//   * A logger that forwards to another (the request context does) calls the
//     other's Do* operation directly from its own Do* operation and adds 1 to
//     the depth: the forwarding Do* then plays the role of the public
//     operation, and the depth keeps meaning "frames above the caller of the
//     public operation". So `ctx->Info(x)` reaches the process logger as
//     DoInfoDepth(1, x), which names the code that called ctx->Info.
//   * Do* operations must not be called from anywhere else, and overrides
//     that capture the stack are [[gnu::noinline]] themselves so that no
//     speculative devirtualisation folds them into the public frame.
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

#include <memory>
#include <string_view>

#include "base/fmt.h"

namespace y42::logging {

// The info logger returned by VI and VIDepth: the four informational
// operations of Logger, with the same contracts and the same depth rules.
class InfoLog {
 public:
  virtual ~InfoLog() = default;

  // Public operations (see "Call sites and depth" above).
  template <typename... Args>
  [[gnu::noinline]] void Info(const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoInfo(a);
  }
  template <typename... Args>
  [[gnu::noinline]] void InfoDepth(int depth, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoInfoDepth(depth, a);
  }
  // A dump of the current thread's stack (all false) or of every thread's.
  [[gnu::noinline]] void InfoStack(bool all) const { DoInfoStack(all); }
  template <typename... Args>
  [[gnu::noinline]] void Infof(std::string_view format, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoInfof(format, a);
  }

  // Implementation operations, in slot order. Called only by the public
  // operations above or by a forwarding logger's Do* operation.
  virtual void DoInfo(base::FmtArgs args) const = 0;
  virtual void DoInfoDepth(int depth, base::FmtArgs args) const = 0;
  virtual void DoInfoStack(bool all) const = 0;
  virtual void DoInfof(std::string_view format, base::FmtArgs args) const = 0;
};

// The logging interface. Levels and depths are signed integers.
class Logger : public InfoLog {
 public:
  // Log at ERROR.
  template <typename... Args>
  [[gnu::noinline]] void Error(const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoError(a);
  }
  template <typename... Args>
  [[gnu::noinline]] void ErrorDepth(int depth, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoErrorDepth(depth, a);
  }
  template <typename... Args>
  [[gnu::noinline]] void Errorf(std::string_view format, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoErrorf(format, a);
  }

  // Log at FATAL; the process then ends (not with Discard).
  template <typename... Args>
  [[gnu::noinline]] void Fatal(const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoFatal(a);
  }
  template <typename... Args>
  [[gnu::noinline]] void FatalDepth(int depth, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoFatalDepth(depth, a);
  }
  template <typename... Args>
  [[gnu::noinline]] void Fatalf(std::string_view format, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoFatalf(format, a);
  }

  // Flush buffered output.
  [[gnu::noinline]] void FlushLog() const { DoFlushLog(); }

  // Info, InfoDepth, InfoStack and Infof come from InfoLog.

  // Log at ERROR, then stop the process with the text (not with Discard).
  template <typename... Args>
  [[gnu::noinline]] void Panic(const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoPanic(a);
  }
  template <typename... Args>
  [[gnu::noinline]] void PanicDepth(int depth, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoPanicDepth(depth, a);
  }
  template <typename... Args>
  [[gnu::noinline]] void Panicf(std::string_view format, const Args&... args) const {
    auto a = base::MakeFmtArgs(args...);
    DoPanicf(format, a);
  }

  // Whether verbose logging at `level` is enabled for the caller's call site
  // (V) or for the call site `depth` frames above the caller (VDepth).
  [[gnu::noinline]] bool V(int level) const { return DoV(level); }
  [[gnu::noinline]] bool VDepth(int depth, int level) const { return DoVDepth(depth, level); }

  // An info logger that logs when V(level) holds for the caller's call site
  // and discards otherwise. Never null.
  [[gnu::noinline]] std::shared_ptr<const InfoLog> VI(int level) const { return DoVI(level); }
  [[gnu::noinline]] std::shared_ptr<const InfoLog> VIDepth(int depth, int level) const {
    return DoVIDepth(depth, level);
  }

  // Implementation operations in the slot order of the interface (1 to 18).
  // Called only by the public operations or by a forwarding logger.
  virtual void DoError(base::FmtArgs args) const = 0;                                // 1
  virtual void DoErrorDepth(int depth, base::FmtArgs args) const = 0;                // 2
  virtual void DoErrorf(std::string_view format, base::FmtArgs args) const = 0;      // 3
  virtual void DoFatal(base::FmtArgs args) const = 0;                                // 4
  virtual void DoFatalDepth(int depth, base::FmtArgs args) const = 0;                // 5
  virtual void DoFatalf(std::string_view format, base::FmtArgs args) const = 0;      // 6
  virtual void DoFlushLog() const = 0;                                               // 7
  void DoInfo(base::FmtArgs args) const override = 0;                                // 8
  void DoInfoDepth(int depth, base::FmtArgs args) const override = 0;                // 9
  void DoInfoStack(bool all) const override = 0;                                     // 10
  void DoInfof(std::string_view format, base::FmtArgs args) const override = 0;      // 11
  virtual void DoPanic(base::FmtArgs args) const = 0;                                // 12
  virtual void DoPanicDepth(int depth, base::FmtArgs args) const = 0;                // 13
  virtual void DoPanicf(std::string_view format, base::FmtArgs args) const = 0;      // 14
  virtual bool DoV(int level) const = 0;                                             // 15
  virtual bool DoVDepth(int depth, int level) const = 0;                             // 16
  virtual std::shared_ptr<const InfoLog> DoVI(int level) const = 0;                  // 17
  virtual std::shared_ptr<const InfoLog> DoVIDepth(int depth, int level) const = 0;  // 18
};

// A logger that does nothing: every operation is empty, V and VDepth answer
// false, VI and VIDepth return Discard(). A base for loggers that handle only
// some operations.
class DiscardingLogger : public Logger {
 public:
  void DoError(base::FmtArgs) const override {}
  void DoErrorDepth(int, base::FmtArgs) const override {}
  void DoErrorf(std::string_view, base::FmtArgs) const override {}
  void DoFatal(base::FmtArgs) const override {}
  void DoFatalDepth(int, base::FmtArgs) const override {}
  void DoFatalf(std::string_view, base::FmtArgs) const override {}
  void DoFlushLog() const override {}
  void DoInfo(base::FmtArgs) const override {}
  void DoInfoDepth(int, base::FmtArgs) const override {}
  void DoInfoStack(bool) const override {}
  void DoInfof(std::string_view, base::FmtArgs) const override {}
  void DoPanic(base::FmtArgs) const override {}
  void DoPanicDepth(int, base::FmtArgs) const override {}
  void DoPanicf(std::string_view, base::FmtArgs) const override {}
  bool DoV(int) const override { return false; }
  bool DoVDepth(int, int) const override { return false; }
  std::shared_ptr<const InfoLog> DoVI(int) const override;
  std::shared_ptr<const InfoLog> DoVIDepth(int, int) const override;
};

// The discarding logger, made once and shared by every root context: every
// operation does nothing (Fatal does not end the process, Panic raises
// nothing), V and VDepth answer false, VI and VIDepth return the discarding
// logger itself.
const std::shared_ptr<const Logger>& Discard();

}  // namespace y42::logging

#endif  // Y42_LOGGING_LOGGER_H_
