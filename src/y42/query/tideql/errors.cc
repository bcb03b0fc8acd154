#include "y42/query/tideql/errors.h"

#include <mutex>
#include <string>

namespace y42::query::tideql {
namespace {

struct Format {
  const yerror::IDAction* id_action;
  const char* english;
};

// In table order; the registration order is part of the catalogue's history.
const Format kFormats[] = {
    {&ErrBadFieldInWhere, "{1:}{2:} [{3}]Where field must be 'k' or 'v[{.<ident>}...]'."},
    {&ErrBoolInvalidExpression,
     "{1:}{2:} [{3}]Boolean operands may only be used in equals and not equals expressions."},
    {&ErrCheckOfUnknownStatementType,
     "{1:}{2:} [{3}]Cannot semantically check unknown statement type."},
    {&ErrCouldNotConvert, "{1:}{2:} [{3}]Could not convert {4} to {5}."},
    {&ErrDotNotationDisallowedForKey, "{1:}{2:} [{3}]Dot notation may not be used on a key field."},
    {&ErrExecOfUnknownStatementType, "{1:}{2:} [{3}]Cannot execute unknown statement type: {4}."},
    {&ErrExpected, "{1:}{2:} [{3}]Expected '{4}'."},
    {&ErrExpectedFrom, "{1:}{2:} [{3}]Expected 'from', found {4}."},
    {&ErrExpectedIdentifier, "{1:}{2:} [{3}]Expected identifier, found {4}."},
    {&ErrExpectedOperand, "{1:}{2:} [{3}]Expected operand, found {4}."},
    {&ErrExpectedOperator, "{1:}{2:} [{3}]Expected operator, found {4}."},
    {&ErrFunctionArgCount, "{1:}{2:} [{3}]Function '{4}' expects {5} args, found: {6}."},
    {&ErrFunctionAtLeastArgCount,
     "{1:}{2:} [{3}]Function '{4}' expects at least {5} args, found: {6}."},
    {&ErrFunctionTypeInvalidArg,
     "{1:}{2:} [{3}]Function 'Type()' cannot get type of argument -- expecting object."},
    {&ErrFunctionLenInvalidArg,
     "{1:}{2:} [{3}]Function 'Len()' expects array, list, set, map, string or nil."},
    {&ErrFunctionArgBad, "{1:}{2:} [{3}]Function '{4}' arg '{5}' could not be resolved."},
    {&ErrFunctionNotFound, "{1:}{2:} [{3}]Function '{4}' not found."},
    {&ErrArgMustBeField,
     "{1:}{2:} [{3}]Argument must be a value field (i.e., must begin with 'v')."},
    {&ErrBigIntConversionError, "{1:}{2:} [{3}]Can't convert to BigInt: {4}."},
    {&ErrBigRatConversionError, "{1:}{2:} [{3}]Can't convert to BigRat: {4}."},
    {&ErrBoolConversionError, "{1:}{2:} [{3}]Can't convert to Bool: {4}."},
    {&ErrComplexConversionError, "{1:}{2:} [{3}]Can't convert to Complex: {4}."},
    {&ErrUintConversionError, "{1:}{2:} [{3}]Can't convert to Uint: {4}."},
    {&ErrTimeConversionError, "{1:}{2:} [{3}]Can't convert to time: {4}."},
    {&ErrLocationConversionError, "{1:}{2:} [{3}]Can't convert to location: {4}."},
    {&ErrStringConversionError, "{1:}{2:} [{3}]Can't convert to string: {4}."},
    {&ErrFloatConversionError, "{1:}{2:} [{3}]Can't convert to float: {4}."},
    {&ErrIntConversionError, "{1:}{2:} [{3}]Can't convert to int: {4}."},
    {&ErrIsIsNotRequireLhsValue,
     "{1:}{2:} [{3}]'Is/is not' expressions require left operand to be a value operand."},
    {&ErrIsIsNotRequireRhsNil,
     "{1:}{2:} [{3}]'Is/is not' expressions require right operand to be nil."},
    {&ErrInvalidLikePattern, "{1:}{2:} [{3}]Invalid like pattern: {4}."},
    {&ErrInvalidSelectField, "{1:}{2:} [{3}]Select field must be 'k' or 'v[{.<ident>}...]'."},
    {&ErrKeyExpressionLiteral,
     "{1:}{2:} [{3}]Key (i.e., 'k') compares against literals must be string literal."},
    {&ErrKeyValueStreamError, "{1:}{2:} [{3}]KeyValueStream error: {4}."},
    {&ErrLikeExpressionsRequireRhsString,
     "{1:}{2:} [{3}]Like expressions require right operand of type <string-literal>."},
    {&ErrLimitMustBeGt0, "{1:}{2:} [{3}]Limit must be > 0."},
    {&ErrMaxStatementLenExceeded, "{1:}{2:} [{3}]Maximum length of statements is {4}; found {5}."},
    {&ErrNoStatementFound, "{1:}{2:} [{3}]No statement found."},
    {&ErrOffsetMustBeGe0, "{1:}{2:} [{3}]Offset must be >= 0."},
    {&ErrScanError, "{1:}{2:} [{3}]Scan error: {4}."},
    {&ErrTableCantAccess, "{1:}{2:} [{3}]Table {4} does not exist (or cannot be accessed): {5}."},
    {&ErrUnexpected, "{1:}{2:} [{3}]Unexpected: {4}."},
    {&ErrUnexpectedEndOfStatement, "{1:}{2:} [{3}]Unexpected end of statement."},
    {&ErrUnknownIdentifier, "{1:}{2:} [{3}]Unknown identifier: {4}."},
    {&ErrInvalidEscapeChar, "{1:}{2:} [{3}]'{4}' is not a valid escape character."},
    {&ErrDidYouMeanLowercaseK, "{1:}{2:} [{3}]Did you mean: 'k'?"},
    {&ErrDidYouMeanLowercaseV, "{1:}{2:} [{3}]Did you mean: 'v'?"},
    {&ErrDidYouMeanFunction, "{1:}{2:} [{3}]Did you mean: '{4}'?"},
    {&ErrNotEnoughParamValuesSpecified, "{1:}{2:} [{3}]Not enough parameter values specified."},
    {&ErrTooManyParamValuesSpecified, "{1:}{2:} [{3}]Too many parameter values specified."},
    {&ErrPreparedStatementNotFound, "{1:}{2:} [0]Prepared statement not found."},
    {&ErrIndexKindNotSupported,
     "{1:}{2:} [{3}]Index kind {4} of field {5} on table {6} not supported."},
    {&ErrInvalidIndexField, "{1:}{2:} [{3}]Invalid index field {4} returned by table {5}."},
    {&ErrNotWritable, "{1:}{2:} [0]Can't write to table {3} (not supported on batch/connection)."},
    {&ErrOperationNotSupported, "{1:}{2:} [0]{3} not supported."},
};

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const Format& f : kFormats) {
      yerror::Register(f.id_action->ID, f.id_action->Action, f.english);
    }
  });
}

