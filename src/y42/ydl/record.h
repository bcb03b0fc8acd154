// The one declarative form of schema records, enums, unions and named types.
// A declaration gives its native type a descriptor (reflect.h), a schema type
// (TypeOf), its own YDLWrite, YDLRead and YDLIsZero, a text form for base's
// %v, and registration (Register). No per-field encoding code is written by
// hand. See README.md in this folder for a worked example.
//
//   struct Point {
//     int32_t X = 0;
//     std::string Label;
//     YDL_RECORD(Point, "yx/y42/example.Point", X, Label)
//   };
//
//   YDL_ENUM(Color, "yx/y42/example.Color", Red, Green, Blue);
//   YDL_ENUM_LABELS(Kind, "yx/y42/example.Kind", (Struct, "Struct"), (String_, "String"));
//
//   YDL_UNION(Shape, "yx/y42/example.Shape", (Dot, Point), (Name, std::string));
//   Shape s = ShapeName{"star"};        // s.Index() == 1, s.Name() == "Name"
//
// Records: YDL_RECORD goes at the end of the struct and lists the schema
// fields in schema order; members it does not list are not part of the
// schema. The record is reset to its schema zero before it is read (every
// listed field, whatever its default member initializer). It also defaults
// operator== (member by member), so records compare and hold in base::Any.
//
// Enums: a class with the labels as constants (Color::Green), converting to
// and from them; String() gives the label ("" outside the labels), Set(label)
// accepts the label as listed or all in lower case and otherwise stores -1
// and fails with "unknown label %q in example.Color". YDL_ENUM_LABELS
// declares labels that are no C++ name, or that clash with these methods
// ("String", "Index", "Set"), as (Constant, "Label") pairs.
//
// Unions: one variant record per field, named the union's name followed by
// the field's name (ShapeDot, ShapeName), holding the field's value in its
// member Value; the union class holds one of them in a std::variant. A
// default-constructed union holds its first field's zero value, which is the
// union's schema zero. Index() and Name() tell the active field, Interface() gives its
// value boxed in a base::Any.
//
// Named types over another native form: YDL_NAMED in a class derived from
// that form, e.g. a named array of bytes, or a named number over ydl::Scalar:
//
//   class Id : public std::array<uint8_t, 16> {
//     YDL_NAMED(Id, "yx/y42/uniqueid.Id", std::array<uint8_t, 16>)
//   };
//   struct Flags : ydl::Scalar<int32_t> {
//     using Scalar::Scalar;
//     YDL_NAMED(Flags, "yx/y42/ytrace.TraceFlags", ydl::Scalar<int32_t>)
//   };
//
// Opaque types (no schema form of their own, written through a native
// conversion, native.h): YDL_OPAQUE(Class) in the class.
//
// Native forms of the any type other than ydl::Value: YDL_ANY(Class) in a
// class of a higher layer that holds one value of any type in a form of its
// own. Its schema type is any; as a record field, list or array element, map
// value or optional it is zero-tested by its YDLIsZero (a zero field is not
// written), written by NextField(name) or NextEntry(false) and its YDLWrite,
// and read into a fresh default value by its YDLRead, so its default value
// must be the nil any. The class also needs operator== to be held in a
// base::Any, and a YDLEqual(const base::Any&) when equal values may differ
// in form.
//
//   class Captured : public ydl::Writer, public ydl::Reader, public ydl::IsZeroer {
//    public:
//     base::Error YDLWrite(ydl::Encoder& enc) const override;
//     base::Error YDLRead(ydl::Decoder& dec) override;
//     bool YDLIsZero() const override;
//     YDL_ANY(Captured)
//   };
#ifndef Y42_YDL_RECORD_H_
#define Y42_YDL_RECORD_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/any.h"
#include "base/error.h"
#include "base/fmt.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_coder.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/type.h"

// ---------------------------------------------------------------------------
// Preprocessor iteration (up to 256 arguments).

#define YDL_PP_PARENS ()
#define YDL_PP_EXPAND(...) \
  YDL_PP_EXPAND4(YDL_PP_EXPAND4(YDL_PP_EXPAND4(YDL_PP_EXPAND4(__VA_ARGS__))))
#define YDL_PP_EXPAND4(...) \
  YDL_PP_EXPAND3(YDL_PP_EXPAND3(YDL_PP_EXPAND3(YDL_PP_EXPAND3(__VA_ARGS__))))
