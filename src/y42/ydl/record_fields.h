// Internal to ydl and to the engines that write and read a declared record
// whole: the table of a record's fields that record_impl.h compiles for each
// record, and the schema facts taken once per record.
//
// A record is written and read through its table: per field, its name, where
// it sits in the record and the operations of its native type. Each field
// also carries a native kind code for the common types (numbers, bool,
// string, byte list), so that an encoder or decoder that knows the record's
// wire type is its own can move those fields straight between the members
// and its buffer (ydl::Encoder::WriteRecord, ydl::Decoder::ReadRecord), and
// call the operations only for the rest:
//
//   for (size_t i = 0; i < fields.size(); ++i) {
//     const void* v = fields[i].access(const_cast<void*>(record));
//     switch (types.kinds[i]) {
//       case FieldKind::kInt64: ... *static_cast<const int64_t*>(v) ...
//       default: fields[i].ops->write(enc, i, name, v, types.fields[i]);
//     }
//   }
#ifndef Y42_YDL_RECORD_FIELDS_H_
#define Y42_YDL_RECORD_FIELDS_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class FormatState;
}

namespace y42::ydl {

class Type;
class Encoder;
class Decoder;

namespace internal {

// The native type of a field, for the types an engine handles itself: the
// member is a bool, an integer of that kind's width and signedness (kByte:
// uint8_t), a float or double, a std::string, or a ydl::Bytes. kOther: any
// other type, written and read through its operations.
enum class FieldKind : uint8_t {
  kOther,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kByte,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kBytes,
};

// What a record's operations do with a field of one native type.
struct FieldOps {
  bool (*equal)(const void* a, const void* b);  // nullptr when the type has no ==
  bool (*is_zero)(const void* p, const Type* tt);
  base::Error (*write)(Encoder& enc, int64_t index, std::string_view name, const void* p,
                       const Type* tt);
  base::Error (*read)(Decoder& dec, void* p, const Type* tt);
  void (*set_zero)(void* p);
  void (*format)(base::FormatState& f, const void* p);
  FieldKind kind = FieldKind::kOther;
};
// One field of a record: its name, its place in the record, and the
// operations of its type.
struct RecordField {
  std::string_view name;
  void* (*access)(void* record);
  const FieldOps* ops;
};
// The schema types of a record and of its fields, taken once per record.
struct RecordTypes {
  const Type* type = nullptr;
  std::vector<const Type*> fields;
  // Per field, its FieldKind when the field's schema type is the plain type
  // of that kind (a named or otherwise different type makes it kOther), so
  // that an engine may trust the code without looking at the type.
  std::vector<FieldKind> kinds;
  // The field table matches the type's fields one for one (count, order,
  // names): a field's index in the table is its index in the type. An
  // engine takes its direct path only then.
  bool direct = false;
};
const RecordTypes* NewRecordTypes(const Type* type, std::span<const RecordField> fields);

// The operations of every record (record.cc), over its field table: the
// per-field loops that the defaults of ydl::Encoder::WriteRecord and
// ydl::Decoder::ReadRecord run, and an engine falls back on.
base::Error WriteRecordFields(Encoder& enc, const void* r, std::span<const RecordField> fields,
                              const RecordTypes& types);
// Reads into a record already set to its schema zero.
base::Error ReadRecordFields(Decoder& dec, void* r, std::span<const RecordField> fields,
                             const RecordTypes& types);

}  // namespace internal
}  // namespace y42::ydl

#endif  // Y42_YDL_RECORD_FIELDS_H_
