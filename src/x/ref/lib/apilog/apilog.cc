#include "x/ref/lib/apilog/apilog.h"

#include <atomic>

#include "base/path.h"
#include "base/stack.h"
#include "x/lib/ylog/ylog.h"
#include "y42/context/context.h"

namespace x::ref::lib::apilog {
namespace internal {
namespace {

std::atomic<uint64_t> invocationCounter{0};

const y42::logging::Logger& loggerOf(const y42::context::Ptr& ctx) {
  if (ctx != nullptr) return *ctx;
  return *x::lib::ylog::Log();
}

// "[a b]": the default forms of the values separated by single blanks.
std::string ListText(base::FmtArgs values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::SprintArgs(values.subspan(i, 1));
  }
  out += ']';
  return out;
}

// A new call's state: the location of the code at `pcs` and the next
// invocation identifier.
std::shared_ptr<callState> newCall(const base::PCs& pcs) {
  auto s = std::make_shared<callState>();
  if (!pcs.empty()) {
    base::Frame f = base::ResolvePC(pcs[0]);
    if (!f.function.empty() && f.function != "?") s->location = callerLocation(f.function, f.file);
  }
  s->id = invocationId(invocationCounter.fetch_add(1, std::memory_order_relaxed) + 1);
  return s;
}

}  // namespace

std::string invocationId(uint64_t n) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id = "@";
  do {
    id += kDigits[n % 62];
    n /= 62;
  } while (n > 0);
  return id;
}

std::string callerLocation(std::string_view function, std::string_view file) {
  std::string name(function);
  // Anonymous namespaces say nothing to a reader of the log.
  static constexpr std::string_view kAnon = "(anonymous namespace)::";
  for (size_t i; (i = name.find(kAnon)) != std::string::npos;) name.erase(i, kAnon.size());

  std::string_view module = base::BaseName(base::Dir(file));
  if (module.empty()) return name;

  // The function's name from its module's namespace on.
  std::string ns = std::string(module) + "::";
  size_t at = std::string::npos;
  for (size_t i = name.find(ns); i != std::string::npos; i = name.find(ns, i + 1)) {
    if (i == 0 || (i >= 2 && name.compare(i - 2, 2, "::") == 0)) at = i;
  }
  std::string rest = at == std::string::npos ? name : name.substr(at + ns.size());
  return std::string(module) + "." + rest;
}

std::shared_ptr<const callState> logCall(const y42::context::Ptr& ctx, base::FmtArgs args) {
  const y42::logging::Logger& logger = loggerOf(ctx);
  if (!logger.V(1)) return nullptr;
  // Skip LogCall: the location is that of its caller.
  std::shared_ptr<callState> s = newCall(base::CaptureStack(1, 1));
  std::string line = "call[" + s->location + " " + s->id + "]";
  if (!args.empty()) line += ": args:" + ListText(args);
  logger.InfoDepth(2, line);
  return s;
}

std::shared_ptr<const callState> logCallf(const y42::context::Ptr& ctx, std::string_view format,
                                          base::FmtArgs args) {
  const y42::logging::Logger& logger = loggerOf(ctx);
  if (!logger.V(1)) return nullptr;
  std::shared_ptr<callState> s = newCall(base::CaptureStack(1, 1));
  logger.InfoDepth(2,
                   "call[" + s->location + " " + s->id + "]: " + base::SprintfArgs(format, args));
  return s;
}

void logReturn(const callState& state, const y42::context::Ptr& ctx, base::FmtArgs results) {
  std::string line = "return[" + state.location + " " + state.id + "]";
  if (!results.empty()) line += ": " + ListText(results);
  loggerOf(ctx).InfoDepth(2, line);
}

void logReturnf(const callState& state, const y42::context::Ptr& ctx, std::string_view format,
                base::FmtArgs results) {
  loggerOf(ctx).InfoDepth(
      2, "return[" + state.location + " " + state.id + "]: " + base::SprintfArgs(format, results));
}

}  // namespace internal
}  // namespace x::ref::lib::apilog
