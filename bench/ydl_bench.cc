// Benchmarks of the type system's core: building and interning types, and
// copying and comparing dynamic values.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace {

namespace ydl = y42::ydl;

// prefix followed by n. (Built with append: GCC 12 warns falsely at -O3 on
// `"literal" + std::to_string(n)`.)
std::string Numbered(const char* prefix, int64_t n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

// A named record of ten fields of assorted kinds.
const ydl::Type* BuildRecord(const std::string& name) {
  ydl::TypeBuilder b;
  ydl::PendingNamed n = b.Named(name);
  ydl::PendingStruct s = b.Struct();
  s.AppendField("Id", ydl::StringType())
      .AppendField("Count", ydl::Int64Type())
      .AppendField("Flags", ydl::Uint32Type())
      .AppendField("Ratio", ydl::Float64Type())
      .AppendField("Ok", ydl::BoolType())
      .AppendField("Tags", b.List().AssignElem(ydl::StringType()))
      .AppendField("Blob", b.List().AssignElem(ydl::ByteType()))
      .AppendField("Attrs", b.Map().AssignKey(ydl::StringType()).AssignElem(ydl::StringType()))
      .AppendField("Next", b.Optional().AssignElem(n))
      .AppendField("Extra", ydl::AnyType());
  n.AssignBase(s);
  b.Build();
  return *n.Built();
}

// Each iteration builds a record type that is new to the registry.
void BM_BuildNewRecordType(benchmark::State& state) {
  int64_t serial = 0;
  for (auto _ : state) {
    const ydl::Type* t = BuildRecord(Numbered("bench.New", serial++));
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_BuildNewRecordType);

// Each iteration builds a record type the registry already holds: validation,
// the registry key and one lookup.
void BM_LookUpInternedRecordType(benchmark::State& state) {
  const ydl::Type* want = BuildRecord("bench.Interned");
  for (auto _ : state) {
    const ydl::Type* t = BuildRecord("bench.Interned");
    if (t != want) state.SkipWithError("not the interned type");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LookUpInternedRecordType);

void BM_LookUpInternedListType(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ydl::ListType(ydl::StringType()));
}
BENCHMARK(BM_LookUpInternedListType);

ydl::Value MakeRecord() {
  const ydl::Type* t = BuildRecord("bench.Value");
  ydl::Value v = ydl::ZeroValue(t);
  v.StructField(0).AssignString("record-0001");
  v.StructField(1).AssignInt(42);
  v.StructField(2).AssignUint(7);
  v.StructField(3).AssignFloat(0.25);
  v.StructField(4).AssignBool(true);
  ydl::Value tags = v.StructField(5);
  tags.AssignLen(3);
  for (int i = 0; i < 3; ++i) tags.Index(i).AssignString(Numbered("tag", i));
  v.StructField(6).AssignBytes(std::string(64, 'x'));
  for (int i = 0; i < 4; ++i) {
    v.StructField(7).AssignMapIndex(ydl::StringValue(nullptr, Numbered("k", i)),
                                    ydl::StringValue(nullptr, Numbered("v", i)));
  }
  v.StructField(9).Assign(ydl::IntValue(ydl::Int32Type(), 5));
  return v;
}

void BM_CopyRecordValue(benchmark::State& state) {
  ydl::Value v = MakeRecord();
  for (auto _ : state) {
    ydl::Value c = v;
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CopyRecordValue);

void BM_CompareRecordValues(benchmark::State& state) {
  ydl::Value a = MakeRecord();
  ydl::Value b = a;
  for (auto _ : state) {
    bool eq = ydl::EqualValue(a, b);
    benchmark::DoNotOptimize(eq);
  }
}
BENCHMARK(BM_CompareRecordValues);

}  // namespace
