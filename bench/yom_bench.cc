// Benchmarks of the binary object encoding: encoding values of the common
// shapes into a stream. Each iteration encodes one value message on a
// long-lived encoder (types already sent), as a connection or a store does.
//
// Every benchmark reports "allocs", the heap allocations per iteration. In
// the steady state the encoders and decoders allocate nothing of their own:
// what remains is the output string of a one-shot encode and the strings and
// containers of a decoded value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yom/encoder.h"
#include "y42/yom/init.h"
#include "y42/yom/raw_bytes.h"
#include "yom_streams.h"

namespace {

namespace ydl = y42::ydl;
namespace yom = y42::yom;

// Counts the bytes written and keeps none.
class CountingSink final : public yom::ByteSink {
 public:
  // Only the length is added up and the data is dropped, so the encode benchmarks pay nothing for
  // storing output. The default-constructed Error that it returns means success.
  base::Error Write(std::string_view data) override {
    bytes_ += data.size();
    return base::Error();
  }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// Ties one encoder to one counting sink for the length of a benchmark function. The encoder keeps
// its state between calls, so type messages go out with the first value only. The sink is shared
// with the encoder so that Run can still read the byte total after the loop. yom::Init comes
// before the encoder is made.
struct Fixture {
  Fixture() {
    yom::Init();
    sink = std::make_shared<CountingSink>();
    enc = yom::NewEncoder(sink);
  }
  ydl::Encoder& E() { return enc->SchemaEncoder(); }
  // Runs the benchmark loop over one(), once first to send the version byte
  // and the type messages, and reports the allocations of the loop.
  template <typename F>
  void Run(benchmark::State& state, F&& one) {
    // If this first call fails, SkipWithError before the loop makes the loop below run no
    // iterations.
    if (auto err = one()) state.SkipWithError(err.ToString().c_str());
    // The counter is made after the first call, so what that call allocates for types and buffers
    // stays out of the per-iteration figure.
    bench::AllocCounter allocs;
    for (auto _ : state) benchmark::DoNotOptimize(one());
    allocs.Report(state);
    state.SetBytesProcessed(static_cast<int64_t>(sink->bytes()));
  }

