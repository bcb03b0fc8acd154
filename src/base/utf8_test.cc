/*
 * Checks the UTF-8 decoder and encoder against tables of byte sequences and then against each
 * other over the whole code point range. The tables concentrate on the edges where the encoded
 * length or the validity changes.
 */
#include "base/utf8.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct Case {
    // A std::string rather than a char pointer, so that a row can hold a NUL byte: a plain literal
    // would end at it.
    std::string in;
    char32_t rune;
    int width;
    bool ok;
  };
  // The valid rows sit on both sides of the limits: 0x7F and 0x80, 0x7FF and 0x800, and 0xD7FF and
  // 0xE000 around the surrogates.
  const Case cases[] = {
      {"", kRuneError, 0, false},
      {"a", 'a', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xc3\xa9z", 0xE9, 2, true},  // only the first character
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xe2\x98\xba", 0x263A, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbd", kRuneError, 3, true},  // U+FFFD itself is valid
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", kMaxRune, 4, true},
      // Each of these reads as one bad byte.
      {"\x80", kRuneError, 1, false},  // a lone continuation byte
      {"\xbf\x80", kRuneError, 1, false},
      {"\xc0\x80", kRuneError, 1, false},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1, false},          // overlong
      {"\xe0\x9f\xbf", kRuneError, 1, false},      // overlong
      {"\xf0\x8f\xbf\xbf", kRuneError, 1, false},  // overlong
      {"\xed\xa0\x80", kRuneError, 1, false},      // surrogate
      {"\xed\xbf\xbf", kRuneError, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1, false},  // past kMaxRune
      {"\xf5\x80\x80\x80", kRuneError, 1, false},
      {"\xf8\x88\x80\x80\x80", kRuneError, 1, false},
      {"\xff", kRuneError, 1, false},
      {"\xc3", kRuneError, 1, false},  // truncated
      {"\xe2\x98", kRuneError, 1, false},
      {"\xf0\x90\x80", kRuneError, 1, false},
      {"\xc3z", kRuneError, 1, false},  // a continuation byte missing
      {"\xe2\x98z", kRuneError, 1, false},
      {"\xf0\x90\x80\xc3\xa9", kRuneError, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.ok, c.ok);
  }
}

TEST(Utf8Test, AppendRune) {
  const std::pair<char32_t, std::string> cases[] = {
      {0, std::string(1, '\0')},
      {'a', "a"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {kMaxRune, "\xf4\x8f\xbf\xbf"},
      // Not characters: written as U+FFFD.
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {kMaxRune + 1, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& [r, want] : cases) {
    // Starts non-empty to show that AppendRune adds to the text and does not replace it.
    std::string out = "x";
    AppendRune(&out, r);
    EXPECT_EQ(out, "x" + want) << static_cast<uint32_t>(r);
  }
}

TEST(Utf8Test, EveryValidRuneRoundTrips) {
  for (char32_t r = 0; r <= kMaxRune; r++) {
    const bool valid = ValidRune(r);
    // The surrogate range is spelled out again here, so ValidRune is not tested against itself.
    ASSERT_EQ(valid, r < 0xD800 || r > 0xDFFF) << static_cast<uint32_t>(r);
    if (!valid) continue;
    std::string s;
    AppendRune(&s, r);
    const DecodedRune d = DecodeRune(s);
    // Comparing the width with s.size() also proves that the encoder wrote no byte the decoder
    // leaves unread.
    ASSERT_TRUE(d.ok && d.rune == r && d.width == static_cast<int>(s.size()))
        << static_cast<uint32_t>(r);
  }
  // The loop stops at kMaxRune, so the first value past it is checked apart.
  EXPECT_FALSE(ValidRune(kMaxRune + 1));
}

TEST(Utf8Test, RuneCount) {
  // The literal holding \xff is split before the b because a hex escape takes in every hex digit
  // that follows, and b is one.
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9t\xc3\xa9", 3},
      {"\xe2\x98\xba\xf0\x9f\x98\x80", 2},
      {"a\xff"
       "b",
       3},
      {"\xe2\x98", 2},      // a truncated sequence: each byte on its own
      {"\xed\xa0\x80", 3},  // a surrogate likewise
  };
  for (const auto& [s, n] : cases) EXPECT_EQ(RuneCount(s), n) << testing::PrintToString(s);
}

}  // namespace
}  // namespace base
