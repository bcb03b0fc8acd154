// The built-in functions of tideql and the table that checks and runs them.
//
// A call whose arguments are all literals is evaluated once, when the
// statement is checked, and the checker then uses its result as a literal;
// every other call is checked for what can be checked and evaluated per row:
//
//   if (base::Error err = query_functions::CheckFunction(db, *call)) return err;
//   ...
//   base::Result<OperandPtr> r = query_functions::ExecFunction(db, *call, resolved_args);
//
// ExecFunction looks the name up and counts the arguments on every call, so
// a call that reaches evaluation unchecked (nested in a selected column)
// fails cleanly instead of reading past its arguments.
//
// The table is built on first use and read without locks afterwards.
#ifndef Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_QUERY_FUNCTIONS_H_
#define Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_QUERY_FUNCTIONS_H_

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/query/engine/datasource/datasource.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/yom/raw_bytes.h"

namespace y42::query::engine::internal::query_functions {

using query_parser::OperandPtr;
using Args = std::vector<OperandPtr>;

// Bounds that keep a remote statement from making huge results: a string
// result longer than kMaxResultBytes, or a Split into more than
// kMaxSplitPieces pieces, fails the call; widths and precisions of Sprintf
// above kMaxFormatWidth are refused in-line.
inline constexpr int64_t kMaxResultBytes = 256 << 10;
inline constexpr size_t kMaxSplitPieces = 1 << 16;
inline constexpr int kMaxFormatWidth = 1000;

using queryFunc = base::Result<OperandPtr> (*)(datasource::Database& db, int64_t off,
                                               const Args& args);
using checkArgsFunc = base::Error (*)(datasource::Database& db, int64_t off, const Args& args);

// Checks one call: name, argument count, literal argument types; fills
// ArgTypes and RetType; computes the call when every argument is a literal.
base::Error CheckFunction(datasource::Database& db, query_parser::Function& f);
// The entry's extra argument check, if any.
base::Error FuncCheck(datasource::Database& db, const query_parser::Function& f, const Args& args);
// Runs the call on resolved arguments.
base::Result<OperandPtr> ExecFunction(datasource::Database& db, const query_parser::Function& f,
                                      const Args& args);
// A result as a raw value; no result gives the nil any.
yom::RawBytes ConvertFunctionRetValueToRawBytes(const OperandPtr& o);

}  // namespace y42::query::engine::internal::query_functions

#endif  // Y42_QUERY_ENGINE_INTERNAL_QUERY_FUNCTIONS_QUERY_FUNCTIONS_H_
