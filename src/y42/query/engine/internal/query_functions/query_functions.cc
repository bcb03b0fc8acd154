/*
 * Maps each built-in name to its argument types, return type and implementation, and uses that
 * entry both to check calls and to run them. CheckFunction looks the name up, counts and
 * type-checks the arguments, then either computes an all-literal call through ExecFunction or
 * hands it to FuncCheck for the entry's extra check. ExecFunction repeats the lookup and the
 * count, so it does not depend on an earlier check. The only shared state is the table, which does
 * not change once built.
 */
#include "y42/query/engine/internal/query_functions/query_functions.h"

#include <string>
#include <unordered_map>

#include "base/unicode.h"
#include "y42/query/engine/internal/conversions/conversions.h"
#include "y42/query/engine/internal/query_functions/functions_internal.h"
#include "y42/query/tideql/errors.h"
#include "y42/ydl/convert.h"

namespace y42::query::engine::internal::query_functions {

namespace qp = query_parser;
namespace conv = conversions;
namespace tideql = y42::query::tideql;
using namespace internal;  // NOLINT: the implementations, in this .cc only

namespace {

// One table entry. The size of argTypes is the exact argument count, or the minimum when
// hasVarArgs is set.
struct function {
  std::vector<qp::OperandType> argTypes;
  bool hasVarArgs = false;
  // Type of each argument past argTypes; OperandNil leaves those arguments unchecked.
  qp::OperandType varArgsType = qp::OperandNil;
  qp::OperandType returnType{};
  queryFunc funcAddr = nullptr;
  // Null when the standard count and type checks are enough.
  checkArgsFunc checkArgsAddr = nullptr;
};

struct Table {
  std::unordered_map<std::string, function> functions;
  // Lower-cased name to declared spelling, used only to suggest a name after the exact lookup
  // fails.
  std::unordered_map<std::string, std::string> lowercaseFunctions;
};

// The initializer of a function-local static runs once even when threads race to it. The table is
// never deleted, so pointers to its entries stay valid for the life of the process.
const Table& Functions() {
  static const Table* table = [] {
    using T = qp::OperandType;
    const T kTime = qp::OperandTime, kStr = qp::OperandString, kInt = qp::OperandInt,
            kFloat = qp::OperandFloat, kBool = qp::OperandBool, kObj = qp::OperandObject,
            kNil = qp::OperandNil;
    auto* t = new Table;
    // Fills both maps together, so every function can also be suggested. Names must differ by more
    // than case, or the later one would replace the earlier suggestion.
    auto add = [&](const char* name, std::vector<T> args, T ret, queryFunc f,
                   checkArgsFunc check = nullptr, bool var = false, T var_type = qp::OperandNil) {
      t->functions[name] = function{std::move(args), var, var_type, ret, f, check};
      t->lowercaseFunctions[base::ToLower(name)] = name;
    };
    add("Time", {kStr, kStr}, kTime, timeFunc);
    add("Now", {}, kTime, now);
    add("Year", {kTime, kStr}, kInt, year, secondArgLocationCheck);
    add("Month", {kTime, kStr}, kInt, month, secondArgLocationCheck);
    add("Day", {kTime, kStr}, kInt, day, secondArgLocationCheck);
    add("Hour", {kTime, kStr}, kInt, hour, secondArgLocationCheck);
    add("Minute", {kTime, kStr}, kInt, minute, secondArgLocationCheck);
    add("Second", {kTime, kStr}, kInt, second, secondArgLocationCheck);
    add("Nanosecond", {kTime, kStr}, kInt, nanosecond, secondArgLocationCheck);
    add("Weekday", {kTime, kStr}, kInt, weekday, secondArgLocationCheck);
    add("YearDay", {kTime, kStr}, kInt, yearDay, secondArgLocationCheck);
    add("Atoi", {kStr}, kInt, atoi);
    add("Atof", {kStr}, kFloat, atof);
    add("HtmlEscape", {kStr}, kStr, htmlEscapeFunc);
    add("HtmlUnescape", {kStr}, kStr, htmlUnescapeFunc);
    add("Lowercase", {kStr}, kStr, lowerCase);
    add("Split", {kStr, kStr}, kObj, split);
    add("Type", {kObj}, kStr, typeFunc, typeFuncFieldCheck);
    add("Uppercase", {kStr}, kStr, upperCase);
    add("RuneCount", {kStr}, kInt, runeCount);
    // Only the format is a required string; the kNil variadic type lets the remaining arguments be
    // of any type. The qualified name selects the implementation here rather than the C library's
    // function.
    add("Sprintf", {kStr}, kStr, internal::sprintf, nullptr, true, kNil);
    // kNil falls into checkArg's default case, so any operand type is accepted, as it is for the
    // kObj entries.
    add("Str", {kNil}, kStr, str);
    add("StrCat", {kStr, kStr}, kStr, strCat, nullptr, true, kStr);
    add("StrIndex", {kStr, kStr}, kInt, strIndex);
    add("StrRepeat", {kStr, kInt}, kStr, strRepeat);
    add("StrReplace", {kStr, kStr, kStr}, kStr, strReplace);
    add("StrLastIndex", {kStr, kStr}, kInt, strLastIndex);
    add("Trim", {kStr}, kStr, trim);
    add("TrimLeft", {kStr}, kStr, trimLeft);
    add("TrimRight", {kStr}, kStr, trimRight);
    add("Ceiling", {kFloat}, kFloat, ceilingFunc);
    add("Floor", {kFloat}, kFloat, floorFunc);
    add("Inf", {kInt}, kFloat, infFunc);
    add("IsInf", {kFloat, kInt}, kBool, isInfFunc);
    add("IsNaN", {kFloat}, kBool, isNanFunc);
    add("Log", {kFloat}, kFloat, logFunc);
    add("Log10", {kFloat}, kFloat, log10Func);
    add("NaN", {}, kFloat, nanFunc);
    add("Pow", {kFloat, kFloat}, kFloat, powFunc);
    add("Pow10", {kInt}, kFloat, pow10Func);
    add("Mod", {kFloat, kFloat}, kFloat, modFunc);
    add("Truncate", {kFloat}, kFloat, truncateFunc);
    add("Remainder", {kFloat, kFloat}, kFloat, remainderFunc);
    add("Len", {kObj}, kInt, lenFunc);
    return t;
  }();
  return *table;
}

// Names are case-sensitive: "lowercase" is not found, but its lower-cased form maps to
// "Lowercase", so the error suggests that spelling. A name unknown in any case gives the plain
// not-found error.
base::Result<const function*> lookupFuncName(datasource::Database& db, const qp::Function& f) {
  const Table& t = Functions();
  auto it = t.functions.find(f.Name);
  if (it != t.functions.end()) return &it->second;
  auto lit = t.lowercaseFunctions.find(base::ToLower(f.Name));
  if (lit != t.lowercaseFunctions.end()) {
    return tideql::NewErrDidYouMeanFunction(db.GetContext(), f.Off, lit->second);
  }
  return tideql::NewErrFunctionNotFound(db.GetContext(), f.Off, f.Name);
}

// For example, Year with one argument fails with 1 found against 2 expected, while StrCat,
// variadic with two fixed arguments, accepts three and rejects one.
base::Error CountArgs(datasource::Database& db, const qp::Function& f, const function& e,
                      size_t n) {
  auto fixed = static_cast<int64_t>(e.argTypes.size());
  auto found = static_cast<int64_t>(n);
  if (!e.hasVarArgs && found != fixed) {
    return tideql::NewErrFunctionArgCount(db.GetContext(), f.Off, f.Name, fixed, found);
  }
  if (e.hasVarArgs && found < fixed) {
    return tideql::NewErrFunctionAtLeastArgCount(db.GetContext(), f.Off, f.Name, fixed, found);
  }
  return {};
}

// Tries the conversion to argType and keeps only its error; the argument itself is left
// unconverted.
base::Error checkArg(datasource::Database& db, int64_t off, qp::OperandType argType,
                     const OperandPtr& arg) {
  OperandPtr v;
  if (qp::IsLiteral(arg->Type) || arg->Type == qp::OperandObject) {
    v = arg;
  } else if (arg->Type == qp::OperandFunction && arg->Function && arg->Function->Computed &&
             arg->Function->RetValue) {
    // A nested call that was already computed is checked by its result, like a literal.
    v = arg->Function->RetValue;
  } else {
    // The value is not known until a row is evaluated, so there is nothing to check yet.
    return {};
  }
  const context::Ptr ctx = db.GetContext();
  // Wraps a failed conversion in the error for the wanted type, placed at the argument's offset.
  auto fail = [&](base::Error (*make)(const context::Ptr&, int64_t, const base::Error&),
                  const base::Result<OperandPtr>& r) -> base::Error {
    return r.ok() ? base::Error() : make(ctx, off, r.error());
  };
  switch (argType) {
    case qp::OperandFloat:
      return fail(tideql::NewErrFloatConversionError, conv::ConvertValueToFloat(v));
    case qp::OperandInt:
      return fail(tideql::NewErrIntConversionError, conv::ConvertValueToInt(v));
    case qp::OperandString:
      return fail(tideql::NewErrStringConversionError, conv::ConvertValueToString(v));
    case qp::OperandTime:
      return fail(tideql::NewErrTimeConversionError, conv::ConvertValueToTime(v));
    case qp::OperandBigInt:
      return fail(tideql::NewErrBigIntConversionError, conv::ConvertValueToBigInt(v));
    case qp::OperandBigRat:
      return fail(tideql::NewErrBigRatConversionError, conv::ConvertValueToBigRat(v));
    case qp::OperandBool:
      return fail(tideql::NewErrBoolConversionError, conv::ConvertValueToBool(v));
    case qp::OperandUint:
      return fail(tideql::NewErrUintConversionError, conv::ConvertValueToUint(v));
    default:
      return {};
  }
}

// Expects CountArgs to have passed, since it does not notice missing arguments. With four
// arguments to StrCat, the first two are checked against argTypes and the last two against
// varArgsType. The first failure ends the check.
base::Error argsStandardCheck(datasource::Database& db, const function& e, const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    qp::OperandType want;
    if (i < e.argTypes.size()) {
      want = e.argTypes[i];
    } else if (e.varArgsType != qp::OperandNil) {
      want = e.varArgsType;
    } else {
      break;
    }
    if (base::Error err = checkArg(db, args[i]->Off, want, args[i])) return err;
  }
  return {};
}

}  // namespace

