// The on-disk engine: one leveldb database under a transaction manager.
// Opened by util::OpenStore with the engine name "leveldb".
//
//   base::Result<std::shared_ptr<store::Store>> st =
//       leveldb::Open("/data/db/leveldb", {.CreateIfMissing = true});
//
// Every leveldb failure becomes Internal (no context) carrying leveldb's
// status text; util::OpenStore looks for "Corruption" in it. Writes are not
// synchronous; reads verify checksums (a block of a table once, as it
// enters the block cache: see ReadEnv in tidestore_leveldb.h); the database
// is opened with paranoid checks. While open, the engine exports "file_count" and
// "filesystem_bytes" into the statistics tree (stats.h in this folder).
//
// Locks. The engine's reader-writer lock is taken shared by Get, Scan (while
// the iterator is made), NewSnapshot and WriteBatch, exclusively by Close
// alone: leveldb lets reads and writes run side by side, so they never wait
// on one another here, and none of them meets a closed database. Writes
// follow one another under a lock of their own, taken after it.
// A snapshot's lock and a stream's lock guard only their own object: their
// reads and releases never take the engine's lock. The database handle is
// shared by the engine, its snapshots, its streams and the statistics, and
// is closed when the last of them lets go of it, so a snapshot read, an
// abort, a cancel or a statistics read racing Close never waits on the
// engine and never touches a closed handle. Close ends the engine first,
// then ends everything open on it without holding the engine's lock, and
// returns once the last of them has let go and the database is closed.
//
// A write that fails may leave part of its record at the end of leveldb's
// log; from then on the engine refuses every write with that failure, so
// that nothing is written after the torn record, until the database is
// opened again (which drops the torn tail).
#ifndef X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_LEVELDB_H_
#define X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_LEVELDB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/transactions/batch_store.h"

namespace x::ref::services::tidestore::store::leveldb {

// leveldb's limit of open files per database. It keeps ten for its own
// files and holds up to the rest of the tables open in its table cache
// (sixteen shards, each rounding its share up: at most 96 tables here).
// An open table keeps its index block on the heap (its filter stays in the
// file's mapping): measured with table_memory_bench on a synced store's
// tables, 40 KB a MB of table (some 160 bytes for each 4 KB block: the
// keys are long), 155 KB a table as they were (8 MB at most: 320 KB). So a
// database's heap grows with its tables by some 4% of their size, up to
// about 30 MB past 96 full tables (770 MB). A service opens two databases
// of its own (its metadata and the blob map) and one for each application
// database; only the latter grow large. leveldb allows no fewer than 74
// (64 tables, 20 MB at most); fewer open tables make point reads of a
// store past that size open tables again, each open reading and checking
// its index.
inline constexpr int kMaxOpenFiles = 100;

struct OpenOptions {
  bool CreateIfMissing = false;
  bool ErrorIfExists = false;
  // leveldb's limit of open files; 0 or less means kMaxOpenFiles.
  int64_t MaxOpenFiles = 0;
};

// The database at path under a new transaction manager.
base::Result<std::shared_ptr<Store>> Open(const std::string& path, const OpenOptions& opts);

// The bare engine.
base::Result<std::shared_ptr<transactions::BatchStore>> openBatchStore(const std::string& path,
                                                                       const OpenOptions& opts);

namespace internal {
// What every engine sets beyond leveldb's defaults to make reads cheap (the
// block cache is one of this size, shared by every engine of the process);
// benchmarks open their bare floor with the same.
struct readTuningOptions {
  int BloomBitsPerKey;
  size_t BlockCacheBytes;
  size_t MaxTableBytes;
  size_t BlockBytes;
};
inline constexpr readTuningOptions kReadTuning{
    .BloomBitsPerKey = 10,
    .BlockCacheBytes = size_t{32} << 20,
    .MaxTableBytes = size_t{8} << 20,
    // leveldb's own block size. Half of it makes a point read's checksum
    // cheaper, but a scan, which reads the version records and the values
    // through two iterators, then changes blocks twice as often; at a million
    // keys the smaller blocks cost scans a tenth and gained point reads
    // nothing measurable.
    .BlockBytes = size_t{4} << 10,
};

// For tests: fn runs at the engine's pause points, named by `where`:
// "stats-read" while a statistics read holds the database handle, and
// "close-wait" when Close starts waiting for the others that hold it. Null
// removes it.
void SetPausePointForTest(std::function<void(std::string_view where)> fn);
}  // namespace internal

}  // namespace x::ref::services::tidestore::store::leveldb

#endif  // X_REF_SERVICES_TIDESTORE_STORE_LEVELDB_LEVELDB_H_
