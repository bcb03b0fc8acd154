// Text forms of the tree, deep copies, parameter substitution and the
// conversion of typed values into operands.
#include <charconv>
#include <cmath>

#include "base/time_layout.h"
#include "base/utf8.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/tideql/errors.h"

namespace y42::query::engine::internal::query_parser {

namespace tideql = y42::query::tideql;

namespace {

// Prefix that the String methods below put before a node's own text, so offset 7 gives "Off(7):".
std::string OffText(int64_t off) { return "Off(" + std::to_string(off) + "):"; }

}  // namespace

// NaN and the infinities are answered first, in a fixed spelling of their own, so to_chars only
// sees finite values.
std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // The longest finite result, a tiny negative number with over 300 zeros after the point, stays
  // under 330 characters, so 400 bytes leave to_chars room for any double.
  char buf[400];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  // The fixed format rules out an exponent, so 1e21 comes out as a 1 and 21 zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// Both the type and the pointer must agree before a node counts as a link. Callers rely on this
// and dereference Operand1->Expr of a spine node without a check.
bool IsChainLink(const Expression& e) {
  return e.Operand1 && e.Operand1->Type == OperandExpr && e.Operand1->Expr;
}

// One body for the const and the mutable LeftSpine. The pointers are borrowed from the tree, so
// they hold only while the nodes on its left side stay in place.
template <typename E>
std::vector<E*> LeftSpineOf(E& e) {
  std::vector<E*> spine;
  // For x = 1 AND y = 2 AND z = 3 the root is the second AND, and its left operand holds the first
  // AND. Both are pushed, root first. The walk stops at x = 1, whose first operand is a field, so
  // the term itself is not in the spine.
  for (E* n = &e; IsChainLink(*n); n = n->Operand1->Expr.get()) spine.push_back(n);
  return spine;
}

}  // namespace

std::vector<Expression*> LeftSpine(Expression& e) { return LeftSpineOf(e); }
std::vector<const Expression*> LeftSpine(const Expression& e) { return LeftSpineOf(e); }

// Only the left side needs the loop, as it can be as deep as a chain has terms. Operand2 is freed
// by the ordinary member destructors, which recurse no deeper than the nesting of the tree.
Expression::~Expression() {
  // Unlink the left side node by node, so that no destructor recurses down it;
  // a node that someone else still holds is left whole to them.
  OperandPtr next = std::move(Operand1);
  // Both counts must be 1: the operand and its expression can be held separately, and a copied
  // Expression shares its operands with the source. When the loop stops early, letting go of next
  // merely drops one reference.
  while (next && next.use_count() == 1 && next->Expr && next->Expr.use_count() == 1) {
    // The expression is taken out of the operand first. The assignment below then frees an operand
    // with no expression left in it, so that release does not recurse.
    std::shared_ptr<Expression> e = std::move(next->Expr);
    // This empties e's first operand before e goes out of scope, so the nested run of this
    // destructor finds nothing to walk and ends at once.
    next = std::move(e->Operand1);
  }
}

// Fields, calls, sub-expressions, nil, parameters and objects all give false, as does a Type that
// was never set.
bool IsLiteral(OperandType t) {
  switch (t) {
    case OperandBigInt:
    case OperandBigRat:
    case OperandBool:
    case OperandFloat:
    case OperandInt:
    case OperandString:
    case OperandTime:
    case OperandUint:
      return true;
    default:
      return false;
  }
}

std::string FormatTimeDefault(const base::Time& t) {
  return base::FormatTime(t, base::kLayoutDefault);
}

std::string Segment::String() const {
  std::string s = " " + OffText(Off) + Value;
  // Keys must hold no null pointers, since each is dereferenced here and again when a field is
  // copied.
  for (const OperandPtr& k : Keys) s += "[" + k->String() + "]";
  return s;
}

