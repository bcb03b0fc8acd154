// The definitions of the types declared with record.h: included only by the
// .cc files that define them, one definition each, in the namespace that
// holds the type (or an enclosing one):
//
//   #include "y42/ydl/record_impl.h"
//   YDL_DEFINE_RECORD(Point);
//   YDL_DEFINE_ENUM(Color);
//   YDL_DEFINE_UNION(Shape);
//   YDL_DEFINE_NAMED(Id);
//
// Each compiles the type's descriptor, its YDLWrite, YDLRead and YDLIsZero,
// its text form and its schema zero from the templates below and
// native_coder.h. A record's definition also checks its declaration: every
// member of the struct listed once (or named in YDL_UNLISTED), and every
// field of a type that has a schema form; a failed check is a compile error
// that says what to do.
#ifndef Y42_YDL_RECORD_IMPL_H_
#define Y42_YDL_RECORD_IMPL_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/fmt.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_coder.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_fields.h"
#include "y42/ydl/reflect.h"
#include "y42/ydl/type.h"

// ---------------------------------------------------------------------------
// The definitions.

#define YDL_INTERNAL_CONCAT_(a, b) a##b
// The second macro level is needed because arguments next to ## are pasted unexpanded. Going
// through this one expands __COUNTER__ first, so two definitions in a file get ydlDefined0 and
// ydlDefined1, say, instead of clashing on the literal name ydlDefined__COUNTER__.
#define YDL_INTERNAL_CONCAT(a, b) YDL_INTERNAL_CONCAT_(a, b)

// A declared type's descriptor, made once by the definition and entered in
// the table of described types on first use. The definition also enters the
// type in the list of defined types (ydl::DefinedTypes) while the program
// starts, so that a test can check that start-up registered every one.
#define YDL_INTERNAL_DESCRIPTOR_OF(Class)                                                       \
  [[maybe_unused]] const ::y42::ydl::ReflectType* Class::YDLReflectType() {                     \
    static constexpr ::y42::ydl::ReflectType kDesc =                                            \
        ::y42::ydl::internal::Describe<Class>::Make();                                          \
    [[maybe_unused]] static const bool entered = ::y42::ydl::internal::EnterDescriptor(&kDesc); \
    return &kDesc;                                                                              \
  }                                                                                             \
  [[maybe_unused]] static const bool YDL_INTERNAL_CONCAT(ydlDefined, __COUNTER__) =             \
      ::y42::ydl::internal::NoteDefinedType(&Class::YDLReflectType);

