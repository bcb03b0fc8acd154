#include "y42/yom/dump.h"

#include <array>
#include <cctype>
#include <span>

#include "base/fatal.h"
#include "base/fmt.h"
#include "y42/ydl/type_builder.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;

namespace {

constexpr std::array<std::string_view, 3> kControlKindLabels = {"Nil", "End", "IncompleteType"};
constexpr std::array<std::string_view, 15> kDumpKindLabels = {
    "Version",   "Control",   "MsgId",      "TypeMsg",    "ValueMsg",
    "MsgLen",    "AnyMsgLen", "AnyLensLen", "TypeIdsLen", "TypeId",
    "PrimValue", "ByteLen",   "ValueLen",   "Index",      "WireTypeIndex"};
constexpr std::array<std::string_view, 7> kPrimitiveNames = {"PBool",  "PByte",   "PUint",   "PInt",
                                                             "PFloat", "PString", "PControl"};

struct Types {
  const ydl::Type* controlKind;
  const ydl::Type* dumpKind;
  const ydl::Type* primitive;
  const ydl::Type* dumpAtom;
};

const ydl::Type* Built(const ydl::PendingType& p) {
  base::Result<const ydl::Type*> t = p.Built();
  if (!t.ok() || *t == nullptr) {
    base::Fatal("yom: building the dump records: " + t.error().ToString());
  }
  return *t;
}

Types* MakeTypes() {
  ydl::Init();
  ydl::TypeBuilder b;
  ydl::PendingEnum ck = b.Enum();
  for (std::string_view l : kControlKindLabels) ck.AppendLabel(std::string(l));
  ydl::PendingNamed controlKind = b.Named("yx/y42/yom.ControlKind").AssignBase(ck);
  ydl::PendingEnum dk = b.Enum();
  for (std::string_view l : kDumpKindLabels) dk.AppendLabel(std::string(l));
  ydl::PendingNamed dumpKind = b.Named("yx/y42/yom.DumpKind").AssignBase(dk);
  ydl::PendingNamed primitive = b.Named("yx/y42/yom.Primitive")
                                    .AssignBase(b.Union()
                                                    .AppendField("PBool", ydl::BoolType())
                                                    .AppendField("PByte", ydl::ByteType())
                                                    .AppendField("PUint", ydl::Uint64Type())
                                                    .AppendField("PInt", ydl::Int64Type())
                                                    .AppendField("PFloat", ydl::Float64Type())
                                                    .AppendField("PString", ydl::StringType())
                                                    .AppendField("PControl", controlKind));
  ydl::PendingNamed dumpAtom = b.Named("yx/y42/yom.DumpAtom")
                                   .AssignBase(b.Struct()
                                                   .AppendField("Kind", dumpKind)
                                                   .AppendField("Bytes", ydl::ByteListType())
                                                   .AppendField("Data", primitive)
                                                   .AppendField("Debug", ydl::StringType()));
  b.Build();
  return new Types{Built(controlKind), Built(dumpKind), Built(primitive), Built(dumpAtom)};
}

// Never destroyed.
const Types& T() {
  static const Types* types = MakeTypes();
  return *types;
}

std::string LabelOf(std::span<const std::string_view> labels, int64_t v) {
  if (v < 0 || v >= static_cast<int64_t>(labels.size())) return "";
  return std::string(labels[static_cast<size_t>(v)]);
}

bool EqualLower(std::string_view label, std::string_view text) {
  if (label.size() != text.size()) return false;
  for (size_t i = 0; i < label.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(label[i])) != static_cast<unsigned char>(text[i])) {
      return false;
    }
  }
  return true;
}

// Sets *v to the index of text among labels, spelled as they are or in all
// lower case; -1 and an error when it is none.
base::Error SetLabel(std::span<const std::string_view> labels, std::string_view text,
                     std::string_view enumName, int64_t* v) {
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == text || EqualLower(labels[i], text)) {
      *v = static_cast<int64_t>(i);
      return base::Error();
    }
  }
  *v = -1;
  return base::Errorf("unknown label %q in yom.%s", text, enumName);
}

