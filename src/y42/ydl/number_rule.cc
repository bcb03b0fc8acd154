/*
 * Converts a number to another kind and width only if it fits, and answers nullopt otherwise. The
 * helpers turn a bit length into inclusive bounds. Float to integer conversions first check range
 * and wholeness at 64 bits, then cast and leave the narrower check to the integer function.
 * Nothing here keeps state.
 */
#include "y42/ydl/number_rule.h"

#include <cmath>

namespace y42::ydl {

namespace {

// Bit lengths outside 1..64 are treated as 64.
int Bits(int bitlen) { return bitlen < 1 || bitlen > 64 ? 64 : bitlen; }

// 64 is handled apart because shifting a 64-bit value by 64 is undefined. For 8 bits: (1 << 8) - 1
// = 255.
uint64_t UintMax(int bitlen) {
  int b = Bits(bitlen);
  return b == 64 ? UINT64_MAX : (uint64_t{1} << b) - 1;
}

int64_t IntMax(int bitlen) {
  int b = Bits(bitlen);
  return b == 64 ? INT64_MAX : (int64_t{1} << (b - 1)) - 1;
}

// Negating the maximum first avoids overflow: 8 bits give -127 - 1 = -128, and 64 bits give
// INT64_MIN.
int64_t IntMin(int bitlen) { return -IntMax(bitlen) - 1; }

int64_t FloatIntLimit(int bitlen) { return bitlen <= 32 ? int64_t{1} << 24 : int64_t{1} << 53; }

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kMaxFloat32 = 3.4028234663852886e38;

}  // namespace

std::optional<uint64_t> UintFromUint(uint64_t x, int bitlen) {
  if (x > UintMax(bitlen)) return std::nullopt;
  return x;
}

std::optional<uint64_t> UintFromInt(int64_t x, int bitlen) {
  // Must precede the cast, which would turn -1 into UINT64_MAX and let it pass at 64 bits.
  if (x < 0) return std::nullopt;
  return UintFromUint(static_cast<uint64_t>(x), bitlen);
}

std::optional<uint64_t> UintFromFloat(double f, int bitlen) {
  // Converting an out-of-range double is undefined, so range first; a
  // fraction, an infinity or a NaN never survives.
  if (!(f >= 0 && f < kTwoTo64) || std::trunc(f) != f) return std::nullopt;
  return UintFromUint(static_cast<uint64_t>(f), bitlen);
}

std::optional<int64_t> IntFromUint(uint64_t x, int bitlen) {
  if (x > static_cast<uint64_t>(IntMax(bitlen))) return std::nullopt;
  return static_cast<int64_t>(x);
}

std::optional<int64_t> IntFromInt(int64_t x, int bitlen) {
  if (x < IntMin(bitlen) || x > IntMax(bitlen)) return std::nullopt;
  return x;
}

std::optional<int64_t> IntFromFloat(double f, int bitlen) {
  // The lower bound is included and the upper is not, since -2^63 fits an int64 and 2^63 does not.
  // A NaN fails both comparisons, so the negation rejects it.
  if (!(f >= -kTwoTo63 && f < kTwoTo63) || std::trunc(f) != f) return std::nullopt;
  return IntFromInt(static_cast<int64_t>(f), bitlen);
}

std::optional<double> FloatFromUint(uint64_t x, int bitlen) {
  if (x > static_cast<uint64_t>(FloatIntLimit(bitlen))) return std::nullopt;
  return static_cast<double>(x);
}

std::optional<double> FloatFromInt(int64_t x, int bitlen) {
  int64_t limit = FloatIntLimit(bitlen);
  if (x < -limit || x > limit) return std::nullopt;
  return static_cast<double>(x);
}

std::optional<double> FloatFromFloat(double f, int bitlen) {
  // Checks range only: 0.1 passes and is returned as the same double.
  if (bitlen <= 32 && !std::isnan(f) && !(f >= -kMaxFloat32 && f <= kMaxFloat32)) {
    return std::nullopt;
  }
  return f;
}

std::optional<double> FloatFromFloat32(double f, int bitlen) {
  if (std::isinf(f)) return f;
  return FloatFromFloat(f, bitlen);
}

}  // namespace y42::ydl
