/*
 * Table-driven tests for parsing, matching and printing globs. Most of them build a glob with
 * MustParse and compare what its accessors, its head element or its derived globs give with
 * literal expectations. Patterns that Parse refuses are tested apart from those it accepts but
 * that then match nothing, since the two kinds of malformed pattern surface at different points.
 */
#include "y42/glob/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/glob.h"

namespace y42::glob {
namespace {

// A failed parse is recorded as a test failure, and the caller goes on with the empty glob instead
// of reading a missing value.
Glob MustParse(std::string_view pattern) {
  base::Result<Glob> g = Parse(pattern);
  EXPECT_TRUE(g.ok()) << pattern << ": " << g.error().ToString();
  return g.ok() ? *g : Glob();
}

// Checks the flags, the length and the printed text together, because the recursive mark shows in
// the flags and the text but is not counted in the length: "a/b/..." has length 2.
TEST(GlobParse, Shapes) {
  struct Case {
    std::string pattern;
    size_t len;
    bool recursive;
    bool restricted;
    bool empty;
    std::string text;
  };
  const Case cases[] = {
      {"", 0, false, false, true, ""},
      {"...", 0, true, false, false, "..."},
      {"***", 0, true, true, false, "***"},
      {"a", 1, false, false, false, "a"},
      {"a/b/...", 2, true, false, false, "a/b/..."},
      {"a/b*/***", 2, true, true, false, "a/b*/***"},
      // A recursive mark anywhere but last is an ordinary element.
      {"a/.../b", 3, false, false, false, "a/.../b"},
      {".../***", 1, true, true, false, ".../***"},
      {"[]", 1, false, false, false, "[]"},
      {"[a-]", 1, false, false, false, "[a-]"},
  };
  for (const Case& c : cases) {
    // Names the failing pattern in the output, as all cases share the same expectation lines.
    SCOPED_TRACE(c.pattern);
    Glob g = MustParse(c.pattern);
    EXPECT_EQ(g.Len(), c.len);
    EXPECT_EQ(g.Recursive(), c.recursive);
    EXPECT_EQ(g.Restricted(), c.restricted);
    EXPECT_EQ(g.Empty(), c.empty);
    EXPECT_EQ(g.String(), c.text);
  }
}

// Covers each reason for refusal: a leading slash, an empty element, a trailing escape and a class
// left open. "/" and "/..." fail on the leading slash before any splitting.
TEST(GlobParse, BadPatterns) {
  for (std::string_view p : {"/a", "/", "/...", "a//b", "a/", "a\\", "[ab", "a/b[", "x/\\"}) {
    SCOPED_TRACE(p);
    base::Result<Glob> g = Parse(p);
    // Stops the test here, because the next lines read the error, which needs a failed result.
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), base::ErrBadPattern());
    EXPECT_EQ(g.error().ToString(), "syntax error in pattern");
  }
}

// Walks globs down to and past their last element. The recursive flag has to survive every step,
// since it alone decides whether the final head matches everything or nothing.
TEST(GlobParse, HeadAndTail) {
  // The empty glob's head matches nothing; a recursive glob's matches all.
  EXPECT_FALSE(MustParse("").Head().Match("x"));
  EXPECT_FALSE(MustParse("").Head().Match(""));
  EXPECT_TRUE(MustParse("...").Head().Match("x"));
  EXPECT_TRUE(MustParse("***").Head().Match(""));

  Glob g = MustParse("a/b/...");
  EXPECT_TRUE(g.Head().Match("a"));
  EXPECT_FALSE(g.Head().Match("b"));
  Glob t1 = g.Tail();
  // One element is left, "b"; the recursive mark is not counted.
  EXPECT_EQ(t1.Len(), 1u);
  EXPECT_TRUE(t1.Head().Match("b"));
  Glob t2 = t1.Tail();
  EXPECT_EQ(t2.Len(), 0u);
  EXPECT_TRUE(t2.Recursive());
  EXPECT_FALSE(t2.Empty());
  EXPECT_TRUE(t2.Head().Match("anything"));
  // Taking the tail of a glob without elements changes nothing.
  EXPECT_EQ(t2.Tail().Len(), 0u);
  EXPECT_TRUE(t2.Tail().Recursive());
  // The source glob is unchanged.
  EXPECT_EQ(g.Len(), 2u);
  EXPECT_EQ(g.String(), "a/b/...");

  // Both flags must be carried over when the only element is dropped.
  Glob r = MustParse("x/***").Tail();
  EXPECT_TRUE(r.Recursive());
  EXPECT_TRUE(r.Restricted());
  EXPECT_EQ(r.String(), "***");

  // "..." in the middle matches only the name "...".
  Glob mid = MustParse("a/.../b").Tail();
  EXPECT_TRUE(mid.Head().Match("..."));
  EXPECT_FALSE(mid.Head().Match("x"));
}

