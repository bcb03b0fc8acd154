/*
 * Expands the YDL definition macros for the blob record and named types in this one source file,
 * so record_impl.h is needed here; a type added to the set needs its own line below.
 */
#include "x/ref/services/tidestore/server/interfaces/blob_types.h"

#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "y42/security/access/access.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/time/time_types.h"

namespace x::ref::services::tidestore::server::interfaces {

YDL_DEFINE_RECORD(SgPriority);
YDL_DEFINE_NAMED(SgPriorities);
YDL_DEFINE_NAMED(BlobSharesBySyncgroup);
YDL_DEFINE_RECORD(LocationData);
YDL_DEFINE_NAMED(PeerToLocationDataMap);
YDL_DEFINE_RECORD(Signpost);
YDL_DEFINE_RECORD(ChunkHash);
YDL_DEFINE_RECORD(ChunkData);
YDL_DEFINE_NAMED(CollectionPerms);

}  // namespace x::ref::services::tidestore::server::interfaces
