#include "x/lib/ibe/bn256/bn256.h"

#include <gmp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>
#include <vector>

#include "base/error.h"

namespace x::lib::ibe::bn256 {

static_assert(sizeof(mp_limb_t) == 8 && GMP_NUMB_BITS == 64, "64-bit limbs without nails");

namespace internal {
namespace {

// p, n and the Montgomery constants (R = 2^256), least significant limb
// first. The tests recompute them from u.
constexpr mp_limb_t kP[4] = {0x185cac6c5e089667ULL, 0xee5b88d120b5b59eULL, 0xaa6fecb86184dc21ULL,
                             0x8fb501e34aa387f9ULL};
constexpr mp_limb_t kN[4] = {0x1a2ef45b57ac7261ULL, 0x2e8d8e12f82b3924ULL, 0xaa6fecb86184dc21ULL,
                             0x8fb501e34aa387f9ULL};
constexpr mp_limb_t kR1[4] = {0xe7a35393a1f76999ULL, 0x11a4772edf4a4a61ULL, 0x559013479e7b23deULL,
                              0x704afe1cb55c7806ULL};
constexpr mp_limb_t kR2[4] = {0x9c21c3ff7e444f56ULL, 0x409ed151b2efb0c2ULL, 0x0c6dc37b80fb1651ULL,
                              0x7c36e0e62c2380b7ULL};
constexpr mp_limb_t kR3[4] = {0x2af2dfb9324a5bb8ULL, 0x388f899054f538a4ULL, 0xdf2ff66396b107a7ULL,
                              0x24ebbbb3a2529292ULL};
// -p^-1 mod 2^64.
constexpr mp_limb_t kPInv = 0x2387f9007f17daa9ULL;
// u and 6u + 2 (67 bits: two limbs).
constexpr uint64_t kU = 6518589491078791937ULL;
constexpr mp_limb_t kSixUPlus2[2] = {0x1ec817a18a131208ULL, 0x2ULL};

// The generator of G2, derived as the header says, in its encoding.
constexpr char kG2GeneratorHex[] =
    "53d724f1c59079a22f070137821c90d70191d352732f57def4d6bb8579b679e6"
    "0ce829a672df48d3a516691a43ef613c6dbaf14003208873a0613d925badb0ff"
    "0547a6eed920bc80f1c34583ce04e0f47b5de86f035938073a15a3b6e293d2ae"
    "39e1aa1e23a440dd1b748a24e292b9193bfd949d1185a440660432cf55779a16";

// ---- Fp ----

inline const mp_limb_t* L(const Fp& a) { return reinterpret_cast<const mp_limb_t*>(a.v); }

inline Fp FpRaw(const mp_limb_t* l) {
  Fp r;
  std::memcpy(r.v, l, sizeof r.v);
  return r;
}

using u128 = unsigned __int128;

// Add and subtract with carry, one limb at a time. The values stay in
// registers: arrays written limb by limb and read back as vectors stall on
// store forwarding, which cost more than the arithmetic.
#if defined(__x86_64__)
inline uint64_t AddC(uint64_t a, uint64_t b, unsigned char& c) {
  unsigned long long r;
  c = _addcarry_u64(c, a, b, &r);
  return r;
}
inline uint64_t SubB(uint64_t a, uint64_t b, unsigned char& c) {
  unsigned long long r;
  c = _subborrow_u64(c, a, b, &r);
  return r;
}
#else
inline uint64_t AddC(uint64_t a, uint64_t b, unsigned char& c) {
  u128 x = static_cast<u128>(a) + b + c;
  c = static_cast<unsigned char>(x >> 64);
  return static_cast<uint64_t>(x);
}
inline uint64_t SubB(uint64_t a, uint64_t b, unsigned char& c) {
  u128 x = static_cast<u128>(a) - b - c;
  c = static_cast<unsigned char>((x >> 64) & 1);
  return static_cast<uint64_t>(x);
}
#endif

// r0..r3 (with the carry bit top above them) less p when that is at least
// p. Without branches: which way it goes depends on the data, and a
// mispredicted branch costs more than the arithmetic.
inline Fp ReduceOnce(uint64_t r0, uint64_t r1, uint64_t r2, uint64_t r3, uint64_t top) {
  unsigned char b = 0;
  uint64_t d0 = SubB(r0, kP[0], b);
  uint64_t d1 = SubB(r1, kP[1], b);
  uint64_t d2 = SubB(r2, kP[2], b);
  uint64_t d3 = SubB(r3, kP[3], b);
  // Keep the difference unless it borrowed past the top.
  bool keep = (top | (b ^ 1)) != 0;
  return Fp{{keep ? d0 : r0, keep ? d1 : r1, keep ? d2 : r2, keep ? d3 : r3}};
}

inline Fp Add(const Fp& a, const Fp& b) {
  unsigned char c = 0;
  uint64_t r0 = AddC(a.v[0], b.v[0], c);
  uint64_t r1 = AddC(a.v[1], b.v[1], c);
  uint64_t r2 = AddC(a.v[2], b.v[2], c);
  uint64_t r3 = AddC(a.v[3], b.v[3], c);
  return ReduceOnce(r0, r1, r2, r3, c);
}

inline Fp Sub(const Fp& a, const Fp& b) {
  unsigned char c = 0;
  uint64_t r0 = SubB(a.v[0], b.v[0], c);
  uint64_t r1 = SubB(a.v[1], b.v[1], c);
  uint64_t r2 = SubB(a.v[2], b.v[2], c);
  uint64_t r3 = SubB(a.v[3], b.v[3], c);
  // Add p back when it borrowed.
  uint64_t mask = 0 - static_cast<uint64_t>(c);
  c = 0;
  r0 = AddC(r0, kP[0] & mask, c);
  r1 = AddC(r1, kP[1] & mask, c);
  r2 = AddC(r2, kP[2] & mask, c);
  r3 = AddC(r3, kP[3] & mask, c);
  return Fp{{r0, r1, r2, r3}};
}

inline bool IsZero(const Fp& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
inline bool Eq(const Fp& a, const Fp& b) { return std::memcmp(a.v, b.v, sizeof a.v) == 0; }

inline Fp Neg(const Fp& a) {
  if (IsZero(a)) return a;
  unsigned char c = 0;
  uint64_t r0 = SubB(kP[0], a.v[0], c);
  uint64_t r1 = SubB(kP[1], a.v[1], c);
  uint64_t r2 = SubB(kP[2], a.v[2], c);
  uint64_t r3 = SubB(kP[3], a.v[3], c);
  return Fp{{r0, r1, r2, r3}};
}

// One multiply-accumulate: lo + a b + c, its low word returned and its high
// word left in c.
inline uint64_t MulAdd(uint64_t a, uint64_t b, uint64_t lo, uint64_t& c) {
  u128 x = static_cast<u128>(a) * b + lo + c;
  c = static_cast<uint64_t>(x >> 64);
  return static_cast<uint64_t>(x);
}

// Montgomery multiplication, word by word (coarsely integrated operand
// scanning, unrolled so that the accumulator stays in registers):
// a b / 2^256 mod p, for a, b below p.
inline Fp Mul(const Fp& a, const Fp& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  for (int i = 0; i < 4; i++) {
    const uint64_t bi = b.v[i];
    uint64_t c = 0;
    t0 = MulAdd(a0, bi, t0, c);
    t1 = MulAdd(a1, bi, t1, c);
    t2 = MulAdd(a2, bi, t2, c);
    t3 = MulAdd(a3, bi, t3, c);
    unsigned char k = 0;
    t4 = AddC(t4, c, k);
    uint64_t t5 = k;
    const uint64_t m = t0 * kPInv;
    c = 0;
    MulAdd(m, kP[0], t0, c);
    t0 = MulAdd(m, kP[1], t1, c);
    t1 = MulAdd(m, kP[2], t2, c);
    t2 = MulAdd(m, kP[3], t3, c);
    k = 0;
    t3 = AddC(t4, c, k);
    t4 = t5 + k;
  }
  return ReduceOnce(t0, t1, t2, t3, t4);
}

inline Fp Sqr(const Fp& a) { return Mul(a, a); }

// Montgomery reduction of a value below 2^256: a / 2^256 mod p.
inline Fp Redc(const Fp& a) {
  Fp one{{1, 0, 0, 0}};
  return Mul(a, one);
}

inline Fp Dbl(const Fp& a) { return Add(a, a); }

Fp FpZero() { return Fp{{0, 0, 0, 0}}; }
Fp FpOne() { return FpRaw(kR1); }

Fp FpFromCanonical(const mp_limb_t* l) { return Mul(FpRaw(l), FpRaw(kR2)); }

Fp FpFromUint(uint64_t x) {
  mp_limb_t l[4] = {x, 0, 0, 0};
  return FpFromCanonical(l);
}

void FpToCanonical(const Fp& a, mp_limb_t out[4]) {
  Fp r = Redc(a);
  std::memcpy(out, r.v, sizeof r.v);
}

Fp Inv(const Fp& a) {
  if (IsZero(a)) return a;
  // (aR)^-1 by GMP, then times R^3 and reduced: a^-1 R.
  mpz_t x, m;
  mpz_init(x);
  mpz_roinit_n(m, kP, 4);
  mpz_t in;
  mpz_roinit_n(in, L(a), 4);
  mpz_invert(x, in, m);
  mp_limb_t l[4] = {0, 0, 0, 0};
  mpz_export(l, nullptr, -1, sizeof(mp_limb_t), 0, 0, x);
  mpz_clear(x);
  return Mul(FpRaw(l), FpRaw(kR3));
}

// 32 bytes big-endian of the canonical value.
void FpPut(const Fp& a, uint8_t* out) {
  mp_limb_t l[4];
  FpToCanonical(a, l);
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 8; j++) out[i * 8 + j] = static_cast<uint8_t>(l[3 - i] >> (56 - 8 * j));
  }
}

// False when the value is not below p.
bool FpGet(const uint8_t* in, Fp* out) {
  mp_limb_t l[4];
  for (int i = 0; i < 4; i++) {
    uint64_t w = 0;
    for (int j = 0; j < 8; j++) w = (w << 8) | in[i * 8 + j];
    l[3 - i] = w;
  }
  if (mpn_cmp(l, kP, 4) >= 0) return false;
  *out = FpFromCanonical(l);
  return true;
}

// ---- Fp2 ----

inline Fp2 Add(const Fp2& a, const Fp2& b) { return {Add(a.a0, b.a0), Add(a.a1, b.a1)}; }
inline Fp2 Sub(const Fp2& a, const Fp2& b) { return {Sub(a.a0, b.a0), Sub(a.a1, b.a1)}; }
inline Fp2 Neg(const Fp2& a) { return {Neg(a.a0), Neg(a.a1)}; }
inline Fp2 Dbl(const Fp2& a) { return Add(a, a); }
inline bool IsZero(const Fp2& a) { return IsZero(a.a0) && IsZero(a.a1); }
inline bool Eq(const Fp2& a, const Fp2& b) { return Eq(a.a0, b.a0) && Eq(a.a1, b.a1); }
inline Fp2 Conj(const Fp2& a) { return {a.a0, Neg(a.a1)}; }
inline Fp2 MulFp(const Fp2& a, const Fp& b) { return {Mul(a.a0, b), Mul(a.a1, b)}; }

inline Fp2 Mul(const Fp2& a, const Fp2& b) {
  Fp t0 = Mul(a.a0, b.a0);
  Fp t1 = Mul(a.a1, b.a1);
  Fp m = Mul(Add(a.a0, a.a1), Add(b.a0, b.a1));
  return {Sub(t0, t1), Sub(Sub(m, t0), t1)};
}

inline Fp2 Sqr(const Fp2& a) {
  Fp m = Mul(a.a0, a.a1);
  return {Mul(Add(a.a0, a.a1), Sub(a.a0, a.a1)), Dbl(m)};
}

// Times xi = i + 3: (a0 + a1 i)(3 + i) = (3a0 - a1) + (a0 + 3a1) i.
inline Fp2 MulXi(const Fp2& a) {
  Fp a0x3 = Add(Dbl(a.a0), a.a0);
  Fp a1x3 = Add(Dbl(a.a1), a.a1);
  return {Sub(a0x3, a.a1), Add(a.a0, a1x3)};
}

Fp2 Inv(const Fp2& a) {
  Fp t = Inv(Add(Sqr(a.a0), Sqr(a.a1)));
  return {Mul(a.a0, t), Neg(Mul(a.a1, t))};
}

Fp2 Fp2Zero() { return {FpZero(), FpZero()}; }
Fp2 Fp2One() { return {FpOne(), FpZero()}; }

Fp2 Pow(const Fp2& a, const mpz_t e) {
  Fp2 r = Fp2One();
  for (long i = static_cast<long>(mpz_sizeinbase(e, 2)) - 1; i >= 0; i--) {
    r = Sqr(r);
    if (mpz_tstbit(e, i)) r = Mul(r, a);
  }
  return r;
}

void Fp2Put(const Fp2& a, uint8_t* out) {
  FpPut(a.a1, out);
  FpPut(a.a0, out + 32);
}

bool Fp2Get(const uint8_t* in, Fp2* out) { return FpGet(in, &out->a1) && FpGet(in + 32, &out->a0); }

// ---- Fp6 ----

inline Fp6 Add(const Fp6& a, const Fp6& b) {
  return {Add(a.c0, b.c0), Add(a.c1, b.c1), Add(a.c2, b.c2)};
}
inline Fp6 Sub(const Fp6& a, const Fp6& b) {
  return {Sub(a.c0, b.c0), Sub(a.c1, b.c1), Sub(a.c2, b.c2)};
}
inline Fp6 Neg(const Fp6& a) { return {Neg(a.c0), Neg(a.c1), Neg(a.c2)}; }
inline bool Eq(const Fp6& a, const Fp6& b) {
  return Eq(a.c0, b.c0) && Eq(a.c1, b.c1) && Eq(a.c2, b.c2);
}
// Times v: v^3 = xi.
inline Fp6 MulV(const Fp6& a) { return {MulXi(a.c2), a.c0, a.c1}; }

Fp6 Mul(const Fp6& a, const Fp6& b) {
  Fp2 t0 = Mul(a.c0, b.c0);
  Fp2 t1 = Mul(a.c1, b.c1);
  Fp2 t2 = Mul(a.c2, b.c2);
  Fp2 c0 = Add(MulXi(Sub(Sub(Mul(Add(a.c1, a.c2), Add(b.c1, b.c2)), t1), t2)), t0);
  Fp2 c1 = Add(Sub(Sub(Mul(Add(a.c0, a.c1), Add(b.c0, b.c1)), t0), t1), MulXi(t2));
  Fp2 c2 = Add(Sub(Sub(Mul(Add(a.c0, a.c2), Add(b.c0, b.c2)), t0), t2), t1);
  return {c0, c1, c2};
}

Fp6 Inv(const Fp6& a) {
  Fp2 A = Sub(Sqr(a.c0), MulXi(Mul(a.c1, a.c2)));
  Fp2 B = Sub(MulXi(Sqr(a.c2)), Mul(a.c0, a.c1));
  Fp2 C = Sub(Sqr(a.c1), Mul(a.c0, a.c2));
  Fp2 F = Add(Mul(a.c0, A), MulXi(Add(Mul(a.c2, B), Mul(a.c1, C))));
  Fp2 Fi = Inv(F);
  return {Mul(A, Fi), Mul(B, Fi), Mul(C, Fi)};
}

// ---- Fp12 ----

inline Fp12 Mul(const Fp12& a, const Fp12& b) {
  Fp6 t0 = Mul(a.c0, b.c0);
  Fp6 t1 = Mul(a.c1, b.c1);
  Fp6 c1 = Sub(Sub(Mul(Add(a.c0, a.c1), Add(b.c0, b.c1)), t0), t1);
  return {Add(t0, MulV(t1)), c1};
}

inline Fp12 Sqr(const Fp12& a) {
  // (c0 + c1 w)^2 = (c0^2 + c1^2 v) + 2 c0 c1 w, with
  // c0^2 + c1^2 v = (c0 + c1)(c0 + c1 v) - c0 c1 - c0 c1 v.
  Fp6 m = Mul(a.c0, a.c1);
  Fp6 t = Mul(Add(a.c0, a.c1), Add(a.c0, MulV(a.c1)));
  return {Sub(Sub(t, m), MulV(m)), Add(m, m)};
}

inline Fp12 Conj(const Fp12& a) { return {a.c0, Neg(a.c1)}; }
inline bool Eq(const Fp12& a, const Fp12& b) { return Eq(a.c0, b.c0) && Eq(a.c1, b.c1); }

Fp12 Inv(const Fp12& a) {
  Fp6 d = Inv(Sub(Mul(a.c0, a.c0), MulV(Mul(a.c1, a.c1))));
  return {Mul(a.c0, d), Neg(Mul(a.c1, d))};
}

Fp12 Fp12One() {
  Fp12 r{};
  r.c0.c0 = Fp2One();
  return r;
}

// Constants of the Frobenius maps: gamma1[k] = xi^(k(p-1)/6) and
// gamma2[k] = xi^(k(p^2-1)/6), for the coefficient of w^k.
struct FrobeniusConstants {
  Fp2 gamma1[6];
  Fp2 gamma2[6];
};

const FrobeniusConstants& Frob() {
  static const FrobeniusConstants* c = [] {
    auto* k = new FrobeniusConstants;
    mpz_t p, e;
    mpz_init(e);
    mpz_roinit_n(p, kP, 4);
    mpz_sub_ui(e, p, 1);
    mpz_divexact_ui(e, e, 6);
    Fp2 xi{FpFromUint(3), FpOne()};
    Fp2 g = Pow(xi, e);
    mpz_clear(e);
    Fp2 acc = Fp2One();
    for (int i = 0; i < 6; i++) {
      k->gamma1[i] = acc;
      k->gamma2[i] = Mul(acc, Conj(acc));
      acc = Mul(acc, g);
    }
    return k;
  }();
  return *c;
}

// The coefficient of w^k: w^0, w^2, w^4 are c0's, w^1, w^3, w^5 c1's.
inline Fp2* Coef(Fp12& a, int k) {
  Fp6& h = (k & 1) ? a.c1 : a.c0;
  return k / 2 == 0 ? &h.c0 : k / 2 == 1 ? &h.c1 : &h.c2;
}

// a^p: each coefficient conjugated and multiplied by w^(k(p-1)).
Fp12 FrobeniusP(const Fp12& a) {
  Fp12 r = a;
  for (int k = 0; k < 6; k++) *Coef(r, k) = Mul(Conj(*Coef(r, k)), Frob().gamma1[k]);
  return r;
}

Fp12 FrobeniusP2(const Fp12& a) {
  Fp12 r = a;
  for (int k = 0; k < 6; k++) *Coef(r, k) = Mul(*Coef(r, k), Frob().gamma2[k]);
  return r;
}

// a^k in the group given by one, mul and sqr, over the bits of k (count
// limbs) four at a time.
template <typename T, typename MulFn, typename SqrFn>
T WindowedPow(const T& one, const T& a, const mp_limb_t* k, int count, MulFn mul, SqrFn sqr) {
  T table[16];
  table[0] = one;
  table[1] = a;
  for (int i = 2; i < 16; i++) table[i] = mul(table[i - 1], a);
  T r = one;
  bool started = false;
  for (int i = count * 16 - 1; i >= 0; i--) {
    int nibble = static_cast<int>((k[i / 16] >> (4 * (i % 16))) & 15);
    if (started) r = sqr(sqr(sqr(sqr(r))));
    if (nibble != 0) {
      r = started ? mul(r, table[nibble]) : table[nibble];
      started = true;
    }
  }
  return r;
}

Fp12 Pow(const Fp12& a, const mp_limb_t* k, int count) {
  return WindowedPow(
      Fp12One(), a, k, count, [](const Fp12& x, const Fp12& y) { return Mul(x, y); },
      [](const Fp12& x) { return Sqr(x); });
}

void Fp12Put(const Fp12& a, uint8_t* out) {
  const Fp2* order[6] = {&a.c1.c2, &a.c1.c1, &a.c1.c0, &a.c0.c2, &a.c0.c1, &a.c0.c0};
  for (int i = 0; i < 6; i++) Fp2Put(*order[i], out + 64 * i);
}

bool Fp12Get(const uint8_t* in, Fp12* a) {
  Fp2* order[6] = {&a->c1.c2, &a->c1.c1, &a->c1.c0, &a->c0.c2, &a->c0.c1, &a->c0.c0};
  for (int i = 0; i < 6; i++) {
    if (!Fp2Get(in + 64 * i, order[i])) return false;
  }
  return true;
}

// ---- Points in Jacobian coordinates, over Fp (G1) or Fp2 (G2) ----

template <typename F>
struct Jacobian {
  F x, y, z;  // (x/z^2, y/z^3); z = 0 at infinity
};

template <typename F>
Jacobian<F> Double(const Jacobian<F>& p) {
  if (IsZero(p.z)) return p;
  F a = Sqr(p.x);
  F b = Sqr(p.y);
  F c = Sqr(b);
  F d = Dbl(Sub(Sub(Sqr(Add(p.x, b)), a), c));
  F e = Add(Dbl(a), a);
  F f = Sqr(e);
  Jacobian<F> r;
  r.x = Sub(f, Dbl(d));
  F c8 = Dbl(Dbl(Dbl(c)));
  r.y = Sub(Mul(e, Sub(d, r.x)), c8);
  r.z = Dbl(Mul(p.y, p.z));
  return r;
}

template <typename F>
Jacobian<F> AddPoints(const Jacobian<F>& p, const Jacobian<F>& q) {
  if (IsZero(p.z)) return q;
  if (IsZero(q.z)) return p;
  F z1z1 = Sqr(p.z);
  F z2z2 = Sqr(q.z);
  F u1 = Mul(p.x, z2z2);
  F u2 = Mul(q.x, z1z1);
  F s1 = Mul(Mul(p.y, q.z), z2z2);
  F s2 = Mul(Mul(q.y, p.z), z1z1);
  F h = Sub(u2, u1);
  F r = Sub(s2, s1);
  if (IsZero(h)) {
    if (IsZero(r)) return Double(p);
    Jacobian<F> inf = p;
    inf.z = Sub(p.z, p.z);
    return inf;
  }
  F h2 = Sqr(h);
  F h3 = Mul(h, h2);
  F u1h2 = Mul(u1, h2);
  Jacobian<F> out;
  out.x = Sub(Sub(Sqr(r), h3), Dbl(u1h2));
  out.y = Sub(Mul(r, Sub(u1h2, out.x)), Mul(s1, h3));
  out.z = Mul(Mul(p.z, q.z), h);
  return out;
}

template <typename F>
Jacobian<F> ScalarMul(const Jacobian<F>& p, const mp_limb_t* k, int count) {
  Jacobian<F> inf = p;
  inf.z = Sub(p.z, p.z);
  return WindowedPow(
      inf, p, k, count, [](const Jacobian<F>& a, const Jacobian<F>& b) { return AddPoints(a, b); },
      [](const Jacobian<F>& a) { return Double(a); });
}

// To affine; false at infinity.
template <typename F>
bool ToAffine(const Jacobian<F>& p, F* x, F* y) {
  if (IsZero(p.z)) return false;
  F zi = Inv(p.z);
  F zi2 = Sqr(zi);
  *x = Mul(p.x, zi2);
  *y = Mul(p.y, Mul(zi2, zi));
  return true;
}

// b of the twist, 3/xi.
const Fp2& TwistB() {
  static const Fp2 b = Mul(Fp2{FpFromUint(3), FpZero()}, Inv(Fp2{FpFromUint(3), FpOne()}));
  return b;
}

bool OnCurve(const Fp& x, const Fp& y) { return Eq(Sqr(y), Add(Mul(Sqr(x), x), FpFromUint(3))); }

bool OnTwist(const Fp2& x, const Fp2& y) { return Eq(Sqr(y), Add(Mul(Sqr(x), x), TwistB())); }

// ---- The pairing ----

inline Fp2 Triple(const Fp2& a) { return Add(Dbl(a), a); }

// a (b0 + b1 v), for the sparse factors of the lines.
Fp6 MulBy01(const Fp6& a, const Fp2& b0, const Fp2& b1) {
  Fp2 t0 = Mul(a.c0, b0);
  Fp2 t1 = Mul(a.c1, b1);
  Fp2 mid = Sub(Sub(Mul(Add(a.c0, a.c1), Add(b0, b1)), t0), t1);
  return {Add(t0, MulXi(Mul(a.c2, b1))), mid, Add(t1, Mul(a.c2, b0))};
}

Fp6 MulByFp2(const Fp6& a, const Fp2& b) { return {Mul(a.c0, b), Mul(a.c1, b), Mul(a.c2, b)}; }

// f times a line untwisted and evaluated at P, c + (b0 + b1 v) w. The line
// of slope lam through the twist point (xt, yt) is yp + (b0 + b1 v) w with
// b0 = -lam xp and b1 = lam xt - yt; the steps below give it times a factor
// in Fp2, which the final power removes, so that no step inverts.
Fp12 MulLine(const Fp12& f, const Fp2& c, const Fp2& b0, const Fp2& b1) {
  // (f0 + f1 w)(c + B w) = (f0 c + f1 B v) + (f0 B + f1 c) w, the second
  // coefficient by Karatsuba: (f0 + f1)(c + B) - f0 c - f1 B.
  Fp6 t0 = MulByFp2(f.c0, c);
  Fp6 t1 = MulBy01(f.c1, b0, b1);
  Fp6 m = MulBy01(Add(f.c0, f.c1), Add(c, b0), b1);
  return {Add(t0, MulV(t1)), Sub(Sub(m, t0), t1)};
}

// The Miller loop's point T on the twist in Jacobian coordinates, and f. A
// vertical line lies in Fp6, which the final power removes, so it is
// skipped.
struct MillerState {
  Jacobian<Fp2> t;
  bool inf = false;
  Fp12 f;
};

// T becomes 2T and f is multiplied by the tangent at T. With x = X/Z^2,
// y = Y/Z^3, lam = 3X^2 / (2YZ); the line times 2YZ^3 is
// 2YZ^3 yp + (-3X^2 Z^2 xp + (3X^3 - 2Y^2) v) w.
void MillerDouble(MillerState& s, const Fp& xp, const Fp& yp) {
  if (s.inf) return;
  const Jacobian<Fp2>& t = s.t;
  Fp2 zz = Sqr(t.z);
  Fp2 yy = Sqr(t.y);
  Fp2 e = Triple(Sqr(t.x));  // 3X^2
  Jacobian<Fp2> d = Double(t);
  Fp2 c = MulFp(Mul(d.z, zz), yp);  // d.z = 2YZ
  Fp2 b0 = Neg(MulFp(Mul(e, zz), xp));
  Fp2 b1 = Sub(Mul(e, t.x), Dbl(yy));
  s.f = MulLine(s.f, c, b0, b1);
  s.t = d;
}

// T becomes T + Q, for Q = (qx, qy) affine, and f is multiplied by the line
// through them. With H = qx Z^2 - X and R = qy Z^3 - Y, lam = R / (HZ); the
// line times HZ is HZ yp + (-R xp + (R qx - HZ qy) v) w.
void MillerAdd(MillerState& s, const Fp2& qx, const Fp2& qy, const Fp& xp, const Fp& yp) {
  if (s.inf) return;
  const Jacobian<Fp2>& t = s.t;
  Fp2 zz = Sqr(t.z);
  Fp2 h = Sub(Mul(qx, zz), t.x);
  if (IsZero(h)) {
    // T = -Q in the group: the line is vertical and T + Q is infinity.
    s.inf = true;
    return;
  }
  Fp2 r = Sub(Mul(qy, Mul(zz, t.z)), t.y);
  Fp2 hz = Mul(h, t.z);
  s.f = MulLine(s.f, MulFp(hz, yp), Neg(MulFp(r, xp)), Sub(Mul(r, qx), Mul(hz, qy)));
  Fp2 hh = Sqr(h);
  Fp2 hhh = Mul(h, hh);
  Fp2 v = Mul(t.x, hh);
  Jacobian<Fp2> o;
  o.x = Sub(Sub(Sqr(r), hhh), Dbl(v));
  o.y = Sub(Mul(r, Sub(v, o.x)), Mul(t.y, hhh));
  o.z = hz;
  s.t = o;
}

// pi on the twist: untwist, raise to p, twist back.
void TwistFrobenius(const Fp2& x, const Fp2& y, Fp2* ox, Fp2* oy) {
  *ox = Mul(Conj(x), Frob().gamma1[2]);
  *oy = Mul(Conj(y), Frob().gamma1[3]);
}

Fp12 Miller(const Fp& xp, const Fp& yp, const Fp2& qx, const Fp2& qy) {
  MillerState s{{qx, qy, Fp2One()}, false, Fp12One()};
  for (int i = 64; i >= 0; i--) {  // below the top bit (65) of 6u + 2
    s.f = Sqr(s.f);
    MillerDouble(s, xp, yp);
    if ((kSixUPlus2[i / 64] >> (i % 64)) & 1) MillerAdd(s, qx, qy, xp, yp);
  }
  Fp2 q1x, q1y, q2x, q2y;
  TwistFrobenius(qx, qy, &q1x, &q1y);
  TwistFrobenius(q1x, q1y, &q2x, &q2y);
  MillerAdd(s, q1x, q1y, xp, yp);
  MillerAdd(s, q2x, Neg(q2y), xp, yp);
  return s.f;
}

// (x + y s)^2 in Fp4 = Fp2[s] / (s^2 - xi), s = w^3.
inline void Fp4Sqr(const Fp2& x, const Fp2& y, Fp2* ox, Fp2* oy) {
  Fp2 x2 = Sqr(x), y2 = Sqr(y);
  *ox = Add(x2, MulXi(y2));
  *oy = Sub(Sub(Sqr(Add(x, y)), x2), y2);
}

// The square of an element of the cyclotomic subgroup (norm 1 over Fp6),
// after Granger and Scott: Fp12 = Fp4[w] / (w^3 - s), and with
// z = z0 + z1 w + z2 w^2, z^2 = (3 z0^2 - 2 conj z0) + (3 s z2^2 + 2 conj z1) w
// + (3 z1^2 - 2 conj z2) w^2, conj being x + y s -> x - y s.
Fp12 CyclotomicSqr(const Fp12& f) {
  Fp12 a = f;
  Fp2 &a0 = *Coef(a, 0), &a1 = *Coef(a, 1), &a2 = *Coef(a, 2);
  Fp2 &a3 = *Coef(a, 3), &a4 = *Coef(a, 4), &a5 = *Coef(a, 5);
  Fp2 t0x, t0y, t1x, t1y, t2x, t2y;
  Fp4Sqr(a0, a3, &t0x, &t0y);
  Fp4Sqr(a1, a4, &t1x, &t1y);
  Fp4Sqr(a2, a5, &t2x, &t2y);
  Fp12 r;
  *Coef(r, 0) = Sub(Triple(t0x), Dbl(a0));
  *Coef(r, 3) = Add(Triple(t0y), Dbl(a3));
  *Coef(r, 1) = Add(Triple(MulXi(t2y)), Dbl(a1));
  *Coef(r, 4) = Sub(Triple(t2x), Dbl(a4));
  *Coef(r, 2) = Sub(Triple(t1x), Dbl(a2));
  *Coef(r, 5) = Add(Triple(t1y), Dbl(a5));
  return r;
}

// The digits of u in non-adjacent form, least significant first.
const std::vector<int>& UNaf() {
  static const std::vector<int>* digits = [] {
    auto* d = new std::vector<int>;
    unsigned __int128 k = kU;
    while (k != 0) {
      int digit = 0;
      if (k & 1) {
        digit = 2 - static_cast<int>(k % 4);
        k = digit > 0 ? k - 1 : k + 1;
      }
      d->push_back(digit);
      k >>= 1;
    }
    return d;
  }();
  return *digits;
}

// a^u for a in the cyclotomic subgroup, where the inverse is the conjugate.
Fp12 PowU(const Fp12& a) {
  const std::vector<int>& d = UNaf();
  Fp12 inv = Conj(a);
  Fp12 r = a;  // the top digit is 1
  for (int i = static_cast<int>(d.size()) - 2; i >= 0; i--) {
    r = CyclotomicSqr(r);
    if (d[i] == 1) r = Mul(r, a);
    if (d[i] == -1) r = Mul(r, inv);
  }
  return r;
}

// f^((p^12 - 1)/n): the easy part (p^6 - 1)(p^2 + 1), then the hard part
// (p^4 - p^2 + 1)/n written in base p with coefficients in u, after Scott,
// Benger, Charlemagne, Dominguez Perez and Kachisa.
Fp12 FinalExponentiation(const Fp12& in) {
  Fp12 t1 = Mul(Conj(in), Inv(in));
  t1 = Mul(t1, FrobeniusP2(t1));

  Fp12 fp = FrobeniusP(t1);
  Fp12 fp2 = FrobeniusP2(t1);
  Fp12 fp3 = FrobeniusP(fp2);
  Fp12 fu = PowU(t1);
  Fp12 fu2 = PowU(fu);
  Fp12 fu3 = PowU(fu2);

  Fp12 y3 = Conj(FrobeniusP(fu));
  Fp12 fu2p = FrobeniusP(fu2);
  Fp12 fu3p = FrobeniusP(fu3);
  Fp12 y2 = FrobeniusP2(fu2);
  Fp12 y0 = Mul(Mul(fp, fp2), fp3);
  Fp12 y1 = Conj(t1);
  Fp12 y5 = Conj(fu2);
  Fp12 y4 = Conj(Mul(fu, fu2p));
  Fp12 y6 = Conj(Mul(fu3, fu3p));

  Fp12 t0 = Mul(Mul(Sqr(y6), y4), y5);
  Fp12 t = Mul(Mul(y3, y5), t0);
  t0 = Mul(t0, y2);
  t = Sqr(Mul(Sqr(t), t0));
  t0 = Mul(t, y1);
  t = Mul(t, y0);
  return Mul(Sqr(t0), t);
}

}  // namespace
}  // namespace internal

