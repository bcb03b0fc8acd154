// Key and index ranges compiled from a checked WHERE clause.
#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "y42/query/engine/internal/query_checker/query_checker.h"

namespace y42::query::engine::internal::query_checker {

namespace qp = query_parser;
using datasource::StringFieldRange;
using datasource::StringFieldRanges;

namespace {

// The smallest string above v, as nothing sorts between v and v plus a zero byte. So [v, Succ(v))
// holds v alone, and a range that starts at Succ(v) means "greater than v".
std::string Succ(const std::string& v) { return v + std::string(1, '\0'); }

// Limits order with the empty limit above every string.
bool LimitLE(const std::string& a, const std::string& b) {
  // Two empty limits are each at most the other, which lets fieldRangeIntersection step past both
  // at once.
  if (b.empty()) return true;
  if (a.empty()) return false;
  return a <= b;
}

// A start below a limit (the empty limit is above every start).
bool StartBelowLimit(const std::string& s, const std::string& l) { return l.empty() || s < l; }
// Unlike StartBelowLimit this accepts s == l, where two ranges touch: [a,b) and [b,c) share no
// string but can be joined.
bool StartAtMostLimit(const std::string& s, const std::string& l) { return l.empty() || s <= l; }

// [empty, v): no string lies below the empty string.
void AddBelow(const std::string& v, StringFieldRanges* out) {
  // For an empty v the range would be {"", ""}, which means every string, so k < "" has to add
  // nothing.
  if (!v.empty()) addStringFieldRange({"", v}, out);
}

StringFieldRanges All() { return {StringFieldRangeAll}; }

// The part of a LIKE pattern's fixed prefix that every matching string starts
// with, byte for byte. A byte that is not UTF-8 reads as U+FFFD, in the
// pattern and in the matched string alike, so from the first U+FFFD of the
// prefix on (an invalid byte of the pattern, or the character itself) a
// matching string may hold any invalid byte, or U+FFFD, there.
std::string_view LikeRangePrefix(std::string_view prefix) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t at = prefix.find(kReplacement);
  return at == std::string_view::npos ? prefix : prefix.substr(0, at);
}

std::optional<StringFieldRange> computeRangeIntersection(const StringFieldRange& a,
                                                         const StringFieldRange& b) {
  // Two ranges overlap when the later start lies below the other's limit. [a,c) and [b,) give
  // [b,c), while [a,b) and [b,c) give nothing because limits are exclusive.
  bool overlap = (a.Start >= b.Start && StartBelowLimit(a.Start, b.Limit)) ||
                 (b.Start >= a.Start && StartBelowLimit(b.Start, a.Limit));
  if (!overlap) return std::nullopt;
  return StringFieldRange{std::max(a.Start, b.Start),
                          LimitLE(a.Limit, b.Limit) ? a.Limit : b.Limit};
}

// Walks two sorted, disjoint lists in step. The range with the lower limit cannot meet anything
// further on in the other list, so it is passed. With [a,c)[e,) and [b,f), the first step gives
// [b,c) and passes [a,c), and the second gives [e,f).
StringFieldRanges fieldRangeIntersection(const StringFieldRanges& l, const StringFieldRanges& r) {
  StringFieldRanges out;
  size_t i = 0, j = 0;
  while (i < l.size() && j < r.size()) {
    if (auto x = computeRangeIntersection(l[i], r[j])) addStringFieldRange(*x, &out);
    bool li = LimitLE(l[i].Limit, r[j].Limit), rj = LimitLE(r[j].Limit, l[i].Limit);
    if (li) ++i;
    if (rj) ++j;
  }
  return out;
}

StringFieldRanges collectStringFieldRanges(const qp::Field& f, const qp::Expression& e);

// The ranges of a comparison.
StringFieldRanges comparisonRanges(const qp::Field& f, const qp::Expression& e) {
  qp::BinaryOperatorType op = e.Operator->Type;
  // A comparison that does not mention the field cannot rule out any of its values.
  if (!ContainsFieldOperand(f, e)) return All();
  bool first = IsExactField(f, *e.Operand1), second = IsExactField(f, *e.Operand2);
  // Whatever its value, a field compared with itself satisfies =, >= and <= and fails the other
  // comparisons.
  if (first && second) {
    if (op == qp::OpEqual || op == qp::OpGreaterThanOrEqual || op == qp::OpLessThanOrEqual) {
      return All();
    }
    return {};
  }
  // Nil is not a string, so IS adds no range here; determineIfNilAllowed reports it through
  // NilAllowed instead.
  if (op == qp::OpIs) return {};
  if (op == qp::OpIsNot) return All();
  StringFieldRanges out;
  if (first && e.Operand2->Type == qp::OperandString) {
    const std::string& v = e.Operand2->Str;
    switch (op) {
      case qp::OpEqual:
        addStringFieldRange({v, Succ(v)}, &out);
        break;
      case qp::OpGreaterThan:
        addStringFieldRange({Succ(v), ""}, &out);
        break;
      case qp::OpGreaterThanOrEqual:
        addStringFieldRange({v, ""}, &out);
        break;
      case qp::OpLessThan:
        AddBelow(v, &out);
        break;
      case qp::OpLessThanOrEqual:
        addStringFieldRange({"", Succ(v)}, &out);
        break;
      case qp::OpLike: {
        // A pattern with no usable prefix, such as "%b", cannot narrow the scan, while "ab%" gives
        // [ab,ac).
        std::string_view p = LikeRangePrefix(e.Operand2->Prefix);
        if (p.empty()) return All();
        addStringFieldRange({std::string(p), afterPrefix(p)}, &out);
        break;
      }
      case qp::OpNotLike:
        // The prefix alone excludes nothing: "abd" starts with the prefix of "ab%c" and still
        // satisfies NOT LIKE.
        return All();
      // <> ends up here: everything below v and everything above it.
      default:
        AddBelow(v, &out);
        addStringFieldRange({Succ(v), ""}, &out);
        break;
    }
    return out;
  }
  // The literal is on the left, so the inequalities turn round: "abc" > k means k < "abc". LIKE
  // needs no case, since the checker demands a string on its right.
  if (second && e.Operand1->Type == qp::OperandString) {
    const std::string& v = e.Operand1->Str;
    switch (op) {
      case qp::OpEqual:
        addStringFieldRange({v, Succ(v)}, &out);
        break;
      case qp::OpGreaterThan:
        AddBelow(v, &out);
        break;
      case qp::OpGreaterThanOrEqual:
        addStringFieldRange({"", Succ(v)}, &out);
        break;
      case qp::OpLessThan:
        addStringFieldRange({Succ(v), ""}, &out);
        break;
      case qp::OpLessThanOrEqual:
        addStringFieldRange({v, ""}, &out);
        break;
      default:
        AddBelow(v, &out);
        addStringFieldRange({Succ(v), ""}, &out);
        break;
    }
    return out;
  }
  // The other side is a field, a call or a literal that is not a string, none of which gives a
  // string bound.
  return All();
}

// An AND or OR node combines the ranges of its two sides: the intersection
// for AND, the union for OR. A chain is walked from its first term up.
StringFieldRanges collectStringFieldRanges(const qp::Field& f, const qp::Expression& e) {
  std::vector<const qp::Expression*> spine = qp::LeftSpine(e);
  StringFieldRanges l = comparisonRanges(f, spine.empty() ? e : *spine.back()->Operand1->Expr);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    // Only right-hand sides recurse, so the depth follows the nesting of parentheses and not the
    // length of the chain.
    StringFieldRanges r = collectStringFieldRanges(f, *(*it)->Operand2->Expr);
    if ((*it)->Operator->Type == qp::OpAnd) {
      l = fieldRangeIntersection(l, r);
    } else {
      for (const StringFieldRange& x : r) addStringFieldRange(x, &l);
    }
  }
  return l;
}

