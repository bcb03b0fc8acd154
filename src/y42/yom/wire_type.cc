#include "y42/yom/wire_type.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "base/fatal.h"
#include "base/fmt.h"
#include "y42/ydl/type_builder.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;

namespace {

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
  std::array<TypeId, ydl::Kind::kNumKinds> kindToId{};
};

const ydl::Type* Built(const ydl::PendingType& p) {
  base::Result<const ydl::Type*> t = p.Built();
  if (!t.ok() || *t == nullptr) {
    base::Fatal("yom: building the type-message records: " + t.error().ToString());
  }
  return *t;
}

constexpr std::string_view kPrefix = "yx/y42/yom.";

std::string Qualified(std::string_view name) {
  std::string s(kPrefix);
  s.append(name);
  return s;
}

Tables* MakeTables() {
  ydl::Init();
  auto* t = new Tables();
  ydl::TypeBuilder b;
  const ydl::Type* str = ydl::StringType();
  ydl::PendingNamed id = b.Named(Qualified("TypeId")).AssignBase(ydl::Uint64Type());
  ydl::PendingNamed version = b.Named(Qualified("Version")).AssignBase(ydl::ByteType());
  auto record = [&](std::string_view name, ydl::PendingStruct s) {
    return b.Named(Qualified(name)).AssignBase(s);
  };
  ydl::PendingNamed named =
      record("wireNamed", b.Struct().AppendField("Name", str).AppendField("Base", id));
  ydl::PendingNamed enum_ = record(
      "wireEnum", b.Struct().AppendField("Name", str).AppendField("Labels", ydl::ListType(str)));
  ydl::PendingNamed array = record("wireArray", b.Struct()
                                                    .AppendField("Name", str)
                                                    .AppendField("Elem", id)
                                                    .AppendField("Len", ydl::Uint64Type()));
  ydl::PendingNamed list =
      record("wireList", b.Struct().AppendField("Name", str).AppendField("Elem", id));
  ydl::PendingNamed set =
      record("wireSet", b.Struct().AppendField("Name", str).AppendField("Key", id));
  ydl::PendingNamed map =
      record("wireMap",
             b.Struct().AppendField("Name", str).AppendField("Key", id).AppendField("Elem", id));
  ydl::PendingNamed field =
      record("wireField", b.Struct().AppendField("Name", str).AppendField("Type", id));
  ydl::PendingList fieldList = b.List().AssignElem(field);
  ydl::PendingNamed struct_ =
      record("wireStruct", b.Struct().AppendField("Name", str).AppendField("Fields", fieldList));
  ydl::PendingNamed union_ =
      record("wireUnion", b.Struct().AppendField("Name", str).AppendField("Fields", fieldList));
  ydl::PendingNamed optional =
      record("wireOptional", b.Struct().AppendField("Name", str).AppendField("Elem", id));
  ydl::PendingNamed wt = b.Named(Qualified("wireType"))
                             .AssignBase(b.Union()
                                             .AppendField("NamedT", named)
                                             .AppendField("EnumT", enum_)
                                             .AppendField("ArrayT", array)
                                             .AppendField("ListT", list)
                                             .AppendField("SetT", set)
                                             .AppendField("MapT", map)
                                             .AppendField("StructT", struct_)
                                             .AppendField("UnionT", union_)
                                             .AppendField("OptionalT", optional));
  b.Build();
  t->typeID = Built(id);
  t->version = Built(version);
  t->named = Built(named);
  t->enum_ = Built(enum_);
  t->array = Built(array);
  t->list = Built(list);
  t->set = Built(set);
  t->map = Built(map);
  t->field = Built(field);
  t->fieldList = Built(fieldList);
  t->struct_ = Built(struct_);
  t->union_ = Built(union_);
  t->optional = Built(optional);
  t->union_wt = Built(wt);
  t->byteList = ydl::ListType(ydl::ByteType());
  t->stringList = ydl::ListType(str);

  // The union's variants must be the records, in index order.
  const std::array<const ydl::Type*, 9> variants = {
      t->named, t->enum_, t->array, t->list, t->set, t->map, t->struct_, t->union_, t->optional};
  if (t->union_wt->NumField() != static_cast<int64_t>(variants.size())) {
    base::Fatal("yom: wireType definition changed");
  }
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
  for (const auto& [wid, type] : {std::pair<TypeId, const ydl::Type*>{kWireIdByteList, t->byteList},
                                  {kWireIdStringList, t->stringList}}) {
    t->idToType[wid] = type;
    t->typeToId[type] = wid;
  }
  return t;
}

// Never destroyed: streams may be encoded while the process exits.
const Tables& T() {
  static const Tables* tables = MakeTables();
  return *tables;
}

