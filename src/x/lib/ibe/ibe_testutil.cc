/*
 * Builds parameters and matching private keys by computing the secret exponents directly modulo n
 * and multiplying the generators by them. Seeds are hashed to scalars, so the same seed gives the
 * same master and keys on each run. TestSetup must come first: TestExtract reads the scheme, the
 * parameters and the secret scalars from its result.
 */
#include "x/lib/ibe/ibe_testutil.h"

#include <gmp.h>
#include <sodium.h>

#include <string>

namespace x::lib::ibe {
namespace {

// Arithmetic modulo n on scalars, through GMP.
class Mod {
 public:
  Mod() {
    mpz_init(n_);
    Import(n_, bn256::Order());
  }
  ~Mod() { mpz_clear(n_); }

  bn256::Scalar Mul(const bn256::Scalar& a, const bn256::Scalar& b) { return Op(a, b, '*'); }
  bn256::Scalar Add(const bn256::Scalar& a, const bn256::Scalar& b) { return Op(a, b, '+'); }
  // Op uses only its first operand for this operator. a must not be zero modulo n, since zero has
  // no inverse.
  bn256::Scalar Inv(const bn256::Scalar& a) { return Op(a, a, '/'); }

 private:
  static void Import(mpz_t x, const std::string& b) {
    // Reads the bytes as one number, most significant byte first.
    mpz_import(x, b.size(), 1, 1, 0, 0, b.data());
  }

  bn256::Scalar Op(const bn256::Scalar& a, const bn256::Scalar& b, char op) {
    mpz_t x, y;
    mpz_inits(x, y, nullptr);
    Import(x, a.Bytes());
    Import(y, b.Bytes());
    if (op == '*') mpz_mul(x, x, y);
    if (op == '+') mpz_add(x, x, y);
    if (op == '/') mpz_invert(x, x, n_);
    mpz_mod(x, x, n_);
    std::string out(64, '\0');
    size_t count = 0;
    // mpz_export drops leading zero bytes, so count may be below 32: 258 gives the two bytes 01
    // 02. Cutting at count keeps the unused tail out of the scalar.
    mpz_export(out.data(), &count, 1, 1, 0, 0, x);
    mpz_clears(x, y, nullptr);
    return bn256::Scalar::FromBytesModOrder(out.substr(0, count));
  }

  mpz_t n_;
};

}  // namespace

bn256::Scalar TestScalar(std::string_view seed) {
  std::string h(crypto_hash_sha512_BYTES, '\0');
  crypto_hash_sha512(reinterpret_cast<uint8_t*>(h.data()),
                     reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  // Reducing 64 bytes, twice a scalar's width, keeps the result close to uniform.
  return bn256::Scalar::FromBytesModOrder(h);
}

TestMaster TestSetup(Scheme scheme, std::string_view seed) {
  Mod mod;
  TestMaster m{scheme, nullptr, TestScalar(std::string(seed) + "/a"),
               TestScalar(std::string(seed) + "/b"), TestScalar(std::string(seed) + "/c")};
  bn256::G1 g = bn256::G1::Generator();
  bn256::G2 gHat = bn256::G2::Generator();
  if (scheme == Scheme::kBB1) {
    auto p = std::make_shared<bb1params>();
    p->g = g;
    p->gHat = gHat;
    p->g1 = g.Mul(m.a);
    p->h = g.Mul(m.c);
    p->g1Hat = gHat.Mul(m.a);
    p->hHat = gHat.Mul(m.c);
    p->v = bn256::Pair(g, gHat).Exp(mod.Mul(m.a, m.b));
    m.params = p;
  } else {
    auto p = std::make_shared<bb2params>();
    p->X = g.Mul(m.a);
    p->Y = g.Mul(m.b);
    p->v = bn256::Pair(g, gHat);
    m.params = p;
  }
  return m;
}

std::shared_ptr<const PrivateKey> TestExtract(const TestMaster& m, std::string_view identity,
                                              std::string_view seed) {
  Mod mod;
  bn256::Scalar hid = HashIdentity(identity);
  bn256::Scalar r = TestScalar(std::string(seed) + "/" + std::string(identity));
  bn256::G2 gHat = bn256::G2::Generator();
  if (m.scheme == Scheme::kBB1) {
    // d0 = (alpha beta + r (hid alpha + delta)) Ghat, d1 = r Ghat.
    auto k = std::make_shared<bb1PrivateKey>();
    k->params = std::static_pointer_cast<const bb1params>(m.params);
    // With B = sG and C1 = s(hid g1 + h), e(B, d0) / e(C1, d1) is v^s, because the r terms cancel.
    bn256::Scalar e = mod.Add(mod.Mul(m.a, m.b), mod.Mul(r, mod.Add(mod.Mul(hid, m.a), m.c)));
    k->d0 = gHat.Mul(e);
    k->d1 = gHat.Mul(r);
    return k;
  }
  // K = (hid + x + r y)^-1 Ghat.
  auto k = std::make_shared<bb2PrivateKey>();
  k->params = std::static_pointer_cast<const bb2params>(m.params);
  k->r = r;
  // Since C1 + rB is s(hid + x + r y)G, pairing it with K gives v^s. The sum being inverted must
  // not be zero modulo n.
  k->K = gHat.Mul(mod.Inv(mod.Add(mod.Add(hid, m.a), mod.Mul(r, m.b))));
  return k;
}

}  // namespace x::lib::ibe
