// Location hints of blobs (signposts) and the blob references in values.
//
// A signpost names up to maxLocationsInSignpost peers that may hold a blob,
// best first (servers, then proxies, then others, each most recently seen
// first), and the syncgroups through which the blob is shared. Values that
// sync brings in or that are written here feed them (processBlobRefs); a
// requester sees only what it may read (filterSignpost).
//
// A blob's signpost and metadata are read, changed and written under the
// blob's entry of blobRecordLocks(), so that concurrent updates of one blob
// are not lost.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SIGNPOST_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SIGNPOST_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/blob_types.h"
#include "y42/ydl/value.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

inline constexpr size_t maxLocationsInSignpost = 4;
inline constexpr int32_t initialBlobOwnerShares = 2;

server::interfaces::LocationData peerLocationData(bool isServer, bool isProxy);

struct peerAndLocData {
  std::string peer;
  server::interfaces::LocationData locData;
};
// Whether a comes before b: servers, then proxies, then the rest, each
// most recently seen first.
bool locationLess(const peerAndLocData& a, const peerAndLocData& b);

// Merges source into target: the later hint per peer wins, then only the
// best maxLocationsInSignpost locations stay.
void mergeSignposts(server::interfaces::Signpost* target,
                    const server::interfaces::Signpost& source);
// Merges sp into the blob's stored signpost (or stores sp when there is
// none that can be read).
base::Error addToBlobSignpost(const y42::context::Ptr& ctx, localblobstore::BlobStore& bst,
                              const tsapi::BlobRef& br, const server::interfaces::Signpost& sp);
// Keeps in sp only what a requester with these blessing names may learn.
// visit walks every syncgroup of every database of this store.
void filterSignpost(const y42::context::Ptr& ctx, const std::vector<std::string>& names,
                    const syncgroupVisitor& visit, server::interfaces::Signpost* sp);

// The blob references in a value, and the walk behind it, which answers
// whether the value's type may hold blob references.
std::set<tsapi::BlobRef> extractBlobRefs(const y42::ydl::Value& v);
bool extractBlobRefsInternal(const y42::ydl::Value& v, std::set<tsapi::BlobRef>* refs);

// What processBlobRefs needs of the engine.
struct blobRefEnv {
  localblobstore::BlobStore& bst;
  memberView& members;
  std::string self;  // this store's sync name
};

// Records, for each blob the value refers to, where it may be found and
// through which syncgroups; as the value's creator, also gives this store
// its first ownership shares of blobs it holds. A value that is absent,
// does not decode or refers to no blob is skipped. A key without a
// separator (only a peer sends one) is Internal.
base::Error processBlobRefs(const y42::context::Ptr& ctx, const blobRefEnv& env,
                            const tsapi::Id& dbId, const std::string& peer, bool isCreator,
                            const sgPrefixes& allSgPrefixes, const sgPrefixes& sharedSgPrefixes,
                            const server::interfaces::LogRecMetadata& md,
                            const y42::yom::RawBytes* value);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SIGNPOST_H_
