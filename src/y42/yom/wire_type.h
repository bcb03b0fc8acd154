// The records that a type message carries, the type ids that both sides of a
// stream know without any message (bootstrap ids), and the version byte.
//
// A type message holds one wireType: a union whose variant describes one type
// by its name and the ids of the types it refers to.
//
//   wireType rec = wireStruct{"P", {{"X", kWireIdInt32}, {"Next", 42}}};
//   rec.Name();       // "StructT"
//   rec.TypeName();   // "P"
//   bootstrapIdToType(kWireIdString) == ydl::StringType();
//
// Field and variant indexes are what travels, so the order of the fields and
// variants below is fixed. The schema types of the records (wireTypeType()...)
// are made once and live for the whole process; everything here may be read
// from any thread.
#ifndef Y42_YOM_WIRE_TYPE_H_
#define Y42_YOM_WIRE_TYPE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/kind.h"
#include "y42/ydl/type.h"

namespace y42::yom {

// A type id ("yx/y42/yom.TypeId", uint64). 0 stands for no id.
using TypeId = uint64_t;

// The version byte that opens a stream ("yx/y42/yom.Version", byte).
class Version {
 public:
  constexpr Version() = default;
  constexpr explicit Version(uint8_t b) : b_(b) {}
  constexpr uint8_t Byte() const { return b_; }
  // "Version" and the byte in lower-case hexadecimal: "Version81".
  std::string String() const;
  friend constexpr bool operator==(Version a, Version b) = default;

 private:
  uint8_t b_ = 0;
};

// The one version of the format.
inline constexpr Version Version81{0x81};

// Bootstrap ids. 0, 12, 13 and 17 to 38 name no type.
inline constexpr TypeId kWireIdBool = 1;
inline constexpr TypeId kWireIdByte = 2;
inline constexpr TypeId kWireIdString = 3;
inline constexpr TypeId kWireIdUint16 = 4;
inline constexpr TypeId kWireIdUint32 = 5;
inline constexpr TypeId kWireIdUint64 = 6;
inline constexpr TypeId kWireIdInt16 = 7;
inline constexpr TypeId kWireIdInt32 = 8;
inline constexpr TypeId kWireIdInt64 = 9;
inline constexpr TypeId kWireIdFloat32 = 10;
inline constexpr TypeId kWireIdFloat64 = 11;
inline constexpr TypeId kWireIdTypeObject = 14;
inline constexpr TypeId kWireIdAny = 15;
inline constexpr TypeId kWireIdInt8 = 16;
inline constexpr TypeId kWireIdByteList = 39;    // []byte
inline constexpr TypeId kWireIdStringList = 40;  // []string
// The first id a type encoder hands out.
inline constexpr TypeId kWireIdFirstUserType = 41;

// The records. Each has its type's name first, empty for an unnamed type.
struct wireNamed {
  std::string Name;
  TypeId Base = 0;  // the underlying type
  friend bool operator==(const wireNamed&, const wireNamed&) = default;
};
struct wireEnum {
  std::string Name;
  std::vector<std::string> Labels;
  friend bool operator==(const wireEnum&, const wireEnum&) = default;
};
struct wireArray {
  std::string Name;
  TypeId Elem = 0;
  uint64_t Len = 0;
  friend bool operator==(const wireArray&, const wireArray&) = default;
};
struct wireList {
  std::string Name;
  TypeId Elem = 0;
  friend bool operator==(const wireList&, const wireList&) = default;
};
struct wireSet {
  std::string Name;
  TypeId Key = 0;
  friend bool operator==(const wireSet&, const wireSet&) = default;
};
struct wireMap {
  std::string Name;
  TypeId Key = 0;
  TypeId Elem = 0;
  friend bool operator==(const wireMap&, const wireMap&) = default;
};
// One field of a struct or one variant of a union.
struct wireField {
  std::string Name;
  TypeId Type = 0;
  friend bool operator==(const wireField&, const wireField&) = default;
};
struct wireStruct {
  std::string Name;
  std::vector<wireField> Fields;
  friend bool operator==(const wireStruct&, const wireStruct&) = default;
};
struct wireUnion {
  std::string Name;
  std::vector<wireField> Fields;
  friend bool operator==(const wireUnion&, const wireUnion&) = default;
};
struct wireOptional {
  std::string Name;
  TypeId Elem = 0;
  friend bool operator==(const wireOptional&, const wireOptional&) = default;
};

// The union "yx/y42/yom.wireType". Its variants, by index: 0 NamedT, 1 EnumT,
// 2 ArrayT, 3 ListT, 4 SetT, 5 MapT, 6 StructT, 7 UnionT, 8 OptionalT. The
// zero value is NamedT holding an empty wireNamed.
class wireType final : public ydl::Writer, public ydl::Reader, public ydl::IsZeroer {
 public:
  using Variant = std::variant<wireNamed, wireEnum, wireArray, wireList, wireSet, wireMap,
                               wireStruct, wireUnion, wireOptional>;

  wireType() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, wireType>)wireType(T&& record)
      : v_(std::forward<T>(record)) {}  // NOLINT: implicit, as a union value

  // The variant's index and name ("NamedT" ... "OptionalT").
  int64_t Index() const { return static_cast<int64_t>(v_.index()); }
  std::string_view Name() const;
  // The held record as an any-value.
  base::Any Interface() const;
  // The Name field of the held record: the described type's name.
  const std::string& TypeName() const;

  const Variant& value() const { return v_; }
  Variant& value() { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // "NamedT{Name: \"T\", Base: 3}", for messages.
  std::string String() const;

  bool YDLIsZero() const override;
  base::Error YDLWrite(ydl::Encoder& enc) const override;
  // Reads one wireType; a value without a variant fails with
  // "missing field in union *yom.wireType, from <type>", an unknown variant
  // with "field \"X\" not in union ...", a second variant with
  // "extra field \"X\" in union ...".
  base::Error YDLRead(ydl::Decoder& dec) override;

  friend bool operator==(const wireType& a, const wireType& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

// The schema types of the records, made once.
const ydl::Type* typeIDType();    // "yx/y42/yom.TypeId" uint64
const ydl::Type* versionType();   // "yx/y42/yom.Version" byte
const ydl::Type* wireTypeType();  // the union
const ydl::Type* wireNamedType();
const ydl::Type* wireEnumType();
const ydl::Type* wireArrayType();
const ydl::Type* wireListType();
const ydl::Type* wireSetType();
const ydl::Type* wireMapType();
const ydl::Type* wireFieldType();
const ydl::Type* wireFieldListType();  // []wireField
const ydl::Type* wireStructType();
const ydl::Type* wireUnionType();
const ydl::Type* wireOptionalType();
const ydl::Type* wireByteListType();    // []byte, id 39
const ydl::Type* wireStringListType();  // []string, id 40

// The bootstrap tables, filled once and only read afterwards.
// The type of a bootstrap id, or nullptr.
const ydl::Type* bootstrapIdToType(TypeId id);
// The bootstrap id of a type, or 0.
TypeId bootstrapTypeToId(const ydl::Type* t);
// The id of the built-in type of a basic kind (bool ... string, typeobject,
// any), or 0 for every other kind.
TypeId bootstrapKindToId(ydl::Kind k);

namespace internal {
// Makes the record types and the bootstrap tables and checks the union
// against the records ("yom: wireType definition changed" stops the
// process). Idempotent; the accessors above call it as needed.
void InitWireTypes();
}  // namespace internal

}  // namespace y42::yom

#endif  // Y42_YOM_WIRE_TYPE_H_
