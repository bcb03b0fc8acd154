// The publisher's side of publishing a syncgroup to another store; the
// receiver's side is the engine's PublishSyncgroup, and queued publishes
// are retried by the engine's publish worker (syncService::retryPublishes).
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_PUBLISH_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_PUBLISH_H_

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

class syncService;

// The time allowed to one publish call.
constexpr base::Duration publishCallTimeout = 2 * base::Second;

// Hands the syncgroup, while "PublishPending", to the store named receiver
// and records the answer as a new version: "Running" with the receiver
// among the joiners, or "PublishRejected" when it already holds the
// syncgroup (Exist). A duplicate publish changes nothing; other failures
// are returned. DbOffline while the database's sync is paused.
base::Error publishSyncgroup(const y42::context::Ptr& ctx, syncService& s,
                             server::interfaces::Database& db, const tsapi::Id& sgId,
                             const std::string& receiver);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_PUBLISH_H_
