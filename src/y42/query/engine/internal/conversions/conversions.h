// Narrow conversions of one operand into an operand of a target type. They
// never parse text into numbers, never format numbers as text, never cross
// between signed and unsigned integers, and never turn arbitrary-precision
// numbers back into machine numbers. A failure is a plain error carrying only
// its message.
//
//   base::Result<query_parser::OperandPtr> f = conversions::ConvertValueToFloat(*int_operand);
//
// Results are new operands at offset 0 holding only the target's value;
// ConvertValueToString keeps the input's offset, Prefix and Pattern, and
// ConvertValueToTime returns the input itself.
#ifndef Y42_QUERY_ENGINE_INTERNAL_CONVERSIONS_CONVERSIONS_H_
#define Y42_QUERY_ENGINE_INTERNAL_CONVERSIONS_CONVERSIONS_H_

#include "base/result.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"

namespace y42::query::engine::internal::conversions {

using query_parser::Operand;
using query_parser::OperandPtr;

base::Result<OperandPtr> ConvertValueToString(const OperandPtr& o);
base::Result<OperandPtr> ConvertValueToTime(const OperandPtr& o);
// A float that is not finite has no rational: the result then holds none.
base::Result<OperandPtr> ConvertValueToBigRat(const OperandPtr& o);
base::Result<OperandPtr> ConvertValueToFloat(const OperandPtr& o);
base::Result<OperandPtr> ConvertValueToBool(const OperandPtr& o);
base::Result<OperandPtr> ConvertValueToBigInt(const OperandPtr& o);
base::Result<OperandPtr> ConvertValueToInt(const OperandPtr& o);
base::Result<OperandPtr> ConvertValueToUint(const OperandPtr& o);

}  // namespace y42::query::engine::internal::conversions

#endif  // Y42_QUERY_ENGINE_INTERNAL_CONVERSIONS_CONVERSIONS_H_