namespace in = internal;

namespace {
std::string BigEndian(const uint64_t* l) {
  std::string out(32, '\0');
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 8; j++) out[i * 8 + j] = static_cast<char>(l[3 - i] >> (56 - 8 * j));
  }
  return out;
}
}  // namespace

std::string Order() { return BigEndian(in::kN); }
std::string Prime() { return BigEndian(in::kP); }

// ---- Scalar ----

base::Result<Scalar> Scalar::FromBytes(std::string_view b) {
  if (b.size() > kScalarSize) return base::NewError("bn256: scalar longer than 32 bytes");
  Scalar s;
  for (size_t i = 0; i < b.size(); i++) {
    size_t bit = (b.size() - 1 - i) * 8;
    s.limbs_[bit / 64] |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (bit % 64);
  }
  return s;
}

Scalar Scalar::FromBytesModOrder(std::string_view b) {
  mpz_t x, n;
  mpz_init(x);
  mpz_import(x, b.size(), 1, 1, 0, 0, b.data());
  mpz_roinit_n(n, in::kN, 4);
  mpz_mod(x, x, n);
  Scalar s;
  mpz_export(s.limbs_, nullptr, -1, sizeof(uint64_t), 0, 0, x);
  mpz_clear(x);
  return s;
}

std::string Scalar::Bytes() const { return BigEndian(limbs_); }

