// The validators of the standard caveat kinds.
#include <algorithm>
#include <string>
#include <vector>

#include "y42/security/call.h"
#include "y42/security/caveat.h"
#include "y42/security/errors.h"
#include "y42/security/init.h"
#include "y42/security/names.h"

namespace y42::security {
namespace {

// Discharges may carry third party caveats of their own. The identifiers of
// the caveats whose discharges are being validated on this thread bound the
// nesting: a caveat met again (a cycle) or nesting deeper than
// kMaxDischargeDepth fails instead of recursing without end.
constexpr size_t kMaxDischargeDepth = 8;
thread_local std::vector<std::string> dischargesInProgress;

struct InProgress {
  explicit InProgress(std::string id) { dischargesInProgress.push_back(std::move(id)); }
  ~InProgress() { dischargesInProgress.pop_back(); }
};

base::Error thirdPartyValidator(const context::Ptr& ctx, const Call& call,
                                const publicKeyThirdPartyCaveatParam& c) {
  std::string id = thirdPartyCaveatID(c);
  const DischargeMap& discharges = call.RemoteDischarges();
  auto it = discharges.find(id);
  if (it == discharges.end()) return yerror::New(errMissingDischarge, ctx, id);
  const PublicKeyDischarge* d = it->second.publicKey();
  if (d == nullptr) {
    return yerror::New(errInvalidDischarge, ctx, std::string("<nil>"),
                       std::string("security.publicKeyThirdPartyCaveatParam"));
  }
  base::Result<PublicKeyPtr> key = discharger(c, ctx);
  if (!key.ok()) return key.error();
  if (base::Error err = verifyDischarge(*d, ctx, **key)) return err;
  bool cycle = std::find(dischargesInProgress.begin(), dischargesInProgress.end(), id) !=
               dischargesInProgress.end();
  if (cycle || dischargesInProgress.size() >= kMaxDischargeDepth) {
    return yerror::New(errFailedDischarge, ctx, id,
                       base::NewError(cycle ? "discharges depend on each other in a cycle"
                                            : "discharges nested too deeply"));
  }
  InProgress guard(id);
  for (const Caveat& cav : d->Caveats) {
    if (base::Error err = cav.Validate(ctx, call)) {
      return yerror::New(errFailedDischarge, ctx, cav.String(), err);
    }
  }
  return base::Error();
}

}  // namespace

namespace internal {

void RegisterStandardValidators() {
  RegisterCaveatValidator<bool>(
      ConstCaveat(), [](const context::Ptr& ctx, const Call&, const bool& holds) {
        return holds ? base::Error() : yerror::New(ConstCaveatValidation, ctx);
      });
  RegisterCaveatValidator<base::Time>(
      ExpiryCaveat(), [](const context::Ptr& ctx, const Call& call, const base::Time& expiry) {
        base::Time now = call.Timestamp();
        if (now.After(expiry)) {
          return yerror::New(ExpiryCaveatValidation, ctx, now.String(), expiry.String());
        }
        return base::Error();
      });
  RegisterCaveatValidator<std::vector<std::string>>(
      MethodCaveat(),
      [](const context::Ptr& ctx, const Call& call, const std::vector<std::string>& methods) {
        std::string m = call.Method();
        if (std::find(methods.begin(), methods.end(), m) != methods.end()) return base::Error();
        return yerror::New(MethodCaveatValidation, ctx, m, methods);
      });
  RegisterCaveatValidator<std::vector<BlessingPattern>>(
      PeerBlessingsCaveat(),
      [](const context::Ptr& ctx, const Call& call, const std::vector<BlessingPattern>& patterns) {
        std::vector<std::string> names = LocalBlessingNames(ctx, &call);
        for (const BlessingPattern& p : patterns) {
          if (p.MatchedBy(names)) return base::Error();
        }
        std::vector<std::string> texts(patterns.begin(), patterns.end());
        return yerror::New(PeerBlessingsCaveatValidation, ctx, names, texts);
      });
  RegisterCaveatValidator<publicKeyThirdPartyCaveatParam>(PublicKeyThirdPartyCaveat(),
                                                          &thirdPartyValidator);
}

}  // namespace internal
}  // namespace y42::security