#define YDL_PP_EXPAND3(...) \
  YDL_PP_EXPAND2(YDL_PP_EXPAND2(YDL_PP_EXPAND2(YDL_PP_EXPAND2(__VA_ARGS__))))
#define YDL_PP_EXPAND2(...) \
  YDL_PP_EXPAND1(YDL_PP_EXPAND1(YDL_PP_EXPAND1(YDL_PP_EXPAND1(__VA_ARGS__))))
#define YDL_PP_EXPAND1(...) __VA_ARGS__

// m(d, a) for each argument a, separated by commas.
#define YDL_PP_MAP_COMMA(m, d, ...) \
  __VA_OPT__(YDL_PP_EXPAND(YDL_PP_MAP_COMMA_HELPER(m, d, __VA_ARGS__)))
#define YDL_PP_MAP_COMMA_HELPER(m, d, a, ...) \
  m(d, a) __VA_OPT__(, YDL_PP_MAP_COMMA_AGAIN YDL_PP_PARENS(m, d, __VA_ARGS__))
#define YDL_PP_MAP_COMMA_AGAIN() YDL_PP_MAP_COMMA_HELPER

// m(d, a) for each argument a, one after the other.
#define YDL_PP_MAP(m, d, ...) __VA_OPT__(YDL_PP_EXPAND(YDL_PP_MAP_HELPER(m, d, __VA_ARGS__)))
#define YDL_PP_MAP_HELPER(m, d, a, ...) \
  m(d, a) __VA_OPT__(YDL_PP_MAP_AGAIN YDL_PP_PARENS(m, d, __VA_ARGS__))
#define YDL_PP_MAP_AGAIN() YDL_PP_MAP_HELPER

#define YDL_PP_UNPAREN(...) __VA_ARGS__
#define YDL_PP_CALL(m, ...) m(__VA_ARGS__)

// ---------------------------------------------------------------------------
// The declarations.

#define YDL_INTERNAL_FIELD(Class, f) ::y42::ydl::internal::FieldOf(#f, &Class::f)

