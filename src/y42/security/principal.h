// The principal: one signing key, the blessings it holds (its store) and
// the roots whose blessings it recognizes.
//
//   base::Result<std::shared_ptr<Principal>> p = CreatePrincipal(signer, store, roots);
//   base::Result<Blessings> self = (*p)->BlessSelf("alice");
//   base::Result<Blessings> b = (*p)->Bless(otherKey, *self, "phone", unconstrainedUseCaveat());
//
// A principal is immutable; its store and roots guard their own state. A
// principal made without a store or roots gets substitutes that fail every
// changing operation with errNilStore or errNilRoots.
#ifndef Y42_SECURITY_PRINCIPAL_H_
#define Y42_SECURITY_PRINCIPAL_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "y42/security/blessings.h"
#include "y42/security/discharge.h"
#include "y42/security/keys.h"

namespace y42::security {

class BlessingStore {
 public:
  virtual ~BlessingStore() = default;
  virtual void CacheDischarge(const security::Discharge& discharge, const Caveat& caveat,
                              const DischargeImpetus& impetus) = 0;
  virtual void ClearDischarges(const std::vector<security::Discharge>& discharges) = 0;
  // A description for diagnostics; a store kept elsewhere fetches it.
  virtual std::string DebugString() const = 0;
  // A short name of the store for logs and messages, made without I/O.
  virtual std::string String() const = 0;
  // The default blessings and a signal raised when they next change.
  virtual std::pair<Blessings, base::SignalPtr> Default() const = 0;
  virtual std::pair<security::Discharge, base::Time> Discharge(
      const Caveat& caveat, const DischargeImpetus& impetus) const = 0;
  virtual Blessings ForPeer(const std::vector<std::string>& peerBlessings) const = 0;
  virtual std::map<BlessingPattern, Blessings> PeerBlessings() const = 0;
  virtual PublicKeyPtr PublicKey() const = 0;
  virtual base::Result<Blessings> Set(const Blessings& blessings,
                                      const BlessingPattern& forPeers) = 0;
  virtual base::Error SetDefault(const Blessings& blessings) = 0;
};

class BlessingRoots {
 public:
  virtual ~BlessingRoots() = default;
  virtual base::Error Add(std::string_view root, const BlessingPattern& pattern) = 0;
  virtual std::string DebugString() const = 0;
  virtual std::map<BlessingPattern, std::vector<PublicKeyPtr>> Dump() const = 0;
  // Nil when root (PKIX DER) is recognized as a root of blessing.
  virtual base::Error Recognized(std::string_view root, std::string_view blessing) const = 0;
};

class Principal {
 public:
  virtual ~Principal() = default;
  virtual base::Result<Blessings> Bless(const PublicKeyPtr& key, const Blessings& with,
                                        std::string_view extension, const Caveat& caveat,
                                        const std::vector<Caveat>& additional = {}) const = 0;
  virtual base::Result<Blessings> BlessSelf(std::string_view name,
                                            const std::vector<Caveat>& caveats = {}) const = 0;
  virtual std::shared_ptr<security::BlessingStore> BlessingStore() const = 0;
  virtual base::Result<security::Discharge> MintDischarge(
      const Caveat& forCaveat, const Caveat& caveatOnDischarge,
      const std::vector<Caveat>& additional = {}) const = 0;
  virtual PublicKeyPtr PublicKey() const = 0;
  virtual std::shared_ptr<BlessingRoots> Roots() const = 0;
  virtual base::Result<Signature> Sign(std::string_view message) const = 0;
};

// A principal over signer; a null store or roots gets the failing substitute.
base::Result<std::shared_ptr<Principal>> CreatePrincipal(std::shared_ptr<Signer> signer,
                                                         std::shared_ptr<BlessingStore> store,
                                                         std::shared_ptr<BlessingRoots> roots);

}  // namespace y42::security

#endif  // Y42_SECURITY_PRINCIPAL_H_
