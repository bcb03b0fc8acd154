// The authorizers that need no configuration.
//
//   DefaultAuthorizer()   both ends share a blessing name up to extension
//   AllowEveryone()       every call
//   EndpointAuthorizer()  the server's valid names match a name its endpoint lists
#ifndef Y42_SECURITY_AUTHORIZER_H_
#define Y42_SECURITY_AUTHORIZER_H_

#include <memory>
#include <string>
#include <vector>

#include "y42/security/call.h"
#include "y42/security/errors.h"

namespace y42::security {

std::shared_ptr<const Authorizer> DefaultAuthorizer();
std::shared_ptr<const Authorizer> AllowEveryone();
std::shared_ptr<const Authorizer> EndpointAuthorizer();

inline base::Error NewErrAuthorizationFailed(const context::Ptr& ctx,
                                             const std::vector<std::string>& remote,
                                             const std::vector<RejectedBlessing>& rejected,
                                             const std::vector<std::string>& local) {
  return AuthorizationFailed.New(ctx, remote, rejected, local);
}
inline base::Error NewErrEndpointAuthorizationFailed(
    const context::Ptr& ctx, const std::string& endpoint, const std::vector<std::string>& remote,
    const std::vector<RejectedBlessing>& rejected) {
  return EndpointAuthorizationFailed.New(ctx, endpoint, remote, rejected);
}

}  // namespace y42::security

#endif  // Y42_SECURITY_AUTHORIZER_H_
