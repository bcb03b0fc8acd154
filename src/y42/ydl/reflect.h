// The native-type layer: one immortal descriptor (ReflectType) per C++ type
// that travels through the type system, and a handle to one native value of
// such a type (ReflectValue). C++ has no run-time reflection; descriptors are
// constant tables of properties and type-erased operations, made by templates
// from the native forms below and from the declarations of record.h.
//
//   const ydl::ReflectType* rt = ydl::ReflectTypeOf<std::vector<int32_t>>();
//   rt->kind;                        // ReflectKind::kSlice
//   rt->Elem() == ydl::ReflectTypeOf<int32_t>();
//   std::vector<int32_t> v{1, 2};
//   ydl::ReflectValue rv = ydl::ReflectValue::Of(v);
//   rv.Len();                        // 2
//
// Native forms and their kinds:
//   bool, int8_t ... int64_t, uint8_t ... uint64_t, float, double   scalars
//   std::string                        text (kString)
//   ydl::Bytes                         a byte list (a std::string that is bytes)
//   std::vector<T>                     kSlice (std::vector<uint8_t> is a byte list too)
//   std::array<T, N>                   kArray
//   std::set<K>, std::map<K, V>        kSet, kMap (ordered, so writes are stable)
//   std::optional<T>, std::shared_ptr<T>   kPointer (the optional's holder)
//   base::Any                          the any-value holder (kInterface)
//   base::Error                        the error capability (kInterface)
//   ydl::Value                         the dynamic value (kStruct, reads and writes itself)
//   a class marked YDL_ANY (record.h)  another native form of the any type (kStruct,
//                                      reads, writes and zero-tests itself)
//   const ydl::Type*                   the type object (kTypeObject)
//   base::Time, base::Duration, std::complex<float|double>
//                                      opaque: no schema form of their own,
//                                      only through a registered native conversion
//   records, enums, unions, named types declared with record.h
// Any other type fails to compile.
//
// Descriptors are compared by address, never change and are never freed;
// any thread may read them. A ReflectValue is a plain pointer pair with no
// ownership; one thread uses the value it refers to at a time.
#ifndef Y42_YDL_REFLECT_H_
#define Y42_YDL_REFLECT_H_

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/time.h"
#include "y42/ydl/value.h"

namespace y42::ydl {

class Type;
class Encoder;
class Decoder;
class Value;
class ReflectType;

// A byte list: a std::string whose content is bytes, not text, so that its
// schema type is []byte rather than string.
class Bytes : public std::string {
 public:
  using std::string::string;
  Bytes() = default;
  Bytes(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit, as a string
  Bytes(std::string_view s) : std::string(s) {}        // NOLINT: implicit, as a string
  static constexpr std::string_view kTypeName = "[]byte";
  // %v prints the numbers ("[104 105]"); %s, %q and %x the bytes.
  friend void FormatValue(base::FormatState& f, const Bytes& b);
};

// The base of a named scalar type: a number or bool held in a class, so
// that a declaration can give it a schema name (YDL_NAMED, record.h). It
// converts to and from its value.
template <typename T>
class Scalar {
 public:
  using value_type = T;
  constexpr Scalar() = default;
  constexpr Scalar(T v) : v_(v) {}  // NOLINT: implicit, as the value
  constexpr operator T() const { return v_; }
  constexpr T value() const { return v_; }
  friend void FormatValue(base::FormatState& f, const Scalar& s) { f.WriteDefault(s.v_); }

 private:
  T v_{};
};

enum class ReflectKind : uint8_t {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kComplex64,
  kComplex128,
  kString,
  kArray,
  kSlice,
  kSet,
  kMap,
  kPointer,
  kInterface,
  kStruct,
  kTypeObject,
};

// "bool", "int32", "slice", "pointer"...
std::string_view ReflectKindName(ReflectKind k);

// What a descriptor stands for beyond its kind.
enum class ReflectRole : uint8_t {
  kPlain,      // a native form described by its kind and parts alone
  kRecord,     // a declared record (YDL_RECORD), kind kStruct
  kEnum,       // a declared enum (YDL_ENUM), kind kInt64
  kUnion,      // a declared union (YDL_UNION), kind kInterface
  kVariant,    // one variant record of a declared union, kind kStruct
  kNamed,      // a declared named type over another native form (YDL_NAMED)
  kAnyHolder,  // base::Any
  kError,      // base::Error
  kValue,      // ydl::Value
  kNativeAny,  // a class marked YDL_ANY: a native form of the any type of its own
  kOpaque,     // no schema form of its own (base::Time, base::Duration, complex, YDL_OPAQUE)
};

using ReflectTypeFn = const ReflectType* (*)();

// One field of a record (or, for a union, one variant: access is unused).
struct ReflectField {
  std::string_view name;
  ReflectTypeFn type;
  // The field inside a record object.
  void* (*access)(void* record) = nullptr;
};

// A complex number's parts, as read from either width of std::complex.
struct ReflectComplex {
  double re = 0;
  double im = 0;
  double real() const { return re; }
  double imag() const { return im; }
};

// The type-erased operations on values of one native type. Each applies to
// the kinds and roles named; the others are null.
struct ReflectOps {
  // Every type.
  void* (*make)() = nullptr;  // a new native zero value
  void (*destroy)(void* p) = nullptr;
  void (*copy)(void* dst, const void* src) = nullptr;
  void (*move)(void* dst, void* src) = nullptr;
  void (*reset)(void* p) = nullptr;  // the native zero value (T{})
  base::Any (*box)(const void* p) = nullptr;
  const void* (*unbox)(const base::Any& a) = nullptr;  // nullptr when a holds no T
  // Declared records and their optionals: what box uses (base::AnyOps), so
  // that each compiles a table of small functions, not a holder of its own.
  const base::AnyOps* any = nullptr;
  // Declared records: the text form (what %v prints), for formatting
  // through the descriptor (FormatDescribed).
  void (*format)(base::FormatState& f, const void* p) = nullptr;