#define YDL_RECORD(Class, SchemaName, ...)                                            \
 public:                                                                              \
  static constexpr int kYDLForm = ::y42::ydl::internal::kFormRecord;                  \
  static constexpr std::string_view kYDLName = SchemaName;                            \
  static constexpr std::string_view kTypeName =                                       \
      ::y42::ydl::internal::PrintName(SchemaName, #Class);                            \
  static constexpr auto YDLFields() {                                                 \
    return std::make_tuple(YDL_PP_MAP_COMMA(YDL_INTERNAL_FIELD, Class, __VA_ARGS__)); \
  }                                                                                   \
  ::base::Error YDLWrite(::y42::ydl::Encoder& enc) const {                            \
    return ::y42::ydl::internal::WriteRecord(enc, *this);                             \
  }                                                                                   \
  ::base::Error YDLRead(::y42::ydl::Decoder& dec) {                                   \
    return ::y42::ydl::internal::ReadRecord(dec, this);                               \
  }                                                                                   \
  bool YDLIsZero() const { return ::y42::ydl::internal::RecordIsZero(*this); }        \
  friend bool operator==(const Class&, const Class&) = default;                       \
  friend void FormatValue(::base::FormatState& f, const Class& v) {                   \
    ::y42::ydl::internal::FormatRecord(f, v);                                         \
  }

#define YDL_INTERNAL_LABEL(d, l) #l
#define YDL_INTERNAL_PAIR_CONSTANT(d, p) YDL_PP_CALL(YDL_INTERNAL_PAIR_FIRST, YDL_PP_UNPAREN p)
#define YDL_INTERNAL_PAIR_FIRST(c, l) c
#define YDL_INTERNAL_PAIR_LABEL(d, p) YDL_PP_CALL(YDL_INTERNAL_PAIR_SECOND, YDL_PP_UNPAREN p)
#define YDL_INTERNAL_PAIR_SECOND(c, l) l

#define YDL_ENUM(E_, SchemaName, ...)                                                 \
  YDL_INTERNAL_ENUM(E_, SchemaName, (__VA_ARGS__),                                    \
                    (YDL_PP_MAP_COMMA(YDL_INTERNAL_LABEL, _, __VA_ARGS__)))

// An enum whose labels are not all usable as C++ constants, or clash with the
// class's own methods: each entry is (Constant, "Label").
//   YDL_ENUM_LABELS(Kind, "yx/y42/example.Kind", (Struct, "Struct"), (String_, "String"));
#define YDL_ENUM_LABELS(E_, SchemaName, ...)                                          \
  YDL_INTERNAL_ENUM(E_, SchemaName,                                                   \
                    (YDL_PP_MAP_COMMA(YDL_INTERNAL_PAIR_CONSTANT, _, __VA_ARGS__)),   \
                    (YDL_PP_MAP_COMMA(YDL_INTERNAL_PAIR_LABEL, _, __VA_ARGS__)))

#define YDL_INTERNAL_ENUM(E_, SchemaName, Constants, Labels)                                   \
  class E_ {                                                                                   \
   public:                                                                                     \
    enum Label : int64_t { YDL_PP_UNPAREN Constants };                                         \
    static constexpr int kYDLForm = ::y42::ydl::internal::kFormEnum;                           \
    static constexpr std::string_view kYDLName = SchemaName;                                   \
    static constexpr std::string_view kTypeName =                                              \
        ::y42::ydl::internal::PrintName(SchemaName, #E_);                                      \
    static constexpr std::string_view kYDLLabels[] = {YDL_PP_UNPAREN Labels};                  \
    constexpr E_() = default;                                                                  \
    constexpr E_(Label l) : value_(l) {} /* NOLINT: implicit, as the labels */                 \
    constexpr operator Label() const { return value_; }                                        \
    /* The label's index, -1 after a failed Set. */                                            \
    constexpr int64_t Index() const { return value_; }                                         \
    std::string String() const { return ::y42::ydl::internal::EnumLabel(kYDLLabels, value_); } \
    ::base::Error Set(std::string_view label) {                                                \
      int64_t i = ::y42::ydl::internal::EnumIndex(kYDLLabels, label);                          \
      value_ = static_cast<Label>(i);                                                          \
      if (i < 0) return ::y42::ydl::internal::UnknownLabel(label, kTypeName);                  \
      return ::base::Error();                                                                  \
    }                                                                                          \
    bool YDLIsZero() const { return value_ == 0; }                                             \
    ::base::Error YDLWrite(::y42::ydl::Encoder& enc) const {                                   \
      return enc.WriteValueString(::y42::ydl::TypeOf<E_>(), String());                         \
    }                                                                                          \
    ::base::Error YDLRead(::y42::ydl::Decoder& dec) {                                          \
      return ::y42::ydl::internal::ReadWhole(dec, this, ::y42::ydl::TypeOf<E_>());             \
    }                                                                                          \
                                                                                               \
   private:                                                                                    \
    Label value_ = static_cast<Label>(0);                                                      \
  }

#define YDL_INTERNAL_VARIANT_DECL(U, F, ...)                            \
  struct U##F {                                                         \
    __VA_ARGS__ Value{};                                                \
    static constexpr int kYDLForm = ::y42::ydl::internal::kFormVariant; \
    static constexpr std::string_view kYDLFieldName = #F;               \
    static constexpr std::string_view kTypeName = #U#F;                 \
    using YDLUnion = U;                                                 \
    int64_t Index() const;                                              \
    std::string_view Name() const { return #F; }                        \
    /* The held value, boxed. */                                        \
    template <typename Self = U##F>                                     \
    ::base::Any Interface() const {                                     \
      return ::base::Any(static_cast<const Self&>(*this).Value);        \
    }                                                                   \
    ::base::Error YDLWrite(::y42::ydl::Encoder& enc) const;             \
    bool YDLIsZero() const;                                             \
    friend bool operator==(const U##F&, const U##F&) = default;         \
    friend void FormatValue(::base::FormatState& f, const U##F& v) {    \
      f.Write("{");                                                     \
      f.WriteDefault(v.Value);                                          \
      f.Write("}");                                                     \
    }                                                                   \
  };
#define YDL_INTERNAL_VARIANT_DECL_P(U, p) \
  YDL_PP_CALL(YDL_INTERNAL_VARIANT_DECL, U, YDL_PP_UNPAREN p)

#define YDL_INTERNAL_VARIANT_DEFS(U, F, ...)                            \
  inline int64_t U##F::Index() const {                                  \
    return ::y42::ydl::internal::AlternativeIndex<U##F, U::Variant>();  \
  }                                                                     \
  inline ::base::Error U##F::YDLWrite(::y42::ydl::Encoder& enc) const { \
    return ::y42::ydl::internal::WriteVariant(enc, *this);              \
  }                                                                     \
  inline bool U##F::YDLIsZero() const { return ::y42::ydl::internal::VariantIsZero(*this); }
#define YDL_INTERNAL_VARIANT_DEFS_P(U, p) \
  YDL_PP_CALL(YDL_INTERNAL_VARIANT_DEFS, U, YDL_PP_UNPAREN p)

#define YDL_INTERNAL_VARIANT_NAME(U, F, ...) U##F
#define YDL_INTERNAL_VARIANT_NAME_P(U, p) \
  YDL_PP_CALL(YDL_INTERNAL_VARIANT_NAME, U, YDL_PP_UNPAREN p)
#define YDL_INTERNAL_FIELD_NAME(U, F, ...) #F
#define YDL_INTERNAL_FIELD_NAME_P(U, p) YDL_PP_CALL(YDL_INTERNAL_FIELD_NAME, U, YDL_PP_UNPAREN p)

#define YDL_UNION(U_, SchemaName, ...)                                                            \
  class U_;                                                                                       \
  YDL_PP_MAP(YDL_INTERNAL_VARIANT_DECL_P, U_, __VA_ARGS__)                                        \
  class U_ {                                                                                      \
   public:                                                                                        \
    using Variant = std::variant<YDL_PP_MAP_COMMA(YDL_INTERNAL_VARIANT_NAME_P, U_, __VA_ARGS__)>; \
    static constexpr int kYDLForm = ::y42::ydl::internal::kFormUnion;                             \
    static constexpr std::string_view kYDLName = SchemaName;                                      \
    static constexpr std::string_view kTypeName =                                                 \
        ::y42::ydl::internal::PrintName(SchemaName, #U_);                                         \
    static constexpr std::string_view kYDLFieldNames[] = {                                        \
        YDL_PP_MAP_COMMA(YDL_INTERNAL_FIELD_NAME_P, U_, __VA_ARGS__)};                            \
    /* The first field holding its zero value. */                                                 \
    U_() : v_(::y42::ydl::internal::ZeroAlternative<Variant, 0>()) {}                             \
    template <typename W>                                                                         \
    requires(::y42::ydl::internal::kIsAlternative<W, Variant>) U_(W w)                            \
        : v_(std::move(w)) {} /* NOLINT: implicit, from a variant record */                       \
    int64_t Index() const { return static_cast<int64_t>(v_.index()); }                            \
    std::string_view Name() const { return kYDLFieldNames[v_.index()]; }                          \
    /* The active variant's value, boxed. */                                                      \
    ::base::Any Interface() const {                                                               \
      return std::visit([](const auto& w) { return w.Interface(); }, v_);                         \
    }                                                                                             \
    const Variant& variant() const { return v_; }                                                 \
    Variant& variant() { return v_; }                                                             \
    /* The variant record W when it is the active one, else nullptr. */                           \
    template <typename W>                                                                         \
    const W* Get() const {                                                                        \
      return std::get_if<W>(&v_);                                                                 \
    }                                                                                             \
    template <typename W>                                                                         \
    W* Get() {                                                                                    \
      return std::get_if<W>(&v_);                                                                 \
    }                                                                                             \
    ::base::Error YDLWrite(::y42::ydl::Encoder& enc) const {                                      \
      return std::visit([&](const auto& w) { return w.YDLWrite(enc); }, v_);                      \
    }                                                                                             \
    ::base::Error YDLRead(::y42::ydl::Decoder& dec) {                                             \
      return ::y42::ydl::internal::ReadUnion(dec, this);                                          \
    }                                                                                             \
    bool YDLIsZero() const {                                                                      \
      return std::visit([](const auto& w) { return w.YDLIsZero(); }, v_);                         \
    }                                                                                             \
    template <typename V = Variant>                                                               \
    requires(::y42::ydl::internal::kAlternativesComparable<V>) friend bool operator==(            \
        const U_& a, const U_& b) {                                                               \
      return a.v_ == b.v_;                                                                        \
    }                                                                                             \
    friend void FormatValue(::base::FormatState& f, const U_& v) {                                \
      std::visit([&f](const auto& w) { f.WriteDefault(w); }, v.v_);                               \
    }                                                                                             \
                                                                                                  \
   private:                                                                                       \
    Variant v_;                                                                                   \
  };                                                                                              \
  YDL_PP_MAP(YDL_INTERNAL_VARIANT_DEFS_P, U_, __VA_ARGS__)                                        \
  static_assert(true)

#define YDL_NAMED(Class, SchemaName, ...)                                                      \
 public:                                                                                       \
  using YDLBase = __VA_ARGS__;                                                                 \
  static constexpr int kYDLForm = ::y42::ydl::internal::kFormNamed;                            \
  static constexpr std::string_view kYDLName = SchemaName;                                     \
  static constexpr std::string_view kTypeName =                                                \
      ::y42::ydl::internal::PrintName(SchemaName, #Class);                                     \
  ::base::Error YDLWrite(::y42::ydl::Encoder& enc) const {                                     \
    return ::y42::ydl::internal::WriteWhole<YDLBase>(enc, *this, ::y42::ydl::TypeOf<Class>()); \
  }                                                                                            \
  ::base::Error YDLRead(::y42::ydl::Decoder& dec) {                                            \
    return ::y42::ydl::internal::ReadWhole<YDLBase>(dec, this, ::y42::ydl::TypeOf<Class>());   \
  }                                                                                            \
  bool YDLIsZero() const {                                                                     \
    return ::y42::ydl::internal::IsZero<YDLBase>(*this, ::y42::ydl::TypeOf<Class>());          \
  }

#define YDL_OPAQUE(Class) \
 public:                  \
  static constexpr bool kYDLOpaque = true;

#define YDL_ANY(Class)                  \
 public:                                \
  static constexpr bool kYDLAny = true; \
  using YDLAnyClass = Class;

// ---------------------------------------------------------------------------
// Implementation.

namespace y42::ydl::internal {

// The printable name of a declared type: the schema name from its last
// module path element on ("example.Point"), or the C++ name when unnamed.
constexpr std::string_view PrintName(std::string_view schema_name, std::string_view cc_name) {
  if (schema_name.empty()) return cc_name;
  size_t slash = schema_name.rfind('/');
  return slash == std::string_view::npos ? schema_name : schema_name.substr(slash + 1);
}

template <typename R, typename F>
struct FieldSpec {
  using type = F;
  std::string_view name;
  F R::*ptr;
};
template <typename R, typename F>
constexpr FieldSpec<R, F> FieldOf(std::string_view name, F R::*ptr) {
  return {name, ptr};
}

template <typename R>
using FieldsTuple = decltype(R::YDLFields());
// The field specs of a record, as one constant.
template <typename R>
inline constexpr FieldsTuple<R> kFieldSpecs = R::YDLFields();
template <typename R>
constexpr size_t kNumFields = std::tuple_size_v<FieldsTuple<R>>;
template <typename R, size_t I>
using FieldType = typename std::tuple_element_t<I, FieldsTuple<R>>::type;

template <typename R, auto M>
void* FieldAccess(void* p) {
  return &(static_cast<R*>(p)->*M);
}

template <typename R, size_t... I>
constexpr std::array<ReflectField, sizeof...(I)> MakeRecordFields(std::index_sequence<I...>) {
  return {ReflectField{std::get<I>(kFieldSpecs<R>).name, &ReflectTypeOf<FieldType<R, I>>,
                       &FieldAccess<R, std::get<I>(kFieldSpecs<R>).ptr>}...};
}
template <typename R>
struct RecordFieldTable {
  static constexpr auto kFields = MakeRecordFields<R>(std::make_index_sequence<kNumFields<R>>());
};

template <typename T>
const std::string& DeclaredName() {
  static const std::string* const n = new std::string(T::kTypeName);
  return *n;
}

// Enums.
std::string EnumLabel(std::span<const std::string_view> labels, int64_t index);
int64_t EnumIndex(std::span<const std::string_view> labels, std::string_view label);
base::Error UnknownLabel(std::string_view label, std::string_view enum_name);
template <typename E>
std::string OpEnumString(const void* p) {
  return static_cast<const E*>(p)->String();
}
template <typename E>
base::Error OpEnumSet(void* p, std::string_view label) {
  return static_cast<E*>(p)->Set(label);
}
template <typename E>
int64_t OpEnumGet(const void* p) {
  return static_cast<const E*>(p)->Index();
}
template <typename E>
void OpEnumSetIndex(void* p, int64_t v) {
  *static_cast<E*>(p) = static_cast<typename E::Label>(v);
}

// Unions.
template <typename W, typename V>
struct AlternativeIndexOf;
template <typename W, typename... A>
struct AlternativeIndexOf<W, std::variant<A...>> {
  static constexpr int64_t Find() {
    constexpr bool same[] = {std::is_same_v<W, A>...};
    for (size_t i = 0; i < sizeof...(A); ++i) {
      if (same[i]) return static_cast<int64_t>(i);
    }
    return -1;
  }
};
template <typename W, typename V>
constexpr int64_t AlternativeIndex() {
  return AlternativeIndexOf<W, V>::Find();
}
template <typename W, typename V>
constexpr bool kIsAlternative = AlternativeIndex<W, V>() >= 0;

template <typename V>
struct AlternativesComparable;
template <typename... A>
struct AlternativesComparable<std::variant<A...>> {
  static constexpr bool value = (std::equality_comparable<A> && ...);
};
template <typename V>
constexpr bool kAlternativesComparable = AlternativesComparable<V>::value;

template <typename V, size_t I>
V ZeroAlternative() {
  using W = std::variant_alternative_t<I, V>;
  W w;
  w.Value = ZeroOf<decltype(w.Value)>();
  return V(std::in_place_index<I>, std::move(w));
}

template <typename U, size_t... I>
void* SetVariantImpl(void* p, int64_t i, std::index_sequence<I...>) {
  using V = typename U::Variant;
  static constexpr V (*kMake[])() = {&ZeroAlternative<V, I>...};
  V& v = static_cast<U*>(p)->variant();
  v = kMake[i]();
  return std::visit([](auto& w) -> void* { return &w; }, v);
}
template <typename U>
void* OpSetVariant(void* p, int64_t i) {
  return SetVariantImpl<U>(p, i,
                           std::make_index_sequence<std::variant_size_v<typename U::Variant>>());
}
template <typename U>
int64_t OpVariantIndex(const void* p) {
  return static_cast<const U*>(p)->Index();
}
template <typename U>
void* OpVariant(const void* p) {
  auto& v = const_cast<U*>(static_cast<const U*>(p))->variant();
  return std::visit([](auto& w) -> void* { return &w; }, v);
}

template <typename U, size_t... I>
constexpr std::array<ReflectField, sizeof...(I)> MakeUnionFields(std::index_sequence<I...>) {
  return {ReflectField{U::kYDLFieldNames[I],
                       &ReflectTypeOf<std::variant_alternative_t<I, typename U::Variant>>,
                       nullptr}...};
}
template <typename U>
struct UnionFieldTable {
  static constexpr auto kFields =
      MakeUnionFields<U>(std::make_index_sequence<std::variant_size_v<typename U::Variant>>());
};

template <typename W>
void* VariantValueAccess(void* p) {
  return &static_cast<W*>(p)->Value;
}
template <typename W>
struct VariantFieldTable {
  static constexpr std::array<ReflectField, 1> kFields = {
      ReflectField{"Value", &ReflectTypeOf<decltype(W::Value)>, &VariantValueAccess<W>}};
};

// A record's native zero is its schema zero, whatever its default member
// initializers say.
template <typename R>
void OpResetRecord(void* p) {
  *static_cast<R*>(p) = RecordZero<R>();
}

// Descriptors of the declared forms.
template <typename R>
requires DeclaredAs<R, kFormRecord>
struct Describe<R> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kStruct;
    t.role = ReflectRole::kRecord;
    t.schema_name = R::kYDLName;
    t.name = &DeclaredName<R>;
    t.type_info = &TypeInfo<R>;
    t.fields = RecordFieldTable<R>::kFields;
    if (!R::kYDLName.empty()) t.ptr_to = &ReflectTypeOf<std::optional<R>>;
    t.ops = BasicOps<R>();
    t.ops.reset = &OpResetRecord<R>;
    return t;
  }
};

template <typename E>
requires DeclaredAs<E, kFormEnum>
struct Describe<E> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kInt64;
    t.role = ReflectRole::kEnum;
    t.schema_name = E::kYDLName;
    t.name = &DeclaredName<E>;
    t.type_info = &TypeInfo<E>;
    t.labels = E::kYDLLabels;
    t.ops = BasicOps<E>();
    t.ops.get_int = &OpEnumGet<E>;
    t.ops.set_int = &OpEnumSetIndex<E>;
    t.ops.enum_string = &OpEnumString<E>;
    t.ops.enum_set = &OpEnumSet<E>;
    return t;
  }
};

