// The storage engine over leveldb against bare leveldb, in the same run:
// a put, a get and a scan through a watchable transaction, and the same
// work on leveldb's own interface. A watchable put writes three records
// (version, value, log entry), so its bare counterpart is a three-record
// write batch.
#include <benchmark/benchmark.h>
#include <leveldb/c.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "bare_leveldb.h"
#include "base/fmt.h"
#include "temp_dir.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace store = x::ref::services::tidestore::store;
namespace watchable = x::ref::services::tidestore::store::watchable;

constexpr int kRows = 1000;
constexpr int kScanRows = 100;
const std::string kValue(100, 'v');

std::string TempDir() { return MakeTempDir("storebench"); }

std::string RowKey(int i) {
  return base::Sprintf(
      "r\xfe"
      "c\xfe%06d",
      i);
}

// A watchable store over leveldb, managing rows.
class Watchable {
 public:
  Watchable() : dir_(TempDir()) {
    watchable::Init();
    auto inner = store::util::OpenStore("leveldb", dir_ + "/db", {.CreateIfMissing = true});
    if (!inner.ok()) abort();
    auto st = watchable::Wrap(*inner, nullptr, {std::vector<std::string>{"c", "r"}});
    if (!st.ok()) abort();
    st_ = *st;
  }
  ~Watchable() {
    st_->Close().IgnoreError();
    std::filesystem::remove_all(dir_);
  }
  const std::shared_ptr<watchable::Store>& st() { return st_; }

 private:
  std::string dir_;
  std::shared_ptr<watchable::Store> st_;
};

