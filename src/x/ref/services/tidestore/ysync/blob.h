// Blobs of a database on this store's local blob store: the streaming of a
// committed local blob, which the database's GetBlob and the peer-to-peer
// FetchBlob share. The database's blob methods themselves are syncDatabase's
// (ysync.h); they are written in blob.cc.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_BLOB_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_BLOB_H_

#include <cstdint>

#include "base/error.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "y42/context/context.h"
#include "y42/rpc/stream.h"
#include "y42/services/tidestore/blob_types.h"
#include "y42/ydl/reflect.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

// A stream of byte blocks to a caller.
using byteStream = y42::rpc::Sender<y42::ydl::Bytes>;

// Blocks of a local read.
inline constexpr size_t kLocalBlobBlockSize = 8192;

// Sends the committed local blob br from offset on, in blocks of at most
// kLocalBlobBlockSize bytes. A blob that is not held fails with the store's
// error; one that is not committed with BlobNotCommitted. The first failed
// send ends it with that error: the caller is gone. offset must not be
// negative.
base::Error getLocalBlob(const y42::context::Ptr& ctx, byteStream& stream,
                         localblobstore::BlobStore& bst, const tsapi::BlobRef& br, int64_t offset);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_BLOB_H_
