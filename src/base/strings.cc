#include "base/strings.h"

namespace base {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t i = text.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace base
