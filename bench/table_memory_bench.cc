// What leveldb keeps on the heap for each table file it holds open, at the
// engine's settings (table and block sizes, bloom filter, environment): a
// table's index block (copied out of the file when it is compressed), its
// filter when copied, and the table's own objects. The table cache holds
// such a table for each of up to kMaxOpenFiles less leveldb's own ten
// files, per database, so this is what a large store's open tables cost at
// most.
//
// Each table of each database given is opened as the table cache opens one
// (with the engine's environment, filter and block size), and the heap's
// growth is divided by the tables and by their size. Without arguments the
// program fills a database of its own with keys of 50 bytes and values of
// 100 until it has 40 tables of the full size; a synced store's keys are
// longer, and its tables hold more of them: measure a copy of one.
//
//   table_memory_bench                   a database of its own
//   table_memory_bench DIR...            copies of stores' databases (a table
//                                        still being written is passed over)
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/table.h>
#include <leveldb/write_batch.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "x/ref/services/tidestore/store/leveldb/leveldb.h"
#include "x/ref/services/tidestore/store/leveldb/tidestore_leveldb.h"

namespace {

namespace engine = ::x::ref::services::tidestore::store::leveldb;

// The tables of the database the program makes.
constexpr uint64_t kOwnTables = 40;
// leveldb's files beside the table cache's (its log, manifest, lock ...).
constexpr int kLeveldbOwnFiles = 10;

size_t HeapBytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Fills a database at dir until it has kOwnTables tables of the full size.
void Fill(const std::string& dir) {
  leveldb::Options o;
  o.create_if_missing = true;
  o.max_file_size = engine::internal::kReadTuning.MaxTableBytes;
  o.block_size = engine::internal::kReadTuning.BlockBytes;
  leveldb::DB* d = nullptr;
  leveldb::Status s = leveldb::DB::Open(o, dir, &d);
  std::unique_ptr<leveldb::DB> db(d);
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", dir.c_str(), s.ToString().c_str());
    std::exit(1);
  }
  std::mt19937_64 rng(1);
  std::string value(100, ' ');
  for (uint64_t n = 0; engine::internal::FileCount(db.get()) < kOwnTables + 4;) {
    leveldb::WriteBatch b;
    for (int i = 0; i < 1000; ++i, ++n) {
      char key[64];
      std::snprintf(key, sizeof key, "$log\xfe%016llx\xfe%016llx\xfe%08llx",
                    static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(n));
      for (char& c : value) c = static_cast<char>(rng());
      b.Put(key, value);
    }
    if (!db->Write({}, &b).ok()) std::exit(1);
  }
  db->CompactRange(nullptr, nullptr);
}

// Opens every table of the database at dir as leveldb's table cache
// opens one, and prints what they hold on the heap.
void Measure(const std::string& dir) {
  leveldb::Options o;
  std::unique_ptr<const leveldb::FilterPolicy> bloom(
      leveldb::NewBloomFilterPolicy(engine::internal::kReadTuning.BloomBitsPerKey));
  o.filter_policy = bloom.get();
  o.block_size = engine::internal::kReadTuning.BlockBytes;
  o.env = engine::internal::ReadEnv();
  struct open {
    std::unique_ptr<leveldb::RandomAccessFile> file;
    std::unique_ptr<leveldb::Table> table;
  };
  std::vector<open> tables;
  uint64_t tableBytes = 0;
  const size_t before = HeapBytes();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".ldb") continue;
    open t;
    leveldb::RandomAccessFile* f = nullptr;
    leveldb::Table* table = nullptr;
    leveldb::Status s = o.env->NewRandomAccessFile(e.path().string(), &f);
    t.file.reset(f);
    if (s.ok()) s = leveldb::Table::Open(o, f, e.file_size(), &table);
    t.table.reset(table);
    // A copy of a store in use may hold a table still being written.
    if (!s.ok()) {
      std::fprintf(stderr, "%s: passed over: %s\n", e.path().c_str(), s.ToString().c_str());
      continue;
    }
    tableBytes += e.file_size();
    tables.push_back(std::move(t));
  }
  const double held = static_cast<double>(HeapBytes()) - static_cast<double>(before);
  const double perTable = tables.empty() ? 0 : held / static_cast<double>(tables.size());
  const double tableMb = static_cast<double>(tableBytes) / (1 << 20);
  // leveldb's table cache: the limit less its own files, in sixteen shards
  // that each round their share up.
  const int cached = (engine::kMaxOpenFiles - kLeveldbOwnFiles + 15) / 16 * 16;
  std::printf(
      "%s: %zu tables, %.1f MB; on the heap %.1f KB a table, %.1f KB a MB of table; %d open "
      "tables of %.1f MB (the largest) would hold %.1f MB\n",
      dir.c_str(), tables.size(), tableMb, perTable / 1024, held / tableMb / 1024, cached,
      static_cast<double>(engine::internal::kReadTuning.MaxTableBytes) / (1 << 20),
      held / tableMb * cached * static_cast<double>(engine::internal::kReadTuning.MaxTableBytes) /
          (1 << 20) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) Measure(argv[i]);
    return 0;
  }
  const std::string dir = MakeTempDir("table_memory_bench");
  Fill(dir + "/db");
  Measure(dir + "/db");
  std::filesystem::remove_all(dir);
  return 0;
}
