/*
 * Defines the error values of the YOM encoding package and hands them out for registration in
 * groups. Each definition joins the shared package tag, its own name as a string, a no-retry mark
 * and a message template; its template arguments give the types of the values that fill the
 * message. The definitions have static storage, so the pointers passed to RegisterAll stay valid
 * while the program runs. Defining an error does not register it: that happens when the group
 * function listing it is called, and each definition is listed in exactly one group.
 */
#include "y42/yom/errors.h"

namespace y42::yom {

// Being constexpr, the tag is ready before any definition below is initialized, whichever order
// other source files initialize in.
constexpr yerror::Package kPkg{"yx/y42/yom"};
const yerror::ErrorDef<> errInvalid{kPkg, "errInvalid", yerror::NoRetry,
                                    "{1:}{2:} yom: invalid encoding{:_}"};
// Numbered slots for the declared arguments start at {3}, so this int64_t limit fills {3}; a limit
// of 100 reads "message larger than 100 bytes".
const yerror::ErrorDef<int64_t> errMsgLen{kPkg, "errMsgLen", yerror::NoRetry,
                                          "{1:}{2:} yom: message larger than {3} bytes{:_}"};
// Eight bytes hold values up to 2^64-1; the limit is on the width of the scalar.
const yerror::ErrorDef<> errUintOverflow{kPkg, "errUintOverflow", yerror::NoRetry,
                                         "{1:}{2:} yom: scalar larger than 8 bytes{:_}"};
// AnyParams fixes no argument types here, and the template has no {3}, so arguments get no
// numbered place in the text.
const yerror::ErrorDef<yerror::AnyParams> errBadControlCode{
    kPkg, "errBadControlCode", yerror::NoRetry, "{1:}{2:} invalid control code{:_}"};
const yerror::ErrorDef<int> errBadVersionByte{kPkg, "errBadVersionByte", yerror::NoRetry,
                                              "{1:}{2:} bad version byte {3}"};
// The declared base::Error argument has no numbered slot in this template, unlike the int of
// errBadVersionByte.
const yerror::ErrorDef<base::Error> errEndedBeforeVersionByte{
    kPkg, "errEndedBeforeVersionByte", yerror::NoRetry,
    "{1:}{2:} ended before version byte received {:_}"};
const yerror::ErrorDef<> errDecodeZeroTypeID{kPkg, "errDecodeZeroTypeID", yerror::NoRetry,
                                             "{1:}{2:} yom: zero type id{:_}"};
const yerror::ErrorDef<> errIndexOutOfRange{kPkg, "errIndexOutOfRange", yerror::NoRetry,
                                            "{1:}{2:} yom: index out of range{:_}"};
const yerror::ErrorDef<int64_t> errLeftOverBytes{kPkg, "errLeftOverBytes", yerror::NoRetry,
                                                 "{1:}{2:} yom: {3} leftover bytes{:_}"};
const yerror::ErrorDef<int> errUnexpectedControlByte{
    kPkg, "errUnexpectedControlByte", yerror::NoRetry,
    "{1:}{2:} yom: unexpected control byte {3}{:_}"};
const yerror::ErrorDef<yerror::AnyParams> errDecodeValueUnhandledType{
    kPkg, "errDecodeValueUnhandledType", yerror::NoRetry,
    "{1:}{2:} yom: decodeValue unhandled type {3}{:_}"};
// Takes its type as a string, while errDecodeValueUnhandledType leaves the argument open; both
// print it at {3}.
const yerror::ErrorDef<std::string> errIgnoreValueUnhandledType{
    kPkg, "errIgnoreValueUnhandledType", yerror::NoRetry,
    "{1:}{2:} yom: ignoreValue unhandled type {3}{:_}"};
const yerror::ErrorDef<> errInvalidTypeIdIndex{
    kPkg, "errInvalidTypeIdIndex", yerror::NoRetry,
    "{1:}{2:} yom: value referenced invalid index into type id table {:_}"};
const yerror::ErrorDef<> errInvalidAnyIndex{
    kPkg, "errInvalidAnyIndex", yerror::NoRetry,
    "{1:}{2:} yom: value referenced invalid index into anyLen table {:_}"};
const yerror::ErrorDef<> errDumperClosed{kPkg, "errDumperClosed", yerror::NoRetry,
                                         "{1:}{2:} yom: Dumper closed{:_}"};
const yerror::ErrorDef<> errDumperFlushed{kPkg, "errDumperFlushed", yerror::NoRetry,
                                          "{1:}{2:} yom: Dumper flushed{:_}"};
// The label comes first and the type second: label C with enum type E gives "enum label C doesn't
// exist in type E enum{A;B}". Callers can match on the ID instead of this text, which varies with
// the arguments.
const yerror::ErrorDef<std::string, const ydl::Type*> errLabelNotInType{
    kPkg, "errLabelNotInType", yerror::NoRetry,
    "{1:}{2:} enum label {3} doesn't exist in type {4}{:_}"};
// The argument types are not spelled out, but order still matters: the unsupported thing fills {3}
// and the version {4}.
const yerror::ErrorDef<yerror::AnyParams> errUnsupportedInYOMVersion{
    kPkg, "errUnsupportedInYOMVersion", yerror::NoRetry,
    "{1:}{2:} {3} unsupported in yom version {4}{:_}"};
// The counterpart of errInvalidTypeIdIndex: that one reports an index outside the type id table,
// this one ids that were supplied but not used.
const yerror::ErrorDef<> errUnusedTypeIds{kPkg, "errUnusedTypeIds", yerror::NoRetry,
                                          "{1:}{2:} yom: some type ids unused during encode {:_}"};
const yerror::ErrorDef<> errUnusedAnys{kPkg, "errUnusedAnys", yerror::NoRetry,
                                       "{1:}{2:} yom: some anys unused during encode {:_}"};
// Both ids have the same type, so swapping them still compiles but garbles the message: the
// offending id goes first, the minimum second.
const yerror::ErrorDef<wireType, TypeId, TypeId> errTypeInvalid{
    kPkg, "errTypeInvalid", yerror::NoRetry,
    "{1:}{2:} yom: type {3} id {4} invalid, the min user type id is {5}{:_}"};
// The last argument is a base::Any, so the earlier definition can be passed whatever its kind.
const yerror::ErrorDef<wireType, TypeId, base::Any> errAlreadyDefined{
    kPkg, "errAlreadyDefined", yerror::NoRetry,
    "{1:}{2:} yom: type {3} id {4} already defined as {5}{:_}"};
const yerror::ErrorDef<TypeId> errUnknownType{kPkg, "errUnknownType", yerror::NoRetry,
                                              "{1:}{2:} yom: unknown type id {3}{:_}"};
const yerror::ErrorDef<wireType> errUnknownWireTypeDef{
    kPkg, "errUnknownWireTypeDef", yerror::NoRetry,
    "{1:}{2:} yom: unknown wire type definition {3}{:_}"};
const yerror::ErrorDef<> errStartNotCalled{kPkg, "errStartNotCalled", yerror::NoRetry,
                                           "{1:}{2:} yom: Start has not been called"};
const yerror::ErrorDef<> errEncodeTypeIdOverflow{kPkg, "errEncodeTypeIdOverflow", yerror::NoRetry,
                                                 "{1:}{2:} yom: encoder type id overflow{:_}"};
const yerror::ErrorDef<const ydl::Type*> errUnhandledType{
    kPkg, "errUnhandledType", yerror::NoRetry, "{1:}{2:} yom: encode unhandled type {3}{:_}"};

namespace internal {

// Groups the errors about malformed or unreadable input. A new definition has to be added to one
// of these lists by hand, since nothing ties the two together.
void RegisterWireErrors() {
  yerror::RegisterAll({&errInvalid, &errMsgLen, &errUintOverflow, &errBadControlCode,
                       &errBadVersionByte, &errEndedBeforeVersionByte, &errDecodeZeroTypeID,
                       &errIndexOutOfRange, &errLeftOverBytes, &errUnexpectedControlByte,
                       &errDecodeValueUnhandledType, &errIgnoreValueUnhandledType,
                       &errInvalidTypeIdIndex, &errInvalidAnyIndex});
}

void RegisterDumperErrors() { yerror::RegisterAll({&errDumperClosed, &errDumperFlushed}); }

void RegisterEncodeErrors() {
  yerror::RegisterAll(
      {&errLabelNotInType, &errUnsupportedInYOMVersion, &errUnusedTypeIds, &errUnusedAnys});
}

// Also holds errEncodeTypeIdOverflow and errUnhandledType, whose messages speak of encoding but
// which are not in the encode group.
void RegisterTypeErrors() {
  yerror::RegisterAll({&errTypeInvalid, &errAlreadyDefined, &errUnknownType, &errUnknownWireTypeDef,
                       &errStartNotCalled, &errEncodeTypeIdOverflow, &errUnhandledType});
}

}  // namespace internal
}  // namespace y42::yom
