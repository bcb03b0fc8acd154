/*
 * Turns the chains of a Blessings value into the names that count for a principal, and adds chain
 * roots to a principal's own. For a peer, each chain's root is checked first; chains without
 * caveats then pass at once, while the rest are validated in one batch. For local blessings a key
 * comparison takes the place of caveat validation. An error value tests true on failure, so a
 * false result from Recognized means the root was accepted.
 */
#include "y42/security/names.h"

#include "y42/security/discharge.h"
#include "y42/security/errors.h"

namespace y42::security {

// Merges the certificates' lists so that one failing caveat, on whichever certificate, rejects the
// whole chain's name.
std::vector<Caveat> chainCaveats(const CertificateChain& chain) {
  std::vector<Caveat> out;
  for (const Certificate& c : chain) out.insert(out.end(), c.Caveats.begin(), c.Caveats.end());
  return out;
}

std::vector<base::Error> defaultCaveatValidation(const context::Ptr& ctx, const Call& call,
                                                 const std::vector<std::vector<Caveat>>& lists) {
  std::vector<base::Error> out;
  out.reserve(lists.size());
  // Chains of one set often carry the same third party caveats.
  internal::DischargeValidationScope scope(ctx, call);
  for (const std::vector<Caveat>& list : lists) {
    // Starts as no error, so a list without caveats passes and still fills its slot: results line
    // up with lists by index.
    base::Error err;
    for (const Caveat& c : list) {
      err = c.Validate(ctx, call);
      if (err) break;
    }
    out.push_back(err);
  }
  return out;
}

CaveatValidationFn getCaveatValidation() {
  // Set once at start-up and never replaced, so it needs no lock.
  static const CaveatValidationFn* fn = new CaveatValidationFn(&defaultCaveatValidation);
  return *fn;
}

std::pair<std::vector<std::string>, std::vector<RejectedBlessing>> RemoteBlessingNames(
    const context::Ptr& ctx, const Call* call) {
  std::vector<std::string> names;
  std::vector<RejectedBlessing> rejected;
  if (ctx == nullptr || call == nullptr) return {names, rejected};
  Blessings b = call->RemoteBlessings();
  if (b.IsZero() || b.isNamelessBlessing()) return {names, rejected};
  base::Error rootsErr;
  std::shared_ptr<Principal> p = call->LocalPrincipal();
  std::shared_ptr<BlessingRoots> roots = p ? p->Roots() : nullptr;
  // Kept rather than returned, so that without roots each chain is still reported, rejected under
  // its claimed name with this error.
  if (!roots) rootsErr = yerror::New(errMisconfiguredRoots, ctx);
  std::vector<std::string> pendingNames;
  std::vector<std::vector<Caveat>> pendingCaveats;
  for (const CertificateChain& chain : b.chains()) {
    std::string name = claimedName(chain);
    base::Error err = rootsErr ? rootsErr : roots->Recognized(chain.front().PublicKey, name);
    if (err) {
      rejected.push_back({name, err});
      continue;
    }
    std::vector<Caveat> cavs = chainCaveats(chain);
    if (cavs.empty()) {
      names.push_back(std::move(name));
    } else {
      // The two vectors grow in step, since a result is matched to its name by index alone.
      pendingNames.push_back(std::move(name));
      pendingCaveats.push_back(std::move(cavs));
    }
  }
  if (pendingNames.empty()) return {names, rejected};
  std::vector<base::Error> results = getCaveatValidation()(ctx, *call, pendingCaveats);
  for (size_t i = 0; i < pendingNames.size(); i++) {
    if (i < results.size() && results[i]) {
      rejected.push_back({pendingNames[i], results[i]});
    } else {
      // Names with caveats follow those without, whatever the chain order: if chain A has a caveat
      // and chain B none, and both hold, the result is B, A.
      names.push_back(pendingNames[i]);
    }
  }
  return {names, rejected};
}

std::vector<std::string> LocalBlessingNames(const context::Ptr& ctx, const Call* call) {
  if (ctx == nullptr || call == nullptr) return {};
  std::shared_ptr<Principal> p = call->LocalPrincipal();
  if (!p) return {};
  return BlessingNames(*p, call->LocalBlessings());
}

std::vector<std::string> BlessingNames(const Principal& principal, const Blessings& blessings) {
  std::vector<std::string> names;
  PublicKeyPtr key = principal.PublicKey();
  std::shared_ptr<BlessingRoots> roots = principal.Roots();
  if (!key || !roots || blessings.chains().empty()) return names;
  // Certificates hold keys in marshalled form, hence the comparison of bytes. The check for no
  // chains above must come first, as front() needs an element.
  if (blessings.chains().front().back().PublicKey != key->MarshalBinary()) return names;
  for (const CertificateChain& chain : blessings.chains()) {
    std::string name = claimedName(chain);
    if (!roots->Recognized(chain.front().PublicKey, name)) names.push_back(std::move(name));
  }
  return names;
}

std::vector<BlessingPattern> DefaultBlessingPatterns(const Principal& principal) {
  std::vector<BlessingPattern> out;
  std::shared_ptr<BlessingStore> store = principal.BlessingStore();
  if (!store) return out;
  // The names become patterns without a closing "$", so a default name "a:b" also admits "a:b:c".
  for (std::string& n : BlessingNames(principal, store->Default().first)) {
    out.push_back(BlessingPattern(std::move(n)));
  }
  return out;
}

base::Error AddToRoots(const Principal& principal, const Blessings& blessings) {
  std::shared_ptr<BlessingRoots> roots = principal.Roots();
  if (!roots) return yerror::New(errNeedRoots, nullptr);
  if (blessings.isNamelessBlessing()) return base::Error();
  for (const CertificateChain& chain : blessings.chains()) {
    const Certificate& root = chain.front();
    BlessingPattern pattern(root.Extension);
    // Stops at the first failure; roots added for earlier chains are not taken back.
    if (base::Error err = roots->Add(root.PublicKey, pattern)) {
      return yerror::New(errCantAddRoot, nullptr, std::string(root.PublicKey), std::string(pattern),
                         err);
    }
  }
  return base::Error();
}

}  // namespace y42::security