template <typename U>
requires DeclaredAs<U, kFormUnion>
struct Describe<U> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kInterface;
    t.role = ReflectRole::kUnion;
    t.schema_name = U::kYDLName;
    t.name = &DeclaredName<U>;
    t.type_info = &TypeInfo<U>;
    t.fields = UnionFieldTable<U>::kFields;
    t.ops = BasicOps<U>();
    t.ops.variant_index = &OpVariantIndex<U>;
    t.ops.variant = &OpVariant<U>;
    t.ops.set_variant = &OpSetVariant<U>;
    return t;
  }
};

template <typename W>
requires DeclaredAs<W, kFormVariant>
struct Describe<W> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kStruct;
    t.role = ReflectRole::kVariant;
    t.name = &DeclaredName<W>;
    t.type_info = &TypeInfo<W>;
    t.len = AlternativeIndex<W, typename W::YDLUnion::Variant>();
    t.fields = VariantFieldTable<W>::kFields;
    t.union_of = &ReflectTypeOf<typename W::YDLUnion>;
    t.ops = BasicOps<W>();
    return t;
  }
};

template <typename C, typename B>
constexpr ReflectType DescribeAs() {
  if constexpr (IsStdVector<B>::value) {
    return DescribeSlice<C, B>::Make();
  } else if constexpr (IsStdArray<B>::value) {
    return DescribeArray<C, B>::Make();
  } else if constexpr (IsStdSet<B>::value) {
    return DescribeSet<C>::Make();
  } else if constexpr (IsStdMap<B>::value) {
    return DescribeMap<C>::Make();
  } else if constexpr (std::is_same_v<B, std::string>) {
    return DescribeScalar<C, ReflectKind::kString>::Make();
  } else if constexpr (IsScalarWrapper<B>::value) {
    return DescribeScalar<C, ScalarKind<typename B::value_type>()>::Make();
  } else {
    static_assert(sizeof(C) == 0, "ydl: YDL_NAMED over an unsupported native form");
  }
}

