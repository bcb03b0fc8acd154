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
// A commit that writes, or a write outside transactions, first passes the
// store's turn (store/turn.h): while a retry loop that kept losing holds it,
// the writes of other threads wait, at most the holder's lease, before they
// take the manager's mutex.
//
// Locks: a transaction's mutex, then the manager's mutex, then the engine's
// own locks. Reads and writes inside a transaction take only the
// transaction's mutex (its first read also the manager's, briefly, for its
// snapshot); a snapshot of the store takes the manager's mutex only when it
// meets a write under way; commits, and writes outside transactions, are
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

// The read caches of all stores of the process share one memory budget, of
// kDefaultReadCacheBytes until set: their records, buffers and indexes. A
// read that misses goes to the engine. Setting it empties every cache.
inline constexpr size_t kDefaultReadCacheBytes = size_t{64} << 20;
void SetReadCacheCapacity(size_t bytes);
size_t ReadCacheCapacity();

namespace internal {
// Lets the reads of a store made by Wrap of the records whose keys begin
// with prefix be answered from the read cache (read_cache.h), kept exact by
// the manager's writes (none may reach the engine another way): reads in
// transactions, through snapshots and of the latest state. Only the first
// call acts; false when st was not made by Wrap.
bool EnableReadCache(Store& st, std::string_view prefix);
// The number of the store's cached records, for tests.
size_t ReadCacheSizeForTest(Store& st);
// The records and bytes (buffers and indexes) that the read caches of all
// stores hold, for tests.
std::pair<size_t, size_t> ReadCacheHeldForTest();
// The number of commit records of a store made by Wrap and of the keys they
// hold, for tests.
std::pair<size_t, size_t> TrackedForTest(Store& st);
}  // namespace internal

}  // namespace x::ref::services::tidestore::store::transactions

#endif  // X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_MANAGER_H_