// The member check compares two constants with ==, so a compiler that prints the operands shows
// both counts, such as 2 == 3 for a struct of three members with two listed. The methods only
// forward to templates, which take the field table of the class from RecordLayout. The closing
// static_assert(true) takes the semicolon written after the macro call.
#define YDL_DEFINE_RECORD(Class)                                                              \
  static_assert(::y42::ydl::internal::DeclaredAs<Class, ::y42::ydl::internal::kFormRecord>,   \
                "YDL_DEFINE_RECORD(" #Class "): " #Class " is not declared with YDL_RECORD"); \
  static_assert(std::is_aggregate_v<Class>,                                                   \
                "YDL_RECORD(" #Class                                                          \
                "): a record is a plain struct (public members, no "                          \
                "constructors, no virtual functions), so that its members can be counted "    \
                "against its field list");                                                    \
  static_assert(::y42::ydl::internal::FieldsDistinct<Class>(),                                \
                "YDL_RECORD(" #Class                                                          \
                "): a member is listed twice; list each schema field "                        \
                "once, in schema order");                                                     \
  static_assert(::y42::ydl::internal::kListedMembers<Class> ==                                \
                    ::y42::ydl::internal::kAggregateMembers<Class>,                           \
                "YDL_RECORD(" #Class                                                          \
                "): the field list does not name every member of the "                        \
                "struct (listed == members below); list every member in schema order, or "    \
                "name the members that are no schema field in YDL_UNLISTED(member, ...)");    \
  static_assert(::y42::ydl::internal::FieldsHaveSchemaForms<Class>(),                         \
                "YDL_RECORD(" #Class                                                          \
                "): a field's type has no schema form (see the field "                        \
                "named above)");                                                              \
  YDL_INTERNAL_DESCRIPTOR_OF(Class)                                                           \
  [[maybe_unused]] ::base::Error Class::YDLWrite(::y42::ydl::Encoder& enc) const {            \
    return ::y42::ydl::internal::WriteRecord(enc, *this);                                     \
  }                                                                                           \
  [[maybe_unused]] ::base::Error Class::YDLRead(::y42::ydl::Decoder& dec) {                   \
    return ::y42::ydl::internal::ReadRecord(dec, this);                                       \
  }                                                                                           \
  [[maybe_unused]] bool Class::YDLIsZero() const {                                            \
    return ::y42::ydl::internal::RecordIsZero(*this);                                         \
  }                                                                                           \
  [[maybe_unused]] const Class& Class::YDLZero() {                                            \
    return ::y42::ydl::internal::RecordZero<Class>();                                         \
  }                                                                                           \
  [[maybe_unused]] void Class::YDLFormat(::base::FormatState& f, const Class& v) {            \
    ::y42::ydl::internal::OpFormatRecord<Class>(f, &v);                                       \
  }                                                                                           \
  static_assert(true)

// An enum travels as its label text: YDLWrite passes String() to the encoder under the enum's own
// schema type, and not the index that the descriptor's get_int and set_int work with.
#define YDL_DEFINE_ENUM(E)                                                            \
  static_assert(::y42::ydl::internal::DeclaredAs<E, ::y42::ydl::internal::kFormEnum>, \
                "YDL_DEFINE_ENUM(" #E "): " #E " is not declared with YDL_ENUM");     \
  YDL_INTERNAL_DESCRIPTOR_OF(E)                                                       \
  [[maybe_unused]] ::base::Error E::YDLWrite(::y42::ydl::Encoder& enc) const {        \
    return enc.WriteValueString(::y42::ydl::TypeOf<E>(), String());                   \
  }                                                                                   \
  [[maybe_unused]] ::base::Error E::YDLRead(::y42::ydl::Decoder& dec) {               \
    return ::y42::ydl::internal::ReadWhole(dec, this, ::y42::ydl::TypeOf<E>());       \
  }                                                                                   \
  static_assert(true)

// The constructor picks alternative 0 with its schema zero, which is the one state VariantIsZero
// accepts, so a default-built union is zero. The YDLVariant functions take an untyped pointer and
// an index and use the index to choose the entry of VariantOps that casts the pointer back. The
// two must therefore come from the same variant at the same moment, as ActiveVariant(v_) and
// Index() do here, and the index must be in range because kOps is not bounds-checked.
#define YDL_DEFINE_UNION(U)                                                                     \
  static_assert(::y42::ydl::internal::DeclaredAs<U, ::y42::ydl::internal::kFormUnion>,          \
                "YDL_DEFINE_UNION(" #U "): " #U " is not declared with YDL_UNION");             \
  static_assert(::y42::ydl::internal::AlternativesHaveSchemaForms<U>(),                         \
                "YDL_UNION(" #U                                                                 \
                "): a field's type has no schema form (see the field named "                    \
                "above)");                                                                      \
  [[maybe_unused]] U::U() : v_(::y42::ydl::internal::ZeroAlternative<Variant, 0>()) {}          \
  YDL_INTERNAL_DESCRIPTOR_OF(U)                                                                 \
  [[maybe_unused]] ::base::Error U::YDLWrite(::y42::ydl::Encoder& enc) const {                  \
    return YDLVariantWrite(enc, ::y42::ydl::internal::ActiveVariant(v_), Index());              \
  }                                                                                             \
  [[maybe_unused]] ::base::Error U::YDLRead(::y42::ydl::Decoder& dec) {                         \
    return ::y42::ydl::internal::ReadUnion(dec, this);                                          \
  }                                                                                             \
  [[maybe_unused]] bool U::YDLIsZero() const {                                                  \
    return YDLVariantIsZero(::y42::ydl::internal::ActiveVariant(v_), Index());                  \
  }                                                                                             \
  [[maybe_unused]] ::base::Any U::Interface() const {                                           \
    return std::visit([](const auto& w) { return w.Interface(); }, v_);                         \
  }                                                                                             \
  [[maybe_unused]] void U::YDLFormat(::base::FormatState& f, const U& v) {                      \
    YDLVariantFormat(f, ::y42::ydl::internal::ActiveVariant(v.v_), v.Index());                  \
  }                                                                                             \
  [[maybe_unused]] const ::y42::ydl::ReflectType* U::YDLVariantType(int64_t i) {                \
    return ::y42::ydl::internal::VariantOps<U>::kOps[static_cast<size_t>(i)].type();            \
  }                                                                                             \
  [[maybe_unused]] ::base::Error U::YDLVariantWrite(::y42::ydl::Encoder& enc, const void* w,    \
                                                    int64_t i) {                                \
    return ::y42::ydl::internal::VariantOps<U>::kOps[static_cast<size_t>(i)].write(enc, w);     \
  }                                                                                             \
  [[maybe_unused]] bool U::YDLVariantIsZero(const void* w, int64_t i) {                         \
    return ::y42::ydl::internal::VariantOps<U>::kOps[static_cast<size_t>(i)].is_zero(w);        \
  }                                                                                             \
  [[maybe_unused]] void U::YDLVariantFormat(::base::FormatState& f, const void* w, int64_t i) { \
    ::y42::ydl::internal::VariantOps<U>::kOps[static_cast<size_t>(i)].format(f, w);             \
  }                                                                                             \
  static_assert(true)

// Coding runs through the templates for the native form, YDLBase, while the schema type handed
// along is that of the class itself. Naming YDLBase as the template argument is what selects the
// base's code: deduced from *this, the argument would be the class, whose own coding is these very
// methods.
#define YDL_DEFINE_NAMED(Class)                                                                \
  static_assert(::y42::ydl::internal::DeclaredAs<Class, ::y42::ydl::internal::kFormNamed>,     \
                "YDL_DEFINE_NAMED(" #Class "): " #Class " is not declared with YDL_NAMED");    \
  static_assert(::y42::ydl::internal::SchemaForm<Class::YDLBase>(),                            \
                "YDL_NAMED(" #Class "): its native form has no schema form (see above)");      \
  YDL_INTERNAL_DESCRIPTOR_OF(Class)                                                            \
  [[maybe_unused]] ::base::Error Class::YDLWrite(::y42::ydl::Encoder& enc) const {             \
    return ::y42::ydl::internal::WriteWhole<YDLBase>(enc, *this, ::y42::ydl::TypeOf<Class>()); \
  }                                                                                            \
  [[maybe_unused]] ::base::Error Class::YDLRead(::y42::ydl::Decoder& dec) {                    \
    return ::y42::ydl::internal::ReadWhole<YDLBase>(dec, this, ::y42::ydl::TypeOf<Class>());   \
  }                                                                                            \
  [[maybe_unused]] bool Class::YDLIsZero() const {                                             \
    return ::y42::ydl::internal::IsZero<YDLBase>(*this, ::y42::ydl::TypeOf<Class>());          \
  }                                                                                            \
  static_assert(true)

// ---------------------------------------------------------------------------
// Implementation.

namespace y42::ydl::internal {

// The checks of a declaration.

// Whether a native type has a schema form: the forms of reflect.h, the
// declared types, and lists, sets and maps of them. An optional (or shared
// pointer) holds a named record only, as the schema's optional does, or an
// opaque type whose native conversion makes it one: an optional number
// would lose a present zero.
template <typename T>
struct IsOptionalHolder : std::false_type {};
// The elem alias exists only in the two holder specialisations, so code may name it only after
// testing value, as OptionalHolds and SchemaForm do.
template <typename T>
struct IsOptionalHolder<std::optional<T>> : std::true_type {
  using elem = T;
};
template <typename T>
struct IsOptionalHolder<std::shared_ptr<T>> : std::true_type {
  using elem = T;
};

// Peels holders until something else is left and judges that. An optional of a shared_ptr of a
// named record takes two steps and gives true; an optional of a record whose kYDLName is empty
// gives false, since such a record has no name for the schema's optional to refer to.
template <typename T>
consteval bool OptionalHolds() {
  if constexpr (IsOptionalHolder<T>::value) {
    return OptionalHolds<typename IsOptionalHolder<T>::elem>();  // a chain of holders
  } else if constexpr (DeclaredAs<T, kFormRecord>) {
    // Describe for records sets ptr_to under the same condition, so a record accepted here is also
    // one whose descriptor leads to its optional form. Change the two together.
    return !T::kYDLName.empty();
  } else if constexpr (Described<T>) {
    // An opaque type travels as the wire type of its native conversion.
    return Describe<T>::Make().role == ReflectRole::kOpaque;
  } else {
    return false;
  }
}

// Exists to fail: naming its value instantiates the struct and so raises the message below with T,
// the offending holder type, visible in the compiler's trace.
template <typename T>
struct OptionalOfNoNamedRecord {
  // The condition depends on T so that it is judged only when the struct is instantiated. A plain
  // false could be rejected as soon as the template is parsed.
  static_assert(sizeof(T) == 0,
                "ydl: std::optional (or std::shared_ptr) of this type has no schema form: the "
                "schema's optional holds a named record only. Hold the value itself (its zero "
                "then stands for absent), or wrap it in a named record");
  // Gives SchemaForm something to return after the assertion has failed, which keeps follow-on
  // errors down.
  static constexpr bool value = false;
};

// Walks down through containers to their element types. For a map from string to a vector of
// optionals it checks the string, then the vector, then the optional, and a bad optional stops the
// build in OptionalOfNoNamedRecord rather than coming back as a quiet false.
template <typename T>
consteval bool SchemaForm() {
  if constexpr (IsOptionalHolder<T>::value) {
    if constexpr (OptionalHolds<typename IsOptionalHolder<T>::elem>()) {
      return true;
    } else {
      return OptionalOfNoNamedRecord<T>::value;
    }
  } else if constexpr (IsStdVector<T>::value || IsStdArray<T>::value) {
    return SchemaForm<typename T::value_type>();
  } else if constexpr (IsStdSet<T>::value) {
    return SchemaForm<typename T::key_type>();
  } else if constexpr (IsStdMap<T>::value) {
    // Key and mapped type are both checked, so a bad holder on either side of the map is found.
    return SchemaForm<typename T::key_type>() && SchemaForm<typename T::mapped_type>();
  } else {
    // Anything else is checked by ReflectTypeOf's own assertion.
    return true;
  }
}

// The type of the field list, taken through decltype, so YDLFields is not called here. The count
// and the field types below are read off this type alone.
template <typename R>
using FieldsTuple = decltype(R::YDLFields());
template <typename R>
constexpr size_t kNumFields = FieldsTuple<R>::kSize;
// FieldAt may hand back a reference, and a reference has no nested type to name, so it is stripped
// first. The result is the native type of member I.
template <typename R, size_t I>
using FieldType =
    typename std::remove_cvref_t<decltype(FieldAt<I>(std::declval<FieldsTuple<R>>()))>::type;

// Checks the fields in list order with a fold over &&. A record without fields passes, because an
// empty && fold is true.
template <typename R>
consteval bool FieldsHaveSchemaForms() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return (SchemaForm<FieldType<R, I>>() && ...);
  }
  (std::make_index_sequence<kNumFields<R>>());
}

// Looks at the type of each alternative's Value and not at the alternative itself, which is a
// wrapper record that has no schema form to check.
template <typename U>
consteval bool AlternativesHaveSchemaForms() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return (SchemaForm<decltype(std::variant_alternative_t<I, typename U::Variant>::Value)>() &&
            ...);
  }
  (std::make_index_sequence<std::variant_size_v<typename U::Variant>>());
}

// Compares the schema names of the list and not the member pointers. Each pair is compared once:
// three names give the pairs 0-1, 0-2 and 1-2. With no or one field no pair is formed and the
// result is true.
template <typename R>
consteval bool FieldsDistinct() {
  constexpr auto names = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{FieldAt<I>(R::YDLFields()).name...};
  }
  (std::make_index_sequence<kNumFields<R>>());
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

// The number of members of an aggregate: the most initialisers it takes,
// each of a type that converts to anything.
struct AnyMember {
  // Defined, though never called: clang instantiates the constexpr
  // constructors it meets while counting (std::optional's), and a member type
  // without linkage then needs a definition in this translation unit.
  template <typename T>
  operator T() const {  // NOLINT: implicit, to count the members
    __builtin_unreachable();
  }
};
// True when R can be brace-initialised from sizeof...(I) values that convert to anything. For an
// aggregate that holds for any count up to its number of members, since members left over take
// their defaults, so fitting n alone does not prove that n is the count.
template <typename R, size_t... I>
consteval bool InitializesWith(std::index_sequence<I...>) {
  return requires { R{(void(I), AnyMember())...}; };
}
// Tries one more initialiser at a time. For three members, 1, 2 and 3 fit and 4 does not, so N
// stops at 3. Each step is another template instantiation, which is why CountMembers tries the
// listed number first.
template <typename R, size_t N = 0>
consteval size_t AggregateMembers() {
  // The limit of 512 ends the recursion for a type that would go on accepting initialisers. It
  // bounds only this count from zero; the two trials in CountMembers are not subject to it.
  if constexpr (N < 512 && InitializesWith<R>(std::make_index_sequence<N + 1>())) {
    return AggregateMembers<R, N + 1>();
  } else {
    return N;
  }
}
// The probe makes YDLUnlisted optional: a record that does not declare it counts as having no
// unlisted members. RecordComparable and RecordEqualOp also branch on this number, so unlisted
// members change how a record is compared.
template <typename R>
consteval size_t UnlistedMembers() {
  if constexpr (requires { R::template YDLUnlisted<R>(); }) {
    return R::template YDLUnlisted<R>();
  } else {
    return 0;
  }
}
// Three schema fields and one member named in YDL_UNLISTED give 4, which has to equal the number
// of members of the struct.
template <typename R>
constexpr size_t kListedMembers = kNumFields<R> + UnlistedMembers<R>();
// The count, taken in two trials where it matches the list (n initialisers
// fit, n + 1 do not), and counted from zero only to report a mismatch.
template <typename R>
consteval size_t CountMembers() {
  // If the list names 3 of 4 members, 3 initialisers fit but so do 4, and the fallback returns the
  // true 4 for the error message. If it names 4 of 3, the first trial fails and the fallback
  // returns 3.
  constexpr size_t n = kListedMembers<R>;
  if constexpr (InitializesWith<R>(std::make_index_sequence<n>()) &&
                !InitializesWith<R>(std::make_index_sequence<n + 1>())) {
    return n;
  } else {
    return AggregateMembers<R>();
  }
}
template <typename R>
constexpr size_t kAggregateMembers = CountMembers<R>();

// The operations of a union's variant records, by index.
template <typename V>
const void* ActiveVariant(const V& v) {
  // The pointer is to the wrapper record of the active alternative, not to its Value. It stays
  // good only until the variant takes another alternative or goes away.
  return std::visit([](const auto& w) -> const void* { return &w; }, v);
}
// One alternative's functions with its type erased. Each casts w back to the wrapper type it was
// compiled for without a check, so w must point to the alternative at this entry's index.
struct VariantOp {
  const ReflectType* (*type)();
  base::Error (*write)(Encoder& enc, const void* w);
  bool (*is_zero)(const void* w);
  void (*format)(base::FormatState& f, const void* w);
};

// The field specs of a record, as one constant.
template <typename R>
inline constexpr FieldsTuple<R> kFieldSpecs = R::YDLFields();

// The field table, the schema facts of a record and the loops over them:
// record_fields.h.
void SetRecordZero(void* r, std::span<const RecordField> fields);
// Here, as in the neighbouring loops, r and the field table must belong to the same record type:
// the accessors cast the untyped pointer to that type without a check.
bool RecordFieldsAreZero(const void* r, std::span<const RecordField> fields,
                         const RecordTypes& types);
void FormatRecordFields(base::FormatState& f, const void* r, std::span<const RecordField> fields);
bool RecordFieldsEqual(const void* a, const void* b, std::span<const RecordField> fields);

// The member pointer is a template argument, so each member gets a plain function that needs no
// stored offset and fits a table of function pointers. The result points into the record and lives
// as long as it does. It is not const, so code that only reads must not write through it.
template <typename R, auto M>
void* FieldAccess(void* p) {
  return &(static_cast<R*>(p)->*M);
}

template <typename R, size_t... I>
constexpr std::array<ReflectField, sizeof...(I)> MakeRecordFields(std::index_sequence<I...>) {
  return {ReflectField{FieldAt<I>(kFieldSpecs<R>).name, TypeFnOf<FieldType<R, I>>(),
                       &FieldAccess<R, FieldAt<I>(kFieldSpecs<R>).ptr>}...};
}
template <typename R>
struct RecordFieldTable {
  static constexpr auto kFields = MakeRecordFields<R>(std::make_index_sequence<kNumFields<R>>());
};

template <typename E>
std::string OpEnumString(const void* p) {
  return static_cast<const E*>(p)->String();
}
// The error from Set is passed on as it is; which labels are accepted is decided there.
template <typename E>
base::Error OpEnumSet(void* p, std::string_view label) {
  return static_cast<E*>(p)->Set(label);
}
template <typename E>
int64_t OpEnumGet(const void* p) {
  return static_cast<const E*>(p)->Index();
}
// The value is cast to Label as it stands, so the caller must pass the index of an existing label.
template <typename E>
void OpEnumSetIndex(void* p, int64_t v) {
  *static_cast<E*>(p) = static_cast<typename E::Label>(v);
}

template <typename V, size_t I>
V ZeroAlternative() {
  using W = std::variant_alternative_t<I, V>;
  // Value is then assigned explicitly, so the result does not depend on what default construction
  // leaves in it, which for a plain number may be nothing definite.
  W w;
  w.Value = ZeroOf<decltype(w.Value)>();
  // Choosing the alternative by position makes sure that the result is alternative I, without
  // relying on the variant's converting constructor to pick it from the type.
  return V(std::in_place_index<I>, std::move(w));
}

// Turns a run-time index into a compile-time one through a table of makers: i == 2 calls
// ZeroAlternative for alternative 2. The index must lie between 0 and the number of alternatives
// less one, as the table is read without a check.
template <typename U, size_t... I>
void* SetVariantImpl(void* p, int64_t i, std::index_sequence<I...>) {
  using V = typename U::Variant;
  static constexpr V (*kMake[])() = {&ZeroAlternative<V, I>...};
  V& v = static_cast<U*>(p)->variant();
  // The old alternative is replaced even when i is the one already active, so its value is lost
  // and pointers obtained earlier from OpVariant must not be used for it any more.
  v = kMake[i]();
  // Hands back the new wrapper record, zero inside, so that the caller can fill it in place.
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
// Casts const away because one function serves readers and writers. A caller that started from a
// const union must only read through the result.
template <typename U>
void* OpVariant(const void* p) {
  auto& v = const_cast<U*>(static_cast<const U*>(p))->variant();
  return std::visit([](auto& w) -> void* { return &w; }, v);
}

// Here the type of a field is the alternative's wrapper record and the accessor is null: only one
// alternative exists at a time, so there is no fixed member to point at. The active one is reached
// through the descriptor's variant operation.
template <typename U, size_t... I>
constexpr std::array<ReflectField, sizeof...(I)> MakeUnionFields(std::index_sequence<I...>) {
  return {ReflectField{U::kYDLFieldNames[I],
                       TypeFnOf<std::variant_alternative_t<I, typename U::Variant>>(), nullptr}...};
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
// Shows the wrapper record to reflection as a struct with a single field, Value. The schema name
// of the alternative is not here but in the field table of its union.
template <typename W>
struct VariantFieldTable {
  static constexpr std::array<ReflectField, 1> kFields = {
      ReflectField{"Value", TypeFnOf<decltype(W::Value)>(), &VariantValueAccess<W>}};
};

// A record's native zero is its schema zero, whatever its default member
// initializers say.
template <typename R>
void OpResetRecord(void* p) {
  *static_cast<R*>(p) = R::YDLZero();
}

// Declared ahead because the operations below name its table, while the definition needs
// kFieldOps, which comes further down. The templates that use it are instantiated after both are
// known.
template <typename R>
struct RecordLayout;
// Records compare field by field, through each field type's shared ==,
// unless members outside the field list take part.
template <typename R>
bool OpRecordEqual(const void* a, const void* b) {
  // Sound only when every field type has an equality, since an entry's equal is null otherwise.
  // The descriptor refers to this function only when RecordComparable is true, which covers that.
  return RecordFieldsEqual(a, b, RecordLayout<R>::kFields);
}
// An empty record counts as comparable, because the fold over no fields is true.
template <typename R>
consteval bool FieldsComparable() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return (DeepComparable<FieldType<R, I>>::value && ...);
  }
  (std::make_index_sequence<kNumFields<R>>());
}
// With unlisted members the field table does not see the whole record, so the record's own == has
// to exist. Without them it is enough that each field's type can be compared, and the record needs
// no == of its own.
template <typename R>
consteval bool RecordComparable() {
  if constexpr (UnlistedMembers<R>() > 0) {
    return std::equality_comparable<R>;
  } else {
    return FieldsComparable<R>();
  }
}
// Branches on the same condition as RecordComparable. If the two differed, a record could be
// approved for one way of comparing and then compared the other way.
template <typename R>
constexpr auto RecordEqualOp() {
  if constexpr (UnlistedMembers<R>() > 0) {
    return &OpEqual<R>;
  } else {
    return &OpRecordEqual<R>;
  }
}
// A copy made from the zero value and the copy assignment, which the
// descriptor's copy already compiles, rather than from a copy constructor
// compiled for this alone.
template <typename R>
void* OpCloneRecord(const void* p) {
  // Allocated with new and handed to the caller, who owns it. In kRecordAnyOps it stands beside
  // OpDestroy, which ends the life of such a copy.
  R* r = new R();
  *r = *static_cast<const R*>(p);
  return r;
}
// The initialisers are matched by position with the members of base::AnyOps, so their order must
// follow that struct.
template <typename R>
inline constexpr base::AnyOps kRecordAnyOps = {&TypeInfo<R>, &OpCloneRecord<R>, &OpDestroy<R>,
                                               RecordEqualOp<R>(), kDescribedFmt<R>};

template <typename R>
base::Any OpBoxRecord(const void* p) {
  return base::Any::FromOps(kRecordAnyOps<R>, p);
}

// Serves both the YDLFormat method and the descriptor's format operation, so the two give the same
// text.
template <typename R>
void OpFormatRecord(base::FormatState& f, const void* p) {
  const R& r = *static_cast<const R*>(p);
  // A record with a text form of its own shows that.
  if constexpr (requires { r.String(); }) {
    // The test is made on a const R, so a String() that is not a const member does not count and
    // the field-by-field form is used.
    f.WriteDefault(r.String());
  } else {
    FormatRecordFields(f, p, RecordLayout<R>::kFields);
  }
}

// Descriptors of the declared forms.
template <typename R>
requires DeclaredAs<R, kFormRecord>
struct Describe<R> {
  // Must stay usable in a constant expression, as the descriptor is a static constexpr object. The
  // operations are laid down in layers: CoreOps assigns the whole set, and the lines after it
  // replace single entries, so they have to come later or they would be overwritten.
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kStruct;
    t.role = ReflectRole::kRecord;
    t.schema_name = R::kYDLName;
    t.declared_name = R::kTypeName;
    t.type_info = &TypeInfo<R>;
    t.fields = RecordFieldTable<R>::kFields;
    // A record without a schema name gets no optional form, in line with OptionalHolds.
    if (!R::kYDLName.empty()) t.ptr_to = &RecordOptionalDescriptor<R>;
    t.ops = CoreOps<R>();
    t.ops.reset = &OpResetRecord<R>;
    t.ops.format = &OpFormatRecord<R>;
    // Boxing into base::Any needs the table with an equality in it, so these three are set only
    // for comparable records. Referring to kRecordAnyOps outside this condition would instantiate
    // an equality that may not compile.
    if constexpr (RecordComparable<R>()) {
      t.ops.any = &kRecordAnyOps<R>;
      t.ops.box = &OpBoxRecord<R>;
      t.ops.unbox = &OpUnbox<R>;
    }
    return t;
  }
};

template <typename E>
requires DeclaredAs<E, kFormEnum>
struct Describe<E> {
  // Reflection sees an enum as a 64-bit integer holding the label's index, read and set through
  // get_int and set_int. Its text goes through enum_string and enum_set instead.
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kInt64;
    t.role = ReflectRole::kEnum;
    t.schema_name = E::kYDLName;
    t.declared_name = E::kTypeName;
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
  // The three variant operations work together: variant_index tells which alternative is active,
  // variant gives a pointer to it, and set_variant replaces it with a zero one and returns the new
  // pointer.
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kInterface;
    t.role = ReflectRole::kUnion;
    t.schema_name = U::kYDLName;
    t.declared_name = U::kTypeName;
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
    t.declared_name = W::kTypeName;
    t.type_info = &TypeInfo<W>;
    // For an alternative, len carries its index within the union and not a length. Together with
    // union_of it leads from the wrapper record back to its field in the union.
    t.len = AlternativeIndex<W, typename W::YDLUnion::Variant>();
    t.fields = VariantFieldTable<W>::kFields;
    t.union_of = TypeFnOf<typename W::YDLUnion>();
    t.ops = BasicOps<W>();
    return t;
  }
};

