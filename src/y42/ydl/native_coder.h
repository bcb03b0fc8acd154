// Internal to y42/ydl: the writers, readers, zero tests and zero values that
// the declarations of record.h compile into their own YDLWrite, YDLRead and
// YDLIsZero. Each native form is handled by template code chosen at compile
// time; what only the run-time traversal knows (native conversions, errors,
// base::Any) goes to it. For a given type and value they make exactly the
// encoder and decoder calls of the generic traversal (write.cc, read.cc),
// except that the entries of a list or array of plain numbers go through
// one bulk call (NextEntriesNumber), which stands for the same entry calls.
// ydl::Write and ydl::Read (native.h) use them for whole values too.
//
// An any value held by a class marked YDL_ANY is the class's own business:
// it is zero when its YDLIsZero says so, is written by its YDLWrite, and is
// read by its YDLRead into a fresh default value (the zero any).

// native.h includes this header once its declarations are made; whoever
// includes this one first gets the same order.
#include "y42/ydl/native.h"

#ifndef Y42_YDL_NATIVE_CODER_H_
#define Y42_YDL_NATIVE_CODER_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/native.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/type.h"
#include "y42/ydl/value.h"

namespace y42::ydl::internal {

enum class Cat {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kBytes,
  kEnum,
  kTypeObject,
  kSelf,  // a declared record, union, variant record or named type
  kValue,
  kAny,  // a class marked YDL_ANY
  kPointer,
  kSlice,
  kArray,
  kSet,
  kMap,
  kRuntime,  // base::Error, base::Any, opaque types: the run-time traversal
};

template <typename T>
struct IsOptionalOrShared : std::false_type {};
template <typename T>
struct IsOptionalOrShared<std::optional<T>> : std::true_type {};
template <typename T>
struct IsOptionalOrShared<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsStdVector : std::false_type {};
template <typename T, typename A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsStdSet : std::false_type {};
template <typename K, typename C, typename A>
struct IsStdSet<std::set<K, C, A>> : std::true_type {};
template <typename T>
struct IsStdMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct IsScalarWrapper : std::false_type {};
template <typename T>
struct IsScalarWrapper<Scalar<T>> : std::true_type {};

template <typename T>
consteval Cat CategoryOf() {
  if constexpr (IsScalarWrapper<T>::value) {
    return CategoryOf<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Cat::kBool;
  } else if constexpr (NativeInteger<T>) {
    return std::is_signed_v<T> ? Cat::kInt : Cat::kUint;
  } else if constexpr (std::is_floating_point_v<T>) {
    return Cat::kFloat;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Cat::kString;
  } else if constexpr (std::is_same_v<T, const Type*>) {
    return Cat::kTypeObject;
  } else if constexpr (DeclaredAs<T, kFormEnum>) {
    return Cat::kEnum;
  } else if constexpr (Declared<T>) {
    return Cat::kSelf;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Cat::kBytes;
  } else if constexpr (std::is_same_v<T, Value>) {
    return Cat::kValue;
  } else if constexpr (DeclaredAny<T>) {
    return Cat::kAny;
  } else if constexpr (IsOptionalOrShared<T>::value) {
    return Cat::kPointer;
  } else if constexpr (IsStdVector<T>::value) {
    return std::is_same_v<typename T::value_type, uint8_t> ? Cat::kBytes : Cat::kSlice;
  } else if constexpr (IsStdArray<T>::value) {
    return std::is_same_v<typename T::value_type, uint8_t> ? Cat::kBytes : Cat::kArray;
  } else if constexpr (IsStdSet<T>::value) {
    return Cat::kSet;
  } else if constexpr (IsStdMap<T>::value) {
    return Cat::kMap;
  } else {
    return Cat::kRuntime;
  }
}

// Whether a value of T is written with one combined call (the fast path).
template <typename T>
constexpr bool kFast = CategoryOf<T>() <= Cat::kEnum;

// The number form of T for the bulk entry calls, or none (a byte, a bool,
// a character type, anything but a plain number).
template <typename T>
consteval std::optional<NumberForm> NumberFormOf() {
  if constexpr (std::is_same_v<T, float>) {
    return NumberForm::kFloat32;
  } else if constexpr (std::is_same_v<T, double>) {
    return NumberForm::kFloat64;
  } else if constexpr (NativeInteger<T> && std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return NumberForm::kInt8;
      case 2:
        return NumberForm::kInt16;
      case 4:
        return NumberForm::kInt32;
      case 8:
        return NumberForm::kInt64;
      default:
        return std::nullopt;
    }
  } else if constexpr (NativeInteger<T>) {
    // Unsigned bytes are byte lists, written and read whole.
    switch (sizeof(T)) {
      case 2:
        return NumberForm::kUint16;
      case 4:
        return NumberForm::kUint32;
      case 8:
        return NumberForm::kUint64;
      default:
        return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
}

// Whether the entries of a list or array of T travel through the bulk
// entry calls: T is a plain number held as itself.
template <typename T>
constexpr bool kBulk = NumberFormOf<T>().has_value();

template <typename T>
NumberSpan NumbersOf(const T* data, size_t n) {
  return NumberSpan{*NumberFormOf<T>(), data, n};
}

// A named type over a form of the fast path (a named number, string or byte
// array) travels as that form under its own schema type: each operation
// below hands it on as its base.
template <typename T>
consteval bool NamedFast() {
  if constexpr (DeclaredAs<T, kFormNamed>) {
    return kFast<typename T::YDLBase>;
  } else {
    return false;
  }
}
template <typename T>
constexpr bool kNamedFast = NamedFast<T>();
template <typename T>
const typename T::YDLBase& AsBase(const T& v) {
  return v;
}
template <typename T>
typename T::YDLBase* AsBase(T* v) {
  return v;
}

template <typename T>
bool PtrIsNil(const std::optional<T>& p) {
  return !p.has_value();
}
template <typename T>
bool PtrIsNil(const std::shared_ptr<T>& p) {
  return p == nullptr;
}

template <typename T>
std::string_view BytesOf(const T& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// ---------------------------------------------------------------------------
// Zero values and zero tests.

template <typename T>
T ZeroOf();

template <typename T>
T ZeroOf() {
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kTypeObject) {
    return AnyType();
  } else if constexpr (c == Cat::kValue) {
    return ZeroValue(AnyType());
  } else if constexpr (DeclaredAs<T, kFormRecord>) {
    return T::YDLZero();
  } else if constexpr (c == Cat::kArray) {
    T a;
    for (auto& e : a) e = ZeroOf<typename T::value_type>();
    return a;
  } else {
    return T();
  }
}

template <typename T>
bool IsZero(const T& v, const Type* tt);

template <typename T>
bool IsZero(const T& v, const Type* tt) {
  if constexpr (kNamedFast<T>) return IsZero(AsBase(v), tt);
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kBool) {
    return !v;
  } else if constexpr (c == Cat::kInt || c == Cat::kUint || c == Cat::kFloat) {
    return v == 0;  // -0.0 is zero, NaN is not
  } else if constexpr (c == Cat::kString) {
    return v.empty();
  } else if constexpr (c == Cat::kBytes) {
    if constexpr (IsStdArray<T>::value) {
      return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
    } else {
      return v.empty();
    }
  } else if constexpr (c == Cat::kTypeObject) {
    return TypeIsZero(v);
  } else if constexpr (c == Cat::kEnum || c == Cat::kSelf || c == Cat::kValue || c == Cat::kAny) {
    return v.YDLIsZero();
  } else if constexpr (c == Cat::kPointer) {
    if (PtrIsNil(v)) return true;
    if (tt->Kind() == Kind::kOptional) return false;
    return IsZero(*v, tt);
  } else if constexpr (c == Cat::kSlice || c == Cat::kSet || c == Cat::kMap) {
    return v.empty();
  } else if constexpr (c == Cat::kArray) {
    for (const auto& e : v) {
      if (!IsZero(e, tt->Elem())) return false;
    }
    return true;
  } else {
    base::Result<bool> z = RvIsZeroValue(ReflectValue::Of(v), tt);
    return z.ok() && *z;
  }
}

// ---------------------------------------------------------------------------
// Writing.

template <typename T>
base::Error WriteWhole(Encoder& enc, const T& v, const Type* tt);

// One entry of a list, array or set, or a map key.
template <typename T>
base::Error WriteEntry(Encoder& enc, const T& v, const Type* tt) {
  if constexpr (kNamedFast<T>) return WriteEntry(enc, AsBase(v), tt);
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kBool) {
    return enc.NextEntryValueBool(tt, v);
  } else if constexpr (c == Cat::kInt) {
    return enc.NextEntryValueInt(tt, static_cast<int64_t>(v));
  } else if constexpr (c == Cat::kUint) {
    return enc.NextEntryValueUint(tt, static_cast<uint64_t>(v));
  } else if constexpr (c == Cat::kFloat) {
    return enc.NextEntryValueFloat(tt, static_cast<double>(v));
  } else if constexpr (c == Cat::kString) {
    return enc.NextEntryValueString(tt, v);
  } else if constexpr (c == Cat::kEnum) {
    return enc.NextEntryValueString(tt, v.String());
  } else if constexpr (c == Cat::kBytes) {
    return enc.NextEntryValueBytes(tt, BytesOf(v));
  } else {
    if (auto err = enc.NextEntry(false)) return err;
    return WriteWhole(enc, v, tt);
  }
}

