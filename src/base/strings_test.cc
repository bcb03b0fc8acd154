#include "base/strings.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(Join(Split(text, ','), ","), text);
  }
  EXPECT_EQ(Join(std::vector<std::string>{"x", "y", "z"}, ", "), "x, y, z");
  EXPECT_EQ(Join({"one"}, "/"), "one");
  EXPECT_EQ(Join(std::vector<std::string>{}, "/"), "");
}

TEST(StringsTest, TrimSpaceTakesWhiteSpaceOffBothEnds) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n\v\f"), "a b");
  EXPECT_EQ(TrimSpace("ab"), "ab");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(HexTest, BytesAndNumbers) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexEncode(""), "");
  std::string out = "\\x";
  AppendHex(&out, 0x2a, 2);
  AppendHex(&out, 0x1f600, 4);  // only the low digits
  AppendHex(&out, ~uint64_t{0}, 16);
  EXPECT_EQ(out, "\\x2af600ffffffffffffffff");
}

}  // namespace
}  // namespace base