// C is the named type and B its native form. The result is a descriptor whose operations are
// compiled for C itself but whose shape follows B. The branch is chosen at compile time, so only
// the describer that fits B is instantiated.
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
    // Reached only when no branch fits B. The condition depends on C, so it fails only for such a
    // type.
    static_assert(sizeof(C) == 0, "ydl: YDL_NAMED over an unsupported native form");
  }
}

template <typename C>
requires DeclaredAs<C, kFormNamed>
struct Describe<C> {
  // The role is set after DescribeAs, because the describer for the native form fills in a
  // descriptor of its own first. The base entry then gives the way back to the unnamed form.
  static constexpr ReflectType Make() {
    ReflectType t = DescribeAs<C, typename C::YDLBase>();
    t.role = ReflectRole::kNamed;
    t.schema_name = C::kYDLName;
    t.declared_name = C::kTypeName;
    t.base = TypeFnOf<typename C::YDLBase>();
    return t;
  }
};

// A record's operations run over a table of its fields, each with the
// operations of its native type: the per-type code is shared by every
// record with a field of that type, and each record adds only its table.
template <typename F>
bool FieldIsZero(const void* p, const Type* tt) {
  return IsZero(*static_cast<const F*>(p), tt);
}
// The index and name are needed because WriteField writes the field as a whole, unlike FieldRead,
// which reads just a value: whoever calls that has already taken the field's name from the
// decoder.
template <typename F>
base::Error FieldWrite(Encoder& enc, int64_t index, std::string_view name, const void* p,
                       const Type* tt) {
  return WriteField(enc, index, name, *static_cast<const F*>(p), tt);
}
template <typename F>
base::Error FieldRead(Decoder& dec, void* p, const Type* tt) {
  return ReadWhole(dec, static_cast<F*>(p), tt);
}
// Assigns the schema zero over the old value, so p must point to a live object of type F and not
// to raw storage.
template <typename F>
void FieldSetZero(void* p) {
  *static_cast<F*>(p) = ZeroOf<F>();
}
template <typename F>
void FieldFormat(base::FormatState& f, const void* p) {
  f.WriteDefault(*static_cast<const F*>(p));
}
// The field operations of the commonest types are compiled once, in the
// library (record.cc), rather than in every file that defines records.
#define YDL_INTERNAL_FIELD_OPS(Prefix, F)                                                     \
  Prefix template bool FieldIsZero<F>(const void*, const Type*);                              \
  Prefix template base::Error FieldWrite<F>(Encoder&, int64_t, std::string_view, const void*, \
                                            const Type*);                                     \
  Prefix template base::Error FieldRead<F>(Decoder&, void*, const Type*);                     \
  Prefix template void FieldSetZero<F>(void*);                                                \
  Prefix template void FieldFormat<F>(base::FormatState&, const void*);                       \
  Prefix template bool OpEqual<F>(const void*, const void*);
