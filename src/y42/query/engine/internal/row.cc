#include "y42/query/engine/internal/row.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "y42/ydl/number_rule.h"
#include "y42/yom/binary_util.h"

namespace y42::query::engine::internal {

namespace qp = query_parser;
using ydl::Kind;

namespace {

using Ptr = const uint8_t*;

// Values nested deeper than this go to the decoder (its own limit is far
// beyond): the walk below recurses once per level.
constexpr int kMaxLazyDepth = 64;

// yom::binaryGetUint with its one-byte case in line.
inline Ptr GetUint(Ptr p, Ptr e, uint64_t* v) {
  if (p != e && *p <= 0x7F) {
    *v = *p;
    return p + 1;
  }
  return yom::binaryGetUint(p, e, v);
}

// Past a number as yom::binaryGetUint reads it, without its value.
inline Ptr SkipUint(Ptr p, Ptr e) {
  if (p == e) return nullptr;
  const uint8_t first = *p;
  if (first <= 0x7F) return p + 1;
  if (first < 0xF8) return nullptr;
  const size_t n = 0x100 - size_t{first};
  return static_cast<size_t>(e - p) < n + 1 ? nullptr : p + 1 + n;
}

// A length or entry count.
Ptr GetLen(Ptr p, Ptr e, uint64_t* n) {
  p = GetUint(p, e, n);
  if (p == nullptr || *n > static_cast<uint64_t>(yom::kMaxBinaryMsgLen)) return nullptr;
  return p;
}

bool UintFits(uint64_t x, Kind k) {
  switch (k) {
    case Kind::kByte:
      return x <= 0xFF;
    case Kind::kUint16:
      return x <= 0xFFFF;
    case Kind::kUint32:
      return x <= 0xFFFFFFFF;
    default:
      return true;
  }
}

bool IntFits(int64_t x, Kind k) {
  switch (k) {
    case Kind::kInt8:
      return x >= INT8_MIN && x <= INT8_MAX;
    case Kind::kInt16:
      return x >= INT16_MIN && x <= INT16_MAX;
    case Kind::kInt32:
      return x >= INT32_MIN && x <= INT32_MAX;
    default:
      return true;
  }
}

Ptr Walk(const ydl::Type* t, Ptr p, Ptr e, int depth);

// Walk, with the scalars that rows hold most read here without a call.
inline Ptr WalkValue(const ydl::Type* t, Ptr p, Ptr e, int depth) {
  if (depth <= kMaxLazyDepth) {
    uint64_t x = 0;
    switch (t->Kind()) {
      case Kind::kBool:
        return p != e && *p <= 0x7F ? p + 1 : nullptr;
      case Kind::kUint64:
      case Kind::kInt64:
      case Kind::kFloat64:
        return SkipUint(p, e);
      case Kind::kString:
        p = GetLen(p, e, &x);
        return p != nullptr && static_cast<uint64_t>(e - p) >= x ? p + x : nullptr;
      default:
        break;
    }
  }
  return Walk(t, p, e, depth);
}

// The end of the value of type t at p, having checked that the decoder reads
// it as it stands: nullptr for anything it could refuse, or read otherwise
// than this reader (fields out of order, a byte beyond 0xFF...).
Ptr Walk(const ydl::Type* t, Ptr p, Ptr e, int depth) {
  if (depth > kMaxLazyDepth) return nullptr;
  const Kind kind = t->Kind();
  if ((kind == Kind::kList || kind == Kind::kArray) && t->IsBytes()) {
    uint64_t n;
    p = GetLen(p, e, &n);
    if (p == nullptr) return nullptr;
    if (t->Kind() == Kind::kArray) {
      if (n != 0) return nullptr;
      n = static_cast<uint64_t>(t->Len());
    }
    return static_cast<uint64_t>(e - p) < n ? nullptr : p + n;
  }
  uint64_t x = 0;
  switch (kind) {
    case Kind::kBool:
      return p != e && *p <= 0x7F ? p + 1 : nullptr;
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      p = GetUint(p, e, &x);
      return p != nullptr && UintFits(x, t->Kind()) ? p : nullptr;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      p = GetUint(p, e, &x);
      return p != nullptr && IntFits(yom::UnZigZag(x), t->Kind()) ? p : nullptr;
    case Kind::kFloat32: {
      p = GetUint(p, e, &x);
      if (p == nullptr) return nullptr;
      const double f = yom::FloatFromBits(x);
      return std::isinf(f) || ydl::FloatFromFloat(f, 32).has_value() ? p : nullptr;
    }
    case Kind::kFloat64:
      return GetUint(p, e, &x);
    case Kind::kString:
      p = GetLen(p, e, &x);
      return p != nullptr && static_cast<uint64_t>(e - p) >= x ? p + x : nullptr;
    case Kind::kEnum:
      p = GetUint(p, e, &x);
      return p != nullptr && x < static_cast<uint64_t>(t->NumEnumLabel()) ? p : nullptr;
    case Kind::kOptional:
      if (p == e) return nullptr;
      if (*p == yom::WireCtrlNil) return p + 1;
      return Walk(t->Elem(), p, e, depth);
    case Kind::kArray:
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap: {
      p = GetLen(p, e, &x);
      if (p == nullptr) return nullptr;
      if (t->Kind() == Kind::kArray) {
        if (x != 0) return nullptr;
        x = static_cast<uint64_t>(t->Len());
      }
      const bool keyed = t->Kind() == Kind::kSet || t->Kind() == Kind::kMap;
      const bool valued = t->Kind() != Kind::kSet;
      for (uint64_t i = 0; i < x && p != nullptr; ++i) {
        if (keyed) p = WalkValue(t->Key(), p, e, depth + 1);
        if (valued && p != nullptr) p = WalkValue(t->Elem(), p, e, depth + 1);
      }
      return p;
    }
    case Kind::kStruct: {
      const std::span<const ydl::Field> fields = t->Fields();
      uint64_t next = 0;  // fields come in ascending order, each once
      for (;;) {
        if (p == e) return nullptr;
        if (*p == yom::WireCtrlEnd) return p + 1;
        p = GetUint(p, e, &x);
        if (p == nullptr || x >= fields.size() || x < next) return nullptr;
        next = x + 1;
        p = WalkValue(fields[x].Type, p, e, depth + 1);
        if (p == nullptr) return nullptr;
      }
    }
    case Kind::kUnion: {
      const std::span<const ydl::Field> fields = t->Fields();
      p = GetUint(p, e, &x);
      if (p == nullptr || x >= fields.size()) return nullptr;
      return Walk(fields[x].Type, p, e, depth + 1);
    }
    default:
      // Any and type objects refer to the row's tables: the decoder reads them.
      return nullptr;
  }
}

// How WalkNotingFields steps over a field of a kind that rows hold most, in
// line; anything else goes to WalkValue.
enum FieldStep : uint8_t { kStepBool, kStepNumber, kStepString, kStepOther };

FieldStep StepOf(const ydl::Type* t) {
  switch (t->Kind()) {
    case Kind::kBool:
      return kStepBool;
    case Kind::kUint64:
    case Kind::kInt64:
    case Kind::kFloat64:
      return kStepNumber;
    case Kind::kString:
      return kStepString;
    default:
      return kStepOther;
  }
}

// Walk of a struct value of type t at depth 0, of at most Row::kNotedFields
// fields, starting at b, each field stepped over as steps[i] says: notes
// the offset from b where each field's value starts in pos[i] (unset: not
// written).
Ptr WalkNotingFields(const ydl::Type* t, const uint8_t* steps, Ptr b, Ptr e, uint32_t* pos,
                     uint32_t unset) {
  const std::span<const ydl::Field> fields = t->Fields();
  const uint64_t n = fields.size();
  std::fill_n(pos, n, unset);
  uint64_t next = 0, x = 0;  // fields come in ascending order, each once
  for (Ptr p = b;;) {
    if (p == e) return nullptr;
    if (*p == yom::WireCtrlEnd) return p + 1;
    p = GetUint(p, e, &x);
    if (p == nullptr || x >= n || x < next) return nullptr;
    next = x + 1;
    pos[x] = static_cast<uint32_t>(p - b);
    // As WalkValue at depth 1.
    switch (steps[x]) {
      case kStepBool:
        if (p == e || *p > 0x7F) return nullptr;
        ++p;
        break;
      case kStepNumber:
        p = SkipUint(p, e);
        break;
      case kStepString: {
        uint64_t len = 0;
        p = GetLen(p, e, &len);
        if (p == nullptr || static_cast<uint64_t>(e - p) < len) return nullptr;
        p += len;
        break;
      }
      default:
        p = WalkValue(fields[x].Type, p, e, 1);
        break;
    }
    if (p == nullptr) return nullptr;
  }
}

// Whether values of t may be read lazily: no any and no type object in it.
bool LazyType(const ydl::Type* t) {
  thread_local const ydl::Type* last = nullptr;
  thread_local bool lastLazy = false;
  if (t != last) {
    lastLazy = !t->ContainsKind(ydl::WalkReachable, Kind::kAny, Kind::kTypeObject);
    last = t;
  }
  return lastLazy;
}

bool IsScalarKind(Kind k) {
  return k.IsNumber() || k == Kind::kBool || k == Kind::kString || k == Kind::kEnum;
}

// The scalar of type t at p (checked by Walk), or its zero value when p is
// null (a field not written, or inside one).
void ReadScalarAt(const ydl::Type* t, Ptr p, Ptr e, Scalar* out) {
  *out = Scalar{};
  out->ValueType = t;
  uint64_t x = 0;
  switch (t->Kind()) {
    case Kind::kBool:
      out->Type = qp::OperandBool;
      out->Bool = p != nullptr && *p != 0;
      return;
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      if (p != nullptr) GetUint(p, e, &x);
      out->Type = qp::OperandInt;
      out->Uint = x;
      out->Int = static_cast<int64_t>(x);
      return;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      if (p != nullptr) GetUint(p, e, &x);
      out->Type = qp::OperandInt;
      out->Int = yom::UnZigZag(x);
      return;
    case Kind::kFloat32:
    case Kind::kFloat64:
      out->Type = qp::OperandFloat;
      if (p != nullptr) {
        GetUint(p, e, &x);
        out->Float = yom::FloatFromBits(x);
      }
      return;
    case Kind::kString:
      out->Type = qp::OperandString;
      if (p != nullptr) {
        p = GetUint(p, e, &x);
        out->Str = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(x));
      }
      return;
    case Kind::kEnum:
      if (p != nullptr) GetUint(p, e, &x);
      out->Type = qp::OperandString;
      out->Uint = x;
      out->Str = t->EnumLabel(static_cast<int64_t>(x));
      return;
    default:
      return;
  }
}

}  // namespace

