/*
 * Checks conversion between types by its result or by the exact error text, first with dynamic
 * Values on both sides, then with native C++ objects. Value targets go through ConvertPipe, while
 * a native number into a native number takes the direct path in ConvertNumber. Both paths are held
 * to the same messages, so a change of wording in one must be made in the other. Small helpers
 * build typed Values, and KindsFixture supplies a source record and a target type whose fields
 * differ but stay compatible. The table tests make a target for each row, while the native tests
 * often reuse one to show that old content is replaced.
 */
#include "y42/ydl/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/any.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/ydl/value_decoder.h"

namespace y42::ydl {
namespace {

Value U(const Type* t, uint64_t x) {
  Value v = ZeroValue(t);
  v.AssignUint(x);
  return v;
}
Value I(const Type* t, int64_t x) { return IntValue(t, x); }
// The value is expected to keep x as a double even when t is float32. The 1e39 row depends on
// this: rounded to a float, 1e39 would become infinity, which a float32 source may pass on, and
// the expected error would not come.
Value F(const Type* t, double x) {
  Value v = ZeroValue(t);
  v.AssignFloat(x);
  return v;
}

// One row of the number table. The source carries its own type, while the target is only a type,
// from which the loop makes an empty destination.
struct NumberCase {
  Value src;
  const Type* target;
  // Empty: converts to the same number; otherwise the error's text.
  std::string err;
};

TEST(ConvertTest, NumberBoundaries) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Up to 2^53 = 9007199254740992 every integer has an exact double. The next one,
  // 9007199254740993, has none, so p53 must convert and p53 + 1 must fail, and the same holds with
  // the sign reversed.
  const int64_t p53 = int64_t{1} << 53;
  // The same limit for a float32: 2^24 = 16777216 is exact and 16777217 is not.
  const int64_t p24 = int64_t{1} << 24;
  // Rows mostly come in pairs, one on each side of a limit. The signed limits are not symmetric:
  // -2147483648 is the smallest int32 and converts, while 2147483648 is one past the largest and
  // fails. The int64 rows do the same with -2^63 and 2^63.
  const NumberCase cases[] = {
      {U(Uint64Type(), 255), ByteType(), ""},
      {U(Uint64Type(), 300), ByteType(),
       "ydl: conversion from uint64 into uint8 loses precision: 300"},
      {I(Int64Type(), -1), Int8Type(), ""},
      {I(Int64Type(), -1), ByteType(), "ydl: conversion from int64 into uint8 loses precision: -1"},
      {I(Int64Type(), -1), Uint16Type(),
       "ydl: conversion from int64 into uint16 loses precision: -1"},
      {I(Int64Type(), -1), Uint32Type(),
       "ydl: conversion from int64 into uint32 loses precision: -1"},
      {I(Int64Type(), -1), Uint64Type(),
       "ydl: conversion from int64 into uint64 loses precision: -1"},
      {U(Uint64Type(), uint64_t{1} << 63), Int64Type(),
       "ydl: conversion from uint64 into int64 loses precision: 9223372036854775808"},
      {U(Uint64Type(), (uint64_t{1} << 63) - 1), Int64Type(), ""},
      {F(Float64Type(), 3.0), Int32Type(), ""},
      {F(Float64Type(), 3.5), Int32Type(),
       "ydl: conversion from float64 into int32 loses precision: 3.5"},
      {F(Float64Type(), nan), Int32Type(),
       "ydl: conversion from float64 into int32 loses precision: NaN"},
      {F(Float64Type(), 2147483648.0), Int32Type(),
       "ydl: conversion from float64 into int32 loses precision: 2.147483648e+09"},
      {F(Float64Type(), -2147483648.0), Int32Type(), ""},
      {F(Float64Type(), -9223372036854775808.0), Int64Type(), ""},
      {F(Float64Type(), 9223372036854775808.0), Int64Type(),
       "ydl: conversion from float64 into int64 loses precision: 9.223372036854776e+18"},
      {F(Float64Type(), -0.0), Uint32Type(), ""},
      {F(Float32Type(), -1), Uint32Type(),
       "ydl: conversion from float32 into uint32 loses precision: -1"},
      {I(Int64Type(), p53), Float64Type(), ""},
      {I(Int64Type(), p53 + 1), Float64Type(),
       "ydl: conversion from int64 into float64 loses precision: 9007199254740993"},
      {I(Int64Type(), -p53), Float64Type(), ""},
      {I(Int64Type(), -p53 - 1), Float64Type(),
       "ydl: conversion from int64 into float64 loses precision: -9007199254740993"},
      {U(Uint64Type(), uint64_t(p53)), Float64Type(), ""},
      {U(Uint64Type(), uint64_t(p53) + 1), Float64Type(),
       "ydl: conversion from uint64 into float64 loses precision: 9007199254740993"},
      {I(Int32Type(), p24), Float32Type(), ""},
      {I(Int32Type(), p24 + 1), Float32Type(),
       "ydl: conversion from int32 into float32 loses precision: 16777217"},
      {I(Int32Type(), -p24), Float32Type(), ""},
      {I(Int32Type(), -p24 - 1), Float32Type(),
       "ydl: conversion from int32 into float32 loses precision: -16777217"},
      {F(Float64Type(), 1e39), Float32Type(),
       "ydl: conversion from float64 into float32 loses precision: 1e+39"},
      {F(Float64Type(), inf), Float32Type(),
       "ydl: conversion from float64 into float32 loses precision: +Inf"},
      {F(Float64Type(), -inf), Float32Type(),
       "ydl: conversion from float64 into float32 loses precision: -Inf"},
      {F(Float64Type(), nan), Float32Type(), ""},
      // A float32's own infinities are exact in a float32; its finite values
      // out of range (a dynamic value holds them unrounded) are not.
      {F(Float32Type(), inf), Float32Type(), ""},
      {F(Float32Type(), -inf), Float32Type(), ""},
      {F(Float32Type(), 1e39), Float32Type(),
       "ydl: conversion from float32 into float32 loses precision: 1e+39"},
      {F(Float64Type(), 0.1), Float32Type(), ""},
      {F(Float64Type(), inf), Float64Type(), ""},
  };
  for (const NumberCase& c : cases) {
    // The destination needs its type before the call. A default-constructed Value would take the
    // source's type, and no row could lose precision.
    Value dst = ZeroValue(c.target);
    base::Error err = Convert(&dst, c.src);
    const std::string what = c.src.String() + " into " + c.target->String();
    if (!c.err.empty()) {
      // A failing row is judged by its text alone; what the destination holds after an error is
      // left unchecked.
      EXPECT_EQ(err.ToString(), c.err) << what;
      continue;
    }
    ASSERT_TRUE(err.ok()) << what << ": " << err.ToString();
    // The number arrives unchanged (compared in the source's own terms).
    const Kind sk = c.src.Kind();
    // Each kind is read through its own accessor, so the branches below list the kinds that the
    // successful rows use. A new row with another kind, such as an int16 target, must be added to
    // these conditions, or it falls through to Uint().
    const Kind tk = c.target->Kind();
    if (tk == Kind::kFloat32 || tk == Kind::kFloat64) {
      // The integers in the successful rows are at most 2^53 in magnitude, so this cast to double
      // is itself exact and cannot hide a loss. For 0.1 into a float32 the expected number is the
      // unrounded double 0.1, since the dynamic value is not narrowed.
      const double want = sk == Kind::kFloat32 || sk == Kind::kFloat64 ? c.src.Float()
                          : sk == Kind::kInt32 || sk == Kind::kInt64
                              ? static_cast<double>(c.src.Int())
                              : static_cast<double>(c.src.Uint());
      // NaN is unequal to itself, so EXPECT_EQ would fail even on a correct result.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(dst.Float())) << what;
      } else {
        EXPECT_EQ(dst.Float(), want) << what;
      }
    } else if (tk == Kind::kInt8 || tk == Kind::kInt32 || tk == Kind::kInt64) {
      // The casts stay in range because only rows that convert get here: the largest uint64 among
      // them is 2^63 - 1, and the smallest double is -2^63, which is exactly the least int64.
      const int64_t want = sk == Kind::kFloat64 ? static_cast<int64_t>(c.src.Float())
                           : sk == Kind::kInt64 ? c.src.Int()
                                                : static_cast<int64_t>(c.src.Uint());
      EXPECT_EQ(dst.Int(), want) << what;
    } else {
      // For the -0.0 row the cast gives 0, so a negative zero is expected to arrive as a plain
      // unsigned zero.
      const uint64_t want =
          sk == Kind::kFloat64 ? static_cast<uint64_t>(c.src.Float()) : c.src.Uint();
      EXPECT_EQ(dst.Uint(), want) << what;
    }
  }
}