// Writing and reading the records, the one place where they are coded by
// hand: their ids are of the named uint64 type "yx/y42/yom.TypeId", which
// the declarations of y42/ydl/record.h cannot express (a named type there
// derives from its native form). Every field that holds its zero value is
// left out.

base::Error WriteName(ydl::Encoder& enc, const std::string& name) {
  if (name.empty()) return base::Error();
  return enc.NextFieldValueString("Name", ydl::StringType(), name);
}

base::Error WriteId(ydl::Encoder& enc, std::string_view field, TypeId id) {
  if (id == 0) return base::Error();
  return enc.NextFieldValueUint(field, T().typeID, id);
}

base::Error WriteLabels(ydl::Encoder& enc, const std::vector<std::string>& labels) {
  if (labels.empty()) return base::Error();
  if (auto err = enc.NextField("Labels")) return err;
  if (auto err = enc.StartValue(T().stringList)) return err;
  if (auto err = enc.SetLenHint(static_cast<int64_t>(labels.size()))) return err;
  for (const std::string& l : labels) {
    if (auto err = enc.NextEntryValueString(ydl::StringType(), l)) return err;
  }
  if (auto err = enc.NextEntry(true)) return err;
  return enc.FinishValue();
}

base::Error WriteField(ydl::Encoder& enc, const wireField& f) {
  if (auto err = enc.StartValue(T().field)) return err;
  if (auto err = WriteName(enc, f.Name)) return err;
  if (auto err = WriteId(enc, "Type", f.Type)) return err;
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

base::Error WriteFields(ydl::Encoder& enc, const std::vector<wireField>& fields) {
  if (fields.empty()) return base::Error();
  if (auto err = enc.NextField("Fields")) return err;
  if (auto err = enc.StartValue(T().fieldList)) return err;
  if (auto err = enc.SetLenHint(static_cast<int64_t>(fields.size()))) return err;
  for (const wireField& f : fields) {
    if (auto err = enc.NextEntry(false)) return err;
    if (auto err = WriteField(enc, f)) return err;
  }
  if (auto err = enc.NextEntry(true)) return err;
  return enc.FinishValue();
}

template <typename Body>
base::Error WriteRecord(ydl::Encoder& enc, const ydl::Type* t, Body&& body) {
  if (auto err = enc.StartValue(t)) return err;
  if (auto err = body()) return err;
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

base::Error WriteRecordOf(ydl::Encoder& enc, const wireNamed& r) {
  return WriteRecord(enc, T().named, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    return WriteId(enc, "Base", r.Base);
  });
}
base::Error WriteRecordOf(ydl::Encoder& enc, const wireEnum& r) {
  return WriteRecord(enc, T().enum_, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    return WriteLabels(enc, r.Labels);
  });
}
base::Error WriteRecordOf(ydl::Encoder& enc, const wireArray& r) {
  return WriteRecord(enc, T().array, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    if (auto err = WriteId(enc, "Elem", r.Elem)) return err;
    if (r.Len == 0) return base::Error();
    return enc.NextFieldValueUint("Len", ydl::Uint64Type(), r.Len);
  });
}
base::Error WriteRecordOf(ydl::Encoder& enc, const wireList& r) {
  return WriteRecord(enc, T().list, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    return WriteId(enc, "Elem", r.Elem);
  });
}
base::Error WriteRecordOf(ydl::Encoder& enc, const wireSet& r) {
  return WriteRecord(enc, T().set, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    return WriteId(enc, "Key", r.Key);
  });
}
base::Error WriteRecordOf(ydl::Encoder& enc, const wireMap& r) {
  return WriteRecord(enc, T().map, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    if (auto err = WriteId(enc, "Key", r.Key)) return err;
    return WriteId(enc, "Elem", r.Elem);
  });
}
base::Error WriteRecordOf(ydl::Encoder& enc, const wireStruct& r) {
  return WriteRecord(enc, T().struct_, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    return WriteFields(enc, r.Fields);
  });
}
base::Error WriteRecordOf(ydl::Encoder& enc, const wireUnion& r) {
  return WriteRecord(enc, T().union_, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    return WriteFields(enc, r.Fields);
  });
}
base::Error WriteRecordOf(ydl::Encoder& enc, const wireOptional& r) {
  return WriteRecord(enc, T().optional, [&]() -> base::Error {
    if (auto err = WriteName(enc, r.Name)) return err;
    return WriteId(enc, "Elem", r.Elem);
  });
}

