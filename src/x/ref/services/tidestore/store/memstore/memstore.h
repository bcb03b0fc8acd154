// The in-memory engine: the whole store in one persistent trie, nothing on
// disk. Opened by util::OpenStore with the engine name "memstore", always
// under a transaction manager.
//
// A snapshot and the start of a scan each cost one constant-time copy of the
// trie handle, whatever the store's size; the engine copies each written
// value once, at WriteBatch.
//
// Locks: the engine, each snapshot and each stream have their own mutex.
// The engine's Close holds the engine's mutex while its snapshots and
// streams end (each taking its own mutex); a snapshot's Abort holds the
// snapshot's while its streams end. Lock order: engine, snapshot, stream.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_MEMSTORE_MEMSTORE_H_
#define X_REF_SERVICES_TIDESTORE_STORE_MEMSTORE_MEMSTORE_H_

#include <memory>

#include "x/ref/services/tidestore/store/transactions/batch_store.h"

namespace x::ref::services::tidestore::store::memstore {

// A new, empty engine.
std::shared_ptr<transactions::BatchStore> New();

}  // namespace x::ref::services::tidestore::store::memstore

#endif  // X_REF_SERVICES_TIDESTORE_STORE_MEMSTORE_MEMSTORE_H_