// One field of a record or union: the field at index of the current type,
// named name.
template <typename T>
base::Error WriteField(Encoder& enc, int64_t index, std::string_view name, const T& v,
                       const Type* tt) {
  if constexpr (kNamedFast<T>) return WriteField(enc, index, name, AsBase(v), tt);
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kBool) {
    return enc.NextFieldValueBoolAt(index, name, tt, v);
  } else if constexpr (c == Cat::kInt) {
    return enc.NextFieldValueIntAt(index, name, tt, static_cast<int64_t>(v));
  } else if constexpr (c == Cat::kUint) {
    return enc.NextFieldValueUintAt(index, name, tt, static_cast<uint64_t>(v));
  } else if constexpr (c == Cat::kFloat) {
    return enc.NextFieldValueFloatAt(index, name, tt, static_cast<double>(v));
  } else if constexpr (c == Cat::kString) {
    return enc.NextFieldValueStringAt(index, name, tt, v);
  } else if constexpr (c == Cat::kEnum) {
    return enc.NextFieldValueStringAt(index, name, tt, v.String());
  } else if constexpr (c == Cat::kBytes) {
    return enc.NextFieldValueBytesAt(index, name, tt, BytesOf(v));
  } else {
    if (auto err = enc.NextFieldAt(index, name)) return err;
    return WriteWhole(enc, v, tt);
  }
}

