// The connection manager: the one implementation of y42::flow::Manager. A
// manager serves one routing id: it dials authenticated connections and
// opens flows on them, keeps every connection it dialed or accepted in its
// connection cache so that later dials reuse them, and hands every flow a
// peer opens towards it to Accept. A manager with the null routing id can
// only dial; one with a routing id can also listen, directly or through a
// proxy.
//
//   auto [ctx, cancel] = y42::context::WithCancel(root);
//   std::shared_ptr<y42::flow::Manager> m =
//       manager::New(ctx, rid, nullptr, base::Duration(), base::Duration(), {});
//   base::Result<std::shared_ptr<y42::flow::Flow>> f =
//       m->Dial(ctx, remote, auth, base::Duration());
//   ...
//   cancel();            // shuts the manager down
//   m->Closed()->Wait(); // listeners stopped, cache closed, statistics gone
//
// The manager runs until its creation context ends. Its statistics live
// under "rpc/flow/<routing id>" while it runs.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_MANAGER_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_MANAGER_H_

#include <functional>
#include <memory>
#include <vector>

#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/flow/model.h"
#include "y42/naming/routing_id.h"
#include "y42/security/blessing_pattern.h"

namespace x::ref::lib::pubsub {
class Publisher;
}

namespace x::ref::runtime::internal::flow::manager {

// Creates a manager for rid. dhcpPublisher (may be null) lets listeners on
// an unspecified host follow the network configuration. A channelTimeout of
// zero means the connection default; idleExpiry (zero: none) is how long a
// connection must go unused before it is retired. authorizedPeers (may be
// empty) restricts the peers this manager dials, and encrypts its server
// blessings for them.
std::shared_ptr<::y42::flow::Manager> New(
    const ::y42::context::Ptr& ctx, ::y42::naming::RoutingID rid,
    std::shared_ptr<::x::ref::lib::pubsub::Publisher> dhcpPublisher, base::Duration channelTimeout,
    base::Duration idleExpiry, std::vector<::y42::security::BlessingPattern> authorizedPeers);

// Hands every flow a peer opens to take, on the connection's reading task,
// instead of queuing it for Accept: one thread fewer between a peer and its
// server. take must not block. Flows queued before still go to Accept.
// Returns the function that ends the hand-over: once it returns, no call of
// take is in progress and new flows go to Accept again. Empty when m is not
// a manager of this module, listens for nothing or already hands its flows
// over: the caller keeps accepting.
using TakeFlow = std::function<void(std::shared_ptr<::y42::flow::Flow>)>;
std::function<void()> HandOverFlows(::y42::flow::Manager& m, TakeFlow take);

}  // namespace x::ref::runtime::internal::flow::manager

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_MANAGER_H_
