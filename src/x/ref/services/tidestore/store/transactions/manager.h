// The optimistic transaction manager: turns an engine into a store::Store.
//
// A transaction reads a snapshot of the engine as it was when the transaction
// began (taken by its first read, or just before the first write made after
// it began, whichever comes first, so that a transaction that only writes
// costs no snapshot) and keeps its writes in memory, in a trie written in place until its first
// Scan, which takes a constant-time copy (the trie is persistent from then on). At commit it checks
// every key it read with Get and every range it scanned against the writes committed since it
// began; if none was touched it applies all its writes in one engine batch, otherwise the commit
// fails with ErrConcurrentTransaction and the caller retries (store::RunInTransaction). Keys only
// written never conflict; puts and deletes made outside transactions count as commits.
//
// Commit records are kept only as long as a live transaction may need them:
// those at or below the oldest live transaction's start are dropped, so
// memory stays bounded by what the live transactions can conflict with.
//
// Locks: a transaction's mutex, then the manager's mutex, then the engine's
// own locks. Reads and writes inside a transaction take only the
// transaction's mutex (its first read also the manager's, briefly, for its
// snapshot); commits, and writes outside transactions, are
// serialised by the manager's mutex. The read cache's locks (a store's, then
// a shard's of the process-wide table) come last, taken under a
// transaction's mutex (reads) or the manager's (writes).
#ifndef X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_MANAGER_H_
#define X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_MANAGER_H_

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/transactions/batch_store.h"

namespace x::ref::services::tidestore::store::transactions {

// A store over the engine; closing it closes the engine and aborts every
// live transaction.
std::shared_ptr<Store> Wrap(std::shared_ptr<BatchStore> engine);

// Applies the writes to st in order, all or none, as the commit of a
// transaction that only makes them would (a later write of a key wins, and
// a transaction that read a key written here fails its commit), without
// building that transaction: for bulk writes that nothing reads back first,
// such as a blob's chunk index. Over a store not made by Wrap the writes go
// through a transaction of that store.
base::Error ApplyBatch(Store& st, const std::vector<WriteOp>& batch);

namespace internal {
// Lets the transactions of a store made by Wrap read the records whose keys
// begin with prefix from a bounded in-memory cache kept exact by the
// manager's writes (none may reach the engine another way). Only the first
// call acts; false when st was not made by Wrap.
bool EnableReadCache(Store& st, std::string_view prefix);
// The read caches of all stores together hold at most this many records and
// bytes (a record's bytes, and the table slots it may take).
inline constexpr size_t kReadCacheMaxEntries = size_t{1} << 15;
inline constexpr size_t kReadCacheMaxBytes = size_t{8} << 20;
// The number of the store's cached records, for tests.
size_t ReadCacheSizeForTest(Store& st);
// The records and bytes that the read caches of all stores hold, for tests.
std::pair<size_t, size_t> ReadCacheHeldForTest();
// The number of commit records and of keys in the sequence table of a store
// made by Wrap, for tests.
std::pair<size_t, size_t> TrackedForTest(Store& st);
}  // namespace internal

}  // namespace x::ref::services::tidestore::store::transactions

#endif  // X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_MANAGER_H_
