/*
 * Encrypts to an identity and decrypts with that identity's private key, in two pairing-based
 * schemes, BB1 and BB2, that share one body for each direction. Encryption draws a random sigma,
 * derives from it a box key and, together with the message, a scalar s, and writes A || B || C1 ||
 * box. Decryption recovers v^s by a pairing, unmasks sigma, opens the box, then rebuilds A and B
 * and compares them with the ciphertext. The schemes differ just in their base points and in how
 * they reach v^s. The rest turns parameters and private keys into bytes behind a three-byte header
 * and back. The random source is shared by the whole process and guarded by a mutex.
 */
#include "x/lib/ibe/ibe.h"

#include <cxxabi.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "base/fmt.h"
#include "base/mutex.h"

namespace x::lib::ibe {
namespace {

// The first byte of each hash input keeps the uses of SHA-256 apart. With an empty message, for
// instance, ComputeKemRandomness and ComputeDemKey both hash sigma alone, and just this byte makes
// s and the box key unrelated. Changing a value makes existing ciphertexts undecryptable.
constexpr uint8_t kIdPrefix = 0x00;
constexpr uint8_t kKemPrefix = 0x01;
constexpr uint8_t kDemPrefix = 0x02;
constexpr uint8_t kIbePrefix = 0x03;

constexpr size_t kSigmaSize = 32;
// Offsets in a ciphertext: A at 0 (32 bytes), B at 32 (64), C1 at 96 (64), and the box at 160,
// which is a 16-byte tag followed by as many bytes as the message has. The sum is 32 + 64 + 64 +
// 16 = 176.
constexpr size_t kEncapsulationSize = kSigmaSize + bn256::kG1Size;      // A, B
constexpr size_t kOverhead = kEncapsulationSize + bn256::kG1Size + 16;  // C1, tag
static_assert(kOverhead == 176);
static_assert(crypto_secretbox_MACBYTES == 16 && crypto_secretbox_KEYBYTES == 32);

// Every message has its own key, derived from its own sigma, so one fixed
// nonce serves them all.
constexpr uint8_t kNonce[crypto_secretbox_NONCEBYTES] = {};

// These bytes are part of the stored format, so changing one makes earlier encodings unreadable.
// Type 2 is assigned to nothing here and is refused as unrecognized.
constexpr uint8_t kMagic0 = 0x1B, kMagic1 = 0xE0;
constexpr uint8_t kTypeBB1Params = 0, kTypeBB1PrivateKey = 1, kTypeBB2Params = 3,
                  kTypeBB2PrivateKey = 4;

// Decryption gives this same error for a bad point, a failed tag and a failed comparison at the
// end, so the caller cannot tell which of them it was.
inline const base::SingletonError ErrBadCiphertext{"invalid ciphertext"};

base::Mutex random_mu;
// Null until SetRandomSource is first called. Both a null outer pointer and an empty shared_ptr
// inside it mean that RAND_bytes is used.
std::shared_ptr<const RandomSource>* random_source GUARDED_BY(random_mu) = nullptr;

base::Error Random(std::span<uint8_t> out) {
  // The shared_ptr is copied under the lock and called after the lock is released. The copy keeps
  // the source alive if another thread replaces it meanwhile, and a source that itself calls
  // SetRandomSource does not deadlock.
  std::shared_ptr<const RandomSource> source;
  {
    base::MutexLock l(&random_mu);
    if (random_source != nullptr) source = *random_source;
  }
  if (source) return (*source)(out);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::NewError("ibe: the random generator failed");
  }
  return {};
}

// SHA-256 of the kind byte followed by the parts.
std::string Hashval(uint8_t kind, std::string_view a, std::string_view b = {}) {
  // No lengths are hashed, so ("ab", "c") and ("a", "bc") give the same digest. A caller that
  // passes two parts must fix the size of the first, as ComputeKemRandomness does with its 32-byte
  // sigma.
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, &kind, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(a.data()), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(b.data()), b.size());
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256_final(&st, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

bn256::Scalar Val2Bignum(uint8_t kind, std::string_view a, std::string_view b = {}) {
  return bn256::Scalar::FromBytesModOrder(Hashval(kind, a, b));
}

// s follows entirely from sigma and the message. This is what lets DecryptWith compute it again
// and check how the ciphertext was made.
bn256::Scalar ComputeKemRandomness(std::string_view sigma, std::string_view m) {
  return Val2Bignum(kKemPrefix, sigma, m);
}

std::string ComputeDemKey(std::string_view sigma) { return Hashval(kDemPrefix, sigma); }

// Both bodies call this before they touch their buffers, and their fixed offsets depend on it: a
// 10-byte message needs exactly 186 bytes of ciphertext, and an empty one 176.
base::Error CheckSizes(size_t m, size_t c) {
  if (c != m + kOverhead) {
    return base::Errorf(
        "provided plaintext and ciphertext are of sizes (%d, %d), ciphertext size should be %d", m,
        c, m + kOverhead);
  }
  return {};
}

base::Error MarshalG1(std::span<char> out, const bn256::G1& p) {
  std::string b = p.Marshal();
  // The size is checked before the copy because memcpy would otherwise write past out or leave
  // part of it unset.
  if (b.size() != out.size()) {
    return base::Errorf(
        "bn256.G1.Marshal returned a %d byte slice, expected %d: the BB1 IBE implementation is "
        "likely broken",
        b.size(), out.size());
  }
  std::memcpy(out.data(), b.data(), b.size());
  return {};
}

// A = sigma XOR pad(v^s), then B = s * base, into the 96 bytes of out.
base::Error EncapsulateKeyStart(const bn256::GT& v, const bn256::G1& base, std::string_view sigma,
                                const bn256::Scalar& s, std::span<char> out) {
  // Used in both directions: EncryptWith writes the start of the ciphertext with it, and
  // DecryptWith writes a second copy to compare.
  if (out.size() != kEncapsulationSize) {
    return base::Errorf("provided buffer has size %d, must be %d", out.size(), kEncapsulationSize);
  }
  // The pad is a SHA-256 digest, 32 bytes, exactly as long as sigma. Since it is applied by XOR,
  // DecryptWith gets sigma back by applying the same pad to A.
  std::string pad = Hashval(kIbePrefix, v.Exp(s).Marshal());
  for (size_t i = 0; i < kSigmaSize; i++) out[i] = static_cast<char>(sigma[i] ^ pad[i]);
  return MarshalG1(out.subspan(kSigmaSize), base.Mul(s));
}

// The common body of both schemes' Encrypt: base is the point B is a
// multiple of, c1base the point C1 is.
base::Error EncryptWith(const bn256::GT& v, const bn256::G1& base,
                        const std::function<bn256::G1(const bn256::Scalar&)>& c1,
                        std::string_view m, std::span<char> C) {
  if (base::Error err = CheckSizes(m.size(), C.size())) return err;
  char sigma[kSigmaSize];
  if (base::Error err = Random({reinterpret_cast<uint8_t*>(sigma), kSigmaSize})) return err;
  std::string_view sv(sigma, kSigmaSize);
  // s and the key are both derived before sigma is wiped below; sv points into that array and must
  // not be used afterwards.
  bn256::Scalar s = ComputeKemRandomness(sv, m);
  std::string key = ComputeDemKey(sv);
  // The error is held, not returned at once, so that sigma is wiped on both outcomes.
  base::Error err = EncapsulateKeyStart(v, base, sv, s, C.first(kEncapsulationSize));
  sodium_memzero(sigma, sizeof sigma);
  if (err) return err;
  if ((err = MarshalG1(C.subspan(kEncapsulationSize, bn256::kG1Size), c1(s)))) return err;
  std::span<char> box = C.subspan(kEncapsulationSize + bn256::kG1Size);
  // CheckSizes already implies this: for a 10-byte message the box has 186 - 160 = 26 bytes, which
  // is 16 + 10. It guards the write below, which is given no output size.
  if (box.size() != crypto_secretbox_MACBYTES + m.size()) {
    return base::Errorf("output of Seal has unexpected length: expected %d, received %d",
                        box.size(), crypto_secretbox_MACBYTES + m.size());
  }
  // The "easy" form puts the tag in the first 16 bytes and the encrypted message after it, the
  // layout that crypto_secretbox_open_easy expects in DecryptWith.
  crypto_secretbox_easy(reinterpret_cast<uint8_t*>(box.data()),
                        reinterpret_cast<const uint8_t*>(m.data()), m.size(), kNonce,
                        reinterpret_cast<const uint8_t*>(key.data()));
  sodium_memzero(key.data(), key.size());
  return {};
}

// The common body of both schemes' Decrypt, given t = v^s as the key
// computes it from B and C1.
base::Error DecryptWith(const bn256::GT& v, const bn256::G1& base,
                        const std::function<bn256::GT(const bn256::G1&, const bn256::G1&)>& t_of,
                        std::string_view C, std::span<char> m) {
  if (base::Error err = CheckSizes(m.size(), C.size())) return err;
  // The output is cleared on failure, so a caller that ignores the error finds zeros and no
  // plaintext. This matters most for the last check, when m already holds the opened message.
  auto fail = [&] {
    sodium_memzero(m.data(), m.size());
    return ErrBadCiphertext();
  };
  // Unmarshal refuses bytes that are not a point of the curve, so the pairing is computed just on
  // valid points.
  base::Result<bn256::G1> B = bn256::G1::Unmarshal(C.substr(kSigmaSize, bn256::kG1Size));
  base::Result<bn256::G1> C1 = bn256::G1::Unmarshal(C.substr(kEncapsulationSize, bn256::kG1Size));
  if (!B.ok() || !C1.ok()) return fail();
  // t_of must return the same GT element as v^s did in encryption. Any other value gives another
  // pad, hence another sigma and key, and the box does not open.
  std::string pad = Hashval(kIbePrefix, t_of(*B, *C1).Marshal());
  char sigma[kSigmaSize];
  for (size_t i = 0; i < kSigmaSize; i++) sigma[i] = static_cast<char>(C[i] ^ pad[i]);
  std::string_view sv(sigma, kSigmaSize);
  std::string key = ComputeDemKey(sv);
  std::string_view box = C.substr(kEncapsulationSize + bn256::kG1Size);
  // The tag is verified before the message is decrypted, and the result is non-zero when it does
  // not match.
  int rc = crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(m.data()),
                                      reinterpret_cast<const uint8_t*>(box.data()), box.size(),
                                      kNonce, reinterpret_cast<const uint8_t*>(key.data()));
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return fail();
  // An intact tag shows just that the box fits sigma. Here s is derived again from sigma and the
  // opened message, and A and B are rebuilt from it; this has to follow the opening because s
  // depends on the message. C1 is covered indirectly: it went into t, and the rebuilt A equals the
  // received one only if the pads of t and v^s agree.
  char again[kEncapsulationSize];
  bn256::Scalar s = ComputeKemRandomness(sv, {m.data(), m.size()});
  base::Error err = EncapsulateKeyStart(v, base, sv, s, {again, kEncapsulationSize});
  sodium_memzero(sigma, sizeof sigma);
  // A failure to encode a point is reported as itself and not as a bad ciphertext, but the message
  // is cleared all the same.
  if (err) {
    sodium_memzero(m.data(), m.size());
    return err;
  }
  // sodium_memcmp takes a time that does not depend on where the bytes differ.
  if (sodium_memcmp(again, C.data(), kEncapsulationSize) != 0) return fail();
  return {};
}

std::string TypeNameOf(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns a malloc'd string that the caller must free, or null on failure. In
  // that case the raw name is used, and free accepts the null. The text is copied into out before
  // the buffer is released.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = "*" + std::string(status == 0 && name ? name : t.name());
  std::free(name);
  return out;
}

// The type names the incompatibility messages give.
template <typename T>
std::string NameOf(const T& v) {
  // The four known types get fixed names and not their C++ ones; another type falls through to its
  // demangled dynamic type. A pointer dynamic_cast gives null on a mismatch, so the tests can be
  // tried in turn, and a class derived from one of the four is reported under that one's name.
  if (dynamic_cast<const bb1params*>(&v)) return "*ibe.bb1params";
  if (dynamic_cast<const bb2params*>(&v)) return "*ibe.bb2params";
  if (dynamic_cast<const bb1PrivateKey*>(&v)) return "*ibe.bb1PrivateKey";
  if (dynamic_cast<const bb2PrivateKey*>(&v)) return "*ibe.bb2PrivateKey";
  return TypeNameOf(typeid(v));
}

std::string Header(uint8_t type) {
  return {static_cast<char>(kMagic0), static_cast<char>(kMagic1), static_cast<char>(type)};
}

// rest points into the caller's data, which must outlive this view.
struct HeaderView {
  uint8_t type;
  std::string_view rest;
};

base::Result<HeaderView> ReadHeader(std::string_view data) {
  if (data.size() < 3) return base::NewError("header is too small");
  // The casts are needed where char is signed: the byte 0xE0 would read as -32 and never equal
  // 224.
  if (static_cast<uint8_t>(data[0]) != kMagic0 || static_cast<uint8_t>(data[1]) != kMagic1) {
    return base::NewError("invalid magic number");
  }
  return HeaderView{static_cast<uint8_t>(data[2]), data.substr(3)};
}

// Reads fixed-size fields in order from a view, naming the first that fails.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}