// A nil pointer or holder where a value of tt is written.
base::Error WriteNil(Encoder& enc, const Type* tt, bool is_interface);

template <typename T>
base::Error WriteWhole(Encoder& enc, const T& v, const Type* tt) {
  if constexpr (kNamedFast<T>) return WriteWhole(enc, AsBase(v), tt);
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kBool) {
    return enc.WriteValueBool(tt, v);
  } else if constexpr (c == Cat::kInt) {
    return enc.WriteValueInt(tt, static_cast<int64_t>(v));
  } else if constexpr (c == Cat::kUint) {
    return enc.WriteValueUint(tt, static_cast<uint64_t>(v));
  } else if constexpr (c == Cat::kFloat) {
    return enc.WriteValueFloat(tt, static_cast<double>(v));
  } else if constexpr (c == Cat::kString) {
    return enc.WriteValueString(tt, v);
  } else if constexpr (c == Cat::kEnum) {
    return enc.WriteValueString(tt, v.String());
  } else if constexpr (c == Cat::kBytes) {
    return enc.WriteValueBytes(tt, BytesOf(v));
  } else if constexpr (c == Cat::kTypeObject) {
    return WriteTypeObject(enc, v);
  } else if constexpr (c == Cat::kSelf) {
    return v.YDLWrite(enc);
  } else if constexpr (c == Cat::kValue) {
    // A value that is nothing stands for the absent any.
    if (!v.IsValid()) return WriteNil(enc, tt, true);
    return v.YDLWrite(enc);
  } else if constexpr (c == Cat::kAny) {
    return v.YDLWrite(enc);
  } else if constexpr (c == Cat::kPointer) {
    if (PtrIsNil(v)) return WriteNil(enc, tt, false);
    if (tt->Kind() == Kind::kOptional) {
      if constexpr (CategoryOf<std::remove_cvref_t<decltype(*v)>>() == Cat::kPointer) {
        // A chain of pointers to a record: one optional, marked once.
        return WriteWhole(enc, *v, tt);
      } else {
        enc.SetNextStartValueIsOptional();
        return WriteWhole(enc, *v, tt->Elem());
      }
    }
    return WriteWhole(enc, *v, tt);
  } else if constexpr (c == Cat::kSlice || c == Cat::kArray) {
    if (auto err = enc.StartValue(tt)) return err;
    if constexpr (c == Cat::kSlice) {
      if (auto err = enc.SetLenHint(static_cast<int64_t>(v.size()))) return err;
    }
    const Type* et = tt->Elem();
    if constexpr (kBulk<typename T::value_type>) {
      if (!v.empty()) {
        if (auto err = enc.NextEntriesNumber(et, NumbersOf(v.data(), v.size()))) return err;
      }
    } else {
      for (const auto& e : v) {
        if (auto err = WriteEntry(enc, e, et)) return err;
      }
    }
    if (auto err = enc.NextEntry(true)) return err;
    return enc.FinishValue();
  } else if constexpr (c == Cat::kSet || c == Cat::kMap) {
    if (auto err = enc.StartValue(tt)) return err;
    if (auto err = enc.SetLenHint(static_cast<int64_t>(v.size()))) return err;
    const Type* kt = tt->Key();
    for (const auto& e : v) {
      if constexpr (c == Cat::kSet) {
        if (auto err = WriteEntry(enc, e, kt)) return err;
      } else {
        if (auto err = WriteEntry(enc, e.first, kt)) return err;
        if (auto err = WriteWhole(enc, e.second, tt->Elem())) return err;
      }
    }
    if (auto err = enc.NextEntry(true)) return err;
    return enc.FinishValue();
  } else {
    return WriteWithType(enc, ReflectValue::Of(v), tt);
  }
}