// Each segment brings its own leading space and offset. With v at 0 and Age at 2, the text is "
// Off(0): Off(0):v. Off(2):Age".
std::string Field::String() const {
  std::string s = " " + OffText(Off);
  for (size_t i = 0; i < Segments.size(); ++i) {
    if (i > 0) s += ".";
    s += Segments[i].String();
  }
  return s;
}

std::string Function::String() const {
  std::string s = OffText(Off) + Name + "(";
  for (size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) s += ",";
    s += Args[i]->String();
  }
  return s + ")";
}

std::string BinaryOperator::String() const {
  std::string s = OffText(Off);
  switch (Type) {
    case OpAnd:
      return s + "AND";
    case OpEqual:
      return s + "=";
    case OpGreaterThan:
      return s + ">";
    case OpGreaterThanOrEqual:
      return s + ">=";
    case OpIs:
      return s + "IS";
    case OpIsNot:
      return s + "IS NOT";
    case OpLessThan:
      return s + "<";
    case OpLessThanOrEqual:
      return s + "<=";
    case OpLike:
      return s + "LIKE";
    case OpNotEqual:
      return s + "<>";
    case OpNotLike:
      return s + "NOT LIKE";
    case OpOr:
      return s + "OR";
  }
  return s + "<operator-undefined>";
}

// Gives the same text as plain recursion through Operand::String would, but walks a long chain in
// a loop. Leaving out offsets and extra spaces, x = 1 AND y = 2 becomes "((expr)((field)x =
// (int)1) AND (expr)((field)y = (int)2))".
std::string Expression::String() const {
  // Writes the operator, the right side and the one closing bracket of a node. An absent operator
  // or operand leaves its place empty, but the spaces and bracket stay.
  auto tail = [](const Expression& e) {
    return " " + (e.Operator ? e.Operator->String() : "") + " " +
           (e.Operand2 ? e.Operand2->String() : "") + ")";
  };
  std::vector<const Expression*> spine = LeftSpine(*this);
  // Each link opens its text and its first operand's; the first term closes
  // the deepest, then each link's operator and right side close it in turn.
  std::string s;
  for (const Expression* n : spine) {
    // The second offset and "(expr)" repeat what Operand::String writes for a sub-expression. The
    // two must change together, or left and right operands would print differently.
    s += "(" + OffText(n->Off) + OffText(n->Operand1->Off) + "(expr)";
  }
  // With an empty spine the node is itself the only term; otherwise the first term hangs under the
  // deepest link.
  const Expression& first = spine.empty() ? *this : *spine.back()->Operand1->Expr;
  s += "(" + OffText(first.Off) + (first.Operand1 ? first.Operand1->String() : "") + tail(first);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) s += tail(**it);
  return s;
}

std::string Operand::String() const {
  std::string s = OffText(Off);
  switch (Type) {
    case OperandBigInt:
      return s + "(BigInt)" + (BigInt ? BigInt->get_str() : "");
    case OperandBigRat:
      if (!BigRat) return s + "(BigRat)";
      // Numerator and denominator are written separately, so a whole number keeps its denominator:
      // 3 prints as "3/1".
      return s + "(BigRat)" + BigRat->get_num().get_str() + "/" + BigRat->get_den().get_str();
    case OperandBool:
      return s + "(bool)" + (Bool ? "true" : "false");
    case OperandExpr:
      return s + "(expr)" + (Expr ? Expr->String() : "");
    case OperandField:
      return s + "(field)" + (Column ? Column->String() : "");
    case OperandFloat:
      return s + "(float)" + FormatFloat(Float);
    case OperandFunction:
      return s + "(function)" + (Function ? Function->String() : "");
    case OperandInt:
      return s + "(int)" + std::to_string(Int);
    case OperandNil:
      return s + "<nil>";
    case OperandParameter:
      return s + "?";
    case OperandString:
      return s + "(string)" + Str;
    case OperandTime:
      return s + "(time)" + FormatTimeDefault(Time);
    case OperandObject:
      return s + "(object)" + (Object ? Object->String() : "");
    default:
      return s + "<operand-type-undefined>";
  }
}

