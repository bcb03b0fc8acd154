// The one declarative form of schema records, enums, unions and named types,
// in two halves: a declaration in the module's header, and one definition in
// one of its .cc files. The declaration gives the native type a descriptor
// (reflect.h), a schema type (TypeOf), its own YDLWrite, YDLRead and
// YDLIsZero, a text form for base's %v, and registration (Register), but
// only declares them: a file that includes a schema header compiles none of
// the coders. The definition (YDL_DEFINE_RECORD and its kin, record_impl.h)
// compiles them once. No per-field encoding code is written by hand. See
// README.md in this folder for a worked example.
//
//   // point.h
//   struct Point {
//     int32_t X = 0;
//     std::string Label;
//     YDL_RECORD(Point, "yx/y42/example.Point", X, Label)
//   };
//   YDL_ENUM(Color, "yx/y42/example.Color", Red, Green, Blue);
//   YDL_ENUM_LABELS(Kind, "yx/y42/example.Kind", (Struct, "Struct"), (String_, "String"));
//   YDL_UNION(Shape, "yx/y42/example.Shape", (Dot, Point), (Name, std::string));
//
//   // point.cc
//   #include "y42/ydl/record_impl.h"
//   YDL_DEFINE_RECORD(Point);
//   YDL_DEFINE_ENUM(Color);
//   YDL_DEFINE_ENUM(Kind);
//   YDL_DEFINE_UNION(Shape);
//
//   Shape s = ShapeName{"star"};        // s.Index() == 1, s.Name() == "Name"
//
// Each declared type is defined exactly once, in the namespace that holds it
// (or an enclosing one), in a file that includes record_impl.h. A forgotten
// definition is a link error that names the missing member (for instance
// "undefined reference to Point::YDLWrite(...)").
//
// Records: YDL_RECORD goes at the end of the struct and lists the schema
// fields in schema order. The struct is a plain aggregate whose members are
// all schema fields; a member that is not (a cache, say) is named in
// YDL_UNLISTED(member, ...) in the struct. The definition checks this at
// compile time: every member listed (or unlisted) once, and every field of a
// type with a schema form. The record is reset to its schema zero before it
// is read (every listed field, whatever its default member initializer). It
// also defaults operator== (member by member), so records compare and hold
// in base::Any.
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
// union's schema zero. Index() and Name() tell the active field, Interface()
// gives its value boxed in a base::Any.
//
// Named types over another native form: YDL_NAMED in a class derived from
// that form, e.g. a named array of bytes, or a named number over ydl::Scalar;
// defined with YDL_DEFINE_NAMED:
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
// conversion, native.h): YDL_OPAQUE(Class) in the class; nothing to define.
//
// Native forms of the any type other than ydl::Value: YDL_ANY(Class) in a
// class of a higher layer that holds one value of any type in a form of its
// own. Its schema type is any; as a record field, list or array element, map
// value or optional it is zero-tested by its YDLIsZero (a zero field is not
// written), written by NextField(name) or NextEntry(false) and its YDLWrite,
// and read into a fresh default value by its YDLRead, so its default value
// must be the nil any. The class also needs operator== to be held in a
// base::Any, and a YDLEqual(const base::Any&) when equal values may differ
// in form. It writes its methods itself; nothing to define.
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

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/any.h"
#include "base/error.h"
#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/ydl/reflect.h"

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
// The declarations. Each declares its generated members only; the bodies
// are in record_impl.h.

#define YDL_INTERNAL_FIELD(Self, f) ::y42::ydl::internal::FieldOf(#f, &Self::f)

// The members every declared form has, and that its definition defines.
#define YDL_INTERNAL_DECLARE_OWN(Class)                   \
  static const ::y42::ydl::ReflectType* YDLReflectType(); \
  ::base::Error YDLWrite(::y42::ydl::Encoder& enc) const; \
  ::base::Error YDLRead(::y42::ydl::Decoder& dec);

