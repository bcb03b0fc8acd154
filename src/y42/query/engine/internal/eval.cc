#include "y42/query/engine/internal/eval.h"

#include <cmath>
#include <vector>

#include "y42/query/engine/internal/conversions/conversions.h"
#include "y42/query/engine/internal/query_functions/query_functions.h"
#include "y42/query/pattern/pattern.h"
#include "y42/query/tideql/errors.h"
#include "y42/ydl/convert.h"

namespace y42::query::engine::internal {

namespace qp = query_parser;
namespace conv = conversions;
namespace tideql = y42::query::tideql;
using qp::OperandPtr;

ydl::Value NilValue() { return ydl::ZeroValue(ydl::AnyType()); }

namespace {

// Absent when null.
OperandPtr resolveOperand(datasource::Database& db, const std::string& k, const ydl::Value* v,
                          const OperandPtr& o);

ydl::Value autoDereference(ydl::Value v) {
  while (v.IsValid() && (v.Kind() == ydl::Kind::kAny || v.Kind() == ydl::Kind::kOptional)) {
    if (v.IsNil()) return NilValue();
    ydl::Value inner = v.Elem();
    if (!inner.IsValid()) return NilValue();
    v = std::move(inner);
  }
  return v.IsValid() ? v : NilValue();
}

bool IsNilValue(const ydl::Value& v) {
  return !v.IsValid() ||
         ((v.Kind() == ydl::Kind::kAny || v.Kind() == ydl::Kind::kOptional) && v.IsNil());
}

// The key as a signed index, when it names one exactly.
bool KeyIndex(const qp::Operand& key, int64_t* out) {
  switch (key.Type) {
    case qp::OperandInt:
      *out = key.Int;
      return true;
    case qp::OperandUint:
      if (key.Uint > static_cast<uint64_t>(INT32_MAX)) return false;
      *out = static_cast<int64_t>(key.Uint);
      return true;
    case qp::OperandFloat:
      if (!std::isfinite(key.Float) || std::trunc(key.Float) != key.Float ||
          std::fabs(key.Float) > 2147483648.0) {
        return false;
      }
      *out = static_cast<int64_t>(key.Float);
      return true;
    default:
      return false;
  }
}

// The key converted into a value of type t, as the type system converts.
bool KeyValueOf(const qp::Operand& key, const ydl::Type* t, ydl::Value* out) {
  ydl::Value target = ydl::ZeroValue(t);
  base::Error err;
  switch (key.Type) {
    case qp::OperandString:
      if (t->Kind() == ydl::Kind::kString) {
        *out = ydl::StringValue(t, key.Str);
        return true;
      }
      err = ydl::Convert(&target, key.Str);
      break;
    case qp::OperandBool:
      err = ydl::Convert(&target, key.Bool);
      break;
    case qp::OperandInt:
      err = ydl::Convert(&target, key.Int);
      break;
    case qp::OperandUint:
      err = ydl::Convert(&target, key.Uint);
      break;
    case qp::OperandFloat:
      err = ydl::Convert(&target, key.Float);
      break;
    case qp::OperandTime:
      err = ydl::Convert(&target, key.Time);
      break;
    case qp::OperandObject:
      err = ydl::Convert(&target, *key.Object);
      break;
    default:
      return false;
  }
  if (err) return false;
  *out = std::move(target);
  return true;
}

ydl::Value resolveWithKey(datasource::Database& db, const std::string& k, const ydl::Value* v,
                          ydl::Value cur, const qp::Segment& seg) {
  for (const OperandPtr& keyop : seg.Keys) {
    OperandPtr key = resolveOperand(db, k, v, keyop);
    if (!key || !cur.IsValid()) return NilValue();
    switch (cur.Kind()) {
      case ydl::Kind::kArray:
      case ydl::Kind::kList: {
        int64_t i = 0;
        if (!KeyIndex(*key, &i) || i < 0 || i >= cur.Len()) return NilValue();
        cur = cur.Index(i);
        break;
      }
      case ydl::Kind::kMap: {
        ydl::Value kv;
        if (!KeyValueOf(*key, cur.Type()->Key(), &kv)) return NilValue();
        ydl::Value e = cur.MapIndex(kv);
        if (!e.IsValid()) return NilValue();
        cur = std::move(e);
        break;
      }
      case ydl::Kind::kSet: {
        ydl::Value kv;
        if (!KeyValueOf(*key, cur.Type()->Key(), &kv)) return NilValue();
        bool has = cur.ContainsKey(kv);
        cur = ydl::ValueOf(has);
        break;
      }
      default:
        return NilValue();
    }
  }
  return cur;
}

}  // namespace

ydl::Value ResolveField(datasource::Database& db, const std::string& k, const ydl::Value* v,
                        const qp::Field& f) {
  if (f.Segments.empty()) return NilValue();
  if (f.Segments[0].Value == "k") return ydl::StringValue(nullptr, k);
  // A path below a call nested in a selected column is not checked; only v
  // leads into the value.
  if (v == nullptr || f.Segments[0].Value != "v") return NilValue();
  ydl::Value cur = resolveWithKey(db, k, v, autoDereference(*v), f.Segments[0]);
  for (size_t i = 1; i < f.Segments.size(); ++i) {
    const qp::Segment& seg = f.Segments[i];
    cur = autoDereference(std::move(cur));
    if (cur.Kind() == ydl::Kind::kStruct) {
      ydl::Value field = cur.StructFieldByName(seg.Value);
      if (!field.IsValid()) return NilValue();
      cur = resolveWithKey(db, k, v, std::move(field), seg);
    } else if (cur.Kind() == ydl::Kind::kUnion) {
      auto [index, field] = cur.UnionField();
      if (cur.Type()->Field(index).Name != seg.Value) return NilValue();
      cur = resolveWithKey(db, k, v, std::move(field), seg);
    } else {
      return NilValue();
    }
  }
  return cur.IsValid() ? cur : NilValue();
}

base::Result<OperandPtr> resolveArgsAndExecFunction(datasource::Database& db, const std::string& k,
                                                    const ydl::Value* v, const qp::Function& f) {
  std::vector<OperandPtr> args;
  args.reserve(f.Args.size());
  for (const OperandPtr& a : f.Args) {
    OperandPtr r = resolveOperand(db, k, v, a);
    if (!r) return tideql::NewErrFunctionArgBad(db.GetContext(), a->Off, f.Name, a->String());
    args.push_back(std::move(r));
  }
  return query_functions::ExecFunction(db, f, args);
}

namespace {

OperandPtr resolveOperand(datasource::Database& db, const std::string& k, const ydl::Value* v,
                          const OperandPtr& o) {
  switch (o->Type) {
    case qp::OperandFunction: {
      if (o->Function->Computed && o->Function->RetValue) return o->Function->RetValue;
      base::Result<OperandPtr> r = resolveArgsAndExecFunction(db, k, v, *o->Function);
      return r.ok() ? *r : nullptr;
    }
    case qp::OperandField: {
      ydl::Value value = ResolveField(db, k, v, *o->Column);
      if (IsNilValue(value)) return nullptr;
      base::Result<OperandPtr> r = qp::ConvertValueToAnOperand(value, o->Off);
      return r.ok() ? *r : nullptr;
    }
    default:
      return o;
  }
}

base::Result<std::pair<OperandPtr, OperandPtr>> coerceValues(const OperandPtr& a,
                                                             const OperandPtr& b) {
  auto either = [&](qp::OperandType t) { return a->Type == t || b->Type == t; };
  auto pair = [&](qp::OperandType x, qp::OperandType y) {
    return (a->Type == x && b->Type == y) || (a->Type == y && b->Type == x);
  };
  using Conv = base::Result<OperandPtr> (*)(const OperandPtr&);
  Conv conv = nullptr;
  if (either(qp::OperandString)) {
    conv = conv::ConvertValueToString;
  } else if (either(qp::OperandBigRat) || pair(qp::OperandBigInt, qp::OperandFloat)) {
    conv = conv::ConvertValueToBigRat;
  } else if (either(qp::OperandFloat)) {
    conv = conv::ConvertValueToFloat;
  } else if (either(qp::OperandBigInt) || pair(qp::OperandUint, qp::OperandInt)) {
    conv = conv::ConvertValueToBigInt;
  } else if (either(qp::OperandInt)) {
    conv = conv::ConvertValueToInt;
  } else if (either(qp::OperandUint)) {
    conv = conv::ConvertValueToUint;
  } else if (a->Type == b->Type) {
    return std::make_pair(a, b);
  } else {
    return base::NewError("Logic error: expected like types, got: " + a->String() + ", " +
                          b->String());
  }
  base::Result<OperandPtr> ca = conv(a);
  if (!ca.ok()) return ca.error();
  base::Result<OperandPtr> cb = conv(b);
  if (!cb.ok()) return cb.error();
  return std::make_pair(std::move(*ca), std::move(*cb));
}

template <typename T>
bool Ordered(qp::BinaryOperatorType op, const T& a, const T& b) {
  switch (op) {
    case qp::OpEqual:
      return a == b;
    case qp::OpNotEqual:
      return a != b;
    case qp::OpLessThan:
      return a < b;
    case qp::OpLessThanOrEqual:
      return a <= b;
    case qp::OpGreaterThan:
      return a > b;
    case qp::OpGreaterThanOrEqual:
      return a >= b;
    default:
      return false;
  }
}

bool Compare(qp::BinaryOperatorType op, const qp::Operand& a, const qp::Operand& b) {
  switch (a.Type) {
    case qp::OperandBigInt:
      return a.BigInt && b.BigInt && Ordered(op, *a.BigInt, *b.BigInt);
    case qp::OperandBigRat:
      // A non-finite float has no rational and compares false.
      return a.BigRat && b.BigRat && Ordered(op, *a.BigRat, *b.BigRat);
    case qp::OperandBool:
      if (op == qp::OpEqual) return a.Bool == b.Bool;
      if (op == qp::OpNotEqual) return a.Bool != b.Bool;
      return false;
    case qp::OperandFloat:
      return Ordered(op, a.Float, b.Float);
    case qp::OperandInt:
      return Ordered(op, a.Int, b.Int);
    case qp::OperandUint:
      return Ordered(op, a.Uint, b.Uint);
    case qp::OperandString:
      if (op == qp::OpLike) return b.Pattern && b.Pattern->MatchString(a.Str);
      if (op == qp::OpNotLike) return b.Pattern && !b.Pattern->MatchString(a.Str);
      return Ordered(op, a.Str, b.Str);
    case qp::OperandTime:
      return Ordered(op, a.Time, b.Time);
    case qp::OperandObject:
      if (op == qp::OpEqual) return ydl::EqualValue(*a.Object, *b.Object);
      if (op == qp::OpNotEqual) return !ydl::EqualValue(*a.Object, *b.Object);
      return false;
    default:
      return false;
  }
}

bool evalComparisonOperators(datasource::Database& db, const std::string& k, const ydl::Value* v,
                             const qp::Expression& e) {
  OperandPtr lhs = resolveOperand(db, k, v, e.Operand1);
  qp::BinaryOperatorType op = e.Operator->Type;
  if (op == qp::OpIs && e.Operand2->Type == qp::OperandNil) return lhs == nullptr;
  if (op == qp::OpIsNot && e.Operand2->Type == qp::OperandNil) return lhs != nullptr;
  if (!lhs) return false;
  OperandPtr rhs = resolveOperand(db, k, v, e.Operand2);
  if (!rhs) return false;
  base::Result<std::pair<OperandPtr, OperandPtr>> c = coerceValues(lhs, rhs);
  if (!c.ok()) return false;
  // A LIKE pattern stays on the right operand through the string conversion.
  return Compare(op, *c->first, *c->second);
}

bool IsKeyField(const qp::Operand& o) {
  return o.Type == qp::OperandField && o.Column && !o.Column->Segments.empty() &&
         o.Column->Segments[0].Value == "k";
}

bool IsValueField(const qp::Operand& o) {
  return o.Type == qp::OperandField && o.Column && !o.Column->Segments.empty() &&
         o.Column->Segments[0].Value == "v";
}

EvalWithKeyResult comparisonUsingOnlyKey(datasource::Database& db, const std::string& k,
                                         const qp::Expression& e);

EvalWithKeyResult KeyOnlyAnd(EvalWithKeyResult l, EvalWithKeyResult r) {
  if (l == Include && r == Include) return Include;
  if (l == Exclude || r == Exclude) return Exclude;
  return FetchValue;
}

EvalWithKeyResult KeyOnlyOr(EvalWithKeyResult l, EvalWithKeyResult r) {
  if (l == Include || r == Include) return Include;
  if (l == Exclude && r == Exclude) return Exclude;
  return FetchValue;
}

// Both sides of every AND and OR are looked at; a chain is walked from its
// first term up.
EvalWithKeyResult evalExprUsingOnlyKey(datasource::Database& db, const std::string& k,
                                       const qp::Expression& e) {
  std::vector<const qp::Expression*> spine = qp::LeftSpine(e);
  EvalWithKeyResult l =
      comparisonUsingOnlyKey(db, k, spine.empty() ? e : *spine.back()->Operand1->Expr);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    EvalWithKeyResult r = evalExprUsingOnlyKey(db, k, *(*it)->Operand2->Expr);
    l = (*it)->Operator->Type == qp::OpAnd ? KeyOnlyAnd(l, r) : KeyOnlyOr(l, r);
  }
  return l;
}

EvalWithKeyResult comparisonUsingOnlyKey(datasource::Database& db, const std::string& k,
                                         const qp::Expression& e) {
  if (!IsKeyField(*e.Operand1) && !IsKeyField(*e.Operand2)) return FetchValue;
  if (e.Operand1->Type == qp::OperandFunction || e.Operand2->Type == qp::OperandFunction ||
      IsValueField(*e.Operand1) || IsValueField(*e.Operand2)) {
    return FetchValue;
  }
  return evalComparisonOperators(db, k, nullptr, e) ? Include : Exclude;
}

}  // namespace

// AND and OR short-circuit: a chain is walked from its first term up, and a
// link's right side is evaluated only when the value so far leaves it open.
bool Eval(datasource::Database& db, const std::string& k, const ydl::Value* v,
          const qp::Expression& e) {
  std::vector<const qp::Expression*> spine = qp::LeftSpine(e);
  bool result =
      evalComparisonOperators(db, k, v, spine.empty() ? e : *spine.back()->Operand1->Expr);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    bool is_and = (*it)->Operator->Type == qp::OpAnd;
    if (result != is_and) continue;  // false AND x, true OR x
    result = Eval(db, k, v, *(*it)->Operand2->Expr);
  }
  return result;
}

EvalWithKeyResult EvalWhereUsingOnlyKey(datasource::Database& db, const qp::WhereClause* w,
                                        const std::string& k) {
  if (w == nullptr) return Include;
  return evalExprUsingOnlyKey(db, k, *w->Expr);
}

}  // namespace y42::query::engine::internal
