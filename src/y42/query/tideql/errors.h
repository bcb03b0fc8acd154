// The error vocabulary of the query language, and the result stream that a
// statement's execution returns.
//
// Every error is an identified error "yx/y42/query/tideql.<Name>" that is
// never retried. Parameters 1 and 2 are the component and operation names
// the context supplies; parameter 3 is the byte offset in the statement text
// at which the problem was found (the three errors that name no place show
// "[0]" instead and take their first own parameter as parameter 3):
//
//   return tideql::NewErrExpectedFrom(db->GetContext(), tok.Off, tok.Value);
//   ...
//   if (yerror::IDOf(err) == tideql::ErrExpectedFrom.ID) ...
//
// Init registers the English formats; call it before the first error is made.
#ifndef Y42_QUERY_TIDEQL_ERRORS_H_
#define Y42_QUERY_TIDEQL_ERRORS_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace y42::query::tideql {

// In the order of registration.
inline const yerror::IDAction ErrBadFieldInWhere{"yx/y42/query/tideql.BadFieldInWhere",
                                                 yerror::NoRetry};
inline const yerror::IDAction ErrBoolInvalidExpression{"yx/y42/query/tideql.BoolInvalidExpression",
                                                       yerror::NoRetry};
inline const yerror::IDAction ErrCheckOfUnknownStatementType{
    "yx/y42/query/tideql.CheckOfUnknownStatementType", yerror::NoRetry};
inline const yerror::IDAction ErrCouldNotConvert{"yx/y42/query/tideql.CouldNotConvert",
                                                 yerror::NoRetry};
inline const yerror::IDAction ErrDotNotationDisallowedForKey{
    "yx/y42/query/tideql.DotNotationDisallowedForKey", yerror::NoRetry};
inline const yerror::IDAction ErrExecOfUnknownStatementType{
    "yx/y42/query/tideql.ExecOfUnknownStatementType", yerror::NoRetry};
inline const yerror::IDAction ErrExpected{"yx/y42/query/tideql.Expected", yerror::NoRetry};
inline const yerror::IDAction ErrExpectedFrom{"yx/y42/query/tideql.ExpectedFrom", yerror::NoRetry};
inline const yerror::IDAction ErrExpectedIdentifier{"yx/y42/query/tideql.ExpectedIdentifier",
                                                    yerror::NoRetry};
inline const yerror::IDAction ErrExpectedOperand{"yx/y42/query/tideql.ExpectedOperand",
                                                 yerror::NoRetry};
inline const yerror::IDAction ErrExpectedOperator{"yx/y42/query/tideql.ExpectedOperator",
                                                  yerror::NoRetry};
inline const yerror::IDAction ErrFunctionArgCount{"yx/y42/query/tideql.FunctionArgCount",
                                                  yerror::NoRetry};
inline const yerror::IDAction ErrFunctionAtLeastArgCount{
    "yx/y42/query/tideql.FunctionAtLeastArgCount", yerror::NoRetry};
inline const yerror::IDAction ErrFunctionTypeInvalidArg{
    "yx/y42/query/tideql.FunctionTypeInvalidArg", yerror::NoRetry};
inline const yerror::IDAction ErrFunctionLenInvalidArg{"yx/y42/query/tideql.FunctionLenInvalidArg",
                                                       yerror::NoRetry};
inline const yerror::IDAction ErrFunctionArgBad{"yx/y42/query/tideql.FunctionArgBad",
                                                yerror::NoRetry};
inline const yerror::IDAction ErrFunctionNotFound{"yx/y42/query/tideql.FunctionNotFound",
                                                  yerror::NoRetry};
inline const yerror::IDAction ErrArgMustBeField{"yx/y42/query/tideql.ArgMustBeField",
                                                yerror::NoRetry};
inline const yerror::IDAction ErrBigIntConversionError{"yx/y42/query/tideql.BigIntConversionError",
                                                       yerror::NoRetry};