  // Capabilities: the type reads, writes, zero-tests or compares itself.
  base::Error (*ydl_write)(const void* p, Encoder& enc) = nullptr;
  base::Error (*ydl_read)(void* p, Decoder& dec) = nullptr;
  bool (*ydl_is_zero)(const void* p) = nullptr;
  bool (*ydl_equal)(const void* p, const base::Any& other) = nullptr;

  // Scalars, by kind; enums also through get_int/set_int (the label index).
  bool (*get_bool)(const void* p) = nullptr;
  void (*set_bool)(void* p, bool v) = nullptr;
  int64_t (*get_int)(const void* p) = nullptr;
  void (*set_int)(void* p, int64_t v) = nullptr;
  uint64_t (*get_uint)(const void* p) = nullptr;
  void (*set_uint)(void* p, uint64_t v) = nullptr;
  double (*get_float)(const void* p) = nullptr;
  void (*set_float)(void* p, double v) = nullptr;
  ReflectComplex (*get_complex)(const void* p) = nullptr;
  std::string_view (*get_string)(const void* p) = nullptr;
  void (*set_string)(void* p, std::string v) = nullptr;

  // Enums: the label ("" outside the labels) and Set from a label.
  std::string (*enum_string)(const void* p) = nullptr;
  base::Error (*enum_set)(void* p, std::string_view label) = nullptr;

  // Byte lists and byte arrays: the bytes, stored in place; a byte list kept
  // in a std::string also gives its storage for a decoder to fill.
  std::string_view (*get_bytes)(const void* p) = nullptr;
  void (*set_bytes)(void* p, std::string_view b) = nullptr;
  std::string* (*bytes_storage)(void* p) = nullptr;

  // Pointers (the held value of std::optional or std::shared_ptr).
  bool (*is_nil)(const void* p) = nullptr;  // also any holders and errors
  void* (*deref)(const void* p) = nullptr;  // nullptr when nil
  void* (*emplace)(void* p) = nullptr;      // a new zero pointee, returned
  void (*set_nil)(void* p) = nullptr;

  // Slices and arrays; len also for sets and maps.
  int64_t (*len)(const void* p) = nullptr;
  void* (*index)(const void* p, int64_t i) = nullptr;
  void (*clear)(void* p) = nullptr;  // slices, sets, maps: no entries
  void (*reserve)(void* p, int64_t n) = nullptr;
  void* (*append_zero)(void* p) = nullptr;  // a new zero element at the end, returned

  // Sets and maps: visits the entries in order while fn answers true (val is
  // null for sets); inserts an entry moved from key and val, replacing an
  // equal key's.
  bool (*for_each)(const void* p, void* ctx,
                   bool (*fn)(void* ctx, const void* key, const void* val)) = nullptr;
  void (*insert)(void* p, void* key, void* val) = nullptr;

  // Unions: the active variant's index and its variant record; set_variant
  // makes variant i active with its zero value and returns its record.
  int64_t (*variant_index)(const void* p) = nullptr;
  void* (*variant)(const void* p) = nullptr;
  void* (*set_variant)(void* p, int64_t i) = nullptr;
};

// The description of one native type. Made only by ReflectTypeOf; compared
// by address.
class ReflectType {
 public:
  ReflectKind kind = ReflectKind::kBool;
  ReflectRole role = ReflectRole::kPlain;
  // The schema name ("yx/y42/ydl.WireError"); empty for an unnamed type.
  std::string_view schema_name;
  // The printable name ("int32", "[]string", "ydl.WireError", "*ydl.WireError"):
  // given by name when set, else declared_name (the declared forms), else
  // composed from the parts (Name()).
  const std::string& (*name)() = nullptr;
  std::string_view declared_name;
  const std::type_info& (*type_info)() = nullptr;
  // Pointer, array, slice: the element; map: the value type.
  ReflectTypeFn elem = nullptr;
  // Set, map: the key.
  ReflectTypeFn key = nullptr;
  // Array: the length. Variant record: its index in the union.
  int64_t len = 0;
  // Record: the fields in declaration order. Union: the variants in order
  // (name: the union field's name; type: the variant record).
  std::span<const ReflectField> fields;
  // Enum: the labels in order.
  std::span<const std::string_view> labels;
  // Variant record: its union.
  ReflectTypeFn union_of = nullptr;
  // Named record: std::optional of it (the pointer form that keeps a pointer).
  ReflectTypeFn ptr_to = nullptr;
  // Named type: the native form it is declared over.
  ReflectTypeFn base = nullptr;
  // Pointer: held by a std::shared_ptr rather than a std::optional.
  bool shared = false;
  ReflectOps ops;

  const std::string& Name() const;
  std::string String() const { return Name(); }
  const ReflectType* Elem() const { return elem ? elem() : nullptr; }
  const ReflectType* Key() const { return key ? key() : nullptr; }
  const ReflectType* Base() const { return base ? base() : nullptr; }
  const ReflectType* UnionOf() const { return union_of ? union_of() : nullptr; }
  int64_t NumField() const { return static_cast<int64_t>(fields.size()); }
  const ReflectField& Field(int64_t i) const { return fields[static_cast<size_t>(i)]; }
  // True for the scalar kinds bool ... float64 and string.
  bool IsScalar() const { return kind <= ReflectKind::kFloat64 || kind == ReflectKind::kString; }
  // True for a byte list or byte array (a Bytes, vector or array of uint8_t).
  bool IsBytes() const { return ops.get_bytes != nullptr; }
};

// %v and %q of a descriptor print its name.
void FormatValue(base::FormatState& f, const ReflectType& t);

template <typename T>
const ReflectType* ReflectTypeOf();

// A handle to one native value: a descriptor and the address of the value.
// Empty (IsValid false) when default-constructed. The handle does not own the
// value. A handle made from a const value, or reached through a base::Any,
// is not settable; readers refuse it.
class ReflectValue {
 public:
  ReflectValue() = default;
  ReflectValue(const ReflectType* t, void* p, bool settable = true)
      : t_(t), p_(p), settable_(settable && p != nullptr) {}