// With extern as the prefix these lines promise that the instantiations exist elsewhere. The list
// of types must be the same where they are defined: a type only on this side would lead to
// undefined symbols at link time. As OpEqual is in the list, each type in it must have an
// equality.
#define YDL_INTERNAL_EXTERN_FIELD_OPS(F) YDL_INTERNAL_FIELD_OPS(extern, F)
YDL_INTERNAL_COMMON_TYPES(YDL_INTERNAL_EXTERN_FIELD_OPS)
#undef YDL_INTERNAL_EXTERN_FIELD_OPS

template <typename F>
constexpr auto FieldEqual() {
  // The null pointer marks a type without ==. Record equality is offered only when no field is in
  // that case, or when the record's own == is used.
  if constexpr (DeepComparable<F>::value) {
    return &OpEqual<F>;
  } else {
    return static_cast<bool (*)(const void*, const void*)>(nullptr);
  }
}
// The native kind code of a field type (record_fields.h).
template <typename F>
consteval FieldKind NativeFieldKind() {
  // Types are matched exactly, so a class that wraps or derives from one of these, such as a type
  // declared with YDL_NAMED, does not take its code.
  if constexpr (std::is_same_v<F, bool>) {
    return FieldKind::kBool;
  } else if constexpr (NativeInteger<F> && std::is_signed_v<F>) {
    // Integers are told apart by size and sign and not by spelling: a signed type of 4 bytes is
    // kInt32 whatever it is called. An engine casts the member's address according to this code,
    // so a wrong one would read or write the wrong number of bytes.
    return sizeof(F) == 1   ? FieldKind::kInt8
           : sizeof(F) == 2 ? FieldKind::kInt16
           : sizeof(F) == 4 ? FieldKind::kInt32
           : sizeof(F) == 8 ? FieldKind::kInt64
                            : FieldKind::kOther;
  } else if constexpr (NativeInteger<F>) {
    return sizeof(F) == 1   ? FieldKind::kByte
           : sizeof(F) == 2 ? FieldKind::kUint16
           : sizeof(F) == 4 ? FieldKind::kUint32
           : sizeof(F) == 8 ? FieldKind::kUint64
                            : FieldKind::kOther;
  } else if constexpr (std::is_same_v<F, float>) {
    return FieldKind::kFloat32;
  } else if constexpr (std::is_same_v<F, double>) {
    return FieldKind::kFloat64;
  } else if constexpr (std::is_same_v<F, std::string>) {
    return FieldKind::kString;
  } else if constexpr (std::is_same_v<F, Bytes>) {
    return FieldKind::kBytes;
  } else {
    // Still fully supported, only slower: such a field is coded through the functions in its
    // FieldOps.
    return FieldKind::kOther;
  }
}
// One table per native type, shared by the records that have a field of that type. The
// initialisers follow the order of the members of FieldOps; equal and is_zero come first, kind
// last.
template <typename F>
inline constexpr FieldOps kFieldOps = {FieldEqual<F>(),     &FieldIsZero<F>,  &FieldWrite<F>,
                                       &FieldRead<F>,       &FieldSetZero<F>, &FieldFormat<F>,
                                       NativeFieldKind<F>()};

