/*
 * Decides whether a client accepts the server it has reached. newServerAuthorizer picks a base
 * check from the call's options and, for a non-empty pattern, wraps it in a serverAuthorizer,
 * which turns to the pattern once the base check has passed.
 */
#include "x/ref/runtime/internal/rpc/server_authorizer.h"

#include <string>
#include <vector>

#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "y42/options/options.h"
#include "y42/security/authorizer.h"
#include "y42/security/names.h"

namespace x::ref::runtime::internal::rpc {

namespace security = ::y42::security;
namespace apilog = ::x::ref::lib::apilog;

base::Error serverAuthorizer::Authorize(const ::y42::context::Ptr& ctx,
                                        const security::Call& call) const {
  apilog::ReturnLoggerf done = apilog::LogCallf(ctx, "call=");
  base::Error err = auth_->Authorize(ctx, call);
  if (!err) {
    auto [names, rejected] = security::RemoteBlessingNames(ctx, &call);
    // One matching name is enough. The rejected blessings do not affect the decision; they go into
    // the error to help explain it.
    if (!extraPattern_.MatchedBy(names)) {
      err = errAuthServerNotAllowed.New(ctx, names, std::string(extraPattern_), rejected);
    }
  }
  // Nothing above returns early, so the logged call is closed on refusal too.
  done(ctx, "");
  return err;
}

std::shared_ptr<const security::Authorizer> authorizerFromOpts(const ::y42::rpc::CallOpts& opts) {
  for (const auto& o : opts) {
    if (auto a = std::dynamic_pointer_cast<const ::y42::options::ServerAuthorizer>(o)) return a;
  }
  return security::EndpointAuthorizer();
}

std::shared_ptr<const security::Authorizer> newServerAuthorizer(
    const security::BlessingPattern& pattern, const ::y42::rpc::CallOpts& opts) {
  if (pattern.empty()) return authorizerFromOpts(opts);
  return std::make_shared<serverAuthorizer>(authorizerFromOpts(opts), pattern);
}

}  // namespace x::ref::runtime::internal::rpc