  template <typename T>
  static ReflectValue Of(T& v) {
    return ReflectValue(ReflectTypeOf<std::remove_cv_t<T>>(), const_cast<std::remove_cv_t<T>*>(&v),
                        !std::is_const_v<T>);
  }
  // The handle of a boxed value (not settable); empty for an empty Any or a
  // held type that was never described.
  static ReflectValue ValueOf(const base::Any& a);

  bool IsValid() const { return t_ != nullptr && p_ != nullptr; }
  bool CanSet() const { return settable_; }
  const ReflectType* Type() const { return t_; }
  ReflectKind Kind() const { return t_->kind; }
  void* Ptr() const { return p_; }
  template <typename T>
  T* As() const {
    return static_cast<T*>(p_);
  }

  // Pointers, any holders, errors: holds nothing.
  bool IsNil() const;
  // Pointer: the pointee; any holder: the held value (not settable); union:
  // the active variant record. Empty when nil.
  ReflectValue Elem() const;
  int64_t Len() const { return t_->ops.len(p_); }
  ReflectValue Index(int64_t i) const {
    return ReflectValue(t_->Elem(), t_->ops.index(p_, i), settable_);
  }
  ReflectValue Field(int64_t i) const {
    const ReflectField& f = t_->Field(i);
    return ReflectValue(f.type(), f.access(p_), settable_);
  }
  // A copy of the value in an Any; an empty Any for a type that does not
  // compare (base::Any holds only what does).
  base::Any Interface() const { return t_->ops.box ? t_->ops.box(p_) : base::Any(); }

 private:
  const ReflectType* t_ = nullptr;
  void* p_ = nullptr;
  bool settable_ = false;
};

// A new native zero value of a type, owned; settable.
class NewValue {
 public:
  explicit NewValue(const ReflectType* t) : t_(t), p_(t->ops.make()) {}
  ~NewValue() {
    if (p_ != nullptr) t_->ops.destroy(p_);
  }
  NewValue(NewValue&& o) noexcept : t_(o.t_), p_(std::exchange(o.p_, nullptr)) {}
  NewValue(const NewValue&) = delete;
  NewValue& operator=(const NewValue&) = delete;
  NewValue& operator=(NewValue&&) = delete;

  ReflectValue rv() const { return ReflectValue(t_, p_); }
  void* get() const { return p_; }

