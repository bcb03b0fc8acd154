// The runtime: from Init (roaming profile, anonymous principal, tcp on
// loopback) to the first call served by a server created through it, and
// the shutdown that follows (every client, server and principal stopped in
// order).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "x/ref/runtime/factories/roaming/roaming.h"
#include "x/ref/runtime/internal/modules.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/interface.h"
#include "y42/rpc/interface_impl.h"
#include "y42/runtime.h"

#define BENCH_ECHO(M, X) \
  M(X, Echo, "// Echo returns its argument.", (), ((std::string, in)), ((std::string, )), NOSTREAM)
namespace benchrt {
YRPC_INTERFACE(Echo, "yx/benchrt", "// Echo answers with what it is given.", (), BENCH_ECHO);
YRPC_DEFINE_INTERFACE(Echo, BENCH_ECHO);
}  // namespace benchrt

namespace {

class echoObject final : public benchrt::EchoServerMethods {
 public:
  base::Result<std::string> Echo(const y42::context::Ptr&, const y42::rpc::ServerCall&,
                                 const std::string& in) override {
    return in;
  }
};

void setUp() {
  x::ref::runtime::factories::roaming::UseArgs(
      {"--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0"});
  x::ref::runtime::internal::InitModules();
}

// Init, a server through the runtime, and one call from the runtime's client.
y42::Shutdown initAndCall(benchmark::State& state) {
  auto [ctx, shutdown] = y42::Init();
  y42::ServerResult s = y42::WithNewServer(
      ctx, "", y42::rpc::ObjectOf(benchrt::EchoServer(std::make_shared<echoObject>())), nullptr,
      {});
  if (s.err || s.server->Status().Endpoints.empty()) {
    state.SkipWithError("no server");
    return shutdown;
  }
  benchrt::EchoClientStub stub(y42::GetClient(ctx), s.server->Status().Endpoints[0].Name());
  auto r = stub.Echo(ctx, "hi");
  if (!r.ok() || *r != "hi") state.SkipWithError("call failed");
  return shutdown;
}

void BM_InitToFirstServedCall(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    y42::Shutdown shutdown = initAndCall(state);
    state.PauseTiming();
    shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InitToFirstServedCall)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_Shutdown(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    state.PauseTiming();
    y42::Shutdown shutdown = initAndCall(state);
    state.ResumeTiming();
    shutdown();
  }
}
BENCHMARK(BM_Shutdown)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
