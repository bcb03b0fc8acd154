// The tokenizer wrapper and the recursive-descent parser.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/unicode.h"
#include "base/utf8.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/tideql/errors.h"

namespace y42::query::engine::internal::query_parser {

namespace tideql = y42::query::tideql;

// The parser and the tokenizer tests both get their scanner here, so they work under the same
// token rules.
base::Scanner NewScanner(std::string_view src) {
  base::Scanner s(src);
  s.mode = base::Scanner::kGoTokens;
  s.whitespace = base::Scanner::kGoWhitespace;
  // Lexical errors only show as TokenError tokens.
  s.error = nullptr;
  return s;
}

// Maps one scanner token to a Token with its source text and byte offset. Two-character operators
// are not joined: "<=" comes out as TokenLess and then TokenEqual, and "-5" as TokenMinus and then
// TokenInt, so OperatorP and OperandP put them together.
Token scanToken(base::Scanner& s) {
  int tok = s.Scan();
  Token t;
  t.Value = std::string(s.TokenText());
  t.Off = s.TokenOffset();
  // The scanner's error count is not reset, so after one lexical error the later tokens are
  // TokenError too, the end of input included. A loop that waits only for TokenEnd would not stop:
  // "09" gives an error with that text and then errors with empty text.
  if (s.ErrorCount() > 0) {
    t.Tok = TokenError;
    return t;
  }
  switch (tok) {
    case base::Scanner::kEOF:
      t.Tok = TokenEnd;
      break;
    case base::Scanner::kIdent:
      t.Tok = TokenIdent;
      break;
    case base::Scanner::kInt:
      t.Tok = TokenInt;
      break;
    case base::Scanner::kFloat:
      t.Tok = TokenFloat;
      break;
    case base::Scanner::kChar:
      t.Tok = TokenChar;
      break;
    case base::Scanner::kString:
    case base::Scanner::kRawString:
      t.Tok = TokenString;
      break;
    case ',':
      t.Tok = TokenComma;
      break;
    case '=':
      t.Tok = TokenEqual;
      break;
    case '<':
      t.Tok = TokenLess;
      break;
    case '>':
      t.Tok = TokenGreater;
      break;
    case '[':
      t.Tok = TokenLeftBracket;
      break;
    case ']':
      t.Tok = TokenRightBracket;
      break;
    case '(':
      t.Tok = TokenLeftParen;
      break;
    case ')':
      t.Tok = TokenRightParen;
      break;
    case '-':
      t.Tok = TokenMinus;
      break;
    case '?':
      t.Tok = TokenParam;
      break;
    case '.':
      t.Tok = TokenPeriod;
      break;
    default:
      t.Tok = TokenOther;
      break;
  }
  // Drops the quotes of literals but leaves escape sequences as written: "a\tb" keeps its
  // backslash and its t. Error tokens have already returned, so 'ab' keeps its quotes.
  if ((t.Tok == TokenChar || t.Tok == TokenString) && t.Value.size() >= 2) {
    t.Value = t.Value.substr(1, t.Value.size() - 2);
  }
  return t;
}

namespace {

// Reads an integer whose base follows its prefix (0x hexadecimal, 0 octal);
// text may start with '-'.
bool ParseInt64(std::string_view text, int64_t* out) {
  bool neg = false;
  if (!text.empty() && text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  // The hexadecimal test comes before the octal one because both prefixes start with '0'. The
  // length checks leave a single "0" as decimal instead of an empty octal number.
  int base = 10;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // The wide accumulator and the check inside the loop keep long digit strings from wrapping: v is
  // at most 2^64 before each step, so the next product still fits in 128 bits.
  unsigned __int128 v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Hexadecimal letters are decoded above whatever the base, so this is what refuses 'a' in a
    // decimal number or 8 in an octal one.
    if (d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  constexpr unsigned __int128 kMaxPos = std::numeric_limits<int64_t>::max();
  // The negative range reaches one further: 9223372036854775808 passes with a sign and fails
  // without it. Negation is done in 128 bits because that magnitude has no positive int64_t form.
  // *out is written only on success.
  if (neg) {
    if (v > kMaxPos + 1) return false;
    *out = static_cast<int64_t>(-static_cast<__int128>(v));
  } else {
    if (v > kMaxPos) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

// Reads a decimal float; an exponent without digits or a magnitude beyond
// the largest double fails.
bool ParseFloat64(std::string_view text, double* out) {
  // Checked here because the out-of-range path below returns without comparing r.ptr to the end of
  // the text. "1e" fails, while "1e+5" still has a digit once its sign is dropped.
  size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    if (exp.empty()) return false;
  }
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto r = std::from_chars(first, last, *out, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves *out unmodified, so
  // strtod settles which it was: 1e400 becomes infinite and fails, 1e-400 becomes 0 and passes.
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (or the nearest denormal); overflow fails.
    std::string copy(text);
    errno = 0;
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
    *out = v;
    return true;
  }
  return r.ec == std::errc() && r.ptr == last;
}

int32_t FirstCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  return static_cast<int32_t>(base::DecodeRune(s).rune);
}

// A recursive-descent parser with one token of lookahead. tok_ holds the first token not yet
// consumed: a parsing method is entered with tok_ on the token it starts from and, on success,
// leaves it on the token after its construct. That hand-over lets the methods be chained, so a
// missing or extra Next() shifts all that follows. The first error is returned straight up, with
// no attempt to resume.
class Parser {
 public:
  // Reads no token yet, so an entry point has to call Next() first. db is held by reference and
  // must outlive the parser.
  Parser(datasource::Database& db, std::string_view src)
      : db_(db), ctx_(db.GetContext()), scanner_(NewScanner(src)) {}

  base::Result<std::shared_ptr<Statement>> ParseStatement();
  // For ParseIndexField: an operand, then the end.
  base::Result<OperandPtr> ParseLoneOperand(bool* at_end);

 private:
  void Next() { tok_ = scanToken(scanner_); }
  std::string Lower() const { return base::ToLower(tok_.Value); }
  // Keywords are ordinary identifiers that gain their meaning from position, in any letter case.
  // In "select k, from T" the word "from" is read as a second field, and the error comes at T.
  bool IsIdentKeyword(std::string_view kw) const { return tok_.Tok == TokenIdent && Lower() == kw; }

  base::Error ErrEnd() { return tideql::NewErrUnexpectedEndOfStatement(ctx_, tok_.Off); }
  base::Error ErrNesting() { return tideql::NewErrUnexpected(ctx_, tok_.Off, tok_.Value); }

  base::Error SelectStmt(std::shared_ptr<Statement>* out);
  base::Error DeleteStmt(std::shared_ptr<Statement>* out);
  base::Error SelectClauseP(std::shared_ptr<SelectClause>* out);
  base::Error SelectorP(Selector* out);
  base::Error SegmentP(Segment* out);
  // The segments after the first: {"." segment}.
  base::Error FieldTail(Field* field);
  base::Error FromClauseP(std::shared_ptr<FromClause>* out);
  base::Error WhereClauseP(std::shared_ptr<WhereClause>* out);
  base::Error ExpressionP(std::shared_ptr<Expression>* out);
  base::Error TermP(std::shared_ptr<Expression>* out);
  base::Error ComparisonP(std::shared_ptr<Expression>* out);
  base::Error OperatorP(std::shared_ptr<BinaryOperator>* out);
  base::Error OperandP(OperandPtr* out);
  base::Error FunctionP(std::string name, int64_t off, std::shared_ptr<Function>* out);
  base::Error TailClauses(bool select, std::shared_ptr<EscapeClause>* esc,
                          std::shared_ptr<LimitClause>* limit,
                          std::shared_ptr<ResultsOffsetClause>* offset);
  base::Error NonNegInt(std::shared_ptr<Int64Value>* out);

  // Counts one level of nesting for the life of the guard.
  struct Nest {
    // TermP, SegmentP and FunctionP each hold a guard, and each recursive cycle of the grammar
    // passes through one of them. The shared depth_ therefore bounds the call stack even when
    // parentheses, keys and calls are mixed. The destructor restores the count on error returns as
    // well. A depth of exactly kMaxNesting is accepted.
    explicit Nest(Parser* p) : p_(p) { ++p_->depth_; }
    ~Nest() { --p_->depth_; }
    bool TooDeep() const { return p_->depth_ > kMaxNesting; }
    Parser* p_;
  };

  datasource::Database& db_;
  context::Ptr ctx_;
  base::Scanner scanner_;
  Token tok_;
  int depth_ = 0;
};

// Picks the statement by its first word and keeps three failures apart: blank input reports no
// statement at the end offset (3 for three spaces), "5" an expected identifier, and "update" an
// unknown one.
base::Result<std::shared_ptr<Statement>> Parser::ParseStatement() {
  Next();
  if (tok_.Tok == TokenEnd) return tideql::NewErrNoStatementFound(ctx_, tok_.Off);
  if (tok_.Tok != TokenIdent) return tideql::NewErrExpectedIdentifier(ctx_, tok_.Off, tok_.Value);
  std::string kw = Lower();
  std::shared_ptr<Statement> st;
  base::Error err;
  if (kw == "select") {
    err = SelectStmt(&st);
  } else if (kw == "delete") {
    err = DeleteStmt(&st);
  } else {
    return tideql::NewErrUnknownIdentifier(ctx_, tok_.Off, tok_.Value);
  }
  if (err) return err;
  return st;
}

// The clauses have a fixed order up to WHERE, and TailClauses takes the rest. *out is set only
// once the whole input is consumed, so a failed parse hands back no partial tree.
base::Error Parser::SelectStmt(std::shared_ptr<Statement>* out) {
  auto s = std::make_shared<SelectStatement>();
  s->Off = tok_.Off;
  if (auto err = SelectClauseP(&s->Select)) return err;
  if (auto err = FromClauseP(&s->From)) return err;
  if (auto err = WhereClauseP(&s->Where)) return err;
  if (auto err = TailClauses(true, &s->Escape, &s->Limit, &s->ResultsOffset)) return err;
  // TailClauses stops without an error at a token it does not know, so this check is what rejects
  // leftovers, such as the ';' in "select k from T;".
  if (tok_.Tok != TokenEnd) return tideql::NewErrUnexpected(ctx_, tok_.Off, tok_.Value);
  *out = std::move(s);
  return {};
}

base::Error Parser::DeleteStmt(std::shared_ptr<Statement>* out) {
  auto s = std::make_shared<DeleteStatement>();
  s->Off = tok_.Off;
  Next();
  // A bare "delete" is reported as an early end; without this check FromClauseP would report a
  // missing FROM.
  if (tok_.Tok == TokenEnd) return ErrEnd();
  if (auto err = FromClauseP(&s->From)) return err;
  if (auto err = WhereClauseP(&s->Where)) return err;
  if (auto err = TailClauses(false, &s->Escape, &s->Limit, nullptr)) return err;
  if (tok_.Tok != TokenEnd) return tideql::NewErrUnexpected(ctx_, tok_.Off, tok_.Value);
  *out = std::move(s);
  return {};
}

base::Error Parser::SelectClauseP(std::shared_ptr<SelectClause>* out) {
  auto c = std::make_shared<SelectClause>();
  c->Off = tok_.Off;
  Next();
  if (tok_.Tok == TokenEnd) return ErrEnd();
  for (;;) {
    Selector sel;
    if (auto err = SelectorP(&sel)) return err;
    c->Selectors.push_back(std::move(sel));
    if (tok_.Tok != TokenComma) break;
    Next();
  }
  *out = std::move(c);
  return {};
}

base::Error Parser::SelectorP(Selector* sel) {
  if (tok_.Tok != TokenIdent) return tideql::NewErrExpectedIdentifier(ctx_, tok_.Off, tok_.Value);
  sel->Type = SelectorField;
  sel->Off = tok_.Off;
  auto field = std::make_shared<Field>();
  field->Off = tok_.Off;
  // The name and its keys are read first, since only the token after them tells a field from a
  // function call.
  Segment seg;
  if (auto err = SegmentP(&seg)) return err;
  if (tok_.Tok == TokenLeftParen) {
    if (!seg.Keys.empty()) return tideql::NewErrUnexpected(ctx_, tok_.Off, std::string("("));
    sel->Type = SelectorFunction;
    if (auto err = FunctionP(seg.Value, seg.Off, &sel->Function)) return err;
  } else {
    field->Segments.push_back(std::move(seg));
    if (auto err = FieldTail(field.get())) return err;
    sel->Field = std::move(field);
  }
  if (IsIdentKeyword("as")) {
    auto as = std::make_shared<AsClause>();
    as->Off = tok_.Off;
    Next();
    if (tok_.Tok != TokenIdent) {
      return tideql::NewErrExpectedIdentifier(ctx_, tok_.Off, tok_.Value);
    }
    as->AltName.Value = tok_.Value;
    as->AltName.Off = tok_.Off;
    Next();
    sel->As = std::move(as);
  }
  return {};
}

// Takes the current token as the name without checking its type, so callers must have seen
// TokenIdent. Each bracket pair adds a key: v[1][2] is one segment with two keys.
base::Error Parser::SegmentP(Segment* seg) {
  seg->Value = tok_.Value;
  seg->Off = tok_.Off;
  Next();
  while (tok_.Tok == TokenLeftBracket) {
    // The guard lives for one pass of the loop, so keys side by side do not add up; only a key
    // inside a key, as in v[v[1]], goes deeper.
    Nest nest(this);
    Next();
    if (nest.TooDeep()) return ErrNesting();
    OperandPtr key;
    if (auto err = OperandP(&key)) return err;
    seg->Keys.push_back(std::move(key));
    if (tok_.Tok != TokenRightBracket) {
      return tideql::NewErrExpected(ctx_, tok_.Off, std::string("]"));
    }
    Next();
  }
  return {};
}

base::Error Parser::FieldTail(Field* field) {
  while (tok_.Tok == TokenPeriod) {
    Next();
    if (tok_.Tok != TokenIdent) return tideql::NewErrExpectedIdentifier(ctx_, tok_.Off, tok_.Value);
    Segment next;
    if (auto err = SegmentP(&next)) return err;
    field->Segments.push_back(std::move(next));
  }
  return {};
}

base::Error Parser::FromClauseP(std::shared_ptr<FromClause>* out) {
  // The end of input has no text and fails here too, so "select k" reports a missing FROM at 8,
  // not an early end.
  if (Lower() != "from") return tideql::NewErrExpectedFrom(ctx_, tok_.Off, tok_.Value);
  auto f = std::make_shared<FromClause>();
  f->Off = tok_.Off;
  Next();
  if (tok_.Tok == TokenEnd) return ErrEnd();
  if (tok_.Tok != TokenIdent) return tideql::NewErrExpectedIdentifier(ctx_, tok_.Off, tok_.Value);
  f->Table.Name = tok_.Value;
  f->Table.Off = tok_.Off;
  Next();
  *out = std::move(f);
  return {};
}

// The clause is optional: without it *out is left untouched and the current token stays for
// TailClauses.
base::Error Parser::WhereClauseP(std::shared_ptr<WhereClause>* out) {
  if (tok_.Tok == TokenEnd || Lower() != "where") return {};
  auto w = std::make_shared<WhereClause>();
  w->Off = tok_.Off;
  Next();
  if (auto err = ExpressionP(&w->Expr)) return err;
  *out = std::move(w);
  return {};
}

// Parentheses leave no node of their own: the inner expression is returned as it is, and grouping
// shows only in the shape of the tree.
base::Error Parser::TermP(std::shared_ptr<Expression>* out) {
  if (tok_.Tok != TokenLeftParen) return ComparisonP(out);
  Nest nest(this);
  if (nest.TooDeep()) return ErrNesting();
  Next();
  if (auto err = ExpressionP(out)) return err;
  if (tok_.Tok == TokenEnd) return ErrEnd();
  if (tok_.Tok != TokenRightParen) return tideql::NewErrExpected(ctx_, tok_.Off, std::string(")"));
  Next();
  return {};
}

// AND and OR have equal rank and group from the left: "a = 1 or b = 2 and c = 3" becomes (a = 1 or
// b = 2) and c = 3. A chain is built by the loop and not by recursion, so it uses no nesting
// depth, while the tree grows one level on its left side per connective.
base::Error Parser::ExpressionP(std::shared_ptr<Expression>* out) {
  if (tok_.Tok == TokenEnd) return ErrEnd();
  std::shared_ptr<Expression> cur;
  if (auto err = TermP(&cur)) return err;
  // A right parenthesis belongs to the TermP that opened it. Another word, such as LIMIT, breaks
  // out below and is left for TailClauses.
  while (tok_.Tok != TokenEnd && tok_.Tok != TokenRightParen) {
    std::string kw = Lower();
    if (kw != "and" && kw != "or") break;
    auto n = std::make_shared<Expression>();
    n->Off = cur->Off;
    n->Operand1 = std::make_shared<Operand>();
    n->Operand1->Type = OperandExpr;
    n->Operand1->Off = cur->Off;
    n->Operand1->Expr = cur;
    n->Operator = std::make_shared<BinaryOperator>();
    n->Operator->Type = kw == "and" ? OpAnd : OpOr;
    n->Operator->Off = tok_.Off;
    Next();
    std::shared_ptr<Expression> right;
    if (auto err = TermP(&right)) return err;
    n->Operand2 = std::make_shared<Operand>();
    n->Operand2->Type = OperandExpr;
    n->Operand2->Off = right->Off;
    n->Operand2->Expr = std::move(right);
    cur = std::move(n);
  }
  *out = std::move(cur);
  return {};
}

// An operator is required, so a lone "f(x)" or "true" is not a condition. Both sides take the same
// kinds of operand, and "1 = v.x" parses too.
base::Error Parser::ComparisonP(std::shared_ptr<Expression>* out) {
  auto e = std::make_shared<Expression>();
  e->Off = tok_.Off;
  if (auto err = OperandP(&e->Operand1)) return err;
  if (auto err = OperatorP(&e->Operator)) return err;
  if (tok_.Tok == TokenEnd) return ErrEnd();
  if (auto err = OperandP(&e->Operand2)) return err;
  *out = std::move(e);
  return {};
}

// Builds operators from one or two tokens and keeps the offset of the first. As the parts are
// separate tokens, "< =" means the same as "<=". A single "=" is complete, so the second sign of
// "==" fails later as an operand.
base::Error Parser::OperatorP(std::shared_ptr<BinaryOperator>* out) {
  if (tok_.Tok == TokenEnd) return ErrEnd();
  auto op = std::make_shared<BinaryOperator>();
  op->Off = tok_.Off;
  switch (tok_.Tok) {
    case TokenIdent: {
      std::string kw = Lower();
      if (kw == "equal") {
        op->Type = OpEqual;
        Next();
      } else if (kw == "is") {
        Next();
        if (tok_.Tok != TokenEnd && Lower() == "not") {
          op->Type = OpIsNot;
          Next();
        } else {
          op->Type = OpIs;
        }
      } else if (kw == "like") {
        op->Type = OpLike;
        Next();
      } else if (kw == "not") {
        Next();
        // NOT is an operator only with EQUAL or LIKE after it. The end of input becomes an empty
        // word and falls into the error below.
        std::string w = tok_.Tok == TokenEnd ? std::string() : Lower();
        if (w == "equal") {
          op->Type = OpNotEqual;
        } else if (w == "like") {
          op->Type = OpNotLike;
        } else {
          return tideql::NewErrExpected(ctx_, tok_.Off, std::string("'equal' or 'like'"));
        }
        Next();
      } else {
        return tideql::NewErrExpectedOperator(ctx_, tok_.Off, tok_.Value);
      }
      break;
    }
    case TokenEqual:
      op->Type = OpEqual;
      Next();
      break;
    case TokenLess:
      Next();
      if (tok_.Tok == TokenEqual) {
        op->Type = OpLessThanOrEqual;
        Next();
      } else if (tok_.Tok == TokenGreater) {
        op->Type = OpNotEqual;
        Next();
      } else {
        op->Type = OpLessThan;
      }
      break;
    case TokenGreater:
      Next();
      if (tok_.Tok == TokenEqual) {
        op->Type = OpGreaterThanOrEqual;
        Next();
      } else {
        op->Type = OpGreaterThan;
      }
      break;
    default:
      return tideql::NewErrExpectedOperator(ctx_, tok_.Off, tok_.Value);
  }
  *out = std::move(op);
  return {};
}

base::Error Parser::OperandP(OperandPtr* out) {
  if (tok_.Tok == TokenEnd) return ErrEnd();
  auto o = std::make_shared<Operand>();
  o->Off = tok_.Off;
  switch (tok_.Tok) {
    case TokenIdent: {
      o->Type = OperandField;
      auto field = std::make_shared<Field>();
      field->Off = tok_.Off;
      Segment seg;
      if (auto err = SegmentP(&seg)) return err;
      std::string lower = base::ToLower(seg.Value);
      // These constants are plain names to the scanner. A following period makes them field names,
      // so true.x is a field with two segments.
      if (tok_.Tok != TokenPeriod && (lower == "true" || lower == "false")) {
        o->Type = OperandBool;
        o->Bool = lower == "true";
      } else if (tok_.Tok != TokenPeriod && lower == "nil") {
        o->Type = OperandNil;
      } else if (tok_.Tok == TokenLeftParen) {
        if (!seg.Keys.empty()) return tideql::NewErrUnexpected(ctx_, tok_.Off, std::string("("));
        o->Type = OperandFunction;
        if (auto err = FunctionP(seg.Value, seg.Off, &o->Function)) return err;
      } else {
        field->Segments.push_back(std::move(seg));
        if (auto err = FieldTail(field.get())) return err;
        o->Column = std::move(field);
      }
      break;
    }
    case TokenInt:
      o->Type = OperandInt;
      if (!ParseInt64(tok_.Value, &o->Int)) {
        return tideql::NewErrCouldNotConvert(ctx_, tok_.Off, tok_.Value, std::string("int64"));
      }
      Next();
      break;
    case TokenFloat:
      o->Type = OperandFloat;
      if (!ParseFloat64(tok_.Value, &o->Float)) {
        return tideql::NewErrCouldNotConvert(ctx_, tok_.Off, tok_.Value, std::string("float64"));
      }
      Next();
      break;
    case TokenChar:
      o->Type = OperandInt;
      o->Int = FirstCodePoint(tok_.Value);
      Next();
      break;
    case TokenMinus: {
      // The sign is joined to the digits before conversion, because the magnitude of the smallest
      // int64_t does not fit without it. Conversion errors are placed at the minus, while a wrong
      // token after it is reported at its own offset.
      int64_t minus_off = tok_.Off;
      Next();
      std::string text = "-" + tok_.Value;
      if (tok_.Tok == TokenInt) {
        o->Type = OperandInt;
        if (!ParseInt64(text, &o->Int)) {
          return tideql::NewErrCouldNotConvert(ctx_, minus_off, text, std::string("int64"));
        }
      } else if (tok_.Tok == TokenFloat) {
        o->Type = OperandFloat;
        if (!ParseFloat64(text, &o->Float)) {
          return tideql::NewErrCouldNotConvert(ctx_, minus_off, text, std::string("float64"));
        }
      } else {
        return tideql::NewErrExpected(ctx_, tok_.Off, std::string("int or float"));
      }
      Next();
      break;
    }
    case TokenParam:
      o->Type = OperandParameter;
      Next();
      break;
    case TokenString:
      o->Type = OperandString;
      o->Str = tok_.Value;
      Next();
      break;
    default:
      return tideql::NewErrExpectedOperand(ctx_, tok_.Off, tok_.Value);
  }
  *out = std::move(o);
  return {};
}

// Entered on the opening parenthesis, after the name has been consumed, which is why the name and
// its offset come in as arguments. "f()" is valid and leaves Args empty.
base::Error Parser::FunctionP(std::string name, int64_t off, std::shared_ptr<Function>* out) {
  Nest nest(this);
  if (nest.TooDeep()) return ErrNesting();
  auto f = std::make_shared<Function>();
  f->Name = std::move(name);
  f->Off = off;
  Next();
  while (tok_.Tok != TokenRightParen) {
    if (tok_.Tok == TokenEnd) return tideql::NewErrExpected(ctx_, tok_.Off, std::string(")"));
    OperandPtr arg;
    if (auto err = OperandP(&arg)) return err;
    f->Args.push_back(std::move(arg));
    if (tok_.Tok == TokenComma) {
      Next();
      // Without this check the loop condition would accept "f(1,)" as a call with one argument.
      if (tok_.Tok == TokenRightParen) {
        return tideql::NewErrExpectedOperand(ctx_, tok_.Off, tok_.Value);
      }
    } else if (tok_.Tok != TokenRightParen) {
      return tideql::NewErrUnexpected(ctx_, tok_.Off, tok_.Value);
    }
  }
  Next();
  *out = std::move(f);
  return {};
}

// Takes the clauses in any order, and a repeated one replaces the earlier: "limit 1 limit 2" keeps
// 2. An unknown token ends the loop with success, so the caller must check for TokenEnd.
base::Error Parser::TailClauses(bool select, std::shared_ptr<EscapeClause>* esc,
                                std::shared_ptr<LimitClause>* limit,
                                std::shared_ptr<ResultsOffsetClause>* offset) {
  while (tok_.Tok != TokenEnd) {
    if (tok_.Tok != TokenIdent) return {};
    std::string kw = Lower();
    if (kw == "escape") {
      auto e = std::make_shared<EscapeClause>();
      e->Off = tok_.Off;
      Next();
      if (tok_.Tok == TokenEnd) return ErrEnd();
      if (tok_.Tok != TokenChar) {
        return tideql::NewErrExpected(ctx_, tok_.Off, std::string("char literal"));
      }
      e->EscapeChar = std::make_shared<CharValue>();
      e->EscapeChar->Value = FirstCodePoint(tok_.Value);
      e->EscapeChar->Off = tok_.Off;
      Next();
      *esc = std::move(e);
    } else if (kw == "limit") {
      auto l = std::make_shared<LimitClause>();
      l->Off = tok_.Off;
      Next();
      if (auto err = NonNegInt(&l->Limit)) return err;
      *limit = std::move(l);
    } else if (kw == "offset" && select) {
      auto o = std::make_shared<ResultsOffsetClause>();
      o->Off = tok_.Off;
      Next();
      if (auto err = NonNegInt(&o->ResultsOffset)) return err;
      *offset = std::move(o);
    } else {
      return {};
    }
  }
  return {};
}

// Zero is accepted. The minus is a token of its own, so "limit -1" fails on the token type before
// any conversion. A '?' fails the same way, so limits and offsets cannot be parameters.
base::Error Parser::NonNegInt(std::shared_ptr<Int64Value>* out) {
  if (tok_.Tok == TokenEnd) return ErrEnd();
  if (tok_.Tok != TokenInt) {
    return tideql::NewErrExpected(ctx_, tok_.Off, std::string("positive integer literal"));
  }
  auto v = std::make_shared<Int64Value>();
  v->Off = tok_.Off;
  if (!ParseInt64(tok_.Value, &v->Value)) {
    return tideql::NewErrCouldNotConvert(ctx_, tok_.Off, tok_.Value, std::string("int64"));
  }
  Next();
  *out = std::move(v);
  return {};
}

base::Result<OperandPtr> Parser::ParseLoneOperand(bool* at_end) {
  Next();
  if (tok_.Tok == TokenEnd) return ErrEnd();
  OperandPtr o;
  if (auto err = OperandP(&o)) return err;
  *at_end = tok_.Tok == TokenEnd;
  return o;
}

}  // namespace

// The length is counted in bytes and tested before any scanning; exactly kMaxStatementLen passes.
base::Result<std::shared_ptr<Statement>> Parse(datasource::Database& db, std::string_view src) {
  if (static_cast<int64_t>(src.size()) > kMaxStatementLen) {
    return tideql::NewErrMaxStatementLenExceeded(db.GetContext(), 0, kMaxStatementLen,
                                                 static_cast<int64_t>(src.size()));
  }
  Parser p(db, src);
  return p.ParseStatement();
}

// Reuses the operand grammar and then narrows the result. The parser's own error is dropped: each
// failure gives the same error at offset 0.
base::Result<std::shared_ptr<Field>> ParseIndexField(datasource::Database& db,
                                                     std::string_view fieldName,
                                                     std::string_view tableName) {
  Parser p(db, fieldName);
  bool at_end = false;
  base::Result<OperandPtr> o = p.ParseLoneOperand(&at_end);
  // The type is tested before Column is read, since OperandP sets Column only for fields. Keys are
  // refused only on the last segment: "v[1].Name" passes and "v.Name[1]" does not. A field called
  // just "true" or "nil" fails, as it parses as a constant.
  if (o.ok() && at_end && (*o)->Type == OperandField && !(*o)->Column->Segments.empty() &&
      (*o)->Column->Segments.back().Keys.empty()) {
    return (*o)->Column;
  }
  return tideql::NewErrInvalidIndexField(db.GetContext(), 0, fieldName, tableName);
}

}  // namespace y42::query::engine::internal::query_parser