void Row::Reset(const std::string* k, const yom::RawBytes* raw, bool decodeOnly) {
  k_ = k;
  raw_ = raw;
  type_ = raw != nullptr ? raw->Type : nullptr;
  data_ = raw != nullptr ? std::string_view(raw->Data) : std::string_view();
  hasValue_ = raw != nullptr;
  // own_ is left empty unless a value was decoded into it.
  if (decoded_) own_ = ydl::Value();
  decoded_ = false;
  readable_ = decodeOnly || raw == nullptr ? kNotReadable : kUnchecked;
  decodeOnly_ = decodeOnly;
  notedType_ = nullptr;
}

bool Row::ResetPlain(const std::string* k, const ydl::Type* t, std::string_view data) {
  k_ = k;
  raw_ = nullptr;
  type_ = t;
  data_ = data;
  hasValue_ = true;
  if (decoded_) own_ = ydl::Value();
  decoded_ = false;
  readable_ = kUnchecked;
  decodeOnly_ = false;
  notedType_ = nullptr;
  // The strict walk takes nothing that the decoder's capture of raw bytes
  // refuses: it asks more of every kind (fields in order, numbers in their
  // width, shallower nesting), so bytes it takes are what Decode captures.
  if (Readable()) return true;
  hasValue_ = false;  // no value: the caller decodes
  return false;
}