template <typename C>
requires DeclaredAs<C, kFormNamed>
struct Describe<C> {
  static constexpr ReflectType Make() {
    ReflectType t = DescribeAs<C, typename C::YDLBase>();
    t.role = ReflectRole::kNamed;
    t.schema_name = C::kYDLName;
    t.name = &DeclaredName<C>;
    t.base = &ReflectTypeOf<typename C::YDLBase>;
    return t;
  }
};

// The schema types a record's operations use, taken once.
template <typename R>
struct RecordTypes {
  const Type* type = nullptr;
  std::array<const Type*, kNumFields<R>> fields{};
};
template <typename R>
const RecordTypes<R>& RecordTypesOf() {
  static const RecordTypes<R>* const types = [] {
    auto* t = new RecordTypes<R>();
    t->type = TypeOf<R>();
    for (size_t i = 0; i < kNumFields<R>; ++i)
      t->fields[i] = t->type->Field(static_cast<int64_t>(i)).Type;
    return t;
  }();
  return *types;
}

template <typename R>
const R& RecordZero() {
  static const R* const zero = [] {
    auto* r = new R();
    std::apply(
        [r](const auto&... f) {
          ((r->*(f.ptr) = ZeroOf<typename std::remove_cvref_t<decltype(f)>::type>()), ...);
        },
        kFieldSpecs<R>);
    return r;
  }();
  return *zero;
}

