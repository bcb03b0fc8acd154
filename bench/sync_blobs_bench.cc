// A blob fetched between two tidestored instances over loopback, against
// the same bytes written into the first from this process, in one run:
// - floor: CreateBlob, PutBlob in blocks of 8192 bytes and CommitBlob of a
//   blob on the first instance;
// - subject: the second instance's FetchBlob of that blob, from its call to
//   its Done, once a synced row holding the reference has reached it.
// Rounds take turns (a write, then its fetch); the figures are the medians
// of each over the rounds. Prints the rates, their ratio and the machine's
// load.
//
//   sync_blobs_bench [MiB] [rounds]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "instances_bench.h"
#include "paired_rate.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/blob_types.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace ts = ::x::ref::services::tidestore;
namespace tsapi = ::y42::services::tidestore;
using ts::server::e2e::rowWatch;
using ts::tidestored::sync_e2e::kApp;
using ts::tidestored::sync_e2e::syncPeers;
using Clock = std::chrono::steady_clock;

const tsapi::Id kColl{kApp, "c"}, kSg{kApp, "sg"};
constexpr size_t kBlock = 8192;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// size bytes that repeat nowhere (the store keeps chunks by content), from
// seed.
std::string Bytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  return out;
}

// A new committed blob on instance 1 holding data, written in blocks.
tsapi::BlobRef WriteBlob(syncPeers& p, const std::string& data) {
  auto br = p.Db(1).CreateBlob(p.Ctx(1));
  Check(br.ok() ? base::Error() : br.error(), "CreateBlob");
  auto put = p.Db(1).PutBlob(p.Ctx(1), *br);
  Check(put.ok() ? base::Error() : put.error(), "PutBlob");
  for (size_t at = 0; at < data.size(); at += kBlock) {
    Check((*put)->SendStream().Send(y42::ydl::Bytes(std::string_view(data).substr(at, kBlock))),
          "send");
  }
  Check((*put)->CloseSend(), "close send");
  Check((*put)->Finish(), "PutBlob finish");
  Check(p.Db(1).CommitBlob(p.Ctx(1), *br), "CommitBlob");
  return *br;
}

// Instance 2's FetchBlob of br, to its Done.
void FetchBlob(syncPeers& p, const tsapi::BlobRef& br) {
  auto call = p.Db(2).FetchBlob(p.Ctx(2), br, 0);
  Check(call.ok() ? base::Error() : call.error(), "FetchBlob");
  bool done = false;
  while ((*call)->RecvStream().Advance()) {
    done = (*call)->RecvStream().Value().State == tsapi::BlobFetchState::Done;
  }
  Check((*call)->Finish(), "FetchBlob finish");
  Check(done, "FetchBlob's Done");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const size_t size = mib << 20;
  // Each line as it comes: a run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  syncPeers p(2);
  Check(p.In().Err(), "mount table");
  Check(p.StartAll(2), "instances");
  for (int i = 1; i <= 2; ++i) Check(p.CreateDb(i, {kColl}), "database");
  Check(p.Db(1).CreateSyncgroup(p.Ctx(1), kSg, p.Spec({kColl}, {1, 2}), {.SyncPriority = 8}),
        "syncgroup");
  Check(p.Join(2, kSg), "join");
  std::printf("load before: %s\n", LoadAverage().c_str());

  rowWatch w(p.Ctx(2), p.DbName(2), kColl);
  std::vector<double> written, fetched;
  for (int r = 0; r < rounds; ++r) {
    const std::string data = Bytes(size, r + 1);
    auto t0 = Clock::now();
    const tsapi::BlobRef br = WriteBlob(p, data);
    written.push_back(size / Seconds(Clock::now() - t0));

    const std::string key = "b" + std::to_string(r);
    tsapi::RowClientStub row(
        y42::GetClient(p.Ctx(1)),
        y42::naming::Join(p.DbName(1), y42::tidestore::util::EncodeId(kColl), key));
    Check(row.Put(p.Ctx(1), {}, y42::yom::RawBytesFromValue(br).value()), "row");
    Check(w.WaitFor([&](const rowWatch::rows& got) { return got.count(key) != 0; }),
          "the row reaches instance 2");
    t0 = Clock::now();
    FetchBlob(p, br);
    fetched.push_back(size / Seconds(Clock::now() - t0));
  }
  const double put = Median(written), fetch = Median(fetched);
  std::printf("a %zu MiB blob, medians of %d rounds that take turns\n", mib, rounds);
  std::printf("  PutBlob+CommitBlob from another process, %zu-byte blocks  %8.1f MiB/s\n", kBlock,
              put / (1 << 20));
  std::printf(
      "  FetchBlob between the two instances                      %8.1f MiB/s: %5.1f%% "
      "(>= 50%%)\n",
      fetch / (1 << 20), 100 * fetch / put);
  std::printf("load after: %s\n", LoadAverage().c_str());
  return 0;
}