 private:
  const ReflectType* t_;
  void* p_;
};

// ---------------------------------------------------------------------------
// Implementation: the descriptors of the native forms.

namespace internal {

// Adds a descriptor to the process-wide table of described native types
// (looked up by std::type_info for base::Any contents, and by structure to
// find the native form of an unnamed schema type). Idempotent.
bool EnterDescriptor(const ReflectType* t);

template <typename T>
struct Describe;

// What the declarations of record.h mark themselves with. A declared type
// has its descriptor made once, in the .cc file that defines it, and handed
// out by its static YDLReflectType().
inline constexpr int kFormRecord = 1;
inline constexpr int kFormEnum = 2;
inline constexpr int kFormUnion = 3;
inline constexpr int kFormVariant = 4;
inline constexpr int kFormNamed = 5;
template <typename T>
concept Declared = requires {
  T::kYDLForm;
};
template <typename T, int F>
concept DeclaredAs = Declared<T> &&(T::kYDLForm == F);

template <typename R>
const ReflectType* RecordOptionalDescriptor();
template <typename T>
struct IsRecordOptional : std::false_type {};

// What a descriptor keeps to reach another type's: a declared type's own
// YDLReflectType, and ReflectTypeOf for the rest, so that a file defining
// declared types instantiates no ReflectTypeOf of them.
template <typename T>
consteval ReflectTypeFn TypeFnOf() {
  if constexpr (Declared<T>) {
    return &T::YDLReflectType;
  } else if constexpr (IsRecordOptional<T>::value) {
    return &RecordOptionalDescriptor<typename T::value_type>;
  } else {
    return &ReflectTypeOf<T>;
  }
}

template <typename T>
concept Described = requires {
  Describe<T>::Make();
};

template <typename T>
concept HasYDLWrite = requires(const T& v, Encoder& e) {
  { v.YDLWrite(e) } -> std::same_as<base::Error>;
};
template <typename T>
concept HasYDLRead = requires(T& v, Decoder& d) {
  { v.YDLRead(d) } -> std::same_as<base::Error>;
};
template <typename T>
concept HasYDLIsZero = requires(const T& v) {
  { v.YDLIsZero() } -> std::convertible_to<bool>;
};
template <typename T>
concept HasYDLEqual = requires(const T& v, const base::Any& a) {
  { v.YDLEqual(a) } -> std::convertible_to<bool>;
};

// A class that declares itself a native form of the any type (YDL_ANY in
// record.h). The marker must be the class's own, not one it inherits.
template <typename T>
concept HasAnyMarker = requires {
  T::kYDLAny;
  typename T::YDLAnyClass;
};
template <typename T>
concept DeclaredAny = HasAnyMarker<T> && std::is_same_v<typename T::YDLAnyClass, T>;

template <typename T>
const std::type_info& TypeInfo() {
  return typeid(T);
}

// Operations every type has.
template <typename T>
void* OpMake() {
  return new T();
}
template <typename T>
void OpDestroy(void* p) {
  delete static_cast<T*>(p);
}
template <typename T>
void OpCopy(void* d, const void* s) {
  *static_cast<T*>(d) = *static_cast<const T*>(s);
}
template <typename T>
void OpMove(void* d, void* s) {
  *static_cast<T*>(d) = static_cast<T&&>(*static_cast<T*>(s));
}
template <typename T>
void OpReset(void* p) {
  *static_cast<T*>(p) = T();
}
template <typename T>
base::Any OpBox(const void* p) {
  return base::Any(*static_cast<const T*>(p));
}
template <typename T>
void* OpClone(const void* p) {
  return new T(*static_cast<const T*>(p));
}
template <typename T>
bool OpEqual(const void* a, const void* b) {
  return *static_cast<const T*>(a) == *static_cast<const T*>(b);
}
template <typename T>
const void* OpUnbox(const base::Any& a) {
  return a.type() == typeid(T) ? a.ptr() : nullptr;
}
template <typename T>
base::Error OpYDLWrite(const void* p, Encoder& e) {
  return static_cast<const T*>(p)->YDLWrite(e);
}
template <typename T>
base::Error OpYDLRead(void* p, Decoder& d) {
  return static_cast<T*>(p)->YDLRead(d);
}
template <typename T>
bool OpYDLIsZero(const void* p) {
  return static_cast<const T*>(p)->YDLIsZero();
}
template <typename T>
bool OpYDLEqual(const void* p, const base::Any& a) {
  return static_cast<const T*>(p)->YDLEqual(a);
}

// Whether a == b compiles all the way down: containers declare == for any
// element, so std::equality_comparable alone does not tell.
template <typename T>
struct DeepComparable : std::bool_constant<std::equality_comparable<T>> {};
template <typename T, typename A>
struct DeepComparable<std::vector<T, A>> : DeepComparable<T> {};
template <typename T, size_t N>
struct DeepComparable<std::array<T, N>> : DeepComparable<T> {};
template <typename K, typename C, typename A>
struct DeepComparable<std::set<K, C, A>> : DeepComparable<K> {};
template <typename K, typename V, typename C, typename A>
struct DeepComparable<std::map<K, V, C, A>>
    : std::bool_constant<DeepComparable<K>::value && DeepComparable<V>::value> {};
template <typename T>
struct DeepComparable<std::optional<T>> : DeepComparable<T> {};

// The operations every type has but reset and boxing, which a descriptor
// sets itself.
template <typename T>
constexpr ReflectOps CoreOps() {
  ReflectOps o;
  o.make = &OpMake<T>;
  o.destroy = &OpDestroy<T>;
  o.copy = &OpCopy<T>;
  o.move = &OpMove<T>;
  if constexpr (HasYDLWrite<T>) o.ydl_write = &OpYDLWrite<T>;
  if constexpr (HasYDLRead<T>) o.ydl_read = &OpYDLRead<T>;
  if constexpr (HasYDLIsZero<T>) o.ydl_is_zero = &OpYDLIsZero<T>;
  if constexpr (HasYDLEqual<T>) o.ydl_equal = &OpYDLEqual<T>;
  return o;
}

template <typename T>
constexpr ReflectOps BasicOps() {
  ReflectOps o = CoreOps<T>();
  o.reset = &OpReset<T>;
  // base::Any compares what it holds, so only what compares can be boxed.
  if constexpr (DeepComparable<T>::value) {
    o.box = &OpBox<T>;
    o.unbox = &OpUnbox<T>;
  }
  return o;
}
template <typename T>
const std::string& StaticName() {
  static const std::string* const n = new std::string(base::TypeName<T>());
  return *n;
}

// Scalars.
template <typename T>
bool OpGetBool(const void* p) {
  return *static_cast<const T*>(p);
}
template <typename T>
void OpSetBool(void* p, bool v) {
  *static_cast<T*>(p) = v;
}
template <typename T>
int64_t OpGetInt(const void* p) {
  return static_cast<int64_t>(*static_cast<const T*>(p));
}
template <typename T>
void OpSetInt(void* p, int64_t v) {
  *static_cast<T*>(p) = static_cast<T>(v);
}
template <typename T>
uint64_t OpGetUint(const void* p) {
  return static_cast<uint64_t>(*static_cast<const T*>(p));
}
template <typename T>
void OpSetUint(void* p, uint64_t v) {
  *static_cast<T*>(p) = static_cast<T>(v);
}
template <typename T>
double OpGetFloat(const void* p) {
  return static_cast<double>(*static_cast<const T*>(p));
}
template <typename T>
void OpSetFloat(void* p, double v) {
  *static_cast<T*>(p) = static_cast<T>(v);
}
template <typename T>
ReflectComplex OpGetComplex(const void* p) {
  const T& c = *static_cast<const T*>(p);
  return {static_cast<double>(c.real()), static_cast<double>(c.imag())};
}
template <typename T>
std::string_view OpGetString(const void* p) {
  return *static_cast<const T*>(p);
}
template <typename T>
void OpSetString(void* p, std::string v) {
  static_cast<std::string&>(*static_cast<T*>(p)) = std::move(v);
}

// The printable name of a scalar kind ("int32", "float64", "string").
const std::string& KindTypeName(ReflectKind k);
template <ReflectKind K>
const std::string& ScalarName() {
  return KindTypeName(K);
}

template <typename T, ReflectKind K>
struct DescribeScalar {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = K;
    t.name =
        std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ? &ScalarName<K> : &StaticName<T>;
    t.type_info = &TypeInfo<T>;
    t.ops = BasicOps<T>();
    if constexpr (K == ReflectKind::kBool) {
      t.ops.get_bool = &OpGetBool<T>;
      t.ops.set_bool = &OpSetBool<T>;
    } else if constexpr (K == ReflectKind::kFloat32 || K == ReflectKind::kFloat64) {
      t.ops.get_float = &OpGetFloat<T>;
      t.ops.set_float = &OpSetFloat<T>;
    } else if constexpr (K == ReflectKind::kComplex64 || K == ReflectKind::kComplex128) {
      t.ops.get_complex = &OpGetComplex<T>;
    } else if constexpr (K == ReflectKind::kString) {
      t.ops.get_string = &OpGetString<T>;
      t.ops.set_string = &OpSetString<T>;
    } else if constexpr (K >= ReflectKind::kInt8 && K <= ReflectKind::kInt64) {
      t.ops.get_int = &OpGetInt<T>;
      t.ops.set_int = &OpSetInt<T>;
    } else {
      t.ops.get_uint = &OpGetUint<T>;
      t.ops.set_uint = &OpSetUint<T>;
    }
    return t;
  }
};

template <typename T>
consteval ReflectKind IntegerKind() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1   ? ReflectKind::kInt8
           : sizeof(T) == 2 ? ReflectKind::kInt16
           : sizeof(T) == 4 ? ReflectKind::kInt32
                            : ReflectKind::kInt64;
  } else {
    return sizeof(T) == 1   ? ReflectKind::kUint8
           : sizeof(T) == 2 ? ReflectKind::kUint16
           : sizeof(T) == 4 ? ReflectKind::kUint32
                            : ReflectKind::kUint64;
  }
}

