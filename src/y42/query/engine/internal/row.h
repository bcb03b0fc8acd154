// One row as evaluation reads it: its key and its raw value, with the value
// read lazily. A path of names below v that ends on a scalar (bool, number,
// string, enum) is read straight from the value's bytes; anything else
// (keys in the path, a whole struct, list or optional, a value that holds an
// any or a type object) decodes the whole value, once per row, and resolves
// on the dynamic value. The two give the same results: the bytes are read
// only when one strict walk of the whole value finds nothing that the
// decoder could refuse or read otherwise (numbers beyond their width, enum
// labels out of range, struct fields out of order, bytes left over...);
// otherwise the row goes to the decoder, which decides.
//
//   Row row;
//   row.Reset(&key, &raw);                  // views; both must outlive the row's use
//   Scalar s;
//   switch (row.ReadScalar(field, &s)) {
//     case Row::kScalar: ...                // s, read from the bytes
//     case Row::kNil: ...                   // the path leads nowhere
//     case Row::kDecode: row.Value() ...    // resolve on the decoded value
//   }
//
// The strict walk of a struct value notes where each of its fields starts,
// so that a path into it reads its field without walking the value again.
// A value still in its stored encoding is read in place (ResetPlain) when
// the walk takes it, and copied only when the row is kept.
//
// A row is used by one thread at a time.
#ifndef Y42_QUERY_ENGINE_INTERNAL_ROW_H_
#define Y42_QUERY_ENGINE_INTERNAL_ROW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/ydl/value.h"
#include "y42/yom/raw_bytes.h"

namespace y42::query::engine::internal {

// A scalar read from a row, in the operand type the value converts to
// (unsigned numbers become signed ones, enums their labels).
struct Scalar {
  query_parser::OperandType Type = query_parser::OperandNil;
  const ydl::Type* ValueType = nullptr;  // the value's own type (string for the key)
  bool Bool = false;
  int64_t Int = 0;
  uint64_t Uint = 0;  // an unsigned value, or an enum's index
  double Float = 0;
  std::string_view Str;  // views the row's bytes, the key or the enum's type
};

class Row {
 public:
  enum ReadResult { kScalar, kNil, kDecode };

  Row() = default;
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // The row (k, raw); raw may be null for a row known by its key only, whose
  // value is the nil value. With decodeOnly every path, the key's too, goes
  // to the dynamic value, and comparisons make operands of every side.
  void Reset(const std::string* k, const yom::RawBytes* raw, bool decodeOnly = false);

  // The row (k, v) whose value v of type t is given by its value bytes
  // alone, a view of a Version81 value with no tables (as
  // yom::internal::PeekPlainValue finds it): true when its bytes pass the
  // strict walk, so that they decode to exactly the raw bytes
  // {Version81, t, data}; false otherwise, the row then unusable until the
  // next Reset (the caller decodes the value itself, for its exact error).
  bool ResetPlain(const std::string* k, const ydl::Type* t, std::string_view data);

  // The value of a row given by ResetPlain into *raw, whole.
  void CopyPlainTo(yom::RawBytes* raw) const {
    raw->Version = yom::Version81;
    raw->Type = type_;
    raw->RefTypes.clear();
    raw->AnyLengths.clear();
    raw->Data.assign(data_);
  }

  // The same row, its key and value copied to k and raw: what was read of
  // it holds, as the bytes are the same.
  void Rebind(const std::string* k, const yom::RawBytes* raw) {
    k_ = k;
    raw_ = raw;
    data_ = raw->Data;
  }

  const std::string& Key() const { return *k_; }
  // Whether every path goes to the decoder (the reference the lazy reading
  // is tested against).
  bool DecodeOnly() const { return decodeOnly_; }
  // The whole value, decoded at the first call; the nil value when there is
  // none or it does not decode.
  const ydl::Value& Value();

  // The value the field path leads to, when the bytes tell it alone.
  ReadResult ReadScalar(const query_parser::Field& f, Scalar* out);

 private:
  // Structs of up to this many fields have their field positions noted.
  static constexpr size_t kNotedFields = 32;

  // Whether the bytes may be read lazily (checked at the first call).
  bool Readable();
  // The index of the field named name in the struct t, or -1.
  int64_t FieldIndex(const ydl::Type* t, const std::string& name);

  const std::string* k_ = nullptr;
  // The value, when hasValue_: raw_ is null for a value given by
  // ResetPlain; type_ and data_ are the value's type and bytes either way.
  bool hasValue_ = false;
  const yom::RawBytes* raw_ = nullptr;
  const ydl::Type* type_ = nullptr;
  std::string_view data_;
  // The raw bytes of a value given by ResetPlain, made when it is decoded.
  yom::RawBytes plainRaw_;
  bool decoded_ = false;  // own_ holds the decoded value
  ydl::Value own_;
  enum { kUnchecked, kReadable, kNotReadable } readable_ = kNotReadable;
  bool decodeOnly_ = false;
  // Once readable: when the value is a struct (or a present optional of
  // one) of up to kNotedFields fields, that struct type, and the offset in
  // raw_->Data where each field's value starts (kNotWritten: none); else
  // null. Offsets, not pointers, so that they hold across Rebind.
  static constexpr uint32_t kNotWritten = UINT32_MAX;
  const ydl::Type* notedType_ = nullptr;
  uint32_t noted_[kNotedFields];
  // How the walk steps over each field of the struct type stepsType_, kept
  // across rows.
  const ydl::Type* stepsType_ = nullptr;
  uint8_t steps_[kNotedFields];
  // The last field indexes found, kept across rows: every row of a
  // statement asks the same of the same type. Each is checked against the
  // field's name before it is used.
  struct FieldMemo {
    const ydl::Type* type = nullptr;
    const std::string* name = nullptr;
    int64_t index = -1;
  };
  static constexpr size_t kFieldMemos = 16;
  FieldMemo fieldMemo_[kFieldMemos];
  size_t fieldVictim_ = 0;
};

// The raw form of a scalar read from a row, as the encoder writes a value of
// its type.
yom::RawBytes RawBytesOfScalar(const Scalar& s);
// The same, written into *raw (which it overwrites whole).
void SetRawBytesOfScalar(const Scalar& s, yom::RawBytes* raw);

}  // namespace y42::query::engine::internal

#endif  // Y42_QUERY_ENGINE_INTERNAL_ROW_H_