Value ByteValue(std::string_view b) {
  Value v = ZeroValue(ByteListType());
  v.AssignBytes(b);
  return v;
}

// Each call describes the type anew, yet the tests compare the result by pointer, as with the
// "Type" field below. They therefore rely on equal descriptions yielding the same Type.
const Type* PointType() {
  return NamedType("P", StructType({{"X", Int32Type()}, {"Y", Int32Type()}}));
}

// Fields are set by position, so 0 and 1 must keep matching the order of X and Y in PointType.
// Both coordinates have to fit an int32.
Value Point(int64_t x, int64_t y) {
  Value p = ZeroValue(PointType());
  p.AssignField(0, IntValue(Int32Type(), x));
  p.AssignField(1, IntValue(Int32Type(), y));
  return p;
}

// Source and target types that differ at every field, compatibly.
struct KindsFixture {
  // Must stay the first member: members are initialized in declaration order, and both record
  // types below use it.
  const Type* color = NamedType("Color", EnumType({"Red", "Green"}));
  // Fields pair up with those of dst_t by name. "Gone" has no partner there, and its lists inside
  // maps inside a list make the reader skip a deeply nested value, not just a scalar.
  const Type* src_t =
      NamedType("h11.ConvSrc",
                StructType({{"Bool", BoolType()},
                            {"Num", Int8Type()},
                            {"Big", Uint64Type()},
                            {"Flt", Float64Type()},
                            {"Str", StringType()},
                            {"Enum", color},
                            {"Type", TypeObjectType()},
                            {"Bytes", ByteListType()},
                            {"Arr", ArrayType(2, Int16Type())},
                            {"List", ListType(Uint32Type())},
                            {"Set", SetType(StringType())},
                            {"Map", MapType(StringType(), PointType())},
                            {"Rec", PointType()},
                            {"Union", UnionType({{"A", Int32Type()}, {"B", StringType()}})},
                            {"Any", AnyType()},
                            {"Opt", OptionalType(PointType())},
                            {"Gone", ListType(MapType(StringType(), ListType(StringType())))}}));
  // Each shared field changes something that conversion must bridge: number kind, string against
  // enum, list against fixed array, optional against plain. "Rec" shares only Y with its source,
  // the union field B moves from position 1 to position 0, and "Extra" has no source at all.
  const Type* dst_t = NamedType(
      "h11.ConvDst", StructType({{"Bool", BoolType()},
                                 {"Num", Float32Type()},
                                 {"Big", Int64Type()},
                                 {"Flt", ByteType()},
                                 {"Str", color},
                                 {"Enum", StringType()},
                                 {"Type", TypeObjectType()},
                                 {"Bytes", ArrayType(3, ByteType())},
                                 {"Arr", ListType(Int64Type())},
                                 {"List", ArrayType(2, Float64Type())},
                                 {"Set", SetType(color)},
                                 {"Map", MapType(color, OptionalType(PointType()))},
                                 {"Rec", StructType({{"Y", Int64Type()}, {"Z", StringType()}})},
                                 {"Union", UnionType({{"B", color}, {"C", BoolType()}})},
                                 {"Any", AnyType()},
                                 {"Opt", PointType()},
                                 {"Extra", StringType()}}));