// Reads a record: field(name) reads the named field and answers whether it
// knew the name; fields it does not know are skipped.
template <typename Field>
base::Error ReadRecord(ydl::Decoder& dec, const ydl::Type* t, Field&& field) {
  if (auto err = dec.StartValue(t)) return err;
  for (;;) {
    base::Result<std::string> name = dec.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) break;
    base::Result<bool> known = field(*name);
    if (!known.ok()) return known.error();
    if (!*known) {
      if (auto err = dec.SkipValue()) return err;
    }
  }
  return dec.FinishValue();
}

base::Result<bool> ReadString(ydl::Decoder& dec, std::string* out) {
  base::Result<std::string> s = dec.ReadValueString();
  if (!s.ok()) return s.error();
  *out = std::move(*s);
  return true;
}

base::Result<bool> ReadUint(ydl::Decoder& dec, uint64_t* out) {
  base::Result<uint64_t> u = dec.ReadValueUint(64);
  if (!u.ok()) return u.error();
  *out = *u;
  return true;
}

base::Result<bool> ReadLabels(ydl::Decoder& dec, std::vector<std::string>* out) {
  if (auto err = dec.StartValue(T().stringList)) return err;
  out->clear();
  for (;;) {
    base::Result<ydl::EntryValue<std::string>> e = dec.NextEntryValueString();
    if (!e.ok()) return e.error();
    if (e->done) break;
    out->push_back(std::move(e->value));
  }
  if (auto err = dec.FinishValue()) return err;
  return true;
}

base::Error ReadField(ydl::Decoder& dec, wireField* f) {
  *f = wireField{};
  return ReadRecord(dec, T().field, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &f->Name);
    if (name == "Type") return ReadUint(dec, &f->Type);
    return false;
  });
}

base::Result<bool> ReadFields(ydl::Decoder& dec, std::vector<wireField>* out) {
  if (auto err = dec.StartValue(T().fieldList)) return err;
  out->clear();
  for (;;) {
    base::Result<bool> done = dec.NextEntry();
    if (!done.ok()) return done.error();
    if (*done) break;
    wireField f;
    if (auto err = ReadField(dec, &f)) return err;
    out->push_back(std::move(f));
  }
  if (auto err = dec.FinishValue()) return err;
  return true;
}

base::Error ReadRecordOf(ydl::Decoder& dec, wireNamed* r) {
  return ReadRecord(dec, T().named, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Base") return ReadUint(dec, &r->Base);
    return false;
  });
}
base::Error ReadRecordOf(ydl::Decoder& dec, wireEnum* r) {
  return ReadRecord(dec, T().enum_, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Labels") return ReadLabels(dec, &r->Labels);
    return false;
  });
}
base::Error ReadRecordOf(ydl::Decoder& dec, wireArray* r) {
  return ReadRecord(dec, T().array, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Elem") return ReadUint(dec, &r->Elem);
    if (name == "Len") return ReadUint(dec, &r->Len);
    return false;
  });
}
base::Error ReadRecordOf(ydl::Decoder& dec, wireList* r) {
  return ReadRecord(dec, T().list, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Elem") return ReadUint(dec, &r->Elem);
    return false;
  });
}
base::Error ReadRecordOf(ydl::Decoder& dec, wireSet* r) {
  return ReadRecord(dec, T().set, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Key") return ReadUint(dec, &r->Key);
    return false;
  });
}
base::Error ReadRecordOf(ydl::Decoder& dec, wireMap* r) {
  return ReadRecord(dec, T().map, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Key") return ReadUint(dec, &r->Key);
    if (name == "Elem") return ReadUint(dec, &r->Elem);
    return false;
  });
}
base::Error ReadRecordOf(ydl::Decoder& dec, wireStruct* r) {
  return ReadRecord(dec, T().struct_, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Fields") return ReadFields(dec, &r->Fields);
    return false;
  });
}
base::Error ReadRecordOf(ydl::Decoder& dec, wireUnion* r) {
  return ReadRecord(dec, T().union_, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Fields") return ReadFields(dec, &r->Fields);
    return false;
  });
}
base::Error ReadRecordOf(ydl::Decoder& dec, wireOptional* r) {
  return ReadRecord(dec, T().optional, [&](const std::string& name) -> base::Result<bool> {
    if (name == "Name") return ReadString(dec, &r->Name);
    if (name == "Elem") return ReadUint(dec, &r->Elem);
    return false;
  });
}

constexpr std::array<std::string_view, 9> kVariantNames = {
    "NamedT", "EnumT", "ArrayT", "ListT", "SetT", "MapT", "StructT", "UnionT", "OptionalT"};

