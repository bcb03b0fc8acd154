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
#include "y42/yom/wire_type.h"

namespace y42::yom {

// Every identifier is "yx/y42/yom." and the name; every action is NoRetry.
// Their English formats are in errors.cc; Init registers them in this order.
extern const yerror::ErrorDef<> errInvalid;
extern const yerror::ErrorDef<int64_t> errMsgLen;
extern const yerror::ErrorDef<> errUintOverflow;
extern const yerror::ErrorDef<yerror::AnyParams> errBadControlCode;
extern const yerror::ErrorDef<int> errBadVersionByte;
extern const yerror::ErrorDef<base::Error> errEndedBeforeVersionByte;
extern const yerror::ErrorDef<> errDecodeZeroTypeID;
extern const yerror::ErrorDef<> errIndexOutOfRange;
extern const yerror::ErrorDef<int64_t> errLeftOverBytes;
extern const yerror::ErrorDef<int> errUnexpectedControlByte;
extern const yerror::ErrorDef<yerror::AnyParams> errDecodeValueUnhandledType;
extern const yerror::ErrorDef<std::string> errIgnoreValueUnhandledType;
extern const yerror::ErrorDef<> errInvalidTypeIdIndex;
extern const yerror::ErrorDef<> errInvalidAnyIndex;
extern const yerror::ErrorDef<> errDumperClosed;
extern const yerror::ErrorDef<> errDumperFlushed;
extern const yerror::ErrorDef<std::string, const ydl::Type*> errLabelNotInType;
extern const yerror::ErrorDef<yerror::AnyParams> errUnsupportedInYOMVersion;
extern const yerror::ErrorDef<> errUnusedTypeIds;
extern const yerror::ErrorDef<> errUnusedAnys;
extern const yerror::ErrorDef<wireType, TypeId, TypeId> errTypeInvalid;
extern const yerror::ErrorDef<wireType, TypeId, base::Any> errAlreadyDefined;
extern const yerror::ErrorDef<TypeId> errUnknownType;
extern const yerror::ErrorDef<wireType> errUnknownWireTypeDef;
extern const yerror::ErrorDef<> errStartNotCalled;
extern const yerror::ErrorDef<> errEncodeTypeIdOverflow;
extern const yerror::ErrorDef<const ydl::Type*> errUnhandledType;

// "yom: empty encoder stack": an entry, field, length hint, bytes, string or
// the end of a value asked of a value encoder with no value open.
inline const base::SingletonError errEmptyEncoderStack{"yom: empty encoder stack"};
// "yom: entries must set LenHint": the entries of a list, set or map ended
// without a length hint.
inline const base::SingletonError errEntriesMustSetLenHint{"yom: entries must set LenHint"};
inline const base::SingletonError errEmptyDecoderStack{"yom: empty decoder stack"};
inline const base::SingletonError errReadRawBytesAlreadyStarted{
    "yom: read into yom.RawBytes after StartValue called"};
inline const base::SingletonError errReadRawBytesFromNonAny{
    "yom: read into yom.RawBytes only supported on any values"};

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