#define YDL_RECORD(Class, SchemaName, ...)                                                        \
 public:                                                                                          \
  static constexpr int kYDLForm = ::y42::ydl::internal::kFormRecord;                              \
  static constexpr std::string_view kYDLName = SchemaName;                                        \
  static constexpr std::string_view kTypeName =                                                   \
      ::y42::ydl::internal::PrintName(SchemaName, #Class);                                        \
  /* The fields, as a template: only the defining file instantiates it. */                        \
  template <typename Self = Class>                                                                \
  static constexpr auto YDLFields() {                                                             \
    return ::y42::ydl::internal::Fields(YDL_PP_MAP_COMMA(YDL_INTERNAL_FIELD, Self, __VA_ARGS__)); \
  }                                                                                               \
  YDL_INTERNAL_DECLARE_OWN(Class)                                                                 \
  bool YDLIsZero() const;                                                                         \
  /* The schema zero. */                                                                          \
  static const Class& YDLZero();                                                                  \
  static void YDLFormat(::base::FormatState& f, const Class& v);                                  \
  /* Records in an unnamed namespace may never compare or print themselves. */                    \
  [[maybe_unused]] friend bool operator==(const Class&, const Class&) = default;                  \
  [[maybe_unused]] friend void FormatValue(::base::FormatState& f, const Class& v) {              \
    YDLFormat(f, v);                                                                              \
  }

// Members of a record's struct that are not schema fields: a record's members
// are counted against its field list, and these make up the difference.
//   YDL_UNLISTED(cache_)
#define YDL_UNLISTED(...)                                          \
 public:                                                           \
  template <typename Self>                                         \
  static constexpr size_t YDLUnlisted() {                          \
    return ::y42::ydl::internal::CountOf(                          \
        YDL_PP_MAP_COMMA(YDL_INTERNAL_MEMBER, Self, __VA_ARGS__)); \
  }
#define YDL_INTERNAL_MEMBER(Self, m) &Self::m

#define YDL_INTERNAL_LABEL(d, l) #l
#define YDL_INTERNAL_PAIR_CONSTANT(d, p) YDL_PP_CALL(YDL_INTERNAL_PAIR_FIRST, YDL_PP_UNPAREN p)
#define YDL_INTERNAL_PAIR_FIRST(c, l) c
#define YDL_INTERNAL_PAIR_LABEL(d, p) YDL_PP_CALL(YDL_INTERNAL_PAIR_SECOND, YDL_PP_UNPAREN p)
#define YDL_INTERNAL_PAIR_SECOND(c, l) l

#define YDL_ENUM(E_, SchemaName, ...)              \
  YDL_INTERNAL_ENUM(E_, SchemaName, (__VA_ARGS__), \
                    (YDL_PP_MAP_COMMA(YDL_INTERNAL_LABEL, _, __VA_ARGS__)))

// An enum whose labels are not all usable as C++ constants, or clash with the
// class's own methods: each entry is (Constant, "Label").
//   YDL_ENUM_LABELS(Kind, "yx/y42/example.Kind", (Struct, "Struct"), (String_, "String"));
#define YDL_ENUM_LABELS(E_, SchemaName, ...)                                        \
  YDL_INTERNAL_ENUM(E_, SchemaName,                                                 \
                    (YDL_PP_MAP_COMMA(YDL_INTERNAL_PAIR_CONSTANT, _, __VA_ARGS__)), \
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
    YDL_INTERNAL_DECLARE_OWN(E_)                                                               \
                                                                                               \
   private:                                                                                    \
    Label value_ = static_cast<Label>(0);                                                      \
  }

#define YDL_INTERNAL_VARIANT_DECL(U, F, ...)                                            \
  struct U##F {                                                                         \
    __VA_ARGS__ Value{};                                                                \
    static constexpr int kYDLForm = ::y42::ydl::internal::kFormVariant;                 \
    static constexpr std::string_view kYDLFieldName = #F;                               \
    static constexpr std::string_view kTypeName = #U#F;                                 \
    using YDLUnion = U;                                                                 \
    int64_t Index() const;                                                              \
    std::string_view Name() const { return #F; }                                        \
    /* The held value, boxed. */                                                        \
    template <typename Self = U##F>                                                     \
    ::base::Any Interface() const {                                                     \
      return ::base::Any(static_cast<const Self&>(*this).Value);                        \
    }                                                                                   \
    static const ::y42::ydl::ReflectType* YDLReflectType();                             \
    ::base::Error YDLWrite(::y42::ydl::Encoder& enc) const;                             \
    bool YDLIsZero() const;                                                             \
    static void YDLFormat(::base::FormatState& f, const U##F& v);                       \
    friend bool operator==(const U##F&, const U##F&) = default;                         \
    friend void FormatValue(::base::FormatState& f, const U##F& v) { YDLFormat(f, v); } \
  };
#define YDL_INTERNAL_VARIANT_DECL_P(U, p) \
  YDL_PP_CALL(YDL_INTERNAL_VARIANT_DECL, U, YDL_PP_UNPAREN p)

// A variant record's members hand it to its union's, by index.
#define YDL_INTERNAL_VARIANT_DEFS(U, F, ...)                                              \
  inline int64_t U##F::Index() const {                                                    \
    return ::y42::ydl::internal::AlternativeIndex<U##F, U::Variant>();                    \
  }                                                                                       \
  inline const ::y42::ydl::ReflectType* U##F::YDLReflectType() {                          \
    return U::YDLVariantType(::y42::ydl::internal::AlternativeIndex<U##F, U::Variant>()); \
  }                                                                                       \
  inline ::base::Error U##F::YDLWrite(::y42::ydl::Encoder& enc) const {                   \
    return U::YDLVariantWrite(enc, this, Index());                                        \
  }                                                                                       \
  inline bool U##F::YDLIsZero() const { return U::YDLVariantIsZero(this, Index()); }      \
  inline void U##F::YDLFormat(::base::FormatState& f, const U##F& v) {                    \
    U::YDLVariantFormat(f, &v, v.Index());                                                \
  }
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
    U_();                                                                                         \
    template <typename W>                                                                         \
    requires(::y42::ydl::internal::kIsAlternative<W, Variant>) U_(W w)                            \
        : v_(std::move(w)) {} /* NOLINT: implicit, from a variant record */                       \
    int64_t Index() const { return static_cast<int64_t>(v_.index()); }                            \
    std::string_view Name() const { return kYDLFieldNames[v_.index()]; }                          \
    /* The active variant's value, boxed. */                                                      \
    ::base::Any Interface() const;                                                                \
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
    YDL_INTERNAL_DECLARE_OWN(U_)                                                                  \
    bool YDLIsZero() const;                                                                       \
    template <typename V = Variant>                                                               \
    requires(::y42::ydl::internal::kAlternativesComparable<V>) friend bool operator==(            \
        const U_& a, const U_& b) {                                                               \
      return a.v_ == b.v_;                                                                        \
    }                                                                                             \
    static void YDLFormat(::base::FormatState& f, const U_& v);                                   \
    friend void FormatValue(::base::FormatState& f, const U_& v) { YDLFormat(f, v); }             \
    /* What the variant records hand over, by index. */                                           \
    static const ::y42::ydl::ReflectType* YDLVariantType(int64_t i);                              \
    static ::base::Error YDLVariantWrite(::y42::ydl::Encoder& enc, const void* w, int64_t i);     \
    static bool YDLVariantIsZero(const void* w, int64_t i);                                       \
    static void YDLVariantFormat(::base::FormatState& f, const void* w, int64_t i);               \
                                                                                                  \
   private:                                                                                       \
    Variant v_;                                                                                   \
  };                                                                                              \
  YDL_PP_MAP(YDL_INTERNAL_VARIANT_DEFS_P, U_, __VA_ARGS__)                                        \
  static_assert(true)

