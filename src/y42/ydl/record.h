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
//
// A list of up to 64 is mapped by counting it, one macro layer per item; a
// longer one by rescanning its expansion 256 times. The compiler keeps a
// record of every token of every scan, so the counted form is what keeps a
// schema header cheap to include.

#define YDL_PP_CAT(a, b) YDL_PP_CAT_(a, b)
#define YDL_PP_CAT_(a, b) a##b
#define YDL_PP_NOSEP()
#define YDL_PP_COMMA() ,

// m(d, a) for each argument a, separated by commas.
#define YDL_PP_MAP_COMMA(m, d, ...) \
  __VA_OPT__(YDL_PP_CAT(YDL_PP_MAP_, YDL_PP_COUNT(__VA_ARGS__))(m, d, YDL_PP_COMMA, __VA_ARGS__))

// m(d, a) for each argument a, one after the other.
#define YDL_PP_MAP(m, d, ...) \
  __VA_OPT__(YDL_PP_CAT(YDL_PP_MAP_, YDL_PP_COUNT(__VA_ARGS__))(m, d, YDL_PP_NOSEP, __VA_ARGS__))

// The number of arguments, or LONG past 64.
#define YDL_PP_COUNT(...)                                                                         \
  YDL_PP_COUNT_(                                                                                  \
      __VA_ARGS__, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,  \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG,   \
      LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, 64, 63, \
      62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40, \
      39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, \
      16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
#define YDL_PP_COUNT_(                                                                             \
    a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19, a20,     \
    a21, a22, a23, a24, a25, a26, a27, a28, a29, a30, a31, a32, a33, a34, a35, a36, a37, a38, a39, \
    a40, a41, a42, a43, a44, a45, a46, a47, a48, a49, a50, a51, a52, a53, a54, a55, a56, a57, a58, \
    a59, a60, a61, a62, a63, a64, a65, a66, a67, a68, a69, a70, a71, a72, a73, a74, a75, a76, a77, \
    a78, a79, a80, a81, a82, a83, a84, a85, a86, a87, a88, a89, a90, a91, a92, a93, a94, a95, a96, \
    a97, a98, a99, a100, a101, a102, a103, a104, a105, a106, a107, a108, a109, a110, a111, a112,   \
    a113, a114, a115, a116, a117, a118, a119, a120, a121, a122, a123, a124, a125, a126, a127,      \
    a128, a129, a130, a131, a132, a133, a134, a135, a136, a137, a138, a139, a140, a141, a142,      \
    a143, a144, a145, a146, a147, a148, a149, a150, a151, a152, a153, a154, a155, a156, a157,      \
    a158, a159, a160, a161, a162, a163, a164, a165, a166, a167, a168, a169, a170, a171, a172,      \
    a173, a174, a175, a176, a177, a178, a179, a180, a181, a182, a183, a184, a185, a186, a187,      \
    a188, a189, a190, a191, a192, a193, a194, a195, a196, a197, a198, a199, a200, a201, a202,      \
    a203, a204, a205, a206, a207, a208, a209, a210, a211, a212, a213, a214, a215, a216, a217,      \
    a218, a219, a220, a221, a222, a223, a224, a225, a226, a227, a228, a229, a230, a231, a232,      \
    a233, a234, a235, a236, a237, a238, a239, a240, a241, a242, a243, a244, a245, a246, a247,      \
    a248, a249, a250, a251, a252, a253, a254, a255, a256, n, ...)                                  \
  n
#define YDL_PP_MAP_1(m, d, s, a) m(d, a)
#define YDL_PP_MAP_2(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_1(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_3(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_2(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_4(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_3(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_5(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_4(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_6(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_5(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_7(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_6(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_8(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_7(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_9(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_8(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_10(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_9(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_11(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_10(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_12(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_11(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_13(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_12(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_14(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_13(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_15(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_14(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_16(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_15(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_17(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_16(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_18(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_17(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_19(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_18(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_20(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_19(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_21(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_20(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_22(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_21(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_23(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_22(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_24(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_23(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_25(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_24(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_26(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_25(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_27(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_26(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_28(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_27(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_29(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_28(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_30(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_29(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_31(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_30(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_32(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_31(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_33(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_32(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_34(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_33(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_35(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_34(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_36(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_35(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_37(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_36(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_38(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_37(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_39(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_38(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_40(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_39(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_41(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_40(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_42(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_41(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_43(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_42(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_44(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_43(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_45(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_44(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_46(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_45(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_47(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_46(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_48(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_47(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_49(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_48(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_50(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_49(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_51(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_50(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_52(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_51(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_53(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_52(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_54(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_53(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_55(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_54(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_56(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_55(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_57(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_56(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_58(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_57(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_59(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_58(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_60(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_59(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_61(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_60(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_62(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_61(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_63(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_62(m, d, s, __VA_ARGS__)
#define YDL_PP_MAP_64(m, d, s, a, ...) m(d, a) s() YDL_PP_MAP_63(m, d, s, __VA_ARGS__)

// Past 64: the rescanning form.
#define YDL_PP_MAP_LONG(m, d, s, ...) YDL_PP_EXPAND(YDL_PP_MAP_HELPER(m, d, s, __VA_ARGS__))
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
#define YDL_PP_MAP_HELPER(m, d, s, a, ...) \
  m(d, a) __VA_OPT__(s() YDL_PP_MAP_AGAIN YDL_PP_PARENS(m, d, s, __VA_ARGS__))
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
