// Three tidestored instances that share one collection through a
// syncgroup, over loopback, written at random for a long run: each update
// is one row written on one instance, chosen at random, through puts (70%
// of the steps), deletes (20%) and batches of 5 distinct rows (10%), on 300
// shared keys. Every `every` updates it prints each instance's resident
// memory (VmRSS, and of it the anonymous and the file-backed pages), and at
// the end the peak of each and how much its anonymous memory (the heap, not
// the mapped table files) grew from two fifths of the run to the end, both
// taken at rest, once no delta exchange runs in any instance (an exchange
// holds what it brings until it ends): memory must not grow with the
// history, which the store keeps on disk. At most kMaxGrowthMb (or the bound given) is within
// bounds; the program fails when an instance grew beyond it. With each
// figure it prints the instance's heap as its allocator reports it: what
// the program holds, the pages that holds, and the allocator's resident
// memory, so that live objects can be told from pages the allocator keeps.
//
// With chaos set, an instance is stopped (SIGSTOP) for a while now and
// then, and one is killed (SIGKILL) and started again, as peers come and
// go; a restart starts its memory afresh, so the growth is then only shown
// by the peaks.
//
// SYNC_MEMORY_LAUNCHER, when set, is a command (words split on spaces, %i
// replaced by the instance's number) that runs each instance's command
// line: a heap profiler, say. The figures printed are then the launcher's.
//
//   sync_memory_bench [updates] [every] [chaos] [seed] [bound in MB]
//   SYNC_MEMORY_LAUNCHER="heaptrack -o /tmp/ht.%i" sync_memory_bench 20000
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "instances_bench.h"
#include "paired_rate.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/context/context.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/perfscope/perfscope.h"
#include "y42/services/stats/stats.h"
#include "y42/services/tidestore/service.h"
#include "y42/tidestore/util/util.h"