std::string Name::String() const { return " " + OffText(Off) + Value; }
std::string AsClause::String() const { return " " + OffText(Off) + AltName.String(); }

// A field or call is printed only if Type names it and its pointer is set; otherwise the selector
// shows just its offset and any alias.
std::string Selector::String() const {
  std::string s = " " + OffText(Off);
  if (Type == SelectorField && Field) s += Field->String();
  if (Type == SelectorFunction && Function) s += Function->String();
  if (As) s += As->String();
  return s;
}

std::string SelectClause::String() const {
  std::string s = " " + OffText(Off) + "SELECT Columns(";
  for (size_t i = 0; i < Selectors.size(); ++i) {
    if (i > 0) s += ",";
    s += Selectors[i].String();
  }
  return s + ")";
}

std::string TableEntry::String() const { return OffText(Off) + Name; }
std::string FromClause::String() const { return OffText(Off) + "FROM " + Table.String(); }
std::string WhereClause::String() const {
  return " " + OffText(Off) + "WHERE " + (Expr ? Expr->String() : "");
}

std::string CharValue::String() const {
  std::string s = " " + OffText(Off) + " ";
  // Value is a code point, so it is appended as the character itself and not as a number.
  base::AppendRune(&s, static_cast<char32_t>(Value));
  return s;
}

std::string EscapeClause::String() const {
  return " " + OffText(Off) + "ESCAPE " + (EscapeChar ? EscapeChar->String() : "");
}
std::string Int64Value::String() const { return " " + OffText(Off) + " " + std::to_string(Value); }
std::string LimitClause::String() const {
  return " " + OffText(Off) + "LIMIT " + (Limit ? Limit->String() : "");
}
std::string ResultsOffsetClause::String() const {
  return " " + OffText(Off) + "OFFSET " + (ResultsOffset ? ResultsOffset->String() : "");
}

// Absent clauses are skipped. WHERE and the clauses after it begin with a space of their own, so
// two spaces come before them, while FROM gets one.
std::string SelectStatement::String() const {
  std::string s = OffText(Off) + (Select ? Select->String() : "");
  if (From) s += " " + From->String();
  if (Where) s += " " + Where->String();
  if (Escape) s += " " + Escape->String();
  if (Limit) s += " " + Limit->String();
  if (ResultsOffset) s += " " + ResultsOffset->String();
  return s;
}

std::string DeleteStatement::String() const {
  std::string s = OffText(Off) + "DELETE";
  if (From) s += " " + From->String();
  if (Where) s += " " + Where->String();
  if (Escape) s += " " + Escape->String();
  if (Limit) s += " " + Limit->String();
  return s;
}

// ---- Copies ----

std::shared_ptr<Field> CopyField(const Field& f) {
  auto c = std::make_shared<Field>();
  c->Off = f.Off;
  c->Segments.reserve(f.Segments.size());
  for (const Segment& s : f.Segments) {
    // The segment is built member by member because copying it whole would copy the pointers in
    // Keys, and both trees would then share the key operands. CopyOperand may come back here for a
    // key that is itself a field.
    Segment cs;
    cs.Value = s.Value;
    cs.Off = s.Off;
    for (const OperandPtr& k : s.Keys) cs.Keys.push_back(CopyOperand(*k));
    c->Segments.push_back(std::move(cs));
  }
  return c;
}

std::shared_ptr<Function> CopyFunction(const Function& f) {
  auto c = std::make_shared<Function>();
  c->Name = f.Name;
  c->Off = f.Off;
  for (const OperandPtr& a : f.Args) c->Args.push_back(CopyOperand(*a));
  // What the function table filled in at check time goes along, so a copy of a checked call keeps
  // its types and its computed result.
  c->ArgTypes = f.ArgTypes;
  c->RetType = f.RetType;
  c->Computed = f.Computed;
  if (f.RetValue) c->RetValue = CopyOperand(*f.RetValue);
  return c;
}

