/*
 * Checks the pairing library from three sides. Its constants and encodings are compared with GMP
 * integers computed here from the curve's formulas, its groups and pairing are tested through
 * algebraic laws, and its bytes are compared with those of a separate Python script. Scalars go in
 * through S, which encodes a GMP integer with Bytes32. Random values come from generators with
 * fixed seeds, so a failing run can be repeated.
 */
#include "x/lib/ibe/bn256/bn256.h"

#include <gmpxx.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "gtest/gtest.h"

namespace x::lib::ibe::bn256 {
namespace {

// The prime and the order are worked out from u by their polynomials, so CurveConstants compares
// the library's values with a calculation, not with copied digits. kU stays first, since the other
// two are initialized from it in order of definition.
const mpz_class kU("6518589491078791937");
const mpz_class kPrime = 36 * kU * kU * kU * kU + 36 * kU * kU * kU + 24 * kU * kU + 6 * kU + 1;
const mpz_class kOrder = 36 * kU * kU * kU * kU + 36 * kU * kU * kU + 18 * kU * kU + 6 * kU + 1;

// mpz_export writes just the significant bytes, so the result is moved to the right end: 0x102
// gives count = 2, which fills bytes 30 and 31. Zero gives count = 0 and leaves 32 zero bytes. x
// must be non-negative and below 2^256, because buf holds 32 bytes.
std::string Bytes32(const mpz_class& x) {
  std::string out(32, '\0');
  size_t count = 0;
  std::string buf(32, '\0');
  mpz_export(buf.data(), &count, 1, 1, 0, 0, x.get_mpz_t());
  out.replace(32 - count, count, buf.data(), count);
  return out;
}

// Two digits make a byte; a lone digit at the end is dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The value is passed on without reduction modulo n, so callers reduce products themselves.
Scalar S(const mpz_class& x) { return Scalar::FromBytes(Bytes32(x)).value(); }

// Five 64-bit words give 320 bits, 64 more than n has, so the remainder is very nearly uniform
// over 0 to n - 1.
mpz_class RandomBelowOrder(std::mt19937_64& rng) {
  mpz_class x = 0;
  for (int i = 0; i < 5; i++) x = (x << 64) + mpz_class(std::to_string(rng()));
  return x % kOrder;
}

std::string Hex(const std::string& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned: as a signed char, a byte such as 0xB0 would be negative and its
  // shift would index before the digits. Here it gives 'b' and '0'.
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(Bn256, CurveConstants) {
  EXPECT_EQ(Prime(), Bytes32(kPrime));
  EXPECT_EQ(Order(), Bytes32(kOrder));
  EXPECT_EQ(kU, mpz_class(1868033) * 1868033 * 1868033);
  // mpz_probab_prime_p returns 0 for a composite, 1 for a probable prime and 2 for a proven one,
  // hence the comparison with 0.
  EXPECT_GT(mpz_probab_prime_p(kPrime.get_mpz_t(), 40), 0);
  EXPECT_GT(mpz_probab_prime_p(kOrder.get_mpz_t(), 40), 0);
  // Embedding degree 12: n divides p^12 - 1 and no p^k - 1 below it.
  for (unsigned k = 1; k <= 12; k++) {
    mpz_class pk;
    mpz_pow_ui(pk.get_mpz_t(), kPrime.get_mpz_t(), k);
    // Comparing with k == 12 tests both directions at once: divisibility must fail for k = 1 to 11
    // and hold at 12.
    EXPECT_EQ((pk - 1) % kOrder == 0, k == 12) << k;
  }
}

TEST(Bn256, GroupOrders) {
  // FromBytes takes n as it is. FromBytesModOrder would turn it into 0, and the multiplications
  // below would then give infinity for a point of any order. As n is prime, infinity here and a
  // generator that is not infinity mean an order of exactly n.
  Scalar n = Scalar::FromBytes(Order()).value();
  EXPECT_TRUE(G1::Generator().Mul(n).IsInfinity());
  EXPECT_TRUE(G2::Generator().Mul(n).IsInfinity());
  EXPECT_FALSE(G1::Generator().IsInfinity());
  EXPECT_FALSE(G2::Generator().IsInfinity());
  // Reduction modulo n of hash values.
  EXPECT_EQ(Scalar::FromBytesModOrder(Order() + std::string(1, '\0')), Scalar());
  // The input above is n with a zero byte appended, that is 256n in 33 bytes, which must reduce to
  // 0. A value already below n, such as 7, must come out unchanged.
  EXPECT_EQ(Scalar::FromBytesModOrder(std::string(1, '\x07')), S(7));
}

TEST(Bn256, GroupArithmetic) {
  G1 g = G1::Generator();
  G2 h = G2::Generator();
  // Adding a point to itself is a case of its own: the chord formula would divide by x - x = 0, so
  // the tangent is needed. The next line has equal x too, but opposite y, and must give infinity.
  EXPECT_EQ(g.Add(g), g.Mul(S(2)));
  EXPECT_EQ(g.Add(g.Neg()), G1());
  EXPECT_EQ(g.Mul(S(3)).Add(g.Mul(S(4))), g.Mul(S(7)));
  EXPECT_EQ(h.Mul(S(3)).Add(h.Mul(S(4))), h.Mul(S(7)));
  EXPECT_EQ(h.Add(h.Neg()), G2());
  EXPECT_EQ(G1().Add(g), g);
  EXPECT_EQ(h.Mul(S(0)), G2());
  // n - 1 is -1 modulo n, so a full-length multiplier has a result known in advance.
  EXPECT_EQ(g.Mul(S(kOrder - 1)), g.Neg());
}

TEST(Bn256, PairingProperties) {
  G1 g = G1::Generator();
  G2 h = G2::Generator();
  GT e = Pair(g, h);
  EXPECT_FALSE(e.IsOne());
  EXPECT_TRUE(e.Exp(Scalar::FromBytes(Order()).value()).IsOne());
  EXPECT_TRUE(Pair(G1(), h).IsOne());
  EXPECT_TRUE(Pair(g, G2()).IsOne());
  // Both pairs contain a point at infinity, one on each side, so the product is 1. In the next
  // line just the second pair does, and the first pairing must come through unchanged.
  EXPECT_EQ(PairProduct(G1(), h, g, G2()), GT());
  EXPECT_EQ(PairProduct(g, h, G1(), h), e);
  EXPECT_EQ(e.Mul(e.Inverse()), GT());

  std::mt19937_64 rng(45);
  for (int i = 0; i < 3; i++) {
    mpz_class a = RandomBelowOrder(rng), b = RandomBelowOrder(rng);
    GT lhs = Pair(g.Mul(S(a)), h.Mul(S(b)));
    // Bilinearity: e(aG, bH) = e(G, H)^(ab). The product ab can have 512 bits, too many for a
    // Scalar; reducing it modulo n changes nothing, since e has order n.
    EXPECT_EQ(lhs, e.Exp(S(a * b % kOrder))) << i;
    EXPECT_EQ(lhs, Pair(g, h).Exp(S(a)).Exp(S(b))) << i;
    G1 p1 = g.Mul(S(a)), p2 = g.Mul(S(b));
    G2 q = h.Mul(S(a + b));
    EXPECT_EQ(Pair(p1.Add(p2), q), Pair(p1, q).Mul(Pair(p2, q))) << i;
    G2 q1 = h.Mul(S(b));
    EXPECT_EQ(Pair(p1, q.Add(q1)), Pair(p1, q).Mul(Pair(p1, q1))) << i;
    // Negating a G1 point inverts its pairing, so one PairProduct yields a quotient of two
    // pairings. bb1PrivateKey::Decrypt relies on this.
    EXPECT_EQ(PairProduct(p1, q, p2.Neg(), q1), Pair(p1, q).Mul(Pair(p2, q1).Inverse())) << i;
  }
}

TEST(Bn256, EncodingsRoundTrip) {
  std::mt19937_64 rng(7);
  mpz_class k = RandomBelowOrder(rng);
  G1 p = G1::Generator().Mul(S(k));
  G2 q = G2::Generator().Mul(S(k));
  GT t = Pair(p, q);
  EXPECT_EQ(G1::Unmarshal(p.Marshal()).value(), p);
  EXPECT_EQ(G2::Unmarshal(q.Marshal()).value(), q);
  EXPECT_EQ(GT::Unmarshal(t.Marshal()).value(), t);
  EXPECT_EQ(G1().Marshal(), std::string(64, '\0'));
  EXPECT_EQ(G2().Marshal(), std::string(128, '\0'));
  EXPECT_TRUE(G1::Unmarshal(std::string(64, '\0')).value().IsInfinity());
  EXPECT_TRUE(G2::Unmarshal(std::string(128, '\0')).value().IsInfinity());
  // G = (1, -2).
  EXPECT_EQ(G1::Generator().Marshal(), Bytes32(1) + Bytes32(kPrime - 2));
  // 33 bytes are refused by their length, while the two bytes 01 02 below are padded on the left
  // to 0x102.
  EXPECT_EQ(Scalar::FromBytes(std::string(33, '\x01')).ok(), false);
  EXPECT_EQ(Scalar::FromBytes("\x01\x02").value().Bytes(), Bytes32(0x102));
}

TEST(Bn256, DecodingRefuses) {
  std::string g1 = G1::Generator().Marshal();
  std::string g2 = G2::Generator().Marshal();
  // x = 1 + p encodes the same residue as the generator's x, but is refused.
  std::string g1_x_plus_p = Bytes32(kPrime + 1) + g1.substr(32);
  std::string g1_x_is_p = Bytes32(kPrime) + g1.substr(32);
  // With x = 1 the curve needs y^2 = 1 + 3 = 4, but y = 3 gives 9.
  std::string g1_off = g1.substr(0, 32) + Bytes32(3);
  // An Fp2 element is written b || a, so the last 32 bytes, from offset 96, are the a part of y.
  // The next line flips the lowest bit of that same part.
  std::string g2_coord = g2.substr(0, 96) + Bytes32(kPrime);
  std::string g2_off = g2.substr(0, 127) + std::string(1, g2[127] ^ 1);
  // (1, y) with y^2 = 1 + 3/xi lies on the twist but not in the subgroup:
  // the point the generator is derived from, before the cofactor.
  std::string twist_point = Unhex(
      "0000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000001"
      "01cebc2f299b768c6613891501ecb16bd9ed74e71989fb2ec169160400cbe410"
      "84b0ba39d2b38af0a0406cf48824b6526f5f327f5ee7242a733fa6828400bf39");
  std::string gt = Pair(G1::Generator(), G2::Generator()).Marshal();
  // 352 is 384 - 32, so the last of the twelve coordinates is replaced.
  std::string gt_coord = gt.substr(0, 352) + Bytes32(kPrime);

  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"g1 x equal to p", G1::Unmarshal(g1_x_is_p).ok()},
      {"g1 x above p", G1::Unmarshal(g1_x_plus_p).ok()},
      {"g1 off the curve", G1::Unmarshal(g1_off).ok()},
      {"g1 short", G1::Unmarshal(g1.substr(1)).ok()},
      {"g2 coordinate equal to p", G2::Unmarshal(g2_coord).ok()},
      {"g2 off the twist", G2::Unmarshal(g2_off).ok()},
      {"g2 long", G2::Unmarshal(g2 + "x").ok()},
      {"g2 outside the subgroup", G2::Unmarshal(twist_point).ok()},
      {"gt coordinate equal to p", GT::Unmarshal(gt_coord).ok()},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.name;
  // The loop above would also pass if this point were refused for another reason. The message
  // shows that it got past the curve check and failed on the subgroup.
  EXPECT_EQ(G2::Unmarshal(twist_point).error().ToString(),
            "bn256: point not in the group of order n");
}

// Runs the check script and returns its lines; none when it fails.
std::vector<std::string> RunCheckScript(const std::string& a, const std::string& b) {
  std::string script = std::string(TS_SOURCE_DIR) + "/src/x/lib/ibe/bn256/pairing_check.py";
  base::testing::ChildResult r = base::testing::RunChild("/usr/bin/python3", {script, a, b});
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A script
  // killed by a signal also yields no lines, which the caller's size check reports.
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) return {};
  return r.lines;
}

TEST(Bn256, AgreesWithIndependentScript) {
  // Both numbers have 65 digits and lie below n, which has 77, so the % kOrder further down leaves
  // them unchanged.
  const mpz_class a("31415926535897932384626433832795028841971693993751058209749445923");
  const mpz_class b("27182818284590452353602874713526624977572470936999595749669676277");
  std::vector<std::string> lines = RunCheckScript(a.get_str(), b.get_str());
  // ASSERT, not EXPECT: it ends the test here when the script failed, before lines[0] to lines[2]
  // are read from an empty vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Hex(G2::Generator().Marshal()));
  EXPECT_EQ(lines[1], Hex(Pair(G1::Generator(), G2::Generator()).Marshal()));
  EXPECT_EQ(
      lines[2],
      Hex(Pair(G1::Generator().Mul(S(a % kOrder)), G2::Generator().Mul(S(b % kOrder))).Marshal()));
}

}  // namespace
}  // namespace x::lib::ibe::bn256
