/*
 * Changes case by decoding UTF-8 one character at a time, passing each through a mapping function
 * and encoding the result again. ASCII is mapped by arithmetic, and utf8proc supplies the mapping
 * for the rest. White space is decided by a fixed set of code points and one range.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace base {
namespace {

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a first guess: a mapped character may need more or fewer bytes than its source.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.ok) {
      AppendRune(&out, map(d.rune));
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.width)));
    }
    // The width is at least 1 because s is not empty here, so the loop ends even on bad input.
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  });
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace base
