// Time, math and length functions.
#include <bit>
#include <cmath>
#include <cstring>

#include "base/time_layout.h"
#include "y42/query/engine/internal/conversions/conversions.h"
#include "y42/query/engine/internal/query_functions/functions_internal.h"
#include "y42/query/tideql/errors.h"

namespace y42::query::engine::internal::query_functions::internal {

namespace qp = query_parser;
namespace conv = conversions;
namespace tideql = y42::query::tideql;

namespace {

// Implements the time, math and length functions of the query language as thin wrappers around
// small shared helpers. The helpers convert the arguments, stop at the first conversion error,
// apply a lambda to the plain values and wrap the result in a new operand. Calendar functions go
// through timeInLocation, which moves the time into the named zone before a part is read. Most
// math works on doubles, so integer arguments are converted and results are floats. Out-of-domain
// math gives NaN or infinity as an ordinary value rather than an error.
OperandPtr NewTime(base::Time t, int64_t off) {
  auto o = std::make_shared<qp::Operand>();
  o->Type = qp::OperandTime;
  o->Time = t;
  o->Off = off;
  return o;
}

// Expects the time in args[0] and the zone name in args[1]. The instant stays the same and only
// its calendar reading changes. A bad time is reported before a bad zone.
base::Result<base::Time> timeInLocation(const Args& args) {
  base::Result<OperandPtr> t = conv::ConvertValueToTime(args[0]);
  if (!t.ok()) return t.error();
  base::Result<std::string> name = TextOf(args[1]);
  if (!name.ok()) return name.error();
  base::Result<const base::Location*> loc = base::LoadLocation(*name);
  if (!loc.ok()) return loc.error();
  return (*t)->Time.In(*loc);
}

// Each calendar function supplies only the accessor to apply. The zone matters: 02:00 UTC on 1
// January 2024 is still 2023 in New York, so year returns 2023 there.
template <typename Part>
base::Result<OperandPtr> TimePart(int64_t off, const Args& args, Part part) {
  base::Result<base::Time> t = timeInLocation(args);
  if (!t.ok()) return t.error();
  return NewInt(part(*t), off);
}

// Narrows the conversion to a bare double, so the math helpers need not handle operands.
base::Result<double> FloatArg(const OperandPtr& o) {
  base::Result<OperandPtr> f = conv::ConvertValueToFloat(o);
  if (!f.ok()) return f.error();
  return (*f)->Float;
}

base::Result<int64_t> IntArg(const OperandPtr& o) {
  base::Result<OperandPtr> i = conv::ConvertValueToInt(o);
  if (!i.ok()) return i.error();
  return (*i)->Int;
}

template <typename F>
base::Result<OperandPtr> Unary(int64_t off, const Args& args, F f) {
  base::Result<double> x = FloatArg(args[0]);
  if (!x.ok()) return x.error();
  return NewFloat(f(*x), off);
}

// Converts left to right, so when both arguments are bad the error is that of the first.
template <typename F>
base::Result<OperandPtr> Binary(int64_t off, const Args& args, F f) {
  base::Result<double> x = FloatArg(args[0]);
  if (!x.ok()) return x.error();
  base::Result<double> y = FloatArg(args[1]);
  if (!y.ok()) return y.error();
  return NewFloat(f(*x, *y), off);
}

}  // namespace

// The layout comes first and the text to parse second; ParseTime errors are returned unchanged.
base::Result<OperandPtr> timeFunc(datasource::Database&, int64_t off, const Args& args) {
  base::Result<std::string> layout = TextOf(args[0]);
  if (!layout.ok()) return layout.error();
  base::Result<std::string> value = TextOf(args[1]);
  if (!value.ok()) return value.error();
  base::Result<base::Time> t = base::ParseTime(*layout, *value);
  if (!t.ok()) return t.error();
  return NewTime(*t, off);
}

// Reads the clock on each call, so two evaluations can give different times.
base::Result<OperandPtr> now(datasource::Database&, int64_t off, const Args&) {
  return NewTime(base::Now(), off);
}

base::Result<OperandPtr> year(datasource::Database&, int64_t off, const Args& args) {
  return TimePart(off, args, [](const base::Time& t) { return t.Year(); });
}
base::Result<OperandPtr> month(datasource::Database&, int64_t off, const Args& args) {
  // Brace initialization makes the compiler reject an accessor whose type could lose value when
  // widened to int64.
  return TimePart(off, args, [](const base::Time& t) { return int64_t{t.Month()}; });
}
base::Result<OperandPtr> day(datasource::Database&, int64_t off, const Args& args) {
  return TimePart(off, args, [](const base::Time& t) { return int64_t{t.Day()}; });
}
base::Result<OperandPtr> hour(datasource::Database&, int64_t off, const Args& args) {
  return TimePart(off, args, [](const base::Time& t) { return int64_t{t.Hour()}; });
}
base::Result<OperandPtr> minute(datasource::Database&, int64_t off, const Args& args) {
  return TimePart(off, args, [](const base::Time& t) { return int64_t{t.Minute()}; });
}
base::Result<OperandPtr> second(datasource::Database&, int64_t off, const Args& args) {
  return TimePart(off, args, [](const base::Time& t) { return int64_t{t.Second()}; });
}
base::Result<OperandPtr> nanosecond(datasource::Database&, int64_t off, const Args& args) {
  return TimePart(off, args, [](const base::Time& t) { return int64_t{t.Nanosecond()}; });
}
base::Result<OperandPtr> weekday(datasource::Database&, int64_t off, const Args& args) {
  return TimePart(off, args, [](const base::Time& t) { return int64_t{t.Weekday()}; });
}
base::Result<OperandPtr> yearDay(datasource::Database&, int64_t off, const Args& args) {
  return TimePart(off, args, [](const base::Time& t) { return int64_t{t.YearDay()}; });
}

// Checks a zone name ahead of evaluation when its value is already known: a literal, or a function
// whose result has been computed. Otherwise it returns success, and timeInLocation reports a bad
// name when the function runs.
base::Error secondArgLocationCheck(datasource::Database& db, int64_t, const Args& args) {
  OperandPtr arg = args[1];
  if (arg->Type == qp::OperandFunction && arg->Function && arg->Function->Computed &&
      arg->Function->RetValue) {
    arg = arg->Function->RetValue;
  } else if (!qp::IsLiteral(arg->Type)) {
    return {};
  }
  base::Result<std::string> name = TextOf(arg);
  if (!name.ok())
    return tideql::NewErrLocationConversionError(db.GetContext(), args[1]->Off, name.error());
  base::Result<const base::Location*> loc = base::LoadLocation(*name);
  if (!loc.ok())
    return tideql::NewErrLocationConversionError(db.GetContext(), args[1]->Off, loc.error());
  return {};
}

base::Result<OperandPtr> ceilingFunc(datasource::Database&, int64_t off, const Args& args) {
  return Unary(off, args, [](double x) { return std::ceil(x); });
}
base::Result<OperandPtr> floorFunc(datasource::Database&, int64_t off, const Args& args) {
  return Unary(off, args, [](double x) { return std::floor(x); });
}
base::Result<OperandPtr> truncateFunc(datasource::Database&, int64_t off, const Args& args) {
  return Unary(off, args, [](double x) { return std::trunc(x); });
}
// Zero gives minus infinity and a negative number gives NaN; neither is turned into an error.
base::Result<OperandPtr> logFunc(datasource::Database&, int64_t off, const Args& args) {
  return Unary(off, args, [](double x) { return std::log(x); });
}
base::Result<OperandPtr> log10Func(datasource::Database&, int64_t off, const Args& args) {
  return Unary(off, args, [](double x) { return std::log10(x); });
}
base::Result<OperandPtr> powFunc(datasource::Database&, int64_t off, const Args& args) {
  return Binary(off, args, [](double x, double y) { return std::pow(x, y); });
}
// The result takes the sign of the dividend: -7 mod 3 is -1. A zero divisor gives NaN.
base::Result<OperandPtr> modFunc(datasource::Database&, int64_t off, const Args& args) {
  return Binary(off, args, [](double x, double y) { return std::fmod(x, y); });
}
// Differs from modFunc by rounding the quotient to the nearest integer: for 7 and 4 the quotient
// 1.75 rounds to 2, giving 7 - 8 = -1, where fmod gives 3.
base::Result<OperandPtr> remainderFunc(datasource::Database&, int64_t off, const Args& args) {
  return Binary(off, args, [](double x, double y) { return std::remainder(x, y); });
}

// Spelling out the bits fixes which NaN is returned. A NaN is unequal even to itself, so isNanFunc
// is the way to test for it.
base::Result<OperandPtr> nanFunc(datasource::Database&, int64_t off, const Args&) {
  // Exponent all ones; fraction with only its top and lowest bits set.
  return NewFloat(std::bit_cast<double>(uint64_t{0x7FF8000000000001}), off);
}

base::Result<OperandPtr> isNanFunc(datasource::Database&, int64_t off, const Args& args) {
  base::Result<double> x = FloatArg(args[0]);
  if (!x.ok()) return x.error();
  return NewBool(std::isnan(*x), off);
}

// Only the sign of the argument counts, and zero gives positive infinity.
base::Result<OperandPtr> infFunc(datasource::Database&, int64_t off, const Args& args) {
  base::Result<int64_t> n = IntArg(args[0]);
  if (!n.ok()) return n.error();
  double inf = std::numeric_limits<double>::infinity();
  return NewFloat(*n < 0 ? -inf : inf, off);
}

base::Result<OperandPtr> isInfFunc(datasource::Database&, int64_t off, const Args& args) {
  base::Result<double> x = FloatArg(args[0]);
  if (!x.ok()) return x.error();
  base::Result<int64_t> n = IntArg(args[1]);
  if (!n.ok()) return n.error();
  double inf = std::numeric_limits<double>::infinity();
  // The second argument picks the sign to look for: positive matches only +Inf, negative only
  // -Inf, and zero satisfies both halves and so matches either.
  bool r = (*n >= 0 && *x == inf) || (*n <= 0 && *x == -inf);
  return NewBool(r, off);
}

namespace {

double Pow10(int64_t n) {
  // Built once, on the first call, and kept for the life of the process; initialization of a local
  // static is thread-safe.
  static const double* table = [] {
    auto* t = new double[70];
    t[0] = 1;
    t[1] = 10;
    // Each entry is the product of two earlier ones, so t[5] is t[2] * t[3], or 100 * 1000. This
    // takes fewer roundings than multiplying by ten each time.
    for (int i = 2; i < 70; ++i) t[i] = t[i / 2] * t[i - i / 2];
    return t;
  }();
  // These two bounds come before the recursion, so extreme exponents return at once and negating n
  // below cannot overflow.
  if (n <= -325) return 0;
  if (n > 309) return std::numeric_limits<double>::infinity();
  if (n < 0) return 1 / Pow10(-n);
  if (n < 70) return table[n];
  // Halving soon reaches the table: 200 splits into 100 and 100, and each of those into 50 and 50.
  return Pow10(n / 2) * Pow10(n - n / 2);
}

}  // namespace

base::Result<OperandPtr> pow10Func(datasource::Database&, int64_t off, const Args& args) {
  base::Result<int64_t> n = IntArg(args[0]);
  if (!n.ok()) return n.error();
  return NewFloat(Pow10(*n), off);
}

// Nil has length 0, while numbers, times and objects that are not collections give an error.
// Results carry the offset of the argument, not that of the call.
base::Result<OperandPtr> lenFunc(datasource::Database& db, int64_t, const Args& args) {
  const OperandPtr& a = args[0];
  switch (a->Type) {
    case qp::OperandNil:
      return NewInt(0, a->Off);
    case qp::OperandString:
      // Length in bytes, so a two-byte character counts as 2; runeCount counts characters.
      return NewInt(static_cast<int64_t>(a->Str.size()), a->Off);
    case qp::OperandObject:
      switch (a->Object->Kind()) {
        case ydl::Kind::kArray:
        case ydl::Kind::kList:
        case ydl::Kind::kSet:
        case ydl::Kind::kMap:
          return NewInt(a->Object->Len(), a->Off);
        default:
          break;
      }
      break;
    default:
      break;
  }
  return tideql::NewErrFunctionLenInvalidArg(db.GetContext(), a->Off);
}

}  // namespace y42::query::engine::internal::query_functions::internal
