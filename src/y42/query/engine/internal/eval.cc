/*
 * Evaluates a parsed WHERE condition against one row, and separately works out whether the row's
 * key alone settles it. Eval walks the chain of AND and OR links from its first comparison; a
 * comparison resolves its sides to scalars or operands, reconciles their types and compares them.
 * Paths into the value go through ResolveField and calls through resolveArgsAndExecFunction, and
 * both come back to resolveOperand because keys and arguments are operands too. A side that fails
 * to resolve counts as absent, and a failed conversion makes the comparison false. The key-only
 * pass runs the same comparison code on a row that has no value.
 */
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

// The one form in which this code stores nil: a valid Value of type any that holds nothing.
// IsNilValue recognises it, and a path step taken on it falls through to the nil result, since its
// kind is none of the containers.
ydl::Value NilValue() { return ydl::ZeroValue(ydl::AnyType()); }

namespace {

// Absent when null.
OperandPtr resolveOperand(datasource::Database& db, Row& row, const OperandPtr& o);

// In place, without copying what it looks into.
void autoDereference(ValueRef& cur) {
  // Peels one wrapper per turn, so an optional holding an any holding an int ends as the int. An
  // empty or invalid layer breaks out to the nil below. Afterwards cur is either a concrete kind
  // or NilValue, never a non-empty wrapper.
  for (;;) {
    const ydl::Value& v = cur.get();
    if (!v.IsValid()) break;
    if (v.Kind() != ydl::Kind::kAny && v.Kind() != ydl::Kind::kOptional) return;
    if (v.IsNil()) break;
    ydl::Value inner = v.Elem();
    if (!inner.IsValid()) break;
    cur.Set(std::move(inner));
  }
  cur.Set(NilValue());
}

// An invalid Value counts as nil too, and validity is tested first so that Kind and IsNil are
// asked of a valid Value.
bool IsNilValue(const ydl::Value& v) {
  return !v.IsValid() ||
         ((v.Kind() == ydl::Kind::kAny || v.Kind() == ydl::Kind::kOptional) && v.IsNil());
}

// The key as a signed index, when it names one exactly.
bool KeyIndex(const qp::Operand& key, int64_t* out) {
  // Negative results pass through here; resolveWithKey rejects them together with indexes past the
  // end.
  switch (key.Type) {
    case qp::OperandInt:
      *out = key.Int;
      return true;
    case qp::OperandUint:
      // The bound also keeps the cast to a signed type from changing the number.
      if (key.Uint > static_cast<uint64_t>(INT32_MAX)) return false;
      *out = static_cast<int64_t>(key.Uint);
      return true;
    case qp::OperandFloat:
      // 2.0 gives index 2, while 2.5, NaN and infinities name no element. The checks must come
      // before the cast, because converting a float that is not finite or does not fit into
      // int64_t is undefined behaviour.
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
  // Convert writes into target, which has to carry the wanted type beforehand. The caller's out is
  // assigned only on success, so a failed conversion leaves it untouched.
  ydl::Value target = ydl::ZeroValue(t);
  base::Error err;
  switch (key.Type) {
    case qp::OperandString:
      // A string key for a string type is built directly with type t and needs no conversion; for
      // another kind of t it goes through Convert below.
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
  // A key that cannot become the container's key type is reported as false, which the caller turns
  // into nil rather than an error.
  if (err) return false;
  *out = std::move(target);
  return true;
}

// Nil when a key leads nowhere.
void resolveWithKey(datasource::Database& db, Row& row, ValueRef& cur, const qp::Segment& seg) {
  // Keys apply left to right, each to the result of the one before: with keys 1 and then "a", the
  // second is looked up in element 1. A segment without keys leaves cur as it is.
  for (const OperandPtr& keyop : seg.Keys) {
    OperandPtr key = resolveOperand(db, row, keyop);
    // c is a reference to what cur currently holds, so each case finishes reading it before
    // calling Set and does not touch it afterwards.
    const ydl::Value& c = cur.get();
    if (!key || !c.IsValid()) return cur.Set(NilValue());
    switch (c.Kind()) {
      case ydl::Kind::kArray:
      case ydl::Kind::kList: {
        int64_t i = 0;
        // With three elements, indexes 0 to 2 are accepted and 3 or -1 gives nil; negative indexes
        // do not count from the end.
        if (!KeyIndex(*key, &i) || i < 0 || i >= c.Len()) return cur.Set(NilValue());
        cur.Set(c.Index(i));
        break;
      }
      case ydl::Kind::kMap: {
        ydl::Value kv;
        if (!KeyValueOf(*key, c.Type()->Key(), &kv)) return cur.Set(NilValue());
        ydl::Value e = c.MapIndex(kv);
        if (!e.IsValid()) return cur.Set(NilValue());
        cur.Set(std::move(e));
        break;
      }
      case ydl::Kind::kSet: {
        ydl::Value kv;
        if (!KeyValueOf(*key, c.Type()->Key(), &kv)) return cur.Set(NilValue());
        // Unlike a map, a set answers a missing key with the bool false, not nil. Key 3 on a set
        // of 1 and 2 is therefore a present value that can equal false, while a key that cannot be
        // converted still gives nil.
        bool has = c.ContainsKey(kv);
        cur.Set(ydl::ValueOf(has));
        break;
      }
      default:
        return cur.Set(NilValue());
    }
  }
}

}  // namespace

// Follows a field path and reports a dead end as NilValue, so the result is valid in every case.
// The first segment selects the key or the value; each later one names a struct or union field and
// then applies its own keys. The result may still refer to the value inside row, so use it while
// row is alive and unchanged.
ValueRef ResolveField(datasource::Database& db, Row& row, const qp::Field& f) {
  ValueRef cur;
  if (f.Segments.empty()) {
    cur.Set(NilValue());
    return cur;
  }
  // The key is a plain string, so the rest of the path is not looked at.
  if (f.Segments[0].Value == "k") {
    cur.Set(ydl::StringValue(nullptr, row.Key()));
    return cur;
  }
  // A path below a call nested in a selected column is not checked; only v
  // leads into the value.
  if (f.Segments[0].Value != "v") {
    cur.Set(NilValue());
    return cur;
  }
  cur.Refer(&row.Value());
  // Wrappers have to come off before keys are applied, since resolveWithKey switches on the
  // container's own kind and treats any and optional as dead ends.
  autoDereference(cur);
  resolveWithKey(db, row, cur, f.Segments[0]);
  for (size_t i = 1; i < f.Segments.size(); ++i) {
    const qp::Segment& seg = f.Segments[i];
    autoDereference(cur);
    const ydl::Value& c = cur.get();
    if (c.Kind() == ydl::Kind::kStruct) {
      ydl::Value field = c.StructFieldByName(seg.Value);
      if (!field.IsValid()) {
        cur.Set(NilValue());
        return cur;
      }
      cur.Set(std::move(field));
    } else if (c.Kind() == ydl::Kind::kUnion) {
      // A union has just its currently set field to offer; naming another of its fields gives nil,
      // as an unknown struct field does.
      auto [index, field] = c.UnionField();
      if (c.Type()->Field(index).Name != seg.Value) {
        cur.Set(NilValue());
        return cur;
      }
      cur.Set(std::move(field));
    } else {
      cur.Set(NilValue());
      return cur;
    }
    resolveWithKey(db, row, cur, seg);
  }
  if (!cur.get().IsValid()) cur.Set(NilValue());
  return cur;
}

// Resolves the arguments in order and stops at the first absent one with an error giving its
// position and text. A nested call that fails arrives here as a null operand, so its own error is
// replaced by this one. In a comparison, resolveOperand turns the error into an absent side.
base::Result<OperandPtr> resolveArgsAndExecFunction(datasource::Database& db, Row& row,
                                                    const qp::Function& f) {
  std::vector<OperandPtr> args;
  args.reserve(f.Args.size());
  for (const OperandPtr& a : f.Args) {
    OperandPtr r = resolveOperand(db, row, a);
    if (!r) return tideql::NewErrFunctionArgBad(db.GetContext(), a->Off, f.Name, a->String());
    args.push_back(std::move(r));
  }
  return query_functions::ExecFunction(db, f, args);
}

namespace {

// The operand a scalar read from a row converts to.
OperandPtr OperandOf(const Scalar& s, int64_t off) {
  auto o = std::make_shared<qp::Operand>();
  o->Type = s.Type;
  o->Off = off;
  o->Bool = s.Bool;
  o->Int = s.Int;
  o->Float = s.Float;
  o->Str = std::string(s.Str);
  return o;
}

// A field resolved on the decoded row.
OperandPtr decodedFieldOperand(datasource::Database& db, Row& row, const qp::Operand& o) {
  ValueRef value = ResolveField(db, row, *o.Column);
  if (IsNilValue(value.get())) return nullptr;
  base::Result<OperandPtr> r = qp::ConvertValueToAnOperand(value.get(), o.Off);
  return r.ok() ? *r : nullptr;
}

// Turns an operand into one holding a value: calls are executed, fields are read from the row and
// literals are returned unchanged. Nil fields, failed calls and failed conversions all come back
// as null, so callers cannot tell them apart.
OperandPtr resolveOperand(datasource::Database& db, Row& row, const OperandPtr& o) {
  switch (o->Type) {
    case qp::OperandFunction: {
      // A call marked as computed reuses its stored result, which spares resolving its arguments
      // and running it again for this row.
      if (o->Function->Computed && o->Function->RetValue) return o->Function->RetValue;
      base::Result<OperandPtr> r = resolveArgsAndExecFunction(db, row, *o->Function);
      return r.ok() ? *r : nullptr;
    }
    case qp::OperandField: {
      Scalar s;
      switch (row.ReadScalar(*o->Column, &s)) {
        case Row::kScalar:
          return OperandOf(s, o->Off);
        case Row::kNil:
          return nullptr;
        case Row::kDecode:
          break;
      }
      // ReadScalar could not settle the field, so the path is walked on the decoded value instead.
      return decodedFieldOperand(db, row, *o);
    }
    default:
      return o;
  }
}

// Brings both operands to one type, because Compare switches on the left type alone and reads the
// same member of both.
base::Result<std::pair<OperandPtr, OperandPtr>> coerceValues(const OperandPtr& a,
                                                             const OperandPtr& b) {
  auto either = [&](qp::OperandType t) { return a->Type == t || b->Type == t; };
  auto pair = [&](qp::OperandType x, qp::OperandType y) {
    return (a->Type == x && b->Type == y) || (a->Type == y && b->Type == x);
  };
  using Conv = base::Result<OperandPtr> (*)(const OperandPtr&);
  Conv conv = nullptr;
  // The order of these tests decides the type. A string on either side wins over everything. The
  // pairs must precede the single-type tests: BigInt with Float goes to BigRat before the Float
  // test would claim it, and Uint with Int goes to BigInt, because 18446744073709551615 does not
  // fit a signed integer and -1 does not fit an unsigned one.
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
    // Reached by types without a numeric or string conversion, such as two bools or two times;
    // they are compared as they are.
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

// Operators other than the six orderings, LIKE among them, give false, so they must be handled
// before calling this.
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

// Expects operands that coerceValues has already brought to one type. Bools and objects support
// equality and inequality only; other operators on them give false.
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
      // The pattern belongs to the right operand. Without one, both LIKE and NOT LIKE are false,
      // so NOT LIKE is not simply the negation of LIKE.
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

// One side of a comparison, resolved: a scalar held here (read from the row,
// or a literal's value) when possible, else an operand.
struct Side {
  bool absent = false;
  bool scalar = false;
  Scalar s;
  const OperandPtr* literal = nullptr;  // the literal the scalar is the value of
  OperandPtr op;
};

void resolveSide(datasource::Database& db, Row& row, const OperandPtr& o, Side* side) {
  // A row of this kind leaves scalar unset on both sides, which sends the comparison through
  // coerceValues and Compare instead of CompareScalars.
  if (row.DecodeOnly()) {
    side->op = resolveOperand(db, row, o);
    side->absent = side->op == nullptr;
    return;
  }
  switch (o->Type) {
    case qp::OperandField:
      switch (row.ReadScalar(*o->Column, &side->s)) {
        case Row::kScalar:
          side->scalar = true;
          return;
        case Row::kNil:
          side->absent = true;
          return;
        case Row::kDecode:
          side->op = decodedFieldOperand(db, row, *o);
          side->absent = side->op == nullptr;
          return;
      }
      return;
    case qp::OperandBool:
    case qp::OperandInt:
    case qp::OperandUint:
    case qp::OperandFloat:
    case qp::OperandString:
      side->scalar = true;
      side->literal = &o;
      side->s.Type = o->Type;
      side->s.Bool = o->Bool;
      side->s.Int = o->Int;
      side->s.Uint = o->Uint;
      side->s.Float = o->Float;
      side->s.Str = o->Str;
      return;
    // Calls, times, objects and the big number types have no scalar form here and stay operands.
    default:
      side->op = resolveOperand(db, row, o);
      side->absent = side->op == nullptr;
      return;
  }
}

// The side as an operand, for the comparisons of every type.
OperandPtr operandOf(const Side& side, const qp::Operand& o) {
  if (!side.scalar) return side.op;
  // The original literal is returned rather than a rebuilt one because OperandOf does not carry
  // over the Pattern that LIKE needs.
  if (side.literal != nullptr) return *side.literal;
  return OperandOf(side.s, o.Off);
}

// Reads a three-way result as a comparison with zero: -1 satisfies less-than because -1 < 0.
bool OrderedBy(qp::BinaryOperatorType op, int c) { return Ordered(op, c, 0); }

// -1, 0 or 1 as the signed a is below, equal to or above the unsigned b.
int CompareIntUint(int64_t a, uint64_t b) {
  // Negatives must be dealt with before the cast, which would turn -1 into 18446744073709551615
  // and rank it above nearly every unsigned number.
  if (a < 0) return -1;
  const auto ua = static_cast<uint64_t>(a);
  return ua < b ? -1 : ua > b ? 1 : 0;
}

double FloatOf(const Scalar& s) {
  switch (s.Type) {
    case qp::OperandInt:
      return static_cast<double>(s.Int);
    case qp::OperandUint:
      return static_cast<double>(s.Uint);
    default:
      return s.Float;
  }
}

// coerceValues and Compare over two scalars of the types bool, signed,
// unsigned, float and string, without making operands.
bool CompareScalars(qp::BinaryOperatorType op, const Side& a, const Side& b) {
  const qp::OperandType ta = a.s.Type, tb = b.s.Type;
  if (ta == qp::OperandString || tb == qp::OperandString) {
    // A string never matches a bool or number here, not even under not-equal.
    if (ta != tb) return false;
    // The pattern is on the right operand, a literal.
    const pattern::Pattern* p = b.literal != nullptr ? (*b.literal)->Pattern.get() : nullptr;
    if (op == qp::OpLike) return p && p->MatchString(a.s.Str);
    if (op == qp::OpNotLike) return p && !p->MatchString(a.s.Str);
    return Ordered(op, a.s.Str, b.s.Str);
  }
  if (ta == qp::OperandFloat || tb == qp::OperandFloat) {
    if (ta == qp::OperandBool || tb == qp::OperandBool) return false;
    // Both sides are compared as doubles, so integers beyond 2 to the 53rd power may be rounded
    // first. A NaN makes every operator false except not-equal.
    return Ordered(op, FloatOf(a.s), FloatOf(b.s));
  }
  if (ta == qp::OperandInt && tb == qp::OperandUint) {
    return OrderedBy(op, CompareIntUint(a.s.Int, b.s.Uint));
  }
  if (ta == qp::OperandUint && tb == qp::OperandInt) {
    // The helper takes the signed number first, so the sides are swapped and the sign flipped
    // back. For unsigned 5 against signed 7 it returns 1 for 7 over 5, negated to -1, and
    // less-than holds.
    return OrderedBy(op, -CompareIntUint(b.s.Int, a.s.Uint));
  }
  if (ta != tb) return false;
  switch (ta) {
    case qp::OperandInt:
      return Ordered(op, a.s.Int, b.s.Int);
    case qp::OperandUint:
      return Ordered(op, a.s.Uint, b.s.Uint);
    case qp::OperandBool:
      if (op == qp::OpEqual) return a.s.Bool == b.s.Bool;
      if (op == qp::OpNotEqual) return a.s.Bool != b.s.Bool;
      return false;
    default:
      return false;
  }
}

// Evaluates one comparison, with absence acting as NULL: apart from the two tests against nil, an
// absent side makes the result false, even for not-equal.
bool evalComparisonOperators(datasource::Database& db, Row& row, const qp::Expression& e) {
  Side lhs;
  resolveSide(db, row, e.Operand1, &lhs);
  qp::BinaryOperatorType op = e.Operator->Type;
  // The nil tests must come before the absent check below, which would otherwise answer false for
  // the very rows IS NULL looks for.
  if (op == qp::OpIs && e.Operand2->Type == qp::OperandNil) return lhs.absent;
  if (op == qp::OpIsNot && e.Operand2->Type == qp::OperandNil) return !lhs.absent;
  if (lhs.absent) return false;
  Side rhs;
  resolveSide(db, row, e.Operand2, &rhs);
  if (rhs.absent) return false;
  if (lhs.scalar && rhs.scalar) return CompareScalars(op, lhs, rhs);
  // At least one side has no scalar form here, so the other is turned into an operand as well.
  base::Result<std::pair<OperandPtr, OperandPtr>> c =
      coerceValues(operandOf(lhs, *e.Operand1), operandOf(rhs, *e.Operand2));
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

EvalWithKeyResult comparisonUsingOnlyKey(datasource::Database& db, Row& row,
                                         const qp::Expression& e);

// The links of the chain down e's left side (qp::LeftSpine), e first, held
// without allocating for chains of up to kInline links: evaluation walks
// them for every row.
class Spine {
 public:
  // For ((a AND b) OR c) the links are the OR and then the AND, and First gives a. Walking the
  // left side in a loop keeps long chains from deepening the recursion. The links are borrowed
  // pointers, so the expression must outlive the Spine.
  explicit Spine(const qp::Expression& e) {
    for (const qp::Expression* n = &e;
         n->Operand1 && n->Operand1->Type == qp::OperandExpr && n->Operand1->Expr;
         n = n->Operand1->Expr.get()) {
      if (n_ < kInline) {
        inline_[n_] = n;
      } else {
        more_.push_back(n);
      }
      ++n_;
    }
  }
  size_t size() const { return n_; }
  const qp::Expression& operator[](size_t i) const {
    return *(i < kInline ? inline_[i] : more_[i - kInline]);
  }
  // The chain's first term.
  const qp::Expression& First(const qp::Expression& e) const {
    return n_ == 0 ? e : *(*this)[n_ - 1].Operand1->Expr;
  }

 private:
  static constexpr size_t kInline = 16;
  // Slots at n_ and above are uninitialised, so index below size() only.
  const qp::Expression* inline_[kInline];
  std::vector<const qp::Expression*> more_;
  size_t n_ = 0;
};

// Three-valued AND: one Exclude settles it whatever the value holds, while Include with FetchValue
// remains open.
EvalWithKeyResult KeyOnlyAnd(EvalWithKeyResult l, EvalWithKeyResult r) {
  if (l == Include && r == Include) return Include;
  if (l == Exclude || r == Exclude) return Exclude;
  return FetchValue;
}

// The mirror of KeyOnlyAnd: one Include settles it, while Exclude with FetchValue remains open.
EvalWithKeyResult KeyOnlyOr(EvalWithKeyResult l, EvalWithKeyResult r) {
  if (l == Include || r == Include) return Include;
  if (l == Exclude && r == Exclude) return Exclude;
  return FetchValue;
}

// Both sides of every AND and OR are looked at; a chain is walked from its
// first term up.
EvalWithKeyResult evalExprUsingOnlyKey(datasource::Database& db, Row& row,
                                       const qp::Expression& e) {
  Spine spine(e);
  EvalWithKeyResult l = comparisonUsingOnlyKey(db, row, spine.First(e));
  // Unlike in Eval, an open left side must not end the walk: FetchValue AND Exclude is still
  // Exclude, which saves the fetch.
  for (size_t i = spine.size(); i-- > 0;) {
    const qp::Expression& link = spine[i];
    EvalWithKeyResult r = evalExprUsingOnlyKey(db, row, *link.Operand2->Expr);
    l = link.Operator->Type == qp::OpAnd ? KeyOnlyAnd(l, r) : KeyOnlyOr(l, r);
  }
  return l;
}

// Whether the key alone may settle the comparison e.
bool KeyOnlyComparison(const qp::Expression& e) {
  // One side must be the key, and neither may be a call or a path into the value. The row used for
  // this pass has no value, so this test is what keeps evaluation away from it.
  if (!IsKeyField(*e.Operand1) && !IsKeyField(*e.Operand2)) return false;
  return e.Operand1->Type != qp::OperandFunction && e.Operand2->Type != qp::OperandFunction &&
         !IsValueField(*e.Operand1) && !IsValueField(*e.Operand2);
}

EvalWithKeyResult comparisonUsingOnlyKey(datasource::Database& db, Row& row,
                                         const qp::Expression& e) {
  if (!KeyOnlyComparison(e)) return FetchValue;
  return evalComparisonOperators(db, row, e) ? Include : Exclude;
}

// Whether some comparison of e may be settled by the key alone: otherwise
// every link of e gives FetchValue, and so does e.
bool AnyKeyOnlyComparison(const qp::Expression& e) {
  Spine spine(e);
  if (KeyOnlyComparison(spine.First(e))) return true;
  for (size_t i = 0; i < spine.size(); ++i) {
    if (AnyKeyOnlyComparison(*spine[i].Operand2->Expr)) return true;
  }
  return false;
}

}  // namespace

// AND and OR short-circuit: a chain is walked from its first term up, and a
// link's right side is evaluated only when the value so far leaves it open.
bool Eval(datasource::Database& db, Row& row, const qp::Expression& e) {
  // Only the right-hand sides recurse, so the depth follows the nesting there and not the number
  // of links.
  Spine spine(e);
  bool result = evalComparisonOperators(db, row, spine.First(e));
  for (size_t i = spine.size(); i-- > 0;) {
    const qp::Expression& link = spine[i];
    bool is_and = link.Operator->Type == qp::OpAnd;
    // For false AND b OR c, the AND is skipped with false kept, then the OR finds false and
    // evaluates c. The loop goes on after a skip because a later link may have the other operator.
    if (result != is_and) continue;  // false AND x, true OR x
    result = Eval(db, row, *link.Operand2->Expr);
  }
  return result;
}

// Lets a caller learn once per query whether the key-only pass can help. When this is false,
// EvalWhereUsingOnlyKey answers FetchValue for every key. A missing clause gives true, since it is
// settled as Include at once.
bool KeyMayDecide(const qp::WhereClause* w) {
  return w == nullptr || AnyKeyOnlyComparison(*w->Expr);
}

EvalWithKeyResult EvalWhereUsingOnlyKey(datasource::Database& db, const qp::WhereClause* w,
                                        const std::string& k) {
  if (w == nullptr) return Include;
  // No operand of a comparison evaluated here refers to v.
  Row row;
  // The row borrows k, which outlives it here, and its null value is never read because
  // KeyOnlyComparison turns away comparisons that would need it.
  row.Reset(&k, nullptr);
  return evalExprUsingOnlyKey(db, row, *w->Expr);
}

}  // namespace y42::query::engine::internal
