// A device with a long log that a new member asks for one row of: tidestored
// instance 1 holds `rows` rows of a collection it shares through a syncgroup
// of its own, then one row of a collection it shares with instances 2 and 3.
// Each of those joins in turn, with its sync paused until the join is done,
// and the time from resuming its sync to the row's arrival in its watch is
// measured: instance 2 with instance 1 at full speed, then (instance 2
// stopped, so that the row can come from instance 1 only) instance 3 with
// instance 1 running a quarter of the time (stopped 750 ms, continued
// 250 ms, in turn). Prints the figures and the machine's load.
//
//   sync_slow_responder_bench [rows]   300,000 rows by default
//   sync_slow_responder_bench --big    3,000,000 rows (writing them takes
//                                      some 20 minutes)
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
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
using ts::tidestored::sync_e2e::kDb;
using ts::tidestored::sync_e2e::syncPeers;
using Clock = std::chrono::steady_clock;

const tsapi::Id kShared{kApp, "c"}, kOwn{kApp, "own"};
const tsapi::Id kSg{kApp, "sg"}, kOwnSg{kApp, "ownsg"};

double Sec(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// rows rows into instance 1's own collection, in batches of 1000 by eight
// writers at once.
void WriteOwnRows(syncPeers& p, int rows) {
  constexpr int kBatch = 1000, kWriters = 8;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = w; b * kBatch < rows; b += kWriters) {
        std::map<std::string, std::string> batch;
        for (int i = b * kBatch; i < std::min(rows, (b + 1) * kBatch); ++i) {
          batch["k" + std::to_string(i)] = "own";
        }
        Check(p.PutBatch(1, kOwn, batch), "batch");
      }
    });
  }
  for (std::thread& t : writers) t.join();
}

// Instance i joins and resumes its sync; the time until the shared row is
// in its watch. With quarter, instance 1 runs a quarter of the time
// meanwhile.
double RowArrives(syncPeers& p, int i, bool quarter) {
  Check(p.In().PauseSync(i, kDb), "pause");
  Check(p.Join(i, kSg), "join");
  rowWatch w(p.Ctx(i), p.DbName(i), kShared);
  std::atomic<bool> done = false;
  std::thread slow;
  if (quarter) {
    slow = std::thread([&] {
      while (!done) {
        Check(p.In().Suspend(1), "suspend");
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        Check(p.In().Continue(1), "continue");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  auto t0 = Clock::now();
  Check(p.In().ResumeSync(i, kDb), "resume");
  Check(w.WaitFor([](const rowWatch::rows& r) { return r.count("row") > 0; },
                  std::chrono::minutes(10)),
        "row arrives");
  const double s = Sec(Clock::now() - t0);
  done = true;
  if (slow.joinable()) slow.join();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  const int rows = arg == "--big" ? 3000000 : !arg.empty() ? std::atoi(arg.c_str()) : 300000;
  syncPeers p(3);
  Check(p.In().Err(), "mount table");
  Check(p.StartAll(3), "instances");
  Check(p.CreateDb(1, {kShared, kOwn}), "database");
  for (int i = 2; i <= 3; ++i) Check(p.CreateDb(i, {kShared}), "database");
  Check(p.Db(1).CreateSyncgroup(p.Ctx(1), kOwnSg, p.Spec({kOwn}, {1}), {}), "own syncgroup");
  Check(p.Db(1).CreateSyncgroup(p.Ctx(1), kSg, p.Spec({kShared}, {1, 2, 3}), {}), "syncgroup");
  std::printf("load before: %s\n", LoadAverage().c_str());
  auto t0 = Clock::now();
  WriteOwnRows(p, rows);
  Check(p.Put(1, kShared, "row", "shared"), "shared row");
  std::printf("%d rows of instance 1's own syncgroup written in %.1f s\n", rows,
              Sec(Clock::now() - t0));
  std::printf("a new member's first row from instance 1:\n");
  std::printf("  at full speed                  %6.1f s\n", RowArrives(p, 2, false));
  std::fflush(stdout);
  p.In().Stop(2);
  std::printf("  at a quarter of speed          %6.1f s\n", RowArrives(p, 3, true));
  std::printf("load after: %s\n", LoadAverage().c_str());
  return 0;
}
