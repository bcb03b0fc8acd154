/*
 * Runs GlobMatch over tables of pattern, name and expected outcome, where the outcome is a match,
 * no match or a malformed pattern. Each test hands its rows to Check, which treats a malformed
 * pattern as an error result and not as a failed match. The tables cover wildcards, classes with
 * escapes, bad patterns, and names as the verbosity filters pass them.
 */
#include "base/glob.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// kBad is separate from kNo because the matcher reports a bad pattern through the Result's error,
// not as false.
enum Want { kNo, kYes, kBad };

struct Case {
  std::string pattern;
  std::string name;
  Want want;
};

void Check(const Case& c) {
  Result<bool> got = GlobMatch(c.pattern, c.name);
  if (c.want == kBad) {
    // ASSERT leaves Check at once, so error() is read only when there is one. The caller's loop
    // still goes on to the next row.
    ASSERT_FALSE(got.ok()) << "pattern " << c.pattern << " name " << c.name;
    // Errors compare by identity, so this demands the shared error object itself; the text is
    // checked separately.
    EXPECT_EQ(got.error(), ErrBadPattern());
    EXPECT_EQ(got.error().ToString(), "syntax error in pattern");
    return;
  }
  // Guards the dereference below, which needs a result that holds a value.
  ASSERT_TRUE(got.ok()) << "pattern " << c.pattern << ": " << got.error().ToString();
  EXPECT_EQ(*got, c.want == kYes) << "pattern " << c.pattern << " name " << c.name;
}

TEST(GlobMatchTest, Wildcards) {
  // The row *x on xxx makes the matcher go on: the first places where x fits leave part of the
  // name over, and the last chunk must use it up, so the star has to take two characters.
  const Case cases[] = {
      {"", "", kYes},
      {"", "a", kNo},
      {"abc", "abc", kYes},
      {"abc", "abcd", kNo},
      {"*", "", kYes},
      {"*", "abc", kYes},
      {"*c", "abc", kYes},
      {"*x", "xxx", kYes},
      {"a*", "a", kYes},
      {"a*", "", kNo},
      {"a**c", "abc", kYes},
      {"?", "", kNo},
      {"a?c", "abc", kYes},
      {"a?c", "ac", kNo},
      // Wildcards never take a '/'.
      {"*", "a/b", kNo},
      {"a*", "ab/c", kNo},
      {"a*b", "a/b", kNo},
      {"a?b", "a/b", kNo},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"*/*", "a/b", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", kYes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", kNo},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", kNo},
      {"a*b?c*x", "abxbbxdbxebxczzx", kYes},
      {"a*b?c*x", "abxbbxdbxebxczzy", kNo},
      // '?' takes one UTF-8 character, not one byte.
      {"a?b", "a\u263ab", kYes},
      {"a???b", "a\u263ab", kNo},
      {"a?b",
       "a\xff"
       "b",
       kYes},  // an invalid byte counts as one character
      {"*?", "\u00e9", kYes},
      {"*??", "\u00e9", kNo},
  };
  for (const Case& c : cases) Check(c);
}

TEST(GlobMatchTest, ClassesAndEscapes) {
  // Ranges compare code points: U+03B1 lies between a and U+03B6, while A (0x41) is below a
  // (0x61). A class takes one whole character, so a single [^a] covers the three bytes of U+263A
  // and three of them find too little.
  const Case cases[] = {
      {"ab[c]", "abc", kYes},
      {"ab[b-d]", "abc", kYes},
      {"ab[e-g]", "abc", kNo},
      {"ab[^c]", "abc", kNo},
      {"ab[^b-d]", "abc", kNo},
      {"ab[^e-g]", "abc", kYes},
      // Only '^' negates a class; '!' is one of its members.
      {"[!a]", "!", kYes},
      {"[!a]", "a", kYes},
      {"[!a]", "b", kNo},
      {"ab[!c]", "abc", kYes},
      {"ab[!e-g]", "abc", kNo},
      {"ab[!e-g]", "ab!", kYes},
      {"[!]", "!", kYes},
      {"[!]", "a", kNo},
      {"[^!]", "!", kNo},
      {"[^!]", "a", kYes},
      {"ab[c]", "ab", kNo},
      {"[a-\u03b6]*", "\u03b1", kYes},
      {"*[a-\u03b6]", "A", kNo},
      {"a[^a]b", "a\u263ab", kYes},
      {"a[^a][^a][^a]b", "a\u263ab", kNo},
      // A star takes whole characters: the class cannot see half of one.
      {"*[^\u00e9]", "\u00e9", kNo},
      {"[\\]a]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[x\\-]", "x", kYes},
      {"[x\\-]", "-", kYes},
      {"[x\\-]", "z", kNo},
      {"[\\-x]", "-", kYes},
      {"[\\-x]", "a", kNo},
      {"[\\^]", "^", kYes},
      {"[^^]", "^", kNo},
      {"[/]", "/", kYes},   // a class is not a wildcard
      {"[z-a]", "m", kNo},  // a reversed range is empty, not malformed
      {"a\\*b", "a*b", kYes},
      {"a\\*b", "ab", kNo},
      {"\\[a]", "[a]", kYes},
      {"\\a", "a", kYes},
  };
  for (const Case& c : cases) Check(c);
}

// The whole pattern is validated before matching starts, so the name cannot hide a fault. In
// [a-b-c] the range a-b is complete, and the second '-' is refused as the start of a new item. In
// []a] the first ']' comes before any member and is refused too.
TEST(GlobMatchTest, MalformedPatternsAreErrorsWhateverTheName) {
  const Case cases[] = {
      {"[]a]", "]", kBad},
      {"[]", "", kBad},
      {"[-]", "-", kBad},
      {"[x-]", "x", kBad},
      {"[x-]", "z", kBad},
      {"[-x]", "x", kBad},
      {"[a-b-c]", "a", kBad},
      {"[^]", "a", kBad},
      {"\\", "a", kBad},
      {"a\\", "a", kBad},
      {"[", "a", kBad},
      {"[^", "a", kBad},
      {"[!", "!", kBad},
      {"[^bc", "a", kBad},
      {"[\\", "a", kBad},
      {"[a\\]", "a", kBad},
      {"a[", "a", kBad},
      {"a[", "ab", kBad},
      {"[\xff]", "a", kBad},
      // Malformed past the point where matching already failed.
      {"a[", "x", kBad},
      {"a/b[", "x", kBad},
      {"x*[", "abc", kBad},
      {"*x\\", "abc", kBad},
      {"abc*[a-", "abd", kBad},
  };
  for (const Case& c : cases) Check(c);
}

// Module patterns of the verbosity filters see a source file's base name
// without its extension: foo/bar/baz.cc is "baz".
TEST(GlobMatchTest, VerbosityModuleExamples) {
  // A dot is an ordinary character here, so b.* needs a real dot after the b and does not match
  // baz.
  const Case cases[] = {
      {"baz", "baz", kYes}, {"*az", "baz", kYes}, {"b*", "baz", kYes},    {"bar/baz", "baz", kNo},
      {"az", "baz", kNo},   {"b.*", "baz", kNo},  {"baz.cc", "baz", kNo},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace base
