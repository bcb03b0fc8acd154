// The store at scale against bare leveldb, in one run: at each size a bare
// database (opened with the engine's options: open-file limit, bloom
// filter, block cache, table and block sizes, and the environment that lets
// blocks of tables enter the block cache) and a watchable store over the
// leveldb engine are filled with the same rows, once in key order and once
// in random order, opened again (as after a restart: both then read their
// rows from tables), left to finish their compactions and warmed by a read
// of every row; then each is timed at a put, a point get, a 100-row scan and
// a transaction of 100 reads and 100 writes, with random keys, in rounds
// that take turns. Each line prints both median rates and the store's ratio
// to its floor. A watchable put writes three records (version, value, log
// entry), so its floor is a bare three-record batch.
//
//   store_scale_bench            10k and 100k rows
//   store_scale_bench --big      10k, 100k and 1M rows
//   store_scale_bench 1000000    the sizes given
//   --only=get,scan              just those measures (get, scan, tx, put), to
//                                profile them; each timed ten times as long
//   --scale=N                    each measure timed N times as long (after
//                                --only: 1 for a profiler's short run)
//   --no-reopen                  both measured as filled, not opened again
//                                first (a floor of few rows then answers
//                                from its write buffer)
//   --floor-default-env          the floor with leveldb's own environment, as
//                                a user of leveldb gets it: tables mapped,
//                                their blocks never cached, every read of a
//                                block checksummed again
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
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

#include "base/fmt.h"
#include "paired_rate.h"
#include "scale_sizes.h"
#include "temp_dir.h"
#include "x/ref/services/tidestore/store/leveldb/leveldb.h"
#include "x/ref/services/tidestore/store/leveldb/tidestore_leveldb.h"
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

// Whether the floor keeps leveldb's default environment (--floor-default-env).
bool floorDefaultEnv = false;
// Whether both databases are measured as filled, without reopening them
// (--no-reopen).
bool noReopen = false;

// A bare leveldb database opened exactly as the engine opens its own: the
// same options, environment included, and checksums verified on reads.
class BareLeveldb {
 public:
  BareLeveldb() : dir_(MakeTempDir("storescale")) {
    const auto& t = store::leveldb::internal::kReadTuning;
    bloom_.reset(leveldb::NewBloomFilterPolicy(t.BloomBitsPerKey));
    cache_.reset(leveldb::NewLRUCache(t.BlockCacheBytes));
    opts_.create_if_missing = true;
    opts_.max_open_files = 100;
    opts_.paranoid_checks = true;
    opts_.filter_policy = bloom_.get();
    opts_.block_cache = cache_.get();
    opts_.max_file_size = t.MaxTableBytes;
    opts_.block_size = t.BlockBytes;
    opts_.env = floorDefaultEnv ? leveldb::Env::Default() : store::leveldb::internal::ReadEnv();
    Reopen();
    ro_.verify_checksums = true;
  }
  // Closes the database (if open) and opens it again: what its log held is
  // written to a table.
  void Reopen() {
    db_.reset();
    leveldb::DB* db = nullptr;
    Check(leveldb::DB::Open(opts_, dir_ + "/db", &db), "bare open");
    db_.reset(db);
  }
  ~BareLeveldb() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  BareLeveldb(const BareLeveldb&) = delete;
  BareLeveldb& operator=(const BareLeveldb&) = delete;

  const std::string& dir() const { return dir_; }

  // Adds a pair to the pending batch; Write commits it.
  void BatchPut(std::string_view k, std::string_view v) {
    wb_.Put(leveldb::Slice(k.data(), k.size()), leveldb::Slice(v.data(), v.size()));
  }
  void Write() {
    Check(db_->Write(leveldb::WriteOptions(), &wb_), "bare write");
    wb_.Clear();
  }

  bool Get(std::string_view key, std::string* out) {
    leveldb::Status s = db_->Get(ro_, leveldb::Slice(key.data(), key.size()), out);
    if (s.IsNotFound()) return false;
    Check(s, "bare get");
    return true;
  }

