// The tideql parser: tokens, the syntax tree, its text forms and the
// substitution of '?' parameters.
//
//   base::Result<std::shared_ptr<Statement>> s =
//       query_parser::Parse(db, "select k, v.Name from Customer where v.Age > 30");
//   if (!s.ok()) return s.error();          // a tideql error with its offset
//   (*s)->String();  // "Off(0): Off(0):SELECT Columns(..."
//
// Every node keeps Off, the byte offset of its first token. A tree belongs to
// whoever parsed it; the checker annotates it in place, so a statement that
// is run several times is copied for each run (CopyAndSubstitute shares no
// node with its source).
//
// Nesting is bounded: more than kMaxNesting levels of parentheses, nested
// calls or nested field keys fail the parse, so that the recursive parser,
// checker and evaluator keep to a small stack. A chain of AND and OR terms is
// not nesting, however long: it is a tree as deep as it has terms, down its
// left side, and every walk over a tree goes along that side in a loop
// (LeftSpine) and recurses only into the rest.
#ifndef Y42_QUERY_ENGINE_INTERNAL_QUERY_PARSER_QUERY_PARSER_H_
#define Y42_QUERY_ENGINE_INTERNAL_QUERY_PARSER_QUERY_PARSER_H_

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/scanner.h"
#include "base/time.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/ydl/value.h"

namespace y42::query::pattern {
class Pattern;
}  // namespace y42::query::pattern

namespace y42::query::engine::internal::query_parser {

inline constexpr int64_t kMaxStatementLen = 10000;
inline constexpr int kMaxNesting = 64;

// ---- Tokens ----

enum TokenType : int {
  TokenOther = 0,
  TokenChar = 1,
  TokenComma = 2,
  TokenEnd = 3,
  TokenEqual = 4,
  TokenFloat = 5,
  TokenIdent = 6,
  TokenInt = 7,
  TokenLess = 8,
  TokenLeftBracket = 9,
  TokenLeftParen = 10,
  TokenMinus = 11,
  TokenParam = 12,
  TokenPeriod = 13,
  TokenGreater = 14,
  TokenRightBracket = 15,
  TokenRightParen = 16,
  TokenString = 17,
  TokenError = 18,
};

struct Token {
  TokenType Tok = TokenEnd;
  std::string Value;  // literals without their quotes; empty at the end
  int64_t Off = 0;
};

// A scanner configured for tideql over src.
base::Scanner NewScanner(std::string_view src);
// The next token; TokenEnd at the end, again and again.
Token scanToken(base::Scanner& s);

// ---- Syntax tree ----

enum OperandType : int {
  OperandBigInt = 1,
  OperandBigRat = 2,
  OperandBool = 3,
  OperandExpr = 4,
  OperandField = 5,
  OperandFloat = 6,
  OperandFunction = 7,
  OperandInt = 8,
  OperandNil = 9,
  OperandParameter = 10,
  OperandString = 11,
  OperandTime = 12,
  OperandObject = 13,
  OperandUint = 14,
};

enum BinaryOperatorType : int {
  OpAnd = 1,
  OpEqual = 2,
  OpGreaterThan = 3,
  OpGreaterThanOrEqual = 4,
  OpIs = 5,
  OpIsNot = 6,
  OpLessThan = 7,
  OpLessThanOrEqual = 8,
  OpLike = 9,
  OpNotEqual = 10,
  OpNotLike = 11,
  OpOr = 12,
};

enum SelectorType : int { SelectorField = 1, SelectorFunction = 2 };

struct Operand;
struct Expression;
struct Function;
using OperandPtr = std::shared_ptr<Operand>;

struct Segment {
  std::string Value;
  std::vector<OperandPtr> Keys;
  int64_t Off = 0;
  std::string String() const;
};

struct Field {
  std::vector<Segment> Segments;
  int64_t Off = 0;
  std::string String() const;
};

struct Function {
  std::string Name;
  std::vector<OperandPtr> Args;
  // Filled by the function table at check time.
  std::vector<OperandType> ArgTypes;
  OperandType RetType{};
  bool Computed = false;
  OperandPtr RetValue;
  int64_t Off = 0;
  std::string String() const;
};

struct BinaryOperator {
  BinaryOperatorType Type{};
  int64_t Off = 0;
  std::string String() const;
};

struct Expression {
  OperandPtr Operand1;
  std::shared_ptr<BinaryOperator> Operator;
  OperandPtr Operand2;
  int64_t Off = 0;

  Expression() = default;
  Expression(const Expression&) = default;
  Expression& operator=(const Expression&) = default;
  // Frees a chain down the left side one node at a time.
  ~Expression();

