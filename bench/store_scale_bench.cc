// The store at scale against bare leveldb, in one run: at each size a bare
// database (opened with the engine's options: open-file limit, bloom
// filter, block cache, table and block sizes) and a watchable store over the
// leveldb engine are filled with the same rows, once in key order and once
// in random order, and left to finish their compactions; then each is timed
// at a put, a point get, a 100-row scan and a transaction of 100 reads and
// 100 writes, with random keys, in rounds that take turns. Each line prints
// both median rates and the store's ratio to its floor. A watchable put
// writes three records (version, value, log entry), so its floor is a bare
// three-record batch.
//
//   store_scale_bench            10k and 100k rows
//   store_scale_bench --big      10k, 100k and 1M rows
//   store_scale_bench 1000000    the sizes given
//   --only=get,scan              just those measures (get, scan, tx, put), to
//                                profile them; each timed ten times as long
#include <leveldb/c.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bare_leveldb.h"
#include "base/fmt.h"
#include "paired_rate.h"
#include "scale_sizes.h"
#include "temp_dir.h"
#include "x/ref/services/tidestore/store/leveldb/leveldb.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"

namespace {

namespace store = x::ref::services::tidestore::store;
namespace watchable = x::ref::services::tidestore::store::watchable;

// Values are 100 bytes cut at random from a pool of random bytes, so that
// tables hold what real rows would, not what compresses to nothing.
constexpr size_t kValueBytes = 100;
const std::string& Pool() {
  static const std::string* pool = [] {
    auto* p = new std::string(size_t{1} << 20, '\0');
    std::mt19937_64 rng(1);
    for (char& c : *p) c = static_cast<char>(rng());
    return p;
  }();
  return *pool;
}
std::string_view RandomValue(std::mt19937_64& rng) {
  return std::string_view(Pool()).substr(rng() % (Pool().size() - kValueBytes), kValueBytes);
}
constexpr int kScanRows = 100;
constexpr int kTxOps = 100;

std::string TempDir() { return MakeTempDir("storescale"); }

std::string RowKey(uint64_t i) {
  return base::Sprintf(
      "r\xfe"
      "c\xfe%08d",
      i);
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_scale_bench: %s failed\n", what);
    abort();
  }
}

// A watchable store over the leveldb engine, managing rows.
class Watchable {
 public:
  Watchable() : dir_(TempDir()) {
    watchable::Init();
    auto inner = store::util::OpenStore("leveldb", dir_ + "/db", {.CreateIfMissing = true});
    Check(inner.ok(), "store open");
    auto st = watchable::Wrap(*inner, nullptr, {std::vector<std::string>{"c", "r"}});
    Check(st.ok(), "watchable wrap");
    st_ = *st;
  }
  ~Watchable() {
    st_->Close().IgnoreError();
    std::filesystem::remove_all(dir_);
  }
  watchable::Store& st() { return *st_; }
  const std::string& dir() const { return dir_; }
  const std::shared_ptr<watchable::Store>& shared() { return st_; }

 private:
  std::string dir_;
  std::shared_ptr<watchable::Store> st_;
};

// Rounds per measure, taking turns between the store and its floor.
constexpr int kRounds = 7;

const char* orderName = "";

void Print(uint64_t rows, const char* what, double store, double floor, const char* unit) {
  std::printf("%8llu rows %-7s %-26s store %10.0f %s  floor %10.0f %s  ratio %.2f\n",
              static_cast<unsigned long long>(rows), orderName, what, store, unit, floor, unit,
              store / floor);
  std::fflush(stdout);
}

// The one measure to run ("" for all) and how many times its usual count.
std::string only;
int countScale = 1;
bool Runs(const char* what) { return only.empty() || only.find(what) != std::string::npos; }

