/*
 * Checks which conversions succeed, the exact text of those that fail, and what the result holds.
 * The inputs come from small builders that all go through Op, and failures are compared as text
 * through ErrText.
 */
#include "y42/query/engine/internal/conversions/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "y42/query/engine/internal/memdb_testutil.h"

namespace y42::query::engine::internal::conversions {
namespace {

namespace qp = query_parser;

OperandPtr Op(qp::OperandType t) {
  auto o = std::make_shared<Operand>();
  o->Type = t;
  // Differs from the 0 of a new operand, so a test can tell whether a conversion kept the offset.
  o->Off = 7;
  return o;
}
OperandPtr Str(std::string s) {
  auto o = Op(qp::OperandString);
  o->Str = std::move(s);
  return o;
}
OperandPtr Int(int64_t v) {
  auto o = Op(qp::OperandInt);
  o->Int = v;
  return o;
}
OperandPtr Uint(uint64_t v) {
  auto o = Op(qp::OperandUint);
  o->Uint = v;
  return o;
}
OperandPtr Float(double v) {
  auto o = Op(qp::OperandFloat);
  o->Float = v;
  return o;
}

// Success gives an empty text, so comparing with a message also fails when a conversion
// unexpectedly succeeds.
std::string ErrText(const base::Result<OperandPtr>& r) {
  return r.ok() ? "" : r.error().ToString();
}

TEST(ConversionsTest, Bool) {
  for (const char* s : {"TRUE", "True", "true"}) EXPECT_TRUE((*ConvertValueToBool(Str(s)))->Bool);
  EXPECT_FALSE((*ConvertValueToBool(Str("false")))->Bool);
  // An empty string is an error, not false, and digits are not truth values.
  for (const char* s : {" true", "1", ""}) {
    EXPECT_EQ(ErrText(ConvertValueToBool(Str(s))), "Cannot convert object to bool.") << s;
  }
  EXPECT_EQ(ErrText(ConvertValueToBool(Op(qp::OperandObject))), "Cannot convert operand to bool.");
}

TEST(ConversionsTest, Numbers) {
  EXPECT_EQ(ErrText(ConvertValueToInt(Uint(1))), "Cannot convert operand to int64.");
  EXPECT_EQ(ErrText(ConvertValueToInt(Op(qp::OperandBool))), "Cannot convert bool to int64.");
  EXPECT_FALSE(ConvertValueToUint(Int(1)).ok());
  // Even a value as small as 5 cannot return to a float once it is a big integer.
  auto big = ConvertValueToBigInt(Int(5));
  EXPECT_EQ(ErrText(ConvertValueToFloat(*big)), "Cannot convert operand to float64.");
  EXPECT_EQ(ErrText(ConvertValueToFloat(*ConvertValueToBigRat(Int(1)))),
            "Cannot convert operand to float64.");
  EXPECT_EQ(ErrText(ConvertValueToString(Int(1))), "Cannot convert operand to string.");
  // 2^64 - 1 has no exact double; the nearest one is 2^64.
  EXPECT_EQ((*ConvertValueToFloat(Uint(std::numeric_limits<uint64_t>::max())))->Float,
            18446744073709551616.0);
  EXPECT_EQ((*ConvertValueToBigRat(Float(0.5)))->String(), "Off(0):(BigRat)1/2");
  EXPECT_EQ((*ConvertValueToBigRat(Int(-3)))->String(), "Off(0):(BigRat)-3/1");
  EXPECT_NE((*ConvertValueToBigRat(Float(0.1)))->String(), "Off(0):(BigRat)1/10");
  // Unlike the float above, the big integer keeps the last digit.
  EXPECT_EQ((*ConvertValueToBigInt(Uint(std::numeric_limits<uint64_t>::max())))->String(),
            "Off(0):(BigInt)18446744073709551615");
  // A non-finite float has no rational.
  EXPECT_EQ((*ConvertValueToBigRat(Float(std::nan(""))))->BigRat, nullptr);
}

TEST(ConversionsTest, IdentityAndOffsets) {
  OperandPtr t = Op(qp::OperandTime);
  // Compares pointers, so an equal copy would fail.
  EXPECT_EQ(*ConvertValueToTime(t), t);
  EXPECT_EQ((*ConvertValueToFloat(Float(1)))->Off, 0);
  EXPECT_EQ((*ConvertValueToString(Str("a")))->Off, 7);
  EXPECT_EQ(ErrText(ConvertValueToTime(Str("a"))), "Cannot convert operand to time.");
}

}  // namespace
}  // namespace y42::query::engine::internal::conversions
