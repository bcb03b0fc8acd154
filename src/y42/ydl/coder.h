// The interfaces through which every value of the type system is written and
// read: ydl::Encoder receives a value as a sequence of calls, ydl::Decoder
// delivers one as a sequence of answers. Records that write, read, zero-test
// and compare themselves offer Writer, Reader, IsZeroer and Equaler.
//
// Writing a struct value {A: 1} of type T whose field A is an int32:
//
//   if (auto err = enc.StartValue(T)) return err;
//   if (auto err = enc.NextFieldValueInt("A", ydl::Int32Type(), 1)) return err;
//   if (auto err = enc.NextField("")) return err;   // the fields are over
//   return enc.FinishValue();
//
// Reading it back:
//
//   if (auto err = dec.StartValue(T)) return err;
//   for (;;) {
//     base::Result<std::string> name = dec.NextField();
//     if (!name.ok()) return name.error();
//     if (name->empty()) break;
//     if (*name == "A") {
//       base::Result<int64_t> a = dec.ReadValueInt(32);
//       if (!a.ok()) return a.error();
//       ...
//     } else if (auto err = dec.SkipValue()) {
//       return err;
//     }
//   }
//   return dec.FinishValue();
//
// Protocol summary (every writer and reader of the system follows it):
// - Every value is opened by StartValue and closed by FinishValue; NilValue
//   (an absent any or optional) and SkipValue stand for a whole value.
// - A present optional is SetNextStartValueIsOptional, then the held value
//   with its own type. A value held by an any is written with its own type;
//   StartValue is never called with AnyType.
// - Lists, sets and maps: StartValue, SetLenHint(count), per entry
//   NextEntry(false) and the entry (a map entry is the key then the element),
//   NextEntry(true), FinishValue. Arrays: the same without SetLenHint.
// - Structs: NextField(name) and the field for each non-zero field in type
//   order, then NextField(""). Unions: the active field (even when zero),
//   then NextField("").
// - The *Value* shortcuts have exactly the effect and results of their long
//   forms; the defaults below are those long forms, and implementations may
//   override them with faster paths.
//
// Encoders, decoders, values and records have no locks: one thread uses an
// instance at a time. After a failure an encoder or decoder is discarded.
#ifndef Y42_YDL_CODER_H_
#define Y42_YDL_CODER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {
class Any;
}

namespace y42::ydl {

class Type;
class Encoder;
class Decoder;
namespace internal {
struct RecordField;  // record_fields.h
struct RecordTypes;
}  // namespace internal

// Built-in types used by the shortcut defaults; defined with the registry.
const Type* BoolType();
const Type* Uint64Type();
const Type* Int64Type();
const Type* Float64Type();
const Type* StringType();
const Type* TypeObjectType();
const Type* ByteListType();

// How many entries a reader may reserve room for up front, given a decoder's
// LenHint and the size in bytes of one entry. The hint comes from the data (a
// peer can announce any count), so at most 64 KiB is reserved from it;
// storage beyond that grows as entries really arrive.
inline constexpr int64_t kMaxReserveBytes = int64_t{64} << 10;
constexpr int64_t SaneLenHint(int64_t lenHint, int64_t entry_size = 1) {
  if (lenHint <= 0) return 0;
  if (entry_size < 1) entry_size = 1;
  int64_t cap = kMaxReserveBytes / entry_size;
  if (cap < 1) cap = 1;
  return lenHint < cap ? lenHint : cap;
}

// What Decoder::NextFieldIndex gives besides an index.
inline constexpr int64_t kFieldsDone = -1;
inline constexpr int64_t kFieldNotInType = -2;

// What an entry shortcut of a decoder gives: done is true (with the zero
// content) exactly once, after the last entry.
template <typename T>
struct EntryValue {
  bool done = false;
  T value{};
};

// The C++ type of the numbers a bulk entry call carries: each entry of the
// list or array is one element of a contiguous native array of that type.
// Signed forms travel as NextEntryValueInt would carry them, unsigned forms
// as NextEntryValueUint, float forms as NextEntryValueFloat; the bit length a
// reader asks for is the width of the form.
enum class NumberForm : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
};