  // The contents are picked to fit dst_t as well: 255 is the largest byte, "Red" and "Green" are
  // labels of the enum, "abc" fills the array of three bytes, and the list has the two elements
  // its array wants. Changing one of them can turn the compatible conversion into an error.
  Value Source() const {
    Value v = ZeroValue(src_t);
    // The returned field Value refers to storage inside v, so assigning through it fills the
    // record itself.
    auto f = [&](const char* name) { return v.StructFieldByName(name); };
    f("Bool").AssignBool(true);
    f("Num").AssignInt(-5);
    f("Big").AssignUint(1234567890123);
    f("Flt").AssignFloat(255);
    f("Str").AssignString("Green");
    f("Enum").AssignEnumLabel("Green");
    f("Type").AssignTypeObject(PointType());
    f("Bytes").AssignBytes("abc");
    f("Arr").Index(0).AssignInt(-1);
    f("Arr").Index(1).AssignInt(2);
    // The length comes first, because Index reaches only elements that exist.
    f("List").AssignLen(2);
    f("List").Index(0).AssignUint(7);
    f("List").Index(1).AssignUint(8);
    f("Set").AssignSetKey(StringValue(nullptr, "Red"));
    f("Map").AssignMapIndex(StringValue(nullptr, "Green"), Point(1, 2));
    f("Rec").Assign(Point(3, 4));
    // The union is built apart, choosing B by its position 1 in the source type, and then assigned
    // whole.
    Value u = ZeroValue(f("Union").Type());
    u.AssignField(1, StringValue(nullptr, "Red"));
    f("Union").Assign(u);
    f("Any").Assign(Point(5, 6));
    f("Opt").Assign(OptionalValue(Point(7, 8)));
    Value gone = ZeroValue(MapType(StringType(), ListType(StringType())));
    Value strs = ZeroValue(ListType(StringType()));
    strs.AssignLen(2);
    gone.AssignMapIndex(StringValue(nullptr, "k"), strs);
    f("Gone").AssignLen(1);
    f("Gone").AssignIndex(0, gone);
    return v;
  }
};

