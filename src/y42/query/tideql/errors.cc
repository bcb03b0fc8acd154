#include "y42/query/tideql/errors.h"

#include <mutex>
#include <string>

#include "y42/yom/init.h"

namespace y42::query::tideql {
const yerror::ErrorDef ErrBadFieldInWhere{
    "yx/y42/query/tideql.BadFieldInWhere", yerror::NoRetry,
    "{1:}{2:} [{3}]Where field must be 'k' or 'v[{.<ident>}...]'."};
const yerror::ErrorDef ErrBoolInvalidExpression{
    "yx/y42/query/tideql.BoolInvalidExpression", yerror::NoRetry,
    "{1:}{2:} [{3}]Boolean operands may only be used in equals and not equals expressions."};
const yerror::ErrorDef ErrCheckOfUnknownStatementType{
    "yx/y42/query/tideql.CheckOfUnknownStatementType", yerror::NoRetry,
    "{1:}{2:} [{3}]Cannot semantically check unknown statement type."};
const yerror::ErrorDef ErrCouldNotConvert{"yx/y42/query/tideql.CouldNotConvert", yerror::NoRetry,
                                          "{1:}{2:} [{3}]Could not convert {4} to {5}."};
const yerror::ErrorDef ErrDotNotationDisallowedForKey{
    "yx/y42/query/tideql.DotNotationDisallowedForKey", yerror::NoRetry,
    "{1:}{2:} [{3}]Dot notation may not be used on a key field."};
const yerror::ErrorDef ErrExecOfUnknownStatementType{
    "yx/y42/query/tideql.ExecOfUnknownStatementType", yerror::NoRetry,
    "{1:}{2:} [{3}]Cannot execute unknown statement type: {4}."};
const yerror::ErrorDef ErrExpected{"yx/y42/query/tideql.Expected", yerror::NoRetry,
                                   "{1:}{2:} [{3}]Expected '{4}'."};
const yerror::ErrorDef ErrExpectedFrom{"yx/y42/query/tideql.ExpectedFrom", yerror::NoRetry,
                                       "{1:}{2:} [{3}]Expected 'from', found {4}."};
const yerror::ErrorDef ErrExpectedIdentifier{"yx/y42/query/tideql.ExpectedIdentifier",
                                             yerror::NoRetry,
                                             "{1:}{2:} [{3}]Expected identifier, found {4}."};
const yerror::ErrorDef ErrExpectedOperand{"yx/y42/query/tideql.ExpectedOperand", yerror::NoRetry,
                                          "{1:}{2:} [{3}]Expected operand, found {4}."};
const yerror::ErrorDef ErrExpectedOperator{"yx/y42/query/tideql.ExpectedOperator", yerror::NoRetry,
                                           "{1:}{2:} [{3}]Expected operator, found {4}."};
const yerror::ErrorDef ErrFunctionArgCount{
    "yx/y42/query/tideql.FunctionArgCount", yerror::NoRetry,
    "{1:}{2:} [{3}]Function '{4}' expects {5} args, found: {6}."};
const yerror::ErrorDef ErrFunctionAtLeastArgCount{
    "yx/y42/query/tideql.FunctionAtLeastArgCount", yerror::NoRetry,
    "{1:}{2:} [{3}]Function '{4}' expects at least {5} args, found: {6}."};
const yerror::ErrorDef ErrFunctionTypeInvalidArg{
    "yx/y42/query/tideql.FunctionTypeInvalidArg", yerror::NoRetry,
    "{1:}{2:} [{3}]Function 'Type()' cannot get type of argument -- expecting object."};
const yerror::ErrorDef ErrFunctionLenInvalidArg{
    "yx/y42/query/tideql.FunctionLenInvalidArg", yerror::NoRetry,
    "{1:}{2:} [{3}]Function 'Len()' expects array, list, set, map, string or nil."};
const yerror::ErrorDef ErrFunctionArgBad{
    "yx/y42/query/tideql.FunctionArgBad", yerror::NoRetry,
    "{1:}{2:} [{3}]Function '{4}' arg '{5}' could not be resolved."};
const yerror::ErrorDef ErrFunctionNotFound{"yx/y42/query/tideql.FunctionNotFound", yerror::NoRetry,
                                           "{1:}{2:} [{3}]Function '{4}' not found."};
const yerror::ErrorDef ErrArgMustBeField{
    "yx/y42/query/tideql.ArgMustBeField", yerror::NoRetry,
    "{1:}{2:} [{3}]Argument must be a value field (i.e., must begin with 'v')."};
const yerror::ErrorDef ErrBigIntConversionError{"yx/y42/query/tideql.BigIntConversionError",
                                                yerror::NoRetry,
                                                "{1:}{2:} [{3}]Can't convert to BigInt: {4}."};
const yerror::ErrorDef ErrBigRatConversionError{"yx/y42/query/tideql.BigRatConversionError",
                                                yerror::NoRetry,
                                                "{1:}{2:} [{3}]Can't convert to BigRat: {4}."};
const yerror::ErrorDef ErrBoolConversionError{"yx/y42/query/tideql.BoolConversionError",
                                              yerror::NoRetry,
                                              "{1:}{2:} [{3}]Can't convert to Bool: {4}."};
const yerror::ErrorDef ErrComplexConversionError{"yx/y42/query/tideql.ComplexConversionError",
                                                 yerror::NoRetry,
                                                 "{1:}{2:} [{3}]Can't convert to Complex: {4}."};
const yerror::ErrorDef ErrUintConversionError{"yx/y42/query/tideql.UintConversionError",
                                              yerror::NoRetry,
                                              "{1:}{2:} [{3}]Can't convert to Uint: {4}."};
const yerror::ErrorDef ErrTimeConversionError{"yx/y42/query/tideql.TimeConversionError",
                                              yerror::NoRetry,
                                              "{1:}{2:} [{3}]Can't convert to time: {4}."};
const yerror::ErrorDef ErrLocationConversionError{"yx/y42/query/tideql.LocationConversionError",
                                                  yerror::NoRetry,
                                                  "{1:}{2:} [{3}]Can't convert to location: {4}."};
const yerror::ErrorDef ErrStringConversionError{"yx/y42/query/tideql.StringConversionError",
                                                yerror::NoRetry,
                                                "{1:}{2:} [{3}]Can't convert to string: {4}."};
const yerror::ErrorDef ErrFloatConversionError{"yx/y42/query/tideql.FloatConversionError",
                                               yerror::NoRetry,
                                               "{1:}{2:} [{3}]Can't convert to float: {4}."};
const yerror::ErrorDef ErrIntConversionError{"yx/y42/query/tideql.IntConversionError",
                                             yerror::NoRetry,
                                             "{1:}{2:} [{3}]Can't convert to int: {4}."};
const yerror::ErrorDef ErrIsIsNotRequireLhsValue{
    "yx/y42/query/tideql.IsIsNotRequireLhsValue", yerror::NoRetry,
    "{1:}{2:} [{3}]'Is/is not' expressions require left operand to be a value operand."};
const yerror::ErrorDef ErrIsIsNotRequireRhsNil{
    "yx/y42/query/tideql.IsIsNotRequireRhsNil", yerror::NoRetry,
    "{1:}{2:} [{3}]'Is/is not' expressions require right operand to be nil."};
const yerror::ErrorDef ErrInvalidLikePattern{"yx/y42/query/tideql.InvalidLikePattern",
                                             yerror::NoRetry,
                                             "{1:}{2:} [{3}]Invalid like pattern: {4}."};
const yerror::ErrorDef ErrInvalidSelectField{
    "yx/y42/query/tideql.InvalidSelectField", yerror::NoRetry,
    "{1:}{2:} [{3}]Select field must be 'k' or 'v[{.<ident>}...]'."};
const yerror::ErrorDef ErrKeyExpressionLiteral{
    "yx/y42/query/tideql.KeyExpressionLiteral", yerror::NoRetry,
    "{1:}{2:} [{3}]Key (i.e., 'k') compares against literals must be string literal."};
const yerror::ErrorDef ErrKeyValueStreamError{"yx/y42/query/tideql.KeyValueStreamError",
                                              yerror::NoRetry,
                                              "{1:}{2:} [{3}]KeyValueStream error: {4}."};
const yerror::ErrorDef ErrLikeExpressionsRequireRhsString{
    "yx/y42/query/tideql.LikeExpressionsRequireRhsString", yerror::NoRetry,
    "{1:}{2:} [{3}]Like expressions require right operand of type <string-literal>."};
const yerror::ErrorDef ErrLimitMustBeGt0{"yx/y42/query/tideql.LimitMustBeGt0", yerror::NoRetry,
                                         "{1:}{2:} [{3}]Limit must be > 0."};
const yerror::ErrorDef ErrMaxStatementLenExceeded{
    "yx/y42/query/tideql.MaxStatementLenExceeded", yerror::NoRetry,
    "{1:}{2:} [{3}]Maximum length of statements is {4}; found {5}."};
const yerror::ErrorDef ErrNoStatementFound{"yx/y42/query/tideql.NoStatementFound", yerror::NoRetry,
                                           "{1:}{2:} [{3}]No statement found."};
const yerror::ErrorDef ErrOffsetMustBeGe0{"yx/y42/query/tideql.OffsetMustBeGe0", yerror::NoRetry,
                                          "{1:}{2:} [{3}]Offset must be >= 0."};
const yerror::ErrorDef ErrScanError{"yx/y42/query/tideql.ScanError", yerror::NoRetry,
                                    "{1:}{2:} [{3}]Scan error: {4}."};
const yerror::ErrorDef ErrTableCantAccess{
    "yx/y42/query/tideql.TableCantAccess", yerror::NoRetry,
    "{1:}{2:} [{3}]Table {4} does not exist (or cannot be accessed): {5}."};
const yerror::ErrorDef ErrUnexpected{"yx/y42/query/tideql.Unexpected", yerror::NoRetry,
                                     "{1:}{2:} [{3}]Unexpected: {4}."};
const yerror::ErrorDef ErrUnexpectedEndOfStatement{"yx/y42/query/tideql.UnexpectedEndOfStatement",
                                                   yerror::NoRetry,
                                                   "{1:}{2:} [{3}]Unexpected end of statement."};
const yerror::ErrorDef ErrUnknownIdentifier{"yx/y42/query/tideql.UnknownIdentifier",
                                            yerror::NoRetry,
                                            "{1:}{2:} [{3}]Unknown identifier: {4}."};
const yerror::ErrorDef ErrInvalidEscapeChar{"yx/y42/query/tideql.InvalidEscapeChar",
                                            yerror::NoRetry,
                                            "{1:}{2:} [{3}]'{4}' is not a valid escape character."};
const yerror::ErrorDef ErrDidYouMeanLowercaseK{"yx/y42/query/tideql.DidYouMeanLowercaseK",
                                               yerror::NoRetry, "{1:}{2:} [{3}]Did you mean: 'k'?"};
const yerror::ErrorDef ErrDidYouMeanLowercaseV{"yx/y42/query/tideql.DidYouMeanLowercaseV",
                                               yerror::NoRetry, "{1:}{2:} [{3}]Did you mean: 'v'?"};
const yerror::ErrorDef ErrDidYouMeanFunction{"yx/y42/query/tideql.DidYouMeanFunction",
                                             yerror::NoRetry, "{1:}{2:} [{3}]Did you mean: '{4}'?"};
const yerror::ErrorDef ErrNotEnoughParamValuesSpecified{
    "yx/y42/query/tideql.NotEnoughParamValuesSpecified", yerror::NoRetry,
    "{1:}{2:} [{3}]Not enough parameter values specified."};
const yerror::ErrorDef ErrTooManyParamValuesSpecified{
    "yx/y42/query/tideql.TooManyParamValuesSpecified", yerror::NoRetry,
    "{1:}{2:} [{3}]Too many parameter values specified."};
const yerror::ErrorDef ErrPreparedStatementNotFound{"yx/y42/query/tideql.PreparedStatementNotFound",
                                                    yerror::NoRetry,
                                                    "{1:}{2:} [0]Prepared statement not found."};
const yerror::ErrorDef ErrIndexKindNotSupported{
    "yx/y42/query/tideql.IndexKindNotSupported", yerror::NoRetry,
    "{1:}{2:} [{3}]Index kind {4} of field {5} on table {6} not supported."};
const yerror::ErrorDef ErrInvalidIndexField{
    "yx/y42/query/tideql.InvalidIndexField", yerror::NoRetry,
    "{1:}{2:} [{3}]Invalid index field {4} returned by table {5}."};
const yerror::ErrorDef ErrNotWritable{
    "yx/y42/query/tideql.NotWritable", yerror::NoRetry,
    "{1:}{2:} [0]Can't write to table {3} (not supported on batch/connection)."};
const yerror::ErrorDef ErrOperationNotSupported{"yx/y42/query/tideql.OperationNotSupported",
                                                yerror::NoRetry, "{1:}{2:} [0]{3} not supported."};

// The registration order is part of the catalogue's history.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yom::Init();
    yerror::RegisterAll({&ErrBadFieldInWhere,
                         &ErrBoolInvalidExpression,
                         &ErrCheckOfUnknownStatementType,
                         &ErrCouldNotConvert,
                         &ErrDotNotationDisallowedForKey,
                         &ErrExecOfUnknownStatementType,
                         &ErrExpected,
                         &ErrExpectedFrom,
                         &ErrExpectedIdentifier,
                         &ErrExpectedOperand,
                         &ErrExpectedOperator,
                         &ErrFunctionArgCount,
                         &ErrFunctionAtLeastArgCount,
                         &ErrFunctionTypeInvalidArg,
                         &ErrFunctionLenInvalidArg,
                         &ErrFunctionArgBad,
                         &ErrFunctionNotFound,
                         &ErrArgMustBeField,
                         &ErrBigIntConversionError,
                         &ErrBigRatConversionError,
                         &ErrBoolConversionError,
                         &ErrComplexConversionError,
                         &ErrUintConversionError,
                         &ErrTimeConversionError,
                         &ErrLocationConversionError,
                         &ErrStringConversionError,
                         &ErrFloatConversionError,
                         &ErrIntConversionError,
                         &ErrIsIsNotRequireLhsValue,
                         &ErrIsIsNotRequireRhsNil,
                         &ErrInvalidLikePattern,
                         &ErrInvalidSelectField,
                         &ErrKeyExpressionLiteral,
                         &ErrKeyValueStreamError,
                         &ErrLikeExpressionsRequireRhsString,
                         &ErrLimitMustBeGt0,
                         &ErrMaxStatementLenExceeded,
                         &ErrNoStatementFound,
                         &ErrOffsetMustBeGe0,
                         &ErrScanError,
                         &ErrTableCantAccess,
                         &ErrUnexpected,
                         &ErrUnexpectedEndOfStatement,
                         &ErrUnknownIdentifier,
                         &ErrInvalidEscapeChar,
                         &ErrDidYouMeanLowercaseK,
                         &ErrDidYouMeanLowercaseV,
                         &ErrDidYouMeanFunction,
                         &ErrNotEnoughParamValuesSpecified,
                         &ErrTooManyParamValuesSpecified,
                         &ErrPreparedStatementNotFound,
                         &ErrIndexKindNotSupported,
                         &ErrInvalidIndexField,
                         &ErrNotWritable,
                         &ErrOperationNotSupported});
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