bool operator==(const Scalar& a, const Scalar& b) {
  return std::memcmp(a.limbs_, b.limbs_, sizeof a.limbs_) == 0;
}

namespace {

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool AllZero(std::string_view s) {
  for (char c : s) {
    if (c) return false;
  }
  return true;
}

inline const base::SingletonError ErrCoordinate{"bn256: coordinate not below the field's prime"};
inline const base::SingletonError ErrNotOnCurve{"bn256: point not on the curve"};
inline const base::SingletonError ErrNotInSubgroup{"bn256: point not in the group of order n"};
inline const base::SingletonError ErrSize{"bn256: encoding of the wrong size"};

}  // namespace

// ---- G1 ----

G1::G1() : x_(in::FpZero()), y_(in::FpZero()), inf_(true) {}

G1 G1::Generator() {
  G1 g;
  g.x_ = in::FpOne();
  g.y_ = in::Neg(in::FpFromUint(2));
  g.inf_ = false;
  return g;
}

base::Result<G1> G1::Unmarshal(std::string_view b) {
  if (b.size() != kG1Size) return ErrSize();
  G1 g;
  if (AllZero(b)) return g;
  if (!in::FpGet(U8(b), &g.x_) || !in::FpGet(U8(b) + 32, &g.y_)) return ErrCoordinate();
  if (!in::OnCurve(g.x_, g.y_)) return ErrNotOnCurve();
  g.inf_ = false;
  return g;
}