namespace {

// A copy of o, all but its expression.
OperandPtr CopyOperandButExpr(const Operand& o) {
  // The member-wise copy brings over the plain values but shares every pointee. Column, Function
  // and Object are then replaced by copies, while BigInt, BigRat and Pattern may stay shared
  // because they point to const objects.
  auto c = std::make_shared<Operand>(o);
  c->Expr = nullptr;
  if (o.Column) c->Column = CopyField(*o.Column);
  if (o.Function) c->Function = CopyFunction(*o.Function);
  if (o.Object) c->Object = std::make_shared<ydl::Value>(*o.Object);
  return c;
}

// A copy of e but for a first operand that is a sub-expression: that
// operand is copied without its expression.
std::shared_ptr<Expression> CopyNode(const Expression& e) {
  auto c = std::make_shared<Expression>();
  c->Off = e.Off;
  if (e.Operand1) {
    // Going through CopyOperand here would recurse down the chain, one level per term. The caller
    // has to put the missing expression back.
    c->Operand1 = e.Operand1->Type == OperandExpr ? CopyOperandButExpr(*e.Operand1)
                                                  : CopyOperand(*e.Operand1);
  }
  if (e.Operator) c->Operator = std::make_shared<BinaryOperator>(*e.Operator);
  if (e.Operand2) c->Operand2 = CopyOperand(*e.Operand2);
  return c;
}

}  // namespace

// Builds the copy from the bottom up. For x AND y AND z it copies x, hangs it under a copy of the
// first AND, and hangs that under a copy of the second, so c ends as the new root. Right sides are
// copied inside CopyNode.
std::shared_ptr<Expression> CopyExpression(const Expression& e) {
  std::vector<const Expression*> spine = LeftSpine(e);
  const Expression& first = spine.empty() ? e : *spine.back()->Operand1->Expr;
  std::shared_ptr<Expression> c = CopyNode(first);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    std::shared_ptr<Expression> link = CopyNode(**it);
    // Operand1 is set here, since a node is in the spine only if it has a first operand, and
    // CopyNode then copies it.
    link->Operand1->Expr = std::move(c);
    c = std::move(link);
  }
  return c;
}

OperandPtr CopyOperand(const Operand& o) {
  OperandPtr c = CopyOperandButExpr(o);
  if (o.Expr) c->Expr = CopyExpression(*o.Expr);
  return c;
}

