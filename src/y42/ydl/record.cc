#include "y42/ydl/record.h"

#include <cctype>
#include <string>

#include "base/fmt.h"

namespace y42::ydl::internal {

std::string EnumLabel(std::span<const std::string_view> labels, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(labels.size())) return std::string();
  return std::string(labels[static_cast<size_t>(index)]);
}

int64_t EnumIndex(std::span<const std::string_view> labels, std::string_view label) {
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string_view l = labels[i];
    if (l == label) return static_cast<int64_t>(i);
    // The label in all lower case is accepted too.
    if (l.size() == label.size()) {
      bool lower = true;
      for (size_t j = 0; j < l.size() && lower; ++j) {
        lower = label[j] == static_cast<char>(std::tolower(static_cast<unsigned char>(l[j])));
      }
      if (lower) return static_cast<int64_t>(i);
    }
  }
  return -1;
}

base::Error UnknownLabel(std::string_view label, std::string_view enum_name) {
  return base::Errorf("unknown label %q in %s", label, enum_name);
}

}  // namespace y42::ydl::internal
