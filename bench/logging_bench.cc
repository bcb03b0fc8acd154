// The costs of the process logger: a verbose check that is off, and a full
// log line (header, formatting, routing) into a service that drops it.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/log_service.h"
#include "x/lib/ylog/ylog.h"

namespace {

namespace ylog = x::lib::ylog;

class discardService : public platform::LogService {
 public:
  int write(int32_t, const char*, const char*) override { return 0; }
};

void InstallDiscardingSinks() {
  static const bool once = [] {
    platform::SetLogService(std::make_shared<discardService>());
    ylog::Log()->leveled().SetStderrForTest([](std::string_view) {});
    return true;
  }();
  (void)once;
}

// V(level) above the global level with no vmodule/vpath filters: two atomic
// loads, no lock, no allocation.
void BM_DisabledVerboseCheck(benchmark::State& state) {
  const ylog::Logger& log = *ylog::Log();
  for (auto _ : state) {
    benchmark::DoNotOptimize(log.V(3));
  }
}
BENCHMARK(BM_DisabledVerboseCheck);

void BM_DisabledVI(benchmark::State& state) {
  const ylog::Logger& log = *ylog::Log();
  for (auto _ : state) {
    log.VI(3)->Info("never written", 1);
  }
}
BENCHMARK(BM_DisabledVI);

// One INFO line with two operands, written to the platform writer of a
// service that drops it.
void BM_LogLine(benchmark::State& state) {
  InstallDiscardingSinks();
  const ylog::Logger& log = *ylog::Log();
  int64_t i = 0;
  for (auto _ : state) {
    log.Info("request served in", i++, "us");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8);

void BM_LogLineFormatted(benchmark::State& state) {
  InstallDiscardingSinks();
  const ylog::Logger& log = *ylog::Log();
  int64_t i = 0;
  for (auto _ : state) {
    log.Infof("request %d served in %v", i++, "12us");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineFormatted)->Threads(1)->Threads(8);

}  // namespace
