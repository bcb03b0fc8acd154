// The store watcher's one pass, for tests that drive it step by step; the
// thread itself is started by syncService::startStoreWatcher.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_WATCHER_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_WATCHER_H_

#include <memory>

#include "x/ref/services/tidestore/ysync/ysync.h"

namespace x::ref::services::tidestore::ysync {

enum class passResult {
  idle,       // no batch: wait for the next commit
  processed,  // a batch was stored: read on at once
  failed,     // the same batch is read again after a pause
};

passResult processDatabaseForTest(syncService& s, const y42::context::Ptr& ctx,
                                  const tsapi::Id& dbId,
                                  const std::shared_ptr<store::watchable::Store>& st);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_WATCHER_H_
