#include "y42/security/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/security/errors.h"

namespace y42::security {

struct KeyAccess {
  static PublicKeyPtr Make(EVP_PKEY* pkey, std::string der, const Hash* hash) {
    return PublicKeyPtr(new PublicKey(pkey, std::move(der), hash));
  }
  static ECDSAPrivateKey MakePrivate(EVP_PKEY* pkey) {
    ECDSAPrivateKey k;
    k.key_ = std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
    return k;
  }
};

namespace {

const EVP_MD* MDOf(std::string_view name) {
  if (name == "SHA1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  if (name == "SHA384") return EVP_sha384();
  if (name == "SHA512") return EVP_sha512();
  return nullptr;
}

struct CurveInfo {
  int nid;
  const char* group;  // OpenSSL's group name
  size_t field_bytes;
  const Hash* hash;
};

const CurveInfo kCurves[] = {
    {NID_secp224r1, "secp224r1", 28, &SHA256Hash},
    {NID_X9_62_prime256v1, "prime256v1", 32, &SHA256Hash},
    {NID_secp384r1, "secp384r1", 48, &SHA384Hash},
    {NID_secp521r1, "secp521r1", 66, &SHA512Hash},
};

const CurveInfo* CurveOfNID(int nid) {
  for (const CurveInfo& c : kCurves) {
    if (c.nid == nid) return &c;
  }
  return nullptr;
}

const CurveInfo* CurveOfKey(const EVP_PKEY* pkey) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) !=
      1) {
    return nullptr;
  }
  for (const CurveInfo& c : kCurves) {
    if (std::strcmp(name, c.group) == 0) return &c;
  }
  return nullptr;
}

std::string DER(EVP_PKEY* pkey) {
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(pkey, &buf);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

base::Error ParseError(std::string_view why) {
  return base::NewError("x509: failed to parse public key: " + std::string(why));
}

std::string BNBytes(const BIGNUM* bn) {
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

class ecdsaSigner final : public Signer {
 public:
  ecdsaSigner(ECDSAPrivateKey key, PublicKeyPtr pub)
      : key_(std::move(key)), pubkey_(std::move(pub)) {}

  PublicKeyPtr PublicKey() const override { return pubkey_; }

  base::Result<Signature> Sign(std::string_view purpose, std::string_view message) const override {
    const Hash& hash = pubkey_->hash();
    std::string digest = messageDigest(hash, purpose, message, *pubkey_);
    if (digest.empty()) return yerror::New(errSignCantHash, nullptr, std::string(hash));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    size_t siglen = 0;
    const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &siglen, d, digest.size()) != 1) {
      return base::NewError("ecdsa: signing failed");
    }
    std::string der(siglen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (EVP_PKEY_sign(ctx.get(), out, &siglen, d, digest.size()) != 1) {
      return base::NewError("ecdsa: signing failed");
    }
    const unsigned char* p = out;
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(siglen));
    if (es == nullptr) return base::NewError("ecdsa: signing failed");
    Signature sig;
    sig.Purpose = std::string(purpose);
    sig.Hash = hash;
    sig.R = BNBytes(ECDSA_SIG_get0_r(es));
    sig.S = BNBytes(ECDSA_SIG_get0_s(es));
    ECDSA_SIG_free(es);
    return sig;
  }

 private:
  const ECDSAPrivateKey key_;
  const PublicKeyPtr pubkey_;
};

}  // namespace

bool Hash::known() const { return MDOf(*this) != nullptr; }

std::string Hash::sum(std::string_view data) const {
  const EVP_MD* md = MDOf(*this);
  if (md == nullptr) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return "";
  return std::string(reinterpret_cast<char*>(out), n);
}

PublicKey::PublicKey(EVP_PKEY* pkey, std::string der, const Hash* hash)
    : pkey_(pkey), der_(std::move(der)), hash_(hash) {}

PublicKey::~PublicKey() { EVP_PKEY_free(pkey_); }

std::string PublicKey::String() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der_.data(), der_.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    if (i) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

bool PublicKey::verify(std::string_view digest, const Signature& sig) const {
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.R.data()),
                        static_cast<int>(sig.R.size()), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.S.data()),
                        static_cast<int>(sig.S.size()), nullptr);
  ECDSA_SIG* es = ECDSA_SIG_new();
  if (r == nullptr || s == nullptr || es == nullptr || BN_is_zero(r) || BN_is_zero(s) ||
      ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return false;
  }
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (n <= 0) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey_, nullptr),
                                                                  EVP_PKEY_CTX_free);
  bool ok =
      ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(n),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

namespace {

// Parsed keys by their exact DER bytes: every received certificate names
// keys, and parsing one costs more than checking a signature. Keys are
// immutable, so a hit is the same key; failures are not kept.
class KeyCache {
 public:
  static constexpr size_t kMaxKeys = 1024;

  PublicKeyPtr Find(std::string_view der) const EXCLUDES(mu_) {
    base::ReaderLock l(mu_);
    auto it = keys_.find(der);
    return it == keys_.end() ? nullptr : it->second;
  }
  void Add(const PublicKeyPtr& key) EXCLUDES(mu_) {
    base::WriterLock l(mu_);
    if (keys_.size() >= kMaxKeys) keys_.erase(keys_.begin());
    keys_.emplace(key->MarshalBinary(), key);
  }
  void Clear() EXCLUDES(mu_) {
    base::WriterLock l(mu_);
    keys_.clear();
  }

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, PublicKeyPtr, std::less<>> keys_ GUARDED_BY(mu_);
};

KeyCache& keyCache() {
  static KeyCache* c = new KeyCache();
  return *c;
}

base::Result<PublicKeyPtr> ParsePublicKey(std::string_view der);

}  // namespace

