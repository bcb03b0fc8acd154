// API-call logging: the entry into and the return from a public operation,
// logged at verbosity level 1.
//
//   base::Error Namespace::Resolve(const context::Ptr& ctx, std::string_view name) {
//     auto done = apilog::LogCall(ctx, name);   // call[ns.Namespace::Resolve @B]: args:[a/b]
//     ...
//     done(ctx);                                // return[ns.Namespace::Resolve @B]
//   }
//
// The call line and its return line carry the same caller location (the
// calling function, led by the last element of its module path) and the same
// invocation identifier ("@" and a counter in base 62, least significant
// digit first), so that a reader pairs them even when calls interleave. Both
// lines name as their source location the code that called LogCall (or the
// return logger). When level 1 is off for the logger of the call, LogCall
// costs one level query and returns a return logger that does nothing; the
// counter does not advance.
//
// The logger of a call is the context given, or the process logger for a
// null context. The return logger logs to the logger of the context it is
// given, which may differ from the call's. Return values that are pointers
// print as what they point to ("<nil>" when null), as %v prints them.
#ifndef X_REF_LIB_APILOG_APILOG_H_
#define X_REF_LIB_APILOG_APILOG_H_

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "y42/context/context_fwd.h"

namespace x::ref::lib::apilog {

// The context (or null) given to LogCall, LogCallf or a return logger, with
// the site of that call.
class SitedContext {
 public:
  template <typename C>
  requires std::convertible_to<const C&, y42::context::Ptr> SitedContext(
      const C& ctx,  // NOLINT: implicit by design
      std::source_location site = std::source_location::current())
      : ctx_(ctx), site_(site) {}
  const y42::context::Ptr& ctx() const { return ctx_; }
  const std::source_location& site() const { return site_; }

 private:
  y42::context::Ptr ctx_;
  std::source_location site_;
};

namespace internal {

// What a return logger remembers of its call.
struct callState {
  std::string location;
  std::string id;
};

// The invocation identifier of the n-th logged call.
std::string invocationId(uint64_t n);

// The caller location made from a resolved function name and its source
// path: the last directory of the path, a dot, and the function's qualified
// name from that module's namespace on.
std::string callerLocation(std::string_view function, std::string_view file);

// The workers behind the templates below. Each is called directly from the
// public template, so the code that called the template is two frames up.
std::shared_ptr<const callState> logCall(const SitedContext& ctx, base::FmtArgs args);
std::shared_ptr<const callState> logCallf(const SitedContext& ctx, std::string_view format,
                                          base::FmtArgs args);
void logReturn(const callState& state, const SitedContext& ctx, base::FmtArgs results);
void logReturnf(const callState& state, const SitedContext& ctx, std::string_view format,
                base::FmtArgs results);

}  // namespace internal

// The return logger of LogCall: call it with the operation's context (or
// null) and its results, if any, on every path out of the operation. Calling
// it again writes the line again.
class ReturnLogger {
 public:
  ReturnLogger() = default;
  explicit ReturnLogger(std::shared_ptr<const internal::callState> s) : state_(std::move(s)) {}

  template <typename... Results>
  void operator()(SitedContext ctx, const Results&... results) const {
    if (state_ == nullptr) return;
    auto a = base::MakeFmtArgs(results...);
    internal::logReturn(*state_, ctx, a);
  }

  // False for the return logger of a call that was not logged.
  bool enabled() const { return state_ != nullptr; }

 private:
  std::shared_ptr<const internal::callState> state_;
};

// The return logger of LogCallf: called with a context, a format and results.
class ReturnLoggerf {
 public:
  ReturnLoggerf() = default;
  explicit ReturnLoggerf(std::shared_ptr<const internal::callState> s) : state_(std::move(s)) {}

  template <typename... Results>
  void operator()(SitedContext ctx, std::string_view format, const Results&... results) const {
    if (state_ == nullptr) return;
    auto a = base::MakeFmtArgs(results...);
    internal::logReturnf(*state_, ctx, format, a);
  }

  bool enabled() const { return state_ != nullptr; }

 private:
  std::shared_ptr<const internal::callState> state_;
};

// Writes "call[L I]: args:[a b]" ("call[L I]" without arguments).
template <typename... Args>
[[nodiscard]] ReturnLogger LogCall(SitedContext ctx, const Args&... args) {
  auto a = base::MakeFmtArgs(args...);
  return ReturnLogger(internal::logCall(ctx, a));
}

// Writes "call[L I]: <formatted text>".
template <typename... Args>
[[nodiscard]] ReturnLoggerf LogCallf(SitedContext ctx, std::string_view format,
                                     const Args&... args) {
  auto a = base::MakeFmtArgs(args...);
  return ReturnLoggerf(internal::logCallf(ctx, format, a));
}

}  // namespace x::ref::lib::apilog

#endif  // X_REF_LIB_APILOG_APILOG_H_
