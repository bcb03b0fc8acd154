// The RPC layer's per-call pieces: ordering a mount entry's 8 servers with
// their ranks and localities from the process-wide cache, and the same with
// the cache emptied before each ordering (every endpoint parsed and matched
// against 4 host networks again); and one opening request written and read
// back over coders that share a connection's type encoder and decoder (the
// type messages already sent).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "x/lib/netconfig/ip.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server_order.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/wire.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"

namespace {

namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace naming = ::y42::naming;

std::vector<naming::MountedServer> EightServers() {
  const char* protocols[] = {"tcp", "wsh", "ws", "tcp6"};
  std::vector<naming::MountedServer> out;
  for (int i = 0; i < 8; ++i) {
    std::string addr =
        (i % 2 ? "192.168.1." : "8.8.8.") + std::to_string(i + 1) + ":" + std::to_string(4000 + i);
    if (std::string(protocols[i % 4]) == "tcp6") addr = "[2001:db8::" + std::to_string(i) + "]:1";
    out.push_back({"@6@" + std::string(protocols[i % 4]) + "@" + addr + "@@@s@@@", {}});
  }
  return out;
}

rpcimpl::hostNetworksReader FourNetworks() {
  return []() -> base::Result<rpcimpl::hostNetworks> {
    rpcimpl::hostNetworks h;
    for (const char* c : {"192.168.1.0/24", "10.0.0.0/8", "2001:db8::/64", "fe80::/64"}) {
      h.nets.push_back(*x::lib::netconfig::ParseCIDR(c));
    }
    h.valid = base::NewSignal();
    return h;
  };
}

void runOrder(benchmark::State& state, bool cached) {
  y42::rpc::Init();
  rpcimpl::Init();
  rpcimpl::setHostNetworksForTesting(FourNetworks());
  std::vector<naming::MountedServer> servers = EightServers();
  std::vector<std::string> protocols;
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      rpcimpl::setHostNetworksForTesting(FourNetworks());
      state.ResumeTiming();
    }
    auto r = rpcimpl::filterAndOrderServers(servers, protocols);
    if (!r.ok()) state.SkipWithError("ordering failed");
    benchmark::DoNotOptimize(r);
  }
  rpcimpl::setHostNetworksForTesting(nullptr);
}

void BM_OrderServersCached(benchmark::State& state) { runOrder(state, true); }
void BM_OrderServersUncached(benchmark::State& state) { runOrder(state, false); }
BENCHMARK(BM_OrderServersCached);
BENCHMARK(BM_OrderServersUncached);

void BM_RequestHeaderRoundTrip(benchmark::State& state) {
  y42::rpc::Init();
  auto typeSink = std::make_shared<y42::yom::StringSink>();
  auto typeEnc = y42::yom::NewTypeEncoder(typeSink);
  y42::rpc::Request req;
  req.Suffix = "db/collection/row";
  req.Method = "Get";
  req.NumPosArgs = 1;
  req.Language = "en";
  // Send the type messages once, as the first call on a connection does.
  auto warm = std::make_shared<y42::yom::StringSink>();
  if (y42::yom::NewEncoderWithTypeEncoder(warm, typeEnc)->Encode(req)) {
    state.SkipWithError("encode failed");
  }
  auto typeDec =
      y42::yom::NewTypeDecoder(std::make_shared<y42::yom::StringSource>(typeSink->data()));
  typeDec->Start();
  for (auto _ : state) {
    auto sink = std::make_shared<y42::yom::StringSink>();
    auto enc = y42::yom::NewEncoderWithTypeEncoder(sink, typeEnc);
    if (enc->Encode(req)) state.SkipWithError("encode failed");
    auto dec = y42::yom::NewDecoderWithTypeDecoder(
        std::make_shared<y42::yom::StringSource>(sink->Take()), typeDec);
    y42::rpc::Request back;
    if (dec->Decode(&back)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  typeDec->Stop();
}
BENCHMARK(BM_RequestHeaderRoundTrip);

}  // namespace
