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

// In the order of registration; their English formats are in errors.cc.
extern const yerror::ErrorDef ErrBadFieldInWhere;
extern const yerror::ErrorDef ErrBoolInvalidExpression;
extern const yerror::ErrorDef ErrCheckOfUnknownStatementType;
extern const yerror::ErrorDef ErrCouldNotConvert;
extern const yerror::ErrorDef ErrDotNotationDisallowedForKey;
extern const yerror::ErrorDef ErrExecOfUnknownStatementType;
extern const yerror::ErrorDef ErrExpected;
extern const yerror::ErrorDef ErrExpectedFrom;
extern const yerror::ErrorDef ErrExpectedIdentifier;
extern const yerror::ErrorDef ErrExpectedOperand;
extern const yerror::ErrorDef ErrExpectedOperator;
extern const yerror::ErrorDef ErrFunctionArgCount;
extern const yerror::ErrorDef ErrFunctionAtLeastArgCount;
extern const yerror::ErrorDef ErrFunctionTypeInvalidArg;
extern const yerror::ErrorDef ErrFunctionLenInvalidArg;
extern const yerror::ErrorDef ErrFunctionArgBad;
extern const yerror::ErrorDef ErrFunctionNotFound;
extern const yerror::ErrorDef ErrArgMustBeField;
extern const yerror::ErrorDef ErrBigIntConversionError;
extern const yerror::ErrorDef ErrBigRatConversionError;
extern const yerror::ErrorDef ErrBoolConversionError;
extern const yerror::ErrorDef ErrComplexConversionError;
extern const yerror::ErrorDef ErrUintConversionError;
extern const yerror::ErrorDef ErrTimeConversionError;
extern const yerror::ErrorDef ErrLocationConversionError;
extern const yerror::ErrorDef ErrStringConversionError;
extern const yerror::ErrorDef ErrFloatConversionError;
extern const yerror::ErrorDef ErrIntConversionError;
extern const yerror::ErrorDef ErrIsIsNotRequireLhsValue;
extern const yerror::ErrorDef ErrIsIsNotRequireRhsNil;
extern const yerror::ErrorDef ErrInvalidLikePattern;
extern const yerror::ErrorDef ErrInvalidSelectField;
extern const yerror::ErrorDef ErrKeyExpressionLiteral;
extern const yerror::ErrorDef ErrKeyValueStreamError;
extern const yerror::ErrorDef ErrLikeExpressionsRequireRhsString;
extern const yerror::ErrorDef ErrLimitMustBeGt0;
extern const yerror::ErrorDef ErrMaxStatementLenExceeded;
extern const yerror::ErrorDef ErrNoStatementFound;
extern const yerror::ErrorDef ErrOffsetMustBeGe0;
extern const yerror::ErrorDef ErrScanError;
extern const yerror::ErrorDef ErrTableCantAccess;
extern const yerror::ErrorDef ErrUnexpected;
extern const yerror::ErrorDef ErrUnexpectedEndOfStatement;
extern const yerror::ErrorDef ErrUnknownIdentifier;
extern const yerror::ErrorDef ErrInvalidEscapeChar;
extern const yerror::ErrorDef ErrDidYouMeanLowercaseK;
extern const yerror::ErrorDef ErrDidYouMeanLowercaseV;
extern const yerror::ErrorDef ErrDidYouMeanFunction;
extern const yerror::ErrorDef ErrNotEnoughParamValuesSpecified;
extern const yerror::ErrorDef ErrTooManyParamValuesSpecified;
extern const yerror::ErrorDef ErrPreparedStatementNotFound;
extern const yerror::ErrorDef ErrIndexKindNotSupported;
extern const yerror::ErrorDef ErrInvalidIndexField;
extern const yerror::ErrorDef ErrNotWritable;
extern const yerror::ErrorDef ErrOperationNotSupported;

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
