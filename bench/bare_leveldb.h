// A bare leveldb database opened as the storage engine opens its own (the
// same open-file limit, paranoid checks, checksums verified on reads), with
// leveldb's defaults for everything else unless tuned (the engine's filter,
// cache, table and block sizes): the floor the store benchmarks compare the
// engine with.
#ifndef BENCH_BARE_LEVELDB_H_
#define BENCH_BARE_LEVELDB_H_

#include <leveldb/c.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "temp_dir.h"

// What a floor may set beyond leveldb's defaults; zero leaves the default.
struct BareTuning {
  int BloomBitsPerKey = 0;
  size_t BlockCacheBytes = 0;
  size_t MaxTableBytes = 0;
  size_t BlockBytes = 0;
};

class BareLeveldb {
 public:
  explicit BareLeveldb(std::string_view prefix, const BareTuning& tuning = {})
      : dir_(MakeTempDir(prefix)) {
    leveldb_options_t* o = leveldb_options_create();
    leveldb_options_set_create_if_missing(o, 1);
    leveldb_options_set_max_open_files(o, 100);
    leveldb_options_set_paranoid_checks(o, 1);
    if (tuning.BloomBitsPerKey > 0) {
      bloom_ = leveldb_filterpolicy_create_bloom(tuning.BloomBitsPerKey);
      leveldb_options_set_filter_policy(o, bloom_);
    }
    if (tuning.BlockCacheBytes > 0) {
      cache_ = leveldb_cache_create_lru(tuning.BlockCacheBytes);
      leveldb_options_set_cache(o, cache_);
    }
    if (tuning.MaxTableBytes > 0) leveldb_options_set_max_file_size(o, tuning.MaxTableBytes);
    if (tuning.BlockBytes > 0) leveldb_options_set_block_size(o, tuning.BlockBytes);
    char* err = nullptr;
    db_ = leveldb_open(o, (dir_ + "/db").c_str(), &err);
    leveldb_options_destroy(o);
    Check(err, "bare open");
    ro_ = leveldb_readoptions_create();
    leveldb_readoptions_set_verify_checksums(ro_, 1);
    wo_ = leveldb_writeoptions_create();
    wb_ = leveldb_writebatch_create();
  }
  ~BareLeveldb() {
    leveldb_writebatch_destroy(wb_);
    leveldb_readoptions_destroy(ro_);
    leveldb_writeoptions_destroy(wo_);
    leveldb_close(db_);
    if (cache_ != nullptr) leveldb_cache_destroy(cache_);
    if (bloom_ != nullptr) leveldb_filterpolicy_destroy(bloom_);
    std::filesystem::remove_all(dir_);
  }
  BareLeveldb(const BareLeveldb&) = delete;
  BareLeveldb& operator=(const BareLeveldb&) = delete;

  leveldb_t* db() { return db_; }
  const std::string& dir() const { return dir_; }
  leveldb_readoptions_t* ro() { return ro_; }
  leveldb_writeoptions_t* wo() { return wo_; }

  // Adds a pair to the pending batch; Write commits it.
  void BatchPut(std::string_view k, std::string_view v) {
    leveldb_writebatch_put(wb_, k.data(), k.size(), v.data(), v.size());
  }
  void Write() {
    char* err = nullptr;
    leveldb_write(db_, wo_, wb_, &err);
    Check(err, "bare write");
    leveldb_writebatch_clear(wb_);
  }
  // One write batch of the pairs.
  void Write(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    for (auto [k, v] : pairs) BatchPut(k, v);
    Write();
  }

  // The value at key into *out, as a caller of leveldb's interface reads it.
  bool Get(std::string_view key, std::string* out) {
    size_t len = 0;
    char* err = nullptr;
    char* v = leveldb_get(db_, ro_, key.data(), key.size(), &len, &err);
    Check(err, "bare get");
    if (v == nullptr) return false;
    out->assign(v, len);
    leveldb_free(v);
    return true;
  }

  // Reads n pairs from start on, each copied into *k and *v.
  void Scan(std::string_view start, int n, std::string* k, std::string* v) {
    leveldb_iterator_t* it = leveldb_create_iterator(db_, ro_);
    leveldb_iter_seek(it, start.data(), start.size());
    for (int i = 0; i < n && leveldb_iter_valid(it); ++i, leveldb_iter_next(it)) {
      size_t kl, vl;
      const char* kp = leveldb_iter_key(it, &kl);
      const char* vp = leveldb_iter_value(it, &vl);
      k->assign(kp, kl);
      v->assign(vp, vl);
    }
    leveldb_iter_destroy(it);
  }

 private:
  // A benchmark whose floor fails measures nothing: it stops.
  static void Check(char* err, const char* what) {
    if (err == nullptr) return;
    std::fprintf(stderr, "%s: %s\n", what, err);
    abort();
  }

  std::string dir_;
  leveldb_filterpolicy_t* bloom_ = nullptr;
  leveldb_cache_t* cache_ = nullptr;
  leveldb_t* db_;
  leveldb_readoptions_t* ro_;
  leveldb_writeoptions_t* wo_;
  leveldb_writebatch_t* wb_;
};

#endif  // BENCH_BARE_LEVELDB_H_