inline const yerror::IDAction ErrBigRatConversionError{"yx/y42/query/tideql.BigRatConversionError",
                                                       yerror::NoRetry};
inline const yerror::IDAction ErrBoolConversionError{"yx/y42/query/tideql.BoolConversionError",
                                                     yerror::NoRetry};
inline const yerror::IDAction ErrComplexConversionError{
    "yx/y42/query/tideql.ComplexConversionError", yerror::NoRetry};
inline const yerror::IDAction ErrUintConversionError{"yx/y42/query/tideql.UintConversionError",
                                                     yerror::NoRetry};
inline const yerror::IDAction ErrTimeConversionError{"yx/y42/query/tideql.TimeConversionError",
                                                     yerror::NoRetry};
inline const yerror::IDAction ErrLocationConversionError{
    "yx/y42/query/tideql.LocationConversionError", yerror::NoRetry};
inline const yerror::IDAction ErrStringConversionError{"yx/y42/query/tideql.StringConversionError",
                                                       yerror::NoRetry};
inline const yerror::IDAction ErrFloatConversionError{"yx/y42/query/tideql.FloatConversionError",
                                                      yerror::NoRetry};
inline const yerror::IDAction ErrIntConversionError{"yx/y42/query/tideql.IntConversionError",
                                                    yerror::NoRetry};
inline const yerror::IDAction ErrIsIsNotRequireLhsValue{
    "yx/y42/query/tideql.IsIsNotRequireLhsValue", yerror::NoRetry};
inline const yerror::IDAction ErrIsIsNotRequireRhsNil{"yx/y42/query/tideql.IsIsNotRequireRhsNil",
                                                      yerror::NoRetry};
inline const yerror::IDAction ErrInvalidLikePattern{"yx/y42/query/tideql.InvalidLikePattern",
                                                    yerror::NoRetry};
inline const yerror::IDAction ErrInvalidSelectField{"yx/y42/query/tideql.InvalidSelectField",
                                                    yerror::NoRetry};
inline const yerror::IDAction ErrKeyExpressionLiteral{"yx/y42/query/tideql.KeyExpressionLiteral",
                                                      yerror::NoRetry};
inline const yerror::IDAction ErrKeyValueStreamError{"yx/y42/query/tideql.KeyValueStreamError",
                                                     yerror::NoRetry};
inline const yerror::IDAction ErrLikeExpressionsRequireRhsString{
    "yx/y42/query/tideql.LikeExpressionsRequireRhsString", yerror::NoRetry};
inline const yerror::IDAction ErrLimitMustBeGt0{"yx/y42/query/tideql.LimitMustBeGt0",
                                                yerror::NoRetry};
inline const yerror::IDAction ErrMaxStatementLenExceeded{
    "yx/y42/query/tideql.MaxStatementLenExceeded", yerror::NoRetry};
inline const yerror::IDAction ErrNoStatementFound{"yx/y42/query/tideql.NoStatementFound",
                                                  yerror::NoRetry};
inline const yerror::IDAction ErrOffsetMustBeGe0{"yx/y42/query/tideql.OffsetMustBeGe0",
                                                 yerror::NoRetry};
inline const yerror::IDAction ErrScanError{"yx/y42/query/tideql.ScanError", yerror::NoRetry};
inline const yerror::IDAction ErrTableCantAccess{"yx/y42/query/tideql.TableCantAccess",
                                                 yerror::NoRetry};
inline const yerror::IDAction ErrUnexpected{"yx/y42/query/tideql.Unexpected", yerror::NoRetry};
inline const yerror::IDAction ErrUnexpectedEndOfStatement{
    "yx/y42/query/tideql.UnexpectedEndOfStatement", yerror::NoRetry};
inline const yerror::IDAction ErrUnknownIdentifier{"yx/y42/query/tideql.UnknownIdentifier",
                                                   yerror::NoRetry};
inline const yerror::IDAction ErrInvalidEscapeChar{"yx/y42/query/tideql.InvalidEscapeChar",
                                                   yerror::NoRetry};
