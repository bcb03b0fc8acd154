// Certificate chains: signing a certificate onto a chain, validating a
// received chain, and the process-wide caches of verified signatures.
//
//   base::Result<Certificate> cert = newUnsignedCertificate("alice", *key, {});
//   base::Result<ChainAndDigest> c = chainCertificate(*signer, {}, *cert);
//   base::Result<ValidatedChain> v = validateCertificateChain(c->chain);
//
// Certificate 0 of a chain is signed by its own key, certificate i by the key
// of certificate i-1. Each certificate's digests chain it to everything
// before it (P is the digest of the previous certificate):
//   content = H(H(PublicKey) ‖ H(Extension) ‖ CD(caveat 1) ‖ ... )
//   full    = H(content ‖ SD(Signature))
//   first certificate: contentDigest = content, digest = full
//   later ones:        contentDigest = H(H(P) ‖ content), digest = H(H(P) ‖ full)
// The issuer signs contentDigest under purpose "B1"; the digest of the last
// certificate identifies the whole chain.
//
// The signature cache keeps the SHA-256 of digests of certificates already
// verified, so that a chain seen before costs no signature check and a chain
// that extends it by one costs one. Only certificates whose hash is one of
// the four names produce a digest, and only digests are cached or looked up.
#ifndef Y42_SECURITY_CERTIFICATE_H_
#define Y42_SECURITY_CERTIFICATE_H_

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "y42/security/keys.h"
#include "y42/security/types.h"

namespace y42::security {

// Nil when the extension is a valid blessing extension.
base::Error validateExtension(std::string_view extension);

base::Result<Certificate> newUnsignedCertificate(std::string_view extension, const PublicKey& key,
                                                 std::vector<Caveat> caveats);

// The content digest of a certificate under hash; empty when the hash or a
// caveat digest is unknown.
std::string contentDigest(const Certificate& cert, const Hash& hash);

struct Digests {
  std::string digest;
  std::string contentDigest;
};

// Both digests of cert chained to prev. `first` is true only for the root
// certificate, which has no previous digest. Both empty when hash is
// unknown, or when a later certificate is given no previous digest.
Digests chainedDigests(const Certificate& cert, const Hash& hash, std::string_view prev,
                       bool first);

// The digests of the last certificate of the chain, each certificate under
// its own signature's hash; both empty for an empty chain or one whose
// certificates name an unknown hash.
Digests digestsForCertificateChain(const CertificateChain& chain);

struct ChainAndDigest {
  CertificateChain chain;
  std::string digest;
};

// Signs cert onto a copy of chain with signer, purpose "B1".
base::Result<ChainAndDigest> chainCertificate(const Signer& signer, const CertificateChain& chain,
                                              Certificate cert);

struct ValidatedChain {
  PublicKeyPtr key;
  std::string digest;
};

// Checks a non-empty chain and returns the key it is bound to and its digest.
base::Result<ValidatedChain> validateCertificateChain(const CertificateChain& chain);

// A bounded set of verified digests, safe for concurrent use.
class sigCache {
 public:
  static constexpr size_t kMaxKeys = 1024;

  // Whether digest was recorded. An empty digest is never found.
  bool verify(std::string_view digest) const EXCLUDES(mu_);
  // Records the non-empty digests, then trims the set to kMaxKeys.
  void cache(const std::vector<std::string>& digests) EXCLUDES(mu_);
  void disable() EXCLUDES(mu_);
  void enable() EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);
  // Forgets everything (tests).
  void clear() EXCLUDES(mu_);

 private:
  mutable base::SharedMutex mu_;
  bool disabled_ GUARDED_BY(mu_) = false;
  std::unordered_set<std::string> m_ GUARDED_BY(mu_);  // SHA-256 of each digest
};

sigCache& signatureCache();
sigCache& dischargeSignatureCache();

namespace internal {
// Counts the ECDSA verifications of certificate signatures (tests).
uint64_t CertVerifyCountForTest();
}  // namespace internal

}  // namespace y42::security

#endif  // Y42_SECURITY_CERTIFICATE_H_
