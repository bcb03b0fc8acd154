/*
 * Turns bytes and integers into lower-case hex text by appending to a string, the high digit
 * first.
 */
#include "base/hex.h"

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  AppendHexEncode(&out, bytes);
  return out;
}

void AppendHexEncode(std::string* out, std::string_view bytes) {
  out->reserve(out->size() + 2 * bytes.size());
  for (char c : bytes) {
    // Where char is signed, 0xab would be negative and b >> 4 a negative index.
    const auto b = static_cast<unsigned char>(c);
    out->push_back(kHexDigits[b >> 4]);
    out->push_back(kHexDigits[b & 0xf]);
  }
}

void AppendHex(std::string* out, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHexDigits[(v >> (4 * i)) & 0xf]);
}

}  // namespace base