// Sends one source into four targets: no type, the same type, any, and a record of different but
// compatible fields. The first three must give back an equal value, and the last is checked field
// by field.
TEST(ConvertTest, ValueToValueOfEveryKind) {
  KindsFixture k;
  const Value src = k.Source();

  // Into a target without a type: the same value.
  Value same;
  ASSERT_TRUE(Convert(&same, src).ok());
  EXPECT_TRUE(EqualValue(same, src)) << same.String();

  // Into the same type.
  Value typed = ZeroValue(k.src_t);
  ASSERT_TRUE(Convert(&typed, src).ok());
  EXPECT_TRUE(EqualValue(typed, src)) << typed.String();

  // Into an any.
  Value any = ZeroValue(AnyType());
  ASSERT_TRUE(Convert(&any, src).ok());
  EXPECT_TRUE(EqualValue(any.Elem(), src)) << any.String();

  // Into compatible types at every field.
  Value dst = ZeroValue(k.dst_t);
  base::Error err = Convert(&dst, src);
  ASSERT_TRUE(err.ok()) << err.ToString();
  auto f = [&](const char* name) { return dst.StructFieldByName(name); };
  EXPECT_TRUE(f("Bool").Bool());
  EXPECT_EQ(f("Num").Float(), -5);
  EXPECT_EQ(f("Big").Int(), 1234567890123);
  EXPECT_EQ(f("Flt").Uint(), 255u);
  EXPECT_EQ(f("Str").EnumLabel(), "Green");
  EXPECT_EQ(f("Enum").RawString(), "Green");
  EXPECT_EQ(f("Type").TypeObject(), PointType());
  EXPECT_EQ(f("Bytes").Bytes(), "abc");
  // The text form includes the type, so one comparison covers both the new element type and the
  // elements.
  EXPECT_EQ(f("Arr").String(), "[]int64{-1, 2}");
  EXPECT_EQ(f("List").String(), "[2]float64{7, 8}");
  EXPECT_EQ(f("Set").Len(), 1);
  EXPECT_EQ(f("Set").Keys()[0].EnumLabel(), "Red");
  EXPECT_EQ(f("Map").Len(), 1);
  // The keys were strings in the source and are enum values here, so the lookup uses a key taken
  // from the converted map. The record it finds has been wrapped in an optional.
  Value held = f("Map").MapIndex(f("Map").Keys()[0]);
  EXPECT_TRUE(EqualValue(held, OptionalValue(Point(1, 2)))) << held.String();
  // Point(3, 4) shares only Y with the target, so 4 arrives and the 3 in X is dropped.
  EXPECT_EQ(f("Rec").StructFieldByName("Y").Int(), 4);
  // Union fields are matched by name: B was at position 1 in the source and is at position 0 here.
  EXPECT_EQ(f("Union").UnionField().first, 0);
  EXPECT_EQ(f("Union").UnionField().second.EnumLabel(), "Red");
  EXPECT_TRUE(EqualValue(f("Any").Elem(), Point(5, 6)));
  EXPECT_TRUE(EqualValue(f("Opt"), Point(7, 8)));
  EXPECT_EQ(f("Extra").RawString(), "");
}

