// Cost of making identified errors.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "y42/context/context.h"
#include "y42/i18n/lang_id.h"
#include "y42/yerror/yerror.h"

namespace {

namespace yerror = y42::yerror;
namespace context = y42::context;

// New under a context that carries a language and a component name: the
// common case of a request handler.
void BM_NewWithContext(benchmark::State& state) {
  yerror::Init();
  auto [root, cancel] = context::RootContext();
  context::Ptr ctx = y42::i18n::WithLangID(root, "en-US");
  ctx = yerror::WithComponentName(ctx, "tidestored");
  const std::string key = "row/123";
  for (auto _ : state) {
    base::Error err = yerror::New(yerror::ErrNoExist, ctx, key, 7);
    benchmark::DoNotOptimize(err);
  }
  cancel();
}
BENCHMARK(BM_NewWithContext);

// The same without a context: the program name stands in for the component.
void BM_NewWithoutContext(benchmark::State& state) {
  yerror::Init();
  for (auto _ : state) {
    base::Error err = yerror::New(yerror::ErrNoExist, nullptr, "row/123");
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_NewWithoutContext);

// Converting a foreign error, which captures a stack.
void BM_ConvertForeign(benchmark::State& state) {
  yerror::Init();
  auto [root, cancel] = context::RootContext();
  context::Ptr ctx = yerror::WithComponentName(root, "tidestored");
  const base::Error foreign = base::NewError("disk full");
  for (auto _ : state) {
    base::Error err = yerror::Convert(yerror::ErrInternal, ctx, foreign);
    benchmark::DoNotOptimize(err);
  }
  cancel();
}
BENCHMARK(BM_ConvertForeign);

}  // namespace