// Patterns here contain no slash, so each is one element and the whole name has to fit it.
TEST(GlobElement, Match) {
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "bac", false},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "x", true},
      {"?", "\xc3\xa9", true},  // one two-byte character
      {"?", "xy", false},
      {"?", "", false},
      {"[^a]x", "bx", true},
      {"[^a]x", "ax", false},
      // "!" does not negate: it is an ordinary member of the class.
      {"[!a]", "!", true},
      {"[!a]", "b", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[\\]]", "]", true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?b", "a?b", true},
      {"*x*y", "abxcdy", true},
      {"*x*y", "abxcd", false},
      {"*\xc3\xa9", "ab\xc3\xa9", true},
      {"a*b*c", "aXbYbZc", true},
      {"abc", "abcd", false},
      // Malformed classes match nothing, even names they would otherwise fit.
      {"[]", "", false},
      {"[]", "]", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"a[]", "b", false},
      {"*[]", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    Glob g = MustParse(c.pattern);
    // Without exactly one element, Head could return a special element and the match would say
    // nothing about the pattern.
    ASSERT_EQ(g.Len(), 1u);
    EXPECT_EQ(g.Head().Match(c.name), c.match);
  }
}

// The prefix is expected with its escapes removed, and the flag tells whether it covers the whole
// element. "*" and "ab?" both report false, but only the second has text before its wildcard.
TEST(GlobElement, FixedPrefix) {
  struct Case {
    std::string pattern;
    std::string prefix;
    bool fixed;
  };
  const Case cases[] = {
      {"ab\\*c", "ab*c", true},
      {"ab*c", "ab", false},
      {"*", "", false},
      {"ab?", "ab", false},
      {"a[bc]", "a", false},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},
      // An invalid byte becomes the replacement character.
      {"a\xff", "a\xef\xbf\xbd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto [prefix, fixed] = MustParse(c.pattern).Head().FixedPrefix();
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(fixed, c.fixed);
  }
  // The special elements.
  EXPECT_EQ(MustParse("").Head().FixedPrefix(), std::make_pair(std::string(), true));
  // Same empty text, opposite flag: the element that matches nothing counts as literal, the one
  // that matches everything does not.
  EXPECT_EQ(MustParse("...").Head().FixedPrefix(), std::make_pair(std::string(), false));
}

TEST(Glob, SplitFixedElements) {
  struct Case {
    std::string pattern;
    std::vector<std::string> fixed;
    std::string rest;
    size_t rest_len;
    bool rest_recursive;
  };
  const Case cases[] = {
      {"a/b/c*/d", {"a", "b"}, "c*/d", 2, false}, {"a/b", {"a", "b"}, "", 0, false},
      {"a/b/...", {"a", "b"}, "...", 0, true},    {"*/a", {}, "*/a", 2, false},
      {"a\\*/b", {"a*", "b"}, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto [fixed, rest] = MustParse(c.pattern).SplitFixedElements();
    EXPECT_EQ(fixed, c.fixed);
    // Text, length and flag are compared separately, since text alone does not show how many
    // elements remain.
    EXPECT_EQ(rest.String(), c.rest);
    EXPECT_EQ(rest.Len(), c.rest_len);
    EXPECT_EQ(rest.Recursive(), c.rest_recursive);
  }
}

// Cleaning works on text alone. In "a/../../b" the first ".." cancels a, the second has nothing to
// cancel and stays, giving "../b". Wildcards and recursive marks pass through as ordinary path
// parts.
TEST(Glob, StringCleansLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/./b", "a/b"},      {"a/../b", "b"},  {"a/..", "."},          {"../a", "../a"},
      {"a/../../b", "../b"}, {"./...", "..."}, {"a/*/[x]", "a/*/[x]"}, {"../../***", "../../***"},
  };
  for (const auto& [pattern, text] : cases) {
    EXPECT_EQ(MustParse(pattern).String(), text) << pattern;
  }
}

}  // namespace
}  // namespace y42::glob