inline const yerror::IDAction ErrDidYouMeanLowercaseK{"yx/y42/query/tideql.DidYouMeanLowercaseK",
                                                      yerror::NoRetry};
inline const yerror::IDAction ErrDidYouMeanLowercaseV{"yx/y42/query/tideql.DidYouMeanLowercaseV",
                                                      yerror::NoRetry};
inline const yerror::IDAction ErrDidYouMeanFunction{"yx/y42/query/tideql.DidYouMeanFunction",
                                                    yerror::NoRetry};
inline const yerror::IDAction ErrNotEnoughParamValuesSpecified{
    "yx/y42/query/tideql.NotEnoughParamValuesSpecified", yerror::NoRetry};
inline const yerror::IDAction ErrTooManyParamValuesSpecified{
    "yx/y42/query/tideql.TooManyParamValuesSpecified", yerror::NoRetry};
inline const yerror::IDAction ErrPreparedStatementNotFound{
    "yx/y42/query/tideql.PreparedStatementNotFound", yerror::NoRetry};
inline const yerror::IDAction ErrIndexKindNotSupported{"yx/y42/query/tideql.IndexKindNotSupported",
                                                       yerror::NoRetry};
inline const yerror::IDAction ErrInvalidIndexField{"yx/y42/query/tideql.InvalidIndexField",
                                                   yerror::NoRetry};
inline const yerror::IDAction ErrNotWritable{"yx/y42/query/tideql.NotWritable", yerror::NoRetry};
inline const yerror::IDAction ErrOperationNotSupported{"yx/y42/query/tideql.OperationNotSupported",
                                                       yerror::NoRetry};

// Constructors: the context, then the parameters in the order of the format.
// ComplexConversionError has none: nothing raises it.
base::Error NewErrBadFieldInWhere(const context::Ptr& ctx, int64_t off);
base::Error NewErrBoolInvalidExpression(const context::Ptr& ctx, int64_t off);
base::Error NewErrCheckOfUnknownStatementType(const context::Ptr& ctx, int64_t off);
base::Error NewErrCouldNotConvert(const context::Ptr& ctx, int64_t off, std::string_view from,
                                  std::string_view to);
base::Error NewErrDotNotationDisallowedForKey(const context::Ptr& ctx, int64_t off);
base::Error NewErrExecOfUnknownStatementType(const context::Ptr& ctx, int64_t off,
                                             std::string_view statementType);
base::Error NewErrExpected(const context::Ptr& ctx, int64_t off, std::string_view expected);
base::Error NewErrExpectedFrom(const context::Ptr& ctx, int64_t off, std::string_view found);
base::Error NewErrExpectedIdentifier(const context::Ptr& ctx, int64_t off, std::string_view found);
base::Error NewErrExpectedOperand(const context::Ptr& ctx, int64_t off, std::string_view found);
base::Error NewErrExpectedOperator(const context::Ptr& ctx, int64_t off, std::string_view found);
base::Error NewErrFunctionArgCount(const context::Ptr& ctx, int64_t off, std::string_view name,
                                   int64_t expected, int64_t found);
base::Error NewErrFunctionAtLeastArgCount(const context::Ptr& ctx, int64_t off,
                                          std::string_view name, int64_t expected, int64_t found);
base::Error NewErrFunctionTypeInvalidArg(const context::Ptr& ctx, int64_t off);
base::Error NewErrFunctionLenInvalidArg(const context::Ptr& ctx, int64_t off);
base::Error NewErrFunctionArgBad(const context::Ptr& ctx, int64_t off, std::string_view funcName,
                                 std::string_view argName);
base::Error NewErrFunctionNotFound(const context::Ptr& ctx, int64_t off, std::string_view name);
base::Error NewErrArgMustBeField(const context::Ptr& ctx, int64_t off);
base::Error NewErrBigIntConversionError(const context::Ptr& ctx, int64_t off,
                                        const base::Error& err);
base::Error NewErrBigRatConversionError(const context::Ptr& ctx, int64_t off,
                                        const base::Error& err);