// Integers of every width except char (text, not a number), and bool.
template <typename T>
concept NativeInteger =
    std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <>
struct Describe<bool> : DescribeScalar<bool, ReflectKind::kBool> {};
template <NativeInteger T>
struct Describe<T> : DescribeScalar<T, IntegerKind<T>()> {};
template <>
struct Describe<float> : DescribeScalar<float, ReflectKind::kFloat32> {};
template <>
struct Describe<double> : DescribeScalar<double, ReflectKind::kFloat64> {};
template <>
struct Describe<std::string> : DescribeScalar<std::string, ReflectKind::kString> {};

template <typename T>
consteval ReflectKind ScalarKind() {
  if constexpr (std::is_same_v<T, bool>) {
    return ReflectKind::kBool;
  } else if constexpr (std::is_same_v<T, float>) {
    return ReflectKind::kFloat32;
  } else if constexpr (std::is_same_v<T, double>) {
    return ReflectKind::kFloat64;
  } else {
    static_assert(NativeInteger<T>, "ydl: Scalar holds a bool, an integer or a float");
    return IntegerKind<T>();
  }
}
template <typename T>
struct Describe<Scalar<T>> : DescribeScalar<Scalar<T>, ScalarKind<T>()> {};

// Opaque native types: no schema form of their own.
template <typename T>
struct DescribeOpaque {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kStruct;
    t.role = ReflectRole::kOpaque;
    t.name = &StaticName<T>;
    t.type_info = &TypeInfo<T>;
    t.ops = BasicOps<T>();
    return t;
  }
};
template <>
struct Describe<base::Time> : DescribeOpaque<base::Time> {};
template <>
struct Describe<base::Duration> : DescribeOpaque<base::Duration> {};
// std::complex<float> and std::complex<double> (told by their shape, so that
// this header needs no <complex>).
template <typename T>
requires base::fmt_internal::kIsComplex<T>
struct Describe<T> {
  static constexpr ReflectType Make() {
    ReflectType t = DescribeScalar < T, sizeof(typename T::value_type) == 4
                                            ? ReflectKind::kComplex64
                                            : ReflectKind::kComplex128 > ::Make();
    t.role = ReflectRole::kOpaque;
    return t;
  }
};
// A class declared with YDL_OPAQUE.
template <typename T>
requires requires { T::kYDLOpaque; }
struct Describe<T> : DescribeOpaque<T> {};

// Byte lists and arrays.
template <typename C>
std::string_view OpGetBytesContiguous(const void* p) {
  const C& c = *static_cast<const C*>(p);
  return std::string_view(reinterpret_cast<const char*>(c.data()), c.size());
}
template <typename C>
void OpSetBytesVector(void* p, std::string_view b) {
  C& c = *static_cast<C*>(p);
  c.assign(reinterpret_cast<const uint8_t*>(b.data()),
           reinterpret_cast<const uint8_t*>(b.data()) + b.size());
}
template <typename C>
void OpSetBytesArray(void* p, std::string_view b) {
  C& c = *static_cast<C*>(p);
  size_t n = b.size() < c.size() ? b.size() : c.size();
  if (n > 0) std::memcpy(c.data(), b.data(), n);
  if (n < c.size()) std::memset(c.data() + n, 0, c.size() - n);
}
template <typename C>
void OpSetBytesString(void* p, std::string_view b) {
  static_cast<C*>(p)->assign(b.data(), b.size());
}
template <typename C>
std::string* OpBytesStorage(void* p) {
  return static_cast<std::string*>(static_cast<C*>(p));
}

// Sequences (std::vector and Bytes).
template <typename C>
int64_t OpLen(const void* p) {
  return static_cast<int64_t>(static_cast<const C*>(p)->size());
}
template <typename C>
void* OpIndex(const void* p, int64_t i) {
  C& c = *const_cast<C*>(static_cast<const C*>(p));
  return &c[static_cast<size_t>(i)];
}
template <typename C>
void OpClear(void* p) {
  C& c = *static_cast<C*>(p);
  C().swap(c);
}
template <typename C>
void OpReserve(void* p, int64_t n) {
  static_cast<C*>(p)->reserve(static_cast<size_t>(n));
}
template <typename C>
void* OpAppendZero(void* p) {
  C& c = *static_cast<C*>(p);
  c.emplace_back();
  return &c.back();
}

template <typename C, typename Seq>
struct DescribeSlice {
  using E = typename Seq::value_type;
  static_assert(!std::is_same_v<E, bool>,
                "ydl: std::vector<bool> has no addressable elements; use std::vector<uint8_t>");
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kSlice;
    t.type_info = &TypeInfo<C>;
    t.elem = TypeFnOf<E>();
    t.ops = BasicOps<C>();
    t.ops.len = &OpLen<C>;
    t.ops.index = &OpIndex<C>;
    t.ops.clear = &OpClear<C>;
    t.ops.reserve = &OpReserve<C>;
    t.ops.append_zero = &OpAppendZero<C>;
    if constexpr (std::is_same_v<E, uint8_t>) {
      t.ops.get_bytes = &OpGetBytesContiguous<C>;
      t.ops.set_bytes = &OpSetBytesVector<C>;
    }
    return t;
  }
};
template <typename T, typename A>
struct Describe<std::vector<T, A>> : DescribeSlice<std::vector<T, A>, std::vector<T, A>> {};

