// The change log's records: one LogEntry per operation of a committed
// transaction, stored under "l", 0xFE, the sequence number as 16 hex digits,
// in the one-shot binary encoding.
//
// A reader decodes Op into a base::Any, which yields the registered record of
// its type (GetOp, ScanOp, PutOp, DeleteOp, or a synchronization operation),
// and branches on it.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_TYPES_H_
#define X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_TYPES_H_

#include <cstdint>

#include "y42/ydl/record.h"
#include "y42/ydl/reflect.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::store::watchable {

// A transaction's read of a managed key, found or not.
struct GetOp {
  y42::ydl::Bytes Key;
  YDL_RECORD(GetOp, "yx/x/ref/services/tidestore/store/watchable.GetOp", Key)
};

// A transaction's scan of a managed range.
struct ScanOp {
  y42::ydl::Bytes Start;
  y42::ydl::Bytes Limit;
  YDL_RECORD(ScanOp, "yx/x/ref/services/tidestore/store/watchable.ScanOp", Start, Limit)
};

// A write of a managed key at a new version, or sync's move of its version.
struct PutOp {
  y42::ydl::Bytes Key;
  y42::ydl::Bytes Version;
  YDL_RECORD(PutOp, "yx/x/ref/services/tidestore/store/watchable.PutOp", Key, Version)
};

// A transaction's delete of a managed key.
struct DeleteOp {
  y42::ydl::Bytes Key;
  YDL_RECORD(DeleteOp, "yx/x/ref/services/tidestore/store/watchable.DeleteOp", Key)
};

struct LogEntry {
  y42::yom::RawBytes Op;        // the operation, with its type
  int64_t CommitTimestamp = 0;  // Unix nanoseconds, one per commit
  bool FromSync = false;        // written by synchronization
  bool Continued = false;       // more entries of the same commit follow
  YDL_RECORD(LogEntry, "yx/x/ref/services/tidestore/store/watchable.LogEntry", Op, CommitTimestamp,
             FromSync, Continued)
};

}  // namespace x::ref::services::tidestore::store::watchable

#endif  // X_REF_SERVICES_TIDESTORE_STORE_WATCHABLE_TYPES_H_
