// Two tidestored instances that share a database through a syncgroup, over
// loopback, measured in one run:
// - rows written on the first in batches of 100: the rate at which they
//   reach the second (until its watch holds the last) against the first's
//   local write rate of the same batches into a collection outside the
//   syncgroup;
// - the delay from a one-row commit on the first to its watch delivery on
//   the second (nothing written on the second), median and 99th percentile,
//   against two syncer periods plus one GetDeltas round trip that sends one
//   record.
// Prints the figures and the machine's load; fails when a figure is beyond
// its bound.
//
//   sync_peers_bench [rows] [delays]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "instances_bench.h"
#include "paired_rate.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/tidestore/util/util.h"

namespace {

namespace ts = ::x::ref::services::tidestore;
namespace tsapi = ::y42::services::tidestore;
namespace ifc = ts::server::interfaces;
using ts::server::e2e::rowWatch;
using ts::tidestored::sync_e2e::kApp;
using ts::tidestored::sync_e2e::kDb;
using ts::tidestored::sync_e2e::syncPeers;
using Clock = std::chrono::steady_clock;

const tsapi::Id kSynced{kApp, "synced"}, kLocal{kApp, "local"}, kSg{kApp, "sg"};
// The syncer's period.
constexpr double kSyncerPeriodMs = 50;
// The share of the local write rate at which synced rows reach the peer, at
// least.
constexpr double kMinReachedShare = 0.3;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// rows rows into collection c of instance 1, in batches of 100.
void WriteRows(syncPeers& p, const tsapi::Id& c, int rows, const std::string& prefix) {
  for (int first = 0; first < rows; first += 100) {
    std::map<std::string, std::string> batch;
    for (int i = first; i < std::min(rows, first + 100); ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "%s%07d", prefix.c_str(), i);
      batch[key] = key;
    }
    Check(p.PutBatch(1, c, batch), "batch");
  }
}

// One GetDeltas call by instance 1's application that sends back the one
// record of row key: its round trip.
Clock::duration OneRecordRoundTrip(syncPeers& p, const std::string& key) {
  const std::string prefix = y42::tidestore::util::EncodeId(kSynced) + "\xfe" + key;
  ifc::DeltaReq req = ifc::DeltaReqData{ifc::DataDeltaReq{
      .DbId = kDb, .SgIds = {ts::ysync::SgIdToGid(kDb, kSg)}, .Gvs = {{prefix, {}}}}};
  ifc::SyncClientStub peer(y42::GetClient(p.Ctx(1)),
                           y42::naming::Join(p.In().Endpoint(1), "%%sync"));
  auto t0 = Clock::now();
  auto call = peer.GetDeltas(p.Ctx(1), req, "bench");
  Check(call.ok() ? base::Error() : call.error(), "GetDeltas");
  int recs = 0;
  while ((*call)->RecvStream().Advance()) {
    if ((*call)->RecvStream().Value().Get<ifc::DeltaRespRec>() != nullptr) ++recs;
  }
  ifc::DeltaFinalResp fin;
  Check((*call)->Finish({y42::ydl::ReflectValue::Of(fin)}), "GetDeltas finish");
  auto d = Clock::now() - t0;
  Check(recs == 1, "one record");
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int delays = argc > 2 ? std::atoi(argv[2]) : 200;
  if (rows < 1 || delays < 1) {
    std::fprintf(stderr, "usage: %s [rows >= 1] [delays >= 1]\n", argv[0]);
    return 1;
  }
  syncPeers p(2);
  Check(p.In().Err(), "mount table");
  Check(p.StartAll(2), "instances");
  for (int i = 1; i <= 2; ++i) Check(p.CreateDb(i, {kSynced, kLocal}), "database");
  Check(p.Db(1).CreateSyncgroup(p.Ctx(1), kSg, p.Spec({kSynced}, {1, 2}), {.SyncPriority = 8}),
        "syncgroup");
  Check(p.Join(2, kSg), "join");
  std::printf("load before: %s\n", LoadAverage().c_str());

  // The local rate first, then the same writes into the synced collection
  // until the peer holds the last row.
  Bounds bounds;
  auto t0 = Clock::now();
  WriteRows(p, kLocal, rows, "l");
  const double local = rows / (Ms(Clock::now() - t0) / 1000);
  {
    rowWatch w(p.Ctx(2), p.DbName(2), kSynced);
    char last[32];
    std::snprintf(last, sizeof last, "s%07d", rows - 1);
    t0 = Clock::now();
    WriteRows(p, kSynced, rows, "s");
    const double written = rows / (Ms(Clock::now() - t0) / 1000);
    Check(w.WaitFor([&](const rowWatch::rows& r) { return r.count(last) > 0; },
                    std::chrono::minutes(10)),
          "rows reach the peer");
    const double reached = rows / (Ms(Clock::now() - t0) / 1000);
    std::printf("%d rows in batches of 100 on instance 1\n", rows);
    std::printf("  local writes, outside the syncgroup   %10.0f rows/s\n", local);
    std::printf("  writes into the syncgroup             %10.0f rows/s\n", written);
    std::printf(
        "  reaching instance 2                   %10.0f rows/s: %5.1f%% of local (>= %.0f%%): %s\n",
        reached, 100 * reached / local, 100 * kMinReachedShare,
        bounds.Verdict(reached >= kMinReachedShare * local));
  }

  // One row at a time; instance 2's watch tells when each arrives.
  {
    rowWatch w(p.Ctx(2), p.DbName(2), kSynced);
    std::vector<double> ms;
    for (int i = 0; i < delays; ++i) {
      const std::string key = "d" + std::to_string(i);
      auto c0 = Clock::now();
      Check(p.Put(1, kSynced, key, key), "put");
      Check(w.WaitFor([&](const rowWatch::rows& r) { return r.count(key) > 0; },
                      std::chrono::minutes(1)),
            "delivery");
      ms.push_back(Ms(Clock::now() - c0));
    }
    std::sort(ms.begin(), ms.end());
    std::vector<double> rtt;
    for (int i = 0; i < 20; ++i) rtt.push_back(Ms(OneRecordRoundTrip(p, "d0")));
    std::sort(rtt.begin(), rtt.end());
    const double bound = 2 * kSyncerPeriodMs + rtt[rtt.size() / 2];
    std::printf("commit on instance 1 to watch delivery on instance 2, %d rows\n", delays);
    std::printf(
        "  median %.1f ms, 99th percentile %.1f ms; bound %.1f ms (2 x %.0f ms + a "
        "one-record GetDeltas round trip, median %.1f ms): median %s\n",
        ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], bound,
        kSyncerPeriodMs, rtt[rtt.size() / 2], bounds.Verdict(ms[ms.size() / 2] <= bound));
  }
  std::printf("load after: %s\n", LoadAverage().c_str());
  return bounds.ExitStatus();
}
