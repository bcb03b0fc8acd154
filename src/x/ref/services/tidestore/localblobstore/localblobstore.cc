#include "x/ref/services/tidestore/localblobstore/localblobstore.h"

#include "y42/ydl/record_impl.h"

namespace x::ref::services::tidestore::localblobstore {

YDL_DEFINE_RECORD(BlobMetadata);
YDL_DEFINE_RECORD(PerSyncgroup);

void Init() {
  static const bool done = [] {
    interfaces::Init();
    y42::ydl::Register<BlobMetadata>();
    y42::ydl::Register<PerSyncgroup>();
    return true;
  }();
  (void)done;
}

}  // namespace x::ref::services::tidestore::localblobstore