void BM_BarePut3(benchmark::State& state) {
  BareLeveldb b("storebench");
  int i = 0;
  for (auto _ : state) {
    std::string key = RowKey(i++ % kRows);
    std::string vkey = "v\xfe" + key,
                atkey = key +
                        "\xfe"
                        "1234abcd",
                lkey = base::Sprintf("l\xfe%016x", i);
    b.Write({{vkey, "1234abcd"}, {atkey, kValue}, {lkey, std::string_view(kValue).substr(0, 40)}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePut3)->Name("Bare.Put3");

void BM_WatchablePut(benchmark::State& state) {
  Watchable w;
  int i = 0;
  bench::AllocCounter allocs;
  for (auto _ : state) {
    std::shared_ptr<watchable::Transaction> tx = w.st()->NewWatchableTransaction();
    if (tx->Put(RowKey(i++ % kRows), kValue) || tx->Commit()) state.SkipWithError("put failed");
  }
  allocs.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchablePut)->Name("Watchable.Put");

// A put through the store itself: a transaction of one write, committed by
// RunInTransaction's loop.
void BM_WatchableStorePut(benchmark::State& state) {
  Watchable w;
  int i = 0;
  for (auto _ : state) {
    if (w.st()->Put(RowKey(i++ % kRows), kValue)) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchableStorePut)->Name("Watchable.StorePut");

// One transaction that reads a counter row and writes it back bumped, its
// path from read to commit lengthened by the argument (microseconds), while
// kBumpers threads bump the same row as fast as they can, each through
// RunInTransaction. The time is the measured transaction's, retries
// included; "failed" is the share of them that ran out of attempts,
// "bumps" the rate of the others' commits meanwhile.
constexpr int kBumpers = 4;

// A transaction's function that bumps the counter at key, which it puts
// into w at 0 first.
std::function<base::Error(watchable::Transaction&)> CounterBump(Watchable& w,
                                                                const std::string& key) {
  if (w.st()->Put(key, "0")) abort();
  return [key](watchable::Transaction& tx) -> base::Error {
    std::string n;
    if (base::Error err = tx.Get(key, &n)) return err;
    return tx.Put(key, std::to_string(std::stoll(n) + 1));
  };
}

void BM_BumpAmongBumpers(benchmark::State& state) {
  Watchable w;
  const auto bump = CounterBump(w, RowKey(0));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bumps{0}, failed{0};
  std::vector<std::thread> bumpers;
  for (int i = 0; i < kBumpers; ++i) {
    bumpers.emplace_back([&] {
      while (!stop.load()) {
        if (!watchable::RunInTransaction(w.st(), bump)) ++bumps;
      }
    });
  }
  const auto path = std::chrono::microseconds(state.range(0));
  int64_t bumpsBefore = bumps.load();
  for (auto _ : state) {
    base::Error err = watchable::RunInTransaction(w.st(), [&](watchable::Transaction& tx) {
      base::Error err = bump(tx);
      if (!err && path.count() > 0) std::this_thread::sleep_for(path);
      return err;
    });
    if (err) ++failed;
  }
  int64_t bumped = bumps.load() - bumpsBefore;
  stop = true;
  for (std::thread& t : bumpers) t.join();
  state.counters["failed"] =
      benchmark::Counter(static_cast<double>(failed.load()), benchmark::Counter::kAvgIterations);
  state.counters["bumps"] =
      benchmark::Counter(static_cast<double>(bumped), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BumpAmongBumpers)
    ->Name("Watchable.BumpAmongBumpers")
    ->Arg(0)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// An application's puts of rows nobody else writes, one after another,
// while kBumpers threads bump one hot row and the first argument's number of
// threads run transactions that bump it with a longer path to their commit
// (the second argument, microseconds), as a slow committer that keeps
// losing to the hot row's writers does: such a one takes the store's turn,
// and every other write waits meanwhile. The time is the puts'; "maxPutMs"
// their longest, "longs" the rate at which the long ones committed.
void BM_PutsBesideLongBumps(benchmark::State& state) {
  Watchable w;
  const auto bump = CounterBump(w, RowKey(0));
  const int longThreads = static_cast<int>(state.range(0));
  const auto path = std::chrono::microseconds(state.range(1));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kBumpers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) watchable::RunInTransaction(w.st(), bump).IgnoreError();
    });
  }
  for (int i = 0; i < longThreads; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        base::Error err = watchable::RunInTransaction(w.st(), [&](watchable::Transaction& tx) {
          base::Error err = bump(tx);
          if (!err) std::this_thread::sleep_for(path);
          return err;
        });
        if (!err) ++longs;
      }
    });
  }
  int i = 0;
  std::chrono::steady_clock::duration longest{};
  int64_t longsBefore = longs.load();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (w.st()->Put(RowKey(1 + i++ % (kRows - 1)), kValue)) state.SkipWithError("put failed");
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  int64_t longDone = longs.load() - longsBefore;
  stop = true;
  for (std::thread& t : threads) t.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["maxPutMs"] = std::chrono::duration<double, std::milli>(longest).count();
  state.counters["longs"] =
      benchmark::Counter(static_cast<double>(longDone), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PutsBesideLongBumps)
    ->Name("Watchable.PutsBesideLongBumps")
    ->Args({0, 0})
    ->Args({1, 1000})
    ->Args({1, 100000})
    ->Args({3, 10000})
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMicrosecond);

