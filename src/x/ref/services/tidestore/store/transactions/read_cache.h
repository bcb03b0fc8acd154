// The transaction manager's read cache: the records of one key prefix of a
// store (the watchable store's version records) kept in memory, exact for
// every reader that may use them, so that a read of one can skip the engine.
//
// Writes are numbered: every batch through the manager takes the next number
// (startWrite) and, before it reaches the engine, makes the cache forget
// every key it writes; once the batch is written (endWrite) its puts enter
// the cache under that number. A reader knows the number of the last write
// its view holds: a transaction or a snapshot takes it together with its
// engine snapshot, under the manager's lock, which every write holds; a read
// of the latest state holds every write that has ended. An entry answers a
// reader whose number is at least the entry's: a later write of the key
// would have removed the entry before its batch could be seen.
//
// A value read from the engine is remembered only when no write has started
// since the reader's number was taken (and, for the latest state, none was
// under way then), under that number.
//
// Memory: the caches of all stores of the process share one budget
// (SetReadCacheCapacity in manager.h), split into shards by key hash, each
// with its own lock. Each shard keeps its records end to end in one buffer
// and an open-addressing index of 8-byte slots into it. When a shard is
// full, the older half of its records goes. A store's records leave when it
// closes.
//
// Locks: a cache's mu_, then a shard's lock (a leaf). mu_ is taken under the
// manager's or a transaction's mutex; reads take only the shard's lock.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_READ_CACHE_H_
#define X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_READ_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/store/transactions/batch_store.h"

namespace x::ref::services::tidestore::store::transactions::internal {

// The number a reader of the latest state passes: every entry answers it.
inline constexpr uint64_t kLatest = UINT64_MAX;

class readCache {
 public:
  readCache();
  ~readCache();
  readCache(const readCache&) = delete;
  readCache& operator=(const readCache&) = delete;

  // Caches the records whose keys begin with prefix; only the first call
  // acts. An empty prefix caches nothing.
  void enable(std::string_view prefix) EXCLUDES(mu_);
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  bool covers(std::string_view key) const {
    // prefix_ is written once, before enabled_ is set, and never again.
    return enabled() && key.starts_with(prefix_);
  }

  // The number of the last write; the caller holds the manager's lock, so no
  // write is under way.
  uint64_t lastWrite() EXCLUDES(mu_);
  // The number under which a read of the latest state made from now on may
  // be remembered: none while a write is under way.
  std::optional<uint64_t> quietWrite() EXCLUDES(mu_);

  // The value of key as a reader at write number `at` sees it, into *value
  // by the buffer rule, if the cache knows it.
  bool get(std::string_view key, uint64_t at, std::string* value) const;
  // Remembers the value that a reader at write number `at` read, unless a
  // write has started since.
  void put(std::string_view key, std::string_view value, uint64_t at) EXCLUDES(mu_);

  // Numbers a batch about to be written and forgets its keys; endWrite,
  // after the engine has written it (ok) or failed, remembers its puts. The
  // caller holds the manager's lock across both.
  void startWrite(const std::vector<WriteOp>& batch) EXCLUDES(mu_);
  void endWrite(const std::vector<WriteOp>& batch, bool ok) EXCLUDES(mu_);

  // Forgets everything and remembers nothing more; only the first call acts.
  void close() EXCLUDES(mu_);

  // The number of this cache's records.
  size_t sizeForTest() const;

  // A record larger than this (key and value) is never kept.
  static constexpr size_t kMaxRecordBytes = 1024;

 private:
  std::atomic<bool> enabled_{false};
  std::string prefix_;  // constant once enabled_ is set
  const uint32_t owner_;
  base::Mutex mu_;
  uint64_t writes_ GUARDED_BY(mu_) = 0;  // started
  uint64_t ended_ GUARDED_BY(mu_) = 0;   // written or failed
  std::atomic<bool> closed_{false};
};

// The records and bytes (buffers and indexes) that the caches of all stores
// hold.
std::pair<size_t, size_t> readCacheHeld();

}  // namespace x::ref::services::tidestore::store::transactions::internal

#endif  // X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_READ_CACHE_H_