namespace {

std::shared_ptr<SelectClause> CopySelect(const SelectClause& s) {
  auto c = std::make_shared<SelectClause>();
  c->Off = s.Off;
  for (const Selector& sel : s.Selectors) {
    Selector cs;
    cs.Type = sel.Type;
    cs.Off = sel.Off;
    if (sel.Field) cs.Field = CopyField(*sel.Field);
    if (sel.Function) cs.Function = CopyFunction(*sel.Function);
    // An alias holds only strings and offsets, so copying the struct is already a full copy.
    if (sel.As) cs.As = std::make_shared<AsClause>(*sel.As);
    c->Selectors.push_back(std::move(cs));
  }
  return c;
}

std::shared_ptr<FromClause> CopyFrom(const FromClause& f) {
  auto c = std::make_shared<FromClause>();
  c->Off = f.Off;
  c->Table.Name = f.Table.Name;
  c->Table.Off = f.Table.Off;
  // The table belongs to the data source and is not a node of the tree, so the copy points to the
  // same one; it is null if the checker has not run yet.
  c->Table.DBTable = f.Table.DBTable;
  return c;
}

// Only for nodes without pointers inside, as it copies a single level. Null stays null.
template <typename T>
std::shared_ptr<T> CopyPlain(const std::shared_ptr<T>& p) {
  return p ? std::make_shared<T>(*p) : nullptr;
}

std::shared_ptr<EscapeClause> CopyEscape(const std::shared_ptr<EscapeClause>& e) {
  if (!e) return nullptr;
  // This copy still shares the inner value with the source until the next line replaces it.
  // CopyLimit and CopyOffset work in the same two steps.
  auto c = std::make_shared<EscapeClause>(*e);
  c->EscapeChar = CopyPlain(e->EscapeChar);
  return c;
}

std::shared_ptr<LimitClause> CopyLimit(const std::shared_ptr<LimitClause>& l) {
  if (!l) return nullptr;
  auto c = std::make_shared<LimitClause>(*l);
  c->Limit = CopyPlain(l->Limit);
  return c;
}

std::shared_ptr<ResultsOffsetClause> CopyOffset(const std::shared_ptr<ResultsOffsetClause>& o) {
  if (!o) return nullptr;
  auto c = std::make_shared<ResultsOffsetClause>(*o);
  c->ResultsOffset = CopyPlain(o->ResultsOffset);
  return c;
}

// ---- Substitution ----

struct ParamInfo {
  // Refers to the caller's vector, which must outlive the substitution. One ParamInfo is passed by
  // pointer through the whole WHERE clause, so the cursor carries on from one operand to the next.
  const std::vector<ydl::Value>& paramValues;
  size_t cursor = 0;
};

// Declared ahead because operands, expressions and calls substitute each other recursively.
base::Result<OperandPtr> SubstituteOperand(datasource::Database& db, const Operand& o,
                                           ParamInfo* pi);

// Parameters are taken in the order of the text: the chain's first term,
// then each link's right side from the deepest up.
base::Result<std::shared_ptr<Expression>> SubstituteExpression(datasource::Database& db,
                                                               const Expression& e, ParamInfo* pi) {
  std::vector<const Expression*> spine = LeftSpine(e);
  const Expression& first = spine.empty() ? e : *spine.back()->Operand1->Expr;
  auto c = std::make_shared<Expression>();
  c->Off = first.Off;
  // Unlike CopyNode, this code takes the operator and both operands of every node as present.
  c->Operator = std::make_shared<BinaryOperator>(*first.Operator);
  // The left operand must be finished before the right one starts, as each '?' takes whatever
  // value the cursor has reached.
  base::Result<OperandPtr> o1 = SubstituteOperand(db, *first.Operand1, pi);
  if (!o1.ok()) return o1.error();
  c->Operand1 = std::move(*o1);
  base::Result<OperandPtr> o2 = SubstituteOperand(db, *first.Operand2, pi);
  if (!o2.ok()) return o2.error();
  c->Operand2 = std::move(*o2);
  // For a = ? AND b = ? AND c = ? with the values 1, 2, 3, the first term has taken 1 by now. The
  // deepest link then takes 2 for b and the root takes 3 for c. Walking from the root down would
  // swap the last two.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const Expression& n = **it;
    auto link = std::make_shared<Expression>();
    link->Off = n.Off;
    link->Operator = std::make_shared<BinaryOperator>(*n.Operator);
    // The link's left operand is made afresh, because substituting the original would run down the
    // chain again and use up its values a second time.
    link->Operand1 = std::make_shared<Operand>();
    link->Operand1->Type = OperandExpr;
    link->Operand1->Off = n.Operand1->Off;
    link->Operand1->Expr = std::move(c);
    base::Result<OperandPtr> right = SubstituteOperand(db, *n.Operand2, pi);
    if (!right.ok()) return right.error();
    link->Operand2 = std::move(*right);
    c = std::move(link);
  }
  return c;
}

base::Result<std::shared_ptr<Function>> SubstituteFunction(datasource::Database& db,
                                                           const Function& f, ParamInfo* pi) {
  auto c = std::make_shared<Function>();
  c->Name = f.Name;
  c->Off = f.Off;
  // Arguments run from left to right with the shared cursor, so f(?, ?) takes two values in that
  // order.
  for (const OperandPtr& a : f.Args) {
    base::Result<OperandPtr> ca = SubstituteOperand(db, *a, pi);
    if (!ca.ok()) return ca.error();
    c->Args.push_back(std::move(*ca));
  }
  c->RetType = f.RetType;
  c->Computed = f.Computed;
  if (f.Computed && f.RetValue) {
    base::Result<OperandPtr> rv = SubstituteOperand(db, *f.RetValue, pi);
    if (!rv.ok()) return rv.error();
    c->RetValue = std::move(*rv);
  }
  return c;
}

