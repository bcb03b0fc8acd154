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
extern const yerror::ErrorDef<int64_t> ErrBadFieldInWhere;
// The template list must be the same as in errors.cc. That file includes this header, so a
// difference is a compile error there and not a silent mismatch at run time.
extern const yerror::ErrorDef<int64_t> ErrBoolInvalidExpression;
// Takes only the offset; the execution counterpart below also takes the name of the statement
// type.
extern const yerror::ErrorDef<int64_t> ErrCheckOfUnknownStatementType;
// The two strings are the source and then the target of the conversion.
extern const yerror::ErrorDef<int64_t, std::string, std::string> ErrCouldNotConvert;
extern const yerror::ErrorDef<int64_t> ErrDotNotationDisallowedForKey;
extern const yerror::ErrorDef<int64_t, std::string> ErrExecOfUnknownStatementType;
// The string is the token that was wanted. In the four declarations after this one it is the token
// that was found.
extern const yerror::ErrorDef<int64_t, std::string> ErrExpected;
extern const yerror::ErrorDef<int64_t, std::string> ErrExpectedFrom;
extern const yerror::ErrorDef<int64_t, std::string> ErrExpectedIdentifier;
extern const yerror::ErrorDef<int64_t, std::string> ErrExpectedOperand;
extern const yerror::ErrorDef<int64_t, std::string> ErrExpectedOperator;
// After the function name come two counts, expected and then found. The next declaration has the
// same types, but its first count is a minimum.
extern const yerror::ErrorDef<int64_t, std::string, int64_t, int64_t> ErrFunctionArgCount;
extern const yerror::ErrorDef<int64_t, std::string, int64_t, int64_t> ErrFunctionAtLeastArgCount;
extern const yerror::ErrorDef<int64_t> ErrFunctionTypeInvalidArg;
extern const yerror::ErrorDef<int64_t> ErrFunctionLenInvalidArg;
extern const yerror::ErrorDef<int64_t, std::string, std::string> ErrFunctionArgBad;
extern const yerror::ErrorDef<int64_t, std::string> ErrFunctionNotFound;
extern const yerror::ErrorDef<int64_t> ErrArgMustBeField;
// The second parameter is the cause as a base::Error, not as text. The conversion errors below
// follow this form, with ComplexConversionError as the exception.
extern const yerror::ErrorDef<int64_t, base::Error> ErrBigIntConversionError;
extern const yerror::ErrorDef<int64_t, base::Error> ErrBigRatConversionError;
extern const yerror::ErrorDef<int64_t, base::Error> ErrBoolConversionError;
// The one declaration that uses AnyParams. Its ID can be compared like the others even though
// there is no constructor for it.
extern const yerror::ErrorDef<yerror::AnyParams> ErrComplexConversionError;
extern const yerror::ErrorDef<int64_t, base::Error> ErrUintConversionError;
extern const yerror::ErrorDef<int64_t, base::Error> ErrTimeConversionError;
extern const yerror::ErrorDef<int64_t, base::Error> ErrLocationConversionError;
extern const yerror::ErrorDef<int64_t, base::Error> ErrStringConversionError;
extern const yerror::ErrorDef<int64_t, base::Error> ErrFloatConversionError;
extern const yerror::ErrorDef<int64_t, base::Error> ErrIntConversionError;
extern const yerror::ErrorDef<int64_t> ErrIsIsNotRequireLhsValue;
extern const yerror::ErrorDef<int64_t> ErrIsIsNotRequireRhsNil;
// Outside the conversion errors, this one, KeyValueStreamError, ScanError and TableCantAccess also
// carry a cause; in each of them it is the last parameter.
extern const yerror::ErrorDef<int64_t, base::Error> ErrInvalidLikePattern;
extern const yerror::ErrorDef<int64_t> ErrInvalidSelectField;
extern const yerror::ErrorDef<int64_t> ErrKeyExpressionLiteral;
extern const yerror::ErrorDef<int64_t, base::Error> ErrKeyValueStreamError;
extern const yerror::ErrorDef<int64_t> ErrLikeExpressionsRequireRhsString;
extern const yerror::ErrorDef<int64_t> ErrLimitMustBeGt0;
// All three parameters have the same type: the offset, the maximum length, then the length found.
extern const yerror::ErrorDef<int64_t, int64_t, int64_t> ErrMaxStatementLenExceeded;
extern const yerror::ErrorDef<int64_t> ErrNoStatementFound;
extern const yerror::ErrorDef<int64_t> ErrOffsetMustBeGe0;
extern const yerror::ErrorDef<int64_t, base::Error> ErrScanError;
extern const yerror::ErrorDef<int64_t, std::string, base::Error> ErrTableCantAccess;
extern const yerror::ErrorDef<int64_t, std::string> ErrUnexpected;
extern const yerror::ErrorDef<int64_t> ErrUnexpectedEndOfStatement;
extern const yerror::ErrorDef<int64_t, std::string> ErrUnknownIdentifier;
// Not the same error as pattern::ErrIllegalEscapeChar, which has its own ID and no statement
// offset. Code that tests IDs has to compare against the one it means.
extern const yerror::ErrorDef<int64_t, std::string> ErrInvalidEscapeChar;
extern const yerror::ErrorDef<int64_t> ErrDidYouMeanLowercaseK;
extern const yerror::ErrorDef<int64_t> ErrDidYouMeanLowercaseV;
extern const yerror::ErrorDef<int64_t, std::string> ErrDidYouMeanFunction;
extern const yerror::ErrorDef<int64_t> ErrNotEnoughParamValuesSpecified;
extern const yerror::ErrorDef<int64_t> ErrTooManyParamValuesSpecified;
// The empty list means that the context's names are the only parameters.
extern const yerror::ErrorDef<> ErrPreparedStatementNotFound;
// The three strings are the index kind, the field and the table, in that order.
extern const yerror::ErrorDef<int64_t, std::string, std::string, std::string>
    ErrIndexKindNotSupported;
