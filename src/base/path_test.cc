/*
 * Checks the lexical path functions against tables of inputs and expected results, mostly edge
 * cases: empty paths, rooted ones, trailing slashes and surplus "..".
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, BaseNameAndDir) {
  struct Case {
    std::string_view path, base, dir;
  };
  for (const Case& c : {
           Case{"src/base/path.h", "path.h", "src/base"},
           Case{"path.h", "path.h", ""},
           Case{"/prog", "prog", "/"},
           Case{"a/b/", "", "a/b"},
           Case{"", "", ""},
       }) {
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
  }
  // Evaluated while compiling, so the build breaks if BaseName stops being usable in constant
  // expressions.
  static_assert(BaseName("/usr/bin/x") == "x");
}

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string_view path, clean;
  };
  for (const Case& c : {
           Case{"", "."},
           Case{".", "."},
           Case{"a//b/./c/..", "a/b"},
           Case{"a/b/", "a/b"},
           Case{"../a/../..", "../.."},
           Case{"/../a/..", "/"},
           Case{"//a", "/a"},
           Case{"a/..", "."},
       }) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  }
  // CleanPath("") gives ".", so this holds only because JoinPath returns before cleaning when both
  // are empty.
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("stats", ""), "stats");
  EXPECT_EQ(JoinPath("", "a//b"), "a/b");
  EXPECT_EQ(JoinPath("stats/x", "../y"), "stats/y");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
}

}  // namespace
}  // namespace base
