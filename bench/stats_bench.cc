// Hot paths of the statistics: counter and histogram updates (on the RPC
// path, from one and from many threads) and a glob over many statistics.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "x/ref/lib/stats/counter/counter.h"
#include "x/ref/lib/stats/histogram/histogram.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/lib/stats/types.h"

namespace {

namespace stats = x::ref::lib::stats;

std::shared_ptr<stats::counter::Counter> SharedCounter() {
  static auto* c = new std::shared_ptr<stats::counter::Counter>(stats::counter::New());
  return *c;
}

std::shared_ptr<stats::histogram::Histogram> SharedHistogram() {
  static auto* h = new std::shared_ptr<stats::histogram::Histogram>(
      stats::histogram::New({.NumBuckets = 32, .GrowthFactor = 0.5}));
  return *h;
}

// All threads update one counter: the contended case of a per-method figure.
void BM_CounterIncr(benchmark::State& state) {
  auto c = SharedCounter();
  for (auto _ : state) c->Incr(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncr)->Name("Counter.Incr")->Threads(1)->Threads(8)->UseRealTime();

// What Counter.Incr is held against: a plain increment under a mutex, from
// one and from eight threads.
void BM_MutexIncr(benchmark::State& state) {
  static std::mutex mu;
  static int64_t value = 0;
  for (auto _ : state) {
    std::lock_guard l(mu);
    ++value;
  }
  benchmark::DoNotOptimize(value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexIncr)->Name("MutexIncr")->Threads(1)->Threads(8)->UseRealTime();

void BM_HistogramAdd(benchmark::State& state) {
  auto h = SharedHistogram();
  int64_t v = state.thread_index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h->Add(v));
    v = (v * 7 + 13) % 5000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramAdd)->Name("Histogram.Add")->Threads(1)->Threads(8)->UseRealTime();

// A glob with values over 1000 integers, as the statistics service's watch
// runs it.
void BM_Glob1000(benchmark::State& state) {
  stats::Init();
  for (int i = 0; i < 1000; i++) {
    stats::NewInteger("bench/glob/g" + std::to_string(i % 10) + "/s" + std::to_string(i))->Set(i);
  }
  for (auto _ : state) {
    int n = 0;
    for (auto it = stats::Glob("bench/glob", "...", base::Time(), true); it.Advance();) n++;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  (void)stats::Delete("bench/glob");
}
BENCHMARK(BM_Glob1000)->Name("Stats.Glob1000");

}  // namespace
