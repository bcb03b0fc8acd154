// The runtime's tracing: Init installs a trace manager and a trace store on
// a context; the manager makes the spans of y42::ytrace's With* functions;
// YTraceLogger, installed as a context logger, turns log lines written
// through a traced context into annotations of its current span.
//
//   base::Result<context::Ptr> traced = ytrace::Init(root, flags);
//   if (!traced.ok()) return traced.error();
//   auto [ctx, span] = y42::ytrace::WithNewTrace(*traced);
//   ctx = context::WithContextLogger(ctx, std::make_shared<ytrace::YTraceLogger>());
//   ctx->Infof("served %d rows", n);   // also an annotation of the span
//
// A context holds the store and its current span under this module's
// private key; contexts are immutable, so the contexts that carry spans can
// be handed between threads. Spans are immutable; what they record goes
// through the store's lock (store.h). The manager and the logger keep no
// state.
#ifndef X_REF_RUNTIME_INTERNAL_YTRACE_YTRACE_H_
#define X_REF_RUNTIME_INTERNAL_YTRACE_YTRACE_H_

#include <memory>

#include "base/fmt.h"
#include "base/result.h"
#include "x/ref/lib/flags/ytrace_flags.h"
#include "x/ref/runtime/internal/ytrace/span.h"
#include "x/ref/runtime/internal/ytrace/store.h"
#include "y42/context/context.h"

namespace x::ref::runtime::internal::ytrace {

// Installs tracing: a context derived from `ctx` that holds the manager and
// a new store made from `opts` (and `options`, for tests). Fails with the
// compile error of an invalid CollectRegexp; the caller then goes on with
// the context it gave.
base::Result<y42::context::Ptr> Init(const y42::context::Ptr& ctx,
                                     const ::x::ref::lib::flags::YtraceFlags& opts,
                                     StoreOptions options = {});

// The log level of the context's trace: 0 when the context holds no store or
// no current span, else the store's level of the current span's trace (0
// when that trace is not collected).
int GetYTraceLevel(const y42::context::Ptr& ctx);

// The context logger that writes log lines into the current span's trace.
// Stateless: one object may serve every context.
class YTraceLogger final : public y42::context::ContextLogger,
                           public std::enable_shared_from_this<YTraceLogger> {
 public:
  // Annotates the current span (if any) with "<file>:<line>] <text>", the
  // base name of the logging code's file ("???" and 1 when unknown) and the
  // operands in their default forms.
  void InfoDepth(const y42::context::Ptr& ctx, const y42::logging::Site& site, int depth,
                 base::FmtArgs args) const override;
  // Annotates the current span with the stack text of this thread (or of
  // every thread), cut at 131072 bytes.
  void InfoStack(const y42::context::Ptr& ctx, bool all) const override;
  // True when the context's trace is collected at `level` or above.
  bool VDepth(const y42::context::Ptr& ctx, const y42::logging::Site& site, int depth,
              int level) const override;
  // This logger when VDepth holds, else null.
  std::shared_ptr<const y42::context::ContextLogger> VIDepth(const y42::context::Ptr& ctx,
                                                             const y42::logging::Site& site,
                                                             int depth, int level) const override;
};

namespace internal {
// The values under the module's keys, or null when absent or of another kind.
std::shared_ptr<span> getSpan(const y42::context::Ptr& ctx);
StorePtr getStore(const y42::context::Ptr& ctx);
}  // namespace internal

}  // namespace x::ref::runtime::internal::ytrace

#endif  // X_REF_RUNTIME_INTERNAL_YTRACE_YTRACE_H_