  template <typename T>
  base::Error Read(T* out, size_t size, const char* name) {
    // The caller must have checked the total size first. substr shortens itself at the end of the
    // data, but remove_prefix has undefined behavior when size exceeds what is left. *out is
    // written only if decoding succeeds.
    base::Result<T> v = T::Unmarshal(data_.substr(0, size));
    data_.remove_prefix(size);
    if (!v.ok()) return base::NewError(std::string("failed to unmarshal ") + name);
    *out = *v;
    return {};
  }

 private:
  std::string_view data_;
};

}  // namespace

// Accepts an identity of any length, the empty one included. Both Encrypt methods use it, so a
// private key fits an identity only if it was made with this same scalar.
bn256::Scalar HashIdentity(std::string_view identity) { return Val2Bignum(kIdPrefix, identity); }

RandomSource SetRandomSource(RandomSource source) {
  base::MutexLock l(&random_mu);
  // The old source is copied out before it is replaced, so a caller can put it back later. An
  // empty result means RAND_bytes was in use, and passing an empty source returns to it.
  RandomSource old = random_source != nullptr && *random_source ? **random_source : RandomSource();
  if (random_source == nullptr) random_source = new std::shared_ptr<const RandomSource>;
  *random_source = source ? std::make_shared<const RandomSource>(std::move(source)) : nullptr;
  return old;
}