namespace {

namespace ts = ::x::ref::services::tidestore;
namespace tsapi = ::y42::services::tidestore;
using ts::tidestored::sync_e2e::kApp;
using ts::tidestored::sync_e2e::syncPeers;
using Clock = std::chrono::steady_clock;

const tsapi::Id kSynced{kApp, "synced"}, kSg{kApp, "sg"};
constexpr int kInstances = 3;
constexpr int kKeys = 300;
constexpr int kBatchRows = 5;
// tidestored hands the memory it freed back every 5 s; two such periods
// without writes let the exchanges under way end and their memory go, so
// that a figure taken at rest is what an instance holds, not a burst.
constexpr auto kRest = std::chrono::seconds(10);
// After the rest, how long the program waits for every instance's delta
// exchanges to end (one that catches up a long way behind can take
// minutes on a loaded machine); past it the figure is taken anyway, and
// said to be taken during an exchange.
constexpr auto kMaxExchangeWait = std::chrono::seconds(300);
// A wait for an exchange's end longer than this was for one that brought
// much: the program then rests again, for the memory it held to go back.
constexpr auto kLongExchange = std::chrono::seconds(1);
// How often an instance's count of exchanges is read while waiting: the
// idle exchanges of the syncer's passes last milliseconds.
constexpr auto kExchangePoll = std::chrono::milliseconds(5);
// How long one read of an instance's figures (its count of exchanges, its
// heap) may take: an instance that stopped or hangs answers none.
constexpr base::Duration kReadTimeout = 10 * base::Second;
// The growth of the heap over the last three fifths of the run that is
// still taken as flat: what the caches fill up to as the store grows, well
// below what the history would add (0.15 KB an update reached 46 MB from
// 200,000 updates to 500,000).
constexpr double kMaxGrowthMb = 20;

// A process's resident memory, in KiB: all of it, anonymous, file-backed.
struct rss {
  long total = 0, anon = 0, file = 0;
};

rss ReadRss(pid_t pid) {
  rss r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    long* field = line.starts_with("VmRSS:")     ? &r.total
                  : line.starts_with("RssAnon:") ? &r.anon
                  : line.starts_with("RssFile:") ? &r.file
                                                 : nullptr;
    if (field != nullptr) *field = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return r;
}

std::string Key(int k) {
  char key[16];
  std::snprintf(key, sizeof key, "k%03d", k);
  return key;
}

base::Error DeleteRow(syncPeers& p, int i, const std::string& key) {
  tsapi::RowClientStub row(y42::GetClient(p.Ctx(i)),
                           y42::naming::Join(p.DbName(i), y42::tidestore::util::EncodeId(kSynced),
                                             y42::tidestore::util::Encode(key)));
  return row.Delete(p.Ctx(i), {});
}

// Instance i's heap from its profile ("heap <allocator> <allocated>
// <active> <from the system> <resident>"), in MB: allocated, active,
// resident; empty when it cannot be read.
std::string HeapOf(syncPeers& p, int i) {
  auto [ctx, cancel] = y42::context::WithTimeout(p.Ctx(i), kReadTimeout);
  struct cancelOnExit {
    y42::context::CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } cancelGuard{cancel};
  y42::services::perfscope::PerfscopeClientStub prof(
      y42::GetClient(ctx), y42::naming::Join(p.In().Endpoint(i), "__debug/perfscope"));
  auto call = prof.Profile(ctx, "heap", 0);
  if (!call.ok()) return "";
  std::string text;
  while ((*call)->RecvStream().Advance()) {
    const auto& piece = (*call)->RecvStream().Value();
    text.append(piece.begin(), piece.end());
  }
  if ((*call)->Finish()) return "";
  std::istringstream in(text);
  std::string word, allocator;
  double allocated = 0, active = 0, system = 0, resident = 0;
  if (!(in >> word >> allocator >> allocated >> active >> system >> resident)) return "";
  constexpr double kMb = 1 << 20;
  char out[96];
  std::snprintf(out, sizeof out, "%.1f / %.1f / %.1f", allocated / kMb, active / kMb,
                resident / kMb);
  return out;
}

// The delta exchanges under way in instance i, or why they cannot be read.
base::Result<int64_t> ExchangesOf(syncPeers& p, int i) {
  auto [ctx, cancel] = y42::context::WithTimeout(p.Ctx(i), kReadTimeout);
  base::Result<y42::yom::RawBytes> v =
      y42::services::stats::StatsClientStub(
          y42::GetClient(ctx),
          y42::naming::Join({p.In().Endpoint(i), "__debug/stats", ts::ysync::kExchangesStat}))
          .Value(ctx);
  cancel();
  if (!v.ok()) return v.error();
  int64_t n = 0;
  if (base::Error err = v->ToValue(&n)) return err;
  return n;
}

// Waits until instance i runs no delta exchange, at most until the
// deadline. Empty when it ran none at the last read; otherwise what it
// ran then, or why its count could not be read (which ends the wait: an
// instance that does not answer, or a count that is not one, is not
// waited for).
std::string WaitForNoExchange(syncPeers& p, int i, Clock::time_point deadline) {
  for (;;) {
    base::Result<int64_t> n = ExchangesOf(p, i);
    if (!n.ok()) return "its count unreadable: " + n.error().ToString();
    if (*n < 0) return "its count below zero: " + std::to_string(*n);
    if (*n == 0) return "";
    if (Clock::now() >= deadline) {
      return std::to_string(*n) + " still running after " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(kMaxExchangeWait).count()) +
             " s";
    }
    std::this_thread::sleep_for(kExchangePoll);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int every = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5000);
  const bool chaos = argc > 3 && std::atoi(argv[3]) != 0;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
  const double maxGrowthMb = argc > 5 ? std::atof(argv[5]) : kMaxGrowthMb;
  std::mt19937 rng(seed);
  auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  ts::server::e2e::InstancesOptions opts;
  if (const char* launcher = std::getenv("SYNC_MEMORY_LAUNCHER")) {
    opts.Launcher = [words = std::string(launcher)](int i) {
      std::vector<std::string> out;
      std::istringstream in(words);
      for (std::string w; in >> w;) {
        for (size_t at; (at = w.find("%i")) != std::string::npos;) {
          w.replace(at, 2, std::to_string(i));
        }
        out.push_back(w);
      }
      return out;
    };
  }
  syncPeers p(kInstances, std::move(opts));
  Check(p.In().Err(), "mount table");
  Check(p.StartAll(kInstances), "instances");
  for (int i = 1; i <= kInstances; ++i) Check(p.CreateDb(i, {kSynced}), "database");
  Check(p.Db(1).CreateSyncgroup(p.Ctx(1), kSg, p.Spec({kSynced}, {1, 2, 3}), {.SyncPriority = 8}),
        "syncgroup");
  for (int i = 2; i <= kInstances; ++i) Check(p.Join(i, kSg), "join");
  std::printf("load before: %s\n", LoadAverage().c_str());
  std::printf("%d updates of %d rows on %d instances%s, seed %u; RSS in MB (anonymous + file)\n",
              updates, kKeys, kInstances, chaos ? ", with stops and kills" : "", seed);