base::Error NewErrBadFieldInWhere(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrBadFieldInWhere, ctx, off);
}

base::Error NewErrBoolInvalidExpression(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrBoolInvalidExpression, ctx, off);
}

base::Error NewErrCheckOfUnknownStatementType(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrCheckOfUnknownStatementType, ctx, off);
}

base::Error NewErrCouldNotConvert(const context::Ptr& ctx, int64_t off, std::string_view from,
                                  std::string_view to) {
  return yerror::New(ErrCouldNotConvert, ctx, off, std::string(from), std::string(to));
}

base::Error NewErrDotNotationDisallowedForKey(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrDotNotationDisallowedForKey, ctx, off);
}

base::Error NewErrExecOfUnknownStatementType(const context::Ptr& ctx, int64_t off,
                                             std::string_view statementType) {
  return yerror::New(ErrExecOfUnknownStatementType, ctx, off, std::string(statementType));
}

base::Error NewErrExpected(const context::Ptr& ctx, int64_t off, std::string_view expected) {
  return yerror::New(ErrExpected, ctx, off, std::string(expected));
}

base::Error NewErrExpectedFrom(const context::Ptr& ctx, int64_t off, std::string_view found) {
  return yerror::New(ErrExpectedFrom, ctx, off, std::string(found));
}

