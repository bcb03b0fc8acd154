/*
 * Pins down the accepted text, the exact error messages and the matching rules of the logging
 * settings. The Set tests start from a known value and check it again after each rejected text,
 * which shows that a failure changes nothing. The pattern tests then go through Set as well, so
 * they cover the choice between literal and glob matching along with match itself.
 */
#include "tierlog/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace tierlog {
namespace {

TEST(SeverityTest, Set) {
  struct Case {
    std::string text;
    int32_t want;
    std::string err;
  };
  const Case cases[] = {
      {"INFO", 0, ""},
      {"warning", 1, ""},
      {"Error", 2, ""},
      {"fatal", 3, ""},
      {"7", 7, ""},  // any number, no range check
      {"-1", -1, ""},
      {"loud", 2, "parsing \"loud\": invalid syntax"},
      {"", 2, "parsing \"\": invalid syntax"},
      {"99999999999", 2, "parsing \"99999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    // Starts at ERROR, which is why the rejected rows expect 2.
    Severity s = kError;
    base::Error err = s.Set(c.text);
    EXPECT_EQ(err.ok() ? "" : err.ToString(), c.err) << c.text;
    EXPECT_EQ(s.Get(), c.want) << c.text;
  }
  EXPECT_EQ(kError.String(), "2");
  EXPECT_EQ(SeverityLetter(kInfo), 'I');
  EXPECT_EQ(SeverityLetter(kFatal), 'F');
}

TEST(LevelTest, Set) {
  Level l;
  EXPECT_TRUE(l.Set("-3").ok());
  EXPECT_EQ(l.Get(), -3);
  EXPECT_EQ(l.String(), "-3");
  EXPECT_TRUE(l.Set("+4").ok());
  EXPECT_EQ(l.Get(), 4);
  // Trailing characters make the whole text invalid; the level keeps the 4 from the previous call.
  EXPECT_EQ(l.Set("2x").ToString(), "parsing \"2x\": invalid syntax");
  EXPECT_EQ(l.Get(), 4);
}

TEST(TraceLocationTest, Set) {
  struct Case {
    std::string text;
    std::string err;
    std::string want;  // String() afterwards, starting from "a.cc:7"
  };
  // "foo.cc:-4" and "foo.cc:x" fail differently because the sign is checked only after the number
  // has parsed. "foo:12" fails for want of a dot in the file name.
  const Case cases[] = {
      {"foo.cc:12", "", "foo.cc:12"},
      {"", "", ":0"},
      {"foo.cc:0", "negative or zero value for level", "a.cc:7"},
      {"foo.cc:-4", "negative or zero value for level", "a.cc:7"},
      {"foo:12", "syntax error: expect file:234", "a.cc:7"},
      {"foo.cc", "syntax error: expect file:234", "a.cc:7"},
      {"foo.cc:1:2", "syntax error: expect file:234", "a.cc:7"},
      {"foo.cc:x", "syntax error: expect file:234", "a.cc:7"},
  };
  for (const Case& c : cases) {
    TraceLocation t{"a.cc", 7};
    base::Error err = t.Set(c.text);
    EXPECT_EQ(err.ok() ? "" : err.ToString(), c.err) << c.text;
    EXPECT_EQ(t.String(), c.want) << c.text;
  }
  TraceLocation unset;
  EXPECT_FALSE(unset.isSet());
}

TEST(ModuleSpecTest, Set) {
  struct Case {
    std::string text;
    std::string err;
    std::string want;  // String() afterwards, starting from "old=5"
  };
  // "a=0" and the empty text are valid and replace "old=5" with an empty list. In "b=1,a=-1" the
  // first element is fine, yet the error in the second discards both.
  const Case cases[] = {
      {"a=1,,b=2", "", "a=1,b=2"},
      {"a=0", "", ""},
      {"", "", ""},
      {"a*=3,b=0,c=1", "", "a*=3,c=1"},
      {"a=b=1", "syntax error: expect comma-separated list of filename=N", "old=5"},
      {"=1", "syntax error: expect comma-separated list of filename=N", "old=5"},
      {"a=", "syntax error: expect comma-separated list of filename=N", "old=5"},
      {"a", "syntax error: expect comma-separated list of filename=N", "old=5"},
      {"a=x", "syntax error: expect comma-separated list of filename=N", "old=5"},
      {"b=1,a=-1", "negative value for vmodule level", "old=5"},
  };
  for (const Case& c : cases) {
    ModuleSpec spec;
    // Seeding each case shows both outcomes: success replaces the old list instead of adding to
    // it, and failure keeps it.
    ASSERT_TRUE(spec.Set("old=5").ok());
    base::Error err = spec.Set(c.text);
    EXPECT_EQ(err.ok() ? "" : err.ToString(), c.err) << c.text;
    EXPECT_EQ(spec.String(), c.want) << c.text;
  }
  ModuleSpec spec;
  // The C++ literal "x\\y" is the pattern x\y, whose backslash alone makes it non-literal.
  ASSERT_TRUE(spec.Set("baz=1,b*=2,x\\y=3").ok());
  EXPECT_TRUE(spec.filter()[0].literal);
  EXPECT_FALSE(spec.filter()[1].literal);
  EXPECT_FALSE(spec.filter()[2].literal);
}

TEST(FilepathSpecTest, Set) {
  FilepathSpec spec;
  // The empty element and the one with level 0 are both dropped, so only the first comes back from
  // String.
  ASSERT_TRUE(spec.Set("foo/.*=2,,b.z=0").ok());
  EXPECT_EQ(spec.String(), "foo/.*=2");

  // "a=1" compiles before "(" fails, so this also checks that a partly built list is thrown away.
  base::Error err = spec.Set("a=1,(=1");
  ASSERT_FALSE(err.ok());
  // rfind with position 0 tests for a prefix, leaving RE2's own explanation after it unchecked.
  EXPECT_EQ(err.ToString().rfind("failed to compile ( as an regexp: ", 0), 0u) << err.ToString();
  EXPECT_EQ(spec.String(), "foo/.*=2");

  EXPECT_EQ(spec.Set("a=b=1").ToString(), "syntax error: expect comma-separated list of regexp=N");
  EXPECT_EQ(spec.Set("a=z").ToString(), "syntax error: expect comma-separated list of regexp=N");
  EXPECT_EQ(spec.Set("a=-2").ToString(), "negative value for vmodule level");
  EXPECT_EQ(spec.String(), "foo/.*=2");

  // The expressions are the system's regular expressions: flags, classes,
  // and no backtracking blow-up on long paths.
  ASSERT_TRUE(spec.Set("(?i)FOO/\\pL+$=2,(a*)*b=3").ok());
  // (?i) lets FOO match "foo", and \pL+$ demands letters up to the end, so the digit in "bar1"
  // defeats the next match.
  EXPECT_TRUE(spec.filter()[0].match("src/foo/bar"));
  EXPECT_FALSE(spec.filter()[0].match("src/foo/bar1"));
  // With no 'b' in the text the search must fail after considering all 100000 characters, the case
  // where a backtracking matcher would blow up.
  EXPECT_FALSE(spec.filter()[1].match(std::string(100000, 'a')));
}

// The examples of the "vmodule" and "vpath" usage texts, for the source file
// foo/bar/baz.cc: module patterns see "baz", path patterns "foo/bar/baz".
TEST(PatternTest, Matching) {
  struct Case {
    std::string pattern;
    bool module_match;  // as a vmodule pattern against "baz"
  };
  // "az" has no glob characters and needs equality, not a substring. In "b.*" the dot is an
  // ordinary character that "baz" lacks. "[" is accepted by Set but, being malformed, matches
  // nothing.
  const Case module_cases[] = {
      {"baz", true},      {"*az", true}, {"b*", true},   {"b?z", true},     {"[a-c]az", true},
      {"bar/baz", false}, {"az", false}, {"b.*", false}, {"baz.cc", false}, {"[", false},
  };
  for (const Case& c : module_cases) {
    ModuleSpec spec;
    ASSERT_TRUE(spec.Set(c.pattern + "=1").ok()) << c.pattern;
    EXPECT_EQ(spec.filter()[0].match("baz"), c.module_match) << c.pattern;
  }

  // These are searches, so "oo/ba" matches in mid-path while "^bar" is tied to the start. "fo*az"
  // fails because the star repeats only the 'o', leaving nothing to span "/bar/b".
  const Case path_cases[] = {
      {"foo/bar/baz", true}, {"fo.*az", true}, {"oo/ba", true},           {"b.z", true},
      {"^foo", true},        {"fo*az", false}, {"foo/bar/baz.cc", false}, {"^bar", false},
  };
  // Reuses Case, so module_match holds the expected result of the path match here.
  for (const Case& c : path_cases) {
    FilepathSpec spec;
    ASSERT_TRUE(spec.Set(c.pattern + "=1").ok()) << c.pattern;
    EXPECT_EQ(spec.filter()[0].match("foo/bar/baz"), c.module_match) << c.pattern;
  }
}

}  // namespace
}  // namespace tierlog
