// Benchmarks of conversion between types: Convert of a small record through
// the conversion pipe, and Compatible answered from its process-wide cache by
// many threads at once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "y42/ydl/compatible.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace {

namespace ydl = y42::ydl;

// A small record: struct{Id string; Count int32; Ratio float64; Tags []string}.
const ydl::Type* SmallRecordType() {
  static const ydl::Type* const t =
      ydl::NamedType("bench.Small", ydl::StructType({{"Id", ydl::StringType()},
                                                     {"Count", ydl::Int32Type()},
                                                     {"Ratio", ydl::Float64Type()},
                                                     {"Tags", ydl::ListType(ydl::StringType())}}));
  return t;
}

// The same fields at other widths and kinds, so that every number converts.
const ydl::Type* WideRecordType() {
  static const ydl::Type* const t =
      ydl::NamedType("bench.Wide", ydl::StructType({{"Id", ydl::StringType()},
                                                    {"Count", ydl::Int64Type()},
                                                    {"Ratio", ydl::Float32Type()},
                                                    {"Tags", ydl::ListType(ydl::StringType())}}));
  return t;
}

ydl::Value SmallRecord() {
  ydl::Value v = ydl::ZeroValue(SmallRecordType());
  v.StructField(0).AssignString("record-0001");
  v.StructField(1).AssignInt(42);
  v.StructField(2).AssignFloat(0.5);
  v.StructField(3).AssignLen(2);
  v.StructField(3).Index(0).AssignString("a");
  v.StructField(3).Index(1).AssignString("b");
  return v;
}

// Convert of a small dynamic record into a record of another, compatible type.
void BM_ConvertSmallRecord(benchmark::State& state) {
  const ydl::Value src = SmallRecord();
  for (auto _ : state) {
    ydl::Value dst = ydl::ZeroValue(WideRecordType());
    base::Error err = ydl::Convert(&dst, src);
    if (err) state.SkipWithError(err.ToString().c_str());
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_ConvertSmallRecord);

// The same value through the pipe into its own type.
void BM_ConvertSmallRecordSameType(benchmark::State& state) {
  const ydl::Value src = SmallRecord();
  for (auto _ : state) {
    ydl::Value dst = ydl::ZeroValue(SmallRecordType());
    base::Error err = ydl::Convert(&dst, src);
    if (err) state.SkipWithError(err.ToString().c_str());
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_ConvertSmallRecordSameType);

// A small native record and a compatible one with other widths.
struct Small {
  std::string Id;
  int32_t Count = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  YDL_RECORD(Small, "bench.NativeSmall", Id, Count, Ratio, Tags)
};
YDL_DEFINE_RECORD(Small);

struct Wide {
  std::string Id;
  int64_t Count = 0;
  float Ratio = 0;
  std::vector<std::string> Tags;
  YDL_RECORD(Wide, "bench.NativeWide", Id, Count, Ratio, Tags)
};
YDL_DEFINE_RECORD(Wide);

// Convert of a small native record into a native record of another type.
void BM_ConvertNativeRecord(benchmark::State& state) {
  const Small src{"record-0001", 42, 0.5, {"a", "b"}};
  for (auto _ : state) {
    Wide dst;
    base::Error err = ydl::Convert(&dst, src);
    if (err) state.SkipWithError(err.ToString().c_str());
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_ConvertNativeRecord);

// Converts src into a fresh Dst on every iteration.
template <typename Dst, typename Src>
void ConvertEach(benchmark::State& state, const Src& src) {
  for (auto _ : state) {
    Dst dst{};
    base::Error err = ydl::Convert(&dst, src);
    if (err) state.SkipWithError(err.ToString().c_str());
    benchmark::DoNotOptimize(dst);
  }
}

// The smallest conversion: one scalar, one hand-over each way.
void BM_ConvertScalar(benchmark::State& state) { ConvertEach<int64_t>(state, int32_t{5}); }
BENCHMARK(BM_ConvertScalar);

// Scalars that take the conversion pipe (only number into number is direct):
// text, and a dynamic value into a native number and back, as the
// parameters of an error that no direct path knows travel.
void BM_ConvertScalarText(benchmark::State& state) {
  ConvertEach<std::string>(state, std::string("row/123"));
}
BENCHMARK(BM_ConvertScalarText);

void BM_ConvertScalarFromValue(benchmark::State& state) {
  ConvertEach<int64_t>(state, ydl::IntValue(ydl::Int32Type(), 5));
}
BENCHMARK(BM_ConvertScalarFromValue);

void BM_ConvertScalarToValue(benchmark::State& state) {
  ConvertEach<ydl::Value>(state, int32_t{5});
}
BENCHMARK(BM_ConvertScalarToValue);

// Compatible on one pair already in the cache, from several threads at once.
void BM_CompatibleCached(benchmark::State& state) {
  const ydl::Type* a = SmallRecordType();
  const ydl::Type* b = WideRecordType();
  if (!ydl::Compatible(a, b)) state.SkipWithError("not compatible");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ydl::Compatible(a, b));
  }
}
BENCHMARK(BM_CompatibleCached)->Threads(1)->Threads(8);

}  // namespace
