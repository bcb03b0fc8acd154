// The RPC client: resolves an object name through the namespace client of
// the call's context, orders the candidate servers, dials all of them at
// once through its connection manager, keeps the first that answers, and
// runs the call over one flow of that connection.
//
//   std::shared_ptr<y42::rpc::Client> c = rpc::NewClient(ctx, {});
//   std::string out;
//   base::Error err = c->Call(ctx, "a/b", "Get", {}, {ydl::ReflectValue::Of(out)}, {});
//   ...
//   c->Close();   // returns once every connection attempt and pin has ended
//
// Connection failures are retried with a randomised exponential back-off
// until the call's connection deadline (the earliest of its
// ConnectionTimeout and its context's deadline, else 60 s); a whole call is
// retried when the server's error asks for a back-off. Every wait ends when
// the call's context or the client's own context ends.
//
// A client is used by any number of threads at once.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_CLIENT_H_
#define X_REF_RUNTIME_INTERNAL_RPC_CLIENT_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/rpc/call_model.h"

namespace y42::flow {
class Manager;
}  // namespace y42::flow

namespace x::ref::runtime::internal::rpc {

// Protocol names in order of preference, for ordering the candidate servers.
struct PreferredProtocols final : ::y42::rpc::ClientOpt {
  explicit PreferredProtocols(std::vector<std::string> p) : Protocols(std::move(p)) {}
  std::vector<std::string> Protocols;
};

// How long an unused connection of the client's own manager lives (0: the
// manager's default). The server reads it too.
struct IdleConnectionExpiry final : ::y42::rpc::ClientOpt, ::y42::rpc::ServerOpt {
  explicit IdleConnectionExpiry(base::Duration d) : Value(d) {}
  base::Duration Value;
};

// Dial through this manager instead of creating one; the server gives its
// own. The client then shuts down only after that manager has closed.
struct clientFlowManagerOpt final : ::y42::rpc::ClientOpt {
  explicit clientFlowManagerOpt(std::shared_ptr<::y42::flow::Manager> m) : mgr(std::move(m)) {}
  std::shared_ptr<::y42::flow::Manager> mgr;
};

// A client that lives until ctx ends or Close is called. Never fails. A
// later option of a kind replaces an earlier one; other options are ignored.
std::shared_ptr<::y42::rpc::Client> NewClient(const ::y42::context::Ptr& ctx,
                                              const ::y42::rpc::ClientOpts& opts);

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_CLIENT_H_
