/*
 * Pins how LIKE patterns behave at three levels: the generated expression with its fixed prefix,
 * whole-string matching, and the IDs and parameters of the errors. The first two tests run tables
 * of cases through ParseWithEscapeChar; the fixture runs InitForTest before each test.
 */
#include "y42/query/pattern/pattern.h"

#include <gtest/gtest.h>

#include "y42/query/engine/internal/memdb_testutil.h"

namespace y42::query::pattern {
namespace {

class PatternTest : public ::testing::Test {
 protected:
  void SetUp() override { engine::testing::InitForTest(); }
};

// The expression holds regex-quoted text while the prefix holds the plain literal: "a.b%" gives
// "^a\.b.*?$" but prefix "a.b". An escaped wildcard counts as literal, so "50!%" with '!' has no
// wildcard left.
TEST_F(PatternTest, Compile) {
  struct Case {
    const char* pattern;
    char32_t esc;
    const char* expr;
    const char* prefix;
    bool no_wildcards;
  } cases[] = {
      {"abc", U'\\', "^abc$", "abc", true},
      {"a%b_c", U'\\', "^a.*?b.c$", "a", false},
      {"%", U'\\', "^.*?$", "", false},
      {"", U'\\', "^$", "", true},
      {"50!%", U'!', "^50%$", "50%", true},
      {"a!_b%", U'!', "^a_b.*?$", "a_b", false},
      {"a.b%", U'\\', "^a\\.b.*?$", "a.b", false},
      {"(x)|[y]{z}^$+*?", 0, "^\\(x\\)\\|\\[y\\]\\{z\\}\\^\\$\\+\\*\\?$", "(x)|[y]{z}^$+*?", true},
      {"a\xFF%", U'\\', "^a\xEF\xBF\xBD.*?$", "a\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    auto p = ParseWithEscapeChar(c.pattern, c.esc);
    // Must be an ASSERT: the lines after it dereference p, which holds no pattern on failure.
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().ToString();
    EXPECT_EQ((*p)->Expression(), c.expr) << c.pattern;
    EXPECT_EQ((*p)->FixedPrefix(), std::make_pair(std::string(c.prefix), c.no_wildcards))
        << c.pattern;
  }
}

TEST_F(PatternTest, Match) {
  struct Case {
    std::string pattern;
    char32_t esc;
    std::string s;
    bool want;
  } cases[] = {
      {"\\\\", U'\\', "\\", true}, {"\\\\", U'\\', "\\\\", false},  {"a.c", U'\\', "abc", false},
      {"a.c", U'\\', "a.c", true}, {"%", U'\\', "", true},          {"%", U'\\', "a\nb", false},
      {"%", U'\\', "a\rb", true},  {"_", U'\\', "é", true},         {"_", U'\\', "ab", false},
      {"_", U'\\', "\xFF", true},  {"a\xFF", U'\\', "a\xFE", true}, {"a\\b", 0, "a\\b", true},
      {"k%", U'\\', "k1", true},   {"%b", U'\\', "ab", true},
  };
  for (const Case& c : cases) {
    auto p = ParseWithEscapeChar(c.pattern, c.esc);
    ASSERT_TRUE(p.ok()) << c.pattern;
    EXPECT_EQ((*p)->MatchString(c.s), c.want) << c.pattern << " ~ " << c.s;
  }
  // The explicit length keeps the NUL byte in the string. Were escape 0 taken as a real character,
  // this pattern would end in an unfinished escape.
  auto nul = ParseWithEscapeChar(std::string("a\0", 2), 0);
  ASSERT_TRUE(nul.ok());
  EXPECT_TRUE((*nul)->MatchString(std::string("a\0", 2)));
}

TEST_F(PatternTest, Errors) {
  // The empty pattern shows that the escape character is refused whatever the pattern holds.
  for (char32_t esc : {U'%', U'_'}) {
    auto p = ParseWithEscapeChar("", esc);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(yerror::IDOf(p.error()), ErrIllegalEscapeChar.ID);
  }
  auto end = Parse("ab\\");
  ASSERT_FALSE(end.ok());
  const auto* e = end.error().As<yerror::E>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, ErrInvalidEscape.ID);
  // With nothing after the escape, the last parameter is the marker "<end>"; otherwise it is the
  // character that followed, as "a" below.
  EXPECT_EQ(*e->ParamList.back().Get<std::string>(), "<end>");
  auto bad = ParseWithEscapeChar("^a", U'^');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(*bad.error().As<yerror::E>()->ParamList.back().Get<std::string>(), "a");
}

}  // namespace
}  // namespace y42::query::pattern
