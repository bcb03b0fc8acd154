// The cost of folding a row's received branches: one exchange brings n
// first versions of one row, each under a device id of its own (a record's
// device id is the sender's word, so one peer can send them all), into an
// engine over leveldb. One attempt folds at most B of them (the engine's
// maxFoldsPerAttempt, or --folds=B); the rest wait for the next pass, here
// the next exchange, which brings nothing new. Exchanges follow until the
// row has settled: every branch under its head, the head its current
// version, and nothing pending. For each n it prints the exchanges that
// took, their time (per branch too), the bytes stored for the row's log and
// graph (and its values) per branch, how far the exchanges raised the
// resident memory at its peak, and the most heap in use above the start at
// the commit of an exchange's second transaction (what the attempt holds
// before leveldb takes it). The checks between exchanges are not timed.
//
// Bounds (each a named constant below, with why), printed as "within" or
// "beyond" on the line of the figure; a figure beyond its bound is named
// on standard error and the program exits with kBeyondBound once every
// size has run:
// - every n settles in at most ceil(n / B) + kExtraExchanges exchanges
//   (or N, with --exchanges=N);
// - at the largest n, the time and the log and graph bytes per branch are
//   at most kMaxTimeGrowth and kMaxBytesGrowth times those at n =
//   kReference (the first size run of at least kReference; none, or none
//   larger after it: not measured);
// - past B, the heap in use at a commit grows by at most kMaxHeldPerBranch
//   bytes a branch: from the first size run of at least B to the largest
//   (none, or none larger after it: not measured). The folds of a pass
//   stop growing with n at B; what is left is the exchange's note of each
//   branch it has yet to fold.
//
//   sync_fold_bench [--exchanges=N] [--folds=B] [n ...]
//     (n: 100 1000 10000 100000 by default)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.h"
#include "instances_bench.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/watcher.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/tidestore/util/util.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace ts = ::x::ref::services::tidestore;
namespace common = ts::common;
namespace ifc = ts::server::interfaces;
namespace store = ts::store;
namespace swatch = ts::store::watchable;
namespace ysync = ts::ysync;
using ysync::testing::Ctx;
using Clock = std::chrono::steady_clock;

// Folding n branches takes ceil(n / B) passes of B folds, the first in the
// exchange that brought them; one more should the first leave the row
// pending (a local write, say).
constexpr int kExtraExchanges = 1;
// The size the largest is measured against: below it an exchange's fixed
// costs (the syncgroup, the knowledge, two transactions) weigh as much as
// the branches.
constexpr int kReference = 1000;
// Folding costs what arrived: per branch, the time at the largest n stays
// within this factor of the time at kReference. A fold reads and writes a
// few keys of a leveldb whose depth grows with log n, and the machine is
// shared, hence the room.
constexpr double kMaxTimeGrowth = 4;
// Per branch, the row's log and graph hold one received record and node,
// one fold with its record, node and edges: the same at every n, but for
// device ids and generations that take a few more digits. Counted bytes
// are exact (no noise), so the bound is tighter than the time's.
constexpr double kMaxBytesGrowth = 1.5;
// Each pass holds what its B folds store until its commit (some KB a
// fold); past B, the exchange holds besides, of each branch left, its head
// in the graft, a copy in the pending record and its read of it: a few
// hundred bytes, and the store's block cache filling up to its bound.
// Folding every branch in one attempt held about 4,300 bytes a branch.
// Counted on the heap: the resident memory also counts the allocator's
// caching and the store's mapped tables.
constexpr double kMaxHeldPerBranch = 1024;
// The sender's device ids (one per branch) start here, away from the
// engine's own id.
constexpr uint64_t kFirstDevice = 1000;

const ysync::tsapi::Id kCollection{"root:app", "c"};
const std::string kRow = "r\xfe" + ysync::toCollectionPrefixStr(kCollection) + "row";
const std::vector<std::string> kReader = {"root:reader"};