  std::string String() const;
};

struct Operand {
  OperandType Type{};
  std::shared_ptr<const mpz_class> BigInt;
  std::shared_ptr<const mpq_class> BigRat;  // absent for a non-finite float
  bool Bool = false;
  std::shared_ptr<query_parser::Field> Column;
  double Float = 0;
  std::shared_ptr<query_parser::Function> Function;
  int64_t Int = 0;
  std::string Str;
  base::Time Time;
  // Set by the checker on the right operand of LIKE and NOT LIKE.
  std::string Prefix;
  std::shared_ptr<const pattern::Pattern> Pattern;
  uint64_t Uint = 0;
  std::shared_ptr<Expression> Expr;
  std::shared_ptr<ydl::Value> Object;
  int64_t Off = 0;
  std::string String() const;
};

struct Name {
  std::string Value;
  int64_t Off = 0;
  std::string String() const;
};

struct AsClause {
  Name AltName;
  int64_t Off = 0;
  std::string String() const;
};

struct Selector {
  SelectorType Type = SelectorField;
  std::shared_ptr<query_parser::Field> Field;
  std::shared_ptr<query_parser::Function> Function;
  std::shared_ptr<AsClause> As;
  int64_t Off = 0;
  std::string String() const;
};

struct SelectClause {
  std::vector<Selector> Selectors;
  int64_t Off = 0;
  std::string String() const;
};

struct TableEntry {
  std::string Name;
  std::shared_ptr<datasource::Table> DBTable;  // set by the checker
  int64_t Off = 0;
  std::string String() const;
};

struct FromClause {
  TableEntry Table;
  int64_t Off = 0;
  std::string String() const;
};

struct WhereClause {
  std::shared_ptr<Expression> Expr;
  int64_t Off = 0;
  std::string String() const;
  base::Result<std::shared_ptr<WhereClause>> CopyAndSubstitute(
      datasource::Database& db, const std::vector<ydl::Value>& paramValues) const;
};

struct CharValue {
  int32_t Value = 0;
  int64_t Off = 0;
  std::string String() const;
};

struct EscapeClause {
  std::shared_ptr<CharValue> EscapeChar;
  int64_t Off = 0;
  std::string String() const;
};

struct Int64Value {
  int64_t Value = 0;
  int64_t Off = 0;
  std::string String() const;
};

struct LimitClause {
  std::shared_ptr<Int64Value> Limit;
  int64_t Off = 0;
  std::string String() const;
};

struct ResultsOffsetClause {
  std::shared_ptr<Int64Value> ResultsOffset;
  int64_t Off = 0;
  std::string String() const;
};

class Statement {
 public:
  virtual ~Statement() = default;
  // A copy whose WHERE clause has each '?' replaced, in order, by the next value.
  virtual base::Result<std::shared_ptr<Statement>> CopyAndSubstitute(
      datasource::Database& db, const std::vector<ydl::Value>& paramValues) const = 0;
  virtual int64_t Offset() const = 0;
  virtual std::string String() const = 0;
};

class SelectStatement final : public Statement {
 public:
  std::shared_ptr<SelectClause> Select;
  std::shared_ptr<FromClause> From;
  std::shared_ptr<WhereClause> Where;
  std::shared_ptr<EscapeClause> Escape;
  std::shared_ptr<LimitClause> Limit;
  std::shared_ptr<ResultsOffsetClause> ResultsOffset;
  int64_t Off = 0;

  base::Result<std::shared_ptr<Statement>> CopyAndSubstitute(
      datasource::Database& db, const std::vector<ydl::Value>& paramValues) const override;
  int64_t Offset() const override { return Off; }
  std::string String() const override;
};

class DeleteStatement final : public Statement {
 public:
  std::shared_ptr<FromClause> From;
  std::shared_ptr<WhereClause> Where;
  std::shared_ptr<EscapeClause> Escape;
  std::shared_ptr<LimitClause> Limit;
  int64_t Off = 0;

  base::Result<std::shared_ptr<Statement>> CopyAndSubstitute(
      datasource::Database& db, const std::vector<ydl::Value>& paramValues) const override;
  int64_t Offset() const override { return Off; }
  std::string String() const override;
};

// ---- Operations ----

// Parses one statement of at most kMaxStatementLen bytes.
base::Result<std::shared_ptr<Statement>> Parse(datasource::Database& db, std::string_view src);

// Parses the name of an index field into a field path; any failure is
// InvalidIndexField at offset 0.
base::Result<std::shared_ptr<Field>> ParseIndexField(datasource::Database& db,
                                                     std::string_view fieldName,
                                                     std::string_view tableName);

// The operand a typed value stands for (bool, integers, floats, strings and
// enum labels, "time.Time" records, objects for everything else).
base::Result<OperandPtr> ConvertValueToAnOperand(const ydl::Value& value, int64_t off);

// The nodes down the left side of e whose first operand is a sub-expression
// (the AND and OR nodes of a chain), e first, deepest last; empty when e's
// first operand is not a sub-expression. The first operand of the last one
// holds the chain's first term.
std::vector<Expression*> LeftSpine(Expression& e);
std::vector<const Expression*> LeftSpine(const Expression& e);

// Whether an operand of this type is a literal value: a number, bool,
// string or time.
bool IsLiteral(OperandType t);

// Deep copies: nodes, field paths, keys and calls; no '?' is replaced.
OperandPtr CopyOperand(const Operand& o);
std::shared_ptr<Field> CopyField(const Field& f);
std::shared_ptr<Function> CopyFunction(const Function& f);
std::shared_ptr<Expression> CopyExpression(const Expression& e);

// The shortest decimal without exponent that reads back as the same double;
// "NaN", "+Inf", "-Inf" for the special values.
std::string FormatFloat(double f);
// A time in the layout "Mon Jan 2 15:04:05 -0700 MST 2006".
std::string FormatTimeDefault(const base::Time& t);

}  // namespace y42::query::engine::internal::query_parser

#endif  // Y42_QUERY_ENGINE_INTERNAL_QUERY_PARSER_QUERY_PARSER_H_