  std::shared_ptr<CountingSink> sink;
  std::unique_ptr<yom::Encoder> enc;
};

void BM_EncodeUint64(benchmark::State& state) {
  Fixture f;
  uint64_t v = 1;
  f.Run(state, [&] {
    // Unsigned arithmetic wraps modulo 2^64, which gives a cheap sequence of widely spread values.
    // From v = 1 the first value written is 7806831264735756412, so the loop does not encode one
    // constant or a run of small numbers.
    v = v * 6364136223846793005u + 1442695040888963407u;
    return f.E().WriteValueUint(ydl::Uint64Type(), v);
  });
}
BENCHMARK(BM_EncodeUint64);

const ydl::Type* RecordType() {
  // Built on the first call and then shared, so later calls return the same pointer. The names
  // must match those used by WriteRecord and ReadRecord, and the order must match the StructField
  // indexes in BM_EncodeRecord10Value: 0 is Id, 9 is Seq.
  static const ydl::Type* t =
      ydl::NamedType("yx/bench.Record", ydl::StructType({{"Id", ydl::StringType()},
                                                         {"Count", ydl::Int64Type()},
                                                         {"Flags", ydl::Uint32Type()},
                                                         {"Ratio", ydl::Float64Type()},
                                                         {"Ok", ydl::BoolType()},
                                                         {"Small", ydl::Int8Type()},
                                                         {"Port", ydl::Uint16Type()},
                                                         {"Name", ydl::StringType()},
                                                         {"Blob", ydl::ByteListType()},
                                                         {"Seq", ydl::Uint64Type()}}));
  return t;
}

// The calls a generated record writer makes for a record of ten fields.
base::Error WriteRecord(ydl::Encoder& e, uint64_t seq) {
  // StartValue opens the record, each NextFieldValue call names a field and writes its value in
  // one step, and the first error ends the write. A caller must not go on with a record that was
  // left half written.
  if (auto err = e.StartValue(RecordType())) return err;
  if (auto err = e.NextFieldValueString("Id", ydl::StringType(), "row-00042")) return err;
  if (auto err = e.NextFieldValueInt("Count", ydl::Int64Type(), -12345)) return err;
  if (auto err = e.NextFieldValueUint("Flags", ydl::Uint32Type(), 0x1234)) return err;
  if (auto err = e.NextFieldValueFloat("Ratio", ydl::Float64Type(), 0.75)) return err;
  if (auto err = e.NextFieldValueBool("Ok", ydl::BoolType(), true)) return err;
  if (auto err = e.NextFieldValueInt("Small", ydl::Int8Type(), -3)) return err;
  if (auto err = e.NextFieldValueUint("Port", ydl::Uint16Type(), 8080)) return err;
  if (auto err = e.NextFieldValueString("Name", ydl::StringType(), "a somewhat longer name")) {
    return err;
  }
  if (auto err = e.NextFieldValueBytes("Blob", ydl::ByteListType(), "0123456789abcdef")) {
    return err;
  }
  // The one field that differs between calls; the rest are constants, so any change in message
  // size comes from seq.
  if (auto err = e.NextFieldValueUint("Seq", ydl::Uint64Type(), seq)) return err;
  // The empty name tells the encoder that no more fields follow, and it has to come before
  // FinishValue. ReadRecord meets the same convention from the other side, as an empty name from
  // NextField.
  if (auto err = e.NextField("")) return err;
  return e.FinishValue();
}

void BM_EncodeRecord10(benchmark::State& state) {
  Fixture f;
  uint64_t seq = 0;
  // The increment comes before the use, so the untimed first call writes 1 and the first timed one
  // writes 2.
  f.Run(state, [&] { return WriteRecord(f.E(), ++seq); });
}
BENCHMARK(BM_EncodeRecord10);

// The same record as a dynamic value.
void BM_EncodeRecord10Value(benchmark::State& state) {
  Fixture f;
  // The value is filled once, outside the loop, so only encoding it is measured. Fields are
  // reached by their position in RecordType, and each Assign call has to suit that field's kind:
  // AssignInt for Count, AssignUint for Flags.
  ydl::Value v = ydl::ZeroValue(RecordType());
  v.StructField(0).AssignString("row-00042");
  v.StructField(1).AssignInt(-12345);
  v.StructField(2).AssignUint(0x1234);
  v.StructField(3).AssignFloat(0.75);
  v.StructField(4).AssignBool(true);
  v.StructField(5).AssignInt(-3);
  v.StructField(6).AssignUint(8080);
  v.StructField(7).AssignString("a somewhat longer name");
  v.StructField(8).AssignBytes("0123456789abcdef");
  v.StructField(9).AssignUint(7);
  f.Run(state, [&] { return f.enc->Encode(v); });
}
BENCHMARK(BM_EncodeRecord10Value);

void BM_EncodeListUint32x1000(benchmark::State& state) {
  Fixture f;
  const ydl::Type* t = ydl::ListType(ydl::Uint32Type());
  f.Run(state, [&]() -> base::Error {
    ydl::Encoder& e = f.E();
    (void)e.StartValue(t);
    (void)e.SetLenHint(1000);
    // The loop count has to agree with the length hint of 1000. The elements run from 0 through
    // 7919 up to 999 * 7919 = 7911081, so they differ in magnitude and fit in 32 bits.
    for (uint32_t i = 0; i < 1000; ++i) (void)e.NextEntryValueUint(ydl::Uint32Type(), i * 7919u);
    (void)e.NextEntry(true);
    // NextEntry(true) has just marked the end of the entries, which must happen before the list is
    // closed here.
    return e.FinishValue();
  });
}
BENCHMARK(BM_EncodeListUint32x1000);

void BM_EncodeBytes64KiB(benchmark::State& state) {
  Fixture f;
  // 64 << 10 is 65536 bytes. The string is made before the loop, so building it is not part of the
  // measurement.
  const std::string bytes(64 << 10, '\x5A');
  f.Run(state, [&] { return f.E().WriteValueBytes(ydl::ByteListType(), bytes); });
}
BENCHMARK(BM_EncodeBytes64KiB);

void BM_EncodeMapStringInt64x100(benchmark::State& state) {
  Fixture f;
  const ydl::Type* t = ydl::MapType(ydl::StringType(), ydl::Int64Type());
  std::vector<std::string> keys;
  // The keys are prepared up front so that std::to_string and the concatenation do not show up in
  // the time or in the allocation count.
  for (int i = 0; i < 100; ++i) keys.push_back("key-" + std::to_string(i));
  f.Run(state, [&]() -> base::Error {
    ydl::Encoder& e = f.E();
    (void)e.StartValue(t);
    (void)e.SetLenHint(100);
    // Local to the lambda, so every message starts again at -50. With the post-increment below,
    // the values run from -50 * 1000003 = -50000150 to 49 * 1000003 = 49000147 and cover both
    // signs.
    int64_t v = -50;
    // Only the key call moves to the next entry. The value then follows with a plain
    // WriteValueInt, so the two calls must stay paired and in this order.
    for (const std::string& k : keys) {
      (void)e.NextEntryValueString(ydl::StringType(), k);
      (void)e.WriteValueInt(ydl::Int64Type(), v++ * 1000003);
    }
    (void)e.NextEntry(true);
    return e.FinishValue();
  });
}
BENCHMARK(BM_EncodeMapStringInt64x100);

}  // namespace

// ---------------------------------------------------------------------------
// Decoding: one-shot decodes of the same shapes, read the way generated
// readers read them (whole-value and entry fast paths). Unless named "Miss",
// the string's type messages were decoded before, so its types come from the
// one-shot cache.

#include <functional>
#include <map>

#include "y42/yom/decoder.h"
#include "y42/yom/oneshot.h"

namespace {

// A reader of one value given as a function of the decoder.
template <typename F>
class FnReader final : public ydl::Reader {
 public:
  // Holds the function object by value, but the lambdas passed in this file capture their targets
  // by reference, so those locals must outlive the reader.
  explicit FnReader(F f) : f_(std::move(f)) {}
  base::Error YDLRead(ydl::Decoder& dec) override { return f_(dec); }