  std::array<rss, kInstances> peak{}, mark{}, last{};
  const int markAfter = updates / 5 * 2;
  int markAt = -1;    // the updates done when mark was taken
  int suspended = 0;  // the stopped instance, 0 for none
  int resumeAt = 0;
  Clock::duration rested{};  // not counted in the rate
  auto mb = [](long kib) { return static_cast<double>(kib) / 1024; };
  // Continues the stopped instance, if any; sample() shows it running again.
  auto resume = [&] {
    if (suspended == 0) return;
    Check(p.In().Continue(suspended), "continue");
    suspended = 0;
  };
  // Rests for kRest, then until no instance runs an exchange (at most
  // kMaxExchangeWait); resting again after an exchange that lasted.
  // Returns what kept the figures from being at rest, as "; i2: why".
  auto rest = [&] {
    const Clock::time_point start = Clock::now(), deadline = start + kMaxExchangeWait;
    std::string busy;
    for (bool again = true; again;) {
      std::this_thread::sleep_for(kRest);
      again = false;
      busy.clear();
      for (int i = 1; i <= kInstances; ++i) {
        if (!p.In().Running(i)) continue;
        const Clock::time_point from = Clock::now();
        if (std::string why = WaitForNoExchange(p, i, deadline); !why.empty()) {
          busy += "; i" + std::to_string(i) + ": " + why;
        }
        again = again || Clock::now() - from > kLongExchange;
      }
      again = again && busy.empty() && Clock::now() + kRest < deadline;
    }
    rested += Clock::now() - start;
    return busy;
  };
  // Prints each instance's memory; at rest, once rest() returns.
  auto sample = [&](int done, bool atRest) {
    std::string busy;
    if (atRest) busy = rest();
    std::printf("%7d", done);
    for (int i = 1; i <= kInstances; ++i) {
      if (!p.In().Running(i)) {
        std::printf("  i%d down", i);
        continue;
      }
      rss r = ReadRss(p.In().Pid(i));
      last[i - 1] = r;
      if (r.total > peak[i - 1].total) peak[i - 1] = r;
      std::printf("  i%d %6.1f (%6.1f + %5.1f)", i, mb(r.total), mb(r.anon), mb(r.file));
    }
    std::printf("%s%s\n", atRest ? (busy.empty() ? "  at rest" : "  not at rest") : "",
                busy.c_str());
    std::printf("%7s", "heap");
    for (int i = 1; i <= kInstances; ++i) {
      // A stopped instance answers nothing.
      if (i == suspended) {
        std::printf("  i%d stopped", i);
      } else if (p.In().Running(i)) {
        std::printf("  i%d %s", i, HeapOf(p, i).c_str());
      }
    }
    std::printf("  (allocated / active / resident, MB)\n");
    std::fflush(stdout);
  };

  auto t0 = Clock::now();
  int done = 0, nextSample = 0, failures = 0;
  while (done < updates) {
    if (markAt < 0 && done >= markAfter) {
      // At rest means every instance caught up, a stopped one too.
      resume();
      sample(done, true);
      mark = last;
      markAt = done;
    }
    if (done >= nextSample) {
      sample(done, false);
      nextSample += every;
      if (chaos) {
        // Now and then a peer is stopped for a while, or killed and
        // started again.
        if (suspended == 0 && roll(4) == 0) {
          suspended = 1 + roll(kInstances);
          Check(p.In().Suspend(suspended), "suspend");
          resumeAt = done + every / 2 + roll(every);
        } else if (roll(6) == 0) {
          int victim = 1 + roll(kInstances);
          if (victim != suspended) {
            p.In().Kill(victim);
            Check(p.In().Start(victim), "restart");
          }
        }
      }
    }
    if (done >= resumeAt) resume();
    int i = 1 + roll(kInstances);
    if (i == suspended) i = i % kInstances + 1;
    const int op = roll(10);
    base::Error err;
    if (op < 7) {
      err =
          p.Put(i, kSynced, Key(roll(kKeys)), "i" + std::to_string(i) + "-" + std::to_string(done));
      done += 1;
    } else if (op < 9) {
      err = DeleteRow(p, i, Key(roll(kKeys)));
      done += 1;
    } else {
      std::map<std::string, std::string> rows;
      while (rows.size() < kBatchRows) {
        rows[Key(roll(kKeys))] = "b" + std::to_string(i) + "-" + std::to_string(done);
      }
      err = p.PutBatch(i, kSynced, rows);
      done += kBatchRows;
    }
    // A write can meet a peer's restart; what counts here is the history.
    if (err) ++failures;
  }
  resume();
  const double secs = std::chrono::duration<double>(Clock::now() - t0 - rested).count();
  sample(done, true);
  std::printf("%d updates in %.0f s (%.0f/s), %d failed writes\n", done, secs, done / secs,
              failures);
  Bounds bounds;
  for (int i = 1; i <= kInstances; ++i) {
    const long growth = last[i - 1].anon - mark[i - 1].anon;
    std::printf(
        "  i%d: peak %.1f MB (%.1f anonymous + %.1f file); anonymous at rest after %d updates "
        "%.1f MB, at the end %.1f MB: %+.1f MB, %+.2f KB an update, %s %.0f MB\n",
        i, mb(peak[i - 1].total), mb(peak[i - 1].anon), mb(peak[i - 1].file), markAt,
        mb(mark[i - 1].anon), mb(last[i - 1].anon), mb(growth),
        static_cast<double>(growth) / std::max(1, done - markAt),
        bounds.Verdict(mb(growth) <= maxGrowthMb), maxGrowthMb);
  }
  std::printf("load after: %s\n", LoadAverage().c_str());
  return bounds.ExitStatus();
}
