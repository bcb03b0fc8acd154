/*
 * Turns bytes into padded base64 text and back, three bytes to four characters, through a 24-bit
 * group in a uint32_t. Encoding indexes an alphabet string; decoding uses the inverse table, built
 * from that same string at compile time. Decoding stops at the first bad group and returns an
 * error with an offset, never partial output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/error.h"

namespace base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> decodeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  // -1 marks a byte outside the alphabet; '=' is one too, so misplaced padding fails the same
  // lookup.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kStdDecode = decodeTable(kStdAlphabet);
constexpr std::array<int8_t, 256> kURLDecode = decodeTable(kURLAlphabet);

Error corrupt(size_t offset) {
  return NewError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet) {
  const char* kAlphabet = alphabet == Base64Alphabet::kURL ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing ones count as zero bits. "hi" gives 0x686900, whose
    // sextets 26, 6 and 36 become "aGk", then one '='.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  const std::array<int8_t, 256>& kDecode =
      alphabet == Base64Alphabet::kURL ? kURLDecode : kStdDecode;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // A short final group is reported at the end of the text: five valid characters give offset 5.
    if (i + 4 > text.size()) return corrupt(text.size());
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; j++) {
      char c = text[i + j];
      bool last = i + 4 == text.size();
      if (c == '=' && last && j >= 2) {
        // Padding only at the end: "xx==" or "xxx=".
        if (j == 2 && text[i + 3] != '=') return corrupt(i + 3);
        pad = static_cast<int>(4 - j);
        break;
      }
      // The cast keeps bytes from 0x80 up from becoming a negative index where char is signed.
      int8_t d = kDecode[static_cast<uint8_t>(c)];
      if (d < 0) return corrupt(i + j);
      v |= static_cast<uint32_t>(d) << (18 - 6 * j);
    }
    out += static_cast<char>(v >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
    // Bits beyond the last byte must be zero in the canonical form.
    if ((pad == 2 && (v & 0xffff) != 0) || (pad == 1 && (v & 0xff) != 0)) {
      // Points at the last character before the padding. In "aGl=", 'l' is 37, whose low two bits
      // leave 0x40 in v, so the offset is 2.
      return corrupt(i + 3 - pad);
    }
  }
  return out;
}

}  // namespace base