base::Error NewErrBoolConversionError(const context::Ptr& ctx, int64_t off, const base::Error& err);
base::Error NewErrUintConversionError(const context::Ptr& ctx, int64_t off, const base::Error& err);
base::Error NewErrTimeConversionError(const context::Ptr& ctx, int64_t off, const base::Error& err);
base::Error NewErrLocationConversionError(const context::Ptr& ctx, int64_t off,
                                          const base::Error& err);
base::Error NewErrStringConversionError(const context::Ptr& ctx, int64_t off,
                                        const base::Error& err);
base::Error NewErrFloatConversionError(const context::Ptr& ctx, int64_t off,
                                       const base::Error& err);
base::Error NewErrIntConversionError(const context::Ptr& ctx, int64_t off, const base::Error& err);
base::Error NewErrIsIsNotRequireLhsValue(const context::Ptr& ctx, int64_t off);
base::Error NewErrIsIsNotRequireRhsNil(const context::Ptr& ctx, int64_t off);
base::Error NewErrInvalidLikePattern(const context::Ptr& ctx, int64_t off, const base::Error& err);
base::Error NewErrInvalidSelectField(const context::Ptr& ctx, int64_t off);
base::Error NewErrKeyExpressionLiteral(const context::Ptr& ctx, int64_t off);
base::Error NewErrKeyValueStreamError(const context::Ptr& ctx, int64_t off, const base::Error& err);
base::Error NewErrLikeExpressionsRequireRhsString(const context::Ptr& ctx, int64_t off);
base::Error NewErrLimitMustBeGt0(const context::Ptr& ctx, int64_t off);
base::Error NewErrMaxStatementLenExceeded(const context::Ptr& ctx, int64_t off, int64_t max,
                                          int64_t found);
base::Error NewErrNoStatementFound(const context::Ptr& ctx, int64_t off);
base::Error NewErrOffsetMustBeGe0(const context::Ptr& ctx, int64_t off);
base::Error NewErrScanError(const context::Ptr& ctx, int64_t off, const base::Error& err);
base::Error NewErrTableCantAccess(const context::Ptr& ctx, int64_t off, std::string_view table,
                                  const base::Error& err);
base::Error NewErrUnexpected(const context::Ptr& ctx, int64_t off, std::string_view found);
base::Error NewErrUnexpectedEndOfStatement(const context::Ptr& ctx, int64_t off);
base::Error NewErrUnknownIdentifier(const context::Ptr& ctx, int64_t off, std::string_view found);
base::Error NewErrInvalidEscapeChar(const context::Ptr& ctx, int64_t off, std::string_view escChar);
base::Error NewErrDidYouMeanLowercaseK(const context::Ptr& ctx, int64_t off);
base::Error NewErrDidYouMeanLowercaseV(const context::Ptr& ctx, int64_t off);
base::Error NewErrDidYouMeanFunction(const context::Ptr& ctx, int64_t off,
                                     std::string_view correctName);
base::Error NewErrNotEnoughParamValuesSpecified(const context::Ptr& ctx, int64_t off);
base::Error NewErrTooManyParamValuesSpecified(const context::Ptr& ctx, int64_t off);
base::Error NewErrPreparedStatementNotFound(const context::Ptr& ctx);
base::Error NewErrIndexKindNotSupported(const context::Ptr& ctx, int64_t off, std::string_view kind,
                                        std::string_view fieldName, std::string_view table);
base::Error NewErrInvalidIndexField(const context::Ptr& ctx, int64_t off,
                                    std::string_view fieldName, std::string_view table);
base::Error NewErrNotWritable(const context::Ptr& ctx, std::string_view table);
base::Error NewErrOperationNotSupported(const context::Ptr& ctx, std::string_view operation);

// Registers the 55 identifiers with their English formats, once per process
// (later calls do nothing). Thread-safe.
void Init();

}  // namespace y42::query::tideql

#endif  // Y42_QUERY_TIDEQL_ERRORS_H_