  // Reads n pairs from start on, each copied into *k and *v.
  void Scan(std::string_view start, int n, std::string* k, std::string* v) {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro_));
    it->Seek(leveldb::Slice(start.data(), start.size()));
    for (int i = 0; i < n && it->Valid(); ++i, it->Next()) {
      k->assign(it->key().data(), it->key().size());
      v->assign(it->value().data(), it->value().size());
    }
  }

 private:
  // A benchmark whose floor fails measures nothing: it stops.
  static void Check(const leveldb::Status& s, const char* what) {
    if (s.ok()) return;
    std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    abort();
  }

  std::string dir_;
  std::unique_ptr<const leveldb::FilterPolicy> bloom_;
  std::unique_ptr<leveldb::Cache> cache_;
  leveldb::Options opts_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::ReadOptions ro_;
  leveldb::WriteBatch wb_;
};

// A watchable store over the leveldb engine, managing rows.
class Watchable {
 public:
  Watchable() : dir_(TempDir()) {
    watchable::Init();
    Reopen();
  }
  // Closes the store (if open) and opens it again.
  void Reopen() {
    if (st_ != nullptr) Check(!st_->Close(), "store close");
    st_.reset();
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

// What a database holds in tables and in its write-ahead log (whose pairs
// are read from the write buffer), for the log of a run: a floor that answers
// from its write buffer while the store reads tables compares unlike reads.
std::string FileBytes(const char* name, const std::string& dir) {
  uintmax_t tables = 0, log = 0;
  int files = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::string ext = e.path().extension().string();
    if (ext == ".ldb" || ext == ".sst") {
      tables += e.file_size(ec);
      ++files;
    } else if (ext == ".log") {
      log += e.file_size(ec);
    }
  }
  return base::Sprintf("%s %d tables %d KiB, log %d KiB", name, files, tables >> 10, log >> 10);
}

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
  BareLeveldb bare;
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

  // Both are opened again, as after a restart, so that both read their rows
  // from tables: left as filled, a floor whose rows fit its write buffer
  // answers every read from memory while the store, which writes three
  // records a row, reads most of its rows from a table already.
  if (!noReopen) {
    bare.Reopen();
    w.Reopen();
  }
  double settled = WaitUntilFilesStill({bare.dir(), w.dir()});
  std::fprintf(stderr, "%llu rows %s: compactions settled in %.1f s; %s\n",
               static_cast<unsigned long long>(rows), orderName, settled,
               (FileBytes("floor", bare.dir()) + "; " + FileBytes("store", w.dir())).c_str());

  std::string out, k, v;
  if (!noReopen) {
    // Every row read once by each, in the same random order, as a store in
    // use has read them: the blocks enter each block cache, and the version
    // records the store's read cache, which a commit writes through and a
    // reopen empties.
    std::vector<uint64_t> warm(rows);
    for (uint64_t i = 0; i < rows; ++i) warm[i] = i;
    std::shuffle(warm.begin(), warm.end(), rng);
    for (uint64_t i : warm) {
      Check(bare.Get(RowKey(i), &out), "bare warm get");
      Check(!w.st().Get(RowKey(i), &out), "store warm get");
    }
  }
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
  int scale = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--only=", 7) == 0) {
      only = argv[i] + 7;
      countScale = 10;
    } else if (i > 0 && std::strcmp(argv[i], "--floor-default-env") == 0) {
      floorDefaultEnv = true;
    } else if (i > 0 && std::strncmp(argv[i], "--scale=", 8) == 0) {
      scale = std::max(1, std::atoi(argv[i] + 8));
    } else if (i > 0 && std::strcmp(argv[i], "--no-reopen") == 0) {
      noReopen = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (scale > 0) countScale = scale;
  for (uint64_t rows : ScaleSizes(static_cast<int>(rest.size()), rest.data())) {
    for (bool randomOrder : {false, true}) RunSize(rows, randomOrder);
  }
  return 0;
}
