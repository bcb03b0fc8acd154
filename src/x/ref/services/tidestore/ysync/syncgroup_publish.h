// The publisher's side of publishing a syncgroup to another store, and the
// queue of publishes to retry; the receiver's side is the engine's
// PublishSyncgroup.
//
//   sgPublishQueue q;                        // owned by the engine
//   q.enqueue(sgId, dbId, /*attempted=*/true);
//   retryPublishes(ctx, s, base::Now());     // the publish worker, each second
//
// A queued publish is retried once due: at once when never tried, else
// publishRetryFirst after its last try, twice as long after each further
// failure, at most publishRetryCap. An entry leaves the queue once its
// syncgroup no longer waits for a publish. The queue's lock is a leaf.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_PUBLISH_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_PUBLISH_H_

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

class syncService;

// The time allowed to one publish call.
constexpr base::Duration publishCallTimeout = 2 * base::Second;
// The wait before the first retry of a failed publish, and its cap.
constexpr base::Duration publishRetryFirst = 2 * base::Second;
constexpr base::Duration publishRetryCap = 10 * base::Minute;

// A syncgroup waiting to be published.
struct sgPublishInfo {
  tsapi::Id sgId;
  tsapi::Id dbId;
  base::Time queued;
  base::Time lastTry;     // zero unless the caller already tried
  uint32_t attempts = 0;  // failed retries since
};

class sgPublishQueue {
 public:
  // Queues the syncgroup; one entry per syncgroup (a second call refreshes
  // it). attempted: the caller has just tried once.
  void enqueue(const tsapi::Id& sgId, const tsapi::Id& dbId, bool attempted) EXCLUDES(mu_);
  // Every entry, in the order queued.
  std::list<sgPublishInfo> entries() EXCLUDES(mu_);
  // The entries due for a retry at now.
  std::vector<sgPublishInfo> due(base::Time now) EXCLUDES(mu_);
  // Counts a retry of the entry made at at.
  void noteAttempt(const tsapi::Id& sgId, const tsapi::Id& dbId, base::Time at) EXCLUDES(mu_);
  void drop(const tsapi::Id& sgId, const tsapi::Id& dbId) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::list<sgPublishInfo> queue_ GUARDED_BY(mu_);
};

// Hands the syncgroup, while "PublishPending", to the store named receiver
// and records the answer as a new version: "Running" with the receiver
// among the joiners, or "PublishRejected" when it already holds the
// syncgroup (Exist). A duplicate publish changes nothing; other failures
// are returned, TooManyMembers among them when the member list has no room
// for the receiver. DbOffline while the database's sync is paused.
base::Error publishSyncgroup(const y42::context::Ptr& ctx, syncService& s,
                             server::interfaces::Database& db, const tsapi::Id& sgId,
                             const std::string& receiver);

// One look at the engine's publish queue: publishes each entry that is
// due, and drops each whose syncgroup no longer waits for a publish.
void retryPublishes(const y42::context::Ptr& ctx, syncService& s, base::Time now);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_PUBLISH_H_