const ydl::Value& Row::Value() {
  if (decoded_) return own_;
  const yom::RawBytes* raw = raw_;
  if (raw == nullptr && hasValue_) {
    // A value given by its bytes: made raw again for the decoder.
    plainRaw_.Version = yom::Version81;
    plainRaw_.Type = type_;
    plainRaw_.RefTypes.clear();
    plainRaw_.AnyLengths.clear();
    plainRaw_.Data.assign(data_);
    raw = &plainRaw_;
  }
  // A value that does not decode stands as the nil value, so that the row
  // compares false.
  if (raw == nullptr || raw->ToValue(&own_) || !own_.IsValid()) {
    own_ = ydl::ZeroValue(ydl::AnyType());
  }
  decoded_ = true;
  return own_;
}

bool Row::Readable() {
  if (readable_ == kUnchecked) {
    // A value given by ResetPlain is Version81 with no tables.
    bool ok = type_ != nullptr && LazyType(type_) &&
              (raw_ == nullptr || (raw_->Version == yom::Version81 && raw_->RefTypes.empty() &&
                                   raw_->AnyLengths.empty()));
    if (ok) {
      Ptr b = reinterpret_cast<Ptr>(data_.data());
      Ptr e = b + data_.size();
      // A present optional holds its value with nothing before it.
      const ydl::Type* t = type_;
      if (t->Kind() == Kind::kOptional && b != e && *b != yom::WireCtrlNil) t = t->Elem();
      if (t->Kind() == Kind::kStruct && t->Fields().size() <= kNotedFields &&
          data_.size() < kNotWritten) {
        if (t != stepsType_) {
          // Worked out once per struct type: rows of a statement share one.
          const std::span<const ydl::Field> fields = t->Fields();
          for (size_t i = 0; i < fields.size(); ++i) steps_[i] = StepOf(fields[i].Type);
          stepsType_ = t;
        }
        ok = WalkNotingFields(t, steps_, b, e, noted_, kNotWritten) == e;
        if (ok) notedType_ = t;
      } else {
        ok = Walk(type_, b, e, 0) == e;
      }
    }
    readable_ = ok ? kReadable : kNotReadable;
  }
  return readable_ == kReadable;
}