// ---------------------------------------------------------------------------
// Reading.

base::Error ShortLen(std::string_view what, int64_t got, int64_t want, const ReflectType* rt);
base::Error LongLen(std::string_view what, int64_t want, const ReflectType* rt);
base::Error SetNilOptional(Decoder& dec, ReflectValue rv);
// The union reader's errors; holder is the printed name of the target.
base::Error MissingUnionField(std::string_view holder, const Decoder& dec);
base::Error UnknownUnionField(std::string_view name, std::string_view holder, const Decoder& dec);
base::Error ExtraUnionField(std::string_view name, std::string_view holder, const Decoder& dec);

template <typename T>
base::Error ReadWhole(Decoder& dec, T* v, const Type* tt);

// Stores an entry read by a combined call.
template <typename T, typename U>
base::Error StoreEntry(T* v, U&& x) {
  if constexpr (CategoryOf<T>() == Cat::kEnum) {
    return v->Set(x);
  } else {
    *v = static_cast<T>(x);
    return base::Error();
  }
}

// Reads one entry of a list, array or set, or a map key, into *v; *done is
// set when the entries are over (and *v is left alone).
template <typename T>
base::Error ReadEntry(Decoder& dec, T* v, const Type* tt, bool* done) {
  if constexpr (kNamedFast<T>) return ReadEntry(dec, AsBase(v), tt, done);
  constexpr Cat c = CategoryOf<T>();
  if constexpr (kFast<T> && c != Cat::kBytes) {
    auto r = [&] {
      if constexpr (c == Cat::kBool) {
        return dec.NextEntryValueBool();
      } else if constexpr (c == Cat::kInt) {
        return dec.NextEntryValueInt(tt->Kind().BitLen());
      } else if constexpr (c == Cat::kUint) {
        return dec.NextEntryValueUint(tt->Kind().BitLen());
      } else if constexpr (c == Cat::kFloat) {
        return dec.NextEntryValueFloat(tt->Kind().BitLen());
      } else {
        return dec.NextEntryValueString();
      }
    }();
    if (!r.ok()) return r.error();
    *done = r->done;
    if (r->done) return base::Error();
    return StoreEntry(v, std::move(r->value));
  } else {
    base::Result<bool> d = dec.NextEntry();
    if (!d.ok()) return d.error();
    *done = *d;
    if (*d) return base::Error();
    return ReadWhole(dec, v, tt);
  }
}

