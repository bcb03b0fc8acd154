#include "x/ref/services/tidestore/server/interfaces/blob_types.h"

#include <mutex>

#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/watchable/sync_ops.h"
#include "y42/security/access/access.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/time/time_types.h"

namespace x::ref::services::tidestore::server::interfaces {

YDL_DEFINE_RECORD(SgPriority);
YDL_DEFINE_NAMED(BlobSharesBySyncgroup);
YDL_DEFINE_RECORD(LocationData);
YDL_DEFINE_NAMED(PeerToLocationDataMap);
YDL_DEFINE_RECORD(Signpost);
YDL_DEFINE_NAMED(CollectionPerms);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    y42::ydl::NativeInit();
    y42::ydlroot::time::Init();
    watchable::Init();
    y42::ydl::Register<SgPriority>();
    y42::ydl::Register<BlobSharesBySyncgroup>();
    y42::ydl::Register<Signpost>();
    y42::security::access::Init();
    y42::ydl::Register<CollectionPerms>();
  });
}

}  // namespace x::ref::services::tidestore::server::interfaces
