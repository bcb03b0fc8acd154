/*
 * Runs records and enums from tables: a span of RecordField gives access to each member and the
 * operations on it, and a RecordTypes holds the matching schema types. NewRecordTypes builds the
 * second table from the first, and the loops for zeroing, comparing, writing, reading and
 * formatting walk the fields by index. Encoder::WriteRecord and Decoder::ReadRecord use these
 * loops as their defaults. The tables have to agree in order, because position i in one is taken
 * as position i in the other. Enum labels are likewise found by position.
 */
#include "y42/ydl/record.h"

#include <cctype>
#include <string>

#include "base/fmt.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type.h"

namespace y42::ydl::internal {

// An index outside the labels gives an empty string rather than an error.
std::string EnumLabel(std::span<const std::string_view> labels, int64_t index) {
  if (index < 0 || index >= static_cast<int64_t>(labels.size())) return std::string();
  return std::string(labels[static_cast<size_t>(index)]);
}

// Returns the first match, or -1. With labels Red, Green, Blue, both "Blue" and "blue" give 2,
// while "BLUE" gives -1, since only the stored label is lowered.
int64_t EnumIndex(std::span<const std::string_view> labels, std::string_view label) {
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string_view l = labels[i];
    if (l == label) return static_cast<int64_t>(i);
    // The label in all lower case is accepted too.
    if (l.size() == label.size()) {
      bool lower = true;
      for (size_t j = 0; j < l.size() && lower; ++j) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        lower = label[j] == static_cast<char>(std::tolower(static_cast<unsigned char>(l[j])));
      }
      if (lower) return static_cast<int64_t>(i);
    }
  }
  return -1;
}

base::Error UnknownLabel(std::string_view label, std::string_view enum_name) {
  return base::Errorf("unknown label %q in %s", label, enum_name);
}

namespace {

// Whether a field of native kind k may be moved as that kind into or out of
// a value of schema type t.
bool KindFits(FieldKind k, const Type* t) {
  // Widths have to match exactly: an int32 field doesn't fit an int64 schema type. kBytes fits a
  // list of bytes but not a byte array.
  switch (k) {
    case FieldKind::kBool:
      return t->Kind() == Kind::kBool;
    case FieldKind::kInt8:
      return t->Kind() == Kind::kInt8;
    case FieldKind::kInt16:
      return t->Kind() == Kind::kInt16;
    case FieldKind::kInt32:
      return t->Kind() == Kind::kInt32;
    case FieldKind::kInt64:
      return t->Kind() == Kind::kInt64;
    case FieldKind::kByte:
      return t->Kind() == Kind::kByte;
    case FieldKind::kUint16:
      return t->Kind() == Kind::kUint16;
    case FieldKind::kUint32:
      return t->Kind() == Kind::kUint32;
    case FieldKind::kUint64:
      return t->Kind() == Kind::kUint64;
    case FieldKind::kFloat32:
      return t->Kind() == Kind::kFloat32;
    case FieldKind::kFloat64:
      return t->Kind() == Kind::kFloat64;
    case FieldKind::kString:
      return t->Kind() == Kind::kString;
    case FieldKind::kBytes:
      return t->Kind() == Kind::kList && t->Elem()->Kind() == Kind::kByte;
    case FieldKind::kOther:
      return false;
  }
  return false;
}

}  // namespace

// Precomputes what the loops need per record type. The result is allocated with new and handed to
// the caller.
const RecordTypes* NewRecordTypes(const Type* type, std::span<const RecordField> fields) {
  auto* t = new RecordTypes();
  t->type = type;
  const auto n = static_cast<size_t>(type->NumField());
  t->fields.resize(n);
  for (size_t i = 0; i < n; ++i) t->fields[i] = type->Field(static_cast<int64_t>(i)).Type;
  // The record is direct when the native fields equal the schema's in number, names and order.
  // Otherwise the kinds below stay kOther, so no field is marked for a move by kind.
  t->direct = fields.size() == n;
  for (size_t i = 0; t->direct && i < n; ++i) {
    t->direct = fields[i].name == type->Field(static_cast<int64_t>(i)).Name;
  }
  t->kinds.assign(n, FieldKind::kOther);
  if (t->direct) {
    for (size_t i = 0; i < n; ++i) {
      if (KindFits(fields[i].ops->kind, t->fields[i])) t->kinds[i] = fields[i].ops->kind;
    }
  }
  return t;
}