template <typename R>
bool RecordIsZero(const R& r) {
  const RecordTypes<R>& types = RecordTypesOf<R>();
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (IsZero(r.*(std::get<I>(kFieldSpecs<R>).ptr), types.fields[I]) && ...);
  }
  (std::make_index_sequence<kNumFields<R>>());
}

// Writes field I unless it is zero; false once a call failed.
template <typename R, size_t I>
bool WriteRecordField(Encoder& enc, const R& r, const RecordTypes<R>& types, base::Error* err) {
  const auto& spec = std::get<I>(kFieldSpecs<R>);
  const auto& v = r.*(spec.ptr);
  if (IsZero(v, types.fields[I])) return true;
  *err = WriteField(enc, spec.name, v, types.fields[I]);
  return err->ok();
}

template <typename R>
base::Error WriteRecord(Encoder& enc, const R& r) {
  const RecordTypes<R>& types = RecordTypesOf<R>();
  if (auto err = enc.StartValue(types.type)) return err;
  base::Error err;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)(WriteRecordField<R, I>(enc, r, types, &err) && ...);
  }
  (std::make_index_sequence<kNumFields<R>>());
  if (err) return err;
  if (auto e = enc.NextField("")) return e;
  return enc.FinishValue();
}

template <typename R, size_t I>
base::Error ReadRecordField(Decoder& dec, R* r, const Type* tt) {
  return ReadWhole(dec, &(r->*(std::get<I>(kFieldSpecs<R>).ptr)), tt);
}

