/*
 * Makes the input of decoder tests in two ways: by running the encoder over an in-memory sink, and
 * by joining bytes by hand where the encoder would refuse. TypeMessage gives single type messages,
 * which NestedChain puts in front of a body it builds itself. RandomValues draws a type and then
 * fills a value of it; both steps take from one generator, so each draw shifts what later calls
 * give.
 */
#include "y42/yom/decoder_testutil.h"

#include <limits>
#include <utility>

#include "base/fatal.h"
#include "y42/ydl/type_builder.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/encoder_internal.h"
#include "y42/yom/init.h"

namespace y42::yom::testing {

namespace ydl = ::y42::ydl;
using ydl::Kind;

void InitForTest() { Init(); }

std::string TypeMessage(TypeId t, const wireType& rec, bool incomplete) {
  auto sink = std::make_shared<StringSink>();
  // The mode for types needs no type encoder, hence the nullptr, and the last argument marks the
  // version byte as sent, so the result is the bare message. A caller that wants a full stream
  // adds the version byte itself, as NestedChain does with 81.
  encoder81 enc(Version81, sink, nullptr, encoderModeTypes, true);
  if (base::Error err = enc.encodeWireType(t, rec, incomplete)) {
    base::Fatal("TypeMessage: " + err.ToString());
  }
  return sink->Take();
}

std::unique_ptr<Decoder> DecoderOver(std::string bytes) {
  return NewDecoder(std::make_shared<StringSource>(std::move(bytes)));
}

std::string EncodeAll(const std::vector<ydl::Value>& values) {
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  for (const ydl::Value& v : values) {
    if (base::Error err = enc->Encode(v)) base::Fatal("EncodeAll: " + err.ToString());
  }
  return sink->Take();
}

bool Is(const base::Error& err, const yerror::IDAction& id_action) {
  return !err.ok() && yerror::IDOf(err) == id_action.ID;
}

// The counter makes each name new within one object: yx/test.T0, then yx/test.T1. Two types drawn
// from one object thus never share a name.
std::string RandomValues::Name() { return "yx/test.T" + std::to_string(named_++); }

const ydl::Type* RandomValues::Scalar() {
  switch (Int(16)) {
    case 0:
      return ydl::BoolType();
    case 1:
      return ydl::ByteType();
    case 2:
      return ydl::Uint16Type();
    case 3:
      return ydl::Uint32Type();
    case 4:
      return ydl::Uint64Type();
    case 5:
      return ydl::Int8Type();
    case 6:
      return ydl::Int16Type();
    case 7:
      return ydl::Int32Type();
    case 8:
      return ydl::Int64Type();
    case 9:
      return ydl::Float32Type();
    case 10:
      return ydl::Float64Type();
    case 11:
      return ydl::StringType();
    case 12:
      return ydl::NamedType(Name(), ydl::EnumType({"A", "B", "C"}));
    case 13:
      return ydl::TypeObjectType();
    case 14:
      return ydl::NamedType(Name(), ydl::Int32Type());
    default:
      return ydl::ByteListType();
  }
}

const ydl::Type* RandomValues::KeyType() {
  switch (Int(6)) {
    case 0:
      return ydl::StringType();
    case 1:
      return ydl::Int64Type();
    case 2:
      return ydl::Uint32Type();
    case 3:
      return ydl::BoolType();
    case 4:
      return ydl::ByteType();
    default:
      return ydl::NamedType(Name(), ydl::StringType());
  }
}

// Each nested call passes depth - 1 and depth 0 gives a scalar, so the recursion ends. Structs
// hold two of the twelve cases and may have no fields at all.
const ydl::Type* RandomValues::Type(int depth) {
  if (depth <= 0) return Scalar();
  switch (Int(12)) {
    case 0:
      return ydl::ListType(Type(depth - 1));
    case 1:
      return ydl::ArrayType(1 + Int(3), Type(depth - 1));
    case 2:
      return ydl::SetType(KeyType());
    case 3:
      return ydl::MapType(KeyType(), Type(depth - 1));
    case 4:
    case 5: {
      std::vector<ydl::Field> fields;
      const int n = Int(5);
      for (int i = 0; i < n; ++i) fields.push_back({"F" + std::to_string(i), Type(depth - 1)});
      const ydl::Type* s = ydl::StructType(fields);
      return Int(2) == 0 ? s : ydl::NamedType(Name(), s);
    }
    case 6: {
      std::vector<ydl::Field> fields;
      // A union gets one to three fields, never none: Value picks a field with Int(NumField()),
      // which would divide by zero for an empty one.
      const int n = 1 + Int(3);
      for (int i = 0; i < n; ++i) fields.push_back({"V" + std::to_string(i), Type(depth - 1)});
      return ydl::NamedType(Name(), ydl::UnionType(fields));
    }
    case 7: {
      const ydl::Type* s = ydl::StructType({{"X", Type(depth - 1)}});
      return ydl::OptionalType(ydl::NamedType(Name(), s));
    }
    case 8:
      return ydl::AnyType();
    case 9:
      return ydl::ArrayType(1 + Int(4), ydl::ByteType());
    default:
      return Scalar();
  }
}

// Starts from the zero value and assigns over it, so whatever a case skips stays zero. The nesting
// of t ends the recursion, not depth, which only limits the type drawn for an any.
ydl::Value RandomValues::Value(const ydl::Type* t, int depth) {
  ydl::Value v = ydl::ZeroValue(t);
  if (t->IsBytes()) {
    std::string b(
        t->Kind() == Kind::kArray ? static_cast<size_t>(t->Len()) : static_cast<size_t>(Int(6)),
        '\0');
    for (char& c : b) c = static_cast<char>(Int(256));
    v.AssignBytes(b);
    return v;
  }
  switch (t->Kind()) {
    case Kind::kBool:
      v.AssignBool(Int(2) == 1);
      break;
    case Kind::kByte:
      v.AssignUint(static_cast<uint64_t>(Int(256)));
      break;
    case Kind::kUint16:
      v.AssignUint(rng_() & 0xFFFF);
      break;
    case Kind::kUint32:
      v.AssignUint(rng_() & 0xFFFFFFFF);
      break;
    case Kind::kUint64:
      // Half of the draws stay below 200, as a full 64-bit draw would hardly ever give a small
      // number.
      v.AssignUint(Int(2) == 0 ? rng_() : rng_() % 200);
      break;
    case Kind::kInt8:
      v.AssignInt(static_cast<int8_t>(rng_()));
      break;
    case Kind::kInt16:
      v.AssignInt(static_cast<int16_t>(rng_()));
      break;
    case Kind::kInt32:
      v.AssignInt(static_cast<int32_t>(rng_()));
      break;
    case Kind::kInt64:
      v.AssignInt(static_cast<int64_t>(rng_()));
      break;
    case Kind::kFloat32:
      // Dividing a rounded 32-bit integer by a power of two gives a finite float, never a NaN,
      // which would not equal itself after a round trip.
      v.AssignFloat(static_cast<float>(static_cast<int32_t>(rng_())) / 64.0f);
      break;
    case Kind::kFloat64: {
      const double choices[] = {
          0.0, -0.0, 1.5, -2.25, 1e300, 5e-324, static_cast<double>(rng_()) / 3.0};
      v.AssignFloat(choices[Int(7)]);
      break;
    }
    case Kind::kString: {
      std::string s(static_cast<size_t>(Int(6)), '\0');
      for (char& c : s) c = static_cast<char>(Int(256));
      v.AssignString(std::move(s));
      break;
    }
    case Kind::kEnum:
      v.AssignEnumIndex(Int(static_cast<int>(t->NumEnumLabel())));
      break;
    case Kind::kTypeObject: {
      const ydl::Type* choices[] = {ydl::AnyType(), ydl::Uint64Type(),
                                    ydl::ListType(ydl::StringType()), t};
      v.AssignTypeObject(choices[Int(4)]);
      break;
    }
    case Kind::kArray:
      for (int64_t i = 0; i < t->Len(); ++i) v.AssignIndex(i, Value(t->Elem(), depth - 1));
      break;
    case Kind::kList: {
      const int n = Int(4);
      v.AssignLen(n);
      for (int i = 0; i < n; ++i) v.AssignIndex(i, Value(t->Elem(), depth - 1));
      break;
    }
    case Kind::kSet: {
      const int n = Int(4);
      // Equal keys fall together, so n is only an upper bound: three bool keys leave at most two.
      for (int i = 0; i < n; ++i) v.AssignSetKey(Value(t->Key(), depth - 1));
      break;
    }
    case Kind::kMap: {
      const int n = Int(4);
      for (int i = 0; i < n; ++i) {
        v.AssignMapIndex(Value(t->Key(), depth - 1), Value(t->Elem(), depth - 1));
      }
      break;
    }
    case Kind::kStruct:
      for (int64_t i = 0; i < t->NumField(); ++i) {
        if (Int(3) != 0) v.AssignField(i, Value(t->Field(i).Type, depth - 1));
      }
      break;
    case Kind::kUnion: {
      const int64_t i = Int(static_cast<int>(t->NumField()));
      v.AssignField(i, Value(t->Field(i).Type, depth - 1));
      break;
    }
    case Kind::kOptional:
      if (Int(3) != 0) v.Assign(ydl::OptionalValue(Value(t->Elem(), depth - 1)));
      break;
    case Kind::kAny:
      if (Int(4) != 0) {
        const ydl::Type* held = Type(depth > 1 ? 1 : 0);
        // An any cannot hold an any directly, so that draw leaves it nil.
        if (held->Kind() != Kind::kAny) v.Assign(Value(held, depth - 1));
      }
      break;
    default:
      break;
  }
  return v;
}

// For n = 2 the body is 00 E1 E1: field 0 opens the inner node, then each node ends. Its length 3
// becomes FF 03, the first byte being 0x100 less the number of length bytes; for n = 200 the 399
// bytes give FE 01 8F. n must be at least 1.
std::string NestedChain(int64_t n) {
  std::string body;
  for (int64_t i = 1; i < n; ++i) body += '\x00';  // field Next, present
  body.append(static_cast<size_t>(n), '\xE1');     // the end of each node
  std::string len;
  for (uint64_t v = body.size(); v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v));
  len.insert(len.begin(), static_cast<char>(0x100 - len.size()));
  // Type 42 is marked incomplete because it refers to 41, which only the next message defines. The
  // byte 52 is the id of the value message, 41 doubled to 82 by the signed form.
  return std::string(1, '\x81') + TypeMessage(42, wireTypeOptionalT{{"", 41}}, true) +
         TypeMessage(41, wireTypeStructT{{"yx/test.N", {{"Next", 42}}}}) + std::string(1, '\x52') +
         len + body;
}

}  // namespace y42::yom::testing