template <typename T>
base::Error ReadBytes(Decoder& dec, T* v, const Type* tt) {
  if constexpr (std::is_same_v<T, Bytes>) {
    return dec.ReadValueBytes(-1, v);
  } else if constexpr (IsStdArray<T>::value) {
    std::string buf(v->size(), '\0');
    if (auto err = dec.ReadValueBytes(static_cast<int64_t>(v->size()), &buf)) return err;
    std::copy_n(reinterpret_cast<const uint8_t*>(buf.data()), v->size(), v->begin());
    return base::Error();
  } else {
    std::string buf;
    if (auto err = dec.ReadValueBytes(-1, &buf)) return err;
    v->assign(buf.begin(), buf.end());
    return base::Error();
  }
  (void)tt;
}

// Reads the entries of the open list, numbers of native type E, into the
// empty *v through the bulk entry call: first into the storage *v holds or
// what the hint allows (SaneLenHint), then into room that doubles as entries
// arrive, so memory follows the entries that really came.
template <typename E, typename A>
base::Error ReadNumberList(Decoder& dec, std::vector<E, A>* v, int64_t hint) {
  constexpr NumberForm form = *NumberFormOf<E>();
  // Storage already held serves up to the announced count (a big old vector
  // is not cleared whole for a short list).
  const auto reserve = static_cast<size_t>(SaneLenHint(hint, static_cast<int64_t>(sizeof(E))));
  const size_t held = hint > 0 ? std::min(v->capacity(), static_cast<size_t>(hint)) : 0;
  v->resize(std::max(reserve, held));
  size_t n = 0;
  for (;;) {
    bool done = false;
    if (n == v->size()) {
      // The room is full: one more entry tells whether the list goes on,
      // so a list that fits exactly never doubles its storage.
      E x{};
      base::Result<size_t> got = dec.NextEntriesNumber(form, &x, 1, &done);
      if (!got.ok()) {
        v->resize(n);
        return got.error();
      }
      if (done) break;
      v->resize(n + std::max<size_t>(n, 16));
      (*v)[n++] = x;
      continue;
    }
    base::Result<size_t> got = dec.NextEntriesNumber(form, v->data() + n, v->size() - n, &done);
    if (!got.ok()) {
      v->resize(n);
      return got.error();
    }
    n += *got;
    if (done) break;
  }
  v->resize(n);
  return base::Error();
}

