// Unicode text helpers over UTF-8: simple case mapping and white space.
//
//   base::ToLower("SeLeCt");   // "select"
//   base::IsUnicodeSpace(0x00A0);  // true
//
// Bytes that are not valid UTF-8 are copied unchanged by the case mappings.
#ifndef BASE_UNICODE_H_
#define BASE_UNICODE_H_

#include <string>
#include <string_view>

namespace base {

// Every character mapped by the Unicode simple lower / upper case mapping
// (one character to one; characters without a mapping stay).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// The Unicode White_Space property.
bool IsUnicodeSpace(char32_t r);

}  // namespace base

#endif  // BASE_UNICODE_H_