size_t bb1params::CiphertextOverhead() const { return kOverhead; }
size_t bb2params::CiphertextOverhead() const { return kOverhead; }

base::Error bb1params::Encrypt(std::string_view identity, std::string_view m,
                               std::span<char> C) const {
  // The identity enters through this point, H * g1 + h with H = HashIdentity(identity). The
  // ciphertext then has B = s * g and C1 = s * (H * g1 + h).
  bn256::G1 point = g1.Mul(HashIdentity(identity)).Add(h);
  return EncryptWith(
      v, g, [&](const bn256::Scalar& s) { return point.Mul(s); }, m, C);
}

base::Error bb2params::Encrypt(std::string_view identity, std::string_view m,
                               std::span<char> C) const {
  // Here the identity's point is H * G + X with the curve's generator G, and B is a multiple of Y:
  // B = s * Y, C1 = s * (H * G + X).
  bn256::G1 point = bn256::G1::Generator().Mul(HashIdentity(identity)).Add(X);
  return EncryptWith(
      v, Y, [&](const bn256::Scalar& s) { return point.Mul(s); }, m, C);
}

base::Error bb1PrivateKey::Decrypt(std::string_view C, std::span<char> m) const {
  // Negating C1 turns the product into e(B, d0) / e(C1, d1). The factor s comes out of both
  // pairings, so the result is v^s when e(g, d0) / e(H * g1 + h, d1) = v, which the key has to
  // satisfy for the identity hashed to H.
  return DecryptWith(
      params->v, params->g,
      [&](const bn256::G1& B, const bn256::G1& C1) {
        return bn256::PairProduct(B, d0, C1.Neg(), d1);
      },
      C, m);
}

