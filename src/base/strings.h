// Splitting, joining and trimming text.
//
//   base::Split("a,b,,c", ',')          // {"a", "b", "", "c"}
//   base::Join({"a", "b"}, ", ")        // "a, b"
//   base::TrimSpace(" a b\n")           // "a b"
//   base::Atoi("-12")                   // -12
#ifndef BASE_STRINGS_H_
#define BASE_STRINGS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// The pieces of text between the separators, empty ones included: n
// separators give n + 1 pieces, and empty text one empty piece. The pieces
// point into `text`.
std::vector<std::string_view> Split(std::string_view text, char sep);

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either
// end; it points into `text`.
std::string_view TrimSpace(std::string_view text);

// The text as a signed decimal integer: an optional sign, then one or more
// digits, nothing else. Fails with the parser's error, which names the text
// and the reason: strconv.Atoi: parsing "x": invalid syntax, or ...: value
// out of range beyond 64 bits.
Result<int64_t> Atoi(std::string_view text);

// The parts with `sep` between each two; empty for no parts. Takes any
// range of text (std::string, std::string_view, const char*).
template <typename Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    first = false;
    out += std::string_view(p);
  }
  return out;
}
inline std::string Join(std::initializer_list<std::string_view> parts, std::string_view sep) {
  return Join<std::initializer_list<std::string_view>>(parts, sep);
}

}  // namespace base

#endif  // BASE_STRINGS_H_
