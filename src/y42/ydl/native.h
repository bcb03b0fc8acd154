// Binding of native (C++) types to the schema types of the type system:
// their schema types, the registries of names and native conversions, and
// reading and writing native values through any Decoder and Encoder.
//
//   ydl::Register<Point>();                          // at module start-up
//   const ydl::Type* t = ydl::TypeOf<Point>();       // "yx/y42/example.Point struct{...}"
//   base::Error err = ydl::Write(enc, point);        // the encoder calls of its schema type
//   err = ydl::Read(dec, &point);                    // and back
//   base::Any any;
//   err = ydl::Read(dec, &any);                      // the native form of whatever comes
//
// Records, enums and unions are declared once with the macros of record.h
// and defined once with those of record_impl.h, which give them their own
// YDLWrite, YDLRead and YDLIsZero; Write and Read hand such values to those
// methods, write and read numbers, strings, bytes and the standard
// containers (vectors, arrays, sets, maps) with the compiled code of
// native_coder.h, and traverse everything else (optionals, base::Any...)
// through the descriptors of reflect.h. Register and TypeOf of a declared
// type only ask it for its descriptor, compiling none of its coders.
//
// Native conversions: a native type with no schema form of its own (base::Time,
// base::Error...) travels as a wire type that has one:
//
//   base::Error TimeToNative(const WireTime& wire, base::Time* native);
//   base::Error TimeFromNative(WireTime* wire, const base::Time& native);
//   ydl::RegisterNative<WireTime, base::Time>(&TimeToNative, &TimeFromNative);
//
// The registries and the type cache are process-wide, created once, never
// destroyed, and safe to use from any thread. Lock order: the type cache
// before the name registry and the conversion registry; conversion functions
// are called with no lock held.
#ifndef Y42_YDL_NATIVE_H_
#define Y42_YDL_NATIVE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fatal.h"
#include "base/fmt.h"
#include "base/result.h"
#include "base/stack.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/type.h"

namespace y42::ydl {

// ---------------------------------------------------------------------------
// Schema types of native types.

// The schema type of a native type; no type gives AnyType.
base::Result<const Type*> TypeFromReflect(const ReflectType* rt);

// The schema type of T. Failure is a programming error that stops the
// process: "ydl: can't take TypeOf(%T): %v".
template <typename T>
const Type* TypeOf();
// The schema type of the value an Any holds; an empty Any gives AnyType.
const Type* TypeOf(const base::Any& v);

// The unsigned and signed integer types of a word size: 32 gives uint32 and
// int32, anything else uint64 and int64.
const Type* UintType(int bits);
const Type* IntType(int bits);

// ---------------------------------------------------------------------------
// Registration.

// What the schema knows of one native type.
struct ReflectInfo {
  // The native type that stands for it in the schema (a variant record's
  // union).
  const ReflectType* Type = nullptr;
  std::string Name;
  std::vector<std::string> EnumLabels;
  struct UnionField {
    std::string Name;
    const ReflectType* Type = nullptr;     // of the variant's Value
    const ReflectType* RepType = nullptr;  // the variant record
  };
  std::vector<UnionField> UnionFields;
};

// Binds T and every named type it reaches to their schema names. A
// registration error stops the process with the error's text.
template <typename T>
void Register();
void RegisterReflect(const ReflectType* rt);

// The info of a native type, derived and entered in the name registry on the
// first request; *is_new is set true only for the call that entered it.
base::Result<const ReflectInfo*> DeriveReflectInfo(const ReflectType* rt, bool* is_new = nullptr);
// The info registered under a schema name, or nullptr.
const ReflectInfo* ReflectInfoFromName(std::string_view name);
// The info registered for a native type, or nullptr; unlike
// DeriveReflectInfo it enters nothing.
const ReflectInfo* ReflectInfoFromType(const ReflectType* rt);

// Every record, enum, union and named type defined with the macros of
// record_impl.h in the objects the program links, in no particular order; a
// start-up test checks each against the registry.
std::vector<const ReflectType*> DefinedTypes();

// The native type that stands for a schema type, or nullptr. Named types come
// from the name registry; unnamed lists, sets, maps, arrays and optionals
// from the native forms the program has described.
const ReflectType* TypeToReflect(const Type* t);
// As TypeToReflect, but any gives base::Any and the optional of a wire type
// of a native conversion gives the conversion's native type (the error type
// gives base::Error): the native type a value read into a base::Any takes.
const ReflectType* TypeToReflectNew(const Type* t);

// One registered native conversion: a native type N that travels as the
// wire type W.
struct NativeInfo {
  const ReflectType* WireType = nullptr;
  const ReflectType* NativeType = nullptr;
  std::function<base::Error(const void* wire, void* native)> toNative;
  std::function<base::Error(void* wire, const void* native)> fromNative;
  // The registering call's stack, named when a later registration
  // conflicts; captured without symbols, which only a conflict needs.
  base::PCs stack;