template <typename R, size_t... I>
constexpr std::array<RecordField, sizeof...(I)> MakeRecordLayout(std::index_sequence<I...>) {
  return {RecordField{FieldAt<I>(kFieldSpecs<R>).name,
                      &FieldAccess<R, FieldAt<I>(kFieldSpecs<R>).ptr>,
                      &kFieldOps<FieldType<R, I>>}...};
}
template <typename R>
struct RecordLayout {
  static constexpr auto kFields = MakeRecordLayout<R>(std::make_index_sequence<kNumFields<R>>());
};

// Declared ahead of its definition because RecordTypesOf names it.
template <typename R>
const R& RecordZero();
template <typename R>
const RecordTypes& RecordTypesOf() {
  static const RecordTypes* const types =
      NewRecordTypes(TypeOf<R>(), RecordLayout<R>::kFields, &RecordZero<R>());
  return *types;
}

template <typename R>
const R& RecordZero() {
  // Made on first use, and by the language's rules for local statics just once even when threads
  // race for it. It is not deleted, so references to it stay good while other statics are being
  // destroyed at exit.
  static const R* const zero = [] {
    auto* r = new R();
    // Overwrites the listed fields, whatever their default member initialisers gave them. Unlisted
    // members are not in the table and keep what new R() left in them.
    SetRecordZero(r, RecordLayout<R>::kFields);
    return r;
  }();
  return *zero;
}