base::Result<PublicKeyPtr> UnmarshalPublicKey(std::string_view der) {
  if (PublicKeyPtr key = keyCache().Find(der)) return key;
  base::Result<PublicKeyPtr> key = ParsePublicKey(der);
  if (key.ok()) keyCache().Add(*key);
  return key;
}

namespace {

base::Result<PublicKeyPtr> ParsePublicKey(std::string_view der) {
  // Sizes beyond int are no keys; OpenSSL takes a long.
  if (der.size() > (1u << 20)) return ParseError("too long");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_PUBKEY* xpk = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (xpk == nullptr) return ParseError("not a DER SubjectPublicKeyInfo");
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> owned(xpk, X509_PUBKEY_free);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return ParseError("trailing data");
  }
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* pk = nullptr;
  int pklen = 0;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&alg, &pk, &pklen, &algor, xpk) != 1) {
    return ParseError("bad algorithm");
  }
  int alg_nid = OBJ_obj2nid(alg);
  if (alg_nid != NID_X9_62_id_ecPublicKey) {
    EVP_PKEY* other = X509_PUBKEY_get(xpk);
    if (other == nullptr) return ParseError("unknown public key algorithm");
    std::string type = EVP_PKEY_get0_type_name(other) ? EVP_PKEY_get0_type_name(other) : "";
    EVP_PKEY_free(other);
    return yerror::New(errUnrecognizedKey, nullptr, type);
  }
  // The parameter must name the curve; explicit curve parameters are refused.
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
  if (ptype != V_ASN1_OBJECT) return ParseError("elliptic curve not named");
  const CurveInfo* curve = CurveOfNID(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)));
  if (curve == nullptr) return ParseError("unsupported elliptic curve");
  if (pklen != static_cast<int>(1 + 2 * curve->field_bytes) || pk[0] != 0x04) {
    return ParseError("point not uncompressed or of the wrong length");
  }
  EVP_PKEY* pkey = X509_PUBKEY_get(xpk);
  if (pkey == nullptr) return ParseError("invalid elliptic curve point");
  std::string canonical = DER(pkey);
  if (canonical != der || CurveOfKey(pkey) != curve) {
    EVP_PKEY_free(pkey);
    return ParseError("not canonical DER");
  }
  return KeyAccess::Make(pkey, std::move(canonical), curve->hash);
}

}  // namespace

base::Result<ECDSAPrivateKey> GenerateECDSAKey(Curve curve) {
  const CurveInfo& info = kCurves[static_cast<int>(curve)];
  EVP_PKEY* pkey = EVP_EC_gen(info.group);
  if (pkey == nullptr) return base::NewError("ecdsa: key generation failed");
  return KeyAccess::MakePrivate(pkey);
}

base::Result<ECDSAPrivateKey> ECDSAPrivateKeyFromPKEY(EVP_PKEY* pkey) {
  if (pkey == nullptr) return base::NewError("ecdsa: no key");
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC || CurveOfKey(pkey) == nullptr) {
    std::string type = EVP_PKEY_get0_type_name(pkey) ? EVP_PKEY_get0_type_name(pkey) : "";
    EVP_PKEY_free(pkey);
    return yerror::New(errUnrecognizedKey, nullptr, type);
  }
  return KeyAccess::MakePrivate(pkey);
}

std::shared_ptr<Signer> NewInMemoryECDSASigner(const ECDSAPrivateKey& key) {
  EVP_PKEY* pkey = key.get();
  const CurveInfo* curve = CurveOfKey(pkey);
  if (curve == nullptr) base::Fatal("NewInMemoryECDSASigner: not an ECDSA key on a known curve");
  // The public half as its own object, parsed back from its DER.
  base::Result<PublicKeyPtr> pub = UnmarshalPublicKey(DER(pkey));
  if (!pub.ok()) base::Fatal("NewInMemoryECDSASigner: " + pub.error().ToString());
  return std::make_shared<ecdsaSigner>(key, *pub);
}

std::string messageDigest(const Hash& hash, std::string_view purpose, std::string_view message,
                          const PublicKey& key) {
  if (!hash.known()) return "";
  std::string buf = hash.sum(key.MarshalBinary());
  buf += hash.sum(message);
  buf += hash.sum(purpose);
  return hash.sum(buf);
}

bool Signature::Verify(const PublicKey& key, std::string_view message) const {
  std::string digest = messageDigest(Hash, Purpose, message, key);
  if (digest.empty()) return false;
  return key.verify(digest, *this);
}

std::string Signature::digest(const security::Hash& hashfn) const {
  if (!hashfn.known()) return "";
  std::string buf = hashfn.sum(Hash);
  buf += hashfn.sum(Purpose);
  buf += hashfn.sum("ECDSA");
  buf += hashfn.sum(R);
  buf += hashfn.sum(S);
  return hashfn.sum(buf);
}

namespace internal {
void ClearKeyCacheForTest() { keyCache().Clear(); }
}  // namespace internal

}  // namespace y42::security