base::Error NewErrExpectedIdentifier(const context::Ptr& ctx, int64_t off, std::string_view found) {
  return yerror::New(ErrExpectedIdentifier, ctx, off, std::string(found));
}

base::Error NewErrExpectedOperand(const context::Ptr& ctx, int64_t off, std::string_view found) {
  return yerror::New(ErrExpectedOperand, ctx, off, std::string(found));
}

base::Error NewErrExpectedOperator(const context::Ptr& ctx, int64_t off, std::string_view found) {
  return yerror::New(ErrExpectedOperator, ctx, off, std::string(found));
}

base::Error NewErrFunctionArgCount(const context::Ptr& ctx, int64_t off, std::string_view name,
                                   int64_t expected, int64_t found) {
  return yerror::New(ErrFunctionArgCount, ctx, off, std::string(name), expected, found);
}

base::Error NewErrFunctionAtLeastArgCount(const context::Ptr& ctx, int64_t off,
                                          std::string_view name, int64_t expected, int64_t found) {
  return yerror::New(ErrFunctionAtLeastArgCount, ctx, off, std::string(name), expected, found);
}

base::Error NewErrFunctionTypeInvalidArg(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrFunctionTypeInvalidArg, ctx, off);
}

base::Error NewErrFunctionLenInvalidArg(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrFunctionLenInvalidArg, ctx, off);
}

base::Error NewErrFunctionArgBad(const context::Ptr& ctx, int64_t off, std::string_view funcName,
                                 std::string_view argName) {
  return yerror::New(ErrFunctionArgBad, ctx, off, std::string(funcName), std::string(argName));
}

base::Error NewErrFunctionNotFound(const context::Ptr& ctx, int64_t off, std::string_view name) {
  return yerror::New(ErrFunctionNotFound, ctx, off, std::string(name));
}

base::Error NewErrArgMustBeField(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrArgMustBeField, ctx, off);
}

base::Error NewErrBigIntConversionError(const context::Ptr& ctx, int64_t off,
                                        const base::Error& err) {
  return yerror::New(ErrBigIntConversionError, ctx, off, err);
}

base::Error NewErrBigRatConversionError(const context::Ptr& ctx, int64_t off,
                                        const base::Error& err) {
  return yerror::New(ErrBigRatConversionError, ctx, off, err);
}

base::Error NewErrBoolConversionError(const context::Ptr& ctx, int64_t off,
                                      const base::Error& err) {
  return yerror::New(ErrBoolConversionError, ctx, off, err);
}

base::Error NewErrUintConversionError(const context::Ptr& ctx, int64_t off,
                                      const base::Error& err) {
  return yerror::New(ErrUintConversionError, ctx, off, err);
}

base::Error NewErrTimeConversionError(const context::Ptr& ctx, int64_t off,
                                      const base::Error& err) {
  return yerror::New(ErrTimeConversionError, ctx, off, err);
}

base::Error NewErrLocationConversionError(const context::Ptr& ctx, int64_t off,
                                          const base::Error& err) {
  return yerror::New(ErrLocationConversionError, ctx, off, err);
}

base::Error NewErrStringConversionError(const context::Ptr& ctx, int64_t off,
                                        const base::Error& err) {
  return yerror::New(ErrStringConversionError, ctx, off, err);
}

base::Error NewErrFloatConversionError(const context::Ptr& ctx, int64_t off,
                                       const base::Error& err) {
  return yerror::New(ErrFloatConversionError, ctx, off, err);
}

base::Error NewErrIntConversionError(const context::Ptr& ctx, int64_t off, const base::Error& err) {
  return yerror::New(ErrIntConversionError, ctx, off, err);
}

base::Error NewErrIsIsNotRequireLhsValue(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrIsIsNotRequireLhsValue, ctx, off);
}

base::Error NewErrIsIsNotRequireRhsNil(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrIsIsNotRequireRhsNil, ctx, off);
}

base::Error NewErrInvalidLikePattern(const context::Ptr& ctx, int64_t off, const base::Error& err) {
  return yerror::New(ErrInvalidLikePattern, ctx, off, err);
}

