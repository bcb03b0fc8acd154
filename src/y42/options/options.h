// The option values that the RPC client, the RPC server and the namespace
// client accept. Each bears the markers of the kinds it is an option of
// (rpc::CallOpt, rpc::ServerOpt, naming::NamespaceOpt) and carries no
// behaviour of its own, except the two authorizer options, which are
// authorizers that forward to the one they hold.
//
//   rpc::CallOpts opts{std::make_shared<options::NoRetry>(),
//                      std::make_shared<options::ConnectionTimeout>(base::Seconds(5))};
#ifndef Y42_OPTIONS_OPTIONS_H_
#define Y42_OPTIONS_OPTIONS_H_

#include <memory>
#include <utility>
#include <vector>

#include "base/time.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/namespace_opt.h"
#include "y42/rpc/model.h"
#include "y42/security/call.h"
#include "y42/security/types.h"

namespace y42::options {

// Only peers whose blessings match one of the patterns may talk to the server.
struct ServerPeers final : rpc::ServerOpt {
  explicit ServerPeers(std::vector<security::BlessingPattern> p) : Patterns(std::move(p)) {}
  std::vector<security::BlessingPattern> Patterns;
};

// The authorizer of the server's blessings for this call.
struct ServerAuthorizer final : rpc::CallOpt, security::Authorizer {
  explicit ServerAuthorizer(std::shared_ptr<const security::Authorizer> a) : Held(std::move(a)) {}
  base::Error Authorize(const context::Ptr& ctx, const security::Call& call) const override {
    return Held->Authorize(ctx, call);
  }
  std::shared_ptr<const security::Authorizer> Held;
};

// The authorizer the namespace client applies to the mount tables it meets.
struct NameResolutionAuthorizer final : rpc::CallOpt, naming::NamespaceOpt, security::Authorizer {
  explicit NameResolutionAuthorizer(std::shared_ptr<const security::Authorizer> a)
      : Held(std::move(a)) {}
  base::Error Authorize(const context::Ptr& ctx, const security::Call& call) const override {
    return Held->Authorize(ctx, call);
  }
  std::shared_ptr<const security::Authorizer> Held;
};

// The name is already resolved to this entry's servers.
struct Preresolved final : rpc::CallOpt, naming::NamespaceOpt {
  explicit Preresolved(naming::MountEntry e) : Resolution(std::move(e)) {}
  naming::MountEntry Resolution;
};

struct ServesMountTable final : rpc::ServerOpt {
  explicit ServesMountTable(bool v) : Value(v) {}
  bool Value;
};

// How long stopping waits for calls in progress.
struct LameDuckTimeout final : rpc::ServerOpt {
  explicit LameDuckTimeout(base::Duration d) : Value(d) {}
  base::Duration Value;
};

struct IsLeaf final : rpc::ServerOpt {
  explicit IsLeaf(bool v) : Value(v) {}
  bool Value;
};

// The call is tried once and not retried.
struct NoRetry final : rpc::CallOpt, naming::NamespaceOpt {};

// The health-check time-out of the connections made.
struct ChannelTimeout final : rpc::CallOpt, rpc::ServerOpt {
  explicit ChannelTimeout(base::Duration d) : Value(d) {}
  base::Duration Value;
};

// How long the call may spend establishing a connection.
struct ConnectionTimeout final : rpc::CallOpt {
  explicit ConnectionTimeout(base::Duration d) : Value(d) {}
  base::Duration Value;
};

}  // namespace y42::options

#endif  // Y42_OPTIONS_OPTIONS_H_
