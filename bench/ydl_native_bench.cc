// Benchmarks of the native binding: writing and reading a ten-field record
// through its own methods (compiled from its declaration) and through the
// generic traversal of its descriptors.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "y42/ydl/convert.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/value.h"
#include "y42/ydl/value_decoder.h"

namespace bench {

namespace ydl = y42::ydl;

// Held by Ten::Next, so writing or reading a Ten also passes through a nested record behind an
// optional.
struct Part {
  std::string Name;
  int32_t Size = 0;
  YDL_RECORD(Part, "yx/y42/bench.Part", Name, Size)
};
YDL_DEFINE_RECORD(Part);

// Mixes scalars, text, bytes, lists, a map and an optional record, so both paths are timed over
// different kinds of field rather than one repeated.
struct Ten {
  std::string Id;
  int64_t Count = 0;
  uint32_t Flags = 0;
  double Ratio = 0;
  bool Ok = false;
  std::vector<std::string> Tags;
  ydl::Bytes Blob;
  std::map<std::string, std::string> Attrs;
  std::optional<Part> Next;
  std::vector<int64_t> Samples;
  YDL_RECORD(Ten, "yx/y42/bench.Ten", Id, Count, Flags, Ratio, Ok, Tags, Blob, Attrs, Next, Samples)
};
YDL_DEFINE_RECORD(Ten);

// Gives every field a value other than its default, Next included, so no benchmark here runs on an
// empty list, an empty map or an absent optional.
Ten Sample() {
  Ten t;
  t.Id = "record-0001";
  t.Count = 123456789;
  t.Flags = 0x5a5a;
  t.Ratio = 0.75;
  t.Ok = true;
  t.Tags = {"alpha", "beta", "gamma"};
  t.Blob = ydl::Bytes(std::string(64, '\x7f'));
  t.Attrs = {{"k1", "v1"}, {"k2", "v2"}};
  t.Next = Part{"inner", 3};
  t.Samples = {1, 2, 3, 4, 5, 6, 7, 8};
  return t;
}

// Takes every call and does nothing, so that only the writer is measured.
class NullEncoder final : public ydl::Encoder {
 public:
  base::Error EncodeBool(bool) override { return Count(); }
  base::Error EncodeBytes(std::string_view) override { return Count(); }
  base::Error EncodeFloat(double) override { return Count(); }
  base::Error EncodeInt(int64_t) override { return Count(); }
  base::Error EncodeString(std::string_view) override { return Count(); }
  base::Error EncodeTypeObject(const ydl::Type*) override { return Count(); }
  base::Error EncodeUint(uint64_t) override { return Count(); }
  base::Error FinishValue() override { return Count(); }
  base::Error NextEntry(bool) override { return Count(); }
  base::Error NextField(std::string_view) override { return Count(); }
  base::Error NilValue(const ydl::Type*) override { return Count(); }
  base::Error SetLenHint(int64_t) override { return Count(); }
  // Returns void, so it cannot go through Count() and raises the counter itself; the call still
  // shows up in calls/op.
  void SetNextStartValueIsOptional() override { ++calls; }
  base::Error StartValue(const ydl::Type*) override { return Count(); }
  int64_t calls = 0;

 private:
  // Returns a default Error, which means success, so a writer never stops early and walks the
  // whole record.
  base::Error Count() {
    ++calls;
    return base::Error();
  }
};

// The work sits in the initialiser of a static local, so it runs once per process however often
// this is called. Each benchmark calls it before its loop, since a filter may select any one of
// them to run alone.
void Init() {
  static const bool done = [] {
    ydl::NativeInit();
    ydl::Register<Ten>();
    return true;
  }();
  (void)done;
}

void BM_WriteOwn(benchmark::State& state) {
  Init();
  Ten t = Sample();
  NullEncoder enc;
  for (auto _ : state) benchmark::DoNotOptimize(t.YDLWrite(enc));
  // The encoder outlives the loop, so calls holds the total over all iterations, and
  // kAvgIterations divides it by their number: 40000 calls in 1000 iterations would show as 40.
  state.counters["calls/op"] =
      benchmark::Counter(static_cast<double>(enc.calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WriteOwn);

void BM_WriteGeneric(benchmark::State& state) {
  Init();
  Ten t = Sample();
  NullEncoder enc;
  for (auto _ : state) {
    // The ReflectValue is built inside the loop, so its cost counts towards the generic path.
    benchmark::DoNotOptimize(ydl::internal::WriteGeneric(enc, ydl::ReflectValue::Of(t), false));
  }
  state.counters["calls/op"] =
      benchmark::Counter(static_cast<double>(enc.calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WriteGeneric);

// Reading goes through the decoder over a dynamic value of the record, the
// same for both paths.
ydl::Value SampleValue() { return ydl::ValueOf(Sample()); }

// A new decoder is made on every pass, because one decoder reads through the value once; its
// construction is therefore timed here and in BM_ReadGeneric alike. The target t is reused, so
// from the second pass on the reads land in fields that are already filled.
void BM_ReadOwn(benchmark::State& state) {
  Init();
  ydl::Value v = SampleValue();
  Ten t;
  for (auto _ : state) {
    std::unique_ptr<ydl::Decoder> dec = ydl::NewValueDecoder(v);
    benchmark::DoNotOptimize(t.YDLRead(*dec));
  }
}
BENCHMARK(BM_ReadOwn);

void BM_ReadGeneric(benchmark::State& state) {
  Init();
  ydl::Value v = SampleValue();
  Ten t;
  for (auto _ : state) {
    std::unique_ptr<ydl::Decoder> dec = ydl::NewValueDecoder(v);
    benchmark::DoNotOptimize(ydl::internal::ReadGeneric(*dec, ydl::ReflectValue::Of(t), false));
  }
}
BENCHMARK(BM_ReadGeneric);

// Init() has registered Ten before the loop, so that first-time work stays out of the timing.
void BM_TypeOfCached(benchmark::State& state) {
  Init();
  for (auto _ : state) benchmark::DoNotOptimize(ydl::TypeOf<Ten>());
}
BENCHMARK(BM_TypeOfCached);

}  // namespace bench
