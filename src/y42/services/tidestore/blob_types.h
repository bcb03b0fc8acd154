// The store's blob records: the name of a blob and the progress reports of
// a fetch. A records-only header, apart from the rest of the store's schema
// (types.h, which includes it and whose Init registers them), for the blob
// store, which names blobs but takes no other part of the schema.
#ifndef Y42_SERVICES_TIDESTORE_BLOB_TYPES_H_
#define Y42_SERVICES_TIDESTORE_BLOB_TYPES_H_

#include <cstdint>
#include <string>

#include "y42/ydl/record.h"

namespace y42::services::tidestore {

// The name of a blob of a database.
class BlobRef : public std::string {
 public:
  using std::string::string;
  BlobRef(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit
  YDL_NAMED(BlobRef, "yx/y42/services/tidestore.BlobRef", std::string)
};

YDL_ENUM(BlobFetchState, "yx/y42/services/tidestore.BlobFetchState", Pending, Locating, Fetching,
         Done);

// One progress report of a blob fetch.
struct BlobFetchStatus {
  BlobFetchState State;
  int64_t Received = 0;
  int64_t Total = 0;
  YDL_RECORD(BlobFetchStatus, "yx/y42/services/tidestore.BlobFetchStatus", State, Received, Total)
};

}  // namespace y42::services::tidestore

#endif  // Y42_SERVICES_TIDESTORE_BLOB_TYPES_H_