// A log entry's one-shot encoding with its operation as raw bytes, as for
// the operations sync adds. (A commit's own operations go into the entry as
// records, through encoders the store keeps; Watchable.Put includes that.)
void BM_LogEntryEncode(benchmark::State& state) {
  watchable::Init();
  int i = 0;
  bench::AllocCounter allocs;
  for (auto _ : state) {
    watchable::PutOp op;
    op.Key = RowKey(i++ % kRows);
    op.Version = "1234abcd5678ef";
    watchable::LogEntry entry;
    entry.Op = y42::yom::RawBytesOf(op);
    entry.CommitTimestamp = i;
    base::Result<std::string> bytes = y42::yom::Encode(entry);
    if (!bytes.ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(bytes);
  }
  allocs.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEntryEncode)->Name("Watchable.LogEntryEncode");

void BM_BareGet(benchmark::State& state) {
  BareLeveldb b("storebench");
  for (int i = 0; i < kRows; ++i) {
    std::string key = RowKey(i);
    char* err = nullptr;
    leveldb_put(b.db(), b.wo(), key.data(), key.size(), kValue.data(), kValue.size(), &err);
  }
  int i = 0;
  std::string out;
  for (auto _ : state) {
    if (!b.Get(RowKey(i++ % kRows), &out)) state.SkipWithError("get failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGet)->Name("Bare.Get");

// The floor of a versioned get: the two point reads of the stored layout
// (the version record, then the value at that version) on bare leveldb
// holding what the watchable store writes per row (version record, value,
// log entry), with nothing of the store around them.
void BM_BareGet2(benchmark::State& state) {
  BareLeveldb b("storebench");
  for (int i = 0; i < kRows; ++i) {
    std::string key = RowKey(i), version = base::Sprintf("%x", 0x1234abcd5678ef + i);
    std::string vkey = "v\xfe" + key, atkey = key + "\xfe" + version,
                lkey = base::Sprintf("l\xfe%016x", i);
    b.Write({{vkey, version}, {atkey, kValue}, {lkey, std::string_view(kValue).substr(0, 40)}});
  }
  int i = 0;
  std::string version, out;
  for (auto _ : state) {
    std::string key = RowKey(i++ % kRows);
    if (!b.Get("v\xfe" + key, &version) || !b.Get(key + "\xfe" + version, &out)) {
      state.SkipWithError("get failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGet2)->Name("Bare.Get2");

void BM_WatchableGet(benchmark::State& state) {
  Watchable w;
  for (int i = 0; i < kRows; ++i) {
    if (w.st()->Put(RowKey(i), kValue)) abort();
  }
  int i = 0;
  std::string out;
  std::shared_ptr<watchable::Transaction> tx;
  bench::AllocCounter allocs;
  for (auto _ : state) {
    // A transaction's reads are recorded: renew it now and then.
    if (i % 256 == 0) {
      if (tx) tx->Abort().IgnoreError();
      tx = w.st()->NewWatchableTransaction();
    }
    if (tx->Get(RowKey(i++ % kRows), &out)) state.SkipWithError("get failed");
  }
  allocs.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchableGet)->Name("Watchable.Get");

void BM_BareScan(benchmark::State& state) {
  BareLeveldb b("storebench");
  for (int i = 0; i < kRows; ++i) {
    std::string key = RowKey(i);
    char* err = nullptr;
    leveldb_put(b.db(), b.wo(), key.data(), key.size(), kValue.data(), kValue.size(), &err);
  }
  std::string k, v;
  for (auto _ : state) {
    leveldb_iterator_t* it = leveldb_create_iterator(b.db(), b.ro());
    leveldb_iter_seek(it, "r", 1);
    for (int n = 0; n < kScanRows && leveldb_iter_valid(it); ++n, leveldb_iter_next(it)) {
      size_t kl, vl;
      const char* kp = leveldb_iter_key(it, &kl);
      const char* vp = leveldb_iter_value(it, &vl);
      k.assign(kp, kl);
      v.assign(vp, vl);
    }
    leveldb_iter_destroy(it);
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_BareScan)->Name("Bare.Scan100");

void BM_WatchableScan(benchmark::State& state) {
  Watchable w;
  for (int i = 0; i < kRows; ++i) {
    if (w.st()->Put(RowKey(i), kValue)) abort();
  }
  std::string k, v;
  bench::AllocCounter allocs;
  for (auto _ : state) {
    std::shared_ptr<watchable::Transaction> tx = w.st()->NewWatchableTransaction();
    std::shared_ptr<store::Stream> s = tx->Scan(RowKey(0), RowKey(kScanRows));
    while (s->Advance()) {
      s->Key(&k);
      s->Value(&v);
    }
    tx->Abort().IgnoreError();
  }
  allocs.Report(state);
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_WatchableScan)->Name("Watchable.Scan100");

}  // namespace