base::Error ReadLabel(ydl::Decoder& dec, std::span<const std::string_view> labels,
                      std::string_view enumName, int64_t* v) {
  base::Result<std::string> s = dec.ReadValueString();
  if (!s.ok()) return s.error();
  return SetLabel(labels, *s, enumName, v);
}

}  // namespace

std::string ControlKind::String() const { return LabelOf(kControlKindLabels, v_); }
base::Error ControlKind::Set(std::string_view label) {
  return SetLabel(kControlKindLabels, label, "ControlKind", &v_);
}
base::Error ControlKind::YDLWrite(ydl::Encoder& enc) const {
  return enc.WriteValueString(T().controlKind, String());
}
base::Error ControlKind::YDLRead(ydl::Decoder& dec) {
  return ReadLabel(dec, kControlKindLabels, "ControlKind", &v_);
}

std::string DumpKind::String() const { return LabelOf(kDumpKindLabels, v_); }
base::Error DumpKind::Set(std::string_view label) {
  return SetLabel(kDumpKindLabels, label, "DumpKind", &v_);
}
base::Error DumpKind::YDLWrite(ydl::Encoder& enc) const {
  return enc.WriteValueString(T().dumpKind, String());
}
base::Error DumpKind::YDLRead(ydl::Decoder& dec) {
  return ReadLabel(dec, kDumpKindLabels, "DumpKind", &v_);
}

std::string_view Primitive::Name() const { return kPrimitiveNames[v_.index()]; }

bool Primitive::YDLIsZero() const {
  const auto* b = std::get_if<PrimitivePBool>(&v_);
  return b != nullptr && !b->Value;
}

base::Error Primitive::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(T().primitive)) return err;
  const std::string_view name = Name();
  base::Error err = std::visit(
      [&](const auto& p) -> base::Error {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PrimitivePBool>) {
          return enc.NextFieldValueBool(name, ydl::BoolType(), p.Value);
        } else if constexpr (std::is_same_v<P, PrimitivePByte>) {
          return enc.NextFieldValueUint(name, ydl::ByteType(), p.Value);
        } else if constexpr (std::is_same_v<P, PrimitivePUint>) {
          return enc.NextFieldValueUint(name, ydl::Uint64Type(), p.Value);
        } else if constexpr (std::is_same_v<P, PrimitivePInt>) {
          return enc.NextFieldValueInt(name, ydl::Int64Type(), p.Value);
        } else if constexpr (std::is_same_v<P, PrimitivePFloat>) {
          return enc.NextFieldValueFloat(name, ydl::Float64Type(), p.Value);
        } else if constexpr (std::is_same_v<P, PrimitivePString>) {
          return enc.NextFieldValueString(name, ydl::StringType(), p.Value);
        } else {
          return enc.NextFieldValueString(name, T().controlKind, p.Value.String());
        }
      },
      v_);
  if (err) return err;
  if (auto ferr = enc.NextField("")) return ferr;
  return enc.FinishValue();
}