// Every row of a statement asks the same of the same type: the answers are
// kept, and checked against the field's name before being used. A
// statement's paths are fewer than the entries, so that none evicts another.
int64_t Row::FieldIndex(const ydl::Type* t, const std::string& name) {
  FieldMemo* c = nullptr;
  for (FieldMemo& x : fieldMemo_) {
    if (x.name == &name && x.type == t) {
      c = &x;
      break;
    }
  }
  if (c != nullptr && static_cast<size_t>(c->index) < t->Fields().size() &&
      t->Fields()[c->index].Name == name) {
    return c->index;
  }
  const int64_t index = t->FieldByName(name).second;
  if (index >= 0) {
    if (c == nullptr) c = &fieldMemo_[fieldVictim_++ % kFieldMemos];
    *c = FieldMemo{t, &name, index};
  }
  return index;
}

Row::ReadResult Row::ReadScalar(const qp::Field& f, Scalar* out) {
  if (decodeOnly_) return kDecode;
  if (f.Segments.empty()) return kNil;
  const std::string& first = f.Segments[0].Value;
  if (first.size() == 1 && first[0] == 'k') {
    *out = Scalar{};
    out->Type = qp::OperandString;
    out->ValueType = ydl::StringType();
    out->Str = *k_;
    return kScalar;
  }
  // Only v leads into the value; keys are resolved on the decoded value.
  if (first.size() != 1 || first[0] != 'v') return kNil;
  for (const qp::Segment& seg : f.Segments) {
    if (!seg.Keys.empty()) return kDecode;
  }
  if (!hasValue_) return kNil;
  if (!Readable()) return kDecode;
  if (f.Segments.size() == 2 && notedType_ != nullptr) {
    // A field of the value itself (a present optional looked through), its
    // place noted by the walk: what the loop below finds, without it.
    const int64_t want = FieldIndex(notedType_, f.Segments[1].Value);
    if (want < 0) return kNil;
    const ydl::Type* ft = notedType_->Fields()[want].Type;
    if (!IsScalarKind(ft->Kind())) return kDecode;
    Ptr b = reinterpret_cast<Ptr>(data_.data());
    ReadScalarAt(ft, noted_[want] == kNotWritten ? nullptr : b + noted_[want], b + data_.size(),
                 out);
    return kScalar;
  }
  const ydl::Type* t = type_;
  Ptr e = reinterpret_cast<Ptr>(data_.data()) + data_.size();
  // Null once the path is inside a field that was not written: a zero value.
  Ptr p = reinterpret_cast<Ptr>(data_.data());
  for (size_t i = 0;; ++i) {
    const bool last = i + 1 == f.Segments.size();
    // Optionals on the way are looked through, v itself too; the value of a
    // later last segment is not.
    if (t->Kind() == Kind::kOptional && (i == 0 || !last)) {
      if (p == nullptr || *p == yom::WireCtrlNil) return kNil;
      t = t->Elem();
    }
    if (last) break;
    const std::string& name = f.Segments[i + 1].Value;
    if (t->Kind() == Kind::kStruct) {
      const int64_t want = FieldIndex(t, name);
      if (want < 0) return kNil;
      if (i == 0 && t == notedType_) {
        // The value itself: its fields were noted by the walk.
        p = noted_[want] == kNotWritten ? nullptr : p + noted_[want];
      } else if (p != nullptr) {
        Ptr found = nullptr;
        uint64_t x = 0;
        while (*p != yom::WireCtrlEnd) {
          p = GetUint(p, e, &x);
          if (x == static_cast<uint64_t>(want)) {
            found = p;
            break;
          }
          if (x > static_cast<uint64_t>(want)) break;
          p = Walk(t->Fields()[x].Type, p, e, 0);
        }
        p = found;
      }
      t = t->Fields()[want].Type;
    } else if (t->Kind() == Kind::kUnion) {
      uint64_t x = 0;  // a zero union holds its first field
      if (p != nullptr) p = GetUint(p, e, &x);
      const ydl::Field& fld = t->Field(static_cast<int64_t>(x));
      if (fld.Name != name) return kNil;
      t = fld.Type;
    } else {
      return kNil;
    }
  }
  if (!IsScalarKind(t->Kind())) return kDecode;
  ReadScalarAt(t, p, e, out);
  return kScalar;
}

