/*
 * Converts between code points and UTF-8 bytes, taking the length from the lead byte when decoding
 * and from the size of the value when encoding. Both directions rely on ValidRune, so surrogates
 * and values past kMaxRune are neither accepted nor written.
 */
#include "base/utf8.h"

#include <cstddef>

namespace base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0, false};
  constexpr DecodedRune kBad{kRuneError, 1, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  int n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms; 0xF5 and above would
  // pass kMaxRune.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() < static_cast<size_t>(n)) return kBad;
  for (int i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms show only once the value is complete: E0 9F BF gives 0x7FF, below the
  // three-byte minimum 0x800.
  if (r < min || !ValidRune(r)) return kBad;
  return {r, n, true};
}

void AppendRune(std::string* out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The width is never 0 here, since i is still inside s.
    i += b < 0x80 ? 1 : static_cast<size_t>(DecodeRune(s.substr(i)).width);
  }
  return n;
}

}  // namespace base
