/*
 * Builds the schema types of the type-message records and the lookup tables between bootstrap ids
 * and types, once per process. The accessors reach both through T(), whose first call runs
 * MakeTables: it derives the types, stops the process if the union no longer matches the records,
 * and then fills the tables. After that the tables are only read. Version::String and TypeName
 * stand apart and need no tables.
 */
#include "y42/yom/wire_type.h"

#include <array>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/fatal.h"
#include "y42/ydl/native.h"

namespace y42::yom {

namespace {

// Types are compared and hashed by address, so a lookup in typeToId succeeds for the very pointer
// that was stored, not for a type that merely has the same kind.
struct Tables {
  const ydl::Type* typeID;
  const ydl::Type* version;
  const ydl::Type* union_wt;  // wireType
  const ydl::Type* named;
  const ydl::Type* enum_;
  const ydl::Type* array;
  const ydl::Type* list;
  const ydl::Type* set;
  const ydl::Type* map;
  const ydl::Type* field;
  const ydl::Type* fieldList;
  const ydl::Type* struct_;
  const ydl::Type* union_;
  const ydl::Type* optional;
  const ydl::Type* byteList;
  const ydl::Type* stringList;

  std::unordered_map<TypeId, const ydl::Type*> idToType;
  std::unordered_map<const ydl::Type*, TypeId> typeToId;
  // The braces zero every slot, so a kind that MakeTables does not fill reads as id 0, no id.
  std::array<TypeId, ydl::Kind::kNumKinds> kindToId{};
};

// Runs inside the initialisation of the static in T(), so it must not call T() or an accessor
// built on it; that would re-enter the initialisation.
Tables* MakeTables() {
  ydl::NativeInit();
  auto* t = new Tables();
  t->typeID = ydl::TypeOf<TypeId>();
  t->version = ydl::TypeOf<Version>();
  t->union_wt = ydl::TypeOf<wireType>();
  t->named = ydl::TypeOf<wireNamed>();
  t->enum_ = ydl::TypeOf<wireEnum>();
  t->array = ydl::TypeOf<wireArray>();
  t->list = ydl::TypeOf<wireList>();
  t->set = ydl::TypeOf<wireSet>();
  t->map = ydl::TypeOf<wireMap>();
  t->field = ydl::TypeOf<wireField>();
  t->fieldList = ydl::TypeOf<std::vector<wireField>>();
  t->struct_ = ydl::TypeOf<wireStruct>();
  t->union_ = ydl::TypeOf<wireUnion>();
  t->optional = ydl::TypeOf<wireOptional>();
  t->byteList = ydl::ByteListType();
  t->stringList = ydl::TypeOf<std::vector<std::string>>();

  // The union's variants must be the records, in index order.
  const std::array<const ydl::Type*, 9> variants = {
      t->named, t->enum_, t->array, t->list, t->set, t->map, t->struct_, t->union_, t->optional};
  // Comparing the counts first keeps Field(i) in range in the loop below.
  if (t->union_wt->NumField() != static_cast<int64_t>(variants.size())) {
    base::Fatal("yom: wireType definition changed");
  }
  // Position matters, not just membership: the index is what travels. List is expected at 3 and
  // set at 4, so swapping the two in the union stops the process here.
  for (size_t i = 0; i < variants.size(); ++i) {
    if (t->union_wt->Field(static_cast<int64_t>(i)).Type != variants[i]) {
      base::Fatal("yom: wireType definition changed");
    }
  }

  const std::pair<TypeId, const ydl::Type*> basic[] = {
      {kWireIdBool, ydl::BoolType()},       {kWireIdByte, ydl::ByteType()},
      {kWireIdString, ydl::StringType()},   {kWireIdUint16, ydl::Uint16Type()},
      {kWireIdUint32, ydl::Uint32Type()},   {kWireIdUint64, ydl::Uint64Type()},
      {kWireIdInt16, ydl::Int16Type()},     {kWireIdInt32, ydl::Int32Type()},
      {kWireIdInt64, ydl::Int64Type()},     {kWireIdFloat32, ydl::Float32Type()},
      {kWireIdFloat64, ydl::Float64Type()}, {kWireIdTypeObject, ydl::TypeObjectType()},
      {kWireIdAny, ydl::AnyType()},         {kWireIdInt8, ydl::Int8Type()},
  };
  for (const auto& [wid, type] : basic) {
    t->idToType[wid] = type;
    t->typeToId[type] = wid;
    t->kindToId[static_cast<size_t>(type->Kind().Number())] = wid;
  }
  // The two list types stay out of kindToId because their kind is shared with every other list:
  // []byte has id 39 by type, but the list kind has to give 0.
  for (const auto& [wid, type] : {std::pair<TypeId, const ydl::Type*>{kWireIdByteList, t->byteList},
                                  {kWireIdStringList, t->stringList}}) {
    t->idToType[wid] = type;
    t->typeToId[type] = wid;
  }
  return t;
}

// Never destroyed: streams may be encoded while the process exits.
const Tables& T() {
  // The language lets one thread run the initialiser while others wait, so no caller sees
  // half-filled tables.
  static const Tables* tables = MakeTables();
  return *tables;
}

}  // namespace

std::string Version::String() const { return base::Sprintf("Version%x", Byte()); }

// Works for each variant because every record has a Name member. The spelled-out return type keeps
// the lambda from copying the string; the reference points into rec and must not outlive it.
const std::string& TypeName(const wireType& rec) {
  return std::visit([](const auto& w) -> const std::string& { return w.Value.Name; },
                    rec.variant());
}

const ydl::Type* typeIDType() { return T().typeID; }
const ydl::Type* versionType() { return T().version; }
const ydl::Type* wireTypeType() { return T().union_wt; }
const ydl::Type* wireNamedType() { return T().named; }
const ydl::Type* wireEnumType() { return T().enum_; }
const ydl::Type* wireArrayType() { return T().array; }
const ydl::Type* wireListType() { return T().list; }
const ydl::Type* wireSetType() { return T().set; }
const ydl::Type* wireMapType() { return T().map; }
const ydl::Type* wireFieldType() { return T().field; }
const ydl::Type* wireFieldListType() { return T().fieldList; }
const ydl::Type* wireStructType() { return T().struct_; }
const ydl::Type* wireUnionType() { return T().union_; }
const ydl::Type* wireOptionalType() { return T().optional; }
const ydl::Type* wireByteListType() { return T().byteList; }
const ydl::Type* wireStringListType() { return T().stringList; }

// Uses find, as an unknown id must not add an entry to a shared table: 40 gives []string, 12 gives
// nullptr.
const ydl::Type* bootstrapIdToType(TypeId id) {
  const auto& m = T().idToType;
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

TypeId bootstrapTypeToId(const ydl::Type* t) {
  const auto& m = T().typeToId;
  auto it = m.find(t);
  return it == m.end() ? TypeId() : it->second;
}

// The range check comes before the cast, which would turn a negative kind number into a huge
// index.
TypeId bootstrapKindToId(ydl::Kind k) {
  if (k.Number() < 0 || k.Number() >= ydl::Kind::kNumKinds) return TypeId();
  return T().kindToId[static_cast<size_t>(k.Number())];
}

namespace internal {
// Calling this at start-up makes a mismatch between union and records stop the process there, not
// at the first use of an accessor.
void InitWireTypes() { T(); }
}  // namespace internal

}  // namespace y42::yom
