// Tracing costs on the common path: spans of traces that are not collected
// (sample rate 0, no pattern), and of a collected trace for comparison.
#include <benchmark/benchmark.h>

#include "x/ref/lib/flags/ytrace_flags.h"
#include "x/ref/runtime/internal/ytrace/ytrace.h"
#include "y42/context/context.h"
#include "y42/ytrace/ytrace.h"

namespace {

namespace context = y42::context;
namespace yt = y42::ytrace;
namespace rt = x::ref::runtime::internal::ytrace;

// A context under a new trace, with tracing installed at sample rate 0.
context::Ptr Traced(context::CancelFunc* cancel, bool collect) {
  auto [root, c] = context::RootContext();
  *cancel = c;
  x::ref::lib::flags::YtraceFlags opts{0, false, 1024, 0, ""};
  context::Ptr ctx = *rt::Init(root, opts);
  auto [tctx, span] = yt::WithNewTrace(ctx);
  if (collect) yt::GetStore(tctx)->ForceCollect(span->Trace(), 0);
  return tctx;
}

// Starting and finishing a child span: one identifier, one clock reading,
// the store's look-ups, and the derived context.
void BM_StartFinishSpan(benchmark::State& state) {
  context::CancelFunc cancel;
  context::Ptr ctx = Traced(&cancel, state.range(0) != 0);
  for (auto _ : state) {
    auto [child_ctx, span] = yt::WithNewSpan(ctx, "Get");
    span->Finish();
    benchmark::DoNotOptimize(child_ctx);
  }
  cancel();
}
BENCHMARK(BM_StartFinishSpan)->ArgName("collected")->Arg(0)->Arg(1);

// An annotation of a span whose trace is not collected.
void BM_AnnotateUncollected(benchmark::State& state) {
  context::CancelFunc cancel;
  context::Ptr ctx = Traced(&cancel, false);
  yt::SpanPtr span = yt::GetSpan(ctx);
  for (auto _ : state) span->Annotate("reading a row");
  cancel();
}
BENCHMARK(BM_AnnotateUncollected);

}  // namespace