  base::Error ToNative(const void* wire, void* native) const { return toNative(wire, native); }
  base::Error FromNative(void* wire, const void* native) const { return fromNative(wire, native); }
};

template <typename W, typename N>
using ToNativeFn = std::function<base::Error(const W& wire, N* native)>;
template <typename W, typename N>
using FromNativeFn = std::function<base::Error(W* wire, const N& native)>;

// Registers the conversion between W and N. N must have no schema form of
// its own (an opaque type or base::Error); a type belongs to at most one pair
// and pairs do not chain. A refused pair stops the process with
// "ydl: RegisterNative invalid (%v)".
template <typename W, typename N>
void RegisterNative(ToNativeFn<W, N> toNative, FromNativeFn<W, N> fromNative);
template <typename W, typename N>
void RegisterNative(base::Error (*toNative)(const W&, N*),
                    base::Error (*fromNative)(W*, const N&)) {
  RegisterNative<W, N>(ToNativeFn<W, N>(toNative), FromNativeFn<W, N>(fromNative));
}
// The error binding: the wire error record W ("yx/y42/ydl.WireError") and
// base::Error, used for an error value read into a base::Any. A second call
// replaces the first; the binding is kept apart from the pairs.
template <typename W>
void RegisterNativeError(ToNativeFn<W, base::Error> toNative,
                         FromNativeFn<W, base::Error> fromNative);

// The pair whose wire type, or native type, is exactly rt, or nullptr.
const NativeInfo* NativeInfoFromWire(const ReflectType* rt);
const NativeInfo* NativeInfoFromNative(const ReflectType* rt);
// The error binding, or the error "ydl: RegisterNative must be called to
// register error<->WireError conversions.  Import the "yx/y42/yerror"
// package in your program."
base::Result<const NativeInfo*> NativeInfoForError();

// ---------------------------------------------------------------------------
// Writing and reading native values.

// Writes v as one whole value: the encoder calls of its schema type. A
// base::Any writes what it holds (an empty one: NilValue(AnyType)). A Value
// that is nothing is the absent any inside a record or container; on its own
// its writer refuses it.
template <typename T>
base::Error Write(Encoder& enc, const T& v);
// The same for a value held as a handle; an empty handle writes
// NilValue(AnyType).
base::Error WriteReflect(Encoder& enc, ReflectValue rv);

// Reads the next value into *target. A base::Any target receives the native
// form of the decoded type; a ydl::Value target reads the value itself.
template <typename T>
base::Error Read(Decoder& dec, T* target);
base::Error ReadReflect(Decoder& dec, ReflectValue rv);

// Reads the entries of the open list or array, each an 8-bit unsigned number
// (NextEntryValueUint(8)), into buf. With fixedLen >= 0 the value must hold
// exactly fixedLen entries ("array len mismatch, done:%v index:%d len:%d").
base::Error DecodeConvertedBytes(Decoder& dec, int64_t fixedLen, std::string* buf);

// ---------------------------------------------------------------------------
// Zero values, zero tests and field positions of native values.

// Follows pointers down to the first value that is not one, giving each nil
// pointer on the way a new zero pointee. The handle must be settable.
ReflectValue RvFlattenPointers(ReflectValue rv);
// Sets the native value to the zero value of schema type tt (which differs
// from the native zero where a type object, a union or a native conversion
// is held inline).
base::Error RvZeroValue(ReflectValue rv, const Type* tt);
// Whether the native value holds the zero value of schema type tt.
base::Result<bool> RvIsZeroValue(ReflectValue rv, const Type* tt);
// The position of a record's field of that name, or -1.
int64_t RtFieldIndexByName(const ReflectType* rt, std::string_view name);

// Creates the registries and enters the descriptors of the built-in native
// forms; idempotent and safe to call from any thread.
void NativeInit();

// ---------------------------------------------------------------------------
// Implementation.

namespace internal {

[[noreturn]] void FatalTypeOf(const ReflectType* rt, const base::Error& err);
// Enters a defined type in the list DefinedTypes reads; each definition of
// record_impl.h calls it once, during static initialisation, in any order.
bool NoteDefinedType(const ReflectType* (*descriptor)());
void RegisterNativeInfo(std::unique_ptr<NativeInfo> ni, bool for_error);
[[noreturn]] void FatalRegisterNative(std::string_view why);

// The generic traversal; with own false, it never hands a value to its own
// YDLWrite or YDLRead (records are walked field by field), which tests and
// benchmarks use to compare the two paths.
base::Error WriteGeneric(Encoder& enc, ReflectValue rv, bool own);
base::Error ReadGeneric(Decoder& dec, ReflectValue rv, bool own);
// Writes or reads one value of schema type tt, as the traversal does inside
// composites (the own methods use it for what they do not handle themselves).
base::Error WriteWithType(Encoder& enc, ReflectValue rv, const Type* tt);
base::Error ReadWithType(Decoder& dec, ReflectValue rv, const Type* tt);

}  // namespace internal

template <typename T>
const Type* TypeOf() {
  const ReflectType* rt = ReflectTypeOf<T>();
  base::Result<const Type*> t = TypeFromReflect(rt);
  if (!t.ok()) internal::FatalTypeOf(rt, t.error());
  return *t;
}

template <typename T>
void Register() {
  RegisterReflect(ReflectTypeOf<T>());
}

template <typename W, typename N>
void RegisterNative(ToNativeFn<W, N> toNative, FromNativeFn<W, N> fromNative) {
  if (!toNative || !fromNative) internal::FatalRegisterNative("nil arguments");
  if constexpr (std::is_same_v<W, N>) {
    internal::FatalRegisterNative(
        base::Sprintf("wire type == native type: %v", ReflectTypeOf<W>()->String()));
  } else {
    auto ni = std::make_unique<NativeInfo>();
    ni->WireType = ReflectTypeOf<W>();
    ni->NativeType = ReflectTypeOf<N>();
    ni->toNative = [f = std::move(toNative)](const void* w, void* n) {
      return f(*static_cast<const W*>(w), static_cast<N*>(n));
    };
    ni->fromNative = [f = std::move(fromNative)](void* w, const void* n) {
      return f(static_cast<W*>(w), *static_cast<const N*>(n));
    };
    internal::RegisterNativeInfo(std::move(ni), false);
  }
}

template <typename W>
void RegisterNativeError(ToNativeFn<W, base::Error> toNative,
                         FromNativeFn<W, base::Error> fromNative) {
  if (!toNative || !fromNative) internal::FatalRegisterNative("nil arguments");
  auto ni = std::make_unique<NativeInfo>();
  ni->WireType = ReflectTypeOf<W>();
  ni->NativeType = ReflectTypeOf<base::Error>();
  ni->toNative = [f = std::move(toNative)](const void* w, void* n) {
    return f(*static_cast<const W*>(w), static_cast<base::Error*>(n));
  };
  ni->fromNative = [f = std::move(fromNative)](void* w, const void* n) {
    return f(static_cast<W*>(w), *static_cast<const base::Error*>(n));
  };
  internal::RegisterNativeInfo(std::move(ni), true);
}

}  // namespace y42::ydl

