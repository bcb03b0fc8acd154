#include "y42/yom/errors.h"

namespace y42::yom {

const yerror::ErrorDef errInvalid{"yx/y42/yom.errInvalid", yerror::NoRetry,
                                  "{1:}{2:} yom: invalid encoding{:_}"};
const yerror::ErrorDef errMsgLen{"yx/y42/yom.errMsgLen", yerror::NoRetry,
                                 "{1:}{2:} yom: message larger than {3} bytes{:_}"};
const yerror::ErrorDef errUintOverflow{"yx/y42/yom.errUintOverflow", yerror::NoRetry,
                                       "{1:}{2:} yom: scalar larger than 8 bytes{:_}"};
const yerror::ErrorDef errBadControlCode{"yx/y42/yom.errBadControlCode", yerror::NoRetry,
                                         "{1:}{2:} invalid control code{:_}"};
const yerror::ErrorDef errBadVersionByte{"yx/y42/yom.errBadVersionByte", yerror::NoRetry,
                                         "{1:}{2:} bad version byte {3}"};
const yerror::ErrorDef errEndedBeforeVersionByte{
    "yx/y42/yom.errEndedBeforeVersionByte", yerror::NoRetry,
    "{1:}{2:} ended before version byte received {:_}"};
const yerror::ErrorDef errDecodeZeroTypeID{"yx/y42/yom.errDecodeZeroTypeID", yerror::NoRetry,
                                           "{1:}{2:} yom: zero type id{:_}"};
const yerror::ErrorDef errIndexOutOfRange{"yx/y42/yom.errIndexOutOfRange", yerror::NoRetry,
                                          "{1:}{2:} yom: index out of range{:_}"};
const yerror::ErrorDef errLeftOverBytes{"yx/y42/yom.errLeftOverBytes", yerror::NoRetry,
                                        "{1:}{2:} yom: {3} leftover bytes{:_}"};
const yerror::ErrorDef errUnexpectedControlByte{"yx/y42/yom.errUnexpectedControlByte",
                                                yerror::NoRetry,
                                                "{1:}{2:} yom: unexpected control byte {3}{:_}"};
const yerror::ErrorDef errDecodeValueUnhandledType{
    "yx/y42/yom.errDecodeValueUnhandledType", yerror::NoRetry,
    "{1:}{2:} yom: decodeValue unhandled type {3}{:_}"};
const yerror::ErrorDef errIgnoreValueUnhandledType{
    "yx/y42/yom.errIgnoreValueUnhandledType", yerror::NoRetry,
    "{1:}{2:} yom: ignoreValue unhandled type {3}{:_}"};
const yerror::ErrorDef errInvalidTypeIdIndex{
    "yx/y42/yom.errInvalidTypeIdIndex", yerror::NoRetry,
    "{1:}{2:} yom: value referenced invalid index into type id table {:_}"};
const yerror::ErrorDef errInvalidAnyIndex{
    "yx/y42/yom.errInvalidAnyIndex", yerror::NoRetry,
    "{1:}{2:} yom: value referenced invalid index into anyLen table {:_}"};
const yerror::ErrorDef errDumperClosed{"yx/y42/yom.errDumperClosed", yerror::NoRetry,
                                       "{1:}{2:} yom: Dumper closed{:_}"};
const yerror::ErrorDef errDumperFlushed{"yx/y42/yom.errDumperFlushed", yerror::NoRetry,
                                        "{1:}{2:} yom: Dumper flushed{:_}"};
const yerror::ErrorDef errLabelNotInType{"yx/y42/yom.errLabelNotInType", yerror::NoRetry,
                                         "{1:}{2:} enum label {3} doesn't exist in type {4}{:_}"};
const yerror::ErrorDef errUnsupportedInYOMVersion{
    "yx/y42/yom.errUnsupportedInYOMVersion", yerror::NoRetry,
    "{1:}{2:} {3} unsupported in yom version {4}{:_}"};
const yerror::ErrorDef errUnusedTypeIds{"yx/y42/yom.errUnusedTypeIds", yerror::NoRetry,
                                        "{1:}{2:} yom: some type ids unused during encode {:_}"};
const yerror::ErrorDef errUnusedAnys{"yx/y42/yom.errUnusedAnys", yerror::NoRetry,
                                     "{1:}{2:} yom: some anys unused during encode {:_}"};
const yerror::ErrorDef errTypeInvalid{
    "yx/y42/yom.errTypeInvalid", yerror::NoRetry,
    "{1:}{2:} yom: type {3} id {4} invalid, the min user type id is {5}{:_}"};
const yerror::ErrorDef errAlreadyDefined{
    "yx/y42/yom.errAlreadyDefined", yerror::NoRetry,
    "{1:}{2:} yom: type {3} id {4} already defined as {5}{:_}"};
const yerror::ErrorDef errUnknownType{"yx/y42/yom.errUnknownType", yerror::NoRetry,
                                      "{1:}{2:} yom: unknown type id {3}{:_}"};
const yerror::ErrorDef errUnknownWireTypeDef{"yx/y42/yom.errUnknownWireTypeDef", yerror::NoRetry,
                                             "{1:}{2:} yom: unknown wire type definition {3}{:_}"};
const yerror::ErrorDef errStartNotCalled{"yx/y42/yom.errStartNotCalled", yerror::NoRetry,
                                         "{1:}{2:} yom: Start has not been called"};
const yerror::ErrorDef errEncodeTypeIdOverflow{"yx/y42/yom.errEncodeTypeIdOverflow",
                                               yerror::NoRetry,
                                               "{1:}{2:} yom: encoder type id overflow{:_}"};
const yerror::ErrorDef errUnhandledType{"yx/y42/yom.errUnhandledType", yerror::NoRetry,
                                        "{1:}{2:} yom: encode unhandled type {3}{:_}"};

namespace internal {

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

void RegisterTypeErrors() {
  yerror::RegisterAll({&errTypeInvalid, &errAlreadyDefined, &errUnknownType, &errUnknownWireTypeDef,
                       &errStartNotCalled, &errEncodeTypeIdOverflow, &errUnhandledType});
}

}  // namespace internal
}  // namespace y42::yom