namespace {

// access takes a mutable pointer, so const is cast away for the call and put back on the result.
const void* FieldOf(const void* r, const RecordField& f) { return f.access(const_cast<void*>(r)); }

}  // namespace

void SetRecordZero(void* r, std::span<const RecordField> fields) {
  for (const RecordField& f : fields) f.ops->set_zero(f.access(r));
}

// Also true for a record without fields.
bool RecordFieldsAreZero(const void* r, std::span<const RecordField> fields,
                         const RecordTypes& types) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].ops->is_zero(FieldOf(r, fields[i]), types.fields[i])) return false;
  }
  return true;
}

base::Error WriteRecordFields(Encoder& enc, const void* r, std::span<const RecordField> fields,
                              const RecordTypes& types) {
  if (auto err = enc.StartValue(types.type)) return err;
  // The names handed on are the type's own strings, which an encoder that
  // goes by the index may recognise by their address.
  const std::span<const Field> typeFields = types.type->Fields();
  // The index handed to write is the field's position in the record, so skipped zero fields leave
  // gaps in the numbers.
  for (size_t i = 0; i < fields.size(); ++i) {
    const RecordField& f = fields[i];
    const void* v = FieldOf(r, f);
    // A zero field is not written.
    if (f.ops->is_zero(v, types.fields[i])) continue;
    const std::string_view name = i < typeFields.size() ? typeFields[i].Name : f.name;
    if (auto err = f.ops->write(enc, static_cast<int64_t>(i), name, v, types.fields[i])) {
      return err;
    }
  }
  // The empty name marks the end of the fields and has to come before FinishValue.
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

// Fields may arrive in any order. Those that don't arrive keep their present content, as nothing
// is zeroed here.
base::Error ReadRecordFields(Decoder& dec, void* r, std::span<const RecordField> fields,
                             const RecordTypes& types) {
  if (auto err = dec.StartValue(types.type)) return err;
  for (;;) {
    base::Result<int64_t> i = dec.NextFieldIndex(types.type);
    if (!i.ok()) return i.error();
    // Tested ahead of the range check, so the end mark isn't taken for an unknown field to skip.
    if (*i == kFieldsDone) return dec.FinishValue();
    if (*i < 0 || static_cast<size_t>(*i) >= fields.size()) {
      if (auto err = dec.SkipValue()) return err;
      continue;
    }
    const auto k = static_cast<size_t>(*i);
    if (auto err = fields[k].ops->read(dec, fields[k].access(r), types.fields[k])) return err;
  }
}

}  // namespace y42::ydl::internal

namespace y42::ydl {

// The hooks' defaults are the loops above.
base::Error Encoder::WriteRecord(const void* record, std::span<const internal::RecordField> fields,
                                 const internal::RecordTypes& types) {
  return internal::WriteRecordFields(*this, record, fields, types);
}

base::Error Decoder::ReadRecord(void* record, std::span<const internal::RecordField> fields,
                                const internal::RecordTypes& types) {
  return internal::ReadRecordFields(*this, record, fields, types);
}

}  // namespace y42::ydl

namespace y42::ydl::internal {

// Empty fields still get their separator: a widget with Id 7 and an empty Label starts "{7  [",
// with two spaces. With the plus flag it starts "{Id:7 Label: ".
void FormatRecordFields(base::FormatState& f, const void* r, std::span<const RecordField> fields) {
  f.Write("{");
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) f.Write(" ");
    if (f.plus()) {
      f.Write(fields[i].name);
      f.Write(":");
    }
    fields[i].ops->format(f, FieldOf(r, fields[i]));
  }
  f.Write("}");
}

#define YDL_INTERNAL_DEFINE_FIELD_OPS(F) YDL_INTERNAL_FIELD_OPS(, F)
YDL_INTERNAL_COMMON_TYPES(YDL_INTERNAL_DEFINE_FIELD_OPS)
#undef YDL_INTERNAL_DEFINE_FIELD_OPS

bool RecordFieldsEqual(const void* a, const void* b, std::span<const RecordField> fields) {
  // Stops at the first field that differs.
  for (const RecordField& field : fields) {
    if (!field.ops->equal(FieldOf(a, field), FieldOf(b, field))) return false;
  }
  return true;
}

}  // namespace y42::ydl::internal