template <typename C>
int64_t OpBytesLen(const void* p) {
  return static_cast<int64_t>(static_cast<const C*>(p)->size());
}
template <typename C>
void* OpBytesIndex(const void* p, int64_t i) {
  C& c = *const_cast<C*>(static_cast<const C*>(p));
  return reinterpret_cast<uint8_t*>(&c[static_cast<size_t>(i)]);
}
template <typename C>
void* OpBytesAppendZero(void* p) {
  C& c = *static_cast<C*>(p);
  c.push_back('\0');
  return reinterpret_cast<uint8_t*>(&c.back());
}
template <>
struct Describe<Bytes> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kSlice;
    t.name = &StaticName<Bytes>;
    t.type_info = &TypeInfo<Bytes>;
    t.elem = TypeFnOf<uint8_t>();
    t.ops = BasicOps<Bytes>();
    t.ops.len = &OpBytesLen<Bytes>;
    t.ops.index = &OpBytesIndex<Bytes>;
    t.ops.clear = &OpClear<Bytes>;
    t.ops.reserve = &OpReserve<Bytes>;
    t.ops.append_zero = &OpBytesAppendZero<Bytes>;
    t.ops.get_bytes = &OpGetBytesContiguous<Bytes>;
    t.ops.set_bytes = &OpSetBytesString<Bytes>;
    t.ops.bytes_storage = &OpBytesStorage<Bytes>;
    return t;
  }
};

template <typename C, typename Arr>
struct DescribeArray {
  using E = typename Arr::value_type;
  static constexpr int64_t kLen = static_cast<int64_t>(std::tuple_size_v<Arr>);
  static int64_t Len(const void*) { return kLen; }
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kArray;
    t.type_info = &TypeInfo<C>;
    t.elem = TypeFnOf<E>();
    t.len = kLen;
    t.ops = BasicOps<C>();
    t.ops.len = &Len;
    t.ops.index = &OpIndex<C>;
    if constexpr (std::is_same_v<E, uint8_t>) {
      t.ops.get_bytes = &OpGetBytesContiguous<C>;
      t.ops.set_bytes = &OpSetBytesArray<C>;
    }
    return t;
  }
};
template <typename T, size_t N>
struct Describe<std::array<T, N>> : DescribeArray<std::array<T, N>, std::array<T, N>> {};

// Sets and maps.
template <typename C>
bool OpSetForEach(const void* p, void* ctx, bool (*fn)(void*, const void*, const void*)) {
  for (const auto& k : *static_cast<const C*>(p)) {
    if (!fn(ctx, &k, nullptr)) return false;
  }
  return true;
}
template <typename C>
void OpSetInsert(void* p, void* key, void*) {
  C& c = *static_cast<C*>(p);
  auto& k = *static_cast<typename C::key_type*>(key);
  auto it = c.find(k);
  if (it != c.end()) c.erase(it);
  c.insert(std::move(k));
}
template <typename C>
bool OpMapForEach(const void* p, void* ctx, bool (*fn)(void*, const void*, const void*)) {
  for (const auto& [k, v] : *static_cast<const C*>(p)) {
    if (!fn(ctx, &k, &v)) return false;
  }
  return true;
}
template <typename C>
void OpMapInsert(void* p, void* key, void* val) {
  C& c = *static_cast<C*>(p);
  c.insert_or_assign(std::move(*static_cast<typename C::key_type*>(key)),
                     std::move(*static_cast<typename C::mapped_type*>(val)));
}

template <typename C>
struct DescribeSet {
  using K = typename C::key_type;
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kSet;
    t.type_info = &TypeInfo<C>;
    t.key = TypeFnOf<K>();
    t.ops = BasicOps<C>();
    t.ops.len = &OpLen<C>;
    t.ops.clear = &OpClear<C>;
    t.ops.for_each = &OpSetForEach<C>;
    t.ops.insert = &OpSetInsert<C>;
    return t;
  }
};
template <typename K, typename Cmp, typename A>
struct Describe<std::set<K, Cmp, A>> : DescribeSet<std::set<K, Cmp, A>> {};

template <typename C>
struct DescribeMap {
  using K = typename C::key_type;
  using V = typename C::mapped_type;
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kMap;
    t.type_info = &TypeInfo<C>;
    t.key = TypeFnOf<K>();
    t.elem = TypeFnOf<V>();
    t.ops = BasicOps<C>();
    t.ops.len = &OpLen<C>;
    t.ops.clear = &OpClear<C>;
    t.ops.for_each = &OpMapForEach<C>;
    t.ops.insert = &OpMapInsert<C>;
    return t;
  }
};
template <typename K, typename V, typename Cmp, typename A>
struct Describe<std::map<K, V, Cmp, A>> : DescribeMap<std::map<K, V, Cmp, A>> {};

// Pointers: std::optional and std::shared_ptr.
template <typename C>
bool OpOptionalIsNil(const void* p) {
  return !static_cast<const C*>(p)->has_value();
}
template <typename C>
void* OpOptionalDeref(const void* p) {
  C& c = *const_cast<C*>(static_cast<const C*>(p));
  return c.has_value() ? &*c : nullptr;
}
template <typename C>
void* OpOptionalEmplace(void* p) {
  return &static_cast<C*>(p)->emplace();
}
template <typename C>
void OpOptionalSetNil(void* p) {
  static_cast<C*>(p)->reset();
}
template <typename C>
bool OpSharedIsNil(const void* p) {
  return *static_cast<const C*>(p) == nullptr;
}
template <typename C>
void* OpSharedDeref(const void* p) {
  return static_cast<const C*>(p)->get();
}
template <typename C>
void* OpSharedEmplace(void* p) {
  C& c = *static_cast<C*>(p);
  c = std::make_shared<typename C::element_type>();
  return c.get();
}
template <typename C>
void OpSharedSetNil(void* p) {
  static_cast<C*>(p)->reset();
}

