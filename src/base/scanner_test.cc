/*
 * Runs short source texts through a Scanner with its default mode and whitespace, and compares the
 * whole token sequence with a table. A helper drains the scanner into a vector of records, so one
 * equality check covers class, text, offset and error state, as well as the number of tokens. A
 * separate test scans past the end of the text.
 */
#include "base/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct Tok {
  int tok;
  std::string text;
  int64_t off;
  // Cumulative, so it does not single out the faulty token: in the unterminated string case the
  // valid identifier cd is marked true as well. With the one-character read-ahead, ab before a
  // stray 0xFF byte is already true.
  bool error;  // ErrorCount() > 0 after the token
  // Needed to compare whole vectors in EXPECT_EQ; a field added to the struct joins the comparison
  // by itself.
  friend bool operator==(const Tok&, const Tok&) = default;
};

std::vector<Tok> ScanAll(std::string_view src) {
  Scanner s(src);
  std::vector<Tok> out;
  // The bound makes a scanner that never reaches kEOF fail the comparison instead of hanging; a
  // case expecting more than 20 tokens, the end included, needs a higher one.
  for (int i = 0; i < 20; ++i) {
    int t = s.Scan();
    out.push_back({t, std::string(s.TokenText()), s.TokenOffset(), s.ErrorCount() > 0});
    // Tested after the push, so every expected list closes with a kEOF entry whose offset is the
    // text's length in bytes, 3 for three spaces.
    if (t == Scanner::kEOF) break;
  }
  return out;
}

TEST(ScannerTest, Tokens) {
  constexpr int I = Scanner::kIdent, N = Scanner::kInt, F = Scanner::kFloat, C = Scanner::kChar,
                S = Scanner::kString, R = Scanner::kRawString, E = Scanner::kEOF;
  struct Case {
    // A std::string rather than a C string, so the case with an embedded NUL keeps its full length
    // of 2.
    std::string src;
    std::vector<Tok> want;
  } cases[] = {
      {"SeLeCt", {{I, "SeLeCt", 0, false}, {E, "", 6, false}}},
      {"12ab", {{N, "12", 0, false}, {I, "ab", 2, false}, {E, "", 4, false}}},
      {"v.5", {{I, "v", 0, false}, {F, ".5", 1, false}, {E, "", 3, false}}},
      {"-5", {{'-', "-", 0, false}, {N, "5", 1, false}, {E, "", 2, false}}},
      {"0x1F 010", {{N, "0x1F", 0, false}, {N, "010", 5, false}, {E, "", 8, false}}},
      {"09", {{N, "09", 0, true}, {E, "", 2, true}}},
      {"09.5", {{F, "09.5", 0, false}, {E, "", 4, false}}},
      {"1e", {{F, "1e", 0, false}, {E, "", 2, false}}},
      {"1e+5 2.", {{F, "1e+5", 0, false}, {F, "2.", 5, false}, {E, "", 7, false}}},
      {"'a'", {{C, "'a'", 0, false}, {E, "", 3, false}}},
      {"'ab'", {{C, "'ab'", 0, true}, {E, "", 4, true}}},
      {"'\\n' '\\x41' '\\101'",
       {{C, "'\\n'", 0, false},
        {C, "'\\x41'", 5, false},
        {C, "'\\101'", 12, false},
        {E, "", 18, false}}},
      {"\"a\\tb\"", {{S, "\"a\\tb\"", 0, false}, {E, "", 6, false}}},
      {"\"a\\qb\"", {{S, "\"a\\qb\"", 0, true}, {E, "", 6, true}}},
      {"`a\nb`", {{R, "`a\nb`", 0, false}, {E, "", 5, false}}},
      {"\"ab\ncd", {{S, "\"ab\n", 0, true}, {I, "cd", 4, true}, {E, "", 6, true}}},
      {"a // c\nb /* x */ c",
       {{I, "a", 0, false}, {I, "b", 7, false}, {I, "c", 17, false}, {E, "", 18, false}}},
      {"a /* open", {{I, "a", 0, false}, {E, "", 9, true}}},
      {"/ <", {{'/', "/", 0, false}, {'<', "<", 2, false}, {E, "", 3, false}}},
      {"\xEF\xBB\xBFk", {{I, "k", 3, false}, {E, "", 4, false}}},
      {"éa_1 日本", {{I, "éa_1", 0, false}, {I, "日本", 6, false}, {E, "", 12, false}}},
      {"ab\xFF", {{I, "ab", 0, true}, {0xFFFD, "\xFF", 2, true}, {E, "", 3, true}}},
      {std::string("a\0", 2),
       {{I, "a", 0, true}, {0, std::string("\0", 1), 1, true}, {E, "", 2, true}}},
      {"\f", {{'\f', "\f", 0, false}, {E, "", 1, false}}},
      {"   ", {{E, "", 3, false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanAll(c.src), c.want) << c.src;
  }
}

TEST(ScannerTest, EndRepeats) {
  Scanner s("x");
  EXPECT_EQ(s.Scan(), Scanner::kIdent);
  EXPECT_EQ(s.Scan(), Scanner::kEOF);
  EXPECT_EQ(s.Scan(), Scanner::kEOF);
  // Still the length of the text: scanning again at the end does not move the offset.
  EXPECT_EQ(s.TokenOffset(), 1);
}

}  // namespace
}  // namespace base
