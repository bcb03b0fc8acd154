// The stream of a transaction's Scan: the snapshot's pairs merged with the
// transaction's pending writes, which win on equal keys (a pending delete
// hides the key).
#ifndef X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_MERGED_STREAM_H_
#define X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_MERGED_STREAM_H_

#include <memory>
#include <string_view>

#include "x/ref/services/tidestore/store/ptrie/ptrie.h"
#include "x/ref/services/tidestore/store/store.h"

namespace x::ref::services::tidestore::store::transactions {

// The deletion marker of a pending write; a pending put is a std::string.
struct isDeleted {
  friend bool operator==(const isDeleted&, const isDeleted&) = default;
};

// The process stop for a pending value of another type.
[[noreturn]] void FatalUnexpectedValue(const base::Any& v);

// Merges the snapshot's scan with a scan of writes (a copy the caller took
// at the moment of the scan, so later writes do not show).
std::shared_ptr<Stream> mergeWritesWithStream(Snapshot& sn, const ptrie::T& writes,
                                              std::string_view start, std::string_view limit);

}  // namespace x::ref::services::tidestore::store::transactions

#endif  // X_REF_SERVICES_TIDESTORE_STORE_TRANSACTIONS_MERGED_STREAM_H_
