// Resolve through the namespace client against fake mount tables: a name
// answered from the resolution cache, and the same name with the cache off
// (two "ResolveStep" calls to the fake per resolution). Glob of "***" over a
// root table mounting 10 tables of 20 leaf servers each: 210 replies, 11
// "__Glob" calls, one thread per table asked.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/naming/namespace/namespace_testutil.h"
#include "y42/context/context.h"
#include "y42/runtime.h"

namespace {

namespace ns = ::x::ref::runtime::internal::naming::namespace_;

void runResolve(benchmark::State& state, bool cached) {
  ns::Init();
  base::FakeClock clock;
  auto fake = std::make_shared<ns::testing::FakeMountTables>(&clock);
  fake->MarkRoot("/mt0");
  fake->Mount("/mt0", "a", {"/mt1"}, true);
  fake->Mount("/mt1", "b", {"/srv"}, false);
  auto [root, cancel] = y42::context::RootContext();
  y42::context::Ptr ctx = y42::WithClient(root, fake);
  std::shared_ptr<ns::Namespace> n = *ns::Namespace::New({"/mt0"}, &clock);
  if (!cached) n->CacheCtl({std::make_shared<y42::naming::DisableCache>(true)});
  if (!n->Resolve(ctx, "a/b/c", {}).ok()) state.SkipWithError("resolve failed");
  for (auto _ : state) {
    auto e = n->Resolve(ctx, "a/b/c", {});
    benchmark::DoNotOptimize(e);
    // The fake's record of calls would grow without bound.
    if (!cached) fake->ClearCalls();
  }
  cancel();
}

void BM_ResolveCacheHit(benchmark::State& state) { runResolve(state, true); }
void BM_ResolveCacheMiss(benchmark::State& state) { runResolve(state, false); }
BENCHMARK(BM_ResolveCacheHit);
BENCHMARK(BM_ResolveCacheMiss);

void BM_GlobTree(benchmark::State& state) {
  ns::Init();
  base::FakeClock clock;
  auto fake = std::make_shared<ns::testing::FakeMountTables>(&clock);
  for (int t = 1; t <= 10; ++t) {
    std::string table = "/mt" + std::to_string(t);
    fake->Mount("/mt0", "t" + std::to_string(t), {table}, true);
    for (int i = 0; i < 20; ++i) fake->Mount(table, "s" + std::to_string(i), {"/srv"}, false);
  }
  auto [root, cancel] = y42::context::RootContext();
  y42::context::Ptr ctx = y42::WithClient(root, fake);
  std::shared_ptr<ns::Namespace> n = *ns::Namespace::New({"/mt0"}, &clock);
  int64_t replies = 0;
  for (auto _ : state) {
    auto ch = n->Glob(ctx, "***", {});
    if (!ch.ok()) {
      state.SkipWithError("glob failed");
      break;
    }
    while (ch->Recv()) ++replies;
    fake->ClearCalls();
  }
  state.counters["replies"] =
      benchmark::Counter(double(replies), benchmark::Counter::kAvgIterations);
  cancel();
}
BENCHMARK(BM_GlobTree)->UseRealTime();

}  // namespace