base::Error NewErrInvalidSelectField(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrInvalidSelectField, ctx, off);
}

base::Error NewErrKeyExpressionLiteral(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrKeyExpressionLiteral, ctx, off);
}

base::Error NewErrKeyValueStreamError(const context::Ptr& ctx, int64_t off,
                                      const base::Error& err) {
  return yerror::New(ErrKeyValueStreamError, ctx, off, err);
}

base::Error NewErrLikeExpressionsRequireRhsString(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrLikeExpressionsRequireRhsString, ctx, off);
}

base::Error NewErrLimitMustBeGt0(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrLimitMustBeGt0, ctx, off);
}

base::Error NewErrMaxStatementLenExceeded(const context::Ptr& ctx, int64_t off, int64_t max,
                                          int64_t found) {
  return yerror::New(ErrMaxStatementLenExceeded, ctx, off, max, found);
}

base::Error NewErrNoStatementFound(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrNoStatementFound, ctx, off);
}

base::Error NewErrOffsetMustBeGe0(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrOffsetMustBeGe0, ctx, off);
}

base::Error NewErrScanError(const context::Ptr& ctx, int64_t off, const base::Error& err) {
  return yerror::New(ErrScanError, ctx, off, err);
}

base::Error NewErrTableCantAccess(const context::Ptr& ctx, int64_t off, std::string_view table,
                                  const base::Error& err) {
  return yerror::New(ErrTableCantAccess, ctx, off, std::string(table), err);
}

base::Error NewErrUnexpected(const context::Ptr& ctx, int64_t off, std::string_view found) {
  return yerror::New(ErrUnexpected, ctx, off, std::string(found));
}

base::Error NewErrUnexpectedEndOfStatement(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrUnexpectedEndOfStatement, ctx, off);
}

base::Error NewErrUnknownIdentifier(const context::Ptr& ctx, int64_t off, std::string_view found) {
  return yerror::New(ErrUnknownIdentifier, ctx, off, std::string(found));
}

base::Error NewErrInvalidEscapeChar(const context::Ptr& ctx, int64_t off,
                                    std::string_view escChar) {
  return yerror::New(ErrInvalidEscapeChar, ctx, off, std::string(escChar));
}

base::Error NewErrDidYouMeanLowercaseK(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrDidYouMeanLowercaseK, ctx, off);
}

base::Error NewErrDidYouMeanLowercaseV(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrDidYouMeanLowercaseV, ctx, off);
}

base::Error NewErrDidYouMeanFunction(const context::Ptr& ctx, int64_t off,
                                     std::string_view correctName) {
  return yerror::New(ErrDidYouMeanFunction, ctx, off, std::string(correctName));
}

base::Error NewErrNotEnoughParamValuesSpecified(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrNotEnoughParamValuesSpecified, ctx, off);
}

base::Error NewErrTooManyParamValuesSpecified(const context::Ptr& ctx, int64_t off) {
  return yerror::New(ErrTooManyParamValuesSpecified, ctx, off);
}

base::Error NewErrPreparedStatementNotFound(const context::Ptr& ctx) {
  return yerror::New(ErrPreparedStatementNotFound, ctx);
}

base::Error NewErrIndexKindNotSupported(const context::Ptr& ctx, int64_t off, std::string_view kind,
                                        std::string_view fieldName, std::string_view table) {
  return yerror::New(ErrIndexKindNotSupported, ctx, off, std::string(kind), std::string(fieldName),
                     std::string(table));
}

base::Error NewErrInvalidIndexField(const context::Ptr& ctx, int64_t off,
                                    std::string_view fieldName, std::string_view table) {
  return yerror::New(ErrInvalidIndexField, ctx, off, std::string(fieldName), std::string(table));
}

base::Error NewErrNotWritable(const context::Ptr& ctx, std::string_view table) {
  return yerror::New(ErrNotWritable, ctx, std::string(table));
}

base::Error NewErrOperationNotSupported(const context::Ptr& ctx, std::string_view operation) {
  return yerror::New(ErrOperationNotSupported, ctx, std::string(operation));
}
}  // namespace y42::query::tideql
