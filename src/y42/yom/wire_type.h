// The records that a type message carries, the type ids that both sides of a
// stream know without any message (bootstrap ids), and the version byte.
//
// A type message holds one wireType: a union whose variant describes one type
// by its name and the ids of the types it refers to.
//
//   wireType rec = wireTypeStructT{{"P", {{"X", kWireIdInt32}, {"Next", 42}}}};
//   rec.Name();       // "StructT"
//   TypeName(rec);    // "P"
//   bootstrapIdToType(kWireIdString) == ydl::StringType();
//
// Field and variant indexes are what travels, so the order of the fields and
// variants below is fixed. The schema types (wireTypeType()...) are made once
// and live for the whole process; everything here may be read from any
// thread.
#ifndef Y42_YOM_WIRE_TYPE_H_
#define Y42_YOM_WIRE_TYPE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "y42/ydl/kind.h"
#include "y42/ydl/record.h"
#include "y42/ydl/type.h"
#include "y42/yom/version.h"

namespace y42::yom {

// A type id; 0 stands for no id.
struct TypeId : ydl::Scalar<uint64_t> {
  using Scalar::Scalar;
  YDL_NAMED(TypeId, "yx/y42/yom.TypeId", ydl::Scalar<uint64_t>)
};

// Bootstrap ids. 0, 12, 13 and 17 to 38 name no type.
inline constexpr TypeId kWireIdBool{1};
inline constexpr TypeId kWireIdByte{2};
inline constexpr TypeId kWireIdString{3};
inline constexpr TypeId kWireIdUint16{4};
inline constexpr TypeId kWireIdUint32{5};
inline constexpr TypeId kWireIdUint64{6};
inline constexpr TypeId kWireIdInt16{7};
inline constexpr TypeId kWireIdInt32{8};
inline constexpr TypeId kWireIdInt64{9};
inline constexpr TypeId kWireIdFloat32{10};
inline constexpr TypeId kWireIdFloat64{11};
inline constexpr TypeId kWireIdTypeObject{14};
inline constexpr TypeId kWireIdAny{15};
inline constexpr TypeId kWireIdInt8{16};
inline constexpr TypeId kWireIdByteList{39};    // []byte
inline constexpr TypeId kWireIdStringList{40};  // []string
// The first id a type encoder hands out.
inline constexpr TypeId kWireIdFirstUserType{41};

// The records. Each has its type's name first, empty for an unnamed type.
struct wireNamed {
  std::string Name;
  TypeId Base;  // the underlying type
  YDL_RECORD(wireNamed, "yx/y42/yom.wireNamed", Name, Base)
};
struct wireEnum {
  std::string Name;
  std::vector<std::string> Labels;
  YDL_RECORD(wireEnum, "yx/y42/yom.wireEnum", Name, Labels)
};
struct wireArray {
  std::string Name;
  TypeId Elem;
  uint64_t Len = 0;
  YDL_RECORD(wireArray, "yx/y42/yom.wireArray", Name, Elem, Len)
};
struct wireList {
  std::string Name;
  TypeId Elem;
  YDL_RECORD(wireList, "yx/y42/yom.wireList", Name, Elem)
};
struct wireSet {
  std::string Name;
  TypeId Key;
  YDL_RECORD(wireSet, "yx/y42/yom.wireSet", Name, Key)
};
struct wireMap {
  std::string Name;
  TypeId Key;
  TypeId Elem;
  YDL_RECORD(wireMap, "yx/y42/yom.wireMap", Name, Key, Elem)
};
// One field of a struct or one variant of a union.
struct wireField {
  std::string Name;
  TypeId Type;
  YDL_RECORD(wireField, "yx/y42/yom.wireField", Name, Type)
};
struct wireStruct {
  std::string Name;
  std::vector<wireField> Fields;
  YDL_RECORD(wireStruct, "yx/y42/yom.wireStruct", Name, Fields)
};
struct wireUnion {
  std::string Name;
  std::vector<wireField> Fields;
  YDL_RECORD(wireUnion, "yx/y42/yom.wireUnion", Name, Fields)
};
struct wireOptional {
  std::string Name;
  TypeId Elem;
  YDL_RECORD(wireOptional, "yx/y42/yom.wireOptional", Name, Elem)
};

// The union of the records, one variant record per record (wireTypeNamedT
// holds a wireNamed in Value...). Its zero value is NamedT holding an empty
// wireNamed.
YDL_UNION(wireType, "yx/y42/yom.wireType", (NamedT, wireNamed), (EnumT, wireEnum),
          (ArrayT, wireArray), (ListT, wireList), (SetT, wireSet), (MapT, wireMap),
          (StructT, wireStruct), (UnionT, wireUnion), (OptionalT, wireOptional));

// The Name field of the record that rec holds: the described type's name.
const std::string& TypeName(const wireType& rec);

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
// Derives the records' schema types, checks the union against the records
// ("yom: wireType definition changed" stops the process) and fills the
// bootstrap tables. Idempotent; the accessors above call it as needed.
void InitWireTypes();
}  // namespace internal

}  // namespace y42::yom

template <>
struct std::hash<y42::yom::TypeId> {
  size_t operator()(y42::yom::TypeId id) const noexcept { return std::hash<uint64_t>()(id); }
};

#endif  // Y42_YOM_WIRE_TYPE_H_