// Values formatted through their descriptors (a declared record by its
// format operation, its optional by the pointee's, "<nil>" when absent), as
// base::FmtTableValue operands whose table data points to the type's
// ReflectTypeFn: boxing a record or its optional compiles no formatting code
// of its own.
void FormatDescribed(base::FormatState& f, const void* data, const void* p);
const std::string& DescribedTypeName(const void* data, const void* p);
template <typename T>
inline constexpr ReflectTypeFn kReflectTypeFn = TypeFnOf<T>();
template <typename T>
inline constexpr base::FmtTable kDescribedFmt = {&FormatDescribed, &DescribedTypeName,
                                                 &kReflectTypeFn<T>};

// The optional of a declared record. Each record's definition makes its
// descriptor (the pointer form a decoder fills), so it holds only what cannot
// be shared, and std::optional<R> itself is not instantiated: its members are
// compiled, and its class described in debug information, only where a
// program names them. The operations work on the optional's layout: the
// record at its start and the engaged flag right after it, as both standard
// libraries we build with lay std::optional out (reflect_test checks it
// against std::optional's own members). Only placing and destroying the
// record are the record's own code; copies, moves, clones and comparisons go
// through the pointer operations and the record's own (reflect.cc).
template <typename R>
inline constexpr ReflectTypeFn kRecordOptionalFn = &RecordOptionalDescriptor<R>;

inline bool& EngagedFlag(const void* p, size_t at) {
  return *static_cast<bool*>(static_cast<void*>(static_cast<char*>(const_cast<void*>(p)) + at));
}
template <size_t kAt>
bool OpLaidIsNil(const void* p) {
  return !EngagedFlag(p, kAt);
}
template <size_t kAt>
void* OpLaidDeref(const void* p) {
  return EngagedFlag(p, kAt) ? const_cast<void*>(p) : nullptr;
}
// A new optional holding nothing: its record's size and alignment.
template <size_t kAt, size_t kAlign>
void* OpLaidMake() {
  void* p = ::operator new(kAt + kAlign, std::align_val_t(kAlign));
  EngagedFlag(p, kAt) = false;
  return p;
}
template <typename R>
void OpLaidSetNil(void* p) {
  bool& engaged = EngagedFlag(p, sizeof(R));
  if (!engaged) return;
  engaged = false;
  static_cast<R*>(p)->~R();
}
template <typename R>
void* OpLaidEmplace(void* p) {
  OpLaidSetNil<R>(p);
  ::new (p) R();
  EngagedFlag(p, sizeof(R)) = true;
  return p;
}
template <typename R>
void OpLaidDestroy(void* p) {
  OpLaidSetNil<R>(p);
  ::operator delete(p, std::align_val_t(alignof(R)));
}

void OptionalCopy(const ReflectType* t, void* d, const void* s);
void OptionalMove(const ReflectType* t, void* d, void* s);
void* OptionalClone(const ReflectType* t, const void* p);
bool OptionalEqual(const ReflectType* t, const void* a, const void* b);
template <typename R>
void OpOptionalCopy(void* d, const void* s) {
  OptionalCopy(RecordOptionalDescriptor<R>(), d, s);
}
template <typename R>
void OpOptionalMove(void* d, void* s) {
  OptionalMove(RecordOptionalDescriptor<R>(), d, s);
}
template <typename R>
void* OpOptionalClone(const void* p) {
  return OptionalClone(RecordOptionalDescriptor<R>(), p);
}
template <typename R>
bool OpOptionalEqual(const void* a, const void* b) {
  return OptionalEqual(RecordOptionalDescriptor<R>(), a, b);
}
// The type a pointer type points to, through the C++ ABI's description of
// pointer types (reflect.cc): a type's std::type_info without instantiating
// the type. It compares, hashes and names as the type's own typeid does.
const std::type_info& PointeeTypeInfo(const std::type_info& pointer);
template <typename R>
const std::type_info& OptionalTypeInfo() {
  return PointeeTypeInfo(typeid(std::optional<R>*));
}
template <typename R>
inline constexpr base::AnyOps kOptionalAnyOps = {
    &OptionalTypeInfo<R>, &OpOptionalClone<R>, &OpLaidDestroy<R>, &OpOptionalEqual<R>,
    base::FmtTable{&FormatDescribed, &DescribedTypeName, &kRecordOptionalFn<R>}};
template <typename R>
base::Any OpBoxOptional(const void* p) {
  return base::Any::FromOps(kOptionalAnyOps<R>, p);
}
template <typename R>
const void* OpUnboxOptional(const base::Any& a) {
  return a.type() == OptionalTypeInfo<R>() ? a.ptr() : nullptr;
}

template <typename R>
struct DescribeRecordOptional {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kPointer;
    t.type_info = &OptionalTypeInfo<R>;
    t.elem = TypeFnOf<R>();
    t.ops.make = &OpLaidMake<sizeof(R), alignof(R)>;
    t.ops.destroy = &OpLaidDestroy<R>;
    t.ops.copy = &OpOptionalCopy<R>;
    t.ops.move = &OpOptionalMove<R>;
    t.ops.reset = &OpLaidSetNil<R>;
    if constexpr (DeepComparable<R>::value) {
      t.ops.any = &kOptionalAnyOps<R>;
      t.ops.box = &OpBoxOptional<R>;
      t.ops.unbox = &OpUnboxOptional<R>;
    }
    t.ops.is_nil = &OpLaidIsNil<sizeof(R)>;
    t.ops.deref = &OpLaidDeref<sizeof(R)>;
    t.ops.emplace = &OpLaidEmplace<R>;
    t.ops.set_nil = &OpLaidSetNil<R>;
    return t;
  }
};

