// Public keys, signers and the digests that signatures cover.
//
//   base::Result<ECDSAPrivateKey> priv = GenerateECDSAKey(Curve::P256);
//   std::shared_ptr<Signer> signer = NewInMemoryECDSASigner(*priv);
//   base::Result<Signature> sig = signer->Sign("S1", "message");
//   bool ok = sig->Verify(*signer->PublicKey(), "message");
//   std::string der = signer->PublicKey()->MarshalBinary();   // PKIX DER
//   base::Result<PublicKeyPtr> back = UnmarshalPublicKey(der);
//
// Keys are ECDSA keys on P-224, P-256, P-384 or P-521; they are immutable
// and may be shared between threads. Every signature binds the signer's key,
// the message and a purpose:
//   digest = H(H(DER of key) ‖ H(message) ‖ H(purpose))
// where H is the hash the key's curve chooses (SHA256 for P-224 and P-256,
// SHA384 for P-384, SHA512 for P-521).
#ifndef Y42_SECURITY_KEYS_H_
#define Y42_SECURITY_KEYS_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "y42/security/types.h"

struct evp_pkey_st;

namespace y42::security {

namespace internal {
class ContextPool;
}  // namespace internal

class PublicKey;
using PublicKeyPtr = std::shared_ptr<const PublicKey>;

// The one kind of public key: an ECDSA key on one of the four curves.
class PublicKey {
 public:
  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // The key's PKIX DER form (SubjectPublicKeyInfo, named curve, uncompressed
  // point). Keys of this class always marshal.
  const std::string& MarshalBinary() const { return der_; }
  // The MD5 fingerprint: 16 lower-case hex pairs joined by ":".
  std::string String() const;
  // Same curve and point.
  bool Equal(const PublicKey& other) const { return der_ == other.der_; }

  // The hash that signatures made with this key use.
  const Hash& hash() const { return *hash_; }
  // The raw ECDSA check of r and s over a digest.
  bool verify(std::string_view digest, const Signature& sig) const;

 private:
  friend struct KeyAccess;
  friend std::string messageDigest(const Hash& hash, std::string_view purpose,
                                   std::string_view message, const PublicKey& key);
  PublicKey(evp_pkey_st* pkey, std::string der, const Hash* hash);
  evp_pkey_st* pkey_;  // owned
  const std::string der_;
  const Hash* hash_;
  // H(der_) under hash_: every signature the key makes or checks under its
  // own hash covers it.
  const std::string der_digest_;
  // Verification contexts prepared for pkey_ (thread-safe).
  const std::unique_ptr<internal::ContextPool> verifiers_;
};

// Decodes a key from its PKIX form. Only the four curves, a named-curve
// parameter, an uncompressed point of the exact length and canonical DER are
// accepted: anything malformed gives a plain parse error, a well-formed key
// of another algorithm errUnrecognizedKey.
base::Result<PublicKeyPtr> UnmarshalPublicKey(std::string_view der);

// The four curves keys are made on.
enum class Curve { P224, P256, P384, P521 };

// An ECDSA private key held in memory.
class ECDSAPrivateKey {
 public:
  ECDSAPrivateKey() = default;
  evp_pkey_st* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  friend struct KeyAccess;
  std::shared_ptr<evp_pkey_st> key_;
};

base::Result<ECDSAPrivateKey> GenerateECDSAKey(Curve curve);

// Takes ownership of pkey, an EC private key read from outside: keys on the
// four curves are accepted, any other key is freed and refused with
// errUnrecognizedKey.
base::Result<ECDSAPrivateKey> ECDSAPrivateKeyFromPKEY(evp_pkey_st* pkey);

// Something that signs with a private key.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual PublicKeyPtr PublicKey() const = 0;
  // Signs message under purpose; the signature names the key's hash.
  virtual base::Result<Signature> Sign(std::string_view purpose,
                                       std::string_view message) const = 0;
};

// A signer over a private key held in memory; a fresh nonce per signature.
std::shared_ptr<Signer> NewInMemoryECDSASigner(const ECDSAPrivateKey& key);

// The purposes of the system's signatures.
inline constexpr std::string_view blessPurpose = "B1";
inline constexpr std::string_view signPurpose = "S1";
inline constexpr std::string_view dischargePurpose = "D1";

// H(H(DER of key) ‖ H(message) ‖ H(purpose)); empty for an unknown hash.
std::string messageDigest(const Hash& hash, std::string_view purpose, std::string_view message,
                          const PublicKey& key);

namespace internal {
// Forgets every parsed key, so that the next UnmarshalPublicKey of any key
// parses it anew (benchmarks of first contact).
void ClearKeyCacheForTest();
}  // namespace internal

}  // namespace y42::security

#endif  // Y42_SECURITY_KEYS_H_
