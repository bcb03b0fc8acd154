// Fuzzes the YOM decoders: arbitrary bytes, and valid streams of values made
// from the input and then mutated by it, read as a stream, one-shot, as raw
// bytes and as type messages. Whatever decodes must encode again and decode
// to an equal value.
//
// The first input byte chooses the mode: even, the rest is a stream as it
// stands; odd, the rest drives a value generator whose stream is then
// changed at positions the input names.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/init.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"
#include "y42/yom/type_decoder.h"

namespace {

namespace ydl = ::y42::ydl;
namespace yom = ::y42::yom;

// Reads choices from the input; zeros once it runs out.
class Choices {
 public:
  explicit Choices(std::string_view in) : in_(in) {}
  int Next(int n) {
    if (pos_ >= in_.size()) return 0;
    return static_cast<uint8_t>(in_[pos_++]) % n;
  }
  std::string_view Rest() const { return in_.substr(pos_ < in_.size() ? pos_ : in_.size()); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

const ydl::Type* MakeType(Choices& c, int depth) {
  static const ydl::Type* named = ydl::NamedType(
      "yx/fuzz.N", ydl::StructType({{"A", ydl::Int32Type()}, {"B", ydl::AnyType()}}));
  static const ydl::Type* scalars[] = {
      ydl::BoolType(),
      ydl::ByteType(),
      ydl::Uint16Type(),
      ydl::Uint64Type(),
      ydl::Int8Type(),
      ydl::Int64Type(),
      ydl::Float32Type(),
      ydl::Float64Type(),
      ydl::StringType(),
      ydl::TypeObjectType(),
      ydl::ByteListType(),
      ydl::AnyType(),
      ydl::NamedType("yx/fuzz.E", ydl::EnumType({"A", "B"})),
  };
  const int k = depth <= 0 ? 0 : c.Next(8);
  switch (k) {
    case 1:
      return ydl::ListType(MakeType(c, depth - 1));
    case 2:
      return ydl::ArrayType(1 + c.Next(3), MakeType(c, depth - 1));
    case 3:
      return ydl::MapType(ydl::StringType(), MakeType(c, depth - 1));
    case 4:
      return ydl::StructType({{"X", MakeType(c, depth - 1)}, {"Y", MakeType(c, depth - 1)}});
    case 5:
      return ydl::UnionType({{"P", MakeType(c, depth - 1)}, {"Q", ydl::StringType()}});
    case 6:
      return ydl::OptionalType(named);
    case 7:
      return named;
    default:
      return scalars[c.Next(static_cast<int>(std::size(scalars)))];
  }
}

ydl::Value MakeValue(Choices& c, const ydl::Type* t, int depth) {
  ydl::Value v = ydl::ZeroValue(t);
  if (t->IsBytes()) {
    std::string b(t->Kind() == ydl::Kind::kArray ? static_cast<size_t>(t->Len())
                                                 : static_cast<size_t>(c.Next(4)),
                  'x');
    v.AssignBytes(b);
    return v;
  }
  switch (t->Kind()) {
    case ydl::Kind::kBool:
      v.AssignBool(c.Next(2) == 1);
      break;
    case ydl::Kind::kByte:
    case ydl::Kind::kUint16:
    case ydl::Kind::kUint64:
      v.AssignUint(static_cast<uint64_t>(c.Next(256)));
      break;
    case ydl::Kind::kInt8:
    case ydl::Kind::kInt64:
      v.AssignInt(c.Next(256) - 128);
      break;
    case ydl::Kind::kFloat32:
    case ydl::Kind::kFloat64:
      v.AssignFloat(c.Next(256) / 4.0);
      break;
    case ydl::Kind::kString:
      v.AssignString(std::string(static_cast<size_t>(c.Next(5)), 's'));
      break;
    case ydl::Kind::kEnum:
      v.AssignEnumIndex(c.Next(2));
      break;
    case ydl::Kind::kTypeObject:
      v.AssignTypeObject(c.Next(2) == 0 ? ydl::Int8Type() : t);
      break;
    case ydl::Kind::kArray:
      for (int64_t i = 0; i < t->Len(); ++i) v.AssignIndex(i, MakeValue(c, t->Elem(), depth - 1));
      break;
    case ydl::Kind::kList: {
      const int n = c.Next(3);
      v.AssignLen(n);
      for (int i = 0; i < n; ++i) v.AssignIndex(i, MakeValue(c, t->Elem(), depth - 1));
      break;
    }
    case ydl::Kind::kMap: {
      const int n = c.Next(3);
      for (int i = 0; i < n; ++i) {
        v.AssignMapIndex(ydl::StringValue(nullptr, std::string(static_cast<size_t>(i), 'k')),
                         MakeValue(c, t->Elem(), depth - 1));
      }
      break;
    }
    case ydl::Kind::kStruct:
      for (int64_t i = 0; i < t->NumField(); ++i) {
        if (c.Next(2) == 1) v.AssignField(i, MakeValue(c, t->Field(i).Type, depth - 1));
      }
      break;
    case ydl::Kind::kUnion: {
      const int64_t i = c.Next(static_cast<int>(t->NumField()));
      v.AssignField(i, MakeValue(c, t->Field(i).Type, depth - 1));
      break;
    }
    case ydl::Kind::kOptional:
      if (c.Next(2) == 1) v.Assign(ydl::OptionalValue(MakeValue(c, t->Elem(), depth - 1)));
      break;
    case ydl::Kind::kAny:
      if (depth > 0 && c.Next(2) == 1) {
        const ydl::Type* held = MakeType(c, 1);
        if (held->Kind() != ydl::Kind::kAny) v.Assign(MakeValue(c, held, depth - 1));
      }
      break;
    default:
      break;
  }
  return v;
}

// What decodes must survive another trip as an equal value (a NaN is equal
// to nothing, and the entries of sets and maps may change their order).
void CheckRoundTrip(const ydl::Value& v) {
  base::Result<std::string> once = yom::Encode(v);
  if (!once.ok()) __builtin_trap();
  ydl::Value back;
  if (!yom::Decode(*once, &back).ok()) __builtin_trap();
  if (!ydl::EqualValue(v, back) && v.String().find("NaN") == std::string::npos) __builtin_trap();
}

void DecodeAll(const std::string& bytes) {
  // A stream of values.
  {
    std::unique_ptr<yom::Decoder> dec = yom::NewDecoder(std::make_shared<yom::StringSource>(bytes));
    for (int i = 0; i < 4; ++i) {
      ydl::Value v;
      if (!dec->Decode(&v).ok()) break;
      CheckRoundTrip(v);
    }
  }
  // The same stream skipped, and captured as raw bytes.
  {
    std::unique_ptr<yom::Decoder> dec = yom::NewDecoder(std::make_shared<yom::StringSource>(bytes));
    for (int i = 0; i < 4; ++i) {
      yom::RawBytes raw;
      if (!dec->Decode(&raw).ok()) break;
      ydl::Value v;
      if (raw.ToValue(&v).ok()) CheckRoundTrip(v);
      (void)raw.YDLEqual(base::Any(raw));
      (void)raw.String();
      if (!dec->SchemaDecoder().SkipValue().ok()) break;
    }
  }
  // One-shot.
  {
    ydl::Value v;
    if (yom::Decode(bytes, &v).ok()) CheckRoundTrip(v);
  }
  // The bytes as a flow of type messages.
  {
    auto buf = std::make_shared<yom::decbuf>(std::string_view(bytes));
    yom::TypeDecoder td(buf);
    for (int i = 0; i < 64 && td.readSingleType().ok(); ++i) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = (yom::Init(), true);
  (void)init;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if ((data[0] & 1) == 0) {
    DecodeAll(std::string(in.substr(1)));
    return 0;
  }
  Choices c(in.substr(1));
  const ydl::Type* t = MakeType(c, 3);
  std::vector<ydl::Value> values = {MakeValue(c, t, 3), MakeValue(c, t, 3)};
  auto sink = std::make_shared<yom::StringSink>();
  std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(sink);
  for (const ydl::Value& v : values) {
    if (!enc->Encode(v).ok()) __builtin_trap();
  }
  std::string stream = sink->Take();
  DecodeAll(stream);
  // The rest of the input: pairs of (position, new byte).
  std::string_view rest = c.Rest();
  for (size_t i = 0; i + 1 < rest.size() && !stream.empty(); i += 2) {
    stream[static_cast<uint8_t>(rest[i]) % stream.size()] = rest[i + 1];
  }
  DecodeAll(stream);
  return 0;
}