 private:
  F f_;
};
// Deduces F from the argument, since the type of a lambda cannot be written out as a template
// argument.
template <typename F>
FnReader<F> ReaderOf(F f) {
  return FnReader<F>(std::move(f));
}

// Encodes a single value on a fresh encoder, so the string also holds the version byte and any
// type messages and can be decoded on its own. There is no benchmark state here to report to, so a
// failed write aborts.
std::string OneShotBytes(const std::function<base::Error(ydl::Encoder&)>& write) {
  yom::Init();
  auto sink = std::make_shared<yom::StringSink>();
  std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(sink);
  if (auto err = write(enc->SchemaEncoder())) std::abort();
  return sink->Take();
}

// Decodes the same string into the same reader each time, so targets that keep their storage are
// already grown when counting begins. The reader is taken by reference and must start afresh on
// each call, as the list and map readers do by clearing their output.
void DecodeLoop(benchmark::State& state, const std::string& bytes, ydl::Reader& r,
                bool miss = false) {
  // This untimed decode puts the string's types in the one-shot cache and lets the target reach
  // its full size before the counter is made.
  if (auto err = yom::Decode(bytes, &r)) state.SkipWithError(err.ToString().c_str());
  bench::AllocCounter allocs;
  for (auto _ : state) {
    // The clearing has to be repeated in every iteration, because each decode would otherwise
    // leave the types cached for the next one.
    if (miss) yom::internal::OneShotCacheClearForTest();
    if (auto err = yom::Decode(bytes, &r)) {
      state.SkipWithError(err.ToString().c_str());
      // SkipWithError only marks the run as failed and does not leave the loop, hence the explicit
      // break.
      break;
    }
  }
  allocs.Report(state);
  // Counts the whole one-shot string, type messages included, for each iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeUint64(benchmark::State& state) {
  const std::string b = OneShotBytes(
      [](ydl::Encoder& e) { return e.WriteValueUint(ydl::Uint64Type(), 1234567890123); });
  uint64_t got = 0;
  auto r = ReaderOf([&](ydl::Decoder& d) -> base::Error {
    base::Result<uint64_t> v = d.ReadValueUint(64);
    if (!v.ok()) return v.error();
    got = *v;
    return base::Error();
  });
  DecodeLoop(state, b, r);
}
BENCHMARK(BM_DecodeUint64);

// Reads the ten-field record as a generated reader does.
base::Error ReadRecord(ydl::Decoder& d, std::string* scratch, uint64_t* seq) {
  if (auto err = d.StartValue(RecordType())) return err;
  // Fields are matched by name, not by position, so the loop does not depend on the order in which
  // they arrive. Every pass must consume exactly one value before the next NextField call, which
  // is why an unknown name goes to SkipValue instead of being ignored.
  for (;;) {
    base::Result<std::string> name = d.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) break;
    base::Error err;
    if (*name == "Id" || *name == "Name") {
      base::Result<std::string> s = d.ReadValueString();
      err = s.error();
      // Id, Name and Blob all land in the same scratch string, each replacing the one before. For
      // a record from WriteRecord it ends up holding the Blob bytes.
      if (s.ok()) *scratch = std::move(*s);
    } else if (*name == "Count" || *name == "Small") {
      // The number is decoded and dropped; only the error is kept. Count and Small share this
      // branch because 64 bits are wide enough for both.
      err = d.ReadValueInt(64).error();
    } else if (*name == "Flags" || *name == "Port") {
      err = d.ReadValueUint(32).error();
    } else if (*name == "Seq") {
      base::Result<uint64_t> v = d.ReadValueUint(64);
      err = v.error();
      if (v.ok()) *seq = *v;
    } else if (*name == "Ratio") {
      err = d.ReadValueFloat(64).error();
    } else if (*name == "Ok") {
      err = d.ReadValueBool().error();
    } else if (*name == "Blob") {
      err = d.ReadValueBytes(-1, scratch);
    } else {
      err = d.SkipValue();
    }
    if (err) return err;
  }
  return d.FinishValue();
}

void RecordDecode(benchmark::State& state, bool miss) {
  // The hit and miss variants decode identical bytes, so the difference between their results is
  // the cost of the types.
  const std::string b = OneShotBytes([](ydl::Encoder& e) { return WriteRecord(e, 7); });
  std::string scratch;
  uint64_t seq = 0;
  auto r = ReaderOf([&](ydl::Decoder& d) { return ReadRecord(d, &scratch, &seq); });
  DecodeLoop(state, b, r, miss);
}
void BM_DecodeRecord10(benchmark::State& state) { RecordDecode(state, false); }
BENCHMARK(BM_DecodeRecord10);
// The same string with the cache emptied first: every decode reads and
// builds the type messages.
void BM_DecodeRecord10Miss(benchmark::State& state) { RecordDecode(state, true); }
BENCHMARK(BM_DecodeRecord10Miss);

// Into a dynamic value.
void BM_DecodeRecord10Value(benchmark::State& state) {
  const std::string b = OneShotBytes([](ydl::Encoder& e) { return WriteRecord(e, 7); });
  ydl::Value warm;
  // Fills the one-shot cache before counting starts. The loop then declares a new Value in each
  // iteration, so building and destroying the dynamic value is part of the measured cost.
  if (auto err = yom::Decode(b, &warm)) std::abort();
  bench::AllocCounter allocs;
  for (auto _ : state) {
    ydl::Value v;
    benchmark::DoNotOptimize(yom::Decode(b, &v));
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_DecodeRecord10Value);

// Into raw bytes, one target reused: a store scan capturing each row.
void BM_DecodeRecord10RawBytes(benchmark::State& state) {
  const std::string b = OneShotBytes([](ydl::Encoder& e) { return WriteRecord(e, 7); });
  yom::RawBytes raw;
  // The first decode gives raw its storage and caches the types. The loop then decodes into this
  // same object.
  if (auto err = yom::Decode(b, &raw)) std::abort();
  bench::AllocCounter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(yom::Decode(b, &raw));
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_DecodeRecord10RawBytes);

void BM_DecodeListUint32x1000(benchmark::State& state) {
  const ydl::Type* t = ydl::ListType(ydl::Uint32Type());
  const std::string b = OneShotBytes([t](ydl::Encoder& e) -> base::Error {
    if (auto err = e.StartValue(t)) return err;
    if (auto err = e.SetLenHint(1000)) return err;
    for (uint32_t i = 0; i < 1000; ++i) {
      if (auto err = e.NextEntryValueUint(ydl::Uint32Type(), i * 7919u)) return err;
    }
    if (auto err = e.NextEntry(true)) return err;
    return e.FinishValue();
  });
  std::vector<uint32_t> out;
  auto r = ReaderOf([&](ydl::Decoder& d) -> base::Error {
    if (auto err = d.StartValue(t)) return err;
    // clear keeps the vector's capacity, so once the first decode has grown it, the reserve below
    // needs no new allocation for a list of the same length.
    out.clear();
    out.reserve(static_cast<size_t>(ydl::SaneLenHint(d.LenHint(), 4)));
    for (;;) {
      base::Result<ydl::EntryValue<uint64_t>> e = d.NextEntryValueUint(32);
      if (!e.ok()) return e.error();
      // The end marker carries no element, so done has to be tested before the value is used.
      if (e->done) break;
      out.push_back(static_cast<uint32_t>(e->value));
    }
    return d.FinishValue();
  });
  DecodeLoop(state, b, r);
}
BENCHMARK(BM_DecodeListUint32x1000);

void BM_DecodeBytes64KiB(benchmark::State& state) {
  const std::string bytes(64 << 10, '\x5A');
  const std::string b =
      OneShotBytes([&](ydl::Encoder& e) { return e.WriteValueBytes(ydl::ByteListType(), bytes); });
  std::string out;
  auto r = ReaderOf([&](ydl::Decoder& d) { return d.ReadValueBytes(-1, &out); });
  DecodeLoop(state, b, r);
}
BENCHMARK(BM_DecodeBytes64KiB);

void BM_DecodeMapStringInt64x100(benchmark::State& state) {
  const ydl::Type* t = ydl::MapType(ydl::StringType(), ydl::Int64Type());
  const std::string b = OneShotBytes([t](ydl::Encoder& e) -> base::Error {
    if (auto err = e.StartValue(t)) return err;
    if (auto err = e.SetLenHint(100)) return err;
    for (int i = 0; i < 100; ++i) {
      if (auto err = e.NextEntryValueString(ydl::StringType(), "key-" + std::to_string(i))) {
        return err;
      }
      // The product is computed as int and stays in range: the largest is 99 * 1000003 = 99000297.
      if (auto err = e.WriteValueInt(ydl::Int64Type(), i * 1000003)) return err;
    }
    if (auto err = e.NextEntry(true)) return err;
    return e.FinishValue();
  });
  std::map<std::string, int64_t> out;
  auto r = ReaderOf([&](ydl::Decoder& d) -> base::Error {
    if (auto err = d.StartValue(t)) return err;
    // Unlike a vector, a map frees its nodes on clear, so each decode allocates a node for all 100
    // entries again and they appear in the count.
    out.clear();
    for (;;) {
      base::Result<ydl::EntryValue<std::string>> k = d.NextEntryValueString();
      if (!k.ok()) return k.error();
      if (k->done) break;
      base::Result<int64_t> v = d.ReadValueInt(64);
      if (!v.ok()) return v.error();
      // The key is moved into the map to avoid copying the string. If a key came twice, the later
      // value would replace the earlier one.
      out[std::move(k->value)] = *v;
    }
    return d.FinishValue();
  });
  DecodeLoop(state, b, r);
}
BENCHMARK(BM_DecodeMapStringInt64x100);

}  // namespace

// ---------------------------------------------------------------------------
// Native values, through the native writer and reader: one-shot strings, and
// streams where one encoder writes many values to one sink whose buffer is
// reused and one decoder reads them (after the first value, the type
// messages are sent and read already).

#include "record10.h"
#include "y42/ydl/record_impl.h"

namespace bench {

// Placed in namespace bench, next to the type it names, so the anonymous namespace is closed
// before it and opened again after it.
YDL_DEFINE_RECORD(Record10);

}  // namespace bench

namespace {

using bench::AllocCounter;

// The five shapes, each a native type and one value of it.
struct Uint64Shape {
  using T = uint64_t;
  static T Make() { return 1234567890123; }
};
struct Record10Shape {
  using T = bench::Record10;
  static T Make() { return bench::MakeRecord10(); }
};
struct ListUint32x1000Shape {
  using T = std::vector<uint32_t>;
  static T Make() {
    T v;
    for (uint32_t i = 0; i < 1000; ++i) v.push_back(i * 7919u);
    return v;
  }
};
struct Bytes64KiBShape {
  using T = ydl::Bytes;
  static T Make() { return T(std::string(64 << 10, '\x5A')); }
};
struct MapStringInt64x100Shape {
  using T = std::map<std::string, int64_t>;
  static T Make() {
    T m;
    for (int i = 0; i < 100; ++i) m["key-" + std::to_string(i)] = i * 1000003;
    return m;
  }
};

using bench::BufferSink;
using bench::ReplaySource;

template <typename Shape>
void BM_OneShotEncode(benchmark::State& state) {
  yom::Init();
  const typename Shape::T v = Shape::Make();
  base::Result<std::string> warm = yom::Encode(v);
  if (!warm.ok()) state.SkipWithError(warm.error().ToString().c_str());
  AllocCounter allocs;
  for (auto _ : state) {
    base::Result<std::string> b = yom::Encode(v);
    benchmark::DoNotOptimize(b);
  }
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * warm->size()));
}

