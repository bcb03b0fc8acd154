// Third party caveats and their discharges.
//
//   publicKeyThirdPartyCaveatParam p;      // nonce, discharger key, location...
//   base::Result<Caveat> c = NewCaveat(PublicKeyThirdPartyCaveat(), p);
//   std::shared_ptr<const ThirdPartyCaveat> tp = c->ThirdPartyDetails();
//   base::Result<Discharge> d = discharger->MintDischarge(*c, expiry);
//   // the holder presents d keyed by tp->ID(); the validator checks it.
//
// A caveat's identifier is
//   base64(H(H(Nonce) ‖ H(DischargerKey) ‖ digest(caveat 1) ‖ ...))
// under the hash of the discharger key. A discharge is signed over
//   H(H(ThirdPartyCaveatId) ‖ digest(caveat 1) ‖ ...)
// under purpose "D1". Discharges are checked only when the caveat they
// discharge is validated, never when they are read.
#ifndef Y42_SECURITY_DISCHARGE_H_
#define Y42_SECURITY_DISCHARGE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/security/keys.h"
#include "y42/security/types.h"

namespace y42::security {

class Call;

// A caveat whose truth a third party attests.
class ThirdPartyCaveat {
 public:
  virtual ~ThirdPartyCaveat() = default;
  virtual base::Error Dischargeable(const context::Ptr& ctx, const Call& call) const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Location() const = 0;
  virtual ThirdPartyRequirements Requirements() const = 0;
  // The parameter record behind the caveat.
  virtual const publicKeyThirdPartyCaveatParam& param() const = 0;
};

// The third party caveat over a parameter record.
std::shared_ptr<const ThirdPartyCaveat> NewPublicKeyThirdPartyCaveat(
    publicKeyThirdPartyCaveatParam param);

// Operations of the parameter record.
std::string thirdPartyCaveatID(const publicKeyThirdPartyCaveatParam& p);
base::Result<PublicKeyPtr> discharger(const publicKeyThirdPartyCaveatParam& p,
                                      const context::Ptr& ctx);
std::string thirdPartyCaveatString(const publicKeyThirdPartyCaveatParam& p);

// A discharge: the wire union, or nothing for an empty discharge.
class Discharge {
 public:
  Discharge() = default;
  explicit Discharge(PublicKeyDischarge d)
      : wire_(WireDischarge(WireDischargePublicKey{std::move(d)})) {}

  std::string ID() const;
  std::vector<std::shared_ptr<const ThirdPartyCaveat>> ThirdPartyCaveats() const;
  base::Time Expiry() const;
  bool Equivalent(const Discharge& other) const { return *this == other; }
  // The public-key discharge's text; "{}" for an empty discharge.
  std::string String() const;
  bool YDLIsZero() const;
  // The public-key discharge held, or null.
  const PublicKeyDischarge* publicKey() const;
  const std::optional<WireDischarge>& wire() const { return wire_; }

  friend bool operator==(const Discharge&, const Discharge&) = default;
  YDL_OPAQUE(Discharge)

 private:
  friend base::Error WireDischargeToNative(const WireDischarge&, Discharge*);
  std::optional<WireDischarge> wire_;
};

base::Error WireDischargeToNative(const WireDischarge& wire, Discharge* native);
base::Error WireDischargeFromNative(WireDischarge* wire, const Discharge& native);

// Operations of a public-key discharge.
std::string dischargeDigest(const PublicKeyDischarge& d, const Hash& hash);
base::Error signDischarge(PublicKeyDischarge* d, const Signer& signer);
base::Error verifyDischarge(const PublicKeyDischarge& d, const context::Ptr& ctx,
                            const PublicKey& key);

// The time an expiry caveat states; the zero time for other caveats.
base::Time expiryTime(const Caveat& c);

namespace internal {

struct DischargeSession;

// While a scope lives, the third party caveats validated on this thread for
// ctx and call are validated once each, however many discharges name them:
// later meetings reuse the outcome wherever it cannot differ. A scope inside
// one for the same ctx and call adds nothing.
class DischargeValidationScope {
 public:
  DischargeValidationScope(const context::Ptr& ctx, const Call& call);
  ~DischargeValidationScope();
  DischargeValidationScope(const DischargeValidationScope&) = delete;
  DischargeValidationScope& operator=(const DischargeValidationScope&) = delete;

 private:
  DischargeSession* const saved_;
  std::unique_ptr<DischargeSession> own_;
};

}  // namespace internal

}  // namespace y42::security

#endif  // Y42_SECURITY_DISCHARGE_H_
