// Blessings: one or more certificate chains bound to one public key, each
// naming the holder.
//
//   Blessings b;
//   if (base::Error err = WireBlessingsToNative(wire, &b)) ...  // checks every chain
//   b.String();                                 // "alice:phone,bob"
//   base::Result<Blessings> u = UnionOfBlessings({b1, b2});
//
// A set is immutable and cheap to copy (its chains are shared). Its unique
// identifier, H(digest 0 ‖ digest 1 ‖ ...) over the chain digests, is
// computed once when the set is built. Blessings is the in-memory form of
// WireBlessings: reading the wire record validates every chain.
#ifndef Y42_SECURITY_BLESSINGS_H_
#define Y42_SECURITY_BLESSINGS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "y42/security/keys.h"
#include "y42/security/types.h"

namespace y42::security {

class ThirdPartyCaveat;

class Blessings {
 public:
  Blessings() = default;

  PublicKeyPtr PublicKey() const { return publicKey_; }
  bool IsZero() const { return publicKey_ == nullptr; }
  const std::string& UniqueID() const { return uniqueID_; }
  bool Equivalent(const Blessings& other) const { return uniqueID_ == other.uniqueID_; }
  // Whether every name is the claimed name of some chain.
  bool CouldHaveNames(const std::vector<std::string>& names) const;
  std::vector<Caveat> ThirdPartyCaveats() const;
  // The earliest expiry among the expiry caveats; the zero time when none.
  base::Time Expiry() const;
  // The claimed names joined by ","; empty for the zero and nameless sets.
  std::string String() const;

  const std::vector<CertificateChain>& chains() const;
  const std::vector<std::string>& digests() const { return digests_; }
  // The key bytes of the last certificate of the first chain (a set with a key).
  const std::string& publicKeyDER() const;
  bool isNamelessBlessing() const;

  // Builds a set from its parts and computes its identifier.
  static Blessings Make(std::vector<CertificateChain> chains, PublicKeyPtr key,
                        std::vector<std::string> digests);

  friend bool operator==(const Blessings& a, const Blessings& b) {
    return a.uniqueID_ == b.uniqueID_ && a.chains() == b.chains();
  }
  YDL_OPAQUE(Blessings)

 private:
  void init();

  std::shared_ptr<const std::vector<CertificateChain>> chains_;
  PublicKeyPtr publicKey_;
  std::vector<std::string> digests_;
  std::string uniqueID_;
};

// The extensions of the chain joined by ":".
std::string claimedName(const CertificateChain& chain);
bool isNamelessChains(const std::vector<CertificateChain>& chains);

// A set that carries key and no name.
base::Result<Blessings> NamelessBlessing(const PublicKeyPtr& key);

// Validates every chain; dst is written only on success.
base::Error WireBlessingsToNative(const WireBlessings& wire, Blessings* dst);
base::Error WireBlessingsFromNative(WireBlessings* wire, const Blessings& src);

// The union of sets bound to one key; zero and nameless sets are skipped.
base::Result<Blessings> UnionOfBlessings(const std::vector<Blessings>& sets);

}  // namespace y42::security

#endif  // Y42_SECURITY_BLESSINGS_H_