template <typename Shape>
void BM_OneShotDecode(benchmark::State& state) {
  yom::Init();
  base::Result<std::string> b = yom::Encode(Shape::Make());
  if (!b.ok()) std::abort();
  // Value-initialised, so that the plain integer shape starts at zero too. The same object is the
  // target of every decode, and containers can reuse what they already hold.
  typename Shape::T out{};
  if (auto err = yom::Decode(*b, &out)) state.SkipWithError(err.ToString().c_str());
  AllocCounter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(yom::Decode(*b, &out));
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b->size()));
}

template <typename Shape>
void BM_StreamEncode(benchmark::State& state) {
  yom::Init();
  const typename Shape::T v = Shape::Make();
  auto sink = std::make_shared<BufferSink>();
  std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(sink);
  // Sends the version byte and the type messages. The first Clear in the loop discards them, so
  // every iteration measures a value message alone.
  if (auto err = enc->Encode(v)) state.SkipWithError(err.ToString().c_str());
  int64_t bytes = 0;
  AllocCounter allocs;
  for (auto _ : state) {
    sink->Clear();
    benchmark::DoNotOptimize(enc->Encode(v));
    // Clear ran just before the encode, so the sink's size is exactly the length of this one
    // message.
    bytes += static_cast<int64_t>(sink->data().size());
  }
  allocs.Report(state);
  state.SetBytesProcessed(bytes);
}