extern const yerror::ErrorDef<int64_t, std::string, std::string> ErrInvalidIndexField;
// The single string is the table name. With no offset before it, it is parameter 3, as is the
// operation in the next declaration.
extern const yerror::ErrorDef<std::string> ErrNotWritable;
extern const yerror::ErrorDef<std::string> ErrOperationNotSupported;

// Constructors: the context, then the parameters in the order of the format.
// ComplexConversionError has none: nothing raises it.
inline base::Error NewErrBadFieldInWhere(const context::Ptr& ctx, int64_t off) {
  // Like the other constructors here, this one only forwards to New on its definition. Nothing is
  // checked on the way: a negative offset, or one beyond the end of the statement, goes into the
  // error as given.
  return ErrBadFieldInWhere.New(ctx, off);
}
inline base::Error NewErrBoolInvalidExpression(const context::Ptr& ctx, int64_t off) {
  return ErrBoolInvalidExpression.New(ctx, off);
}
inline base::Error NewErrCheckOfUnknownStatementType(const context::Ptr& ctx, int64_t off) {
  return ErrCheckOfUnknownStatementType.New(ctx, off);
}
// Both texts are string_view, so a call with from and to exchanged still compiles and merely reads
// the wrong way round.
inline base::Error NewErrCouldNotConvert(const context::Ptr& ctx, int64_t off,
                                         std::string_view from, std::string_view to) {
  return ErrCouldNotConvert.New(ctx, off, from, to);
}
inline base::Error NewErrDotNotationDisallowedForKey(const context::Ptr& ctx, int64_t off) {
  return ErrDotNotationDisallowedForKey.New(ctx, off);
}
// The name goes to the end of the message: "Foo" gives "Cannot execute unknown statement type:
// Foo." As with every string_view argument here, it must not be built from a null char pointer,
// which is undefined behaviour.
inline base::Error NewErrExecOfUnknownStatementType(const context::Ptr& ctx, int64_t off,
                                                    std::string_view statementType) {
  return ErrExecOfUnknownStatementType.New(ctx, off, statementType);
}
// Pass the wanted token without quotes, since the format puts quotes around it and a quoted token
// would show two pairs.
inline base::Error NewErrExpected(const context::Ptr& ctx, int64_t off, std::string_view expected) {
  return ErrExpected.New(ctx, off, expected);
}
// Pass what stood in place of 'from', not the word itself. For offset 9 and "where" the message
// ends "[9]Expected 'from', found where."
inline base::Error NewErrExpectedFrom(const context::Ptr& ctx, int64_t off,
                                      std::string_view found) {
  return ErrExpectedFrom.New(ctx, off, found);
}
inline base::Error NewErrExpectedIdentifier(const context::Ptr& ctx, int64_t off,
                                            std::string_view found) {
  return ErrExpectedIdentifier.New(ctx, off, found);
}
inline base::Error NewErrExpectedOperand(const context::Ptr& ctx, int64_t off,
                                         std::string_view found) {
  return ErrExpectedOperand.New(ctx, off, found);
}
inline base::Error NewErrExpectedOperator(const context::Ptr& ctx, int64_t off,
                                          std::string_view found) {
  return ErrExpectedOperator.New(ctx, off, found);
}
// The counts stand next to each other with the same type, so an exchanged pair compiles. A call
// with ("Len", 1, 2) says that one argument was expected and two were given.
inline base::Error NewErrFunctionArgCount(const context::Ptr& ctx, int64_t off,
                                          std::string_view name, int64_t expected, int64_t found) {
  return ErrFunctionArgCount.New(ctx, off, name, expected, found);
}
// Here expected is the smallest accepted count. With 2 and 1 the message says "expects at least 2
// args, found: 1."
inline base::Error NewErrFunctionAtLeastArgCount(const context::Ptr& ctx, int64_t off,
                                                 std::string_view name, int64_t expected,
                                                 int64_t found) {
  return ErrFunctionAtLeastArgCount.New(ctx, off, name, expected, found);
}
// Takes no function name because the format already contains 'Type()'; the Len constructor below
// works the same way. An error for a further function would need its own definition.
inline base::Error NewErrFunctionTypeInvalidArg(const context::Ptr& ctx, int64_t off) {
  return ErrFunctionTypeInvalidArg.New(ctx, off);
}
inline base::Error NewErrFunctionLenInvalidArg(const context::Ptr& ctx, int64_t off) {
  return ErrFunctionLenInvalidArg.New(ctx, off);
}
// The function comes first and its argument second: ("Len", "v.a") gives "Function 'Len' arg 'v.a'
// could not be resolved."
inline base::Error NewErrFunctionArgBad(const context::Ptr& ctx, int64_t off,
                                        std::string_view funcName, std::string_view argName) {
  return ErrFunctionArgBad.New(ctx, off, funcName, argName);
}
inline base::Error NewErrFunctionNotFound(const context::Ptr& ctx, int64_t off,
                                          std::string_view name) {
  return ErrFunctionNotFound.New(ctx, off, name);
}
inline base::Error NewErrArgMustBeField(const context::Ptr& ctx, int64_t off) {
  return ErrArgMustBeField.New(ctx, off);
}
// The cause is handed to New as an error, without being turned into text first. The caller adds
// only the place in the statement. The other constructors that take err do the same.
inline base::Error NewErrBigIntConversionError(const context::Ptr& ctx, int64_t off,
                                               const base::Error& err) {
  return ErrBigIntConversionError.New(ctx, off, err);
}
inline base::Error NewErrBigRatConversionError(const context::Ptr& ctx, int64_t off,
                                               const base::Error& err) {
  return ErrBigRatConversionError.New(ctx, off, err);
}
inline base::Error NewErrBoolConversionError(const context::Ptr& ctx, int64_t off,
                                             const base::Error& err) {
  return ErrBoolConversionError.New(ctx, off, err);
}
inline base::Error NewErrUintConversionError(const context::Ptr& ctx, int64_t off,
                                             const base::Error& err) {
  return ErrUintConversionError.New(ctx, off, err);
}
inline base::Error NewErrTimeConversionError(const context::Ptr& ctx, int64_t off,
                                             const base::Error& err) {
  return ErrTimeConversionError.New(ctx, off, err);
}
inline base::Error NewErrLocationConversionError(const context::Ptr& ctx, int64_t off,
                                                 const base::Error& err) {
  return ErrLocationConversionError.New(ctx, off, err);
}
inline base::Error NewErrStringConversionError(const context::Ptr& ctx, int64_t off,
                                               const base::Error& err) {
  return ErrStringConversionError.New(ctx, off, err);
}
inline base::Error NewErrFloatConversionError(const context::Ptr& ctx, int64_t off,
                                              const base::Error& err) {
  return ErrFloatConversionError.New(ctx, off, err);
}
inline base::Error NewErrIntConversionError(const context::Ptr& ctx, int64_t off,
                                            const base::Error& err) {
  return ErrIntConversionError.New(ctx, off, err);
}
// Lhs and Rhs name the side of 'is' that breaks the rule. The two constructors have identical
// signatures, so only the name shows which side is reported.
inline base::Error NewErrIsIsNotRequireLhsValue(const context::Ptr& ctx, int64_t off) {
  return ErrIsIsNotRequireLhsValue.New(ctx, off);
}
inline base::Error NewErrIsIsNotRequireRhsNil(const context::Ptr& ctx, int64_t off) {
  return ErrIsIsNotRequireRhsNil.New(ctx, off);
}
// For the cause of a refused pattern. An error such as pattern's InvalidEscape has no place for a
// statement offset, so wrapping it here is what ties it to a position in the query.
inline base::Error NewErrInvalidLikePattern(const context::Ptr& ctx, int64_t off,
                                            const base::Error& err) {
  return ErrInvalidLikePattern.New(ctx, off, err);
}
inline base::Error NewErrInvalidSelectField(const context::Ptr& ctx, int64_t off) {
  return ErrInvalidSelectField.New(ctx, off);
}
inline base::Error NewErrKeyExpressionLiteral(const context::Ptr& ctx, int64_t off) {
  return ErrKeyExpressionLiteral.New(ctx, off);
}
inline base::Error NewErrKeyValueStreamError(const context::Ptr& ctx, int64_t off,
                                             const base::Error& err) {
  return ErrKeyValueStreamError.New(ctx, off, err);
}
// Takes no cause: the operand has the wrong type, so there is no pattern whose parsing could have
// failed.
inline base::Error NewErrLikeExpressionsRequireRhsString(const context::Ptr& ctx, int64_t off) {
  return ErrLikeExpressionsRequireRhsString.New(ctx, off);
}
// For values below 1, zero included. OffsetMustBeGe0 has the same signature but is for values
// below 0, so the two must not be exchanged at the boundary.
inline base::Error NewErrLimitMustBeGt0(const context::Ptr& ctx, int64_t off) {
  return ErrLimitMustBeGt0.New(ctx, off);
}
// Three int64_t values follow the context, so any exchange among them compiles. With off 100, max
// 100 and found 120 the message reads "[100]Maximum length of statements is 100; found 120."
inline base::Error NewErrMaxStatementLenExceeded(const context::Ptr& ctx, int64_t off, int64_t max,
                                                 int64_t found) {
  return ErrMaxStatementLenExceeded.New(ctx, off, max, found);
}
inline base::Error NewErrNoStatementFound(const context::Ptr& ctx, int64_t off) {
  return ErrNoStatementFound.New(ctx, off);
}
inline base::Error NewErrOffsetMustBeGe0(const context::Ptr& ctx, int64_t off) {
  return ErrOffsetMustBeGe0.New(ctx, off);
}
inline base::Error NewErrScanError(const context::Ptr& ctx, int64_t off, const base::Error& err) {
  return ErrScanError.New(ctx, off, err);
}
// The table name is shown without quotes, and the cause follows it after a colon.
inline base::Error NewErrTableCantAccess(const context::Ptr& ctx, int64_t off,
                                         std::string_view table, const base::Error& err) {
  return ErrTableCantAccess.New(ctx, off, table, err);
}
inline base::Error NewErrUnexpected(const context::Ptr& ctx, int64_t off, std::string_view found) {
  return ErrUnexpected.New(ctx, off, found);
}
inline base::Error NewErrUnexpectedEndOfStatement(const context::Ptr& ctx, int64_t off) {
  return ErrUnexpectedEndOfStatement.New(ctx, off);
}
inline base::Error NewErrUnknownIdentifier(const context::Ptr& ctx, int64_t off,
                                           std::string_view found) {
  return ErrUnknownIdentifier.New(ctx, off, found);
}
// The character is passed as text, while pattern::ParseWithEscapeChar takes a char32_t. A caller
// that holds the code point has to encode it first. The format adds the quotes.
inline base::Error NewErrInvalidEscapeChar(const context::Ptr& ctx, int64_t off,
                                           std::string_view escChar) {
  return ErrInvalidEscapeChar.New(ctx, off, escChar);
}
inline base::Error NewErrDidYouMeanLowercaseK(const context::Ptr& ctx, int64_t off) {
  return ErrDidYouMeanLowercaseK.New(ctx, off);
}
inline base::Error NewErrDidYouMeanLowercaseV(const context::Ptr& ctx, int64_t off) {
  return ErrDidYouMeanLowercaseV.New(ctx, off);
}
// Takes the name to suggest, not the one that was found in the statement. For "Len" the message
// ends "Did you mean: 'Len'?"
inline base::Error NewErrDidYouMeanFunction(const context::Ptr& ctx, int64_t off,
                                            std::string_view correctName) {
  return ErrDidYouMeanFunction.New(ctx, off, correctName);
}
// Reports too few values and the next constructor too many. Neither carries the counts, so the
// message cannot say how many were expected.
inline base::Error NewErrNotEnoughParamValuesSpecified(const context::Ptr& ctx, int64_t off) {
  return ErrNotEnoughParamValuesSpecified.New(ctx, off);
}
inline base::Error NewErrTooManyParamValuesSpecified(const context::Ptr& ctx, int64_t off) {
  return ErrTooManyParamValuesSpecified.New(ctx, off);
}
// Has no offset argument; the message shows a fixed "[0]".
inline base::Error NewErrPreparedStatementNotFound(const context::Ptr& ctx) {
  return ErrPreparedStatementNotFound.New(ctx);
}
// Three string_view arguments in a row, so their order is not checked by the compiler: ("a", "b",
// "c") reads "Index kind a of field b on table c not supported."
inline base::Error NewErrIndexKindNotSupported(const context::Ptr& ctx, int64_t off,
                                               std::string_view kind, std::string_view fieldName,
                                               std::string_view table) {
  return ErrIndexKindNotSupported.New(ctx, off, kind, fieldName, table);
}
// The field precedes the table, as in the constructor above, but there is no kind in front of
// them.
inline base::Error NewErrInvalidIndexField(const context::Ptr& ctx, int64_t off,
                                           std::string_view fieldName, std::string_view table) {
  return ErrInvalidIndexField.New(ctx, off, fieldName, table);
}
// An offset passed before the table name does not compile, which guards against treating this
// constructor like those that report a place.
inline base::Error NewErrNotWritable(const context::Ptr& ctx, std::string_view table) {
  return ErrNotWritable.New(ctx, table);
}
// The operation starts the sentence and is shown without quotes, so it should be a noun or phrase
// that reads well before "not supported."
inline base::Error NewErrOperationNotSupported(const context::Ptr& ctx,
                                               std::string_view operation) {
  return ErrOperationNotSupported.New(ctx, operation);
}

// Registers the 55 identifiers with their English formats, once per process
// (later calls do nothing). Thread-safe.
void Init();

}  // namespace y42::query::tideql

#endif  // Y42_QUERY_TIDEQL_ERRORS_H_