base::Error Primitive::YDLRead(ydl::Decoder& dec) {
  v_ = Variant();
  if (auto err = dec.StartValue(T().primitive)) return err;
  base::Result<std::string> name = dec.NextField();
  if (!name.ok()) return name.error();
  if (name->empty()) {
    return base::Errorf("missing field in union %s, from %v", "*yom.Primitive", dec.Type());
  }
  base::Error err;
  if (*name == "PBool") {
    base::Result<bool> v = dec.ReadValueBool();
    if (v.ok()) v_ = PrimitivePBool{*v};
    err = v.error();
  } else if (*name == "PByte") {
    base::Result<uint64_t> v = dec.ReadValueUint(8);
    if (v.ok()) v_ = PrimitivePByte{static_cast<uint8_t>(*v)};
    err = v.error();
  } else if (*name == "PUint") {
    base::Result<uint64_t> v = dec.ReadValueUint(64);
    if (v.ok()) v_ = PrimitivePUint{*v};
    err = v.error();
  } else if (*name == "PInt") {
    base::Result<int64_t> v = dec.ReadValueInt(64);
    if (v.ok()) v_ = PrimitivePInt{*v};
    err = v.error();
  } else if (*name == "PFloat") {
    base::Result<double> v = dec.ReadValueFloat(64);
    if (v.ok()) v_ = PrimitivePFloat{*v};
    err = v.error();
  } else if (*name == "PString") {
    base::Result<std::string> v = dec.ReadValueString();
    if (v.ok()) v_ = PrimitivePString{std::move(*v)};
    err = v.error();
  } else if (*name == "PControl") {
    base::Result<std::string> v = dec.ReadValueString();
    ControlKind c;
    err = v.ok() ? c.Set(*v) : v.error();
    if (!err) v_ = PrimitivePControl{c};
  } else {
    return base::Errorf("field %q not in union %s, from %v", *name, "*yom.Primitive", dec.Type());
  }
  if (err) return err;
  base::Result<std::string> extra = dec.NextField();
  if (!extra.ok()) return extra.error();
  if (!extra->empty()) {
    return base::Errorf("extra field %q in union %s, from %v", *extra, "*yom.Primitive",
                        dec.Type());
  }
  return dec.FinishValue();
}

std::string DumpAtom::String() const {
  std::string line = base::Sprintf("%-20x %-15v ", Bytes, Kind.String());
  line += std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PrimitivePString>) {
          return base::Sprintf("%20q", p.Value);
        } else if constexpr (std::is_same_v<P, PrimitivePControl>) {
          return base::Sprintf("%20v", p.Value.String());
        } else {
          return base::Sprintf("%20v", p.Value);
        }
      },
      Data.value());
  if (!Debug.empty()) line += base::Sprintf(" [%s]", Debug);
  return line;
}

bool DumpAtom::YDLIsZero() const {
  return Kind.YDLIsZero() && Bytes.empty() && Data.YDLIsZero() && Debug.empty();
}

base::Error DumpAtom::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(T().dumpAtom)) return err;
  if (!Kind.YDLIsZero()) {
    if (auto err = enc.NextFieldValueString("Kind", T().dumpKind, Kind.String())) return err;
  }
  if (!Bytes.empty()) {
    if (auto err = enc.NextFieldValueBytes("Bytes", ydl::ByteListType(), Bytes)) return err;
  }
  if (!Data.YDLIsZero()) {
    if (auto err = enc.NextField("Data")) return err;
    if (auto err = Data.YDLWrite(enc)) return err;
  }
  if (!Debug.empty()) {
    if (auto err = enc.NextFieldValueString("Debug", ydl::StringType(), Debug)) return err;
  }
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

base::Error DumpAtom::YDLRead(ydl::Decoder& dec) {
  *this = DumpAtom();
  if (auto err = dec.StartValue(T().dumpAtom)) return err;
  for (;;) {
    base::Result<std::string> name = dec.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) break;
    base::Error err;
    if (*name == "Kind") {
      err = Kind.YDLRead(dec);
    } else if (*name == "Bytes") {
      err = dec.ReadValueBytes(-1, &Bytes);
    } else if (*name == "Data") {
      err = Data.YDLRead(dec);
    } else if (*name == "Debug") {
      base::Result<std::string> s = dec.ReadValueString();
      if (s.ok()) Debug = std::move(*s);
      err = s.error();
    } else {
      err = dec.SkipValue();
    }
    if (err) return err;
  }
  return dec.FinishValue();
}

const ydl::Type* ControlKindType() { return T().controlKind; }
const ydl::Type* DumpKindType() { return T().dumpKind; }
const ydl::Type* PrimitiveType() { return T().primitive; }
const ydl::Type* DumpAtomType() { return T().dumpAtom; }

}  // namespace y42::yom