template <typename R>
base::Error ReadRecord(Decoder& dec, R* r) {
  using FieldReader = base::Error (*)(Decoder&, R*, const Type*);
  static constexpr auto kReaders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldReader, sizeof...(I)>{&ReadRecordField<R, I>...};
  }
  (std::make_index_sequence<kNumFields<R>>());
  const RecordTypes<R>& types = RecordTypesOf<R>();
  *r = RecordZero<R>();
  if (auto err = dec.StartValue(types.type)) return err;
  for (;;) {
    base::Result<std::string> name = dec.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) return dec.FinishValue();
    int64_t i = types.type->FieldByName(*name).second;
    if (i < 0) {
      if (auto err = dec.SkipValue()) return err;
      continue;
    }
    if (auto err = kReaders[static_cast<size_t>(i)](dec, r, types.fields[static_cast<size_t>(i)])) {
      return err;
    }
  }
}

template <typename R>
void FormatRecord(base::FormatState& f, const R& r) {
  // A record with a text form of its own shows that.
  if constexpr (requires { r.String(); }) {
    f.WriteDefault(r.String());
    return;
  }
  f.Write("{");
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((f.Write(I == 0 ? "" : " "),
            f.plus() ? (f.Write(std::get<I>(kFieldSpecs<R>).name), f.Write(":")) : void(),
            f.WriteDefault(r.*(std::get<I>(kFieldSpecs<R>).ptr))),
           ...);
  }
  (std::make_index_sequence<kNumFields<R>>());
  f.Write("}");
}

