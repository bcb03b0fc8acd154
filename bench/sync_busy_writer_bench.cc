// Two tidestored instances that share a collection, over loopback, while
// the application of the first puts one row ("hot") as fast as its calls
// allow, one put per transaction. Meanwhile, every 2 s, each instance
// writes a fresh row of its own and the second puts "hot" too. Measured:
// the delay from each fresh row's commit to its watch delivery on the other
// instance, per direction (median and largest, and how many arrived while
// the writing lasted); the first's put rate; and how long after the writing
// stops both hold the same "hot".
// Prints the figures and the machine's load; exits 1 when a fresh row took
// longer than the bound or did not arrive while the writing lasted.
//
//   sync_busy_writer_bench [seconds of writing] [bound ms]   (40, 5000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "instances_bench.h"
#include "paired_rate.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"

namespace {

namespace ts = ::x::ref::services::tidestore;
namespace tsapi = ::y42::services::tidestore;
using ts::server::e2e::rowWatch;
using ts::tidestored::sync_e2e::kApp;
using ts::tidestored::sync_e2e::syncPeers;
using Clock = std::chrono::steady_clock;

const tsapi::Id kColl{kApp, "c"}, kSg{kApp, "sg"};
constexpr auto kPeriod = std::chrono::seconds(2);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The rows written on one instance, timed on the other's watch as they
// arrive.
class arrivals {
 public:
  arrivals(syncPeers& p, int to) : w_(p.Ctx(to), p.DbName(to), kColl) {
    t_ = std::thread([this] {
      while (!stop_.load()) {
        w_.WaitFor(
            [&](const rowWatch::rows& r) {
              std::lock_guard<std::mutex> l(mu_);
              for (auto& [key, at] : pending_) {
                if (r.count(key)) delays_.push_back(Ms(Clock::now() - at));
              }
              std::erase_if(pending_, [&](const auto& e) { return r.count(e.first) > 0; });
              return stop_.load();
            },
            std::chrono::milliseconds(100));
      }
    });
  }
  ~arrivals() {
    stop_.store(true);
    t_.join();
  }
  void Written(const std::string& key, Clock::time_point at) {
    std::lock_guard<std::mutex> l(mu_);
    pending_[key] = at;
  }
  // The delays so far, sorted, and how many rows have not arrived.
  std::pair<std::vector<double>, size_t> Now() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<double> d = delays_;
    std::sort(d.begin(), d.end());
    return {d, pending_.size()};
  }

 private:
  rowWatch w_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> pending_;  // guarded by mu_
  std::vector<double> delays_;                        // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 40;
  const double bound = argc > 2 ? std::atof(argv[2]) : 5000;
  syncPeers p(2);
  Check(p.In().Err(), "mount table");
  Check(p.StartAll(2), "instances");
  for (int i = 1; i <= 2; ++i) Check(p.CreateDb(i, {kColl}), "database");
  Check(p.Db(1).CreateSyncgroup(p.Ctx(1), kSg, p.Spec({kColl}, {1, 2}), {.SyncPriority = 8}),
        "syncgroup");
  Check(p.Join(2, kSg), "join");
  Check(p.Put(1, kColl, "hot", "h0"), "first hot");
  {
    rowWatch w(p.Ctx(2), p.DbName(2), kColl);
    Check(w.WaitFor([](const rowWatch::rows& r) { return r.count("hot") > 0; }), "hot reaches 2");
  }
  std::printf("load before: %s\n", LoadAverage().c_str());

  arrivals to2(p, 2), to1(p, 1);
  std::atomic<bool> stop{false};
  std::atomic<long> puts{0};
  std::thread writer([&] {
    for (long n = 1; !stop.load(); ++n) {
      Check(p.Put(1, kColl, "hot", "w" + std::to_string(n)), "hot");
      puts.fetch_add(1);
    }
  });
  const auto start = Clock::now();
  int k = 0;
  auto next = start;
  for (; next < start + std::chrono::seconds(seconds); next += kPeriod, ++k) {
    std::this_thread::sleep_until(next);
    Check(p.Put(2, kColl, "hot", "o" + std::to_string(k)), "hot on 2");
    const std::string a = "a" + std::to_string(k), b = "b" + std::to_string(k);
    auto at = Clock::now();
    Check(p.Put(1, kColl, a, a), "fresh on 1");
    to2.Written(a, at);
    at = Clock::now();
    Check(p.Put(2, kColl, b, b), "fresh on 2");
    to1.Written(b, at);
  }
  // The writing lasts a period past the last fresh rows, for them to arrive.
  std::this_thread::sleep_until(next);
  stop.store(true);
  writer.join();
  const double rate = puts.load() / std::chrono::duration<double>(Clock::now() - start).count();
  auto [d2, late2] = to2.Now();
  auto [d1, late1] = to1.Now();

  // Both hold one "hot" once the writing stops.
  const auto stopped = Clock::now();
  {
    rowWatch w1(p.Ctx(1), p.DbName(1), kColl), w2(p.Ctx(2), p.DbName(2), kColl);
    for (;;) {
      auto r1 = w1.Rows(), r2 = w2.Rows();
      if (r1.count("hot") && r2.count("hot") && r1.at("hot") == r2.at("hot")) break;
      Check(Clock::now() - stopped < std::chrono::minutes(2), "hot agrees");
      w1.WaitFor([](const rowWatch::rows&) { return false; }, std::chrono::milliseconds(50));
    }
  }
  const double agreed = Ms(Clock::now() - stopped) / 1000;

  std::printf(
      "%d s of puts of one row on instance 1: %.0f puts/s; a fresh row every %lld s "
      "on each\n",
      seconds, rate, static_cast<long long>(kPeriod.count()));
  bool within = true;
  for (auto [what, d, late] : {std::tuple{"instance 2's rows reaching instance 1", d1, late1},
                               std::tuple{"instance 1's rows reaching instance 2", d2, late2}}) {
    const size_t n = d.size() + late;
    if (d.empty()) {
      std::printf("  %-40s none of %zu arrived while the writing lasted\n", what, n);
      within = false;
      continue;
    }
    std::printf("  %-40s %zu of %zu while writing, median %.0f ms, largest %.0f ms\n", what,
                d.size(), n, d[d.size() / 2], d.back());
    within = within && late == 0 && d.back() <= bound;
  }
  std::printf("  hot the same on both %.1f s after the writing stopped\n", agreed);
  std::printf("bound %.0f ms for every fresh row: %s\n", bound, within ? "within" : "beyond");
  std::printf("load after: %s\n", LoadAverage().c_str());
  return within ? 0 : 1;
}
