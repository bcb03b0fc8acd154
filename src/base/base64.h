// Standard base64 (RFC 4648 alphabet, with "=" padding).
//
//   std::string b64 = base::Base64Encode("hi");          // "aGk="
//   base::Result<std::string> raw = base::Base64Decode(b64);
//
// Decode accepts only the canonical form: padded to a multiple of four, no
// white space, no characters outside the alphabet, zero bits after the last
// character. Its error names the offset of the first bad byte:
//   "illegal base64 data at input byte 3"
#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base

#endif  // BASE_BASE64_H_
