// Cost of making identified errors, and of carrying them in the binary
// encoding as every failed RPC reply does. "allocs" counts the heap
// allocations per error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "y42/context/context.h"
#include "y42/i18n/lang_id.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/init.h"
#include "y42/yom/oneshot.h"
#include "yom_streams.h"

namespace {

namespace yerror = y42::yerror;
namespace context = y42::context;
namespace yom = y42::yom;

// New under a context that carries a language and a component name: the
// common case of a request handler.
void BM_NewWithContext(benchmark::State& state) {
  yerror::Init();
  auto [root, cancel] = context::RootContext();
  context::Ptr ctx = y42::i18n::WithLangID(root, "en-US");
  ctx = yerror::WithComponentName(ctx, "tidestored");
  const std::string key = "row/123";
  bench::AllocCounter allocs;
  for (auto _ : state) {
    base::Error err = yerror::New(yerror::ErrNoExist, ctx, key, 7);
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
  cancel();
}
BENCHMARK(BM_NewWithContext);

// The same without a context: the program name stands in for the component.
void BM_NewWithoutContext(benchmark::State& state) {
  yerror::Init();
  bench::AllocCounter allocs;
  for (auto _ : state) {
    base::Error err = yerror::New(yerror::ErrNoExist, nullptr, "row/123");
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
}
BENCHMARK(BM_NewWithoutContext);

// Converting a foreign error, which captures a stack.
void BM_ConvertForeign(benchmark::State& state) {
  yerror::Init();
  auto [root, cancel] = context::RootContext();
  context::Ptr ctx = yerror::WithComponentName(root, "tidestored");
  const base::Error foreign = base::NewError("disk full");
  bench::AllocCounter allocs;
  for (auto _ : state) {
    base::Error err = yerror::Convert(yerror::ErrInternal, ctx, foreign);
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
  cancel();
}
BENCHMARK(BM_ConvertForeign);

// An error with two parameters of its own (and the component and operation
// that every identified error carries first): each parameter crosses
// ydl::Convert on the way out and on the way in.
base::Error TwoParamError() {
  yerror::Init();
  yom::Init();
  return yerror::New(yerror::ErrNoExist, nullptr, std::string("row/123"), int64_t{7});
}

void BM_EncodeError(benchmark::State& state) {
  const base::Error err = TwoParamError();
  bench::AllocCounter allocs;
  for (auto _ : state) {
    base::Result<std::string> bytes = yom::Encode(err);
    if (!bytes.ok()) state.SkipWithError(bytes.error().ToString().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  allocs.Report(state);
}
BENCHMARK(BM_EncodeError);

void BM_DecodeError(benchmark::State& state) {
  const base::Result<std::string> bytes = yom::Encode(TwoParamError());
  if (!bytes.ok()) {
    state.SkipWithError(bytes.error().ToString().c_str());
    return;
  }
  bench::AllocCounter allocs;
  for (auto _ : state) {
    base::Error back;
    if (auto err = yom::Decode(*bytes, &back)) state.SkipWithError(err.ToString().c_str());
    benchmark::DoNotOptimize(back);
  }
  allocs.Report(state);
}
BENCHMARK(BM_DecodeError);

// The same error on a connection's long-lived encoder and decoder, which
// sent and read the error's types with the first one.
void BM_EncodeErrorStream(benchmark::State& state) {
  const base::Error err = TwoParamError();
  auto sink = std::make_shared<bench::BufferSink>();
  std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(sink);
  if (auto e = enc->Encode(err)) return state.SkipWithError(e.ToString().c_str());
  bench::AllocCounter allocs;
  for (auto _ : state) {
    sink->Clear();
    if (auto e = enc->Encode(err)) state.SkipWithError(e.ToString().c_str());
  }
  allocs.Report(state);
}
BENCHMARK(BM_EncodeErrorStream);

void BM_DecodeErrorStream(benchmark::State& state) {
  size_t size = 0;
  base::Error err;
  std::unique_ptr<yom::Decoder> dec = bench::ReplayDecoder(TwoParamError(), &size, &err);
  base::Error back;
  if (!err) err = dec->Decode(&back);
  if (err) return state.SkipWithError(err.ToString().c_str());
  bench::AllocCounter allocs;
  for (auto _ : state) {
    if (auto e = dec->Decode(&back)) state.SkipWithError(e.ToString().c_str());
    benchmark::DoNotOptimize(back);
  }
  allocs.Report(state);
}
BENCHMARK(BM_DecodeErrorStream);

}  // namespace