template <typename T>
base::Error ReadWhole(Decoder& dec, T* v, const Type* tt) {
  if constexpr (kNamedFast<T>) return ReadWhole(dec, AsBase(v), tt);
  constexpr Cat c = CategoryOf<T>();
  if constexpr (c == Cat::kBool) {
    base::Result<bool> r = dec.ReadValueBool();
    if (!r.ok()) return r.error();
    *v = *r;
    return base::Error();
  } else if constexpr (c == Cat::kInt) {
    base::Result<int64_t> r = dec.ReadValueInt(tt->Kind().BitLen());
    if (!r.ok()) return r.error();
    *v = static_cast<T>(*r);
    return base::Error();
  } else if constexpr (c == Cat::kUint) {
    base::Result<uint64_t> r = dec.ReadValueUint(tt->Kind().BitLen());
    if (!r.ok()) return r.error();
    *v = static_cast<T>(*r);
    return base::Error();
  } else if constexpr (c == Cat::kFloat) {
    base::Result<double> r = dec.ReadValueFloat(tt->Kind().BitLen());
    if (!r.ok()) return r.error();
    *v = static_cast<T>(*r);
    return base::Error();
  } else if constexpr (c == Cat::kString || c == Cat::kEnum) {
    base::Result<std::string> r = dec.ReadValueString();
    if (!r.ok()) return r.error();
    return StoreEntry(v, std::move(*r));
  } else if constexpr (c == Cat::kBytes) {
    return ReadBytes(dec, v, tt);
  } else if constexpr (c == Cat::kTypeObject) {
    base::Result<const Type*> r = dec.ReadValueTypeObject();
    if (!r.ok()) return r.error();
    *v = *r;
    return base::Error();
  } else if constexpr (c == Cat::kSelf || c == Cat::kValue) {
    return v->YDLRead(dec);
  } else if constexpr (c == Cat::kAny) {
    T fresh;
    if (auto err = fresh.YDLRead(dec)) return err;
    *v = std::move(fresh);
    return base::Error();
  } else if constexpr (c == Cat::kPointer) {
    if (tt->Kind() != Kind::kOptional) return ReadWithType(dec, ReflectValue::Of(*v), tt);
    if (auto err = dec.StartValue(tt)) return err;
    if (dec.IsNil()) return SetNilOptional(dec, ReflectValue::Of(*v));
    ReflectValue inner = RvFlattenPointers(ReflectValue::Of(*v));
    dec.IgnoreNextStartValue();
    return ReadWithType(dec, inner, tt->Elem());
  } else if constexpr (c == Cat::kSlice) {
    using E = typename T::value_type;
    if (auto err = dec.StartValue(tt)) return err;
    const int64_t hint = dec.LenHint();
    // The storage already held is reused; beyond it, room is reserved for
    // at most SaneLenHint entries and then grows as entries arrive.
    v->clear();
    if constexpr (kBulk<E>) {
      if (auto err = ReadNumberList(dec, v, hint)) return err;
    } else {
      v->reserve(static_cast<size_t>(SaneLenHint(hint, static_cast<int64_t>(sizeof(E)))));
      const Type* et = tt->Elem();
      for (;;) {
        E e = ZeroOf<E>();
        bool done = false;
        if (auto err = ReadEntry(dec, &e, et, &done)) return err;
        if (done) break;
        v->push_back(std::move(e));
      }
    }
    const auto n = static_cast<int64_t>(v->size());
    if (hint > 0 && n < hint) return ShortLen("list", n, hint, ReflectTypeOf<T>());
    if (hint > 0 && n > hint) return LongLen("list", hint, ReflectTypeOf<T>());
    return dec.FinishValue();
  } else if constexpr (c == Cat::kArray) {
    if (auto err = dec.StartValue(tt)) return err;
    const Type* et = tt->Elem();
    const auto n = static_cast<int64_t>(v->size());
    if constexpr (kBulk<typename T::value_type>) {
      bool done = false;
      base::Result<size_t> got = dec.NextEntriesNumber(*NumberFormOf<typename T::value_type>(),
                                                       v->data(), v->size(), &done);
      if (!got.ok()) return got.error();
      if (done) return ShortLen("array", static_cast<int64_t>(*got), n, ReflectTypeOf<T>());
    } else {
      for (int64_t i = 0; i < n; ++i) {
        bool done = false;
        if (auto err = ReadEntry(dec, &(*v)[static_cast<size_t>(i)], et, &done)) return err;
        if (done) return ShortLen("array", i, n, ReflectTypeOf<T>());
      }
    }
    base::Result<bool> d = dec.NextEntry();
    if (!d.ok()) return d.error();
    if (!*d) return LongLen("array", n, ReflectTypeOf<T>());
    return dec.FinishValue();
  } else if constexpr (c == Cat::kSet || c == Cat::kMap) {
    using K = typename T::key_type;
    if (auto err = dec.StartValue(tt)) return err;
    T result;
    const Type* kt = tt->Key();
    for (;;) {
      K k = ZeroOf<K>();
      bool done = false;
      if (auto err = ReadEntry(dec, &k, kt, &done)) return err;
      if (done) break;
      if constexpr (c == Cat::kSet) {
        result.erase(k);
        result.insert(std::move(k));
      } else {
        auto e = ZeroOf<typename T::mapped_type>();
        if (auto err = ReadWhole(dec, &e, tt->Elem())) return err;
        result.insert_or_assign(std::move(k), std::move(e));
      }
    }
    *v = std::move(result);
    return dec.FinishValue();
  } else {
    return ReadWithType(dec, ReflectValue::Of(*v), tt);
  }
}

}  // namespace y42::ydl::internal

#endif  // Y42_YDL_NATIVE_CODER_H_
