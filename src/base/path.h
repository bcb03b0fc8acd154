// Slash-separated paths, handled as text: nothing here touches the file
// system.
//
//   base::BaseName("src/base/path.h")   // "path.h"
//   base::Dir("src/base/path.h")        // "src/base"
//   base::CleanPath("a//b/./c/..")      // "a/b"
//   base::JoinPath("stats", "a/../b")   // "stats/b"
#ifndef BASE_PATH_H_
#define BASE_PATH_H_

#include <string>
#include <string_view>

namespace base {

// The part after the last '/': the whole path when it has none, empty when
// it ends in '/'.
constexpr std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The part before the last '/': empty when the path has none, "/" when its
// only '/' is the first byte.
constexpr std::string_view Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The shortest equivalent path, lexically: repeated '/' and "." elements
// dropped, ".." removing the element before it (kept when there is none in
// a relative path, dropped at the root of a rooted one), no trailing '/';
// "." when nothing is left.
std::string CleanPath(std::string_view path);

// The two paths joined by '/' and cleaned; an empty one is left out, and two
// empty ones give "".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base

#endif  // BASE_PATH_H_