TEST(ConvertTest, NilAndOptionalValues) {
  const Type* opt = OptionalType(PointType());
  struct {
    const char* name;
    Value src;
    // Carries the target's type and also its starting content. The nil optional row starts from a
    // present Point(1, 1), so it passes only if the nil clears what was there.
    Value dst;
    Value want;
  } cases[] = {
      {"nil any into any", ZeroValue(AnyType()), ZeroValue(AnyType()), ZeroValue(AnyType())},
      {"nil optional into optional", ZeroValue(opt), OptionalValue(Point(1, 1)), ZeroValue(opt)},
      {"record into optional", Point(1, 2), ZeroValue(opt), OptionalValue(Point(1, 2))},
      {"present optional into record", OptionalValue(Point(1, 2)), ZeroValue(PointType()),
       Point(1, 2)},
      {"record into any", Point(1, 2), ZeroValue(AnyType()), Point(1, 2)},
  };
  for (auto& c : cases) {
    base::Error err = Convert(&c.dst, c.src);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.ToString();
    // An any target is compared by what it holds. For a nil any, Elem() gives an invalid Value,
    // which is why a wanted value of kind any is checked with IsValid and not with EqualValue.
    const Value got = c.dst.Kind() == Kind::kAny ? c.dst.Elem() : c.dst;
    if (c.want.Kind() == Kind::kAny) {
      EXPECT_FALSE(got.IsValid()) << c.name;
    } else {
      EXPECT_TRUE(EqualValue(got, c.want)) << c.name << ": " << got.String();
    }
  }
}

TEST(ConvertTest, Errors) {
  // Paired with holder_i32, this moves the mismatch inside an any. The record types alone are
  // compatible, and the expected error names bool and int32, not the two structs, so the check has
  // to happen once the held value's type is known.
  const Type* holder_any = StructType({{"V", AnyType()}});
  const Type* holder_i32 = StructType({{"V", Int32Type()}});
  Value in_any = ZeroValue(holder_any);
  Value yes = ZeroValue(BoolType());
  yes.AssignBool(true);
  in_any.AssignField(0, yes);

  // A union whose chosen field (not its first) is an any: the check looks at
  // the chosen field's declared type.
  const Type* u_src = UnionType({{"A", Int32Type()}, {"B", AnyType()}});
  const Type* u_dst = UnionType({{"A", Int32Type()}, {"B", StringType()}});
  Value u = ZeroValue(u_src);
  u.AssignField(1, yes);

  struct {
    const char* name;
    Value src;
    const Type* target;
    std::string err;
  } cases[] = {
      {"outermost incompatible", StringValue(nullptr, "x"), Int32Type(),
       "ydl: pipe incompatible decode from string into int32"},
      {"incompatible records", Point(1, 2), StructType({{"Q", Int32Type()}}),
       "ydl: pipe incompatible decode from P struct{X int32;Y int32} into struct{Q int32}"},
      {"any field holding an incompatible value", in_any, holder_i32,
       "ydl: pipe incompatible decode from bool into int32"},
      {"union field declared any", u, u_dst, "ydl: pipe incompatible decode from bool into string"},
      {"three bytes into a 4-byte array", ByteValue("abc"), ArrayType(4, ByteType()),
       "ydl: got 3 bytes, want fixed len 4, []byte"},
      {"unknown enum label", StringValue(nullptr, "Blue"),
       NamedType("Color", EnumType({"Red", "Green"})),
       "ydl: Color enum{Red;Green} invalid enum label \"Blue\""},
  };
  for (auto& c : cases) {
    Value dst = ZeroValue(c.target);
    EXPECT_EQ(Convert(&dst, c.src).ToString(), c.err) << c.name;
  }
  // The cast gives the template a pointer type from which to deduce Dst; a bare nullptr has none.
  // The null target comes back as an error from the reading side.
  EXPECT_EQ(Convert(static_cast<Value*>(nullptr), Point(1, 2)).ToString(),
            "ydl: read into nil value");
  // A source without a type: the writer's error.
  Value dst = ZeroValue(Int32Type());
  EXPECT_EQ(Convert(&dst, Value()).ToString(), "ydl: write of a value without a type");
}

