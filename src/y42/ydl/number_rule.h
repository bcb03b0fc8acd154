// The number rule that every decoder applies when it delivers a number into a
// target of another kind or width: a value is delivered only when it survives
// exactly; nothing is ever rounded or truncated.
//
//   std::optional<uint64_t> b = ydl::UintFromUint(256, 8);   // nullopt: loses precision
//   std::optional<int64_t> i = ydl::IntFromFloat(2.0, 64);   // 2
//
// bitlen is the target's bit length (Kind::BitLen: 8, 16, 32 or 64). The
// functions answer nullopt when the value falls outside its cell of the rule;
// each decoder reports that in its own words.
#ifndef Y42_YDL_NUMBER_RULE_H_
#define Y42_YDL_NUMBER_RULE_H_

#include <cstdint>
#include <optional>

namespace y42::ydl {

// Into an unsigned target: x < 2^bitlen; a signed x also >= 0; a float when
// it is whole and the integer is below 2^bitlen (-0.0 gives 0).
std::optional<uint64_t> UintFromUint(uint64_t x, int bitlen);
std::optional<uint64_t> UintFromInt(int64_t x, int bitlen);
std::optional<uint64_t> UintFromFloat(double f, int bitlen);

// Into a signed target: within -2^(bitlen-1) .. 2^(bitlen-1)-1; a float when
// it is whole and within that range.
std::optional<int64_t> IntFromUint(uint64_t x, int bitlen);
std::optional<int64_t> IntFromInt(int64_t x, int bitlen);
std::optional<int64_t> IntFromFloat(double f, int bitlen);

// Into a float target: integers up to 2^24 in magnitude for bitlen <= 32 and
// up to 2^53 otherwise; floats within the float32 range for bitlen <= 32 (a
// NaN passes, an infinity does not) and every float for bitlen 64.
std::optional<double> FloatFromUint(uint64_t x, int bitlen);
std::optional<double> FloatFromInt(int64_t x, int bitlen);
std::optional<double> FloatFromFloat(double f, int bitlen);
// The same for a value whose own type is float32: its infinities are exact
// in a float32 (it was written as one), so they pass too; a finite value out
// of the float32 range (which a dynamic value may hold unrounded) does not.
std::optional<double> FloatFromFloat32(double f, int bitlen);

}  // namespace y42::ydl

#endif  // Y42_YDL_NUMBER_RULE_H_
