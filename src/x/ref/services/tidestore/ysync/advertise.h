// The engine's advertisements in the neighbourhood: one of the store (its
// sync name) and one of each syncgroup it administers, at the addresses of
// the RPC server once one is known, so that peers nearby find the store and
// the admins of a syncgroup they want to join.
//
//   nhAdvertiser adv(engineCtx, name, /*publishInNh=*/true);   // the engine's
//   adv.setDiscovery(d);
//   base::MutexLock l(adv.lock());
//   adv.advertiseTidestoreInNeighborhood();
//   adv.advertiseSyncgroupInNeighborhood(sg);  // stops it once not admin
//
// Each advertisement lives under the engine's context until withdrawn.
// Without publishInNh, or without a neighbourhood handle, nothing is
// advertised. Callers hold lock() across a whole operation (the store's
// names and its advertisements change together); it comes before the
// member view's lock.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_ADVERTISE_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_ADVERTISE_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "y42/context/context.h"

namespace y42::discovery {
class T;
}  // namespace y42::discovery

namespace y42::rpc {
class Server;
}  // namespace y42::rpc

namespace x::ref::services::tidestore::ysync {

class nhAdvertiser {
 public:
  // ctx: the engine's context; name: this store's sync name; publishInNh:
  // whether the store advertises at all.
  nhAdvertiser(y42::context::Ptr ctx, std::string name, bool publishInNh);
  nhAdvertiser(const nhAdvertiser&) = delete;
  nhAdvertiser& operator=(const nhAdvertiser&) = delete;

  base::Mutex& lock() RETURN_CAPABILITY(mu_) { return mu_; }

  // The neighbourhood handle (null: no neighbourhood). The first non-null
  // one ends waitDiscovery.
  void setDiscovery(std::shared_ptr<y42::discovery::T> d) EXCLUDES(mu_);
  // Waits for a handle or for closed; the handle then, null if closed
  // came first.
  std::shared_ptr<y42::discovery::T> waitDiscovery(const base::SignalPtr& closed) EXCLUDES(mu_);

  // What setServer withdrew, to be made again at the server's addresses.
  struct withdrawn {
    bool store = false;
    std::set<tsapi::Id, idLess> syncgroups;
  };
  // Records the server whose addresses later advertisements carry. The
  // first one withdraws what was advertised without an address (peers that
  // find it cannot reach the store) and says what that was.
  withdrawn setServer(y42::rpc::Server* server) REQUIRES(mu_);

  // Starts this store's advertisement once.
  base::Error advertiseTidestoreInNeighborhood() REQUIRES(mu_);
  // Starts the syncgroup's advertisement while this store administers it,
  // stops it otherwise.
  base::Error advertiseSyncgroupInNeighborhood(const server::interfaces::Syncgroup& sg)
      REQUIRES(mu_);

 private:
  const y42::context::Ptr ctx_;
  const std::string name_;
  const bool publishInNh_;
  // Closed once a handle is set: the neighbourhood scan may start.
  const base::SignalPtr discoverySet_ = base::NewSignal();

  base::Mutex mu_;
  std::shared_ptr<y42::discovery::T> discovery_ GUARDED_BY(mu_);  // null: no neighbourhood
  y42::rpc::Server* svr_ GUARDED_BY(mu_) = nullptr;
  std::function<void()> cancelAdvTidestore_ GUARDED_BY(mu_);
  std::map<tsapi::Id, std::function<void()>, idLess> cancelAdvSyncgroups_ GUARDED_BY(mu_);
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_ADVERTISE_H_