std::string G1::Marshal() const {
  std::string out(kG1Size, '\0');
  if (inf_) return out;
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  in::FpPut(x_, o);
  in::FpPut(y_, o + 32);
  return out;
}

namespace {
in::Jacobian<in::Fp> Jac(const in::Fp& x, const in::Fp& y, bool inf) {
  return {x, y, inf ? in::FpZero() : in::FpOne()};
}
in::Jacobian<in::Fp2> Jac(const in::Fp2& x, const in::Fp2& y, bool inf) {
  return {x, y, inf ? in::Fp2Zero() : in::Fp2One()};
}
}  // namespace

G1 G1::Add(const G1& o) const {
  G1 r;
  r.inf_ = !in::ToAffine(in::AddPoints(Jac(x_, y_, inf_), Jac(o.x_, o.y_, o.inf_)), &r.x_, &r.y_);
  return r;
}

G1 G1::Neg() const {
  G1 r = *this;
  r.y_ = in::Neg(y_);
  return r;
}

G1 G1::Mul(const Scalar& k) const {
  G1 r;
  r.inf_ = !in::ToAffine(in::ScalarMul(Jac(x_, y_, inf_), k.limbs(), 4), &r.x_, &r.y_);
  return r;
}

bool operator==(const G1& a, const G1& b) {
  if (a.inf_ || b.inf_) return a.inf_ == b.inf_;
  return in::Eq(a.x_, b.x_) && in::Eq(a.y_, b.y_);
}

