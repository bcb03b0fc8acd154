#include "y42/security/keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/security/errors.h"

namespace y42::security {

namespace {

// OpenSSL frees its global state in a handler of the process's exit unless
// told not to, and after that handler has run, a thread that ends no longer
// frees its own random generators, and one that still signs finds OpenSSL
// torn down. This process has threads that can end or sign while it exits
// (parked task threads, a connection finishing its handshake), so OpenSSL's
// state is kept until the process is gone. Only the first start-up of
// OpenSSL in a process can say so; this one runs before main.
[[maybe_unused]] const bool openSSLKeptAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

namespace internal {

// Contexts of one key prepared for one operation (signing or verifying).
// Preparing a context costs a few microseconds, a tenth of a signature; a
// context serves one call at a time, so a call takes one from the pool, or
// prepares a new one when all are in use, and gives it back after.
class ContextPool {
 public:
  using Init = int (*)(EVP_PKEY_CTX*);
  // Contexts kept idle at most; more only while that many calls overlap.
  static constexpr size_t kMaxIdle = 16;

  ContextPool(EVP_PKEY* key, Init init) : key_(key), init_(init) {}
  ~ContextPool() {
    for (EVP_PKEY_CTX* c : idle_) EVP_PKEY_CTX_free(c);
  }
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  // A prepared context, or null when none can be made.
  EVP_PKEY_CTX* Get() EXCLUDES(mu_) {
    {
      base::MutexLock l(mu_);
      if (!idle_.empty()) {
        EVP_PKEY_CTX* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key_, nullptr);
    if (c != nullptr && init_(c) != 1) {
      EVP_PKEY_CTX_free(c);
      c = nullptr;
    }
    return c;
  }
  // Gives back a context from Get; one whose call failed is dropped, since
  // nothing promises that it can serve another.
  void Put(EVP_PKEY_CTX* c, bool ok) EXCLUDES(mu_) {
    if (ok) {
      base::MutexLock l(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    EVP_PKEY_CTX_free(c);
  }

 private:
  EVP_PKEY* const key_;  // not owned; every context holds a reference
  const Init init_;
  base::Mutex mu_;
  std::vector<EVP_PKEY_CTX*> idle_ GUARDED_BY(mu_);
};

}  // namespace internal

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

using internal::ContextPool;

// The digests, by index.
enum Digest { kSHA1, kSHA256, kSHA384, kSHA512, kMD5, kNumDigests };

int DigestOf(std::string_view name) {
  if (name == "SHA1") return kSHA1;
  if (name == "SHA256") return kSHA256;
  if (name == "SHA384") return kSHA384;
  if (name == "SHA512") return kSHA512;
  return -1;
}

// The algorithms, fetched once for the whole process and never freed: naming
// an algorithm by its legacy handle looks it up anew on every digest, which
// costs more than hashing the short inputs that signatures cover.
const EVP_MD* MD(int d) {
  static const EVP_MD* const* mds = [] {
    static const EVP_MD* fetched[kNumDigests];
    const char* names[kNumDigests] = {"SHA1", "SHA256", "SHA384", "SHA512", "MD5"};
    const EVP_MD* legacy[kNumDigests] = {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512(),
                                         EVP_md5()};
    for (int i = 0; i < kNumDigests; i++) {
      EVP_MD* md = EVP_MD_fetch(nullptr, names[i], nullptr);
      fetched[i] = md != nullptr ? md : legacy[i];
    }
    return fetched;
  }();
  return mds[d];
}

// One digest context per thread and algorithm, reused from digest to digest.
struct DigestContexts {
  EVP_MD_CTX* ctx[kNumDigests] = {};
  ~DigestContexts() {
    for (EVP_MD_CTX* c : ctx) EVP_MD_CTX_free(c);
  }
};

// Appends the digest of data under d to *out; false (and nothing appended) on
// failure.
bool AppendSum(int d, std::string_view data, std::string* out) {
  thread_local DigestContexts contexts;
  EVP_MD_CTX*& c = contexts.ctx[d];
  if (c == nullptr && (c = EVP_MD_CTX_new()) == nullptr) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestInit_ex(c, MD(d), nullptr) != 1 ||
      EVP_DigestUpdate(c, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(c, md, &n) != 1) {
    EVP_MD_CTX_free(c);
    c = nullptr;
    return false;
  }
  out->append(reinterpret_cast<const char*>(md), n);
  return true;
}

std::string Sum(int d, std::string_view data) {
  std::string out;
  if (!AppendSum(d, data, &out)) return "";
  return out;
}

struct CurveInfo {
  int nid;
  const char* group;  // OpenSSL's group name
  size_t field_bytes;
  const Hash* hash;
  // The canonical DER of a key on this curve up to its point: SEQUENCE {
  // SEQUENCE { OID id-ecPublicKey, OID curve }, BIT STRING (no unused bits)
  // }, followed by the uncompressed point 04 ‖ X ‖ Y. DER has one encoding
  // per value, so a key is canonical exactly when its bytes are this prefix
  // and a point of the curve's length.
  std::string_view spki_prefix;
};

using namespace std::string_view_literals;
const CurveInfo kCurves[] = {
    {NID_secp224r1, "secp224r1", 28, &SHA256Hash,
     "\x30\x4e\x30\x10\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x05\x2b\x81\x04\x00\x21\x03\x3a\x00"sv},
    {NID_X9_62_prime256v1, "prime256v1", 32, &SHA256Hash,
     "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
     "\x03\x42\x00"sv},
    {NID_secp384r1, "secp384r1", 48, &SHA384Hash,
     "\x30\x76\x30\x10\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x05\x2b\x81\x04\x00\x22\x03\x62\x00"sv},
    {NID_secp521r1, "secp521r1", 66, &SHA512Hash,
     "\x30\x81\x9b\x30\x10\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x05\x2b\x81\x04\x00\x23\x03\x81"
     "\x86\x00"sv},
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

// The curve whose canonical form der has, or null.
const CurveInfo* CanonicalCurve(std::string_view der) {
  for (const CurveInfo& c : kCurves) {
    if (der.size() == c.spki_prefix.size() + 1 + 2 * c.field_bytes &&
        der.substr(0, c.spki_prefix.size()) == c.spki_prefix &&
        der[c.spki_prefix.size()] == '\x04') {
      return &c;
    }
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

// The longest r or s below the order of any of the four curves.
constexpr size_t kMaxScalarBytes = 66;

// Appends the DER INTEGER of the unsigned big-endian value v, which has no
// leading zero byte and at most kMaxScalarBytes bytes.
void AppendInteger(std::string_view v, std::string* out) {
  bool pad = static_cast<unsigned char>(v.front()) & 0x80;
  out->push_back(0x02);
  out->push_back(static_cast<char>(v.size() + pad));
  if (pad) out->push_back('\0');
  out->append(v);
}

std::string_view StripZeros(std::string_view v) {
  while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
  return v;
}

// Reads one DER INTEGER holding a positive value at *p, as a minimal
// unsigned big-endian byte string; false when it is not one.
bool ReadInteger(std::string_view* p, std::string* out) {
  if (p->size() < 2 || (*p)[0] != 0x02) return false;
  size_t len = static_cast<unsigned char>((*p)[1]);
  if (len == 0 || len > 0x7f || p->size() < 2 + len) return false;
  *out = std::string(StripZeros(p->substr(2, len)));
  p->remove_prefix(2 + len);
  return !out->empty();
}

class ecdsaSigner final : public Signer {
 public:
  ecdsaSigner(ECDSAPrivateKey key, PublicKeyPtr pub)
      : key_(std::move(key)), pubkey_(std::move(pub)), signers_(key_.get(), EVP_PKEY_sign_init) {}

  PublicKeyPtr PublicKey() const override { return pubkey_; }

  base::Result<Signature> Sign(std::string_view purpose, std::string_view message) const override {
    const Hash& hash = pubkey_->hash();
    std::string digest = messageDigest(hash, purpose, message, *pubkey_);
    if (digest.empty()) return yerror::New(errSignCantHash, nullptr, std::string(hash));
    EVP_PKEY_CTX* ctx = signers_.Get();
    if (ctx == nullptr) return base::NewError("ecdsa: signing failed");
    // An ECDSA-Sig-Value of the largest curve takes under 140 bytes.
    unsigned char der[160];
    size_t siglen = sizeof der;
    bool ok =
        EVP_PKEY_sign(ctx, der, &siglen, reinterpret_cast<const unsigned char*>(digest.data()),
                      digest.size()) == 1;
    signers_.Put(ctx, ok);
    if (!ok) return base::NewError("ecdsa: signing failed");
    // SEQUENCE { INTEGER r, INTEGER s }, its length in one byte, or in two
    // past 127.
    std::string_view p(reinterpret_cast<const char*>(der), siglen);
    if (p.size() < 2 || p[0] != 0x30) return base::NewError("ecdsa: signing failed");
    size_t hdr = static_cast<unsigned char>(p[1]) == 0x81 ? 3 : 2;
    if (p.size() < hdr) return base::NewError("ecdsa: signing failed");
    p.remove_prefix(hdr);
    Signature sig;
    if (!ReadInteger(&p, &sig.R) || !ReadInteger(&p, &sig.S) || !p.empty()) {
      return base::NewError("ecdsa: signing failed");
    }
    sig.Purpose = std::string(purpose);
    sig.Hash = hash;
    return sig;
  }

 private:
  const ECDSAPrivateKey key_;
  const PublicKeyPtr pubkey_;
  mutable ContextPool signers_;
};

}  // namespace

bool Hash::known() const { return DigestOf(*this) >= 0; }

std::string Hash::sum(std::string_view data) const {
  int d = DigestOf(*this);
  if (d < 0) return "";
  return Sum(d, data);
}

PublicKey::PublicKey(EVP_PKEY* pkey, std::string der, const Hash* hash)
    : pkey_(pkey),
      der_(std::move(der)),
      hash_(hash),
      der_digest_(hash->sum(der_)),
      verifiers_(std::make_unique<internal::ContextPool>(pkey, EVP_PKEY_verify_init)) {}

PublicKey::~PublicKey() { EVP_PKEY_free(pkey_); }

std::string PublicKey::String() const {
  std::string md = Sum(kMD5, der_);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < md.size(); i++) {
    if (i) out.push_back(':');
    out.push_back(kHex[static_cast<unsigned char>(md[i]) >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

bool PublicKey::verify(std::string_view digest, const Signature& sig) const {
  // Zero fails; so does a value longer than every curve order, which the
  // check itself would refuse as not below the order.
  std::string_view r = StripZeros(sig.R), s = StripZeros(sig.S);
  if (r.empty() || s.empty() || r.size() > kMaxScalarBytes || s.size() > kMaxScalarBytes) {
    return false;
  }
  std::string ints;
  ints.reserve(2 * (3 + kMaxScalarBytes));
  AppendInteger(r, &ints);
  AppendInteger(s, &ints);
  std::string der(1, 0x30);
  if (ints.size() > 0x7f) der.push_back(static_cast<char>(0x81));
  der.push_back(static_cast<char>(ints.size()));
  der += ints;
  EVP_PKEY_CTX* ctx = verifiers_->Get();
  if (ctx == nullptr) return false;
  bool ok =
      EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  verifiers_->Put(ctx, ok);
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

// The key on curve whose uncompressed point is point; null when the point is
// not on the curve.
EVP_PKEY* KeyOfPoint(const CurveInfo& curve, std::string_view point) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.group),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return pkey;
}

// Why der, which is not the canonical form of a key on one of the four
// curves, is refused: the parser's error, errUnrecognizedKey for a
// well-formed key of another algorithm, or a key on one of the curves that
// is not in canonical DER.
base::Error Refusal(std::string_view der) {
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
  // A key of one of the curves, in another encoding than the canonical one
  // (which ParsePublicKey took): BER that is not DER.
  return ParseError("not canonical DER");
}

base::Result<PublicKeyPtr> ParsePublicKey(std::string_view der) {
  const CurveInfo* curve = CanonicalCurve(der);
  if (curve == nullptr) return Refusal(der);
  EVP_PKEY* pkey = KeyOfPoint(*curve, der.substr(curve->spki_prefix.size()));
  if (pkey == nullptr) return ParseError("invalid elliptic curve point");
  return KeyAccess::Make(pkey, std::string(der), curve->hash);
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
  int d = DigestOf(hash);
  if (d < 0) return "";
  std::string buf;
  buf.reserve(3 * EVP_MAX_MD_SIZE);
  if (hash == key.hash()) {
    buf = key.der_digest_;
  } else if (!AppendSum(d, key.MarshalBinary(), &buf)) {
    return "";
  }
  if (!AppendSum(d, message, &buf) || !AppendSum(d, purpose, &buf)) return "";
  return Sum(d, buf);
}

bool Signature::Verify(const PublicKey& key, std::string_view message) const {
  std::string digest = messageDigest(Hash, Purpose, message, key);
  if (digest.empty()) return false;
  return key.verify(digest, *this);
}

std::string Signature::digest(const security::Hash& hashfn) const {
  int d = DigestOf(hashfn);
  if (d < 0) return "";
  std::string buf;
  buf.reserve(5 * EVP_MAX_MD_SIZE);
  // A part whose digest fails adds nothing.
  AppendSum(d, Hash, &buf);
  AppendSum(d, Purpose, &buf);
  AppendSum(d, "ECDSA", &buf);
  AppendSum(d, R, &buf);
  AppendSum(d, S, &buf);
  return Sum(d, buf);
}

namespace internal {
void ClearKeyCacheForTest() { keyCache().Clear(); }
}  // namespace internal

}  // namespace y42::security