// Native counterpart of the dynamic point. The names passed to YDL_RECORD are the ones conversion
// matches, and their order shows up in the type's text inside error messages.
struct NPoint {
  int32_t X = 0;
  int32_t Y = 0;
  YDL_RECORD(NPoint, "h11test.NPoint", X, Y)
};
YDL_DEFINE_RECORD(NPoint);

// Shares X and Y with NPoint under wider types and adds two fields that NPoint lacks, so the pair
// tests widening, narrowing, missing and skipped fields. The tests initialize it by position, so
// the member order matters.
struct NWide {
  int64_t X = 0;
  double Y = 0;
  std::string Z;
  std::vector<NPoint> Points;
  YDL_RECORD(NWide, "h11test.NWide", X, Y, Z, Points)
};
YDL_DEFINE_RECORD(NWide);

// Source and target are both native numbers in most of these calls, which sends them through
// ConvertNumber and not the pipe.
TEST(ConvertNativeTest, NumberBoundaries) {
  const int64_t p53 = int64_t{1} << 53;
  const int64_t p24 = int64_t{1} << 24;
  double d = 0;
  EXPECT_TRUE(Convert(&d, p53).ok());
  EXPECT_EQ(d, 9007199254740992.0);
  // FloatFromInt gets 9007199254740993 with 64 bits and returns no value, so d is not written. The
  // message is then put together from the source type int64, the word "float" with the width 64,
  // and the source number.
  EXPECT_EQ(Convert(&d, p53 + 1).ToString(),
            "ydl: conversion from int64 into float64 loses precision: 9007199254740993");
  float f = 0;
  EXPECT_TRUE(Convert(&f, p24).ok());
  EXPECT_EQ(f, 16777216.0f);
  EXPECT_EQ(Convert(&f, -p24 - 1).ToString(),
            "ydl: conversion from int64 into float32 loses precision: -16777217");
  int64_t i = 0;
  EXPECT_TRUE(Convert(&i, -9223372036854775808.0).ok());
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_FALSE(Convert(&i, 9223372036854775808.0).ok());
  uint8_t b = 0;
  EXPECT_EQ(Convert(&b, uint64_t{300}).ToString(),
            "ydl: conversion from uint64 into uint8 loses precision: 300");
  EXPECT_TRUE(Convert(&b, uint64_t{255}).ok());
  EXPECT_EQ(b, 255);
  int8_t s = 0;
  EXPECT_TRUE(Convert(&s, int64_t{-1}).ok());
  EXPECT_EQ(s, -1);
  uint32_t u = 0;
  EXPECT_FALSE(Convert(&u, int64_t{-1}).ok());

  // A float32's infinities and NaN stay what they are, natively and from a
  // dynamic value of type float32; a float64 infinity does not fit a float32.
  const float inf = std::numeric_limits<float>::infinity();
  // Takes each infinity along three routes: float to float directly, from a dynamic Value through
  // the pipe, and from a value decoder read without the pipe. Setting f to 0 in between keeps the
  // result of one route from satisfying the check of the next.
  for (float x : {inf, -inf}) {
    EXPECT_TRUE(Convert(&f, x).ok());
    EXPECT_EQ(f, x);
    Value v = ZeroValue(Float32Type());
    v.AssignFloat(x);
    f = 0;
    ASSERT_TRUE(Convert(&f, v).ok());
    EXPECT_EQ(f, x);
    std::unique_ptr<Decoder> dec = NewValueDecoder(v);
    f = 0;
    ASSERT_TRUE(Read(*dec, &f).ok());
    EXPECT_EQ(f, x);
  }
  EXPECT_TRUE(Convert(&f, std::numeric_limits<float>::quiet_NaN()).ok());
  EXPECT_TRUE(std::isnan(f));
  // The cast changes Src to double, so ConvertNumber picks FloatFromFloat in place of
  // FloatFromFloat32, and the same infinity is now refused.
  EXPECT_EQ(Convert(&f, static_cast<double>(inf)).ToString(),
            "ydl: conversion from float64 into float32 loses precision: +Inf");
}

