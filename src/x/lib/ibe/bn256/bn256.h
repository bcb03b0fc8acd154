// A bilinear pairing on a 256-bit Barreto-Naehrig curve, written on GMP's
// low-level (mpn) functions: the groups G1, G2 and GT, their encodings, and
// the optimal ate pairing e: G1 x G2 -> GT.
//
// The curve. With u = 1868033^3 = 6518589491078791937,
//   p = 36u^4 + 36u^3 + 24u^2 + 6u + 1   (the field's prime, 256 bits),
//   n = 36u^4 + 36u^3 + 18u^2 + 6u + 1   (the group order, 256 bits),
// both prime, and the embedding degree is 12. G1 is E(Fp): y^2 = x^3 + 3,
// of order n, with generator G = (1, -2).
//
// The tower of fields:
//   Fp2  = Fp[i]  / (i^2 + 1)       (p = 3 mod 4)
//   Fp6  = Fp2[v] / (v^3 - xi)      xi = i + 3, neither a square nor a cube
//   Fp12 = Fp6[w] / (w^2 - v)
// G2 is the subgroup of order n of the sextic twist E'(Fp2):
// y^2 = x^3 + 3/xi, which has n * (2p - n) points; (x, y) on E' corresponds
// to (x w^2, y w^3) on E(Fp12). Its generator Ghat is derived: take x = 1,
// the square root y of 1 + 3/xi whose encoding is the smaller, and multiply
// (1, y) by the cofactor 2p - n. GT is the subgroup of order n of Fp12^*.
//
// The pairing is the optimal ate pairing: the Miller function of 6u + 2 at
// Q, times the lines through [6u+2]Q and pi(Q), and then through
// [6u+2]Q + pi(Q) and -pi^2(Q), raised to (p^12 - 1) / n.
//
// Encodings, every coordinate 32 bytes big-endian:
//   G1 (64 bytes): x || y; all zero bytes is the point at infinity.
//   G2 (128 bytes): x || y, each element a + b i of Fp2 written b || a;
//     all zero bytes is the point at infinity.
//   GT (384 bytes): c0 + c1 w written c1 || c0, an element of Fp6
//     d0 + d1 v + d2 v^2 written d2 || d1 || d0, each Fp2 element as in G2.
// Decoding refuses a coordinate that is not below p, a point that is not on
// its curve, and a G2 point outside the subgroup of order n. A GT element
// is only checked for its coordinates.
//
// pairing_check.py beside this file computes the same pairing a second,
// independent way; the tests compare its bytes with these.
//
// Values are immutable and may be shared by any number of threads. The
// arithmetic does not run in constant time.
#ifndef X_LIB_IBE_BN256_BN256_H_
#define X_LIB_IBE_BN256_BN256_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace x::lib::ibe::bn256 {

namespace internal {
// An element of Fp in Montgomery form (times 2^256 mod p), 4 limbs, least
// significant first, always below p.
struct Fp {
  uint64_t v[4];
};
// a0 + a1 i.
struct Fp2 {
  Fp a0, a1;
};
// c0 + c1 v + c2 v^2.
struct Fp6 {
  Fp2 c0, c1, c2;
};
// c0 + c1 w.
struct Fp12 {
  Fp6 c0, c1;
};
}  // namespace internal

inline constexpr size_t kG1Size = 64;
inline constexpr size_t kG2Size = 128;
inline constexpr size_t kGTSize = 384;
inline constexpr size_t kScalarSize = 32;

class G1;
class G2;
class GT;
GT Pair(const G1& p, const G2& q);
GT PairProduct(const G1& p1, const G2& q1, const G1& p2, const G2& q2);

// The group order n, 32 bytes big-endian.
std::string Order();
// The field's prime p, 32 bytes big-endian.
std::string Prime();

// A non-negative integer below 2^256, used as a multiplier of points and
// an exponent in GT.
class Scalar {
 public:
  Scalar() = default;
  // Big-endian bytes, at most 32 (fewer are padded on the left).
  static base::Result<Scalar> FromBytes(std::string_view big_endian);
  // Big-endian bytes of any length, reduced modulo n.
  static Scalar FromBytesModOrder(std::string_view big_endian);
  // 32 bytes big-endian.
  std::string Bytes() const;
  const uint64_t* limbs() const { return limbs_; }

  friend bool operator==(const Scalar& a, const Scalar& b);

 private:
  uint64_t limbs_[4] = {0, 0, 0, 0};
};

class G1 {
 public:
  // The point at infinity.
  G1();
  static G1 Generator();
  static base::Result<G1> Unmarshal(std::string_view bytes);
  std::string Marshal() const;
  bool IsInfinity() const { return inf_; }
  G1 Add(const G1& other) const;
  G1 Neg() const;
  G1 Mul(const Scalar& k) const;

  friend bool operator==(const G1& a, const G1& b);

 private:
  friend GT Pair(const G1& p, const G2& q);
  friend GT PairProduct(const G1& p1, const G2& q1, const G1& p2, const G2& q2);
  internal::Fp x_, y_;  // affine, meaningless at infinity
  bool inf_;
};

class G2 {
 public:
  // The point at infinity.
  G2();
  static G2 Generator();
  static base::Result<G2> Unmarshal(std::string_view bytes);
  std::string Marshal() const;
  bool IsInfinity() const { return inf_; }
  G2 Add(const G2& other) const;
  G2 Neg() const;
  G2 Mul(const Scalar& k) const;

  friend bool operator==(const G2& a, const G2& b);

 private:
  friend GT Pair(const G1& p, const G2& q);
  friend GT PairProduct(const G1& p1, const G2& q1, const G1& p2, const G2& q2);
  internal::Fp2 x_, y_;  // affine, meaningless at infinity
  bool inf_;
};

class GT {
 public:
  // The identity.
  GT();
  static base::Result<GT> Unmarshal(std::string_view bytes);
  std::string Marshal() const;
  GT Mul(const GT& other) const;
  GT Inverse() const;
  GT Exp(const Scalar& k) const;
  bool IsOne() const;

  friend bool operator==(const GT& a, const GT& b);

 private:
  friend GT Pair(const G1& p, const G2& q);
  friend GT PairProduct(const G1& p1, const G2& q1, const G1& p2, const G2& q2);
  internal::Fp12 f_;
};

// The optimal ate pairing; 1 when either point is at infinity.
GT Pair(const G1& p, const G2& q);
// e(p1, q1) * e(p2, q2), sharing one final power.
GT PairProduct(const G1& p1, const G2& q1, const G1& p2, const G2& q2);

}  // namespace x::lib::ibe::bn256

#endif  // X_LIB_IBE_BN256_BN256_H_
