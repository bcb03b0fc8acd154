/*
 * Pins the exact results of splitting, joining, trimming, integer parsing and hex output at their
 * edges: empty input, adjacent separators, the int64_t limits and the full error text.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/hex.h"

namespace base {
namespace {

using Parts = std::vector<std::string_view>;

TEST(StringsTest, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("a,b,,c", ','), (Parts{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ','), (Parts{""}));
  EXPECT_EQ(Split(",", ','), (Parts{"", ""}));
  EXPECT_EQ(Split("abc", ','), (Parts{"abc"}));
}

TEST(StringsTest, JoinIsSplitsInverse) {
  for (std::string_view text : {"a,b,,c", "", ",", "abc"}) {
    // Split gives one piece more than there are separators and Join puts one between each two, so
    // "," becomes two empty pieces and then "," again.
    EXPECT_EQ(Join(Split(text, ','), ","), text);
  }
  EXPECT_EQ(Join(std::vector<std::string>{"x", "y", "z"}, ", "), "x, y, z");
  EXPECT_EQ(Join({"one"}, "/"), "one");
  // No parts and one empty part both join to "", so Split cannot recover which it was: it gives
  // one empty piece.
  EXPECT_EQ(Join(std::vector<std::string>{}, "/"), "");
}

TEST(StringsTest, TrimSpaceTakesWhiteSpaceOffBothEnds) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n\v\f"), "a b");
  EXPECT_EQ(TrimSpace("ab"), "ab");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(StringsTest, AtoiTakesASignedDecimalOrNamesTheText) {
  struct Case {
    std::string text;
    int64_t want;
    const char* err;  // empty for a number
  };
  // The magnitude 9223372036854775808 fits only with its minus sign, so the two limits and the
  // value just past the maximum show that the sign takes part in the range check.
  const Case cases[] = {
      {"0", 0, ""},
      {"+12", 12, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {" 1", 0, "strconv.Atoi: parsing \" 1\": invalid syntax"},
      {"0x1", 0, "strconv.Atoi: parsing \"0x1\": invalid syntax"},
      {"+-1", 0, "strconv.Atoi: parsing \"+-1\": invalid syntax"},
      {"\x01", 0, "strconv.Atoi: parsing \"\\x01\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = Atoi(c.text);
    if (*c.err == 0) {
      // ASSERT leaves the test here on failure, before *got is read without a value.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().ToString();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().ToString(), c.err);
    }
  }
}

TEST(HexTest, BytesAndNumbers) {
  // The explicit length is needed because the first byte is NUL, where a plain C string would end.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  // Starting with text in the string shows that AppendHex adds to it: 2a, then f600, then sixteen
  // f digits.
  std::string out = "\\x";
  AppendHex(&out, 0x2a, 2);
  AppendHex(&out, 0x1f600, 4);  // only the low digits
  AppendHex(&out, ~uint64_t{0}, 16);
  EXPECT_EQ(out, "\\x2af600ffffffffffffffff");
}

}  // namespace
}  // namespace base
