/*
 * Checks the number conversions from a table of sources, targets and expected outcomes, then
 * checks some of the delivered values. Each row goes through Survives, which picks the conversion
 * from the source's type and the target letter and keeps only whether a value came back. Describe
 * names the row when it fails.
 */
#include "y42/ydl/number_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace y42::ydl {
namespace {

// One row: a source number (unsigned, signed or float), the target ('u', 'i'
// or 'f') and its bit length, and whether the value survives.
struct Row {
  // The alternative held selects the function under test, so the rows spell out uint64_t{...} or
  // int64_t{...}; a bare 2.0 is a double.
  std::variant<uint64_t, int64_t, double> from;
  char to;
  int bitlen;
  bool ok;
};

// Includes the variant index, 0 unsigned, 1 signed and 2 float, since 255 prints alike as either
// integer type.
std::string Describe(const Row& r) {
  std::string from = std::visit([](auto v) { return std::to_string(v); }, r.from);
  return from + " (" + std::to_string(r.from.index()) + ") into " + r.to + std::to_string(r.bitlen);
}

// The visit supplies the source type at compile time and the switch supplies the target at run
// time. With if constexpr only the call matching the source type is compiled in, so v is passed
// without an implicit conversion.
bool Survives(const Row& r) {
  return std::visit(
      [&](auto v) -> bool {
        using T = decltype(v);
        switch (r.to) {
          case 'u':
            if constexpr (std::is_same_v<T, uint64_t>) return UintFromUint(v, r.bitlen).has_value();
            if constexpr (std::is_same_v<T, int64_t>) return UintFromInt(v, r.bitlen).has_value();
            if constexpr (std::is_same_v<T, double>) return UintFromFloat(v, r.bitlen).has_value();
            break;
          case 'i':
            if constexpr (std::is_same_v<T, uint64_t>) return IntFromUint(v, r.bitlen).has_value();
            if constexpr (std::is_same_v<T, int64_t>) return IntFromInt(v, r.bitlen).has_value();
            if constexpr (std::is_same_v<T, double>) return IntFromFloat(v, r.bitlen).has_value();
            break;
          // Takes 'f', and would take a mistyped letter too.
          default:
            if constexpr (std::is_same_v<T, uint64_t>)
              return FloatFromUint(v, r.bitlen).has_value();
            if constexpr (std::is_same_v<T, int64_t>) return FloatFromInt(v, r.bitlen).has_value();
            if constexpr (std::is_same_v<T, double>) return FloatFromFloat(v, r.bitlen).has_value();
            break;
        }
        return false;
      },
      r.from);
}

TEST(NumberRuleTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows mostly come in pairs on either side of a limit. For example, 16777216 is 2^24 and fits a
  // 32-bit float target, while 16777217 exceeds the limit there but passes at 64 bits.
  const Row rows[] = {
      // Unsigned targets.
      {uint64_t{255}, 'u', 8, true},
      {uint64_t{256}, 'u', 8, false},
      {uint64_t{65535}, 'u', 16, true},
      {uint64_t{65536}, 'u', 16, false},
      {UINT64_MAX, 'u', 64, true},
      {int64_t{0}, 'u', 8, true},
      {int64_t{-1}, 'u', 64, false},
      {int64_t{255}, 'u', 8, true},
      {int64_t{256}, 'u', 8, false},
      {2.0, 'u', 8, true},
      {-0.0, 'u', 8, true},
      {2.5, 'u', 64, false},
      {-1.0, 'u', 64, false},
      {256.0, 'u', 8, false},
      {18446744073709551616.0, 'u', 64, false},  // 2^64
      {inf, 'u', 64, false},
      {nan, 'u', 64, false},
      // Signed targets.
      {uint64_t{127}, 'i', 8, true},
      {uint64_t{128}, 'i', 8, false},
      {uint64_t{9223372036854775807u}, 'i', 64, true},
      {uint64_t{9223372036854775808u}, 'i', 64, false},
      {int64_t{-128}, 'i', 8, true},
      {int64_t{-129}, 'i', 8, false},
      {int64_t{127}, 'i', 8, true},
      {int64_t{128}, 'i', 8, false},
      {INT64_MIN, 'i', 64, true},
      {2.0, 'i', 64, true},
      {2.5, 'i', 64, false},
      {-128.0, 'i', 8, true},
      {-129.0, 'i', 8, false},
      {-9223372036854775808.0, 'i', 64, true},  // -2^63
      {9223372036854775808.0, 'i', 64, false},  // 2^63
      {-inf, 'i', 64, false},
      {nan, 'i', 32, false},
      // Float targets.
      {uint64_t{16777216}, 'f', 32, true},
      {uint64_t{16777217}, 'f', 32, false},
      {uint64_t{16777217}, 'f', 64, true},
      {uint64_t{9007199254740992}, 'f', 64, true},  // 2^53
      {uint64_t{9007199254740993}, 'f', 64, false},
      {int64_t{-16777216}, 'f', 32, true},
      {int64_t{-16777217}, 'f', 32, false},
      {int64_t{-9007199254740992}, 'f', 64, true},
      {int64_t{-9007199254740993}, 'f', 64, false},
      {3.4028234663852886e38, 'f', 32, true},
      {-3.4028234663852886e38, 'f', 32, true},
      {3.5e38, 'f', 32, false},
      {3.5e38, 'f', 64, true},
      {inf, 'f', 32, false},
      {inf, 'f', 64, true},
      {nan, 'f', 32, true},
      {0.1, 'f', 32, true},
  };
  // EXPECT and not ASSERT, so one run reports every failing row.
  for (const Row& r : rows) EXPECT_EQ(Survives(r), r.ok) << Describe(r);
}

// The table sees only whether a value came back; these check the value itself.
TEST(NumberRuleTest, ValuesAreExact) {
  // -0.0 >= 0 holds and the value is whole, so it passes the range check and casts to 0.
  EXPECT_EQ(UintFromFloat(-0.0, 8), 0u);
  EXPECT_EQ(IntFromFloat(-3.0, 16), -3);
  EXPECT_EQ(IntFromUint(127, 8), 127);
  EXPECT_EQ(FloatFromInt(-5, 32), -5.0);
  // A NaN is unequal even to itself, so it can't be checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*FloatFromFloat(std::nan(""), 32)));
}

}  // namespace
}  // namespace y42::ydl