// A figure of this process's memory in kilobytes: "VmRSS:" resident now,
// "VmHWM:" its peak since the start or the last ResetPeakRss.
long StatusKb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The n first versions of the row, each from a device of its own, at
// times in no order, then the knowledge of them.
std::vector<ifc::DeltaResp> Branches(int n) {
  std::vector<ifc::DeltaResp> items;
  items.reserve(n + 1);
  ifc::GenVector gv;
  for (int i = 0; i < n; ++i) {
    ifc::LogRec r;
    r.Metadata.Id = kFirstDevice + i;
    r.Metadata.Gen = 1;
    r.Metadata.RecType = ifc::kNodeRec;
    r.Metadata.ObjId = kRow;
    r.Metadata.CurVers = base::Sprintf("b%06d", static_cast<uint64_t>(i));
    r.Metadata.UpdTime = base::FromUnix(1'000'000 + (int64_t{i} * 7919) % n, 0);
    r.Metadata.BatchCount = 1;
    r.Value = y42::yom::RawBytesOf(r.Metadata.CurVers);
    gv[r.Metadata.Id] = 1;
    items.emplace_back(ifc::DeltaRespRec{std::move(r)});
  }
  items.emplace_back(ifc::DeltaRespGvs{{{ysync::toCollectionPrefixStr(kCollection), gv}}});
  return items;
}

// A stream that hands its items over once rather than copying them (as the
// tests' streams do), so that the peak memory measured is the engine's.
ysync::deltaOpener HandOver(std::vector<ifc::DeltaResp> items) {
  auto held = std::make_shared<std::vector<ifc::DeltaResp>>(std::move(items));
  return [held](const y42::context::Ptr&,
                const ifc::DeltaReq&) -> base::Result<std::unique_ptr<ysync::deltaStream>> {
    auto i = std::make_shared<size_t>(0);
    return std::unique_ptr<ysync::deltaStream>(std::make_unique<ysync::testing::funcStream>(
        [held, i](ifc::DeltaResp* out) {
          if (*i >= held->size()) return false;
          *out = std::move((*held)[(*i)++]);
          return true;
        },
        nullptr));
  };
}

// The bytes of the keys and values under prefix.
uint64_t BytesUnder(store::StoreReader& rd, const std::string& prefix) {
  uint64_t bytes = 0;
  std::string k, v;
  std::shared_ptr<store::Stream> it =
      rd.Scan(prefix, y42::tidestore::util::PrefixRangeLimit(prefix));
  while (it->Advance()) bytes += it->Key(&k).size() + it->Value(&v).size();
  Check(it->Err(), "scan");
  return bytes;
}

uint64_t BytesAt(store::StoreReader& rd, const std::string& key) {
  std::string v;
  return rd.Get(key, &v) ? 0 : key.size() + v.size();
}

struct figures {
  int exchanges = 0;  // kMaxExchanges + 1: not settled by then
  double seconds = 0;
  double logBytes = 0, graphBytes = 0, valueBytes = 0, logAndGraphBytes = 0;
  double peakKb = 0;        // above the resident memory before the first exchange
  double commitHeapKb = 0;  // the most heap in use at a commit, above the start
};

long HeapKb() { return static_cast<long>(mallinfo2().uordblks / 1024); }

// Whether the row has settled: every branch under its head, which is its
// current version, and nothing pending.
bool Settled(ysync::testing::instance& in, int n) {
  if (ysync::testing::Pending(in, kRow)) return false;
  base::Result<std::string> head = ysync::getHead(Ctx(), *in.st, kRow);
  base::Result<std::string> cur = swatch::GetVersion(Ctx(), *in.st, kRow);
  if (!head.ok() || !cur.ok() || *head != *cur) return false;
  const std::set<std::string> under = ysync::testing::VersionsUnder(in, kRow, *head);
  for (int i = 0; i < n; ++i) {
    if (!under.contains(base::Sprintf("b%06d", static_cast<uint64_t>(i)))) return false;
  }
  return true;
}

