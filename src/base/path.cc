/*
 * Splits a path at '/', keeps the surviving elements on a stack and joins them again; joining two
 * paths ends in the same cleaning.
 */
#include "base/path.h"

#include <vector>

#include "base/strings.h"

namespace base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  for (std::string_view e : Split(path, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." is never popped: "../a/../.." pushes "..", pushes and pops "a", then pushes
      // "..", giving "../..".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = Join(out, "/");
  if (rooted) return "/" + s;
  return s.empty() ? "." : s;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace base
