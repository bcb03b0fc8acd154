// Context value lookups walk the chain: the cost grows with its depth.
#include <benchmark/benchmark.h>

#include <string>

#include "y42/context/context.h"

namespace {

namespace context = y42::context;

struct BenchKey {
  int n;
  friend bool operator==(const BenchKey&, const BenchKey&) = default;
  std::string String() const { return "BenchKey"; }
};

// A chain of `depth` value nodes above a root context; the key sought is
// stored at the bottom, so every lookup walks the whole chain.
context::Ptr Chain(int depth, context::CancelFunc* cancel) {
  auto [ctx, c] = context::RootContext();
  *cancel = c;
  ctx = context::WithValue(ctx, base::Any(BenchKey{-1}), base::Any(std::string("found")));
  for (int i = 0; i < depth; ++i) {
    ctx = context::WithValue(ctx, base::Any(BenchKey{i}), base::Any(i));
  }
  return ctx;
}

void BM_ValueTyped(benchmark::State& state) {
  context::CancelFunc cancel;
  context::Ptr ctx = Chain(static_cast<int>(state.range(0)), &cancel);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ctx->Value(BenchKey{-1}));
  }
  cancel();
}
BENCHMARK(BM_ValueTyped)->Arg(10)->Arg(50);

void BM_ValueAny(benchmark::State& state) {
  context::CancelFunc cancel;
  context::Ptr ctx = Chain(static_cast<int>(state.range(0)), &cancel);
  const base::Any key(BenchKey{-1});
  for (auto _ : state) {
    benchmark::DoNotOptimize(ctx->Value(key));
  }
  cancel();
}
BENCHMARK(BM_ValueAny)->Arg(10)->Arg(50);

}  // namespace