TEST(ConvertNativeTest, RecordsListsAndBytes) {
  NWide wide;
  wide.Z = "left alone";
  ASSERT_TRUE(Convert(&wide, NPoint{3, -4}).ok());
  EXPECT_EQ(wide.X, 3);
  EXPECT_EQ(wide.Y, -4);
  EXPECT_EQ(wide.Z, "") << "a record is reset before it is read";

  // Y is a double here and an int32 in NPoint; 2.0 is a whole number, so it converts without loss.
  NWide src{1, 2.0, "z", {{5, 6}}};
  NPoint back;
  ASSERT_TRUE(Convert(&back, src).ok()) << "fields the target lacks are skipped";
  EXPECT_EQ(back.X, 1);
  EXPECT_EQ(back.Y, 2);

  std::vector<double> doubles;
  ASSERT_TRUE(Convert(&doubles, std::vector<int8_t>{1, -2}).ok());
  EXPECT_EQ(doubles, (std::vector<double>{1, -2}));

  Bytes bytes;
  // A list of numbers can fill a byte string as long as each element fits a byte. The 1 fits and
  // the 300 does not, and the error names the element types, not the lists.
  EXPECT_EQ(Convert(&bytes, std::vector<uint16_t>{1, 300}).ToString(),
            "ydl: conversion from uint16 into uint8 loses precision: 300");
  // Reuses the target of the failed call, so an exact match also shows that nothing from that
  // attempt is left in front of the new bytes.
  ASSERT_TRUE(Convert(&bytes, std::vector<uint16_t>{1, 2}).ok());
  EXPECT_EQ(bytes, std::string("\x01\x02"));
  std::vector<uint16_t> wides;
  ASSERT_TRUE(Convert(&wides, Bytes("\x03\x04")).ok());
  EXPECT_EQ(wides, (std::vector<uint16_t>{3, 4}));
  std::array<uint8_t, 4> arr{};
  EXPECT_EQ(Convert(&arr, Bytes("abc")).ToString(), "ydl: got 3 bytes, want fixed len 4, []byte");

  // Incompatible at the outermost value.
  EXPECT_EQ(Convert(&wide, std::string("x")).ToString(),
            "ydl: pipe incompatible decode from string into h11test.NWide struct{X int64;Y "
            "float64;Z string;Points []h11test.NPoint struct{X int32;Y int32}}");
}

TEST(ConvertNativeTest, DynamicAndAnyForms) {
  // ValueOf converts into a Value without a type, which takes on the type of the record that
  // arrives. That is why the next check expects exactly the Type registered for NPoint.
  Value v = ValueOf(NPoint{1, 2});
  EXPECT_EQ(v.Type(), TypeOf<NPoint>());
  EXPECT_EQ(v.StructFieldByName("Y").Int(), 2);
  NPoint p;
  ASSERT_TRUE(Convert(&p, v).ok());
  EXPECT_EQ(p.X, 1);
  EXPECT_EQ(p.Y, 2);

  // An empty handle is answered before the pipe is entered, with the zero value of type any.
  base::Result<Value> none = ValueFromReflect(ReflectValue());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Type(), AnyType());
  EXPECT_TRUE(none->IsNil());

  // A Value of another, compatible type into a native record.
  Value wide = ZeroValue(TypeOf<NWide>());
  wide.StructFieldByName("X").AssignInt(40);
  ASSERT_TRUE(Convert(&p, wide).ok());
  EXPECT_EQ(p.X, 40);
  // p.Y was 2 after the conversion above, so the 0 shows that the whole record was replaced, not
  // only the field that was set in wide.
  EXPECT_EQ(p.Y, 0);

  // An Any source writes what it holds; an Any target receives the native
  // form of the type that arrives.
  int64_t n = 0;
  // An Any is not one of the number types, so this goes through the pipe even though it holds an
  // int32, which then widens to int64.
  ASSERT_TRUE(Convert(&n, base::Any(int32_t{5})).ok());
  EXPECT_EQ(n, 5);
  base::Any any;
  ASSERT_TRUE(Convert(&any, NPoint{7, 8}).ok());
  ASSERT_TRUE(any.Is<NPoint>()) << any.type().name();
  EXPECT_EQ(any.Get<NPoint>()->Y, 8);

  NPoint q;
  // The target handle comes first and refers to q itself, so the write lands in q although the
  // handles are passed by value. The source handle wraps a Value, not an NPoint, and is written as
  // the record it holds.
  ASSERT_TRUE(ConvertReflect(ReflectValue::Of(q), ReflectValue::Of(v)).ok());
  EXPECT_EQ(q.X, 1);
}

}  // namespace
}  // namespace y42::ydl