template <typename R>
const ReflectType* RecordOptionalDescriptor() {
  static constexpr ReflectType kDesc = DescribeRecordOptional<R>::Make();
  [[maybe_unused]] static const bool entered = EnterDescriptor(&kDesc);
  return &kDesc;
}

// Whether T is the optional of a declared record.
template <typename R>
requires DeclaredAs<R, kFormRecord>
struct IsRecordOptional<std::optional<R>> : std::true_type {
};

template <typename C, typename E, bool kShared>
struct DescribePointer {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kPointer;
    t.type_info = &TypeInfo<C>;
    t.elem = TypeFnOf<E>();
    t.shared = kShared;
    t.ops = BasicOps<C>();
    if constexpr (kShared) {
      t.ops.is_nil = &OpSharedIsNil<C>;
      t.ops.deref = &OpSharedDeref<C>;
      t.ops.emplace = &OpSharedEmplace<C>;
      t.ops.set_nil = &OpSharedSetNil<C>;
    } else {
      t.ops.is_nil = &OpOptionalIsNil<C>;
      t.ops.deref = &OpOptionalDeref<C>;
      t.ops.emplace = &OpOptionalEmplace<C>;
      t.ops.set_nil = &OpOptionalSetNil<C>;
    }
    return t;
  }
};
// (The optional of a declared record has a descriptor of its own, above.)
template <typename T>
requires(!DeclaredAs<T, kFormRecord>) struct Describe<std::optional<T>>
    : DescribePointer<std::optional<T>, T, false> {
};
template <typename T>
struct Describe<std::shared_ptr<T>> : DescribePointer<std::shared_ptr<T>, T, true> {};

// The special native types.
bool OpAnyIsNil(const void* p);
bool OpErrorIsNil(const void* p);
template <>
struct Describe<base::Any> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kInterface;
    t.role = ReflectRole::kAnyHolder;
    t.name = &StaticName<base::Any>;
    t.type_info = &TypeInfo<base::Any>;
    t.ops = BasicOps<base::Any>();
    t.ops.is_nil = &OpAnyIsNil;
    return t;
  }
};
template <>
struct Describe<base::Error> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kInterface;
    t.role = ReflectRole::kError;
    t.name = &StaticName<base::Error>;
    t.type_info = &TypeInfo<base::Error>;
    t.ops = BasicOps<base::Error>();
    t.ops.is_nil = &OpErrorIsNil;
    return t;
  }
};
const std::string& ValueTypeName();
const std::string& TypeObjectName();
template <>
struct Describe<Value> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kStruct;
    t.role = ReflectRole::kValue;
    t.name = &ValueTypeName;
    t.type_info = &TypeInfo<Value>;
    t.ops = BasicOps<Value>();
    return t;
  }
};
// A class marked YDL_ANY: the type system hands it every any value it is to
// hold, and takes its value, zero test and equality from its own methods.
template <DeclaredAny T>
struct Describe<T> {
  static_assert(HasYDLWrite<T> && HasYDLRead<T> && HasYDLIsZero<T>,
                "ydl: a class marked YDL_ANY needs YDLWrite, YDLRead and YDLIsZero");
  static constexpr ReflectType Make() {
    // Described as an opaque record is, but with a schema form: any.
    ReflectType t = DescribeOpaque<T>::Make();
    t.role = ReflectRole::kNativeAny;
    return t;
  }
};
template <>
struct Describe<const Type*> {
  static constexpr ReflectType Make() {
    ReflectType t;
    t.kind = ReflectKind::kTypeObject;
    t.name = &TypeObjectName;
    t.type_info = &TypeInfo<const Type*>;
    t.ops = BasicOps<const Type*>();
    return t;
  }
};

}  // namespace internal

namespace internal {

// The descriptor made from Describe<T>, entered in the table on first use.
template <typename T>
const ReflectType* DescriptorOf() {
  static constexpr ReflectType kDesc = Describe<T>::Make();
  [[maybe_unused]] static const bool entered = EnterDescriptor(&kDesc);
  return &kDesc;
}

// The commonest native types, whose descriptors (and, in record_impl.h, field
// operations) are compiled once, in the library, not in each file using them.
// clang-format off: the formatter does not settle on one layout of this list
#define YDL_INTERNAL_COMMON_TYPES(X) \
  X(bool)                            \
  X(int8_t)                          \
  X(int16_t)                         \
  X(int32_t)                         \
  X(int64_t)                         \
  X(uint8_t)                         \
  X(uint16_t)                        \
  X(uint32_t)                        \
  X(uint64_t)                        \
  X(float)                           \
  X(double)                          \
  X(std::string)                     \
  X(::y42::ydl::Bytes)               \
  X(std::vector<uint8_t>)            \
  X(std::vector<std::string>)
// clang-format on
#define YDL_INTERNAL_EXTERN_DESCRIPTOR(T) extern template const ReflectType* DescriptorOf<T>();
YDL_INTERNAL_COMMON_TYPES(YDL_INTERNAL_EXTERN_DESCRIPTOR)
#undef YDL_INTERNAL_EXTERN_DESCRIPTOR

}  // namespace internal

// The descriptor of a native type. The first call for a type also enters it
// in the process-wide table of described types.
template <typename T>
const ReflectType* ReflectTypeOf() {
  if constexpr (internal::Declared<T>) {
    return T::YDLReflectType();
  } else if constexpr (internal::IsRecordOptional<T>::value) {
    return internal::RecordOptionalDescriptor<typename T::value_type>();
  } else {
    static_assert(internal::Described<T>,
                  "ydl: this native type has no schema form; use one of the forms listed in "
                  "y42/ydl/reflect.h or declare it with y42/ydl/record.h");
    return internal::DescriptorOf<T>();
  }
}

}  // namespace y42::ydl

#endif  // Y42_YDL_REFLECT_H_
