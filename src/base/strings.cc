/*
 * Trims and splits by returning views into the caller's characters, so the input must outlive the
 * results; Atoi checks the syntax itself before it converts.
 */
#include "base/strings.h"

#include <charconv>

#include "base/fmt.h"

namespace base {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // Both indexes are inclusive, hence the + 1: " a b\n" has them at 1 and 3, so the length is 3.
  return text.substr(b, text.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t i = text.find(sep, start);
    // After a trailing separator start equals text.size(), which substr accepts, giving the last
    // empty piece.
    if (i == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, i - start));
    start = i + 1;
  }
}

Result<int64_t> Atoi(std::string_view text) {
  auto fail = [&](const char* why) {
    return NewError("strconv.Atoi: parsing " + Quote(text) + ": " + why);
  };
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // With one sign removed, "+-1" still holds a minus and fails here. Passing also means text[0]
  // exists and that only overflow can fail below.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid syntax");
  }
  // from_chars takes a minus sign but no plus.
  std::string_view number = text[0] == '+' ? digits : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return fail("value out of range");
  return v;
}

}  // namespace base