template <typename R>
bool RecordIsZero(const R& r) {
  return RecordFieldsAreZero(&r, RecordLayout<R>::kFields, RecordTypesOf<R>());
}

// Hands the encoder the record untyped, with its table and schema facts, so that the encoder can
// choose between its direct path and the per-field operations.
template <typename R>
base::Error WriteRecord(Encoder& enc, const R& r) {
  return enc.WriteRecord(&r, RecordLayout<R>::kFields, RecordTypesOf<R>());
}

// The record is first overwritten with its zero, unlisted members included, so nothing from before
// the call survives and a field the decoder does not set reads as zero. On an error the record may
// be left partly read, as the decoder works on it in place.
template <typename R>
base::Error ReadRecord(Decoder& dec, R* r) {
  const RecordTypes& types = RecordTypesOf<R>();
  *r = RecordZero<R>();
  return dec.ReadRecord(r, RecordLayout<R>::kFields, types);
}

// Writes the alternative as a value of its union's type: start, a single field, the end of the
// fields, finish. The schema type is that of the union and not of the wrapper, and the wrapper's
// index selects the field type in it, so the C++ alternatives must stand in schema order.
template <typename W>
base::Error WriteVariant(Encoder& enc, const W& w) {
  using U = typename W::YDLUnion;
  const Type* tt = TypeOf<U>();
  if (auto err = enc.StartValue(tt)) return err;
  const Type* ft = tt->Field(w.Index()).Type;
  if (auto err = WriteField(enc, w.Index(), W::kYDLFieldName, w.Value, ft)) return err;
  // The empty name stands for the end of the fields, as it does for the decoder in ReadUnion.
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

template <typename W>
bool VariantIsZero(const W& w) {
  // Only alternative 0 can be zero. A union whose alternative 1 holds the number 0 is not, and
  // treating it as zero would lose which alternative was chosen.
  if (w.Index() != 0) return false;
  return IsZero(w.Value, TypeOf<typename W::YDLUnion>()->Field(0).Type);
}

template <typename U, size_t I>
base::Error ReadAlternative(Decoder& dec, U* u, const Type* ft) {
  using V = typename U::Variant;
  // The value is read into a variant on the side and moved into the union once it is complete, so
  // when the read fails the union keeps its old alternative and value.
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

// Expects exactly one field. No field, an unknown name and a second field each end in an error of
// their own. The name found in the input picks the reader, which builds that alternative and
// stores it.
template <typename U>
base::Error ReadUnion(Decoder& dec, U* u) {
  using Reader = base::Error (*)(Decoder&, U*, const Type*);
  // One reader per alternative, in variant order. The lookup below uses the schema index of the
  // field, so variant and schema must agree on the order.
  static constexpr auto kReaders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&ReadAlternative<U, I>...};
  }
  (std::make_index_sequence<std::variant_size_v<typename U::Variant>>());
  const Type* tt = TypeOf<U>();
  if (auto err = dec.StartValue(tt)) return err;
  base::Result<std::string> name = dec.NextField();
  if (!name.ok()) return name.error();
  // An empty name means that the value has no more fields, so here none was present at all.
  if (name->empty()) return MissingUnionField(UnionHolderName<U>(), dec);
  // FieldByName gives a pair whose second part is the field's index, negative when there is no
  // such field. It must be tested before it is converted to size_t, where -1 would become a huge
  // table index.
  int64_t i = tt->FieldByName(*name).second;
  if (i < 0) return UnknownUnionField(*name, UnionHolderName<U>(), dec);
  if (auto err = kReaders[static_cast<size_t>(i)](dec, u, tt->Field(i).Type)) return err;
  // This call must find the end of the fields. The union has already been given its new
  // alternative by now, so an error from here on comes back with the union changed.
  base::Result<std::string> extra = dec.NextField();
  if (!extra.ok()) return extra.error();
  if (!extra->empty()) return ExtraUnionField(*extra, UnionHolderName<U>(), dec);
  return dec.FinishValue();
}

