// YOM against protobuf, in one process, on the same data: a ten-field record
// of about 100 bytes, a list of 1000 uint32 and a 64 KiB byte string, each
// encoded and decoded four ways:
//   StreamEncode   one long-lived encoder writes value after value into a
//                  buffer whose storage is kept (protobuf: length-delimited
//                  messages, as a stream of them is written);
//   OneShotEncode  a fresh string per value (yom::Encode; SerializeAsString);
//   StreamDecode   one long-lived decoder reads value after value into the
//                  same target (protobuf: length-delimited messages);
//   OneShotDecode  the bytes of one value into the same target (yom::Decode;
//                  ParseFromString).
// After the runs it prints YOM's CPU time over protobuf's for every case
// (the median of the repetitions; 5 unless --benchmark_repetitions says
// otherwise). "allocs" is heap allocations per value, "size" the bytes of one
// value (for a stream, its value message alone).
#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.h"
#include "record10.h"
#include "wire_shapes.pb.h"
#include "y42/ydl/record_impl.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/init.h"
#include "y42/yom/oneshot.h"
#include "yom_streams.h"

namespace bench {

YDL_DEFINE_RECORD(Record10);

}  // namespace bench

namespace {

namespace ydl = y42::ydl;
namespace yom = y42::yom;
namespace pb = tidestore::bench;
namespace pbio = google::protobuf::io;

// Each shape: its name, and the same value as a native YOM value and as a
// protobuf message.
struct Record10Shape {
  static constexpr const char* kName = "Record10";
  using Native = bench::Record10;
  using Proto = pb::Record10;
  static Native MakeNative() { return bench::MakeRecord10(); }
  static Proto MakeProto() {
    Proto m;
    m.set_id("row-00042");
    m.set_count(-12345);
    m.set_flags(0x1234);
    m.set_ratio(0.75);
    m.set_ok(true);
    m.set_small(-3);
    m.set_port(8080);
    m.set_name("a somewhat longer name");
    m.set_blob("0123456789abcdef");
    m.set_seq(7);
    return m;
  }
};

struct ListUint32x1000Shape {
  static constexpr const char* kName = "ListUint32x1000";
  using Native = std::vector<uint32_t>;
  using Proto = pb::Uint32List;
  static uint32_t At(uint32_t i) { return i * 7919u; }
  static Native MakeNative() {
    Native v;
    for (uint32_t i = 0; i < 1000; ++i) v.push_back(At(i));
    return v;
  }
  static Proto MakeProto() {
    Proto m;
    for (uint32_t i = 0; i < 1000; ++i) m.add_values(At(i));
    return m;
  }
};

struct Bytes64KiBShape {
  static constexpr const char* kName = "Bytes64KiB";
  using Native = ydl::Bytes;
  using Proto = pb::ByteString;
  static std::string Data() { return std::string(64 << 10, '\x5A'); }
  static Native MakeNative() { return Native(Data()); }
  static Proto MakeProto() {
    Proto m;
    m.set_data(Data());
    return m;
  }
};

void Finish(benchmark::State& state, const bench::AllocCounter& allocs, size_t size) {
  allocs.Report(state);
  state.counters["size"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// --- YOM ---

template <typename S>
void YomStreamEncode(benchmark::State& state) {
  yom::Init();
  const typename S::Native v = S::MakeNative();
  auto sink = std::make_shared<bench::BufferSink>();
  std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(sink);
  // The first value brings the version byte and the type messages.
  if (auto err = enc->Encode(v)) return state.SkipWithError(err.ToString().c_str());
  bench::AllocCounter allocs;
  for (auto _ : state) {
    sink->Clear();
    benchmark::DoNotOptimize(enc->Encode(v));
  }
  Finish(state, allocs, sink->data().size());
}

template <typename S>
void YomOneShotEncode(benchmark::State& state) {
  yom::Init();
  const typename S::Native v = S::MakeNative();
  base::Result<std::string> warm = yom::Encode(v);
  if (!warm.ok()) return state.SkipWithError(warm.error().ToString().c_str());
  bench::AllocCounter allocs;
  for (auto _ : state) {
    base::Result<std::string> b = yom::Encode(v);
    benchmark::DoNotOptimize(b);
  }
  Finish(state, allocs, warm->size());
}

template <typename S>
void YomStreamDecode(benchmark::State& state) {
  yom::Init();
  size_t size = 0;
  base::Error err;
  std::unique_ptr<yom::Decoder> dec = bench::ReplayDecoder(S::MakeNative(), &size, &err);
  typename S::Native out{};
  if (!err) err = dec->Decode(&out);
  if (err) return state.SkipWithError(err.ToString().c_str());
  bench::AllocCounter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(dec->Decode(&out));
  Finish(state, allocs, size);
}

template <typename S>
void YomOneShotDecode(benchmark::State& state) {
  yom::Init();
  base::Result<std::string> b = yom::Encode(S::MakeNative());
  if (!b.ok()) return state.SkipWithError(b.error().ToString().c_str());
  typename S::Native out{};
  if (auto err = yom::Decode(*b, &out)) return state.SkipWithError(err.ToString().c_str());
  bench::AllocCounter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(yom::Decode(*b, &out));
  Finish(state, allocs, b->size());
}

// --- protobuf ---

// Appends m to out as a length-delimited message.
void AppendDelimited(const google::protobuf::MessageLite& m, std::string* out) {
  const size_t n = m.ByteSizeLong();
  uint8_t head[5];  // the longest varint of 32 bits
  const uint8_t* end =
      pbio::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(n), head);
  out->append(reinterpret_cast<const char*>(head), static_cast<size_t>(end - head));
  const size_t at = out->size();
  out->resize(at + n);
  m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out->data() + at));
}