// ---- G2 ----

G2::G2() : x_(in::Fp2Zero()), y_(in::Fp2Zero()), inf_(true) {}

G2 G2::Generator() {
  static const G2* g = [] {
    std::string bytes;
    const char* hex = in::kG2GeneratorHex;
    for (size_t i = 0; i + 1 < sizeof in::kG2GeneratorHex; i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return new G2(Unmarshal(bytes).value());
  }();
  return *g;
}

base::Result<G2> G2::Unmarshal(std::string_view b) {
  if (b.size() != kG2Size) return ErrSize();
  G2 g;
  if (AllZero(b)) return g;
  if (!in::Fp2Get(U8(b), &g.x_) || !in::Fp2Get(U8(b) + 64, &g.y_)) return ErrCoordinate();
  if (!in::OnTwist(g.x_, g.y_)) return ErrNotOnCurve();
  g.inf_ = false;
  if (!in::IsZero(in::ScalarMul(Jac(g.x_, g.y_, false), in::kN, 4).z)) return ErrNotInSubgroup();
  return g;
}

std::string G2::Marshal() const {
  std::string out(kG2Size, '\0');
  if (inf_) return out;
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  in::Fp2Put(x_, o);
  in::Fp2Put(y_, o + 64);
  return out;
}

G2 G2::Add(const G2& o) const {
  G2 r;
  r.inf_ = !in::ToAffine(in::AddPoints(Jac(x_, y_, inf_), Jac(o.x_, o.y_, o.inf_)), &r.x_, &r.y_);
  return r;
}

G2 G2::Neg() const {
  G2 r = *this;
  r.y_ = in::Neg(y_);
  return r;
}

G2 G2::Mul(const Scalar& k) const {
  G2 r;
  r.inf_ = !in::ToAffine(in::ScalarMul(Jac(x_, y_, inf_), k.limbs(), 4), &r.x_, &r.y_);
  return r;
}

bool operator==(const G2& a, const G2& b) {
  if (a.inf_ || b.inf_) return a.inf_ == b.inf_;
  return in::Eq(a.x_, b.x_) && in::Eq(a.y_, b.y_);
}

// ---- GT ----

GT::GT() : f_(in::Fp12One()) {}

base::Result<GT> GT::Unmarshal(std::string_view b) {
  if (b.size() != kGTSize) return ErrSize();
  GT t;
  if (!in::Fp12Get(U8(b), &t.f_)) return ErrCoordinate();
  return t;
}

std::string GT::Marshal() const {
  std::string out(kGTSize, '\0');
  in::Fp12Put(f_, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

GT GT::Mul(const GT& o) const {
  GT r;
  r.f_ = in::Mul(f_, o.f_);
  return r;
}

GT GT::Inverse() const {
  GT r;
  r.f_ = in::Inv(f_);
  return r;
}

GT GT::Exp(const Scalar& k) const {
  GT r;
  r.f_ = in::Pow(f_, k.limbs(), 4);
  return r;
}

bool GT::IsOne() const { return in::Eq(f_, in::Fp12One()); }

bool operator==(const GT& a, const GT& b) { return in::Eq(a.f_, b.f_); }

GT Pair(const G1& p, const G2& q) {
  GT r;
  if (p.inf_ || q.inf_) return r;
  r.f_ = in::FinalExponentiation(in::Miller(p.x_, p.y_, q.x_, q.y_));
  return r;
}

GT PairProduct(const G1& p1, const G2& q1, const G1& p2, const G2& q2) {
  in::Fp12 f = in::Fp12One();
  if (!p1.inf_ && !q1.inf_) f = in::Miller(p1.x_, p1.y_, q1.x_, q1.y_);
  if (!p2.inf_ && !q2.inf_) f = in::Mul(f, in::Miller(p2.x_, p2.y_, q2.x_, q2.y_));
  GT r;
  r.f_ = in::FinalExponentiation(f);
  return r;
}

}  // namespace x::lib::ibe::bn256
