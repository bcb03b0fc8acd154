/*
 * Defines the errors of the query language and registers them with the error catalogue. Each
 * definition joins a name to the package, a no-retry action and an English format; apart from
 * ComplexConversionError, the template types line up with the placeholders from {3} on, because
 * {1:} and {2:} are filled from the context. The NewErr functions in errors.h fill in these
 * definitions, and Init registers them as one batch once yerror::Init and yom::Init have run. A
 * new error therefore needs matching entries in three places: the extern declaration, the
 * definition and the list in Init.
 */
#include "y42/query/tideql/errors.h"

#include <mutex>
#include <string>

#include "y42/yom/init.h"

namespace y42::query::tideql {
// Forms the part of each ID before the dot, as in "yx/y42/query/tideql.BadFieldInWhere", so a
// change here changes the ID of every error below.
constexpr yerror::Package kPkg{"yx/y42/query/tideql"};
// A const at namespace scope is private to its source file by default. The extern declarations in
// errors.h give this and the following definitions external linkage, so that include has to stay
// above them.
const yerror::ErrorDef<int64_t> ErrBadFieldInWhere{
    kPkg, "BadFieldInWhere", yerror::NoRetry,
    "{1:}{2:} [{3}]Where field must be 'k' or 'v[{.<ident>}...]'."};
const yerror::ErrorDef<int64_t> ErrBoolInvalidExpression{
    kPkg, "BoolInvalidExpression", yerror::NoRetry,
    "{1:}{2:} [{3}]Boolean operands may only be used in equals and not equals expressions."};
// Carries the offset alone, whereas ExecOfUnknownStatementType also names the type. The separate
// IDs let a caller tell a failed semantic check from a failed execution.
const yerror::ErrorDef<int64_t> ErrCheckOfUnknownStatementType{
    kPkg, "CheckOfUnknownStatementType", yerror::NoRetry,
    "{1:}{2:} [{3}]Cannot semantically check unknown statement type."};
// {4} is the source and {5} the target: "abc" and "int" read "Could not convert abc to int."
const yerror::ErrorDef<int64_t, std::string, std::string> ErrCouldNotConvert{
    kPkg, "CouldNotConvert", yerror::NoRetry, "{1:}{2:} [{3}]Could not convert {4} to {5}."};
// Concerns a dotted path on 'k'. The form 'v[{.<ident>}...]' quoted by BadFieldInWhere allows such
// a path on the value only, as in 'v.a.b'.
const yerror::ErrorDef<int64_t> ErrDotNotationDisallowedForKey{
    kPkg, "DotNotationDisallowedForKey", yerror::NoRetry,
    "{1:}{2:} [{3}]Dot notation may not be used on a key field."};
const yerror::ErrorDef<int64_t, std::string> ErrExecOfUnknownStatementType{
    kPkg, "ExecOfUnknownStatementType", yerror::NoRetry,
    "{1:}{2:} [{3}]Cannot execute unknown statement type: {4}."};
// The format supplies the quotes, so the parameter is the bare token: "by" at offset 12 gives
// "[12]Expected 'by'."
const yerror::ErrorDef<int64_t, std::string> ErrExpected{kPkg, "Expected", yerror::NoRetry,
                                                         "{1:}{2:} [{3}]Expected '{4}'."};
// The wanted word is fixed text here and {4} is what stood in its place, the reverse of Expected.
// The found token is shown without quotes.
const yerror::ErrorDef<int64_t, std::string> ErrExpectedFrom{
    kPkg, "ExpectedFrom", yerror::NoRetry, "{1:}{2:} [{3}]Expected 'from', found {4}."};
const yerror::ErrorDef<int64_t, std::string> ErrExpectedIdentifier{
    kPkg, "ExpectedIdentifier", yerror::NoRetry, "{1:}{2:} [{3}]Expected identifier, found {4}."};
const yerror::ErrorDef<int64_t, std::string> ErrExpectedOperand{
    kPkg, "ExpectedOperand", yerror::NoRetry, "{1:}{2:} [{3}]Expected operand, found {4}."};
const yerror::ErrorDef<int64_t, std::string> ErrExpectedOperator{
    kPkg, "ExpectedOperator", yerror::NoRetry, "{1:}{2:} [{3}]Expected operator, found {4}."};
// {5} is the expected count and {6} the actual one: offset 7, "Len", 1 and 2 give "[7]Function
// 'Len' expects 1 args, found: 2."
const yerror::ErrorDef<int64_t, std::string, int64_t, int64_t> ErrFunctionArgCount{
    kPkg, "FunctionArgCount", yerror::NoRetry,
    "{1:}{2:} [{3}]Function '{4}' expects {5} args, found: {6}."};
// Here {5} is a lower bound, not an exact count, for functions that take a variable number of
// arguments.
const yerror::ErrorDef<int64_t, std::string, int64_t, int64_t> ErrFunctionAtLeastArgCount{
    kPkg, "FunctionAtLeastArgCount", yerror::NoRetry,
    "{1:}{2:} [{3}]Function '{4}' expects at least {5} args, found: {6}."};
const yerror::ErrorDef<int64_t> ErrFunctionTypeInvalidArg{
    kPkg, "FunctionTypeInvalidArg", yerror::NoRetry,
    "{1:}{2:} [{3}]Function 'Type()' cannot get type of argument -- expecting object."};
// The accepted kinds are spelled out in the text, so the text has to change whenever the set that
// the function accepts does.
const yerror::ErrorDef<int64_t> ErrFunctionLenInvalidArg{
    kPkg, "FunctionLenInvalidArg", yerror::NoRetry,
    "{1:}{2:} [{3}]Function 'Len()' expects array, list, set, map, string or nil."};
// {4} is the function and {5} the argument. Both are strings, so the compiler does not notice if
// the two placeholders are exchanged.
const yerror::ErrorDef<int64_t, std::string, std::string> ErrFunctionArgBad{
    kPkg, "FunctionArgBad", yerror::NoRetry,
    "{1:}{2:} [{3}]Function '{4}' arg '{5}' could not be resolved."};
const yerror::ErrorDef<int64_t, std::string> ErrFunctionNotFound{
    kPkg, "FunctionNotFound", yerror::NoRetry, "{1:}{2:} [{3}]Function '{4}' not found."};
const yerror::ErrorDef<int64_t> ErrArgMustBeField{
    kPkg, "ArgMustBeField", yerror::NoRetry,
    "{1:}{2:} [{3}]Argument must be a value field (i.e., must begin with 'v')."};
// The cause is a parameter of type base::Error and its text fills {4}. The format adds a full stop
// of its own after that text. The conversion errors that follow have the same shape, except
// ComplexConversionError.
const yerror::ErrorDef<int64_t, base::Error> ErrBigIntConversionError{
    kPkg, "BigIntConversionError", yerror::NoRetry, "{1:}{2:} [{3}]Can't convert to BigInt: {4}."};
const yerror::ErrorDef<int64_t, base::Error> ErrBigRatConversionError{
    kPkg, "BigRatConversionError", yerror::NoRetry, "{1:}{2:} [{3}]Can't convert to BigRat: {4}."};
const yerror::ErrorDef<int64_t, base::Error> ErrBoolConversionError{
    kPkg, "BoolConversionError", yerror::NoRetry, "{1:}{2:} [{3}]Can't convert to Bool: {4}."};
// Declared with AnyParams, so the template list does not spell out the offset and cause that {3}
// and {4} refer to. Its entry in the Init list holds the place between the Bool and Uint errors;
// removing it would shift every later one.
const yerror::ErrorDef<yerror::AnyParams> ErrComplexConversionError{
    kPkg, "ComplexConversionError", yerror::NoRetry,
    "{1:}{2:} [{3}]Can't convert to Complex: {4}."};
const yerror::ErrorDef<int64_t, base::Error> ErrUintConversionError{
    kPkg, "UintConversionError", yerror::NoRetry, "{1:}{2:} [{3}]Can't convert to Uint: {4}."};
const yerror::ErrorDef<int64_t, base::Error> ErrTimeConversionError{
    kPkg, "TimeConversionError", yerror::NoRetry, "{1:}{2:} [{3}]Can't convert to time: {4}."};
const yerror::ErrorDef<int64_t, base::Error> ErrLocationConversionError{
    kPkg, "LocationConversionError", yerror::NoRetry,
    "{1:}{2:} [{3}]Can't convert to location: {4}."};
const yerror::ErrorDef<int64_t, base::Error> ErrStringConversionError{
    kPkg, "StringConversionError", yerror::NoRetry, "{1:}{2:} [{3}]Can't convert to string: {4}."};
const yerror::ErrorDef<int64_t, base::Error> ErrFloatConversionError{
    kPkg, "FloatConversionError", yerror::NoRetry, "{1:}{2:} [{3}]Can't convert to float: {4}."};
const yerror::ErrorDef<int64_t, base::Error> ErrIntConversionError{
    kPkg, "IntConversionError", yerror::NoRetry, "{1:}{2:} [{3}]Can't convert to int: {4}."};
// Covers the left side of 'is' and 'is not', and the next definition covers the right side. An
// expression such as 'v.a is nil' satisfies both.
const yerror::ErrorDef<int64_t> ErrIsIsNotRequireLhsValue{
    kPkg, "IsIsNotRequireLhsValue", yerror::NoRetry,
    "{1:}{2:} [{3}]'Is/is not' expressions require left operand to be a value operand."};
const yerror::ErrorDef<int64_t> ErrIsIsNotRequireRhsNil{
    kPkg, "IsIsNotRequireRhsNil", yerror::NoRetry,
    "{1:}{2:} [{3}]'Is/is not' expressions require right operand to be nil."};
// For a pattern that was refused, with the reason in {4}. A right operand that is no string
// literal at all has its own error, LikeExpressionsRequireRhsString.
const yerror::ErrorDef<int64_t, base::Error> ErrInvalidLikePattern{
    kPkg, "InvalidLikePattern", yerror::NoRetry, "{1:}{2:} [{3}]Invalid like pattern: {4}."};
const yerror::ErrorDef<int64_t> ErrInvalidSelectField{
    kPkg, "InvalidSelectField", yerror::NoRetry,
    "{1:}{2:} [{3}]Select field must be 'k' or 'v[{.<ident>}...]'."};
// A comparison of 'k' with the literal "a" meets this rule; one with the literal 1 does not.
const yerror::ErrorDef<int64_t> ErrKeyExpressionLiteral{
    kPkg, "KeyExpressionLiteral", yerror::NoRetry,
    "{1:}{2:} [{3}]Key (i.e., 'k') compares against literals must be string literal."};
const yerror::ErrorDef<int64_t, base::Error> ErrKeyValueStreamError{
    kPkg, "KeyValueStreamError", yerror::NoRetry, "{1:}{2:} [{3}]KeyValueStream error: {4}."};
const yerror::ErrorDef<int64_t> ErrLikeExpressionsRequireRhsString{
    kPkg, "LikeExpressionsRequireRhsString", yerror::NoRetry,
    "{1:}{2:} [{3}]Like expressions require right operand of type <string-literal>."};
// Zero is outside the range for a limit but inside it for an offset, which is why OffsetMustBeGe0
// has a different bound in its text.
const yerror::ErrorDef<int64_t> ErrLimitMustBeGt0{kPkg, "LimitMustBeGt0", yerror::NoRetry,
                                                  "{1:}{2:} [{3}]Limit must be > 0."};
// {4} is the maximum and {5} the actual length: 100 and 120 read "Maximum length of statements is
// 100; found 120."
const yerror::ErrorDef<int64_t, int64_t, int64_t> ErrMaxStatementLenExceeded{
    kPkg, "MaxStatementLenExceeded", yerror::NoRetry,
    "{1:}{2:} [{3}]Maximum length of statements is {4}; found {5}."};
const yerror::ErrorDef<int64_t> ErrNoStatementFound{kPkg, "NoStatementFound", yerror::NoRetry,
                                                    "{1:}{2:} [{3}]No statement found."};
const yerror::ErrorDef<int64_t> ErrOffsetMustBeGe0{kPkg, "OffsetMustBeGe0", yerror::NoRetry,
                                                   "{1:}{2:} [{3}]Offset must be >= 0."};
const yerror::ErrorDef<int64_t, base::Error> ErrScanError{kPkg, "ScanError", yerror::NoRetry,
                                                          "{1:}{2:} [{3}]Scan error: {4}."};
// One ID stands for both a missing table and one that cannot be reached, so the detail is left to
// the cause in {5}.
const yerror::ErrorDef<int64_t, std::string, base::Error> ErrTableCantAccess{
    kPkg, "TableCantAccess", yerror::NoRetry,
    "{1:}{2:} [{3}]Table {4} does not exist (or cannot be accessed): {5}."};
const yerror::ErrorDef<int64_t, std::string> ErrUnexpected{kPkg, "Unexpected", yerror::NoRetry,
                                                           "{1:}{2:} [{3}]Unexpected: {4}."};
const yerror::ErrorDef<int64_t> ErrUnexpectedEndOfStatement{
    kPkg, "UnexpectedEndOfStatement", yerror::NoRetry,
    "{1:}{2:} [{3}]Unexpected end of statement."};
const yerror::ErrorDef<int64_t, std::string> ErrUnknownIdentifier{
    kPkg, "UnknownIdentifier", yerror::NoRetry, "{1:}{2:} [{3}]Unknown identifier: {4}."};
const yerror::ErrorDef<int64_t, std::string> ErrInvalidEscapeChar{
    kPkg, "InvalidEscapeChar", yerror::NoRetry,
    "{1:}{2:} [{3}]'{4}' is not a valid escape character."};
// The suggestion is fixed text in this definition and the next one; DidYouMeanFunction takes its
// suggestion as {4} instead.
const yerror::ErrorDef<int64_t> ErrDidYouMeanLowercaseK{
    kPkg, "DidYouMeanLowercaseK", yerror::NoRetry, "{1:}{2:} [{3}]Did you mean: 'k'?"};
const yerror::ErrorDef<int64_t> ErrDidYouMeanLowercaseV{
    kPkg, "DidYouMeanLowercaseV", yerror::NoRetry, "{1:}{2:} [{3}]Did you mean: 'v'?"};
const yerror::ErrorDef<int64_t, std::string> ErrDidYouMeanFunction{
    kPkg, "DidYouMeanFunction", yerror::NoRetry, "{1:}{2:} [{3}]Did you mean: '{4}'?"};
const yerror::ErrorDef<int64_t> ErrNotEnoughParamValuesSpecified{
    kPkg, "NotEnoughParamValuesSpecified", yerror::NoRetry,
    "{1:}{2:} [{3}]Not enough parameter values specified."};
const yerror::ErrorDef<int64_t> ErrTooManyParamValuesSpecified{
    kPkg, "TooManyParamValuesSpecified", yerror::NoRetry,
    "{1:}{2:} [{3}]Too many parameter values specified."};
// The "[0]" is literal text, not a placeholder. It keeps the bracketed position in the message
// although there is no offset to report.
const yerror::ErrorDef<> ErrPreparedStatementNotFound{kPkg, "PreparedStatementNotFound",
                                                      yerror::NoRetry,
                                                      "{1:}{2:} [0]Prepared statement not found."};
// The order is kind {4}, field {5}, table {6}. InvalidIndexField has no kind, so there the field
// is {4} and the table {5}.
const yerror::ErrorDef<int64_t, std::string, std::string, std::string> ErrIndexKindNotSupported{
    kPkg, "IndexKindNotSupported", yerror::NoRetry,
    "{1:}{2:} [{3}]Index kind {4} of field {5} on table {6} not supported."};
const yerror::ErrorDef<int64_t, std::string, std::string> ErrInvalidIndexField{
    kPkg, "InvalidIndexField", yerror::NoRetry,
    "{1:}{2:} [{3}]Invalid index field {4} returned by table {5}."};
// Without an offset the table name becomes {3}. Adding an offset parameter later would shift the
// table to {4} and change what readers of the parameter list find.
const yerror::ErrorDef<std::string> ErrNotWritable{
    kPkg, "NotWritable", yerror::NoRetry,
    "{1:}{2:} [0]Can't write to table {3} (not supported on batch/connection)."};
// {3} opens the sentence, so the operation is worded to stand at its start: "Join" gives "[0]Join
// not supported."
const yerror::ErrorDef<std::string> ErrOperationNotSupported{
    kPkg, "OperationNotSupported", yerror::NoRetry, "{1:}{2:} [0]{3} not supported."};

// The registration order is part of the catalogue's history.
void Init() {
  // Concurrent callers wait until the first one has finished, so Init never returns with the list
  // half registered. If the body throws, the flag stays unset and the next call runs it again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Both calls run before RegisterAll, inside the same once block. Neither may lead back to this
    // Init, because entering call_once again on the same flag from within its own body deadlocks.
    yerror::Init();
    yom::Init();
    // The definitions have static storage, so these addresses stay valid after Init returns. The
    // compiler does not notice a definition that is left out of the list. An entry added at the
    // end leaves the positions of the earlier ones unchanged.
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

}  // namespace y42::query::tideql