void RunSize(uint64_t rows, bool randomOrder) {
  const auto& t = store::leveldb::internal::kReadTuning;
  BareLeveldb bare("storescale", {.BloomBitsPerKey = t.BloomBitsPerKey,
                                  .BlockCacheBytes = t.BlockCacheBytes,
                                  .MaxTableBytes = t.MaxTableBytes,
                                  .BlockBytes = t.BlockBytes});
  Watchable w;
  std::mt19937_64 rng(rows);
  auto pick = [&] { return rng() % rows; };
  orderName = randomOrder ? "random" : "ordered";

  // Filling: bare rows key -> value; the store's through transactions of
  // 1000 puts (each a version record, a value and a log entry). Both take
  // the keys in the same order.
  std::vector<uint64_t> order(rows);
  for (uint64_t i = 0; i < rows; ++i) order[i] = i;
  if (randomOrder) std::shuffle(order.begin(), order.end(), rng);
  constexpr uint64_t kFill = 1000;
  for (uint64_t i = 0; i < rows; i += kFill) {
    for (uint64_t j = i; j < i + kFill && j < rows; ++j) {
      bare.BatchPut(RowKey(order[j]), RandomValue(rng));
    }
    bare.Write();
    std::shared_ptr<watchable::Transaction> tx = w.st().NewWatchableTransaction();
    for (uint64_t j = i; j < i + kFill && j < rows; ++j)
      Check(!tx->Put(RowKey(order[j]), RandomValue(rng)), "fill");
    Check(!tx->Commit(), "fill commit");
  }

  double settled = WaitUntilFilesStill({bare.dir(), w.dir()});
  std::fprintf(stderr, "%llu rows %s: compactions settled in %.1f s\n",
               static_cast<unsigned long long>(rows), orderName, settled);

  std::string out, k, v;
  if (!only.empty()) {
    // Where the measure begins on the monotonic clock, for a profiler's time filter.
    std::fprintf(
        stderr, "measuring from %.6f\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  if (Runs("get")) {
    auto [stGet, bareGet] = CompareMedian(
        20000 * countScale, kRounds, [&] { Check(!w.st().Get(RowKey(pick()), &out), "store get"); },
        [&] { Check(bare.Get(RowKey(pick()), &out), "bare get"); });
    Print(rows, "point get", stGet, bareGet, "/s");
  }

  auto scanStart = [&] { return rng() % (rows > kScanRows ? rows - kScanRows : 1); };
  if (Runs("scan")) {
    auto [stScan, bareScan] = CompareMedian(
        2000 * countScale, kRounds,
        [&] {
          uint64_t s = scanStart();
          std::shared_ptr<store::Stream> st = w.st().Scan(RowKey(s), RowKey(s + kScanRows));
          while (st->Advance()) {
            st->Key(&k);
            st->Value(&v);
          }
          Check(!st->Err(), "store scan");
        },
        [&] { bare.Scan(RowKey(scanStart()), kScanRows, &k, &v); });
    Print(rows, "scan (rows)", stScan * kScanRows, bareScan * kScanRows, "/s");
  }

  auto txBody = [&](watchable::Transaction& tx) {
    for (int i = 0; i < kTxOps; ++i) {
      if (base::Error err = tx.Get(RowKey(pick()), &out)) return err;
    }
    for (int i = 0; i < kTxOps; ++i) {
      if (base::Error err = tx.Put(RowKey(pick()), RandomValue(rng))) return err;
    }
    return base::Error();
  };
  if (Runs("tx")) {
    auto [stTx, bareTx] = CompareMedian(
        300 * countScale, kRounds,
        [&] { Check(!watchable::RunInTransaction(w.shared(), txBody), "store tx"); },
        [&] {
          for (int i = 0; i < kTxOps; ++i) Check(bare.Get(RowKey(pick()), &out), "bare tx get");
          for (int i = 0; i < kTxOps; ++i) bare.BatchPut(RowKey(pick()), RandomValue(rng));
          bare.Write();
        });
    Print(rows, "tx 100 reads 100 writes", stTx, bareTx, "/s");
  }

  if (!Runs("put")) return;
  uint64_t logSeq = 0;
  auto [stPut, barePut] = CompareMedian(
      10000 * countScale, kRounds,
      [&] {
        std::shared_ptr<watchable::Transaction> tx = w.st().NewWatchableTransaction();
        Check(!tx->Put(RowKey(pick()), RandomValue(rng)) && !tx->Commit(), "store put");
      },
      [&] {
        std::string key = RowKey(pick());
        std::string version = base::Sprintf("%x", rng() >> 1);
        bare.BatchPut("v\xfe" + key, version);
        bare.BatchPut(key + "\xfe" + version, RandomValue(rng));
        bare.BatchPut(base::Sprintf("l\xfe%016x", logSeq++), RandomValue(rng).substr(0, 40));
        bare.Write();
      });
  Print(rows, "put (vs 3-record batch)", stPut, barePut, "/s");
}

}  // namespace

int main(int argc, char** argv) {
  // --only=... is taken here; the sizes are read by ScaleSizes.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--only=", 7) == 0) {
      only = argv[i] + 7;
      countScale = 10;
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (uint64_t rows : ScaleSizes(static_cast<int>(rest.size()), rest.data())) {
    for (bool randomOrder : {false, true}) RunSize(rows, randomOrder);
  }
  return 0;
}
