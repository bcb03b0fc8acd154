/*
 * Defines the record support of the two stored types and registers them once per process, after
 * the Init calls of the service's and the interfaces' types.
 */
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"

#include <mutex>

#include "y42/services/tidestore/types.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::services::tidestore::localblobstore {

YDL_DEFINE_RECORD(BlobMetadata);
YDL_DEFINE_RECORD(PerSyncgroup);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    y42::services::tidestore::Init();
    interfaces::Init();
    y42::ydl::Register<BlobMetadata>();
    y42::ydl::Register<PerSyncgroup>();
  });
}

}  // namespace x::ref::services::tidestore::localblobstore
