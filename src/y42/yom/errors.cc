#include "y42/yom/errors.h"

#include <initializer_list>
#include <string_view>

namespace y42::yom {
namespace {

struct Format {
  const yerror::IDAction* id_action;
  std::string_view english;
};

void RegisterAll(std::initializer_list<Format> formats) {
  for (const Format& f : formats) {
    yerror::Register(f.id_action->ID, f.id_action->Action, f.english);
  }
}

}  // namespace

// The plain errors live for the whole process: coders may fail while it exits.

const base::Error& errEmptyEncoderStack() {
  static const base::Error* err = new base::Error(base::NewError("yom: empty encoder stack"));
  return *err;
}

const base::Error& errEntriesMustSetLenHint() {
  static const base::Error* err = new base::Error(base::NewError("yom: entries must set LenHint"));
  return *err;
}

const base::Error& errEmptyDecoderStack() {
  static const base::Error* err = new base::Error(base::NewError("yom: empty decoder stack"));
  return *err;
}

const base::Error& errReadRawBytesAlreadyStarted() {
  static const base::Error* err =
      new base::Error(base::NewError("yom: read into yom.RawBytes after StartValue called"));
  return *err;
}

const base::Error& errReadRawBytesFromNonAny() {
  static const base::Error* err =
      new base::Error(base::NewError("yom: read into yom.RawBytes only supported on any values"));
  return *err;
}

namespace internal {

void RegisterWireErrors() {
  RegisterAll({
      {&errInvalid, "{1:}{2:} yom: invalid encoding{:_}"},
      {&errMsgLen, "{1:}{2:} yom: message larger than {3} bytes{:_}"},
      {&errUintOverflow, "{1:}{2:} yom: scalar larger than 8 bytes{:_}"},
      {&errBadControlCode, "{1:}{2:} invalid control code{:_}"},
      {&errBadVersionByte, "{1:}{2:} bad version byte {3}"},
      {&errEndedBeforeVersionByte, "{1:}{2:} ended before version byte received {:_}"},
      {&errDecodeZeroTypeID, "{1:}{2:} yom: zero type id{:_}"},
      {&errIndexOutOfRange, "{1:}{2:} yom: index out of range{:_}"},
      {&errLeftOverBytes, "{1:}{2:} yom: {3} leftover bytes{:_}"},
      {&errUnexpectedControlByte, "{1:}{2:} yom: unexpected control byte {3}{:_}"},
      {&errDecodeValueUnhandledType, "{1:}{2:} yom: decodeValue unhandled type {3}{:_}"},
      {&errIgnoreValueUnhandledType, "{1:}{2:} yom: ignoreValue unhandled type {3}{:_}"},
      {&errInvalidTypeIdIndex,
       "{1:}{2:} yom: value referenced invalid index into type id table {:_}"},
      {&errInvalidAnyIndex, "{1:}{2:} yom: value referenced invalid index into anyLen table {:_}"},
  });
}

void RegisterDumperErrors() {
  RegisterAll({
      {&errDumperClosed, "{1:}{2:} yom: Dumper closed{:_}"},
      {&errDumperFlushed, "{1:}{2:} yom: Dumper flushed{:_}"},
  });
}

void RegisterEncodeErrors() {
  RegisterAll({
      {&errLabelNotInType, "{1:}{2:} enum label {3} doesn't exist in type {4}{:_}"},
      {&errUnsupportedInYOMVersion, "{1:}{2:} {3} unsupported in yom version {4}{:_}"},
      {&errUnusedTypeIds, "{1:}{2:} yom: some type ids unused during encode {:_}"},
      {&errUnusedAnys, "{1:}{2:} yom: some anys unused during encode {:_}"},
  });
}

void RegisterTypeErrors() {
  RegisterAll({
      {&errTypeInvalid, "{1:}{2:} yom: type {3} id {4} invalid, the min user type id is {5}{:_}"},
      {&errAlreadyDefined, "{1:}{2:} yom: type {3} id {4} already defined as {5}{:_}"},
      {&errUnknownType, "{1:}{2:} yom: unknown type id {3}{:_}"},
      {&errUnknownWireTypeDef, "{1:}{2:} yom: unknown wire type definition {3}{:_}"},
      {&errStartNotCalled, "{1:}{2:} yom: Start has not been called"},
      {&errEncodeTypeIdOverflow, "{1:}{2:} yom: encoder type id overflow{:_}"},
      {&errUnhandledType, "{1:}{2:} yom: encode unhandled type {3}{:_}"},
  });
}

}  // namespace internal
}  // namespace y42::yom