// A fresh zero value of the variant with index i.
template <size_t I = 0>
wireType::Variant ZeroVariant(size_t i) {
  if constexpr (I < std::variant_size_v<wireType::Variant>) {
    if (i == I) return wireType::Variant(std::in_place_index<I>);
    return ZeroVariant<I + 1>(i);
  } else {
    return wireType::Variant();
  }
}

std::string FieldsText(const std::vector<wireField>& fields) {
  std::string s = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) s += ", ";
    s += base::Sprintf("{Name: %q, Type: %d}", fields[i].Name, fields[i].Type);
  }
  return s + "]";
}

std::string RecordText(const wireNamed& r) {
  return base::Sprintf("{Name: %q, Base: %d}", r.Name, r.Base);
}
std::string RecordText(const wireEnum& r) {
  return base::Sprintf("{Name: %q, Labels: %v}", r.Name, r.Labels);
}
std::string RecordText(const wireArray& r) {
  return base::Sprintf("{Name: %q, Elem: %d, Len: %d}", r.Name, r.Elem, r.Len);
}
std::string RecordText(const wireList& r) {
  return base::Sprintf("{Name: %q, Elem: %d}", r.Name, r.Elem);
}
std::string RecordText(const wireSet& r) {
  return base::Sprintf("{Name: %q, Key: %d}", r.Name, r.Key);
}
std::string RecordText(const wireMap& r) {
  return base::Sprintf("{Name: %q, Key: %d, Elem: %d}", r.Name, r.Key, r.Elem);
}
std::string RecordText(const wireStruct& r) {
  return base::Sprintf("{Name: %q, Fields: %s}", r.Name, FieldsText(r.Fields));
}
std::string RecordText(const wireUnion& r) {
  return base::Sprintf("{Name: %q, Fields: %s}", r.Name, FieldsText(r.Fields));
}
std::string RecordText(const wireOptional& r) {
  return base::Sprintf("{Name: %q, Elem: %d}", r.Name, r.Elem);
}

}  // namespace

std::string Version::String() const { return base::Sprintf("Version%x", b_); }

std::string_view wireType::Name() const { return kVariantNames[v_.index()]; }

base::Any wireType::Interface() const {
  return std::visit([](const auto& r) { return base::Any(r); }, v_);
}

const std::string& wireType::TypeName() const {
  return std::visit([](const auto& r) -> const std::string& { return r.Name; }, v_);
}

std::string wireType::String() const {
  return std::string(Name()) + std::visit([](const auto& r) { return RecordText(r); }, v_);
}

bool wireType::YDLIsZero() const {
  const wireNamed* n = std::get_if<wireNamed>(&v_);
  return n != nullptr && n->Name.empty() && n->Base == 0;
}

base::Error wireType::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(T().union_wt)) return err;
  if (auto err = enc.NextField(Name())) return err;
  if (auto err = std::visit([&enc](const auto& r) { return WriteRecordOf(enc, r); }, v_)) {
    return err;
  }
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

base::Error wireType::YDLRead(ydl::Decoder& dec) {
  v_ = Variant();
  if (auto err = dec.StartValue(T().union_wt)) return err;
  base::Result<std::string> name = dec.NextField();
  if (!name.ok()) return name.error();
  if (name->empty()) {
    return base::Errorf("missing field in union %s, from %v", "*yom.wireType", dec.Type());
  }
  size_t index = kVariantNames.size();
  for (size_t i = 0; i < kVariantNames.size(); ++i) {
    if (kVariantNames[i] == *name) index = i;
  }
  if (index == kVariantNames.size()) {
    return base::Errorf("field %q not in union %s, from %v", *name, "*yom.wireType", dec.Type());
  }
  Variant v = ZeroVariant(index);
  if (auto err = std::visit([&dec](auto& r) { return ReadRecordOf(dec, &r); }, v)) return err;
  v_ = std::move(v);
  base::Result<std::string> extra = dec.NextField();
  if (!extra.ok()) return extra.error();
  if (!extra->empty()) {
    return base::Errorf("extra field %q in union %s, from %v", *extra, "*yom.wireType", dec.Type());
  }
  return dec.FinishValue();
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

const ydl::Type* bootstrapIdToType(TypeId id) {
  const auto& m = T().idToType;
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

TypeId bootstrapTypeToId(const ydl::Type* t) {
  const auto& m = T().typeToId;
  auto it = m.find(t);
  return it == m.end() ? 0 : it->second;
}

TypeId bootstrapKindToId(ydl::Kind k) {
  if (k.Number() < 0 || k.Number() >= ydl::Kind::kNumKinds) return 0;
  return T().kindToId[static_cast<size_t>(k.Number())];
}

namespace internal {
void InitWireTypes() { T(); }
}  // namespace internal

}  // namespace y42::yom
