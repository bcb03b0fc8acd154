// The mount publisher over a namespace that answers at once (so the figures
// are the publisher's own bookkeeping, not the network):
// - publishing N names of one server: New, AddServer, N AddName and the
//   passes that mount every pair, until Status shows them all mounted (the
//   publisher's stop, N unmounts, runs outside the timing); the server
//   added first or last;
// - one refreshing pass over N mounted pairs, driven by a fake clock;
// - one Status read of N entries.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "x/ref/lib/publisher/publisher.h"
#include "x/ref/lib/publisher/publisher_testutil.h"
#include "y42/context/context.h"

namespace {

namespace context = y42::context;
namespace publisher = x::ref::lib::publisher;

// A namespace that answers every call at once and keeps no record (a
// benchmark of 1000s of calls must not measure a growing call list).
std::shared_ptr<publisher::testutil::fakeNamespace> NullNamespace() {
  auto ns = std::make_shared<publisher::testutil::fakeNamespace>();
  ns->RecordCalls(false);
  return ns;
}

std::vector<std::string> Names(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("apps/service/name" + std::to_string(i));
  return names;
}

// Waits pass by pass until every entry's last mount is at or after t.
void WaitMounted(const publisher::T& pub, size_t n, base::Time t) {
  for (;;) {
    auto [entries, dirty] = pub.Status();
    size_t done = 0;
    for (const auto& e : entries) done += !e.LastMount.Before(t) ? 1 : 0;
    if (entries.size() == n && done == n) return;
    dirty->Wait();
  }
}

void BM_PublishNames(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool serverLast = state.range(1) != 0;
  const std::vector<std::string> names = Names(n);
  auto [root, cancel] = context::RootContext();
  base::FakeClock clock;
  for (auto _ : state) {
    auto ns = NullNamespace();
    auto pub = publisher::New(root, ns, base::Hour, &clock);
    const std::string server = "/@6@tcp@127.0.0.1:1234@@00000000000000000000000000000000@s@@@";
    if (!serverLast) pub->AddServer(server);
    for (const std::string& name : names) pub->AddName(name, false, false);
    if (serverLast) pub->AddServer(server);
    WaitMounted(*pub, n, clock.Now());
    state.PauseTiming();
    pub.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  cancel();
}
// Names added one by one to a known server (each may start a pass of its
// own), and all names before the server (one pass mounts them all).
BENCHMARK(BM_PublishNames)
    ->ArgNames({"names", "server_last"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A publisher with n names of one server, all mounted; the fake clock
// drives its refreshes.
struct Published {
  explicit Published(int n)
      : pub(publisher::New(root.first, NullNamespace(), base::Minute, &clock)) {
    pub->AddServer("/host:1234");
    for (const std::string& name : Names(n)) pub->AddName(name, false, false);
    WaitMounted(*pub, n, clock.Now());
  }
  ~Published() {
    pub.reset();
    root.second();
  }
  std::pair<context::Ptr, context::CancelFunc> root = context::RootContext();
  base::FakeClock clock;
  std::unique_ptr<publisher::T> pub;
};

void BM_RefreshPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Published p(n);
  for (auto _ : state) {
    p.clock.Advance(base::Minute);
    WaitMounted(*p.pub, n, p.clock.Now());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RefreshPass)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Status(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Published p(n);
  for (auto _ : state) benchmark::DoNotOptimize(p.pub->Status());
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Status)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
