/*
 * Checks the scan ranges derived from WHERE clauses, together with the two helpers that build
 * them. The fixture parses and checks a real query against an in-memory table, compiles the ranges
 * of one field and prints them as text, so that each case is a clause beside its expected ranges.
 * The helpers afterPrefix and addStringFieldRange are also called directly on raw byte strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/query/engine/internal/memdb_testutil.h"
#include "y42/query/engine/internal/query_checker/query_checker.h"

namespace y42::query::engine::internal::query_checker {
namespace {

namespace qp = query_parser;

class RangesTest : public ::testing::Test {
 protected:
  // The table T has to exist because Check looks it up, but it needs no rows: nothing is scanned.
  void SetUp() override {
    testing::InitForTest();
    db_.Add("T");
  }

  // The ranges of the field for the checked WHERE clause of q.
  std::string Ranges(const std::string& where, const std::string& field = "k") {
    auto s = qp::Parse(db_, "select k from T" + (where.empty() ? "" : " where " + where));
    EXPECT_TRUE(s.ok()) << where;
    if (!s.ok()) return "";
    // Check has to run before the ranges are compiled, since it sets the LIKE prefixes and turns a
    // LIKE without wildcards into an equality. A set error reads as true, hence EXPECT_FALSE.
    EXPECT_FALSE(Check(db_, **s)) << where;
    auto sel = std::dynamic_pointer_cast<qp::SelectStatement>(*s);
    auto f = qp::ParseIndexField(db_, field, "T");
    auto r = CompileIndexRanges(**f, ydl::Kind::kString, sel->Where.get());
    // The result reads like "nil [a,b)[c,)": "nil" if nil is allowed, then the ranges in order,
    // with an open end left blank. An empty result means that no row can match.
    std::string out = r->NilAllowed ? "nil " : "";
    for (const auto& x : *r->StringRanges) {
      out += "[" + Show(x.Start) + "," + Show(x.Limit) + ")";
    }
    return out;
  }

  // Zero bytes as "+0".
  static std::string Show(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\0' ? std::string("+0") : std::string(1, c);
    return out;
  }

  testing::MemDb db_;
};

TEST_F(RangesTest, Key) {
  struct Case {
    const char* where;
    const char* want;
  } cases[] = {
      {"", "nil [,)"},
      {"k = \"abc\"", "[abc,abc+0)"},
      {"k > \"abc\"", "[abc+0,)"},
      {"\"abc\" > k", "[,abc)"},
      {"k <> \"abc\"", "[,abc)[abc+0,)"},
      {"k like \"ab%\"", "[ab,ac)"},
      {"k like \"%b\"", "[,)"},
      {"k like \"abc\"", "[abc,abc+0)"},
      {"k not like \"ab%\"", "[,)"},
      // U+FFFD also matches any byte that is not UTF-8: the range ends there.
      {"k like \"ab\uFFFDc%\"", "[ab,ac)"},
      {"k like \"\uFFFD%\"", "[,)"},
      {"k like \"ab\uFFFD\"", "[ab\uFFFD,ab\uFFFD+0)"},
      {"k = \"a\" or k = \"b\"", "[a,a+0)[b,b+0)"},
      {"k = \"b\" or k = \"a\"", "[a,a+0)[b,b+0)"},
      {"k = \"a\" or k > \"a\"", "[a,)"},
      {"k >= \"a\" and k < \"c\"", "[a,c)"},
      {"k = \"a\" and k = \"b\"", ""},
      {"k = k", "[,)"},
      {"k < k", ""},
      {"k < v.Name", "[,)"},
      {"v.Name = \"x\"", "nil [,)"},
      // The empty string: no overlapping ranges, no row scanned twice.
      {"k <> \"\"", "[+0,)"},
      {"\"\" <> k", "[+0,)"},
      {"k < \"\"", ""},
      {"\"\" > k", ""},
      {"k <= \"\"", "[,+0)"},
      {"k <> \"\" or k = \"a\"", "[+0,)"},
      {"k = \"a\" or (k > \"b\" and k < \"d\") or k = \"c\"", "[a,a+0)[b+0,d)"},
  };
  // The clause is added to the failure message, because the cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(Ranges(c.where), c.want) << c.where;
}

TEST_F(RangesTest, Index) {
  EXPECT_EQ(Ranges("v.Name is nil", "v.Name"), "nil ");
  EXPECT_EQ(Ranges("v.Name is not nil", "v.Name"), "[,)");
  EXPECT_EQ(Ranges("v.Name = \"x\" or v.Name is nil", "v.Name"), "nil [x,x+0)");
  EXPECT_EQ(Ranges("v.Name = \"x\" and v.Name is nil", "v.Name"), "");
  // A literal that is not a string gives no bounds, yet the comparison still rules nil out.
  EXPECT_EQ(Ranges("v.Name = 5", "v.Name"), "[,)");
}

TEST(AfterPrefixTest, Bytes) {
  EXPECT_EQ(afterPrefix("ab"), "ac");
  EXPECT_EQ(afterPrefix("a\xFF"), "b");
  EXPECT_EQ(afterPrefix("\xFF\xFF"), "");
  EXPECT_EQ(afterPrefix(""), "");
}

TEST(AddRangeTest, Merges) {
  datasource::StringFieldRanges l;
  addStringFieldRange({"a", "b"}, &l);
  addStringFieldRange({"c", "d"}, &l);
  // This range touches both of its neighbours, so all three collapse into one.
  addStringFieldRange({"b", "c"}, &l);
  EXPECT_EQ(l, (datasource::StringFieldRanges{{"a", "d"}}));
  addStringFieldRange({"x", ""}, &l);
  // Joins [a,d) at "a", while the open-ended range from "x" stays separate.
  addStringFieldRange({"", "a"}, &l);
  EXPECT_EQ(l, (datasource::StringFieldRanges{{"", "d"}, {"x", ""}}));
}

}  // namespace
}  // namespace y42::query::engine::internal::query_checker