// The compiled writers and readers, which Write and Read use for numbers,
// strings, bytes and the containers of the standard library.
#include "y42/ydl/native_coder.h"  // IWYU pragma: export

namespace y42::ydl {

namespace internal {

// Whether a whole value of T is written and read by the compiled code of
// native_coder.h rather than by the run-time traversal: plain numbers,
// strings, byte sequences and the standard containers (whose parts the
// compiled code hands on to the traversal where it must).
template <typename T>
consteval bool CompiledWhole() {
  switch (CategoryOf<T>()) {
    case Cat::kBool:
    case Cat::kInt:
    case Cat::kUint:
    case Cat::kFloat:
    case Cat::kString:
    case Cat::kBytes:
    case Cat::kSlice:
    case Cat::kArray:
    case Cat::kSet:
    case Cat::kMap:
      return true;
    default:
      return false;
  }
}

// The schema type of T, kept once known; nullptr while T has none (a part
// whose native conversion is not registered yet), which the traversal then
// reports.
template <typename T>
const Type* CachedTypeOf() {
  static std::atomic<const Type*> cached{nullptr};
  if (const Type* t = cached.load(std::memory_order_acquire)) return t;
  base::Result<const Type*> t = TypeFromReflect(ReflectTypeOf<T>());
  if (!t.ok()) return nullptr;
  cached.store(*t, std::memory_order_release);
  return *t;
}

}  // namespace internal

template <typename T>
base::Error Write(Encoder& enc, const T& v) {
  if constexpr (internal::HasYDLWrite<T>) {
    return v.YDLWrite(enc);
  } else if constexpr (internal::CompiledWhole<T>()) {
    if (const Type* tt = internal::CachedTypeOf<T>()) return internal::WriteWhole(enc, v, tt);
    return WriteReflect(enc, ReflectValue::Of(v));
  } else {
    return WriteReflect(enc, ReflectValue::Of(v));
  }
}

template <typename T>
base::Error Read(Decoder& dec, T* target) {
  if (target == nullptr) return base::NewError("ydl: read into nil value");
  if constexpr (internal::HasYDLRead<T>) {
    return target->YDLRead(dec);
  } else if constexpr (internal::CompiledWhole<T>()) {
    if (const Type* tt = internal::CachedTypeOf<T>()) return internal::ReadWhole(dec, target, tt);
    return ReadReflect(dec, ReflectValue::Of(*target));
  } else {
    return ReadReflect(dec, ReflectValue::Of(*target));
  }
}

}  // namespace y42::ydl

#endif  // Y42_YDL_NATIVE_H_