template <typename W>
base::Error WriteVariant(Encoder& enc, const W& w) {
  using U = typename W::YDLUnion;
  const Type* tt = TypeOf<U>();
  if (auto err = enc.StartValue(tt)) return err;
  const Type* ft = tt->Field(w.Index()).Type;
  if (auto err = WriteField(enc, W::kYDLFieldName, w.Value, ft)) return err;
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

template <typename W>
bool VariantIsZero(const W& w) {
  if (w.Index() != 0) return false;
  return IsZero(w.Value, TypeOf<typename W::YDLUnion>()->Field(0).Type);
}

template <typename U, size_t I>
base::Error ReadAlternative(Decoder& dec, U* u, const Type* ft) {
  using V = typename U::Variant;
  V v = ZeroAlternative<V, I>();
  if (auto err = ReadWhole(dec, &std::get<I>(v).Value, ft)) return err;
  u->variant() = std::move(v);
  return base::Error();
}

// A union reads itself through a pointer to its holder, which its errors
// name: "*yom.wireType".
template <typename U>
std::string UnionHolderName() {
  return "*" + std::string(ReflectTypeOf<U>()->String());
}

template <typename U>
base::Error ReadUnion(Decoder& dec, U* u) {
  using Reader = base::Error (*)(Decoder&, U*, const Type*);
  static constexpr auto kReaders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&ReadAlternative<U, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<typename U::Variant>>());
  const Type* tt = TypeOf<U>();
  if (auto err = dec.StartValue(tt)) return err;
  base::Result<std::string> name = dec.NextField();
  if (!name.ok()) return name.error();
  if (name->empty()) return MissingUnionField(UnionHolderName<U>(), dec);
  int64_t i = tt->FieldByName(*name).second;
  if (i < 0) return UnknownUnionField(*name, UnionHolderName<U>(), dec);
  if (auto err = kReaders[static_cast<size_t>(i)](dec, u, tt->Field(i).Type)) return err;
  base::Result<std::string> extra = dec.NextField();
  if (!extra.ok()) return extra.error();
  if (!extra->empty()) return ExtraUnionField(*extra, UnionHolderName<U>(), dec);
  return dec.FinishValue();
}

}  // namespace y42::ydl::internal

#endif  // Y42_YDL_RECORD_H_
