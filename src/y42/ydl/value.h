// ydl::Value: a dynamic value of any type of the type system, without a native
// record bound to that type.
//
//   ydl::Value list = ydl::ZeroValue(ydl::ListType(ydl::Int32Type()));
//   list.AssignLen(2);
//   list.Index(1).AssignInt(5);        // changes the list's element 1
//   list.String();                     // "[]int32{0, 5}"
//   ydl::Value copy = list;            // an independent deep copy
//
// Ownership and copies:
// - A Value refers to one value node. Copying a Value (copy construction or
//   assignment) makes a deep copy, so a Value held in a record or a container
//   behaves as a value; moving hands the node over.
// - Accessors that give an inner value (Index, StructField,
//   StructFieldByName, MapIndex, UnionField, Elem, NonOptional) return a Value
//   that refers to the stored inner value itself: a change through it changes
//   the container, and it stays valid (detached) after the container drops it.
//   Index on a byte list or array gives a value that refers to one byte of the
//   container's storage. Constness does not extend to these inner values.
// - Every operation that stores a caller's value stores a copy of it, typed
//   as the container declares (the key, element or field type): a value of
//   that type, or any value when the declared type is any.
// - A default-constructed Value is "nothing" (no value, IsValid false); it
//   stands for the absent value wherever an operation takes "a value or
//   nothing" (Assign, AssignIndex, EqualValue, CopyValue...).
//
// Asking a value for what its kind lacks (Int of a string, Len of a struct),
// and any operation other than IsValid, YDLIsZero, String, YDLRead and the
// module functions on nothing, is a programming error that stops the process.
// Values have no locks: a value that one thread changes must not be used by
// another at the same time, and Index, StructField and StructFieldByName fill
// empty slots, so even readers through them need the caller's lock.
#ifndef Y42_YDL_VALUE_H_
#define Y42_YDL_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/kind.h"
#include "y42/ydl/type.h"

namespace y42::ydl {

namespace internal {
struct ValueNode;
class ValueOps;
}  // namespace internal

class Value final : public Writer, public Reader, public IsZeroer, public Equaler {
 public:
  // Nothing: no value.
  Value() = default;
  // A deep copy.
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(Value&& other) noexcept = default;
  ~Value() override;

  // Queries.
  const ydl::Type* Type() const;
  ydl::Kind Kind() const;
  // True when there is a value with a type.
  bool IsValid() const { return n_ != nullptr; }
  // True for an any or optional value that holds nothing.
  bool IsNil() const;
  // Whether the value is its type's zero value.
  bool IsZero() const;
  // The zero test of a value as the content of an any field: true for nothing
  // and for an any that holds nothing; false for every other value.
  bool YDLIsZero() const override;
  // EqualValue with the dynamic value that other holds; other must hold one.
  bool YDLEqual(const base::Any& other) const override;
  // The text form ("int32(5)", "[]string{\"a\"}"; "INVALID" for nothing).
  std::string String() const;
  // The held value of an optional that holds one; every other value itself.
  Value NonOptional() const;

  // Accessors.
  bool Bool() const;
  uint64_t Uint() const;
  int64_t Int() const;
  double Float() const;
  const std::string& RawString() const;
  // The value's own byte storage (not a copy), valid until the bytes change.
  std::string_view Bytes() const;
  int64_t EnumIndex() const;
  const std::string& EnumLabel() const;
  const ydl::Type* TypeObject() const;
  // Arrays and lists: the number of elements; sets and maps: of entries.
  int64_t Len() const;
  // The element at index i (0 <= i < Len()).
  Value Index(int64_t i) const;
  // Deep copies of the keys of a set or map, in entry order.
  std::vector<Value> Keys() const;
  bool ContainsKey(const Value& key) const;
  // The element stored under the key, or nothing.
  Value MapIndex(const Value& key) const;
  Value StructField(int64_t i) const;
  // Nothing when no field has the name.
  Value StructFieldByName(std::string_view name) const;
  // The active field's index and its stored value.
  std::pair<int64_t, Value> UnionField() const;
  // The value held by an any or optional, or nothing.
  Value Elem() const;

  // Assigners.
  // Replaces the content by a copy of x (nothing: the zero value). x must have
  // this value's type, or this is any, or this is optional and x is an any
  // holding nothing; otherwise the process stops.
  Value& Assign(const Value& x);
  void AssignBool(bool x);
  // Stored unchanged (no range check); a byte reference keeps the low 8 bits.
  void AssignUint(uint64_t x);
  void AssignInt(int64_t x);
  // Stored unchanged, not rounded to single precision.
  void AssignFloat(double x);
  void AssignString(std::string x);
  // An array requires exactly its length; a list takes the given length.
  void AssignBytes(std::string_view x);
  void AssignEnumIndex(int64_t index);
  void AssignEnumLabel(std::string_view label);
  // nullptr stores AnyType.
  void AssignTypeObject(const ydl::Type* x);
  // Lists: new elements are zero, elements beyond n are dropped.
  void AssignLen(int64_t n);
  void AssignIndex(int64_t index, const Value& elem);
  void AssignSetKey(const Value& key);
  void DeleteSetKey(const Value& key);
  // Nothing as element stores the element type's zero value.
  void AssignMapIndex(const Value& key, const Value& elem);
  void DeleteMapIndex(const Value& key);
  // Struct: stores the field; union: makes it the active field.
  void AssignField(int64_t index, const Value& value);

  // Writes the value as one whole value to an encoder; a value without a
  // type is an error.
  base::Error YDLWrite(Encoder& enc) const override;
  // Reads one whole value from a decoder into this value; a value without a
  // type takes the type the decoder reports.
  base::Error YDLRead(Decoder& dec) override;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class internal::ValueOps;
  explicit Value(std::shared_ptr<internal::ValueNode> n) : n_(std::move(n)) {}
  internal::ValueNode& Node(std::string_view op) const;

  std::shared_ptr<internal::ValueNode> n_;
};

// A new value holding the zero value of t; an absent t stops the process.
Value ZeroValue(const Type* t);
// A deep copy; nothing for nothing.
Value CopyValue(const Value& v);
// A value of the optional type of x's type holding a copy of x; stops the
// process when x's type cannot be optional.
Value OptionalValue(const Value& x);
// ZeroValue(t) then AssignInt(x); t must be a signed integer type.
Value IntValue(const Type* t, int64_t x);
// ZeroValue(t) then AssignString(x); StringType when t is nullptr.
Value StringValue(const Type* t, std::string x);
// Equality: types by identity, an any equal to what it holds, floats by IEEE
// rules (a float32 rounded to single precision first), sets and maps
// regardless of entry order.
bool EqualValue(const Value& a, const Value& b);

}  // namespace y42::ydl

#endif  // Y42_YDL_VALUE_H_