base::Error bb2PrivateKey::Decrypt(std::string_view C, std::span<char> m) const {
  // B * r + C1 equals s * (r * Y + H * G + X), so one pairing with K gives v^s, provided that e(r
  // * Y + H * G + X, K) = v for this key.
  return DecryptWith(
      params->v, params->Y,
      [&](const bn256::G1& B, const bn256::G1& C1) { return bn256::Pair(B.Mul(r).Add(C1), K); }, C,
      m);
}

base::Result<std::string> MarshalParams(const Params& params) {
  // g and gHat are not written, since UnmarshalParams sets them to the generators; parameters with
  // other values there would not survive a round trip. The encoding is 3 + 2 * 64 + 2 * 128 + 384
  // = 771 bytes, and the BB2 one below 3 + 2 * 64 + 384 = 515.
  if (auto* p = dynamic_cast<const bb1params*>(&params)) {
    return Header(kTypeBB1Params) + p->g1.Marshal() + p->h.Marshal() + p->g1Hat.Marshal() +
           p->hHat.Marshal() + p->v.Marshal();
  }
  if (auto* p = dynamic_cast<const bb2params*>(&params)) {
    return Header(kTypeBB2Params) + p->X.Marshal() + p->Y.Marshal() + p->v.Marshal();
  }
  return base::Errorf("MarshalParams for %s for implemented yet", NameOf(params));
}

