// Costs of the printf-style formatting every message and log line goes through.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/fmt.h"

namespace {

// Making operands for a virtual interface: no heap object is created.
void BM_MakeFmtArgs(benchmark::State& state) {
  const int n = 42;
  const std::string s = "text";
  const double d = 1.5;
  for (auto _ : state) {
    // The operands are built before the loop, so the time covers gathering them and not
    // constructing the string.
    auto args = base::MakeFmtArgs(n, s, d, "literal");
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_MakeFmtArgs);

void BM_SprintfMixed(benchmark::State& state) {
  const std::string key = "collection/row";
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::Sprintf("%s: put %q at %d (%v)", "store", key, 12345, 0.25));
  }
}
BENCHMARK(BM_SprintfMixed);

// The counter gives each pass a new operand; its text grows from one digit to five by the 10,001st
// pass, so the mean depends slightly on the iteration count.
void BM_SprintfInt(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(base::Sprintf("%d", i++));
}
BENCHMARK(BM_SprintfInt);

void BM_SprintfFloatShortest(benchmark::State& state) {
  double d = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::Sprintf("%v", d));
    // Stepping through about 0.1, 0.47, 0.84 and so on keeps one value's digits from deciding the
    // figure.
    d += 0.37;
  }
}
BENCHMARK(BM_SprintfFloatShortest);

void BM_SprintList(benchmark::State& state) {
  // Equal one-digit elements leave the count, 8 or 256, as the sole difference between the two
  // runs.
  const std::vector<int> list(static_cast<size_t>(state.range(0)), 7);
  for (auto _ : state) benchmark::DoNotOptimize(base::Sprint(list));
}
BENCHMARK(BM_SprintList)->Arg(8)->Arg(256);

void BM_SprintMap(benchmark::State& state) {
  std::map<std::string, int> m;
  // The map orders keys as strings, so key10 comes before key2.
  for (int i = 0; i < 32; i++) m["key" + std::to_string(i)] = i;
  for (auto _ : state) benchmark::DoNotOptimize(base::Sprint(m));
}
BENCHMARK(BM_SprintMap);

void BM_Quote(benchmark::State& state) {
  // Quotes, a tab and non-ASCII letters mix with plain text here.
  const std::string text = "a line with \"quotes\", a tab\t, and héllo wörld";
  for (auto _ : state) benchmark::DoNotOptimize(base::Quote(text));
}
BENCHMARK(BM_Quote);

void BM_SprintAny(benchmark::State& state) {
  // Both values are wrapped once, outside the timing.
  const base::Any a(int64_t{99});
  const base::Any s("value");
  for (auto _ : state) benchmark::DoNotOptimize(base::Sprint(a, s));
}
BENCHMARK(BM_SprintAny);

}  // namespace