// Decodes into out, over and over, a stream that write() produces: its
// first value brings the version byte and the type messages, and every later
// one is the same value message.
template <typename T, typename W>
void StreamDecodeLoop(benchmark::State& state, W&& write, T* out) {
  yom::Init();
  auto sink = std::make_shared<BufferSink>();
  std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(sink);
  // The stream is captured by writing twice on one encoder: the first capture is preamble plus
  // value message, the second is the value message alone. This works only if write() produces the
  // same message both times.
  if (write(*enc)) std::abort();
  std::string first = sink->data();
  sink->Clear();
  if (write(*enc)) std::abort();
  const std::string body = sink->data();
  // Cuts the value message off the end of the first capture, leaving the preamble. If the captures
  // were 120 and 30 bytes, first would keep 90, and the source would give those 90 once and then
  // the 30 again and again.
  first.resize(first.size() - body.size());
  // first is moved because it is finished with, while body is copied because its size is still
  // needed for the byte count below.
  std::unique_ptr<yom::Decoder> dec =
      yom::NewDecoder(std::make_shared<ReplaySource>(std::move(first), body));
  // Consumes the preamble and one value message, so the timed decodes start on a message boundary
  // with the types already known.
  if (auto err = dec->Decode(out)) state.SkipWithError(err.ToString().c_str());
  AllocCounter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(dec->Decode(out));
  allocs.Report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

template <typename Shape>
void BM_StreamDecode(benchmark::State& state) {
  const typename Shape::T v = Shape::Make();
  typename Shape::T out{};
  StreamDecodeLoop(
      state, [&](yom::Encoder& e) { return e.Encode(v); }, &out);
}

// Registers one benchmark template for every shape. A new shape needs a struct with T and Make and
// a line here. The last line has no semicolon because the place of use supplies it.
#define YOM_SHAPES(B)                          \
  BENCHMARK_TEMPLATE(B, Uint64Shape);          \
  BENCHMARK_TEMPLATE(B, Record10Shape);        \
  BENCHMARK_TEMPLATE(B, ListUint32x1000Shape); \
  BENCHMARK_TEMPLATE(B, Bytes64KiBShape);      \
  BENCHMARK_TEMPLATE(B, MapStringInt64x100Shape)

YOM_SHAPES(BM_OneShotEncode);
YOM_SHAPES(BM_OneShotDecode);
YOM_SHAPES(BM_StreamEncode);
YOM_SHAPES(BM_StreamDecode);

// A stream of dynamic values.
void BM_StreamDecodeRecord10Value(benchmark::State& state) {
  ydl::Value out;
  // The sequence number is fixed at 7, so both captures in StreamDecodeLoop end in the same value
  // message. The single out value is reused, in contrast to BM_DecodeRecord10Value, which makes a
  // new one each time.
  StreamDecodeLoop(
      state, [](yom::Encoder& e) { return WriteRecord(e.SchemaEncoder(), 7); }, &out);
}
BENCHMARK(BM_StreamDecodeRecord10Value);

}  // namespace
