// Which claimed blessing names are valid in a call.
//
//   auto [names, rejected] = RemoteBlessingNames(ctx, &call);
//   std::vector<std::string> mine = LocalBlessingNames(ctx, &call);
//
// A remote name is valid when the local principal's roots recognize its
// chain's root key for it and every caveat of the chain holds in the call;
// a local name when the blessings are bound to the principal's key and the
// roots recognize the root (caveats are not checked). Nothing is cached.
#ifndef Y42_SECURITY_NAMES_H_
#define Y42_SECURITY_NAMES_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "y42/context/context.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/errors.h"
#include "y42/security/principal.h"

namespace y42::security {

std::pair<std::vector<std::string>, std::vector<RejectedBlessing>> RemoteBlessingNames(
    const context::Ptr& ctx, const Call* call);
std::vector<std::string> LocalBlessingNames(const context::Ptr& ctx, const Call* call);
std::vector<std::string> BlessingNames(const Principal& principal, const Blessings& blessings);
std::vector<BlessingPattern> DefaultBlessingPatterns(const Principal& principal);
base::Error AddToRoots(const Principal& principal, const Blessings& blessings);
// Parameter 4 is the details, or the empty text when there are none.
inline base::Error NewErrUnrecognizedRoot(const context::Ptr& ctx, const std::string& rootKey,
                                          const base::Error& details) {
  return UnrecognizedRoot.New(ctx, rootKey,
                              details ? base::Any(details) : base::Any(std::string()));
}

// The caveats of the chain's certificates, root first.
std::vector<Caveat> chainCaveats(const CertificateChain& chain);

using CaveatValidationFn = std::function<std::vector<base::Error>(
    const context::Ptr&, const Call&, const std::vector<std::vector<Caveat>>&)>;
// Validates each list in order; a list's result is its first failure.
std::vector<base::Error> defaultCaveatValidation(const context::Ptr& ctx, const Call& call,
                                                 const std::vector<std::vector<Caveat>>& lists);
CaveatValidationFn getCaveatValidation();

}  // namespace y42::security

#endif  // Y42_SECURITY_NAMES_H_
