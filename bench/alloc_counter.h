// Counts the heap allocations of a benchmark program: every bench program is
// linked with alloc_counter.cc, which replaces the global operator new and
// delete with versions that count the calls.
//
//   AllocCounter allocs;
//   for (auto _ : state) { ... }
//   allocs.Report(state);   // state.counters["allocs"]: allocations per iteration
#ifndef BENCH_ALLOC_COUNTER_H_
#define BENCH_ALLOC_COUNTER_H_

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

// The number of allocations made so far by the whole program.
uint64_t AllocationCount();

// Counts the allocations made from its construction (or Restart) to Report.
class AllocCounter {
 public:
  AllocCounter() : start_(AllocationCount()) {}
  void Restart() { start_ = AllocationCount(); }
  uint64_t Count() const { return AllocationCount() - start_; }
  // Sets the "allocs" counter to the allocations per iteration.
  void Report(benchmark::State& state) const {
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(Count()), benchmark::Counter::kAvgIterations);
  }

 private:
  uint64_t start_;
};

}  // namespace bench

#endif  // BENCH_ALLOC_COUNTER_H_
