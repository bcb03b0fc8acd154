/*
 * Runs the tokenizer and the parser over small query texts and compares tokens, error identifiers
 * with their byte offsets, and the printed form of the tree. The larger tests loop over a table,
 * so a new case is usually one more row, and the query is streamed into the failure message to
 * show which row broke. The fixture supplies the database that Parse needs, while the tokenizer
 * tests do without it. Parameter substitution, index fields and the conversion of values to
 * operands are checked on the same fixture.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "y42/query/engine/internal/memdb_testutil.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/tideql/errors.h"
#include "y42/ydl/convert.h"

namespace y42::query::engine::internal::query_parser {
namespace {

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitForTest(); }

  // The identifier and offset (parameter 3) of the parse error of q.
  std::pair<std::string, int64_t> Err(std::string_view q) {
    base::Result<std::shared_ptr<Statement>> s = Parse(db_, q);
    // An empty identifier with -1 stands for a query that parsed, so a row that expects an error
    // fails on comparison instead of reading a missing error.
    if (s.ok()) return {"", -1};
    const auto* e = s.error().As<yerror::E>();
    // Here -1 marks an error that carries no offset, which keeps it apart from a real offset of 0.
    if (e == nullptr || e->ParamList.size() < 3) return {yerror::IDOf(s.error()), -1};
    return {e->ID, e->ParamList[2].Get<int64_t>() ? *e->ParamList[2].Get<int64_t>() : -1};
  }

  testing::MemDb db_;
};

// Leaves out the offset, so the table compares only type and text; offsets have a test of their
// own.
struct Tok {
  TokenType tok;
  std::string value;
  friend bool operator==(const Tok&, const Tok&) = default;
};

std::vector<Tok> Tokens(std::string_view text) {
  base::Scanner s = NewScanner(text);
  std::vector<Tok> out;
  for (;;) {
    Token t = scanToken(s);
    if (t.Tok == TokenEnd) break;
    out.push_back({t.Tok, t.Value});
    if (t.Tok == TokenError && t.Value.empty()) break;  // the end, after an error
    // Bounds the loop in case the end is not reached. The check follows the push, so up to 11
    // tokens are kept, exactly what the punctuation row needs; a longer row would be cut short.
    if (out.size() > 10) break;
  }
  return out;
}

// The rows fix where the scanner splits and when errors set in. "12ab" is a number followed by a
// name, and "09" is an error although "09.5" is a float. The bad byte after abc turns abc itself
// into an error, because the count has already risen when that token is returned.
TEST(TokenizerTest, Table) {
  struct Case {
    const char* text;
    std::vector<Tok> want;
  } cases[] = {
      {"SeLeCt", {{TokenIdent, "SeLeCt"}}},
      {"12ab", {{TokenInt, "12"}, {TokenIdent, "ab"}}},
      {"v.5", {{TokenIdent, "v"}, {TokenFloat, ".5"}}},
      {"-5", {{TokenMinus, "-"}, {TokenInt, "5"}}},
      {"0x1F", {{TokenInt, "0x1F"}}},
      {"09", {{TokenError, "09"}, {TokenError, ""}}},
      {"09.5", {{TokenFloat, "09.5"}}},
      {"1e", {{TokenFloat, "1e"}}},
      {"'a'", {{TokenChar, "a"}}},
      {"'ab'", {{TokenError, "'ab'"}, {TokenError, ""}}},
      {"<=", {{TokenLess, "<"}, {TokenEqual, "="}}},
      {"< =", {{TokenLess, "<"}, {TokenEqual, "="}}},
      {"\"a\\tb\" `x\ny`", {{TokenString, "a\\tb"}, {TokenString, "x\ny"}}},
      {", [ ] ( ) ? . > * ! ;",
       {{TokenComma, ","},
        {TokenLeftBracket, "["},
        {TokenRightBracket, "]"},
        {TokenLeftParen, "("},
        {TokenRightParen, ")"},
        {TokenParam, "?"},
        {TokenPeriod, "."},
        {TokenGreater, ">"},
        {TokenOther, "*"},
        {TokenOther, "!"},
        {TokenOther, ";"}}},
      {"abc\xC0", {{TokenError, "abc"}, {TokenError, "\xC0"}, {TokenError, ""}}},
      {"/* open", {{TokenError, ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
}

// Offsets count bytes from the start of the text. The byte order mark takes 3 and the blanks 2, so
// k is at 5. The end is past the comment and the newline: 3 + 2 + 1 + 1 + 4 + 1 = 12.
TEST(TokenizerTest, Offsets) {
  base::Scanner s = NewScanner("\xEF\xBB\xBF  k // c\n");
  Token t = scanToken(s);
  EXPECT_EQ(t.Off, 5);
  t = scanToken(s);
  EXPECT_EQ(t.Tok, TokenEnd);
  EXPECT_EQ(t.Off, 12);
}

TEST_F(ParseTest, StatementLength) {
  std::string q = "select k from T where k = \"";
  // The filler makes up the length: q, the x's and the closing quote add up to 10000 bytes, the
  // longest text accepted. The query after it is one byte longer.
  std::string full = q + std::string(10000 - q.size() - 1, 'x') + "\"";
  ASSERT_EQ(full.size(), 10000u);
  EXPECT_TRUE(Parse(db_, full).ok());
  std::string over = q + std::string(10001 - q.size() - 1, 'x') + "\"";
  base::Result<std::shared_ptr<Statement>> s = Parse(db_, over);
  ASSERT_FALSE(s.ok());
  const auto* e = s.error().As<yerror::E>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, tideql::ErrMaxStatementLenExceeded.ID);
  // For this error, parameter 3 holds the limit and parameter 4 the actual length.
  EXPECT_EQ(*e->ParamList[3].Get<int64_t>(), 10000);
  EXPECT_EQ(*e->ParamList[4].Get<int64_t>(), 10001);
}

// Each row fixes both the error and the byte it points to, so moving a check across a Next() in
// the parser shows up here. Errors at the end of input point one past the last character, as 13
// does for "select k from".
TEST_F(ParseTest, Errors) {
  struct Case {
    const char* q;
    const yerror::IDAction& id;
    int64_t off;
  } cases[] = {
      {"", tideql::ErrNoStatementFound, 0},
      {"   ", tideql::ErrNoStatementFound, 3},
      {"5", tideql::ErrExpectedIdentifier, 0},
      {"update T", tideql::ErrUnknownIdentifier, 0},
      {"select * from T", tideql::ErrExpectedIdentifier, 7},
      {"select k from T;", tideql::ErrUnexpected, 15},
      {"select k", tideql::ErrExpectedFrom, 8},
      {"select k from", tideql::ErrUnexpectedEndOfStatement, 13},
      {"select k from T where", tideql::ErrUnexpectedEndOfStatement, 21},
      {"select k,", tideql::ErrExpectedIdentifier, 9},
      {"select k, from T", tideql::ErrExpectedFrom, 15},
      {"select k from T where k = 'ab'", tideql::ErrExpectedOperand, 26},
      {"select k from T where k != 1", tideql::ErrExpectedOperator, 24},
      {"select k from T where k == 1", tideql::ErrExpectedOperand, 25},
      {"select k from T where k not foo 1", tideql::ErrExpected, 28},
      {"select k from T limit -1", tideql::ErrExpected, 22},
      {"select k from T where v.x = 9223372036854775808", tideql::ErrCouldNotConvert, 28},
      {"select k from T where v.x = 1e400", tideql::ErrCouldNotConvert, 28},
      {"select k from T where v.x = 1e", tideql::ErrCouldNotConvert, 28},
      {"select f(1,) from T", tideql::ErrExpectedOperand, 11},
      {"select f(1 2) from T", tideql::ErrUnexpected, 11},
      {"select v[1](2) from T", tideql::ErrUnexpected, 11},
      {"select v[1 from T", tideql::ErrExpected, 11},
      {"delete from T offset 1", tideql::ErrUnexpected, 14},
      {"delete", tideql::ErrUnexpectedEndOfStatement, 6},
      {"select k from T where (k = \"a\"", tideql::ErrUnexpectedEndOfStatement, 30},
      {"select k from T escape \"x\"", tideql::ErrExpected, 23},
      {"select k from T where k = \"a\nb\"", tideql::ErrExpectedOperand, 26},
  };
  for (const Case& c : cases) {
    auto [id, off] = Err(c.q);
    EXPECT_EQ(id, c.id.ID) << c.q;
    EXPECT_EQ(off, c.off) << c.q;
  }
}

TEST_F(ParseTest, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string q = "select k from T where ";
    for (int i = 0; i < depth; ++i) q += "(";
    q += "k = \"a\"";
    for (int i = 0; i < depth; ++i) q += ")";
    return q;
  };
  // The limit itself is still accepted; one level more is not.
  EXPECT_TRUE(Parse(db_, nested(kMaxNesting)).ok());
  EXPECT_EQ(Err(nested(kMaxNesting + 1)).first, tideql::ErrUnexpected.ID);
  // These calls, and the keys below, are never closed. Without the depth limit they would run to
  // the end and fail with ErrExpected, so ErrUnexpected shows that the limit stopped them first.
  // At about 4000 bytes they stay below the statement length limit.
  std::string calls = "select ";
  for (int i = 0; i < 2000; ++i) calls += "f(";
  EXPECT_EQ(Err(calls).first, tideql::ErrUnexpected.ID);
  std::string keys = "select v";
  for (int i = 0; i < 2000; ++i) keys += "[v";
  EXPECT_EQ(Err(keys).first, tideql::ErrUnexpected.ID);
}

// Compares the printed tree, offsets included. The row with OR and AND shows grouping from the
// left: the OR expression is the first operand of AND. The last row shows literals by value: 'a'
// prints as 97, 0x10 as 16 and 010 as 8, next to the smallest int64_t.
TEST_F(ParseTest, Forms) {
  struct Case {
    const char* q;
    std::string want;
  } cases[] = {
      {"select k from Customer where v.Age > 30 limit 5",
       "Off(0): Off(0):SELECT Columns( Off(7): Off(7): Off(7):k) Off(9):FROM Off(14):Customer  "
       "Off(23):WHERE (Off(29):Off(29):(field) Off(29): Off(29):v. Off(31):Age Off(35):> "
       "Off(37):(int)30)  Off(40):LIMIT  Off(46): 5"},
      {"delete from Customer where k = ?",
       "Off(0):DELETE Off(7):FROM Off(12):Customer  Off(21):WHERE (Off(27):Off(27):(field) "
       "Off(27): Off(27):k Off(29):= Off(31):?)"},
      {"SELECT k FROM T WHERE v.a = nil OR v.b <> 100000000.0 AND v.c >= 0.1",
       "Off(0): Off(0):SELECT Columns( Off(7): Off(7): Off(7):k) Off(9):FROM Off(14):T  "
       "Off(16):WHERE (Off(22):Off(22):(expr)(Off(22):Off(22):(expr)(Off(22):Off(22):(field) "
       "Off(22): Off(22):v. Off(24):a Off(26):= Off(28):<nil>) Off(32):OR "
       "Off(35):(expr)(Off(35):Off(35):(field) Off(35): Off(35):v. Off(37):b Off(39):<> "
       "Off(42):(float)100000000)) Off(54):AND Off(58):(expr)(Off(58):Off(58):(field) Off(58): "
       "Off(58):v. Off(60):c Off(62):>= Off(65):(float)0.1))"},
      {"select f(-9223372036854775808, 'a', true, 0x10, 010) as x from T escape '^' offset 2",
       "Off(0): Off(0):SELECT Columns( Off(7):Off(7):f(Off(9):(int)-9223372036854775808,"
       "Off(31):(int)97,Off(36):(bool)true,Off(42):(int)16,Off(48):(int)8) Off(53): Off(56):x) "
       "Off(58):FROM Off(63):T  Off(65):ESCAPE  Off(72): ^  Off(76):OFFSET  Off(83): 2"},
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<Statement>> s = Parse(db_, c.q);
    // Stops the test on failure, as the next line dereferences the result.
    ASSERT_TRUE(s.ok()) << c.q << ": " << s.error().ToString();
    EXPECT_EQ((*s)->String(), c.want) << c.q;
  }
}

TEST_F(ParseTest, Substitution) {
  // Uses EXPECT because the ASSERT macros return without a value, which does not compile in a
  // lambda that returns one.
  auto parse = [&](const char* q) {
    base::Result<std::shared_ptr<Statement>> s = Parse(db_, q);
    EXPECT_TRUE(s.ok()) << q;
    return *s;
  };
  auto err = [&](const std::shared_ptr<Statement>& s, std::vector<ydl::Value> values) {
    base::Result<std::shared_ptr<Statement>> c = s->CopyAndSubstitute(db_, values);
    if (c.ok()) return std::make_pair(std::string(), int64_t{-1});
    const auto* e = c.error().As<yerror::E>();
    return std::make_pair(e->ID, *e->ParamList[2].Get<int64_t>());
  };
  ydl::Value one = ydl::ValueOf(int64_t{1});
  ydl::Value text = ydl::ValueOf(std::string("x"));

  auto no_where = parse("select k from T");
  EXPECT_TRUE(no_where->CopyAndSubstitute(db_, {}).ok());
  // With no WHERE clause to point to, the surplus value is reported at 0.
  EXPECT_EQ(err(no_where, {one}),
            std::make_pair(tideql::ErrTooManyParamValuesSpecified.ID, int64_t{0}));

  auto two = parse("select k from T where v.a = ? and v.b = ?");
  // The one value goes to the first '?', so the error points at the second, at 40. With a value
  // too many it points at the WHERE keyword, at 16.
  EXPECT_EQ(err(two, {one}),
            std::make_pair(tideql::ErrNotEnoughParamValuesSpecified.ID, int64_t{40}));
  EXPECT_EQ(err(two, {one, one, one}),
            std::make_pair(tideql::ErrTooManyParamValuesSpecified.ID, int64_t{16}));

  // Four parameters but only two values: those in the select list and in the key of v.x are not
  // filled and still print as '?'. Values are used in order, so the text lands inside Str and the
  // 1 after the equals sign.
  auto s = parse("select f(?) from T where Str(?) = ? and v.x[?] = 1");
  base::Result<std::shared_ptr<Statement>> c = s->CopyAndSubstitute(db_, {text, one});
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  EXPECT_EQ((*c)->String(),
            "Off(0): Off(0):SELECT Columns( Off(7):Off(7):f(Off(9):?)) Off(12):FROM Off(17):T  "
            "Off(19):WHERE (Off(25):Off(25):(expr)(Off(25):Off(25):(function)Off(25):Str("
            "Off(29):(string)x) Off(32):= Off(34):(int)1) Off(36):AND "
            "Off(40):(expr)(Off(40):Off(40):(field) Off(40): Off(40):v. Off(42):x[Off(44):?] "
            "Off(47):= Off(49):(int)1))");
  // The source keeps its parameters.
  EXPECT_NE(s->String().find("Off(29):?"), std::string::npos);
}

TEST_F(ParseTest, IndexFields) {
  base::Result<std::shared_ptr<Field>> f = ParseIndexField(db_, "v.Name", "T");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->Segments.size(), 2u);
  EXPECT_TRUE(ParseIndexField(db_, "v[1].Name", "T").ok());
  // The bad entries fail for different reasons: a key on the last segment, an operand that is no
  // field, text after the field, or input that does not parse. The caller sees one error for them
  // all.
  for (const char* bad : {"v.Name[1]", "5", "f(v)", "v.Name x", "", "v."}) {
    base::Result<std::shared_ptr<Field>> r = ParseIndexField(db_, bad, "T");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(yerror::IDOf(r.error()), tideql::ErrInvalidIndexField.ID) << bad;
  }
}

TEST_F(ParseTest, ValuesToOperands) {
  // Each conversion passes the offset 3, which must reappear on the operand.
  auto conv = [](const ydl::Value& v) { return *ConvertValueToAnOperand(v, 3); };
  OperandPtr u = conv(ydl::ValueOf(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(u->Type, OperandInt);
  // Int is signed, so the largest uint64_t keeps its bits and reads as -1.
  EXPECT_EQ(u->Int, -1);
  EXPECT_EQ(u->Off, 3);
  OperandPtr t = conv(ydl::ValueOf(base::Date(2015, 3, 3, 10, 20, 30, 0)));
  EXPECT_EQ(t->Type, OperandTime);
  EXPECT_EQ(t->String(), "Off(3):(time)Tue Mar 3 10:20:30 +0000 UTC 2015");
  OperandPtr l = conv(ydl::ValueOf(std::vector<std::string>{"a"}));
  EXPECT_EQ(l->Type, OperandObject);
  EXPECT_EQ(conv(ydl::ValueOf(2.5))->Type, OperandFloat);
  EXPECT_EQ(conv(ydl::ValueOf(true))->Type, OperandBool);
}

}  // namespace
}  // namespace y42::query::engine::internal::query_parser