figures Run(const std::string& dir, int n, int maxExchanges, size_t folds) {
  auto inner = store::util::OpenStore("leveldb", dir, {.CreateIfMissing = true});
  Check(inner.ok() ? base::Error() : inner.error(), "open");
  figures f;
  {
    ysync::testing::instance in(nullptr, nullptr, *inner);
    y42::security::access::Permissions perms;
    perms.Add("root:reader", {"Read", "Write", "Admin"});
    const std::string peer = ysync::tidestoreIdToName(kFirstDevice);
    const ysync::GroupId gid = ysync::testing::addSharedSyncgroup(
        in, {"root:app", "sg"}, {kCollection}, perms, {in.s->name(), peer});
    Check(swatch::RunInTransaction(in.st,
                                   [&](swatch::Transaction& tx) {
                                     return store::Put(
                                         Ctx(), tx, common::JoinKeyParts({"c", "root:app,c", ""}),
                                         ifc::CollectionPerms(perms));
                                   }),
          "collection permissions");
    while (ysync::processDatabaseForTest(*in.s, Ctx(), in.dbId, in.st) ==
           ysync::passResult::processed) {
    }
    std::vector<ifc::DeltaResp> items = Branches(n);
    // Later exchanges bring nothing new: the knowledge alone.
    const std::vector<ifc::DeltaResp> nothing = {items.back()};
    ResetPeakRss();
    const long startKb = StatusKb("VmRSS:");
    Check(startKb >= 0, "reading the resident memory");
    const long startHeapKb = HeapKb();
    while (!Settled(in, n)) {
      if (f.exchanges == maxExchanges) {
        f.exchanges = maxExchanges + 1;
        break;
      }
      ysync::deltaCaps caps = ysync::maxDeltaCaps();
      caps.maxFolds = folds;
      base::Result<ysync::initiationConfig> cfg =
          ysync::newInitiationConfig(Ctx(), *in.s, in.dbId, {{gid, {}}}, peer, caps);
      Check(cfg.ok() ? ysync::filterSyncgroups(Ctx(), *cfg, kReader) : cfg.error(), "config");
      cfg->beforeCommit = [&](int) {
        f.commitHeapKb = std::max<double>(f.commitHeapKb, HeapKb() - startHeapKb);
      };
      ysync::deltaOpener open = f.exchanges == 0 ? HandOver(std::move(items)) : HandOver(nothing);
      auto t0 = Clock::now();
      Check(ysync::getDeltas(Ctx(), *cfg, false, open), "exchange");
      f.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      ++f.exchanges;
    }
    f.peakKb = StatusKb("VmHWM:") - startKb;
    store::Store& st = **inner;
    f.logBytes = BytesUnder(
        st, common::JoinKeyParts({ysync::logPrefix(), std::string(ysync::kDataLogPrefix), ""}));
    f.graphBytes = BytesUnder(st, common::JoinKeyParts({ysync::dagNodePrefix(), kRow, ""})) +
                   BytesUnder(st, common::JoinKeyParts({ysync::dagChildPrefix(), kRow, ""})) +
                   BytesAt(st, ysync::headKey(kRow)) + BytesAt(st, ysync::rankedKey(kRow)) +
                   BytesAt(st, ysync::pendingKey(kRow));
    f.valueBytes = BytesUnder(st, common::JoinKeyParts({kRow, ""}));
    f.logAndGraphBytes = f.logBytes + f.graphBytes;
  }
  Check((*inner)->Close(), "close");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> fixedExchanges;
  size_t folds = ysync::maxFoldsPerAttempt;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--exchanges=")) {
      fixedExchanges = std::atoi(argv[i] + 12);
    } else if (a.starts_with("--folds=") && std::atoll(argv[i] + 8) > 0) {
      folds = static_cast<size_t>(std::atoll(argv[i] + 8));
    } else if (int n = std::atoi(argv[i]); n > 0) {
      sizes.push_back(n);
    } else {
      std::fprintf(stderr, "usage: sync_fold_bench [--exchanges=N] [--folds=B] [n ...]\n");
      return 1;
    }
  }
  auto maxExchangesAt = [&](int n) {
    return fixedExchanges ? *fixedExchanges
                          : static_cast<int>((n + folds - 1) / folds) + kExtraExchanges;
  };
  if (sizes.empty()) sizes = {100, 1000, 10000, 100000};
  ysync::Init();
  std::string dir = (std::filesystem::temp_directory_path() / "sync_fold_bench_XXXXXX").string();
  Check(mkdtemp(dir.data()) != nullptr, "mkdtemp");
  Bounds bounds;
  std::printf(
      "n first versions of one row, one device each, in one exchange, leveldb, at most %zu folds "
      "a pass:\n",
      folds);
  std::printf("%8s %9s %10s %12s %13s %13s %13s %10s %12s\n", "n", "exchanges", "time s",
              "us/branch", "log B/branch", "graph B/br", "values B/br", "peak +MB", "commit +MB");
  std::vector<figures> all;
  for (int n : sizes) {
    const int maxExchanges = maxExchangesAt(n);
    figures f = Run(dir + "/" + std::to_string(n), n, maxExchanges, folds);
    all.push_back(f);
    const std::string exchanges = f.exchanges > maxExchanges ? "> " + std::to_string(maxExchanges)
                                                             : std::to_string(f.exchanges);
    std::printf("%8d %9s %10.3f %12.1f %13.1f %13.1f %13.1f %10.1f %12.1f\n", n, exchanges.c_str(),
                f.seconds, 1e6 * f.seconds / n, f.logBytes / n, f.graphBytes / n, f.valueBytes / n,
                f.peakKb / 1024, f.commitHeapKb / 1024);
    std::fflush(stdout);
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int maxExchanges = maxExchangesAt(sizes[i]);
    const bool within = all[i].exchanges <= maxExchanges;
    std::printf("settles at n = %d in at most %d exchanges: %s\n", sizes[i], maxExchanges,
                bounds.Verdict(within));
    if (!within) {
      std::fprintf(stderr, "sync_fold_bench: beyond: n = %d took more than %d exchanges\n",
                   sizes[i], maxExchanges);
    }
  }
  size_t ref = 0;
  while (ref < sizes.size() && sizes[ref] < kReference) ++ref;
  if (ref + 1 >= sizes.size()) {
    std::printf("no size of at least %d with a larger after it: growth per branch not measured\n",
                kReference);
  } else {
    const size_t last = sizes.size() - 1;
    // A figure per branch at the largest n over the same at the reference.
    auto growthOf = [&](double figures::*of) {
      return all[last].*of / sizes[last] / (all[ref].*of / sizes[ref]);
    };
    struct {
      const char* what;
      double growth, bound;
    } growth[] = {{"time", growthOf(&figures::seconds), kMaxTimeGrowth},
                  {"log and graph bytes", growthOf(&figures::logAndGraphBytes), kMaxBytesGrowth}};
    for (const auto& g : growth) {
      const bool within = g.growth <= g.bound;
      std::printf("%s per branch at n = %d: %.2f times that at n = %d (bound %.1f): %s\n", g.what,
                  sizes[last], g.growth, sizes[ref], g.bound, bounds.Verdict(within));
      if (!within) {
        std::fprintf(stderr,
                     "sync_fold_bench: beyond: %s per branch at n = %d is %.2f times that at "
                     "n = %d (bound %.1f)\n",
                     g.what, sizes[last], g.growth, sizes[ref], g.bound);
      }
    }
  }
  size_t flat = 0;
  while (flat < sizes.size() && static_cast<size_t>(sizes[flat]) < folds) ++flat;
  if (flat + 1 >= sizes.size()) {
    std::printf(
        "no size of at least %zu with a larger after it: heap past the fold bound not "
        "measured\n",
        folds);
  } else {
    const size_t last = sizes.size() - 1;
    const double perBranch =
        1024 * (all[last].commitHeapKb - all[flat].commitHeapKb) / (sizes[last] - sizes[flat]);
    const bool within = perBranch <= kMaxHeldPerBranch;
    std::printf(
        "heap at a commit from n = %d to n = %d: %.0f bytes more a branch (bound %.0f): %s\n",
        sizes[flat], sizes[last], perBranch, kMaxHeldPerBranch, bounds.Verdict(within));
    if (!within) {
      std::fprintf(stderr,
                   "sync_fold_bench: beyond: the heap at a commit grows by %.0f bytes a branch "
                   "from n = %d to n = %d (bound %.0f)\n",
                   perBranch, sizes[flat], sizes[last], kMaxHeldPerBranch);
    }
  }
  std::filesystem::remove_all(dir);
  return bounds.ExitStatus();
}