template <typename S>
void PbStreamEncode(benchmark::State& state) {
  const typename S::Proto m = S::MakeProto();
  std::string out;
  AppendDelimited(m, &out);
  bench::AllocCounter allocs;
  for (auto _ : state) {
    out.clear();
    AppendDelimited(m, &out);
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, allocs, out.size());
}

template <typename S>
void PbOneShotEncode(benchmark::State& state) {
  const typename S::Proto m = S::MakeProto();
  const size_t size = m.SerializeAsString().size();
  bench::AllocCounter allocs;
  for (auto _ : state) {
    std::string b = m.SerializeAsString();
    benchmark::DoNotOptimize(b);
  }
  Finish(state, allocs, size);
}

template <typename S>
void PbStreamDecode(benchmark::State& state) {
  std::string in;
  AppendDelimited(S::MakeProto(), &in);
  typename S::Proto out;
  // The length, then the message parsed from the buffer in place (faster
  // than parsing it through the coded stream).
  auto one = [&] {
    pbio::CodedInputStream stream(reinterpret_cast<const uint8_t*>(in.data()),
                                  static_cast<int>(in.size()));
    uint32_t n = 0;
    if (!stream.ReadVarint32(&n)) return false;
    return out.ParseFromArray(in.data() + stream.CurrentPosition(), static_cast<int>(n));
  };
  if (!one()) return state.SkipWithError("protobuf stream decode failed");
  bench::AllocCounter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(one());
  Finish(state, allocs, in.size());
}

template <typename S>
void PbOneShotDecode(benchmark::State& state) {
  const std::string b = S::MakeProto().SerializeAsString();
  typename S::Proto out;
  if (!out.ParseFromString(b)) return state.SkipWithError("protobuf decode failed");
  bench::AllocCounter allocs;
  for (auto _ : state) benchmark::DoNotOptimize(out.ParseFromString(b));
  Finish(state, allocs, b.size());
}

// The columns of the ratio table, in order.
constexpr const char* kOps[] = {"StreamEncode", "OneShotEncode", "StreamDecode", "OneShotDecode"};

template <typename S>
void RegisterShape(std::vector<std::string>* shapes) {
  shapes->push_back(S::kName);
  using Fn = void (*)(benchmark::State&);
  const Fn yomFns[] = {YomStreamEncode<S>, YomOneShotEncode<S>, YomStreamDecode<S>,
                       YomOneShotDecode<S>};
  const Fn pbFns[] = {PbStreamEncode<S>, PbOneShotEncode<S>, PbStreamDecode<S>, PbOneShotDecode<S>};
  for (size_t i = 0; i < std::size(kOps); ++i) {
    const std::string base = std::string(S::kName) + "/" + kOps[i];
    benchmark::RegisterBenchmark((base + "/yom").c_str(), yomFns[i]);
    benchmark::RegisterBenchmark((base + "/protobuf").c_str(), pbFns[i]);
  }
}

// The usual display (as the command line chose it), and after it the table
// of ratios.
class RatioReporter final : public benchmark::BenchmarkReporter {
 public:
  explicit RatioReporter(std::vector<std::string> shapes)
      : display_(benchmark::CreateDefaultDisplayReporter()), shapes_(std::move(shapes)) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    display_->ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // Without repetitions there is one plain run per benchmark.
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (median || single) cpu_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    display_->Finalize();
    display_->GetOutputStream().flush();
    std::printf("\nYOM CPU time / protobuf CPU time (median):\n%-16s", "case");
    for (const char* op : kOps) std::printf(" %14s", op);
    std::printf("\n");
    for (const std::string& shape : shapes_) {
      std::printf("%-16s", shape.c_str());
      for (const char* op : kOps) {
        const std::string base = shape + "/" + op;
        auto y = cpu_.find(base + "/yom");
        auto p = cpu_.find(base + "/protobuf");
        if (y == cpu_.end() || p == cpu_.end() || p->second <= 0) {
          std::printf(" %14s", "-");
        } else {
          std::printf(" %13.2fx", y->second / p->second);
        }
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  benchmark::BenchmarkReporter* const display_;  // the library's, never freed
  const std::vector<std::string> shapes_;
  std::map<std::string, double> cpu_;
};

bool HasFlag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(name)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // Five repetitions with their aggregates only, unless the command line
  // says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string aggOnly = "--benchmark_display_aggregates_only=true";
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) args.push_back(reps.data());
  if (!HasFlag(argc, argv, "--benchmark_display_aggregates_only")) {
    args.push_back(aggOnly.data());
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

  std::vector<std::string> shapes;
  RegisterShape<Record10Shape>(&shapes);
  RegisterShape<ListUint32x1000Shape>(&shapes);
  RegisterShape<Bytes64KiBShape>(&shapes);
  RatioReporter reporter(std::move(shapes));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
