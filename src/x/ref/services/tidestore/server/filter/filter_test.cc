/*
 * Checks the filters through their public constructors, with tables of pattern, Id and row key.
 * Each row states the collection result and the row result separately, since a collection may
 * match while the row does not. Failing input is checked by error ID, not by message text.
 */
#include "x/ref/services/tidestore/server/filter/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/query/pattern/pattern.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server::filter {
namespace {

namespace yerror = ::y42::yerror;

const tsapi::Id kC{.Blessing = "org:app", .Name = "c"};      // encoded "org:app,c"
const tsapi::Id kD{.Blessing = "org:other", .Name = "d"};    // encoded "org:other,d"
const tsapi::Id kOdd{.Blessing = "org:a,b", .Name = "c%d"};  // needs escaping when encoded

// SetUp runs before every test, so Init is called repeatedly within one process and relies on
// being idempotent.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(FilterTest, Glob) {
  // The expected pair never has row_match true with collection false, because RowMatches implies
  // CollectionMatches. In the last case "?" needs one character and the part after "a/" has none,
  // so the row fails while "*" accepts it.
  struct {
    std::string pattern;
    tsapi::Id id;
    std::string row;
    bool collection, row_match;
  } cases[] = {
      {"...", kC, "a", true, true},
      {"...", kD, "a/b/c", true, true},
      {"", kC, "a", false, false},  // selects nothing, fails nothing
      // A literal first element is the whole encoded Id.
      {"org:app,c/...", kC, "a/b", true, true},
      {"org:app,c/...", kD, "a", false, false},
      {"c/...", kC, "a", false, false},
      {"org:app,*/...", kC, "a", true, true},
      {"org:app,c", kC, "a", true, false},  // a collection element alone: no row
      // "*" is one part; "*/..." one part or more.
      {"org:app,c/*", kC, "a", true, true},
      {"org:app,c/*", kC, "a/b", true, false},
      {"org:app,c/*/...", kC, "a", true, true},
      {"org:app,c/*/...", kC, "a/b/c", true, true},
      {"org:app,c/a/b*", kC, "a/bc", true, true},
      {"org:app,c/a/b*", kC, "a/c", true, false},
      {"org:app,c/a/b*", kC, "a", true, false},
      // A trailing "/" leaves an empty last part.
      {"org:app,c/*", kC, "a/", true, false},
      {"org:app,c/a/*", kC, "a/", true, true},
      {"org:app,c/a/...", kC, "a/", true, true},
      {"org:app,c/a/?", kC, "a/", true, false},
  };
  for (const auto& c : cases) {
    auto f = NewGlobFilter(c.pattern);
    // ASSERT rather than EXPECT: it leaves the test before *f is dereferenced on a failed result.
    ASSERT_TRUE(f.ok()) << c.pattern << ": " << f.error().ToString();
    EXPECT_EQ((*f)->CollectionMatches(c.id), c.collection) << c.pattern << " " << c.row;
    EXPECT_EQ((*f)->RowMatches(c.id, c.row), c.row_match) << c.pattern << " " << c.row;
  }
  // A leading "/" is a parse error, whereas the empty pattern above parses and matches nothing.
  auto bad = NewGlobFilter("/org:app,c");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(yerror::IDOf(bad.error()), errGlobParseFailed.ID);
  // The unclosed "[" sits in the row part, which shows that the whole glob is parsed at
  // construction and not when a row is first matched.
  EXPECT_FALSE(NewGlobFilter("org:app,c/[").ok());
}

TEST_F(FilterTest, Patterns) {
  using P = tsapi::CollectionRowPattern;
  // In C++ source "c\\%d" is the pattern c\%d, where the escaped percent is literal: it matches
  // the name "c%d" but not "cxd". The last case needs one pattern to accept both halves: the
  // second takes kC but wants a key starting with "x", and the first takes any key but not kC.
  struct {
    std::vector<P> patterns;
    tsapi::Id id;
    std::string row;
    bool collection, row_match;
  } cases[] = {
      {{{"org:app", "c", "%"}}, kC, "any/thing", true, true},
      {{{"org:app", "c", ""}}, kC, "a", true, false},  // the empty key only
      {{{"org:app", "c", ""}}, kC, "", true, true},
      {{{"org:%", "%", "a_"}}, kD, "ab", true, true},
      {{{"org:%", "%", "a_"}}, kD, "abc", true, false},
      {{{"org", "c", "%"}}, kC, "a", false, false},  // the whole blessing must match
      // Blessing and name are matched unescaped.
      {{{"org:a,b", "c\\%d", "%"}}, kOdd, "k", true, true},
      {{{"org:a,b", "c\\%d", "%"}},
       tsapi::Id{.Blessing = "org:a,b", .Name = "cxd"},
       "k",
       false,
       false},
      // Either of two patterns, in any order.
      {{{"org:app", "c", "x%"}, {"org:other", "d", "%"}}, kD, "k", true, true},
      {{{"org:other", "d", "%"}, {"org:app", "c", "x%"}}, kC, "xy", true, true},
      {{{"org:other", "d", "%"}, {"org:app", "c", "x%"}}, kC, "y", true, false},
  };
  for (const auto& c : cases) {
    auto f = NewMultiPatternFilter(c.patterns);
    ASSERT_TRUE(f.ok()) << f.error().ToString();
    // Indexing patterns[0] needs a non-empty list, which every case in this table has.
    EXPECT_EQ((*f)->CollectionMatches(c.id), c.collection) << c.patterns[0].CollectionName;
    EXPECT_EQ((*f)->RowMatches(c.id, c.row), c.row_match)
        << c.patterns[0].CollectionName << " " << c.row;
  }
}

TEST_F(FilterTest, PatternErrors) {
  using P = tsapi::CollectionRowPattern;
  // The last case holds two bad elements, an invalid escape and then an empty blessing; expecting
  // the escape error pins down that elements are checked in list order.
  struct {
    std::vector<P> patterns;
    std::string id;
  } cases[] = {
      {{}, std::string(errNoPatternsSpecified.ID)},
      {{{"", "c", "%"}}, std::string(errCollectionPatternEmpty.ID)},
      {{{"org", "", "%"}}, std::string(errCollectionPatternEmpty.ID)},
      // The second element decides when the first is valid.
      {{{"org", "c", "%"}, {"org", "", "%"}}, std::string(errCollectionPatternEmpty.ID)},
      // The LIKE parser's own error, unwrapped; the first bad element wins.
      {{{"org", "c", "a\\b"}}, std::string(y42::query::pattern::ErrInvalidEscape.ID)},
      {{{"org", "c", "a\\b"}, {"", "c", "%"}},
       std::string(y42::query::pattern::ErrInvalidEscape.ID)},
  };
  for (const auto& c : cases) {
    auto f = NewMultiPatternFilter(c.patterns);
    // Labelled with the expected ID, as patterns[0] does not exist in the empty-list case.
    ASSERT_FALSE(f.ok()) << c.id;
    EXPECT_EQ(yerror::IDOf(f.error()), c.id) << f.error().ToString();
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::filter
