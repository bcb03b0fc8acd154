// UTF-8 decoding and encoding shared by the formatter, the glob matchers and
// the message catalogue.
//
//   for (std::string_view s = text; !s.empty();) {
//     base::DecodedRune d = base::DecodeRune(s);
//     if (!d.ok) ...;  // one bad byte, read as kRuneError
//     s.remove_prefix(d.width);
//   }
#ifndef BASE_UTF8_H_
#define BASE_UTF8_H_

#include <string>
#include <string_view>

namespace base {

// What stands for a character that could not be decoded.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest Unicode code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One character decoded from the front of a text.
struct DecodedRune {
  char32_t rune;
  int width;  // bytes taken
  bool ok;    // false when the bytes were not valid UTF-8
};

// Decodes the character at the front of s. A byte that does not start a valid
// sequence (an invalid or truncated one, an overlong form or a surrogate)
// reads as kRuneError of width 1 with ok false, so that each bad byte is met
// on its own. An empty s gives kRuneError of width 0 with ok false. A valid
// encoding of U+FFFD itself is ok and 3 bytes wide.
DecodedRune DecodeRune(std::string_view s);

// Whether r is a Unicode scalar value: at most kMaxRune and not a surrogate.
constexpr bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends r in UTF-8; a value that is not a valid character becomes
// kRuneError.
void AppendRune(std::string* out, char32_t r);

// The number of characters in s, each invalid byte counting as one.
int RuneCount(std::string_view s);

}  // namespace base

#endif  // BASE_UTF8_H_
