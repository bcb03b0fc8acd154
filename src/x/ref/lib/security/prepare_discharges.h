// Discharge preparation: one discharge for every third party caveat on the
// blessings a principal is about to present.
//
//   auto [discharges, refresh] =
//       PrepareDischarges(ctx, blessings, serverNames, "Get", {});
//   // present discharges (keyed by caveat id); prepare again at refresh
//   // (the zero time: never).
//
// Fresh discharges come from the blessing store of the context's principal;
// the others are fetched, one task per caveat and in parallel, by calling
// "Discharge" (caveat, impetus) on the caveat's location through the
// context's RPC client, and cached. A cached discharge is fresh until the
// middle of its cached life (one minute before expiry for one carried over
// from the old cache, for ever for one without expiry). Passes repeat for
// the caveats still to do while a pass makes progress; when none does, the
// caller is asked to come back within a minute. Errors are not returned: a
// caveat with nothing to show contributes the empty discharge under the
// empty id.
//
// The fetch's own call carries a mark that makes any preparation under it
// use the cache only, so preparations never nest. There is no time limit
// beyond the caller's context. Safe to call from many threads at once.
#ifndef X_REF_LIB_SECURITY_PREPARE_DISCHARGES_H_
#define X_REF_LIB_SECURITY_PREPARE_DISCHARGES_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/clock.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/security/blessings.h"
#include "y42/security/discharge.h"

namespace x::ref::lib::security {

using DischargeMap = std::map<std::string, ::y42::security::Discharge>;

std::pair<DischargeMap, base::Time> PrepareDischarges(const ::y42::context::Ptr& ctx,
                                                      const ::y42::security::Blessings& blessings,
                                                      const std::vector<std::string>& serverNames,
                                                      std::string_view method,
                                                      const std::vector<base::Any>& args);

// ctx with fetching forbidden: preparations under it use the cache only.
::y42::context::Ptr withSkipDischarges(const ::y42::context::Ptr& ctx);

// When a discharge cached at cacheTime is due for refresh.
base::Time refreshTime(const ::y42::security::Discharge& d, base::Time cacheTime);

// What a discharger is told: the parts of the call that requirements ask for.
::y42::security::DischargeImpetus filteredImpetus(const ::y42::security::ThirdPartyRequirements& r,
                                                  const std::vector<std::string>& serverNames,
                                                  std::string_view method,
                                                  const std::vector<base::Any>& args);

namespace internal {
// PrepareDischarges reading the time from clock.
std::pair<DischargeMap, base::Time> prepareDischarges(const ::y42::context::Ptr& ctx,
                                                      base::Clock* clock,
                                                      const ::y42::security::Blessings& blessings,
                                                      const std::vector<std::string>& serverNames,
                                                      std::string_view method,
                                                      const std::vector<base::Any>& args);
}  // namespace internal

}  // namespace x::ref::lib::security

#endif  // X_REF_LIB_SECURITY_PREPARE_DISCHARGES_H_
