// The implementations behind the function table, shared by its files.
#ifndef Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_FUNCTIONS_INTERNAL_H_
#define Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_FUNCTIONS_INTERNAL_H_

#include <string>
#include <string_view>

#include "y42/query/engine/internal/query_functions/query_functions.h"

namespace y42::query::engine::internal::query_functions::internal {

OperandPtr NewString(std::string s, int64_t off);
OperandPtr NewInt(int64_t v, int64_t off);
OperandPtr NewFloat(double v, int64_t off);
OperandPtr NewBool(bool v, int64_t off);
// The error of a result longer than kMaxResultBytes.
base::Error TooLong(std::string_view function);
// The text of an operand by the string conversion.
base::Result<std::string> TextOf(const OperandPtr& o);
// The printf-style formatting of ops under f.
std::string FormatOperands(std::string_view f, const Args& ops);

// Declares an implementation with exactly the queryFunc signature, because the table stores its
// address. ExecFunction counts the arguments before the call, so a body may index args up to its
// declared count without testing the size. On success the operand must be non-null: ExecFunction
// reads its Type straight away.
#define TS_QUERY_FUNC(name) \
  base::Result<OperandPtr> name(datasource::Database& db, int64_t off, const Args& args)
// Same parameters as above, but matching checkArgsFunc: it yields only an error, and an empty one
// accepts the call. FuncCheck counts the arguments first.
#define TS_QUERY_CHECK(name) \
  base::Error name(datasource::Database& db, int64_t off, const Args& args)

TS_QUERY_FUNC(str);
TS_QUERY_FUNC(atoi);
TS_QUERY_FUNC(atof);
TS_QUERY_FUNC(htmlEscapeFunc);
TS_QUERY_FUNC(htmlUnescapeFunc);
TS_QUERY_FUNC(lowerCase);
TS_QUERY_FUNC(upperCase);
TS_QUERY_FUNC(typeFunc);
// Paired with typeFunc in the table. It is reached through FuncCheck, which CheckFunction skips
// once it has computed a call from literals.
TS_QUERY_CHECK(typeFuncFieldCheck);
TS_QUERY_FUNC(split);
TS_QUERY_FUNC(sprintf);
TS_QUERY_FUNC(strCat);
TS_QUERY_FUNC(strIndex);
TS_QUERY_FUNC(strLastIndex);
TS_QUERY_FUNC(strRepeat);
TS_QUERY_FUNC(strReplace);
TS_QUERY_FUNC(trim);
TS_QUERY_FUNC(trimLeft);
TS_QUERY_FUNC(trimRight);
TS_QUERY_FUNC(runeCount);

TS_QUERY_FUNC(timeFunc);
TS_QUERY_FUNC(now);
TS_QUERY_FUNC(year);
TS_QUERY_FUNC(month);
TS_QUERY_FUNC(day);
TS_QUERY_FUNC(hour);
TS_QUERY_FUNC(minute);
TS_QUERY_FUNC(second);
TS_QUERY_FUNC(nanosecond);
TS_QUERY_FUNC(weekday);
TS_QUERY_FUNC(yearDay);
// One check shared by the nine entries from Year to YearDay, which all take a time and a string.
TS_QUERY_CHECK(secondArgLocationCheck);
TS_QUERY_FUNC(ceilingFunc);
TS_QUERY_FUNC(floorFunc);
TS_QUERY_FUNC(infFunc);
TS_QUERY_FUNC(isInfFunc);
TS_QUERY_FUNC(isNanFunc);
TS_QUERY_FUNC(logFunc);
TS_QUERY_FUNC(log10Func);
TS_QUERY_FUNC(nanFunc);
TS_QUERY_FUNC(powFunc);
TS_QUERY_FUNC(pow10Func);
TS_QUERY_FUNC(modFunc);
TS_QUERY_FUNC(truncateFunc);
TS_QUERY_FUNC(remainderFunc);
TS_QUERY_FUNC(lenFunc);

#undef TS_QUERY_FUNC
#undef TS_QUERY_CHECK

}  // namespace y42::query::engine::internal::query_functions::internal

#endif  // Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_FUNCTIONS_INTERNAL_H_
