// The RPC server: serves one object (WithNewServer) or the objects a
// dispatcher finds for each name suffix (WithNewDispatchingServer) on the
// flows that peers open to its own connection manager, publishes its
// endpoints under its names, and stops by itself when the context it was
// created with ends, giving calls in progress the lame-duck time-out.
//
//   auto [sctx, srv, err] = rpc::WithNewServer(ctx, "apps/echo", echo, auth, nullptr, {});
//   if (err) return err;
//   ... srv->Status().Endpoints ...
//   cancel();                // the creation context: the server stops
//   srv->Closed()->Wait();   // every call has returned
//
// The creation context gives what the runtime would: the principal
// (y42::WithPrincipal), the namespace client and the `ListenSpec`
// (y42::WithNamespace, y42::WithListenSpec), and, for tests, the connection
// manager to use (WithFlowManagerFactory; the default is a new manager for
// the server's routing id).
//
// Calls are served each on a thread of the server's bounded pool, taken
// when a peer opens the call's flow and given back when the call's answer
// has been written; a long, blocked call (a stream waiting for items) holds
// only its own. What calls may cost is the server's CallBudget: beyond it a
// call is refused with errTooManyCalls, so that a peer opening flows without
// end, or holding streams open, costs a bounded number of threads.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_SERVER_H_
#define X_REF_RUNTIME_INTERNAL_RPC_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/flow/model.h"
#include "y42/naming/routing_id.h"
#include "y42/rpc/model.h"
#include "y42/security/blessing_pattern.h"
#include "y42/security/call.h"

namespace x::ref::lib::pubsub {
class Publisher;
}  // namespace x::ref::lib::pubsub

namespace x::ref::runtime::internal::rpc {

namespace context = ::y42::context;

// Server option: the dispatcher of names that begin with "__".
struct ReservedNameDispatcher final : ::y42::rpc::ServerOpt {
  explicit ReservedNameDispatcher(std::shared_ptr<::y42::rpc::Dispatcher> d)
      : Dispatcher(std::move(d)) {}
  std::shared_ptr<::y42::rpc::Dispatcher> Dispatcher;
};

// Server option: the protocols preferred when a proxy name is resolved.
struct PreferredServerResolveProtocols final : ::y42::rpc::ServerOpt {
  explicit PreferredServerResolveProtocols(std::vector<std::string> p) : Protocols(std::move(p)) {}
  std::vector<std::string> Protocols;
};

// Server option: what the server spends on calls. The connection layer's
// own budget (connections, handshakes, flows per connection) is the
// connection manager's.
struct CallBudget final : ::y42::rpc::ServerOpt {
  // Calls served at once, each holding a thread: from the first byte of its
  // flow to its answer.
  int MaxCalls = 1024;
  // Accepted flows waiting for a thread; beyond MaxCalls + MaxQueued a flow
  // is refused.
  int MaxQueued = 256;
  // Flows of one connection served or waiting at once: one peer never holds
  // the whole pool.
  int MaxCallsPerConn = 256;
  // How long a flow may take to send its kind and, for a call, the request
  // header, the connection's type flow included.
  base::Duration RequestTimeout = 10 * base::Second;
};

// What a server needs to make its connection manager.
struct FlowManagerParams {
  ::y42::naming::RoutingID rid;
  std::shared_ptr<::x::ref::lib::pubsub::Publisher> settingsPublisher;
  base::Duration channelTimeout;
  base::Duration idleExpiry;
  std::vector<::y42::security::BlessingPattern> authorizedPeers;  // empty: any peer
};
using FlowManagerFactory = std::function<base::Result<std::shared_ptr<::y42::flow::Manager>>(
    const context::Ptr& ctx, const FlowManagerParams& params)>;

// Servers created under the returned context make their connection manager
// with `f` instead of a new manager of their own.
context::Ptr WithFlowManagerFactory(const context::Ptr& ctx, FlowManagerFactory f);

struct NewServerResult {
  context::Ptr ctx;  // the server's context (holding its client); the given one on failure
  std::shared_ptr<::y42::rpc::Server> server;  // null on failure
  base::Error err;
};

NewServerResult WithNewServer(const context::Ptr& ctx, const std::string& name,
                              const ::y42::rpc::Object& object,
                              std::shared_ptr<::y42::security::Authorizer> auth,
                              std::shared_ptr<::x::ref::lib::pubsub::Publisher> settingsPublisher,
                              const ::y42::rpc::ServerOpts& opts);

NewServerResult WithNewDispatchingServer(
    const context::Ptr& ctx, const std::string& name, std::shared_ptr<::y42::rpc::Dispatcher> disp,
    std::shared_ptr<::x::ref::lib::pubsub::Publisher> settingsPublisher,
    const ::y42::rpc::ServerOpts& opts);

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_SERVER_H_
