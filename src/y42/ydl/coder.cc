/*
 * Spells out the combined coder calls in terms of the basic ones. A whole value is StartValue, one
 * content call and FinishValue; an entry or a field is NextEntry or NextField followed by a whole
 * value. Runs of numbers are taken apart and go through the same entry calls, one element at a
 * time. The first error ends a call at once, and a value that was already started is then not
 * finished, so the coder is left in the middle of it.
 */
#include "y42/ydl/coder.h"

#include <utility>

#include "y42/ydl/type.h"

namespace y42::ydl {

// The shortcuts' long forms.

base::Error Encoder::NextEntryValueBool(const Type* tt, bool value) {
  // The entry shortcuts pass false and then write a value, so the call that closes the sequence
  // stays with the caller.
  if (auto err = NextEntry(false)) return err;
  return WriteValueBool(tt, value);
}

base::Error Encoder::NextEntryValueBytes(const Type* tt, std::string_view value) {
  if (auto err = NextEntry(false)) return err;
  return WriteValueBytes(tt, value);
}

base::Error Encoder::NextEntryValueFloat(const Type* tt, double value) {
  if (auto err = NextEntry(false)) return err;
  return WriteValueFloat(tt, value);
}

base::Error Encoder::NextEntryValueInt(const Type* tt, int64_t value) {
  if (auto err = NextEntry(false)) return err;
  return WriteValueInt(tt, value);
}

base::Error Encoder::NextEntryValueString(const Type* tt, std::string_view value) {
  if (auto err = NextEntry(false)) return err;
  return WriteValueString(tt, value);
}

base::Error Encoder::NextEntryValueTypeObject(const Type* value) {
  if (auto err = NextEntry(false)) return err;
  return WriteValueTypeObject(value);
}

base::Error Encoder::NextEntryValueUint(const Type* tt, uint64_t value) {
  if (auto err = NextEntry(false)) return err;
  return WriteValueUint(tt, value);
}

namespace {

// Calls fn(number) for each of n numbers of native type T at data.
template <typename T, typename Fn>
base::Error ForEachNumber(const void* data, size_t n, Fn&& fn) {
  const auto* p = static_cast<const T*>(data);
  for (size_t i = 0; i < n; ++i) {
    // Elements before the failing one have already gone through fn, and nothing here takes them
    // back.
    if (auto err = fn(p[i])) return err;
  }
  return base::Error();
}

}  // namespace

// The form tells the element type behind the untyped pointer, and with it the step from one
// element to the next. Each element is widened to int64_t, uint64_t or double, which loses nothing
// for the forms handled. tt is the type of one entry, not of the list: an int16 span of 3 and -1
// becomes NextEntryValueInt(tt, 3), then NextEntryValueInt(tt, -1). An empty span writes nothing
// and succeeds.
base::Error Encoder::NextEntriesNumber(const Type* tt, NumberSpan values) {
  auto asInt = [&](auto x) { return NextEntryValueInt(tt, static_cast<int64_t>(x)); };
  auto asUint = [&](auto x) { return NextEntryValueUint(tt, static_cast<uint64_t>(x)); };
  auto asFloat = [&](auto x) { return NextEntryValueFloat(tt, static_cast<double>(x)); };
  const void* d = values.data;
  const size_t n = values.size;
  // There is no default case, so a compiler with switch warnings on can point out an enumerator
  // that was added without one.
  switch (values.form) {
    case NumberForm::kInt8:
      return ForEachNumber<int8_t>(d, n, asInt);
    case NumberForm::kInt16:
      return ForEachNumber<int16_t>(d, n, asInt);
    case NumberForm::kInt32:
      return ForEachNumber<int32_t>(d, n, asInt);
    case NumberForm::kInt64:
      return ForEachNumber<int64_t>(d, n, asInt);
    case NumberForm::kUint16:
      return ForEachNumber<uint16_t>(d, n, asUint);
    case NumberForm::kUint32:
      return ForEachNumber<uint32_t>(d, n, asUint);
    case NumberForm::kUint64:
      return ForEachNumber<uint64_t>(d, n, asUint);
    case NumberForm::kFloat32:
      return ForEachNumber<float>(d, n, asFloat);
    case NumberForm::kFloat64:
      return ForEachNumber<double>(d, n, asFloat);
  }
  return base::NewError("ydl: unknown number form");
}

base::Error Encoder::NextFieldValueBool(std::string_view name, const Type* tt, bool value) {
  // The field is announced before its value is started; if that fails, no value has been opened.
  if (auto err = NextField(name)) return err;
  return WriteValueBool(tt, value);
}

base::Error Encoder::NextFieldValueBytes(std::string_view name, const Type* tt,
                                         std::string_view value) {
  if (auto err = NextField(name)) return err;
  return WriteValueBytes(tt, value);
}

base::Error Encoder::NextFieldValueFloat(std::string_view name, const Type* tt, double value) {
  if (auto err = NextField(name)) return err;
  return WriteValueFloat(tt, value);
}

base::Error Encoder::NextFieldValueInt(std::string_view name, const Type* tt, int64_t value) {
  if (auto err = NextField(name)) return err;
  return WriteValueInt(tt, value);
}

base::Error Encoder::NextFieldValueString(std::string_view name, const Type* tt,
                                          std::string_view value) {
  if (auto err = NextField(name)) return err;
  return WriteValueString(tt, value);
}

base::Error Encoder::NextFieldValueTypeObject(std::string_view name, const Type* value) {
  if (auto err = NextField(name)) return err;
  return WriteValueTypeObject(value);
}

base::Error Encoder::NextFieldValueUint(std::string_view name, const Type* tt, uint64_t value) {
  if (auto err = NextField(name)) return err;
  return WriteValueUint(tt, value);
}

// The index is dropped and the name alone picks the field, so a wrong index goes unnoticed on this
// path.
base::Error Encoder::NextFieldAt(int64_t, std::string_view name) { return NextField(name); }

// The "At" forms hand over to the shortcuts by name, so a field is written the same way whichever
// of the two the caller uses.
base::Error Encoder::NextFieldValueBoolAt(int64_t, std::string_view name, const Type* tt,
                                          bool value) {
  return NextFieldValueBool(name, tt, value);
}

base::Error Encoder::NextFieldValueBytesAt(int64_t, std::string_view name, const Type* tt,
                                           std::string_view value) {
  return NextFieldValueBytes(name, tt, value);
}

base::Error Encoder::NextFieldValueFloatAt(int64_t, std::string_view name, const Type* tt,
                                           double value) {
  return NextFieldValueFloat(name, tt, value);
}

base::Error Encoder::NextFieldValueIntAt(int64_t, std::string_view name, const Type* tt,
                                         int64_t value) {
  return NextFieldValueInt(name, tt, value);
}

base::Error Encoder::NextFieldValueStringAt(int64_t, std::string_view name, const Type* tt,
                                            std::string_view value) {
  return NextFieldValueString(name, tt, value);
}

base::Error Encoder::NextFieldValueTypeObjectAt(int64_t, std::string_view name, const Type* value) {
  return NextFieldValueTypeObject(name, value);
}

base::Error Encoder::NextFieldValueUintAt(int64_t, std::string_view name, const Type* tt,
                                          uint64_t value) {
  return NextFieldValueUint(name, tt, value);
}

namespace {

template <typename Content>
base::Error WriteWhole(Encoder& enc, const Type* tt, Content&& content) {
  // The content runs only once the value is open, and FinishValue only once the content has
  // succeeded. The callers' lambdas capture by reference, which works because content is called
  // before this function returns and is not kept.
  if (auto err = enc.StartValue(tt)) return err;
  if (auto err = content()) return err;
  return enc.FinishValue();
}

}  // namespace

// With true as the value, the sequence is StartValue(tt), EncodeBool(true), FinishValue(); the
// other kinds differ only in the middle call.
base::Error Encoder::WriteValueBool(const Type* tt, bool value) {
  return WriteWhole(*this, tt, [&] { return EncodeBool(value); });
}

base::Error Encoder::WriteValueBytes(const Type* tt, std::string_view value) {
  return WriteWhole(*this, tt, [&] { return EncodeBytes(value); });
}

base::Error Encoder::WriteValueFloat(const Type* tt, double value) {
  return WriteWhole(*this, tt, [&] { return EncodeFloat(value); });
}

base::Error Encoder::WriteValueInt(const Type* tt, int64_t value) {
  return WriteWhole(*this, tt, [&] { return EncodeInt(value); });
}

base::Error Encoder::WriteValueString(const Type* tt, std::string_view value) {
  return WriteWhole(*this, tt, [&] { return EncodeString(value); });
}

// The argument is the content here, not the type it is written as. That type is fixed, which is
// why there is no tt parameter.
base::Error Encoder::WriteValueTypeObject(const Type* value) {
  return WriteWhole(*this, TypeObjectType(), [&] { return EncodeTypeObject(value); });
}

base::Error Encoder::WriteValueUint(const Type* tt, uint64_t value) {
  return WriteWhole(*this, tt, [&] { return EncodeUint(value); });
}

namespace {

// StartValue(want), the content call, FinishValue; the first failure ends it.
template <typename T, typename Content>
base::Result<T> ReadWhole(Decoder& dec, const Type* want, Content&& content) {
  if (auto err = dec.StartValue(want)) return err;
  base::Result<T> r = content();
  if (!r.ok()) return r;
  if (auto err = dec.FinishValue()) return err;
  // The value is handed out only after FinishValue has succeeded, so a caller does not get the
  // content of a value that failed to close.
  return r;
}

// NextEntry, then unless done the read shortcut.
template <typename T, typename Read>
base::Result<EntryValue<T>> NextEntryWhole(Decoder& dec, Read&& read) {
  base::Result<bool> done = dec.NextEntry();
  if (!done.ok()) return done.error();
  // At the end of the sequence the value is just T{}, that is 0, false, an empty string or a null
  // pointer. Callers must look at done before they use it.
  if (*done) return EntryValue<T>{true, T{}};
  base::Result<T> v = read();
  if (!v.ok()) return v.error();
  return EntryValue<T>{false, std::move(*v)};
}

}  // namespace

// Turns the next field name into its position in want. An empty name means that there are no more
// fields and gives kFieldsDone; a name that want lacks gives kFieldNotInType, which is a normal
// result and not an error. The value of the field has not been read at this point, so an unknown
// field still has to be dealt with by the caller.
base::Result<int64_t> Decoder::NextFieldIndex(const ydl::Type* want) {
  base::Result<std::string> name = NextField();
  if (!name.ok()) return name.error();
  if (name->empty()) return kFieldsDone;
  const int64_t i = want->FieldByName(*name).second;
  return i < 0 ? kFieldNotInType : i;
}

base::Result<bool> Decoder::ReadValueBool() {
  return ReadWhole<bool>(*this, BoolType(), [&] { return DecodeBool(); });
}

// Written out by hand because the bytes go into the caller's string instead of a returned result.
// That string may already have changed when DecodeBytes or FinishValue fails, so its content
// counts only on success.
base::Error Decoder::ReadValueBytes(int64_t fixedLen, std::string* x) {
  if (auto err = StartValue(ByteListType())) return err;
  if (auto err = DecodeBytes(fixedLen, x)) return err;
  return FinishValue();
}

// The float, int and uint readers ask StartValue for the 64-bit type whatever bitlen is. The
// narrower width reaches only the Decode call, so any range check for it has to happen there.
base::Result<double> Decoder::ReadValueFloat(int bitlen) {
  return ReadWhole<double>(*this, Float64Type(), [&] { return DecodeFloat(bitlen); });
}

base::Result<int64_t> Decoder::ReadValueInt(int bitlen) {
  return ReadWhole<int64_t>(*this, Int64Type(), [&] { return DecodeInt(bitlen); });
}

base::Result<std::string> Decoder::ReadValueString() {
  return ReadWhole<std::string>(*this, StringType(), [&] { return DecodeString(); });
}

base::Result<const Type*> Decoder::ReadValueTypeObject() {
  return ReadWhole<const ydl::Type*>(*this, TypeObjectType(), [&] { return DecodeTypeObject(); });
}

base::Result<uint64_t> Decoder::ReadValueUint(int bitlen) {
  return ReadWhole<uint64_t>(*this, Uint64Type(), [&] { return DecodeUint(bitlen); });
}

namespace {

// Reads up to max entries with read() (a NextEntryValue call) into the
// numbers of native type T at dest.
template <typename T, typename Read>
base::Result<size_t> ReadNumbers(void* dest, size_t max, bool* done, Read&& read) {
  // dest must have room for max elements of T. Five entries read with max 4 give 4 with *done
  // false, then 1 with *done true. Exactly four entries give 4 with *done still false, and only
  // the next call returns 0 with *done true, so a full buffer does not tell whether the end was
  // reached. On an error the count is lost, although earlier elements are already in dest.
  auto* p = static_cast<T*>(dest);
  *done = false;
  for (size_t i = 0; i < max; ++i) {
    auto e = read();
    if (!e.ok()) return e.error();
    if (e->done) {
      *done = true;
      return i;
    }
    // The cast checks nothing itself; it relies on the read having been told the width of T in
    // bits.
    p[i] = static_cast<T>(e->value);
  }
  return max;
}

}  // namespace

base::Result<size_t> Decoder::NextEntriesNumber(NumberForm form, void* dest, size_t max,
                                                bool* done) {
  // The width of the form goes into each read, so the decoder knows the size of the destination
  // element even though the value travels as 64 bits.
  const int bits = NumberFormBits(form);
  auto asInt = [&] { return NextEntryValueInt(bits); };
  auto asUint = [&] { return NextEntryValueUint(bits); };
  auto asFloat = [&] { return NextEntryValueFloat(bits); };
  switch (form) {
    case NumberForm::kInt8:
      return ReadNumbers<int8_t>(dest, max, done, asInt);
    case NumberForm::kInt16:
      return ReadNumbers<int16_t>(dest, max, done, asInt);
    case NumberForm::kInt32:
      return ReadNumbers<int32_t>(dest, max, done, asInt);
    case NumberForm::kInt64:
      return ReadNumbers<int64_t>(dest, max, done, asInt);
    case NumberForm::kUint16:
      return ReadNumbers<uint16_t>(dest, max, done, asUint);
    case NumberForm::kUint32:
      return ReadNumbers<uint32_t>(dest, max, done, asUint);
    case NumberForm::kUint64:
      return ReadNumbers<uint64_t>(dest, max, done, asUint);
    case NumberForm::kFloat32:
      return ReadNumbers<float>(dest, max, done, asFloat);
    case NumberForm::kFloat64:
      return ReadNumbers<double>(dest, max, done, asFloat);
  }
  // *done is not written on this path, so the result has to be checked before it.
  return base::NewError("ydl: unknown number form");
}

// The value is read only when NextEntry reports that there is one; at the end of the sequence
// ReadValueBool is not called at all.
base::Result<EntryValue<bool>> Decoder::NextEntryValueBool() {
  return NextEntryWhole<bool>(*this, [&] { return ReadValueBool(); });
}

base::Result<EntryValue<double>> Decoder::NextEntryValueFloat(int bitlen) {
  return NextEntryWhole<double>(*this, [&] { return ReadValueFloat(bitlen); });
}

base::Result<EntryValue<int64_t>> Decoder::NextEntryValueInt(int bitlen) {
  return NextEntryWhole<int64_t>(*this, [&] { return ReadValueInt(bitlen); });
}

base::Result<EntryValue<std::string>> Decoder::NextEntryValueString() {
  return NextEntryWhole<std::string>(*this, [&] { return ReadValueString(); });
}

// A null type pointer comes back together with done at the end of the sequence, so it must not be
// followed without checking done.
base::Result<EntryValue<const Type*>> Decoder::NextEntryValueTypeObject() {
  return NextEntryWhole<const ydl::Type*>(*this, [&] { return ReadValueTypeObject(); });
}

base::Result<EntryValue<uint64_t>> Decoder::NextEntryValueUint(int bitlen) {
  return NextEntryWhole<uint64_t>(*this, [&] { return ReadValueUint(bitlen); });
}

}  // namespace y42::ydl