// Whether a row whose field is nil could satisfy e. A comparison on the field admits nil only if
// it is IS, and one without the field does not rule nil out. So v.Name = "x" or v.Name is nil
// gives true, and the same two joined by AND give false.
bool determineIfNilAllowed(const qp::Field& f, const qp::Expression& e) {
  std::vector<const qp::Expression*> spine = qp::LeftSpine(e);
  const qp::Expression& first = spine.empty() ? e : *spine.back()->Operand1->Expr;
  bool l = ContainsFieldOperand(f, first) ? first.Operator->Type == qp::OpIs : true;
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    bool r = determineIfNilAllowed(f, *(*it)->Operand2->Expr);
    l = (*it)->Operator->Type == qp::OpAnd ? l && r : l || r;
  }
  return l;
}

}  // namespace

std::string afterPrefix(std::string_view p) {
  // A byte of 0xFF cannot be raised, so trailing ones are dropped and the byte before them goes up
  // by one: "a\xFF" gives "b". The comparison is made unsigned because a plain char may be signed
  // and would then never equal 0xFF.
  std::string s(p);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) s.pop_back();
  if (!s.empty()) s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}

bool IsExactField(const qp::Field& f, const qp::Operand& o) {
  if (o.Type != qp::OperandField || !o.Column) return false;
  const auto& a = f.Segments;
  const auto& b = o.Column->Segments;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Value != b[i].Value) return false;
  }
  return true;
}