base::Result<OperandPtr> SubstituteOperand(datasource::Database& db, const Operand& o,
                                           ParamInfo* pi) {
  switch (o.Type) {
    case OperandExpr: {
      auto e = SubstituteExpression(db, *o.Expr, pi);
      if (!e.ok()) return e.error();
      auto c = std::make_shared<Operand>();
      c->Type = OperandExpr;
      c->Off = o.Off;
      c->Expr = std::move(*e);
      return c;
    }
    case OperandFunction: {
      auto f = SubstituteFunction(db, *o.Function, pi);
      if (!f.ok()) return f.error();
      auto c = std::make_shared<Operand>();
      c->Type = OperandFunction;
      c->Off = o.Off;
      c->Function = std::move(*f);
      return c;
    }
    case OperandParameter: {
      // Tested before the value is read. The cursor moves one step at a time from 0, so it meets
      // the size exactly and cannot jump past it. The error carries the offset of the '?' that
      // found no value.
      if (pi->cursor == pi->paramValues.size()) {
        return tideql::NewErrNotEnoughParamValuesSpecified(db.GetContext(), o.Off);
      }
      // The new operand takes over the offset of the '?', so later messages still point into the
      // statement's text.
      base::Result<OperandPtr> c = ConvertValueToAnOperand(pi->paramValues[pi->cursor], o.Off);
      if (!c.ok()) return c.error();
      ++pi->cursor;
      return c;
    }
    default:
      // Fields and literals use up no value, but they are still copied so that the checker can
      // annotate the result without touching the source.
      return CopyOperand(o);
  }
}

}  // namespace

