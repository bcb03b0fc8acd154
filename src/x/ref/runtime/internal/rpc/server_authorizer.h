// The authorizer a client applies to a server before it uses a connection
// for a call: the call's own ServerAuthorizer option, else the endpoint
// check (the server's blessings must match a blessing name its endpoint
// lists, when it lists any); and then, when the called name carried a
// blessing pattern ("[pattern]/host:port/..."), that pattern as well. The
// pattern adds a requirement; it never replaces the base check.
//
//   std::shared_ptr<const security::Authorizer> a =
//       newServerAuthorizer(security::BlessingPattern("alice:$"), opts);
//   base::Error err = a->Authorize(ctx, call);   // the call's remote end is the server
//
// Immutable once made; thread-safe.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_SERVER_AUTHORIZER_H_
#define X_REF_RUNTIME_INTERNAL_RPC_SERVER_AUTHORIZER_H_

#include <memory>
#include <utility>

#include "y42/rpc/call_model.h"
#include "y42/security/blessing_pattern.h"
#include "y42/security/call.h"

namespace x::ref::runtime::internal::rpc {

class serverAuthorizer final : public ::y42::security::Authorizer {
 public:
  serverAuthorizer(std::shared_ptr<const ::y42::security::Authorizer> auth,
                   ::y42::security::BlessingPattern extraPattern)
      : auth_(std::move(auth)), extraPattern_(std::move(extraPattern)) {}

  // The base authorizer's refusal unchanged; else errAuthServerNotAllowed
  // when none of the server's valid blessing names matches the pattern.
  base::Error Authorize(const ::y42::context::Ptr& ctx,
                        const ::y42::security::Call& call) const override;

 private:
  const std::shared_ptr<const ::y42::security::Authorizer> auth_;
  const ::y42::security::BlessingPattern extraPattern_;
};

// The first ServerAuthorizer option (later ones are ignored); without one,
// the endpoint authorizer.
std::shared_ptr<const ::y42::security::Authorizer> authorizerFromOpts(
    const ::y42::rpc::CallOpts& opts);

// The base authorizer itself when pattern is empty; else the base
// authorizer followed by the pattern.
std::shared_ptr<const ::y42::security::Authorizer> newServerAuthorizer(
    const ::y42::security::BlessingPattern& pattern, const ::y42::rpc::CallOpts& opts);

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_SERVER_AUTHORIZER_H_