// The width in bits of a form's numbers.
constexpr int NumberFormBits(NumberForm f) {
  switch (f) {
    case NumberForm::kInt8:
      return 8;
    case NumberForm::kInt16:
    case NumberForm::kUint16:
      return 16;
    case NumberForm::kInt32:
    case NumberForm::kUint32:
    case NumberForm::kFloat32:
      return 32;
    case NumberForm::kInt64:
    case NumberForm::kUint64:
    case NumberForm::kFloat64:
      return 64;
  }
  return 64;
}

// Numbers held contiguously in native form: size elements of form at data.
struct NumberSpan {
  NumberForm form = NumberForm::kInt64;
  const void* data = nullptr;
  size_t size = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;

  // Content of the current scalar value.
  virtual base::Error EncodeBool(bool value) = 0;
  // All bytes of the current list or array of bytes.
  virtual base::Error EncodeBytes(std::string_view value) = 0;
  // Content of the current float32 or float64 value.
  virtual base::Error EncodeFloat(double value) = 0;
  // Content of the current int8, int16, int32 or int64 value.
  virtual base::Error EncodeInt(int64_t value) = 0;
  // Text of the current string value, or the label of the current enum value.
  virtual base::Error EncodeString(std::string_view value) = 0;
  // Content of the current typeobject value.
  virtual base::Error EncodeTypeObject(const Type* value) = 0;
  // Content of the current byte, uint16, uint32 or uint64 value.
  virtual base::Error EncodeUint(uint64_t value) = 0;
  // Finishes the current value.
  virtual base::Error FinishValue() = 0;
  // false: an entry of the current array, list, set or map follows; true: the
  // entries are over.
  virtual base::Error NextEntry(bool done) = 0;
  virtual base::Error NextEntryValueBool(const Type* tt, bool value);
  virtual base::Error NextEntryValueBytes(const Type* tt, std::string_view value);
  virtual base::Error NextEntryValueFloat(const Type* tt, double value);
  virtual base::Error NextEntryValueInt(const Type* tt, int64_t value);
  virtual base::Error NextEntryValueString(const Type* tt, std::string_view value);
  virtual base::Error NextEntryValueTypeObject(const Type* value);
  virtual base::Error NextEntryValueUint(const Type* tt, uint64_t value);
  // Entries of the open list or array, one per number of values, each of
  // element type tt: exactly NextEntryValueInt, NextEntryValueUint or
  // NextEntryValueFloat(tt, number) for each number in order (by the form's
  // family). The default makes those calls; an encoder may write the run in
  // one step.
  virtual base::Error NextEntriesNumber(const Type* tt, NumberSpan values);
  // A non-empty name: that field of the current struct or union follows; the
  // empty name: the fields are over.
  virtual base::Error NextField(std::string_view name) = 0;
  virtual base::Error NextFieldValueBool(std::string_view name, const Type* tt, bool value);
  virtual base::Error NextFieldValueBytes(std::string_view name, const Type* tt,
                                          std::string_view value);
  virtual base::Error NextFieldValueFloat(std::string_view name, const Type* tt, double value);
  virtual base::Error NextFieldValueInt(std::string_view name, const Type* tt, int64_t value);
  virtual base::Error NextFieldValueString(std::string_view name, const Type* tt,
                                           std::string_view value);
  virtual base::Error NextFieldValueTypeObject(std::string_view name, const Type* value);
  virtual base::Error NextFieldValueUint(std::string_view name, const Type* tt, uint64_t value);
  // The same as NextField and its shortcuts, from a writer that knows the
  // field's index in the current struct or union type (a declared record's
  // writer): an encoder may go by the index and spare itself the lookup of
  // the name. The defaults call the name forms.
  virtual base::Error NextFieldAt(int64_t index, std::string_view name);
  virtual base::Error NextFieldValueBoolAt(int64_t index, std::string_view name, const Type* tt,
                                           bool value);
  virtual base::Error NextFieldValueBytesAt(int64_t index, std::string_view name, const Type* tt,
                                            std::string_view value);
  virtual base::Error NextFieldValueFloatAt(int64_t index, std::string_view name, const Type* tt,
                                            double value);
  virtual base::Error NextFieldValueIntAt(int64_t index, std::string_view name, const Type* tt,
                                          int64_t value);
  virtual base::Error NextFieldValueStringAt(int64_t index, std::string_view name, const Type* tt,
                                             std::string_view value);
  virtual base::Error NextFieldValueTypeObjectAt(int64_t index, std::string_view name,
                                                 const Type* value);
  virtual base::Error NextFieldValueUintAt(int64_t index, std::string_view name, const Type* tt,
                                           uint64_t value);
  // One whole absent value of type tt (AnyType or an optional type); no
  // FinishValue follows.
  virtual base::Error NilValue(const Type* tt) = 0;
  // The exact number of entries of the list, set or map just started.
  virtual base::Error SetLenHint(int64_t lenHint) = 0;
  // The value that the next StartValue (or NilValue) opens is held by an optional.
  virtual void SetNextStartValueIsOptional() = 0;
  // Starts a value of the concrete type tt.
  virtual base::Error StartValue(const Type* tt) = 0;
  virtual base::Error WriteValueBool(const Type* tt, bool value);
  virtual base::Error WriteValueBytes(const Type* tt, std::string_view value);
  virtual base::Error WriteValueFloat(const Type* tt, double value);
  virtual base::Error WriteValueInt(const Type* tt, int64_t value);
  virtual base::Error WriteValueString(const Type* tt, std::string_view value);
  virtual base::Error WriteValueTypeObject(const Type* value);
  virtual base::Error WriteValueUint(const Type* tt, uint64_t value);
  // One whole declared record (its YDLWrite): record is the record, fields
  // its field table, types its schema facts (record_fields.h). The default
  // is StartValue, each non-zero field through its operations, NextField("")
  // and FinishValue; an encoder may write the fields of common types
  // straight from the members, with exactly the same effect.
  virtual base::Error WriteRecord(const void* record, std::span<const internal::RecordField> fields,
                                  const internal::RecordTypes& types);
};