base::Result<std::string> MarshalPrivateKey(const PrivateKey& key) {
  // The key's parameters are left out, so UnmarshalPrivateKey has to be given them. A BB1 key
  // takes 3 + 2 * 128 = 259 bytes, a BB2 key 3 + 32 + 128 = 163.
  if (auto* k = dynamic_cast<const bb1PrivateKey*>(&key)) {
    return Header(kTypeBB1PrivateKey) + k->d0.Marshal() + k->d1.Marshal();
  }
  if (auto* k = dynamic_cast<const bb2PrivateKey*>(&key)) {
    return Header(kTypeBB2PrivateKey) + k->r.Bytes() + k->K.Marshal();
  }
  return base::Errorf("MarshalPrivateKey for %s not implemented yet", NameOf(key));
}

base::Result<std::shared_ptr<const Params>> UnmarshalParams(std::string_view data) {
  base::Result<HeaderView> h = ReadHeader(data);
  if (!h.ok()) return h.error();
  FieldReader r(h->rest);
  switch (h->type) {
    case kTypeBB1Params: {
      // The size must match exactly. This keeps FieldReader from running past the end and also
      // refuses trailing bytes.
      if (h->rest.size() != 2 * bn256::kG1Size + 2 * bn256::kG2Size + bn256::kGTSize) {
        return base::NewError("invalid size");
      }
      auto p = std::make_shared<bb1params>();
      p->g = bn256::G1::Generator();
      p->gHat = bn256::G2::Generator();
      // The reads must follow the order in which MarshalParams writes. G1 fields have equal sizes,
      // so swapping two of them would decode without an error.
      if (base::Error err = r.Read(&p->g1, bn256::kG1Size, "g1")) return err;
      if (base::Error err = r.Read(&p->h, bn256::kG1Size, "h")) return err;
      if (base::Error err = r.Read(&p->g1Hat, bn256::kG2Size, "g1Hat")) return err;
      if (base::Error err = r.Read(&p->hHat, bn256::kG2Size, "hHat")) return err;
      if (base::Error err = r.Read(&p->v, bn256::kGTSize, "v")) return err;
      return std::shared_ptr<const Params>(std::move(p));
    }
    case kTypeBB2Params: {
      if (h->rest.size() != 2 * bn256::kG1Size + bn256::kGTSize) {
        return base::NewError("invalid size");
      }
      auto p = std::make_shared<bb2params>();
      if (base::Error err = r.Read(&p->X, bn256::kG1Size, "X")) return err;
      if (base::Error err = r.Read(&p->Y, bn256::kG1Size, "Y")) return err;
      if (base::Error err = r.Read(&p->v, bn256::kGTSize, "v")) return err;
      return std::shared_ptr<const Params>(std::move(p));
    }
    default:
      return base::Errorf("unrecognized Params type (%d)", h->type);
  }
}