#define YDL_NAMED(Class, SchemaName, ...)                           \
 public:                                                            \
  using YDLBase = __VA_ARGS__;                                      \
  static constexpr int kYDLForm = ::y42::ydl::internal::kFormNamed; \
  static constexpr std::string_view kYDLName = SchemaName;          \
  static constexpr std::string_view kTypeName =                     \
      ::y42::ydl::internal::PrintName(SchemaName, #Class);          \
  YDL_INTERNAL_DECLARE_OWN(Class)                                   \
  bool YDLIsZero() const;

#define YDL_OPAQUE(Class) \
 public:                  \
  static constexpr bool kYDLOpaque = true;

#define YDL_ANY(Class)                  \
 public:                                \
  static constexpr bool kYDLAny = true; \
  using YDLAnyClass = Class;

// ---------------------------------------------------------------------------
// What the declarations use.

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

// A record's field specs in schema order: a tuple of its own, as std::tuple
// costs each record several times more to compile.
template <size_t I, typename S>
struct FieldLeaf {
  S spec;
};
template <typename Seq, typename... S>
struct FieldListOf;
template <size_t... I, typename... S>
struct FieldListOf<std::index_sequence<I...>, S...> : FieldLeaf<I, S>... {
  static constexpr size_t kSize = sizeof...(S);
};
template <typename... S>
using FieldList = FieldListOf<std::index_sequence_for<S...>, S...>;
template <typename... S>
constexpr FieldList<S...> Fields(S... specs) {
  return {{specs}...};
}
// The field spec at index I of a list.
template <size_t I, typename S>
constexpr const S& FieldAt(const FieldLeaf<I, S>& leaf) {
  return leaf.spec;
}

template <typename... M>
constexpr size_t CountOf(M...) {
  return sizeof...(M);
}

// Enums.
std::string EnumLabel(std::span<const std::string_view> labels, int64_t index);
int64_t EnumIndex(std::span<const std::string_view> labels, std::string_view label);
base::Error UnknownLabel(std::string_view label, std::string_view enum_name);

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

}  // namespace y42::ydl::internal

#endif  // Y42_YDL_RECORD_H_