template <typename W>
base::Error OpWriteVariant(Encoder& enc, const void* w) {
  return WriteVariant(enc, *static_cast<const W*>(w));
}
template <typename W>
bool OpVariantIsZero(const void* w) {
  return VariantIsZero(*static_cast<const W*>(w));
}
template <typename W>
void OpFormatVariant(base::FormatState& f, const void* w) {
  // The braces show the alternative as a struct with one field: a Value whose text is 5 gives {5}.
  f.Write("{");
  f.WriteDefault(static_cast<const W*>(w)->Value);
  f.Write("}");
}
template <typename U>
struct VariantOps {
  template <size_t... I>
  static constexpr auto Make(std::index_sequence<I...>) {
    return std::array<VariantOp, sizeof...(I)>{
        VariantOp{&DescriptorOf<std::variant_alternative_t<I, typename U::Variant>>,
                  &OpWriteVariant<std::variant_alternative_t<I, typename U::Variant>>,
                  &OpVariantIsZero<std::variant_alternative_t<I, typename U::Variant>>,
                  &OpFormatVariant<std::variant_alternative_t<I, typename U::Variant>>}...};
  }
  static constexpr auto kOps =
      Make(std::make_index_sequence<std::variant_size_v<typename U::Variant>>());
};

}  // namespace y42::ydl::internal

#endif  // Y42_YDL_RECORD_IMPL_H_
