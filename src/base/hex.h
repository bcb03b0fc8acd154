// Hexadecimal text of bytes and numbers, in lower case.
//
//   base::HexEncode("\x01\xab")          // "01ab"
//   base::AppendHex(&out, 0x2a, 4)       // appends "002a"
#ifndef BASE_HEX_H_
#define BASE_HEX_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Two digits per byte.
std::string HexEncode(std::string_view bytes);
void AppendHexEncode(std::string* out, std::string_view bytes);

// The low 4 * `digits` bits of v as exactly `digits` digits (at most 16),
// leading zeros included.
void AppendHex(std::string* out, uint64_t v, int digits);

}  // namespace base

#endif  // BASE_HEX_H_
