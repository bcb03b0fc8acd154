#include "y42/ydl/coder.h"

#include <type_traits>
#include <utility>

#include "y42/ydl/type.h"

namespace y42::ydl {

// The shortcuts' long forms.

base::Error Encoder::NextEntryValueBool(const Type* tt, bool value) {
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

base::Error Encoder::NextEntriesNumber(const Type* tt, NumberSpan values) {
  return WithNumberType(values.form, [&](auto zero) {
    using T = decltype(zero);
    const auto* p = static_cast<const T*>(values.data);
    for (size_t i = 0; i < values.size; ++i) {
      base::Error err;
      if constexpr (std::is_floating_point_v<T>) {
        err = NextEntryValueFloat(tt, static_cast<double>(p[i]));
      } else if constexpr (std::is_signed_v<T>) {
        err = NextEntryValueInt(tt, static_cast<int64_t>(p[i]));
      } else {
        err = NextEntryValueUint(tt, static_cast<uint64_t>(p[i]));
      }
      if (err) return err;
    }
    return base::Error();
  });
}

base::Error Encoder::NextFieldValueBool(std::string_view name, const Type* tt, bool value) {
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

base::Error Encoder::NextFieldAt(int64_t, std::string_view name) { return NextField(name); }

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
  if (auto err = enc.StartValue(tt)) return err;
  if (auto err = content()) return err;
  return enc.FinishValue();
}

}  // namespace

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
  return r;
}

// NextEntry, then unless done the read shortcut.
template <typename T, typename Read>
base::Result<EntryValue<T>> NextEntryWhole(Decoder& dec, Read&& read) {
  base::Result<bool> done = dec.NextEntry();
  if (!done.ok()) return done.error();
  if (*done) return EntryValue<T>{true, T{}};
  base::Result<T> v = read();
  if (!v.ok()) return v.error();
  return EntryValue<T>{false, std::move(*v)};
}

}  // namespace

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

base::Error Decoder::ReadValueBytes(int64_t fixedLen, std::string* x) {
  if (auto err = StartValue(ByteListType())) return err;
  if (auto err = DecodeBytes(fixedLen, x)) return err;
  return FinishValue();
}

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

base::Result<size_t> Decoder::NextEntriesNumber(NumberForm form, void* dest, size_t max,
                                                bool* done) {
  const int bits = NumberFormBits(form);
  *done = false;
  return WithNumberType(form, [&](auto zero) -> base::Result<size_t> {
    using T = decltype(zero);
    auto* p = static_cast<T*>(dest);
    for (size_t i = 0; i < max; ++i) {
      auto e = [&] {
        if constexpr (std::is_floating_point_v<T>) {
          return NextEntryValueFloat(bits);
        } else if constexpr (std::is_signed_v<T>) {
          return NextEntryValueInt(bits);
        } else {
          return NextEntryValueUint(bits);
        }
      }();
      if (!e.ok()) return e.error();
      if (e->done) {
        *done = true;
        return i;
      }
      p[i] = static_cast<T>(e->value);
    }
    return max;
  });
}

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

base::Result<EntryValue<const Type*>> Decoder::NextEntryValueTypeObject() {
  return NextEntryWhole<const ydl::Type*>(*this, [&] { return ReadValueTypeObject(); });
}

base::Result<EntryValue<uint64_t>> Decoder::NextEntryValueUint(int bitlen) {
  return NextEntryWhole<uint64_t>(*this, [&] { return ReadValueUint(bitlen); });
}

}  // namespace y42::ydl