class Decoder {
 public:
  virtual ~Decoder() = default;

  // Content of the current bool value.
  virtual base::Result<bool> DecodeBool() = 0;
  // Content of the current list or array of bytes. With fixedLen >= 0 the value
  // must hold exactly fixedLen bytes, written into the first fixedLen bytes of
  // *x (which holds at least that many); with fixedLen == -1, *x receives all
  // the bytes (its storage reused or replaced).
  virtual base::Error DecodeBytes(int64_t fixedLen, std::string* x) = 0;
  // Content of the current number value as a float / signed / unsigned number
  // of bitlen bits, by the number rule (number_rule.h).
  virtual base::Result<double> DecodeFloat(int bitlen) = 0;
  virtual base::Result<int64_t> DecodeInt(int bitlen) = 0;
  // Text of the current string value, or the label of the current enum value.
  virtual base::Result<std::string> DecodeString() = 0;
  // Content of the current typeobject value.
  virtual base::Result<const ydl::Type*> DecodeTypeObject() = 0;
  virtual base::Result<uint64_t> DecodeUint(int bitlen) = 0;
  // Finishes the current value; the enclosing value becomes current.
  virtual base::Error FinishValue() = 0;
  // Makes the next StartValue a no-op that reports success (hand-over of a
  // value already started to another reader).
  virtual void IgnoreNextStartValue() = 0;
  // Position inside the current value: -1 before its first NextEntry or
  // NextField, and -1 when no value is started.
  virtual int64_t Index() const = 0;
  // The current value was read at a place of static type any.
  virtual bool IsAny() const = 0;
  // The current value is an absent any or an absent optional.
  virtual bool IsNil() const = 0;
  // The current value is an optional value (present or absent).
  virtual bool IsOptional() const = 0;
  // Number of entries of the current array, list, set or map, or -1 when the
  // decoder cannot tell. The hint comes from the data: readers reserve room
  // for at most SaneLenHint entries from it.
  virtual int64_t LenHint() const = 0;
  // Moves to the next entry; done is true exactly once, after the last entry.
  virtual base::Result<bool> NextEntry() = 0;
  virtual base::Result<EntryValue<bool>> NextEntryValueBool();
  virtual base::Result<EntryValue<double>> NextEntryValueFloat(int bitlen);
  virtual base::Result<EntryValue<int64_t>> NextEntryValueInt(int bitlen);
  virtual base::Result<EntryValue<std::string>> NextEntryValueString();
  virtual base::Result<EntryValue<const ydl::Type*>> NextEntryValueTypeObject();
  virtual base::Result<EntryValue<uint64_t>> NextEntryValueUint(int bitlen);
  // Reads up to max entries of the open list or array into dest, an array of
  // max numbers of the given form: each entry exactly as NextEntryValueInt,
  // NextEntryValueUint or NextEntryValueFloat(NumberFormBits(form)) reads it
  // (by the form's family), stored as the form's type. Gives how many were
  // read; when the entries ended first, sets *done (the one done of
  // NextEntry is taken) and gives fewer than max, else leaves *done false.
  // After a failure dest holds an unspecified prefix. The default makes the
  // per-entry calls; a decoder may read the run in one step.
  virtual base::Result<size_t> NextEntriesNumber(NumberForm form, void* dest, size_t max,
                                                 bool* done);
  // Moves to the next field and gives its name; the empty name exactly once,
  // after the last field.
  virtual base::Result<std::string> NextField() = 0;
  // Moves to the next field and gives its index in want, the reader's own
  // type of the current struct (which the value's type is compatible with):
  // kFieldsDone exactly once, after the last field; kFieldNotInType for a
  // field that want lacks, whose value the reader skips. A decoder that knows
  // the value's type is want gives the index without a lookup of the name;
  // the default goes by NextField's name.
  virtual base::Result<int64_t> NextFieldIndex(const ydl::Type* want);
  virtual base::Result<bool> ReadValueBool();
  virtual base::Error ReadValueBytes(int64_t fixedLen, std::string* x);
  virtual base::Result<double> ReadValueFloat(int bitlen);
  virtual base::Result<int64_t> ReadValueInt(int bitlen);
  virtual base::Result<std::string> ReadValueString();
  virtual base::Result<const ydl::Type*> ReadValueTypeObject();
  virtual base::Result<uint64_t> ReadValueUint(int bitlen);
  // Passes over the next value, which is not started, with everything inside it.
  virtual base::Error SkipValue() = 0;
  // Starts the next value; want is the reader's static type at this place.
  virtual base::Error StartValue(const ydl::Type* want) = 0;
  // The actual type of the current value; absent when no value is started.
  virtual const ydl::Type* Type() const = 0;
  // One whole declared record into *record (its YDLRead), which holds its
  // schema zero: fields is its field table, types its schema facts
  // (record_fields.h). The default is StartValue, NextFieldIndex and each
  // field through its operations, then FinishValue; a decoder may read the
  // fields of common types straight into the members when the value's type
  // is the reader's own, with exactly the same effect and errors.
  virtual base::Error ReadRecord(void* record, std::span<const internal::RecordField> fields,
                                 const internal::RecordTypes& types);
};

// A record that writes itself as one whole value.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error YDLWrite(Encoder& enc) const = 0;
};

// A record that reads one whole value into itself.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Error YDLRead(Decoder& dec) = 0;
};

// A record that tells whether it holds its type's zero value.
class IsZeroer {
 public:
  virtual ~IsZeroer() = default;
  virtual bool YDLIsZero() const = 0;
};

// A record with its own equality; other holds the value to compare against.
class Equaler {
 public:
  virtual ~Equaler() = default;
  virtual bool YDLEqual(const base::Any& other) const = 0;
};

}  // namespace y42::ydl

#endif  // Y42_YDL_CODER_H_