base::Result<std::shared_ptr<const PrivateKey>> UnmarshalPrivateKey(
    const std::shared_ptr<const Params>& params, std::string_view data) {
  base::Result<HeaderView> h = ReadHeader(data);
  if (!h.ok()) return h.error();
  FieldReader r(h->rest);
  // Names both types in the message, and allows for params being null.
  auto incompatible = [&](const PrivateKey& k) {
    return base::Errorf("params type %s incompatible with %s",
                        params ? NameOf(*params) : std::string("<nil>"), NameOf(k));
  };
  switch (h->type) {
    case kTypeBB1PrivateKey: {
      if (h->rest.size() != 2 * bn256::kG2Size) return base::NewError("invalid size");
      auto k = std::make_shared<bb1PrivateKey>();
      if (base::Error err = r.Read(&k->d0, bn256::kG2Size, "d0")) return err;
      if (base::Error err = r.Read(&k->d1, bn256::kG2Size, "d1")) return err;
      // A dynamic_cast of a null pointer gives null, so missing parameters end in the same error
      // as those of the other scheme. The fields are decoded first, so a malformed key is reported
      // before a mismatch.
      auto* p = dynamic_cast<const bb1params*>(params.get());
      if (p == nullptr) return incompatible(*k);
      // The key holds its own copy of the parameters and does not share the caller's object.
      k->params = std::make_shared<const bb1params>(*p);
      return std::shared_ptr<const PrivateKey>(std::move(k));
    }
    case kTypeBB2PrivateKey: {
      if (h->rest.size() != bn256::kScalarSize + bn256::kG2Size) {
        return base::NewError("invalid size");
      }
      auto k = std::make_shared<bb2PrivateKey>();
      // value() cannot fail here: the size check above guarantees 32 bytes, and FromBytes accepts
      // any 32. The scalar has no Unmarshal for FieldReader to call, so it is cut out by hand and
      // a second reader starts at K, 32 bytes further on.
      k->r = bn256::Scalar::FromBytes(h->rest.substr(0, bn256::kScalarSize)).value();
      FieldReader rk(h->rest.substr(bn256::kScalarSize));
      if (base::Error err = rk.Read(&k->K, bn256::kG2Size, "K")) return err;
      auto* p = dynamic_cast<const bb2params*>(params.get());
      if (p == nullptr) return incompatible(*k);
      k->params = std::make_shared<const bb2params>(*p);
      return std::shared_ptr<const PrivateKey>(std::move(k));
    }
    default:
      return base::Errorf("unrecognized private key type (%d)", h->type);
  }
}

}  // namespace x::lib::ibe
