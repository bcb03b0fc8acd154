// Base64 with "=" padding, in the standard alphabet of RFC 4648 or its
// URL-safe one ("-" and "_" for "+" and "/").
//
//   std::string b64 = base::Base64Encode("hi");          // "aGk="
//   base::Result<std::string> raw = base::Base64Decode(b64);
//   base::Base64Encode("\xfb\xff", base::Base64Alphabet::kURL);  // "-_8="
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

enum class Base64Alphabet { kStd, kURL };

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::kStd);
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStd);

}  // namespace base

#endif  // BASE_BASE64_H_
