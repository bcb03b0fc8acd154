// Blobs of a database on this store's local blob store: the streaming of a
// committed local blob, which the database's GetBlob and the peer-to-peer
// FetchBlob share, and the engine's book of blob transfers. The database's
// blob methods themselves are syncDatabase's (ysync.h), and the blob methods
// served to peers are syncService's; both are written in blob.cc.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_BLOB_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_BLOB_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/server/interfaces/blob_types.h"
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

// A fetch from a peer gives up after this long without a block.
inline constexpr base::Duration blobFetchIdleTimeout = 30 * base::Second;
// An offer of ownership shares stands this long for one acceptance.
inline constexpr base::Duration blobOfferTTL = 60 * base::Second;
// Offers kept at most; past that the oldest go first.
inline constexpr size_t maxBlobOffers = 1024;

// The engine's blob transfers: the fetches from peers running on this
// store, so that closing the engine ends them and waits for them, and the
// ownership offers this store made to the peers that fetched from it.
// Every method may be called from any thread.
class blobTransfers {
 public:
  // Registers a fetch that cancel ends; false once closed.
  bool begin(uint64_t* id, std::function<void()> cancel) EXCLUDES(mu_);
  void end(uint64_t id) EXCLUDES(mu_);
  // Ends every registered fetch and waits until each has ended; later
  // begins fail.
  void close() EXCLUDES(mu_);

  base::Duration idleTimeout() const EXCLUDES(mu_);
  void setIdleTimeout(base::Duration d) EXCLUDES(mu_);

  // Records the offer made to the caller with these blessing names at now,
  // replacing an earlier one for the same blob and names.
  void addOffer(const tsapi::BlobRef& br, const std::vector<std::string>& names,
                server::interfaces::BlobSharesBySyncgroup offer, base::Time now) EXCLUDES(mu_);
  // Removes and returns the offer made to these names for br, when it was
  // made within blobOfferTTL before now.
  std::optional<server::interfaces::BlobSharesBySyncgroup> takeOffer(
      const tsapi::BlobRef& br, const std::vector<std::string>& names, base::Time now)
      EXCLUDES(mu_);

 private:
  struct offer {
    server::interfaces::BlobSharesBySyncgroup shares;
    base::Time made;
  };

  mutable base::Mutex mu_;
  base::CondVar cv_;  // signalled when a fetch ends
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void()>> running_ GUARDED_BY(mu_);
  base::Duration idle_ GUARDED_BY(mu_) = blobFetchIdleTimeout;
  // By blob reference and the caller's sorted blessing names.
  std::map<std::pair<std::string, std::vector<std::string>>, offer> offers_ GUARDED_BY(mu_);
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_BLOB_H_
