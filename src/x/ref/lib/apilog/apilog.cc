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

const y42::logging::Logger& loggerOf(const SitedContext& ctx) {
  if (ctx.ctx() != nullptr) return *ctx.ctx();
  return *x::lib::ylog::Log();
}

// Writes an info line naming the given site, as the logger's InfoDepth
// would for the code that called us.
void infoAt(const SitedContext& ctx, const std::string& line) {
  loggerOf(ctx).DoInfoDepth(ctx.site(), 0, base::MakeFmtArgs(line));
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

// A new call's state: the location of the function of the call site and the
// next invocation identifier.
std::shared_ptr<callState> newCall(const std::source_location& site) {
  auto s = std::make_shared<callState>();
  std::string function = base::FunctionName(site.function_name());
  if (!function.empty()) s->location = callerLocation(function, site.file_name());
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

std::shared_ptr<const callState> logCall(const SitedContext& ctx, base::FmtArgs args) {
  if (!loggerOf(ctx).DoV(ctx.site(), 1)) return nullptr;
  std::shared_ptr<callState> s = newCall(ctx.site());
  std::string line = "call[" + s->location + " " + s->id + "]";
  if (!args.empty()) line += ": args:" + ListText(args);
  infoAt(ctx, line);
  return s;
}

std::shared_ptr<const callState> logCallf(const SitedContext& ctx, std::string_view format,
                                          base::FmtArgs args) {
  if (!loggerOf(ctx).DoV(ctx.site(), 1)) return nullptr;
  std::shared_ptr<callState> s = newCall(ctx.site());
  infoAt(ctx, "call[" + s->location + " " + s->id + "]: " + base::SprintfArgs(format, args));
  return s;
}

void logReturn(const callState& state, const SitedContext& ctx, base::FmtArgs results) {
  std::string line = "return[" + state.location + " " + state.id + "]";
  if (!results.empty()) line += ": " + ListText(results);
  infoAt(ctx, line);
}

void logReturnf(const callState& state, const SitedContext& ctx, std::string_view format,
                base::FmtArgs results) {
  infoAt(ctx,
         "return[" + state.location + " " + state.id + "]: " + base::SprintfArgs(format, results));
}

}  // namespace internal
}  // namespace x::ref::lib::apilog
