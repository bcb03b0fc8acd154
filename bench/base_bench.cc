// Costs of the base time and concurrency toolkit.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/chan.h"
#include "base/select.h"
#include "base/time.h"
#include "base/timer.h"

namespace {

void BM_DurationString(benchmark::State& state) {
  base::Duration d = base::Hour + 2 * base::Minute + 3500 * base::Millisecond;
  for (auto _ : state) benchmark::DoNotOptimize(d.String());
}
BENCHMARK(BM_DurationString);

void BM_NowString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Now().String());
}
BENCHMARK(BM_NowString);

void BM_ChanBufferedSendRecv(benchmark::State& state) {
  // Sender and receiver are the same thread, so the one slot is what lets Send return before Recv
  // runs.
  base::Chan<int> ch(1);
  for (auto _ : state) {
    ch.Send(1);
    benchmark::DoNotOptimize(ch.Recv());
  }
}
BENCHMARK(BM_ChanBufferedSendRecv);

// One item handed across threads per iteration, both ways.
void BM_ChanPingPong(benchmark::State& state) {
  // The benchmark argument is the capacity of both channels: 0 hands over directly, 1 buffers an
  // item.
  base::Chan<int> ping(state.range(0)), pong(state.range(0));
  std::thread echo([&] {
    while (std::optional<int> v = ping.Recv()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  // Closing ends the echo thread's Recv loop; without it the join would wait forever.
  ping.Close();
  echo.join();
}
BENCHMARK(BM_ChanPingPong)->Arg(0)->Arg(1);

void BM_SelectTwoReady(benchmark::State& state) {
  base::Chan<int> a(1), b(1);
  for (auto _ : state) {
    // Run takes from one channel and leaves the other full. TrySend then fails on the full one
    // instead of blocking, so both are ready at each Select.
    a.TrySend(1);
    b.TrySend(2);
    base::Select().Recv(a).Recv(b).Run();
  }
}
BENCHMARK(BM_SelectTwoReady);

void BM_TimerArmAndStop(benchmark::State& state) {
  // An hour is long enough that Stop comes before the timer fires.
  for (auto _ : state) base::AfterFunc(base::Hour, [] {}).Stop();
}
BENCHMARK(BM_TimerArmAndStop);

}  // namespace
