// The errors of the binary object encoding.
//
// Identified errors are raised with yerror::New and no context:
//
//   return yerror::New(yom::errMsgLen, nullptr, yom::kMaxBinaryMsgLen);
//   if (yerror::IDOf(err) == yom::errMsgLen.ID) ...
//
// The plain errors report misuse of an encoder or decoder by its caller; each
// is one process-wide value that callers compare by identity:
//
//   if (err == yom::errEmptyEncoderStack()) ...
//
// Init (init.h) registers the identifiers' English formats; the constants
// and plain errors themselves need no start-up.
#ifndef Y42_YOM_ERRORS_H_
#define Y42_YOM_ERRORS_H_

#include "base/error.h"
#include "y42/yerror/yerror.h"

namespace y42::yom {

// Every identifier is "yx/y42/yom." and the name; every action is NoRetry.
// In the order of registration.
inline const yerror::IDAction errInvalid{"yx/y42/yom.errInvalid", yerror::NoRetry};
inline const yerror::IDAction errMsgLen{"yx/y42/yom.errMsgLen", yerror::NoRetry};
inline const yerror::IDAction errUintOverflow{"yx/y42/yom.errUintOverflow", yerror::NoRetry};
inline const yerror::IDAction errBadControlCode{"yx/y42/yom.errBadControlCode", yerror::NoRetry};
inline const yerror::IDAction errBadVersionByte{"yx/y42/yom.errBadVersionByte", yerror::NoRetry};
inline const yerror::IDAction errEndedBeforeVersionByte{"yx/y42/yom.errEndedBeforeVersionByte",
                                                        yerror::NoRetry};
inline const yerror::IDAction errDecodeZeroTypeID{"yx/y42/yom.errDecodeZeroTypeID",
                                                  yerror::NoRetry};
inline const yerror::IDAction errIndexOutOfRange{"yx/y42/yom.errIndexOutOfRange", yerror::NoRetry};
inline const yerror::IDAction errLeftOverBytes{"yx/y42/yom.errLeftOverBytes", yerror::NoRetry};
inline const yerror::IDAction errUnexpectedControlByte{"yx/y42/yom.errUnexpectedControlByte",
                                                       yerror::NoRetry};
inline const yerror::IDAction errDecodeValueUnhandledType{"yx/y42/yom.errDecodeValueUnhandledType",
                                                          yerror::NoRetry};
inline const yerror::IDAction errIgnoreValueUnhandledType{"yx/y42/yom.errIgnoreValueUnhandledType",
                                                          yerror::NoRetry};
inline const yerror::IDAction errInvalidTypeIdIndex{"yx/y42/yom.errInvalidTypeIdIndex",
                                                    yerror::NoRetry};
inline const yerror::IDAction errInvalidAnyIndex{"yx/y42/yom.errInvalidAnyIndex", yerror::NoRetry};
inline const yerror::IDAction errDumperClosed{"yx/y42/yom.errDumperClosed", yerror::NoRetry};
inline const yerror::IDAction errDumperFlushed{"yx/y42/yom.errDumperFlushed", yerror::NoRetry};
inline const yerror::IDAction errLabelNotInType{"yx/y42/yom.errLabelNotInType", yerror::NoRetry};
inline const yerror::IDAction errUnsupportedInYOMVersion{"yx/y42/yom.errUnsupportedInYOMVersion",
                                                         yerror::NoRetry};
inline const yerror::IDAction errUnusedTypeIds{"yx/y42/yom.errUnusedTypeIds", yerror::NoRetry};
inline const yerror::IDAction errUnusedAnys{"yx/y42/yom.errUnusedAnys", yerror::NoRetry};
inline const yerror::IDAction errTypeInvalid{"yx/y42/yom.errTypeInvalid", yerror::NoRetry};
inline const yerror::IDAction errAlreadyDefined{"yx/y42/yom.errAlreadyDefined", yerror::NoRetry};
inline const yerror::IDAction errUnknownType{"yx/y42/yom.errUnknownType", yerror::NoRetry};
inline const yerror::IDAction errUnknownWireTypeDef{"yx/y42/yom.errUnknownWireTypeDef",
                                                    yerror::NoRetry};
inline const yerror::IDAction errStartNotCalled{"yx/y42/yom.errStartNotCalled", yerror::NoRetry};
inline const yerror::IDAction errEncodeTypeIdOverflow{"yx/y42/yom.errEncodeTypeIdOverflow",
                                                      yerror::NoRetry};
inline const yerror::IDAction errUnhandledType{"yx/y42/yom.errUnhandledType", yerror::NoRetry};

// "yom: empty encoder stack": an entry, field, length hint, bytes, string or
// the end of a value asked of a value encoder with no value open.
const base::Error& errEmptyEncoderStack();
// "yom: entries must set LenHint": the entries of a list, set or map ended
// without a length hint.
const base::Error& errEntriesMustSetLenHint();
// "yom: empty decoder stack".
const base::Error& errEmptyDecoderStack();
// "yom: read into yom.RawBytes after StartValue called".
const base::Error& errReadRawBytesAlreadyStarted();
// "yom: read into yom.RawBytes only supported on any values".
const base::Error& errReadRawBytesFromNonAny();

namespace internal {
// Registers the identifiers' formats, in the module's start-up order; Init
// calls the steps in turn.
void RegisterWireErrors();    // errInvalid ... errInvalidAnyIndex
void RegisterDumperErrors();  // errDumperClosed, errDumperFlushed
void RegisterEncodeErrors();  // errLabelNotInType ... errUnusedAnys
void RegisterTypeErrors();    // errTypeInvalid ... errUnhandledType
}  // namespace internal

}  // namespace y42::yom

#endif  // Y42_YOM_ERRORS_H_