namespace {

// The WHERE clause of a statement copy: substituted, or, without one, no
// value may be given.
base::Error SubstituteWhere(datasource::Database& db, const WhereClause* where,
                            const std::vector<ydl::Value>& paramValues, int64_t statement_off,
                            std::shared_ptr<WhereClause>* out) {
  // Without a WHERE clause there is no place for a value, so even one is too many. The error uses
  // the statement's offset, as there is no clause to point at. On success *out is left as it was.
  if (where == nullptr) {
    if (paramValues.empty()) return {};
    return tideql::NewErrTooManyParamValuesSpecified(db.GetContext(), statement_off);
  }
  auto w = where->CopyAndSubstitute(db, paramValues);
  if (!w.ok()) return w.error();
  *out = std::move(*w);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<WhereClause>> WhereClause::CopyAndSubstitute(
    datasource::Database& db, const std::vector<ydl::Value>& paramValues) const {
  auto c = std::make_shared<WhereClause>();
  c->Off = Off;
  ParamInfo pi{paramValues};
  // Expr must be set, as it is dereferenced here. Too few values fail inside this call.
  auto e = SubstituteExpression(db, *Expr, &pi);
  if (!e.ok()) return e.error();
  c->Expr = std::move(*e);
  // Values left over are an error as well: with two '?' and three values the cursor stops at 2,
  // below the size of 3.
  if (pi.cursor < paramValues.size()) {
    return tideql::NewErrTooManyParamValuesSpecified(db.GetContext(), Off);
  }
  return c;
}

base::Result<std::shared_ptr<Statement>> SelectStatement::CopyAndSubstitute(
    datasource::Database& db, const std::vector<ydl::Value>& paramValues) const {
  auto c = std::make_shared<SelectStatement>();
  c->Off = Off;
  if (Select) c->Select = CopySelect(*Select);
  if (From) c->From = CopyFrom(*From);
  // Only the WHERE clause takes part in substitution; the other clauses are plain copies. An error
  // drops the half-built statement, and the source is untouched because the method is const.
  if (base::Error err = SubstituteWhere(db, Where.get(), paramValues, Off, &c->Where)) return err;
  c->Escape = CopyEscape(Escape);
  c->Limit = CopyLimit(Limit);
  c->ResultsOffset = CopyOffset(ResultsOffset);
  // The pointer is converted to the base type explicitly, since the Result holds a pointer to
  // Statement.
  return std::shared_ptr<Statement>(std::move(c));
}

base::Result<std::shared_ptr<Statement>> DeleteStatement::CopyAndSubstitute(
    datasource::Database& db, const std::vector<ydl::Value>& paramValues) const {
  auto c = std::make_shared<DeleteStatement>();
  c->Off = Off;
  if (From) c->From = CopyFrom(*From);
  // Works as in the SELECT form: the values go to the WHERE clause alone, and a count that does
  // not match fails the whole copy.
  if (base::Error err = SubstituteWhere(db, Where.get(), paramValues, Off, &c->Where)) return err;
  c->Escape = CopyEscape(Escape);
  c->Limit = CopyLimit(Limit);
  return std::shared_ptr<Statement>(std::move(c));
}

base::Result<OperandPtr> ConvertValueToAnOperand(const ydl::Value& value, int64_t off) {
  auto o = std::make_shared<Operand>();
  o->Off = off;
  switch (value.Kind()) {
    case ydl::Kind::kBool:
      o->Type = OperandBool;
      o->Bool = value.Bool();
      break;
    case ydl::Kind::kByte:
    case ydl::Kind::kUint16:
    case ydl::Kind::kUint32:
    case ydl::Kind::kUint64:
      o->Type = OperandInt;
      o->Int = static_cast<int64_t>(value.Uint());
      break;
    case ydl::Kind::kInt8:
    case ydl::Kind::kInt16:
    case ydl::Kind::kInt32:
    case ydl::Kind::kInt64:
      o->Type = OperandInt;
      o->Int = value.Int();
      break;
    case ydl::Kind::kFloat32:
    case ydl::Kind::kFloat64:
      o->Type = OperandFloat;
      o->Float = value.Float();
      break;
    case ydl::Kind::kString:
      o->Type = OperandString;
      o->Str = value.RawString();
      break;
    case ydl::Kind::kEnum:
      // An enum becomes a string operand holding its label, so from here on it is treated like any
      // other string.
      o->Type = OperandString;
      o->Str = value.EnumLabel();
      break;
    case ydl::Kind::kStruct:
      // Recognised by type name alone, so the fields are checked below before they are read.
      if (value.Type()->Name() == "time.Time") {
        // The standard record {Seconds int64, Nanos int32} since year 1,
        // read directly: no conversion task per row.
        ydl::Value sec = value.StructFieldByName("Seconds");
        ydl::Value nsec = value.StructFieldByName("Nanos");
        // A record of the right name but another shape is an error and does not fall back to an
        // object. The validity tests come first, so Kind is asked only of fields that exist.
        if (!sec.IsValid() || !nsec.IsValid() || sec.Kind() != ydl::Kind::kInt64 ||
            nsec.Kind() != ydl::Kind::kInt32) {
          return base::NewError("time.Time value of an unexpected form: " + value.String());
        }
        o->Type = OperandTime;
        // Seconds count from year 1 and not from 1970: the start of 1970 is 62135596800 here, not
        // 0.
        o->Time = base::FromSecondsSinceZero(sec.Int(), nsec.Int());
        break;
      }
      // Structs other than time.Time are kept whole as objects, like every kind not listed above.
      [[fallthrough]];
    default:
      o->Type = OperandObject;
      o->Object = std::make_shared<ydl::Value>(value);
      break;
  }
  return o;
}

}  // namespace y42::query::engine::internal::query_parser