base::Error CheckFunction(datasource::Database& db, qp::Function& f) {
  base::Result<const function*> e = lookupFuncName(db, f);
  if (!e.ok()) return e.error();
  // Filled in before the count and type checks, so both fields are set even when those fail.
  f.ArgTypes = (*e)->argTypes;
  f.RetType = (*e)->returnType;
  if (base::Error err = CountArgs(db, f, **e, f.Args.size())) return err;
  if (base::Error err = argsStandardCheck(db, **e, f.Args)) return err;
  // Stays true for an empty list, so Now() and NaN() are computed here, once, rather than per row.
  bool all_literal = true;
  for (const OperandPtr& a : f.Args) all_literal = all_literal && qp::IsLiteral(a->Type);
  if (all_literal) {
    // A failure while computing, such as an overlong string, becomes an error of the check.
    // Computed is set only after success, so it always comes with a RetValue from this call.
    base::Result<OperandPtr> r = ExecFunction(db, f, f.Args);
    if (!r.ok()) return r.error();
    f.Computed = true;
    f.RetValue = std::move(*r);
    return {};
  }
  return FuncCheck(db, f, f.Args);
}

// Takes args apart from f.Args, so the arguments tested need not be those stored in the call. The
// count comes before the extra check because that check receives only the vector.
base::Error FuncCheck(datasource::Database& db, const qp::Function& f, const Args& args) {
  base::Result<const function*> e = lookupFuncName(db, f);
  if (!e.ok()) return e.error();
  if ((*e)->checkArgsAddr == nullptr) return {};
  if (base::Error err = CountArgs(db, f, **e, args.size())) return err;
  return (*e)->checkArgsAddr(db, f.Off, args);
}