bool ContainsFieldOperand(const qp::Field& f, const qp::Expression& e) {
  return IsExactField(f, *e.Operand1) || IsExactField(f, *e.Operand2);
}

// Each round takes out one listed range that r meets, widens r by it and searches again, because
// the wider r may now reach another. Adding [b,c) to [a,b)[c,d) first makes [a,c) and then [a,d).
void addStringFieldRange(StringFieldRange r, StringFieldRanges* list) {
  for (;;) {
    auto it = std::find_if(list->begin(), list->end(), [&](const StringFieldRange& q) {
      // The three tests are: r starts inside q or at its limit, r ends inside q or at its start, r
      // encloses q.
      return (q.Start <= r.Start && StartAtMostLimit(r.Start, q.Limit)) ||
             (!r.Limit.empty() && q.Start <= r.Limit && LimitLE(r.Limit, q.Limit)) ||
             (r.Start <= q.Start && LimitLE(q.Limit, r.Limit));
    });
    if (it == list->end()) break;
    StringFieldRange merged{std::min(it->Start, r.Start),
                            LimitLE(it->Limit, r.Limit) ? r.Limit : it->Limit};
    list->erase(it);
    r = std::move(merged);
  }
  list->push_back(std::move(r));
  // fieldRangeIntersection depends on this order.
  datasource::SortStringFieldRanges(list);
}

std::shared_ptr<datasource::IndexRanges> CompileIndexRanges(const qp::Field& idxField,
                                                            ydl::Kind kind,
                                                            const qp::WhereClause* where) {
  auto r = std::make_shared<datasource::IndexRanges>();
  for (size_t i = 0; i < idxField.Segments.size(); ++i) {
    if (i > 0) r->FieldName += ".";
    r->FieldName += idxField.Segments[i].Value;
  }
  r->Kind = kind;
  if (where == nullptr) {
    r->StringRanges = std::make_shared<StringFieldRanges>(All());
    r->NilAllowed = true;
    return r;
  }
  // The clause must have passed Check, which fills in the Prefix that the LIKE ranges are built
  // from.
  r->StringRanges =
      std::make_shared<StringFieldRanges>(collectStringFieldRanges(idxField, *where->Expr));
  r->NilAllowed = determineIfNilAllowed(idxField, *where->Expr);
  return r;
}

}  // namespace y42::query::engine::internal::query_checker
