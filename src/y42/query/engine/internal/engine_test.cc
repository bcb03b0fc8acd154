/*
 * Runs statements through the public query engine against an in-memory database and compares rows,
 * headings, error IDs and the ranges handed to the scan. The fixture fills one table with five
 * rows computed from the row number, so expected results can be worked out from the statement
 * alone. Its helpers run a statement either to the end of its rows or just far enough to see its
 * error. A few tests call the parser, the checker and the key-only evaluation directly, and the
 * last fixture repeats the whole path on a small stack with statements close to the maximum
 * length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "y42/query/engine/internal/eval.h"
#include "y42/query/engine/internal/memdb_testutil.h"
#include "y42/query/engine/internal/query_checker/query_checker.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/engine/internal/small_stack_testutil.h"
#include "y42/query/engine/public/public.h"
#include "y42/query/tideql/errors.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"

namespace y42::query::engine {
namespace {

namespace qp = internal::query_parser;

// Statements reach these fields by name after "v.", and Type(v) must return the quoted record
// name, so renaming either changes expected results. No field may be called Missing: the tests use
// v.Missing as a field that does not exist and reads as nil.
struct Customer {
  std::string Name;
  int64_t Age = 0;
  bool Flag = false;
  double Score = 0;
  std::vector<int64_t> List;
  std::map<std::string, std::string> Map;
  std::set<std::string> Tags;
  base::Time When;
  YDL_RECORD(Customer, "yx/y42/query/enginetest.Customer", Name, Age, Flag, Score, List, Map, Tags,
             When)
};
YDL_DEFINE_RECORD(Customer);

// The text of a result value: strings bare, numbers in decimal, nil as "nil".
std::string Text(const yom::RawBytes& raw) {
  ydl::Value v;
  // A value that does not decode turns into text, so it shows up as a mismatch in the comparison
  // instead of ending the test.
  if (base::Error err = raw.ToValue(&v)) return "error: " + err.ToString();
  // An invalid value and a nil one look the same to the tests.
  if (!v.IsValid() || v.IsNil()) return "nil";
  switch (v.Kind()) {
    case ydl::Kind::kString:
      return v.RawString();
    case ydl::Kind::kInt64:
    case ydl::Kind::kInt32:
      return std::to_string(v.Int());
    case ydl::Kind::kFloat64:
      // Infinities read "+Inf" and "-Inf", negative zero reads "-0", and a whole number such as
      // 3.0 reads "3".
      return qp::FormatFloat(v.Float());
    case ydl::Kind::kBool:
      return v.Bool() ? "true" : "false";
    default:
      // Lists end up here, for example as []string{"a", "b", ""}.
      return v.String();
  }
}

class EngineTest : public ::testing::Test {
 protected:
  // Row 3, for example, has key k3, Name "n3", Age 30, Flag false, Score 3.5, List {1, 2, 3}, Map
  // {"a": "x3"} and the tag "t3". Changing a formula here changes the expected keys and counts in
  // many tests.
  void SetUp() override {
    testing::InitForTest();
    db_ = std::make_shared<testing::MemDb>();
    table_ = db_->Add("Customer");
    for (int i = 1; i <= 5; ++i) {
      Customer c;
      c.Name = "n" + std::to_string(i);
      c.Age = i * 10;
      c.Flag = i % 2 == 0;
      c.Score = i + 0.5;
      c.List = {1, 2, i};
      c.Map = {{"a", "x" + std::to_string(i)}};
      c.Tags = {"t" + std::to_string(i)};
      // Half an hour before the new year, so that the year depends on the zone: Tokyo, nine hours
      // ahead of UTC, is already in 2016 while Los Angeles is still in 2015.
      c.When = base::Date(2015, 12, 31, 23, 30, 0, 0);
      table_->Put("k" + std::to_string(i), yom::RawBytesOf(c));
    }
    qe_ = public_::NewQueryEngine(db_);
  }

  // Every row of a statement, each column as Text.
  std::vector<std::vector<std::string>> Rows(std::string_view q) {
    base::Result<public_::ExecResult> r = qe_->Exec(q);
    EXPECT_TRUE(r.ok()) << q << ": " << r.error().ToString();
    std::vector<std::vector<std::string>> rows;
    // EXPECT_TRUE records the failure but does not leave the function; without this return the
    // loop would use a stream that a failed Exec does not have.
    if (!r.ok()) return rows;
    while (r->Stream->Advance()) {
      std::vector<std::string> row;
      for (const yom::RawBytes& raw : r->Stream->Result()) row.push_back(Text(raw));
      rows.push_back(row);
    }
    // Advance returns false at the end of the rows and on a failure alike, so the error is asked
    // for after the loop.
    EXPECT_FALSE(r->Stream->Err()) << r->Stream->Err().ToString();
    return rows;
  }

  // The one value of a one-column statement over the first row.
  std::string One(std::string_view expr) {
    // The key equality picks row 1, so v.Age is 10 and v.List is {1, 2, 1} in such an expression.
    auto rows = Rows("select " + std::string(expr) + " from Customer where k = \"k1\"");
    // The marker equals no expected value, so a lost row or a surplus column fails the caller's
    // comparison.
    if (rows.size() != 1 || rows[0].size() != 1) return "<no row>";
    return rows[0][0];
  }

  // Looks at Exec alone and never advances the stream, so an ID returned here belongs to an error
  // raised before the first result row was asked for. Success gives an empty ID.
  yerror::ID ErrID(std::string_view q) {
    base::Result<public_::ExecResult> r = qe_->Exec(q);
    return r.ok() ? "" : yerror::IDOf(r.error());
  }

  std::shared_ptr<testing::MemDb> db_;
  // Kept beside the engine so that tests can see what a statement did to its source: the ranges of
  // the last scan, the number of advances and whether the scan was cancelled.
  std::shared_ptr<testing::MemTable> table_;
  std::shared_ptr<public_::QueryEngine> qe_;
};

TEST_F(EngineTest, SelectFieldsAndHeadings) {
  base::Result<public_::ExecResult> r = qe_->Exec(
      "select k, v.Name, v.Map[\"a\"], v.List[2], v.List[v.Age] as n, Len(v.List) from Customer");
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  // A path keeps its form but loses the quotes around a map key, a call is headed by the bare
  // function name, and an alias replaces the heading altogether.
  EXPECT_EQ(r->Headings,
            (std::vector<std::string>{"k", "v.Name", "v.Map[a]", "v.List[2]", "n", "Len"}));
  auto rows = Rows(
      "select k, v.Name, v.Map[\"a\"], v.List[2], v.List[v.Age], Len(v.List) from Customer "
      "where v.Age >= 40");
  // For k4 the list is {1, 2, 4}: index 2 gives 4, while index v.Age, here 40, lies outside the
  // list and gives nil rather than an error.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"k4", "n4", "x4", "4", "nil", "3"},
                                                         {"k5", "n5", "x5", "5", "nil", "3"}}));
}

TEST_F(EngineTest, OffsetAndLimit) {
  // The offset drops k1, then the limit takes k2 and k3. An offset past the last row is no error
  // and leaves an empty result.
  EXPECT_EQ(Rows("select k from Customer offset 1 limit 2"),
            (std::vector<std::vector<std::string>>{{"k2"}, {"k3"}}));
  EXPECT_TRUE(Rows("select k from Customer offset 10").empty());
}

TEST_F(EngineTest, ReachedLimitCancelsTheScan) {
  base::Result<public_::ExecResult> r = qe_->Exec("select k from Customer limit 1");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Stream->Advance());
  // The cancel must come along with the row that fills the limit, not with the next Advance, so
  // the scan ends even when the caller stops asking.
  EXPECT_TRUE(table_->cancelled);
  // The second Advance has to answer from the stream's own state; a changed count would mean that
  // the source was asked for another row.
  int advances = table_->advances;
  EXPECT_FALSE(r->Stream->Advance());
  EXPECT_EQ(table_->advances, advances);
}

// A comparison of a string with a number is false for = and for <>, and so is one with a missing
// field, which is why v.Name = 5 or v.Name <> 5 finds nothing. Integers and floats do compare:
// v.Age = 30.0 finds k3. List positions outside the list, negative ones included, read as nil.
TEST_F(EngineTest, WhereComparisons) {
  struct Case {
    const char* where;
    // Expected keys in the order of the scan; an empty list means that no row passes.
    std::vector<std::string> keys;
  } cases[] = {
      {"k = \"k2\"", {"k2"}},
      {"k <> \"\"", {"k1", "k2", "k3", "k4", "k5"}},
      {"k < \"\"", {}},
      {"k like \"k%\" and v.Age < 25", {"k1", "k2"}},
      {"v.Age = 30.0", {"k3"}},
      {"v.Age < 30.5 and v.Age > 20", {"k3"}},
      {"v.Name = 5 or v.Name <> 5", {}},
      {"v.Flag = true", {"k2", "k4"}},
      {"v.Missing is nil and v.Name is not nil", {"k1", "k2", "k3", "k4", "k5"}},
      {"v.Missing = 1 or v.Missing <> 1", {}},
      {"v.Tags[\"t3\"] = true", {"k3"}},
      {"v.Map[\"a\"] like \"x_\" and v.Map[\"b\"] is nil", {"k1", "k2", "k3", "k4", "k5"}},
      {"v.List[9] is nil and v.List[-1] is nil", {"k1", "k2", "k3", "k4", "k5"}},
      {"Year(v.When, \"Asia/Tokyo\") = 2016 and Year(v.When, \"America/Los_Angeles\") = 2015",
       {"k1", "k2", "k3", "k4", "k5"}},
      {"Str(v.Missing) = \"\"", {}},
      {"v.Name = Lowercase(\"N1\") or v.Name = StrCat(\"n\", Str(v.Age))", {"k1"}},
      {"(k = \"k1\" or k = \"k3\") and (v.Age > 15)", {"k3"}},
      {"Len(Split(\"a,b\", \",\")) = 2 and k = \"k5\"", {"k5"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    // For k1, StrCat("n", Str(v.Age)) gives "n10", which is nobody's name, so in that clause only
    // Lowercase("N1") finds a row.
    for (const auto& row : Rows(std::string("select k from Customer where ") + c.where)) {
      keys.push_back(row[0]);
    }
    EXPECT_EQ(keys, c.keys) << c.where;
  }
}

// A clause whose every comparison needs the value is never tried on the key
// alone; one with a comparison of the key alone is.
TEST_F(EngineTest, WhichClausesTheKeyMayDecide) {
  // The key inside a call, as in Str(k), or compared with a value field does not count as a
  // comparison of the key alone. One that does count is enough at any depth, even if it cannot
  // settle the clause: in the last case v.Age is needed whatever the key is.
  const struct {
    const char* where;
    bool keyMayDecide;
  } cases[] = {
      {"v.Age > 40", false},
      {"v.Age > 40 and v.Name = \"n1\"", false},
      {"Str(k) = \"k1\"", false},
      {"k = v.Name", false},
      {"k = \"k1\"", true},
      {"v.Age > 40 and k < \"k3\"", true},
      {"v.Age > 40 or (v.Flag = true and k like \"k%\")", true},
  };
  for (const auto& c : cases) {
    const std::string q = std::string("select k from Customer where ") + c.where;
    base::Result<std::shared_ptr<qp::Statement>> s = qp::Parse(*db_, q);
    ASSERT_TRUE(s.ok()) << q << ": " << s.error().ToString();
    // Check returns an error that reads as true, so false means that the statement was accepted.
    ASSERT_FALSE(internal::query_checker::Check(*db_, **s)) << q;
    // A plain pointer into the statement, valid while s holds it.
    const qp::WhereClause* w = std::dynamic_pointer_cast<qp::SelectStatement>(*s)->Where.get();
    EXPECT_EQ(internal::KeyMayDecide(w), c.keyMayDecide) << c.where;
    if (!c.keyMayDecide) {
      // Leaving out the key-only step is right only if that step could never decide. Keys before,
      // among and after the stored ones must therefore all ask for the value.
      for (const std::string k : {"", "k1", "k3", "zz"}) {
        EXPECT_EQ(internal::EvalWhereUsingOnlyKey(*db_, w, k), internal::FetchValue) << c.where;
      }
    }
  }
  // Without a clause nothing needs the value, so the key is enough.
  EXPECT_TRUE(internal::KeyMayDecide(nullptr));
}

TEST_F(EngineTest, KeyRangesGoToTheScan) {
  Rows("select k from Customer where k <> \"\" or k = \"a\"");
  ASSERT_EQ(table_->last_scan.size(), 1u);
  // The next string after "" in byte order is a single NUL byte, so k <> "" becomes the range from
  // NUL with no upper bound. k = "a" lies inside it and adds no second range. The NUL is built
  // with a count because inside a literal it would end the text.
  EXPECT_EQ(table_->last_scan[0].String(),
            std::string("IndexRanges{FieldName: k, Kind: string, NilAllowed: false, {") +
                std::string(1, '\0') + ",}}");
  Rows("select k from Customer");
  // No clause narrows nothing: one range open at both ends, with nil allowed.
  EXPECT_EQ(table_->last_scan[0].String(),
            "IndexRanges{FieldName: k, Kind: string, NilAllowed: true, {,}}");
}

// Mod takes the sign of its first argument, so Mod(-7, 3) is -1. Remainder subtracts the nearest
// multiple and settles ties towards the even quotient: 7 / 2 = 3.5 goes to 4 and leaves -1, while
// 5 / 2 = 2.5 goes to 2 and leaves 1.
TEST_F(EngineTest, FunctionExamples) {
  struct Case {
    // Lengths and positions count bytes: "héllo" has Len 6 but RuneCount 5, and its first "l" is
    // at 3 because é takes two bytes. StrReplace changes only the first match, so "aaa" becomes
    // "baa".
    const char* expr;
    // The value as Text prints it. Sprintf reports a missing argument or an excessive width inside
    // its result, as in "%!d(MISSING)", instead of failing.
    const char* want;
  } cases[] = {
      {"Mod(7, -3)", "1"},
      {"Mod(-7, 3)", "-1"},
      {"Remainder(7, 2)", "-1"},
      {"Remainder(5, 2)", "1"},
      {"IsNaN(Mod(1, 0))", "true"},
      {"Year(Time(\"2006-01-02 15:04\", \"2015-12-31 23:30\"), \"Asia/Tokyo\")", "2016"},
      {"Year(Time(\"2006-01-02 15:04\", \"2015-12-31 23:30\"), \"America/Los_Angeles\")", "2015"},
      {"Hour(Time(\"2006-01-02 15:04\", \"2015-12-31 23:30\"), \"\")", "23"},
      {"Nanosecond(Time(\"05.000\", \"05.123\"), \"UTC\")", "123000000"},
      {"Weekday(Time(\"2006-01-02\", \"2016-01-03\"), \"UTC\")", "0"},
      {"YearDay(Time(\"2006-01-02\", \"2016-12-31\"), \"UTC\")", "366"},
      {"Ceiling(-0.5)", "-0"},
      {"Floor(-0.5)", "-1"},
      {"Truncate(-1.7)", "-1"},
      {"Ceiling(3)", "3"},
      {"Log(0)", "-Inf"},
      {"IsNaN(Log(-1))", "true"},
      {"Pow(0, -1)", "+Inf"},
      {"IsNaN(Pow(-8, 0.5))", "true"},
      {"Pow10(-325)", "0"},
      {"Pow10(-309)", "0"},
      {"Pow10(309)", "+Inf"},
      {"Pow10(2)", "100"},
      {"Inf(0)", "+Inf"},
      {"IsInf(Inf(-1), 1)", "false"},
      {"IsInf(Inf(-1), 0)", "true"},
      {"IsNaN(NaN())", "true"},
      {"Len(nil)", "0"},
      {"Len(\"héllo\")", "6"},
      {"Len(v.List)", "3"},
      {"Len(v.Map)", "1"},
      {"Str(2.5)", "2.5"},
      {"Str(1e21)", "1000000000000000000000"},
      {"Str(NaN())", "NaN"},
      {"Str(Time(\"2006-01-02 15:04:05\", \"2015-03-03 10:20:30\"))",
       "Tue Mar 3 10:20:30 +0000 UTC 2015"},
      {"Str(nil)", ""},
      {"Atoi(\"+12\")", "12"},
      {"Atof(\"-Inf\")", "-Inf"},
      {"HtmlEscape(`a<b & c'\"`)", "a&lt;b &amp; c&#39;&#34;"},
      {"HtmlUnescape(\"&lt;&#65;&#x42;&amp\")", "<AB&"},
      {"HtmlUnescape(\"&notit; &#128; &#0; &bogus;\")", "¬it; € \xEF\xBF\xBD &bogus;"},
      {"StrReplace(\"aaa\", \"a\", \"b\")", "baa"},
      {"StrReplace(\"abc\", \"\", \"x\")", "xabc"},
      {"StrRepeat(\"ab\", -1)", ""},
      {"StrRepeat(\"ab\", 3)", "ababab"},
      {"StrIndex(\"héllo\", \"l\")", "3"},
      {"RuneCount(\"héllo\")", "5"},
      {"StrLastIndex(\"abc\", \"\")", "3"},
      {"StrCat(\"a\", \"b\", \"c\")", "abc"},
      {"Sprintf(\"%d-%s\", 5, \"x\")", "5-x"},
      {"Sprintf(\"%d\")", "%!d(MISSING)"},
      {"Sprintf(\"%5.1f|%-4d|%q|%x\", 2.25, 7, `a\"`, 255)", "  2.2|7   |\"a\\\"\"|ff"},
      {"Sprintf(\"%99999999d\", 1)", "%!(BADWIDTH)1"},
      {"Trim(\"\u00a0 x\t\")", "x"},
      {"TrimLeft(\" x \")", "x "},
      {"TrimRight(\" x \")", " x"},
      {"Uppercase(\"héllo\")", "HÉLLO"},
      {"Type(v)", "yx/y42/query/enginetest.Customer"},
      {"Type(v.List)", ""},
      {"Split(\"a,b,\", \",\")", "[]string{\"a\", \"b\", \"\"}"},
      {"Len(Split(\"\", \"\"))", "0"},
  };
  // Dates can be checked by calendar: 2016-01-03 was a Sunday, hence Weekday 0, and 2016 was a
  // leap year, hence YearDay 366.
  for (const Case& c : cases) EXPECT_EQ(One(c.expr), c.want) << c.expr;
}

TEST_F(EngineTest, FailedCallsGiveNil) {
  // StrCat over an integer field, Type of an integer field, an unknown zone
  // in a field position, a huge StrRepeat, a nested unchecked call with too
  // few arguments: each column is nil and the row is still returned.
  auto rows = Rows(
      "select StrCat(\"a\", v.Age), Type(v.Age), Year(v.When, v.Name), StrRepeat(v.Name, "
      "1000000000000), Len(Mod(v.Age)), Str(Year(v.When)), Lowercase(v.Missing) "
      "from Customer where k = \"k1\"");
  // An inner failure spreads outwards: Len(nil) is 0 and Str(nil) is empty for a literal nil, yet
  // Len and Str around a failed call give nil. The bad zone "n1" comes from a field and is met
  // only while evaluating the row, whereas a bad zone written as a literal is refused by Exec.
  EXPECT_EQ(
      rows,
      (std::vector<std::vector<std::string>>{{"nil", "nil", "nil", "nil", "nil", "nil", "nil"}}));
}

// With several mistakes in one statement the order of the checks shows: select x from Nowhere
// reports the field x, not the unknown table, which select k from Nowhere does report.
TEST_F(EngineTest, CheckErrors) {
  struct Case {
    const char* q;
    // Only the ID is compared, so the wording of a message can change without touching this table.
    const yerror::IDAction& id;
  } cases[] = {
      {"select strcat(\"a\", \"b\") from Customer", tideql::ErrDidYouMeanFunction},
      {"select Concat(\"a\") from Customer", tideql::ErrFunctionNotFound},
      {"select Year(v.When) from Customer", tideql::ErrFunctionArgCount},
      {"select StrCat(\"a\") from Customer", tideql::ErrFunctionAtLeastArgCount},
      {"select Now(1) from Customer", tideql::ErrFunctionArgCount},
      {"select Ceiling(\"x\") from Customer", tideql::ErrFloatConversionError},
      {"select StrCat(\"a\", \"b\", 3) from Customer", tideql::ErrStringConversionError},
      {"select Inf(1.5) from Customer", tideql::ErrIntConversionError},
      {"select Len(5) from Customer", tideql::ErrFunctionLenInvalidArg},
      {"select Year(v.When, \"Mars/Olympus\") from Customer", tideql::ErrLocationConversionError},
      {"select Type(k) from Customer", tideql::ErrArgMustBeField},
      {"select Type(\"x\") from Customer", tideql::ErrFunctionTypeInvalidArg},
      {"select x from Nowhere", tideql::ErrInvalidSelectField},
      {"select k from Nowhere", tideql::ErrTableCantAccess},
      {"select K from Customer", tideql::ErrDidYouMeanLowercaseK},
      {"select k from Customer where V.x = 1", tideql::ErrDidYouMeanLowercaseV},
      {"select k.a from Customer", tideql::ErrDotNotationDisallowedForKey},
      {"select k from Customer where x = 1", tideql::ErrBadFieldInWhere},
      {"select k from Customer where k = 5", tideql::ErrKeyExpressionLiteral},
      {"select k from Customer where v.Name like 5", tideql::ErrLikeExpressionsRequireRhsString},
      {"select k from Customer where v.Name like \"a^\" escape '^'", tideql::ErrInvalidLikePattern},
      {"select k from Customer where v.Name = \"a\" escape ' '", tideql::ErrInvalidEscapeChar},
      {"select k from Customer where v.Flag < true", tideql::ErrBoolInvalidExpression},
      {"select k from Customer where v.Name is 5", tideql::ErrIsIsNotRequireRhsNil},
      {"select k from Customer where 5 is nil", tideql::ErrIsIsNotRequireLhsValue},
      {"select k from Customer where Now() is nil", tideql::ErrIsIsNotRequireLhsValue},
      {"select k from Customer limit 0", tideql::ErrLimitMustBeGt0},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrID(c.q), c.id.ID) << c.q;
  // Zero is a valid offset, although a limit must be above zero.
  EXPECT_EQ(ErrID("select k from Customer offset 0"), "");
  EXPECT_EQ(ErrID("select Atoi(\"x\") from Customer"), yerror::ErrUnknown.ID);
  // This call has no field among its arguments, and its bad zone comes out with the general ID,
  // not with the location error that the select list case above expects.
  EXPECT_EQ(ErrID("select k from Customer where Year(Now(), \"Mars/Olympus\") = 1"),
            yerror::ErrUnknown.ID);
}

TEST_F(EngineTest, LikeWithoutWildcardBecomesEquality) {
  // With ^ as the escape the pattern means the literal text "x%", which none of x1 to x5 equals.
  // Had the escape been ignored, all five rows would match.
  EXPECT_EQ(Rows("select k from Customer where v.Map[\"a\"] like \"x^%\" escape '^'").size(), 0u);
  // The negated form must become an inequality, leaving every row but n1.
  EXPECT_EQ(Rows("select k from Customer where v.Name not like \"n1\"").size(), 4u);
  EXPECT_EQ(Rows("select k from Customer where v.Name like \"n\\\\1\"").size(), 0u);
}

TEST_F(EngineTest, IndexOfAnotherKindFailsBeforeTheScan) {
  // The count of scans stays at 0 because the index kinds are checked before the table is scanned.
  table_->indexes = {{"v.Age", ydl::Kind::kInt64}};
  EXPECT_EQ(ErrID("select k from Customer"), tideql::ErrIndexKindNotSupported.ID);
  EXPECT_EQ(table_->scans, 0);
  // An index field must be a plain path; a position inside it is refused.
  table_->indexes = {{"v.Name[0]", ydl::Kind::kString}};
  EXPECT_EQ(ErrID("select k from Customer"), tideql::ErrInvalidIndexField.ID);
  table_->indexes = {{"v.Name", ydl::Kind::kString}};
  Rows("select k from Customer where v.Name = \"x\" or v.Name is nil");
  // The key's ranges come first, then those of the index. NilAllowed has to be true here, or the
  // source would be free to leave out rows whose name is nil, which the clause accepts.
  ASSERT_EQ(table_->last_scan.size(), 2u);
  EXPECT_EQ(table_->last_scan[1].FieldName, "v.Name");
  EXPECT_TRUE(table_->last_scan[1].NilAllowed);
}

TEST_F(EngineTest, Delete) {
  // The table will refuse to delete k2 although the clause matches it.
  table_->undeletable = {"k2"};
  auto rows = Rows("delete from Customer where v.Age > 0 limit 2");
  // k1 is deleted, k2 is refused and counts neither towards the limit nor in the result, so k3 is
  // the second deletion.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_TRUE(db_->last_write_access);
  EXPECT_FALSE(table_->Has("k1"));
  EXPECT_TRUE(table_->Has("k2"));
  EXPECT_FALSE(table_->Has("k3"));
  // k2, k4 and k5 are left; k2 is refused again, which gives 2 and keeps one row.
  EXPECT_EQ(Rows("delete from Customer"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(table_->Size(), 1u);

  base::Result<public_::ExecResult> r = qe_->Exec("delete from Customer");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Headings, std::vector<std::string>{"Count"});
  // Cancelled before its first Advance, the stream must not deliver the count row any more.
  r->Stream->Cancel();
  EXPECT_FALSE(r->Stream->Advance());
}

TEST_F(EngineTest, DeleteReachingItsLimitCancelsTheScan) {
  // The stream, like a store's, reports the cancellation from Err: the
  // delete must not take its own cancel for a failed scan.
  auto rows = Rows("delete from Customer where v.Age > 10 limit 2");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_TRUE(table_->cancelled);
  EXPECT_EQ(table_->advances, 3);  // k1 fails the clause; k2 and k3 go
  EXPECT_EQ(table_->Size(), 3u);

  // A limit that is never reached leaves the scan to run out.
  table_->cancelled = false;
  // k1, k4 and k5 are left, fewer than the limit of 9.
  EXPECT_EQ(Rows("delete from Customer limit 9"), (std::vector<std::vector<std::string>>{{"3"}}));
  EXPECT_FALSE(table_->cancelled);
  EXPECT_EQ(table_->Size(), 0u);
}

TEST_F(EngineTest, PreparedStatements) {
  auto p0 = qe_->PrepareStatement("select k from Customer where v.Name like ?");
  // Preparing does not fail on an unknown table; the error appears when the statement is run.
  auto p1 = qe_->PrepareStatement("select k from Nowhere where k = ?");
  ASSERT_TRUE(p0.ok() && p1.ok());
  EXPECT_EQ((*p0)->Handle(), 0);
  EXPECT_EQ((*p1)->Handle(), 1);
  base::Result<public_::ExecResult> missing = (*p1)->Exec({yom::RawBytesOf(std::string("a"))});
  EXPECT_EQ(yerror::IDOf(missing.error()), tideql::ErrTableCantAccess.ID);

  auto keys = [](base::Result<public_::ExecResult> r) {
    // Declared before the early return so that a failed Exec gives an empty list.
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok()) << r.error().ToString();
    if (!r.ok()) return out;
    while (r->Stream->Advance()) out.push_back(Text(r->Stream->Result()[0]));
    return out;
  };
  EXPECT_EQ(keys((*p0)->Exec({yom::RawBytesOf(std::string("n2"))})),
            std::vector<std::string>{"k2"});
  // The same statement found one row with "n2" and finds five with "n%": the value is read as a
  // pattern anew for each run, and nothing stays behind from the run before.
  EXPECT_EQ(keys((*p0)->Exec({yom::RawBytesOf(std::string("n%"))})).size(), 5u);
  EXPECT_EQ(yerror::IDOf((*p0)->Exec({}).error()), tideql::ErrNotEnoughParamValuesSpecified.ID);
  EXPECT_EQ(yerror::IDOf(
                (*p0)
                    ->Exec({yom::RawBytesOf(std::string("a")), yom::RawBytesOf(std::string("b"))})
                    .error()),
            tideql::ErrTooManyParamValuesSpecified.ID);

  (*p0)->Close();
  EXPECT_EQ(yerror::IDOf(qe_->GetPreparedStatement(0).error()),
            tideql::ErrPreparedStatementNotFound.ID);
  // On an open statement an empty parameter list would be reported as too few values; after Close
  // the lookup fails first, even through a pointer that is still held.
  EXPECT_EQ(yerror::IDOf((*p0)->Exec({}).error()), tideql::ErrPreparedStatementNotFound.ID);
  auto p2 = qe_->PrepareStatement("select k from Customer");
  // Handles count up from 0 and that of a closed statement is not given out again, so an old
  // handle cannot reach a newer statement.
  EXPECT_EQ((*p2)->Handle(), 2);
  EXPECT_TRUE(qe_->GetPreparedStatement(1).ok());
}

TEST_F(EngineTest, PreparedStatementRunByEightThreads) {
  // All threads share this one statement but bind different values, so a value that leaked from
  // one run into another would change a row count.
  auto p = qe_->PrepareStatement(
      "select k, Str(v.Age) from Customer where v.Age >= ? and v.Name like ?");
  ASSERT_TRUE(p.ok());
  std::vector<std::thread> threads;
  // -1 marks a thread that never finished a round. Each thread writes only its own element, so no
  // lock is needed.
  std::vector<int> counts(8, -1);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Gives 10 to 50. Thread 3 asks for ages from 40 up and gets k4 and k5, which is 5 - 3 = 2
        // rows.
        int64_t min_age = 10 * (1 + t % 5);
        // Both patterns match every name, so the second parameter varies without affecting the
        // count.
        std::string pattern = t % 2 ? "n%" : "%";
        base::Result<public_::ExecResult> r =
            (*p)->Exec({yom::RawBytesOf(min_age), yom::RawBytesOf(pattern)});
        if (!r.ok()) return;
        int n = 0;
        while (r->Stream->Advance()) ++n;
        counts[t] = n;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(counts[t], 5 - t % 5) << t;
}

// A WHERE clause of as many terms as a statement holds: a left-deep tree of
// some 1600 nodes. Parsing, checking, ranges, evaluation, substitution, the
// text form and freeing the tree must each get by on a small stack.
class LongChainTest : public EngineTest {
 protected:
  // prefix, then unit as often as fits, then last: at most kMaxStatementLen
  // bytes in all.
  static std::string Fill(const std::string& prefix, const std::string& unit,
                          const std::string& last) {
    // Falls short of the bound by less than one unit, because the loop stops only when another
    // unit and last no longer fit together. A prefix that is already too long is not cut.
    std::string q = prefix;
    while (q.size() + unit.size() + last.size() <= qp::kMaxStatementLen) q += unit;
    q += last;
    return q;
  }

  std::vector<std::string> Keys(const std::string& q, size_t stack) {
    std::vector<std::string> keys;
    // Rows runs entirely inside, so the result and its stream are also destroyed on the small
    // stack. The keys are gathered in a vector of the calling function.
    testing::RunOnSmallStack(
        [&] {
          for (const auto& row : Rows(q)) keys.push_back(row[0]);
        },
        stack);
    return keys;
  }
};

TEST_F(LongChainTest, RunsOnASmallStack) {
  // A chain alone needs no more stack than one term does; what nesting
  // needs is bounded by kMaxNesting.
  const size_t kChain = 64 * 1024, kNested = testing::kSmallStack;
  const std::string sel = "select k from Customer where ";
  // Nested parentheses, each level holding a chain, up to the nesting bound;
  // each nested statement is then filled up with a chain.
  std::string deep_right, deep_left;
  int levels = qp::kMaxNesting - 2;
  for (int i = 0; i < levels; ++i) {
    // deep_right nests in the last operand of each chain and deep_left in the first, so the tree
    // grows deep on either side. Age 10 belongs to k1 and age 30 to k3, so the first selects k1
    // and k2 and the second k1 and k3.
    deep_right += "(v.Age = 10 or v.Age = 10 or v.Age = 10 or ";
    deep_left += "(";
  }
  deep_right += "k = \"k2\"" + std::string(static_cast<size_t>(levels), ')');
  deep_left += "k = \"k1\"";
  for (int i = 0; i < levels; ++i) deep_left += " or v.Age = 30 or v.Age = 30)";
  // Nested calls and nested keys, likewise.
  std::string calls = "v.Age", keys = "\"a\"";
  for (int i = 0; i < levels; ++i) {
    // Str of a string gives the same string, so any number of levels yields the age as text: "20"
    // for k2.
    calls = "Str(" + calls + ")";
    // The innermost lookup gives "x1" for k1, which is no key of the map, so the next lookup is
    // nil and so are those around it.
    keys = "v.Map[" + keys + "]";
  }
  struct Case {
    std::string q;
    size_t stack;
    // AND and OR have equal rank and group from left to right. In the chain that starts with v.Age
    // = 20 or v.Age = 10 and v.Age < 25, k1 passes each step until the final and k <> "k1" drops
    // it, leaving k2. If AND bound tighter, v.Age = 10 and v.Age < 25 would let k1 through on its
    // own.
    std::vector<std::string> keys;
  } cases[] = {
      // The densest chains: some 1400 terms, each looked at for every row.
      {Fill(sel, "1=2 or ", "k = \"k3\""), kChain, {"k3"}},
      {Fill(sel, "1=1 and ", "k <> \"k2\""), kChain, {"k1", "k3", "k4", "k5"}},
      {Fill(sel, "v.Age = 10 or ", "k = \"k3\""), kChain, {"k1", "k3"}},
      {Fill(sel, "v.Age > 0 and ", "k <> \"k2\""), kChain, {"k1", "k3", "k4", "k5"}},
      {Fill(sel, "k = \"k1\" or k = \"k3\" or ", "k = \"k3\""), kChain, {"k1", "k3"}},
      {Fill(sel + "v.Age = 20 or ", "v.Age = 10 and v.Age < 25 or v.Age = 20 or ",
            "v.Age = 20 and k <> \"k1\""),
       kChain,
       {"k2"}},
      {Fill(sel, "(k = \"k4\" or v.Age = 50) and ", "(v.Age > 40 or k = \"k1\")"), kChain, {"k5"}},
      {Fill(sel + "k = \"zz\" or (", "v.Age = 30 or ", "v.Age = 30) and k = \"k3\""),
       kChain,
       {"k3"}},
      {Fill(sel + deep_right, " or 1=2", ""), kNested, {"k1", "k2"}},
      {Fill(sel + deep_left, " or 1=2", ""), kNested, {"k1", "k3"}},
      {Fill(sel + calls + " = \"20\"", " or 1=2", ""), kNested, {"k2"}},
      {Fill(sel + keys + " is nil and " + calls + " < \"3\"", " or 1=2", ""),
       kNested,
       {"k1", "k2"}},
  };
  // With an index present, ranges for v.Name must be worked out from the long clauses too, not
  // just those of the key.
  table_->indexes = {{"v.Name", ydl::Kind::kString}};
  for (const Case& c : cases) {
    ASSERT_LE(c.q.size(), static_cast<size_t>(qp::kMaxStatementLen));
    // Keeps the cases close to the bound; a short statement would pass without showing anything
    // about stack use. It also means that a unit may not be longer than 100 bytes.
    EXPECT_GT(c.q.size(), static_cast<size_t>(qp::kMaxStatementLen) - 100);
    EXPECT_EQ(Keys(c.q, c.stack), c.keys) << c.q.substr(0, 120);
  }
  // The key ranges of a chain of key equalities.
  Keys(Fill(sel, "k = \"k1\" or k = \"k3\" or ", "k = \"k3\""), kChain);
  ASSERT_EQ(table_->last_scan.size(), 2u);
  // Hundreds of equalities name only two different keys, so repeated ranges must fold into one for
  // k1 and one for k3.
  EXPECT_EQ(table_->last_scan[0].StringRanges->size(), 2u);
}

TEST_F(LongChainTest, PreparedDeleteAndTextForm) {
  std::string q = Fill("delete from Customer where ", "k = \"k4\" or ", "k = ?");
  testing::RunOnSmallStack([&] {
    base::Result<std::shared_ptr<qp::Statement>> s = qp::Parse(*db_, q);
    ASSERT_TRUE(s.ok()) << s.error().ToString();
    // A reference into the statement, valid while s is alive.
    const qp::Expression& where = *std::dynamic_pointer_cast<qp::DeleteStatement>(*s)->Where->Expr;
    std::string text = where.String();
    // Each AND or OR node shows both its sides as sub-expressions.
    size_t terms = 0, exprs = 0;
    // Every term, k = ? included, contains " = " exactly once, so this counts the terms.
    for (size_t at = 0; (at = q.find(" = ", at)) != std::string::npos; ++at) ++terms;
    for (size_t at = 0; (at = text.find("(expr)", at)) != std::string::npos; ++at) ++exprs;
    // n terms are joined by n - 1 nodes with two sides each: 3 terms would give 2 nodes and 4
    // sub-expressions.
    EXPECT_EQ(exprs, 2 * (terms - 1));
    // The ? is the last byte of the statement, hence the offset q.size() - 1. As the tree leans
    // left, it is also the right side of the outermost node and ends the text.
    EXPECT_TRUE(text.ends_with(" Off(" + std::to_string(q.size() - 1) + "):?))")) << text;
    // The temporary copy is built, printed and freed on the small stack as well.
    EXPECT_EQ(qp::CopyExpression(where)->String(), text);
    auto p = qe_->PrepareStatement(q);
    ASSERT_TRUE(p.ok()) << p.error().ToString();
    base::Result<public_::ExecResult> r = (*p)->Exec({yom::RawBytesOf(std::string("k2"))});
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    ASSERT_TRUE(r->Stream->Advance());
    // k4 matches the repeated term and k2 the parameter, which makes two deletions.
    EXPECT_EQ(Text(r->Stream->Result()[0]), "2");
    (*p)->Close();
  });
  EXPECT_FALSE(table_->Has("k2"));
  EXPECT_FALSE(table_->Has("k4"));
  EXPECT_EQ(table_->Size(), 3u);
}

// A LIKE pattern given as a parameter may hold bytes that are not UTF-8.
// Such a byte matches any character that does not decode either, so the key
// range of a LIKE on k must hold every key that the pattern matches: the
// range query finds exactly what the same LIKE on Str(k), which no range
// narrows, finds.
TEST_F(EngineTest, LikeRangesWithInvalidUTF8) {
  auto t = db_->Add("Keys");
  // Lone bytes, cut-off sequences and the real character U+FFFD stand side by side, since a range
  // built from decoded text could confuse them. Some literals are split because a hex escape would
  // otherwise take the following letter as another digit.
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "a\xff",
                                         "a\xffz",
                                         "a\xfe",
                                         "a\xfez",
                                         "a\xc3",
                                         "a\xc3(",
                                         "a\xef\xbf\xbd",
                                         "a\xef\xbf\xbdz",
                                         "ab",
                                         "az",
                                         "b",
                                         "\xef\xbf\xbd",
                                         "\xfe\xff",
                                         "\xff",
                                         "\xfe",
                                         "\xffz",
                                         "a\xe2\x82",
                                         "a\xe2\x82\xac",
                                         "a\xff"
                                         "a\xff",
                                         "a\xc0\x80x",
                                         "a\xed\xa0\x80",
                                         "ab\xff",
                                         "abc\xff"
                                         "d",
                                         "ab\xe2\x82z"};
  for (const std::string& k : keys) t->Put(k, yom::RawBytesOf(k));
  const std::vector<std::string> patterns = {
      "\xff%",      "a\xff%",         "a\xffz%",   "a\xff_",   "a%\xff",         "\xff",
      "a\xff",      "\xff\xff%",      "a\xc3%",    "a\xc3(%",  "a\xe2\x82%",     "ab\xe2\x82%",
      "a\xc0\x80%", "a\xed\xa0\x80%", "ab\xff%",   "abc\xff%", "a\xef\xbf\xbd%", "\xef\xbf\xbd%",
      "a_\xff%",    "_\xff%",         "a\xff%\xff"};
  // A failed step is recorded and gives an empty list, which the check for a non-empty unranged
  // result also catches.
  auto run = [&](const std::string& q, const std::string& p) {
    std::vector<std::string> out;
    auto prep = qe_->PrepareStatement(q);
    EXPECT_TRUE(prep.ok());
    if (!prep.ok()) return out;
    base::Result<public_::ExecResult> r = (*prep)->Exec({yom::RawBytesOf(p)});
    EXPECT_TRUE(r.ok()) << r.error().ToString();
    if (!r.ok()) return out;
    while (r->Stream->Advance()) out.push_back(Text(r->Stream->Result()[0]));
    return out;
  };
  for (const std::string& p : patterns) {
    std::vector<std::string> ranged = run("select k from Keys where k like ?", p);
    std::vector<std::string> unranged = run("select k from Keys where Str(k) like ?", p);
    // A key range that is too narrow shows as a key missing on the left. One that is too wide goes
    // unnoticed here, since the clause is still evaluated on each row.
    EXPECT_EQ(ranged, unranged) << ::testing::PrintToString(p);
    // Two empty lists would be equal and prove nothing, so each pattern has to match at least one
    // key.
    EXPECT_FALSE(unranged.empty()) << ::testing::PrintToString(p);
  }
}

}  // namespace
}  // namespace y42::query::engine