yom::RawBytes RawBytesOfScalar(const Scalar& s) {
  yom::RawBytes raw;
  SetRawBytesOfScalar(s, &raw);
  return raw;
}

void SetRawBytesOfScalar(const Scalar& s, yom::RawBytes* out) {
  yom::RawBytes& raw = *out;
  raw.Version = yom::Version81;
  raw.Type = s.ValueType;
  raw.RefTypes.clear();
  raw.AnyLengths.clear();
  uint8_t buf[yom::kMaxUintLen];
  uint64_t u = 0;
  switch (s.ValueType->Kind()) {
    case Kind::kBool:
      raw.Data.assign(1, s.Bool ? '\1' : '\0');
      return;
    case Kind::kByte:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kEnum:
      u = s.Uint;
      break;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      u = yom::ZigZag(s.Int);
      break;
    case Kind::kFloat32:
    case Kind::kFloat64:
      u = yom::FloatBits(s.Float);
      break;
    case Kind::kString: {
      Ptr end = yom::binaryPutUint(buf, s.Str.size());
      const auto n = static_cast<size_t>(end - buf);
      // Short strings, the most of those returned, in one write.
      char small[64];
      if (n + s.Str.size() <= sizeof(small)) {
        std::memcpy(small, buf, n);
        if (!s.Str.empty()) std::memcpy(small + n, s.Str.data(), s.Str.size());
        raw.Data.assign(small, n + s.Str.size());
        return;
      }
      raw.Data.reserve(n + s.Str.size());
      raw.Data.assign(reinterpret_cast<const char*>(buf), n);
      raw.Data.append(s.Str);
      return;
    }
    default:
      break;
  }
  Ptr end = yom::binaryPutUint(buf, u);
  raw.Data.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
}

}  // namespace y42::query::engine::internal
