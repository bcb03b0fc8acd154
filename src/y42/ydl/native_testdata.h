// Records, enums and unions declared for the tests of the native binding.
#ifndef Y42_YDL_NATIVE_TESTDATA_H_
#define Y42_YDL_NATIVE_TESTDATA_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "y42/ydl/record.h"
#include "y42/ydl/value.h"

namespace y42::ydl::testdata {

YDL_ENUM(Color, "yx/y42/ydltest.Color", Red, Green, Blue);

struct Inner {
  std::string Name;
  int32_t N = 0;
  YDL_RECORD(Inner, "yx/y42/ydltest.Inner", Name, N)
};

YDL_UNION(Shape, "yx/y42/ydltest.Shape", (Dot, Inner), (Label, std::string), (Size, int32_t));

// A field of every kind.
struct All {
  bool B = false;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  Bytes Raw;
  std::array<uint8_t, 4> Fixed{};
  Color C;
  const Type* T = nullptr;
  Value Any;
  std::vector<int32_t> Ints;
  std::vector<Inner> Inners;
  std::array<Inner, 2> Pair;
  std::set<std::string> Tags;
  std::map<std::string, Inner> ByName;
  std::map<int32_t, std::vector<std::string>> Nested;
  Inner Rec;
  std::optional<Inner> Opt;
  Shape Sh;
  std::vector<const Type*> Types;
  std::vector<Value> Anys;
  std::vector<Color> Colors;
  std::vector<Bytes> Blobs;
  YDL_RECORD(All, "yx/y42/ydltest.All", B, U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, S, Raw,
             Fixed, C, T, Any, Ints, Inners, Pair, Tags, ByName, Nested, Rec, Opt, Sh, Types, Anys,
             Colors, Blobs)
};

// Refers to itself through pointers.
struct Node {
  int32_t V = 0;
  std::vector<std::shared_ptr<Node>> Kids;
  std::shared_ptr<Node> Next;
  YDL_RECORD(Node, "yx/y42/ydltest.Node", V, Kids, Next)
};

// Holds a type object and a union inline, whose schema zeros are not the
// native zeros.
struct Special {
  const Type* T = nullptr;
  Shape Sh;
  std::array<const Type*, 2> Ts{};
  std::vector<Shape> Shapes;
  YDL_RECORD(Special, "yx/y42/ydltest.Special", T, Sh, Ts, Shapes)
};

// A named array of bytes over std::array.
class Id : public std::array<uint8_t, 4> {
  YDL_NAMED(Id, "yx/y42/ydltest.Id", std::array<uint8_t, 4>)
};

// A named list of strings.
class Names : public std::vector<std::string> {
  YDL_NAMED(Names, "yx/y42/ydltest.Names", std::vector<std::string>)
};

// A named number.
struct Level : Scalar<int32_t> {
  using Scalar::Scalar;
  YDL_NAMED(Level, "yx/y42/ydltest.Level", Scalar<int32_t>)
};

// A named text.
class Label : public std::string {
 public:
  using std::string::string;
  YDL_NAMED(Label, "yx/y42/ydltest.Label", std::string)
};

// Fields of named types, alone and inside collections.
struct NamedFields {
  Id I{};
  Names N;
  Level L;
  Label T;
  std::vector<Level> Levels;
  std::map<Label, Id> ById;
  YDL_RECORD(NamedFields, "yx/y42/ydltest.NamedFields", I, N, L, T, Levels, ById)
};

// A record with no schema name.
struct Anon {
  int32_t A = 0;
  YDL_RECORD(Anon, "", A)
};

}  // namespace y42::ydl::testdata

#endif  // Y42_YDL_NATIVE_TESTDATA_H_
