/*
 * Converts one operand to a requested type by switching on its present type, then either filling
 * an operand or returning an error that names the target. Numbers move only towards more general
 * types: machine integers to float, big integer or rational, and floats and big integers to
 * rational. Big numbers are held through pointers to const, so a result can share its input's
 * number instead of copying it.
 */
#include "y42/query/engine/internal/conversions/conversions.h"

#include <cmath>

#include "base/unicode.h"

namespace y42::query::engine::internal::conversions {

namespace qp = query_parser;

namespace {

// Sets nothing but the type; the other fields keep the defaults of a new operand, on which some
// callers rely.
OperandPtr New(qp::OperandType t) {
  auto o = std::make_shared<Operand>();
  o->Type = t;
  return o;
}

mpz_class FromInt64(int64_t v) {
  mpz_class z;
  // Takes a long, so the whole int64_t range fits only where long has 64 bits.
  mpz_set_si(z.get_mpz_t(), v);
  return z;
}

mpz_class FromUint64(uint64_t v) {
  mpz_class z;
  mpz_set_ui(z.get_mpz_t(), v);  // unsigned long is 64 bits here
  return z;
}

}  // namespace

base::Result<OperandPtr> ConvertValueToString(const OperandPtr& o) {
  if (o->Type != qp::OperandString) return base::NewError("Cannot convert operand to string.");
  OperandPtr c = New(qp::OperandString);
  c->Str = o->Str;
  c->Prefix = o->Prefix;
  c->Pattern = o->Pattern;
  c->Off = o->Off;
  return c;
}

base::Result<OperandPtr> ConvertValueToTime(const OperandPtr& o) {
  if (o->Type != qp::OperandTime) return base::NewError("Cannot convert operand to time.");
  // The caller shares this operand: a change through the result shows in the input too.
  return o;
}

base::Result<OperandPtr> ConvertValueToBigRat(const OperandPtr& o) {
  OperandPtr c = New(qp::OperandBigRat);
  switch (o->Type) {
    case qp::OperandBigInt:
      // BigInt must not be null, since it is dereferenced here.
      c->BigRat = std::make_shared<const mpq_class>(*o->BigInt);
      return c;
    case qp::OperandBigRat:
      // A null rational, as a non-finite float leaves behind, is passed on as null.
      c->BigRat = o->BigRat;
      return c;
    // 0.5 becomes 1/2, but 0.1 becomes the fraction of its nearest double, which is not 1/10.
    case qp::OperandFloat:
      // The exact binary value; a non-finite float has none.
      if (std::isfinite(o->Float)) c->BigRat = std::make_shared<const mpq_class>(o->Float);
      // This is a success even when BigRat was left null, so callers check the pointer before
      // using it.
      return c;
    case qp::OperandInt:
      c->BigRat = std::make_shared<const mpq_class>(FromInt64(o->Int));
      return c;
    case qp::OperandUint:
      c->BigRat = std::make_shared<const mpq_class>(FromUint64(o->Uint));
      return c;
    case qp::OperandBool:
      return base::NewError("Cannot convert bool to big.Rat.");
    case qp::OperandObject:
      return base::NewError("Cannot convert object to big.Rat.");
    default:
      return base::NewError("Cannot convert operand to big.Rat.");
  }
}

base::Result<OperandPtr> ConvertValueToFloat(const OperandPtr& o) {
  OperandPtr c = New(qp::OperandFloat);
  switch (o->Type) {
    case qp::OperandFloat:
      c->Float = o->Float;
      return c;
    case qp::OperandInt:
      // Beyond 2^53 this rounds: 9007199254740993 becomes 9007199254740992.
      c->Float = static_cast<double>(o->Int);
      return c;
    case qp::OperandUint:
      // The largest uint64_t, 2^64 - 1, rounds up to 2^64.
      c->Float = static_cast<double>(o->Uint);
      return c;
    case qp::OperandBool:
      return base::NewError("Cannot convert bool to float64.");
    case qp::OperandObject:
      return base::NewError("Cannot convert object to float64.");
    // Big integers and rationals end here; to compare one with a float, bring both to a rational
    // instead.
    default:
      return base::NewError("Cannot convert operand to float64.");
  }
}

base::Result<OperandPtr> ConvertValueToBool(const OperandPtr& o) {
  OperandPtr c = New(qp::OperandBool);
  switch (o->Type) {
    case qp::OperandBool:
      c->Bool = o->Bool;
      return c;
    case qp::OperandString: {
      // Letter case is ignored but nothing is trimmed, so "True" converts and " true" does not.
      std::string lower = base::ToLower(o->Str);
      if (lower == "true") {
        c->Bool = true;
        return c;
      }
      // Bool was not assigned; the result relies on a new operand starting out false.
      if (lower == "false") return c;
      return base::NewError("Cannot convert object to bool.");
    }
    default:
      return base::NewError("Cannot convert operand to bool.");
  }
}

base::Result<OperandPtr> ConvertValueToBigInt(const OperandPtr& o) {
  OperandPtr c = New(qp::OperandBigInt);
  switch (o->Type) {
    case qp::OperandBigInt:
      c->BigInt = o->BigInt;
      return c;
    case qp::OperandInt:
      c->BigInt = std::make_shared<const mpz_class>(FromInt64(o->Int));
      return c;
    case qp::OperandUint:
      c->BigInt = std::make_shared<const mpz_class>(FromUint64(o->Uint));
      return c;
    case qp::OperandBool:
      return base::NewError("Cannot convert bool to big.Int.");
    case qp::OperandObject:
      return base::NewError("Cannot convert object to big.Int.");
    default:
      return base::NewError("Cannot convert operand to big.Int.");
  }
}

base::Result<OperandPtr> ConvertValueToInt(const OperandPtr& o) {
  // The type decides, not the value: an unsigned 1 is refused although it would fit.
  switch (o->Type) {
    case qp::OperandInt: {
      OperandPtr c = New(qp::OperandInt);
      c->Int = o->Int;
      return c;
    }
    case qp::OperandBool:
      return base::NewError("Cannot convert bool to int64.");
    case qp::OperandObject:
      return base::NewError("Cannot convert object to int64.");
    default:
      return base::NewError("Cannot convert operand to int64.");
  }
}

base::Result<OperandPtr> ConvertValueToUint(const OperandPtr& o) {
  switch (o->Type) {
    case qp::OperandUint: {
      OperandPtr c = New(qp::OperandUint);
      c->Uint = o->Uint;
      return c;
    }
    case qp::OperandBool:
      return base::NewError("Cannot convert bool to uint64.");
    case qp::OperandObject:
      return base::NewError("Cannot convert object to uint64.");
    default:
      return base::NewError("Cannot convert operand to uint64.");
  }
}

}  // namespace y42::query::engine::internal::conversions
