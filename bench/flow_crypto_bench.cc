// The floor under a connection's bulk data: the box cipher sealing and
// opening messages alone, and a Data message encoded and decoded around it.
// Bytes per second count the payload once per round trip.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "base/shared_bytes.h"
#include "x/ref/runtime/internal/flow/crypto/crypto.h"
#include "y42/flow/message/message.h"

namespace {

namespace crypto = ::x::ref::runtime::internal::flow::crypto;
namespace message = ::y42::flow::message;

struct Pair {
  std::shared_ptr<crypto::ControlCipher> a, b;
  Pair() {
    const crypto::BoxKeyPair ka = crypto::GenerateBoxKeyPair(), kb = crypto::GenerateBoxKeyPair();
    a = *crypto::NewControlCipherRPC11(ka.Public, ka.Private, kb.Public);
    b = *crypto::NewControlCipherRPC11(kb.Public, kb.Private, ka.Public);
  }
};

// libsodium's seal and open of one message in place.
void BM_SealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Pair p;
  std::string buf(n + p.a->MACSize(), 'x');
  const bench::AllocCounter allocs;
  for (auto _ : state) {
    if (p.a->Seal(buf)) state.SkipWithError("seal");
    if (!p.b->Open(buf)) state.SkipWithError("open");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  allocs.Report(state);
}
BENCHMARK(BM_SealOpen)->Arg(1 << 10)->Arg(1 << 16);

// A Data message as the pipe handles it: encoded into a reused buffer,
// sealed, opened and decoded with the payload as a view of the read buffer.
void BM_DataThroughCipher(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Pair p;
  const std::string payload(n, 'p');
  message::Data d;
  d.ID = 10;
  d.Payload = {base::SharedBytes::Borrow(payload)};
  std::string writeBuf;
  const bench::AllocCounter allocs;
  for (auto _ : state) {
    writeBuf.clear();
    message::Append(d, writeBuf);
    writeBuf.resize(writeBuf.size() + p.a->MACSize());
    if (p.a->Seal(writeBuf)) state.SkipWithError("seal");
    std::string wire = writeBuf;  // what a transport hands up: a buffer of its own
    if (!p.b->Open(wire)) state.SkipWithError("open");
    const size_t size = wire.size() - p.b->MACSize();
    base::Result<message::Message> m =
        message::Read(nullptr, base::SharedBytes(std::move(wire)).Sub(0, size));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  allocs.Report(state);
}
BENCHMARK(BM_DataThroughCipher)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace
