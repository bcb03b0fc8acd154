// ydl::Type: the unique, immutable types of the type system.
//
// Types are made only by the TypeBuilder (type_builder.h), which validates
// them and interns them in a process-wide registry: two types with the same
// structure and names are the same object, so types are compared by address
// (`const Type*`) everywhere. Finished types are never freed and may be read
// from any thread without locks.
//
//   const ydl::Type* t = ydl::ListType(ydl::Int32Type());
//   t->String();                 // "[]int32"
//   t->Elem() == ydl::Int32Type();
//
// Asking a type for what its kind lacks (Elem of a struct, Field of a list) is
// a programming error that stops the process.
#ifndef Y42_YDL_TYPE_H_
#define Y42_YDL_TYPE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/kind.h"

namespace y42::ydl {

class Type;
class Value;

namespace internal {
class Builder;
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
}  // namespace internal

// One field of a struct or union type.
struct Field {
  std::string Name;
  const ydl::Type* Type = nullptr;
};

// How a walk over the types reachable from a type proceeds.
enum WalkMode : int64_t {
  // Follows every element, key and field.
  WalkReachable = 0,
  // Follows only array elements and struct and union fields, the sub-types a
  // value holds inline; an optional, list, set or map reached is visited, but
  // not what lies behind it.
  WalkInlineOnly = 1,
};

class Type final : public Writer, public IsZeroer {
 public:
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

  ydl::Kind Kind() const { return kind_; }
  // The name; empty for an unnamed type.
  const std::string& Name() const { return name_; }
  // The canonical string ("map[string]int64", "P struct{X int32;Y int32}").
  // Printed afresh at each call, in time proportional to its length: a type
  // does not keep its text, which spells out every named type it reaches and
  // may be far longer than the type's own record.
  std::string String() const { return Unique(); }
  // The same as String; for a type still being built, the short form.
  std::string Unique() const;

  // True for the kinds any and optional.
  bool CanBeNil() const;
  // False for the kinds any and typeobject.
  bool CanBeNamed() const;
  // True when no type reachable from this one is any, optional, list, set,
  // map or typeobject.
  bool CanBeKey() const;
  // True only for a struct type with a non-empty name.
  bool CanBeOptional() const;
  // True for a list or array whose element kind is byte.
  bool IsBytes() const;

  // Enum: the label at index (stops the process outside 0..n-1), the index of
  // the first label equal to label byte by byte (-1 when none), the count.
  const std::string& EnumLabel(int64_t index) const;
  int64_t EnumIndex(std::string_view label) const;
  int64_t NumEnumLabel() const;
  // Array: the length.
  int64_t Len() const;
  // Optional, array, list, map: the element type.
  const ydl::Type* Elem() const;
  // The element type of an optional; every other type itself.
  const ydl::Type* NonOptional() const;
  // Set, map: the key type.
  const ydl::Type* Key() const;
  // Struct, union: the field at index (stops the process outside the fields),
  // the field of a name with its index (an empty field and -1 when none), the
  // count.
  const ydl::Field& Field(int64_t index) const;
  std::pair<const ydl::Field&, int64_t> FieldByName(std::string_view name) const;
  int64_t NumField() const;
  // Struct, union: the fields in order; empty for every other kind.
  std::span<const ydl::Field> Fields() const { return fields_; }

  // Whether a type visited by a walk in mode has one of the kinds.
  template <typename... Kinds>
  bool ContainsKind(WalkMode mode, Kinds... kinds) const {
    KindSet set;
    (set.Set(ydl::Kind(kinds)), ...);
    return ContainsKindSet(mode, set);
  }
  bool ContainsKindSet(WalkMode mode, KindSet kinds) const;
  // Whether a type visited by a walk in mode is one of the types (by identity).
  bool ContainsType(WalkMode mode, std::initializer_list<const ydl::Type*> types) const;
  // A depth-first pre-order walk that visits every type once; the visitor
  // answers true to go on. False when the visitor stopped the walk.
  bool Walk(WalkMode mode, const std::function<bool(const ydl::Type*)>& visitor) const;
  // Whether a cycle can be reached from the type (it lies on one or leads to one).
  bool IsPartOfCycle() const;

  // Whether a value can be assigned to a value of this type: the value's type
  // is this type; or this is any; or this is optional and the value is an any
  // holding nothing.
  bool AssignableFrom(const Value& value) const;

  // The zero type object is AnyType; an absent type is zero too (TypeIsZero).
  bool YDLIsZero() const override;
  // Writes the type as one typeobject value (WriteValueTypeObject).
  base::Error YDLWrite(Encoder& enc) const override;

 private:
  friend class internal::Builder;

  Type() = default;
  bool ContainsKindByWalk(WalkMode mode, KindSet kinds) const;

  // Constant once the type is finished; while it is being built the builder
  // that owns it changes it.
  ydl::Kind kind_;
  std::string name_;
  std::vector<std::string> labels_;
  int64_t len_ = 0;
  const ydl::Type* elem_ = nullptr;  // also the base of a named type being built
  const ydl::Type* key_ = nullptr;
  std::vector<ydl::Field> fields_;
  std::unordered_map<std::string, int64_t, internal::TransparentHash, std::equal_to<>>
      field_indices_;
  KindSet contains_kind_;  // kinds reachable from the type; set when finished
  bool finished_ = false;
  // While a build enters types into the registry: the registered type that
  // stands for this object (itself once registered).
  const ydl::Type* interned_ = nullptr;
};

// YDLIsZero and YDLWrite for a type that may be absent: an absent type is the
// zero type object and is written as AnyType.
bool TypeIsZero(const Type* t);
base::Error WriteTypeObject(Encoder& enc, const Type* t);

// The built-in types, made by Init (which every accessor calls as needed).
const Type* AnyType();
const Type* BoolType();
const Type* ByteType();
const Type* Uint16Type();
const Type* Uint32Type();
const Type* Uint64Type();
const Type* Int8Type();
const Type* Int16Type();
const Type* Int32Type();
const Type* Int64Type();
const Type* Float32Type();
const Type* Float64Type();
const Type* StringType();
const Type* TypeObjectType();
// The optional of the struct "yx/y42/ydl.WireError": the type errors travel as.
const Type* ErrorType();
// []byte, the type of the bytes shortcuts.
const Type* ByteListType();

// Creates the type registry and the built-in types; idempotent and safe to
// call from any thread.
void Init();

namespace internal {
// The kind and bytes checks shared by the operations of types and values;
// a failed check stops the process with
//   "ydl: <op> mismatched kind; got: <type>, want: [<kinds>]"
//   "ydl: <op> mismatched type; got: <type>, want: bytes"
// (the type "<nil>" when absent).
void CheckKind(const Type* t, std::string_view op, std::initializer_list<Kind::Code> allowed);
void CheckBytes(const Type* t, std::string_view op);
// Whether t is a list or array of byte (false for an absent type).
bool IsBytesType(const Type* t);
}  // namespace internal

}  // namespace y42::ydl

#endif  // Y42_YDL_TYPE_H_