// Runs on args, not f.Args, and ignores f.Computed, so every call evaluates the function again.
base::Result<OperandPtr> ExecFunction(datasource::Database& db, const qp::Function& f,
                                      const Args& args) {
  base::Result<const function*> e = lookupFuncName(db, f);
  if (!e.ok()) return e.error();
  // Counted on every call: a call nested in a selected column arrives here
  // unchecked, and the implementations read their arguments by position.
  if (base::Error err = CountArgs(db, f, **e, args.size())) return err;
  base::Result<OperandPtr> r = (*e)->funcAddr(db, f.Off, args);
  // Results that grow from their inputs (escapes, replacements) are held to
  // the same bound, so that nested calls cannot multiply them.
  if (r.ok() && (*r)->Type == qp::OperandString &&
      (*r)->Str.size() > static_cast<size_t>(kMaxResultBytes)) {
    return TooLong(f.Name);
  }
  return r;
}

// The cases cover every return type used in the table; any other type gives the same empty value
// as a null operand. An object operand must have its Object set, as it is dereferenced directly.
yom::RawBytes ConvertFunctionRetValueToRawBytes(const OperandPtr& o) {
  if (!o) return yom::RawBytes();
  switch (o->Type) {
    case qp::OperandBool:
      return yom::RawBytesOf(o->Bool);
    case qp::OperandFloat:
      return yom::RawBytesOf(o->Float);
    case qp::OperandInt:
      return yom::RawBytesOf(o->Int);
    case qp::OperandString:
      return yom::RawBytesOf(o->Str);
    case qp::OperandTime:
      return yom::RawBytesOf(o->Time);
    case qp::OperandObject:
      return yom::RawBytesOf(*o->Object);
    default:
      return yom::RawBytes();
  }
}

}  // namespace y42::query::engine::internal::query_functions
