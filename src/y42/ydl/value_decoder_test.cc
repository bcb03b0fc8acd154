// The decoder over a dynamic value and the zero-value decoder.
#include "y42/ydl/value_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "y42/ydl/native.h"
#include "y42/ydl/native_testdata.h"
#include "y42/ydl/record.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace y42::ydl {
namespace {

using testdata::All;
using testdata::Color;
using testdata::Inner;
using testdata::Shape;
using testdata::ShapeSize;

// NativeInit runs before each test because several tests use the types of native C++ records:
// TypeOf of Color and Inner, and Read and Write of All. A full run calls it once per test in one
// process, so it has to tolerate repeated calls.
class ValueDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { NativeInit(); }
};

// Builds the type anew on each call, yet the tests compare d->Type() with Struct3() as pointers.
// This holds only while equal types come out of the type builders as one object.
const Type* Struct3() {
  return NamedType("S3", StructType({{"A", Int32Type()}, {"B", StringType()}, {"C", BoolType()}}));
}

TEST_F(ValueDecoderTest, AnyAndOptional) {
  Value nil_any = ZeroValue(AnyType());
  std::unique_ptr<Decoder> d = NewValueDecoder(nil_any);
  ASSERT_TRUE(d->StartValue(AnyType()).ok());
  EXPECT_TRUE(d->IsAny());
  EXPECT_TRUE(d->IsNil());
  EXPECT_FALSE(d->IsOptional());
  EXPECT_EQ(d->Type(), AnyType());
  EXPECT_TRUE(d->FinishValue().ok());

  // An any holding a present optional record.
  Value rec = ZeroValue(Struct3());
  // Both wrappers are seen through by a single StartValue: IsAny and IsOptional are true together,
  // and Type is the record inside, neither any nor the optional.
  Value any = ZeroValue(AnyType());
  any.Assign(OptionalValue(rec));
  d = NewValueDecoder(any);
  ASSERT_TRUE(d->StartValue(AnyType()).ok());
  EXPECT_TRUE(d->IsAny());
  EXPECT_TRUE(d->IsOptional());
  EXPECT_FALSE(d->IsNil());
  EXPECT_EQ(d->Type(), Struct3());
}

TEST_F(ValueDecoderTest, StructFieldsAndRestart) {
  Value s = ZeroValue(Struct3());
  s.AssignField(1, StringValue(nullptr, "b"));
  std::unique_ptr<Decoder> d = NewValueDecoder(s);
  // The second round runs on the same decoder, so it also shows that reading the fields left
  // nothing behind in the value or the decoder.
  for (int round = 0; round < 2; ++round) {  // delivered again after FinishValue
    ASSERT_TRUE(d->StartValue(Struct3()).ok());
    // A struct has no length to announce; -1 stands for unknown.
    EXPECT_EQ(d->LenHint(), -1);
    EXPECT_EQ(*d->NextField(), "A");
    EXPECT_EQ(d->Index(), 0);
    // Field A was never read. NextField moves on all the same, so a reader may pass over a field
    // it has no use for.
    EXPECT_EQ(*d->NextField(), "B");
    EXPECT_EQ(*d->ReadValueString(), "b");
    EXPECT_EQ(*d->NextField(), "C");
    // The empty name marks the end of the fields and is delivered once; one more call is an error.
    EXPECT_EQ(*d->NextField(), "");
    base::Result<std::string> after = d->NextField();
    ASSERT_FALSE(after.ok());
    // rfind with position 0 tests for a prefix, which leaves the rest of the printed stack open.
    EXPECT_EQ(after.error().ToString().rfind("ydl: NextField called after done, stack: [{", 0), 0u);
    ASSERT_TRUE(d->FinishValue().ok());
  }
  // The last round closed the only open value, so operations that need a started value report an
  // error instead of reading the top-level value.
  EXPECT_EQ(d->FinishValue().ToString(), "ydl: empty decoder stack");
  EXPECT_EQ(d->DecodeBool().error().ToString(), "ydl: empty decoder stack");

  // NextEntry on a struct is not done and does not fail.
  ASSERT_TRUE(d->StartValue(Struct3()).ok());
  EXPECT_FALSE(*d->NextEntry());
}

TEST_F(ValueDecoderTest, UnionGivesItsActiveField) {
  const Type* u = UnionType({{"A", BoolType()}, {"B", BoolType()}, {"C", Int32Type()}});
  Value v = ZeroValue(u);
  v.AssignField(2, IntValue(Int32Type(), 4));
  std::unique_ptr<Decoder> d = NewValueDecoder(v);
  ASSERT_TRUE(d->StartValue(u).ok());
  EXPECT_EQ(*d->NextField(), "C");
  // Index counts the fields delivered, not their place in the type: C is field 2 of the union but
  // the first and only one given out.
  EXPECT_EQ(d->Index(), 0);
  EXPECT_EQ(*d->ReadValueInt(32), 4);
  EXPECT_EQ(*d->NextField(), "");
}

TEST_F(ValueDecoderTest, MapEntriesAreKeyThenElement) {
  Value m = ZeroValue(MapType(StringType(), Int64Type()));
  m.AssignMapIndex(StringValue(nullptr, "a"), IntValue(Int64Type(), 1));
  m.AssignMapIndex(StringValue(nullptr, "b"), IntValue(Int64Type(), 2));
  std::unique_ptr<Decoder> d = NewValueDecoder(m);
  // An ordered map makes the comparison independent of the order in which the value hands out its
  // entries.
  std::map<std::string, int64_t> got;
  ASSERT_TRUE(Read(*d, &got).ok());
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
}

TEST_F(ValueDecoderTest, Contents) {
  Value three = ZeroValue(ByteListType());
  three.AssignBytes("abc");
  std::unique_ptr<Decoder> d = NewValueDecoder(three);
  ASSERT_TRUE(d->StartValue(ByteListType()).ok());
  // Ten characters of old content show that DecodeBytes replaces the string and its length: the
  // result is "abc", not "abc" followed by seven 'z'.
  std::string x(10, 'z');
  ASSERT_TRUE(d->DecodeBytes(-1, &x).ok());
  EXPECT_EQ(x, "abc");
  // The value is still started, so its bytes can be asked for again. A length of -1 accepts what
  // is there; 4 must match exactly, and three bytes do not.
  EXPECT_EQ(d->DecodeBytes(4, &x).ToString(), "ydl: []byte got 3 bytes, want fixed len 4");

  // Bytes from a list of numbers, by the number rule.
  Value nums = ZeroValue(ListType(Uint16Type()));
  nums.AssignLen(2);
  nums.Index(0).AssignUint(1);
  nums.Index(1).AssignUint(2);
  d = NewValueDecoder(nums);
  ASSERT_TRUE(d->StartValue(ByteListType()).ok());
  ASSERT_TRUE(d->DecodeBytes(-1, &x).ok());
  EXPECT_EQ(x, std::string("\x01\x02"));
  // 255 is the largest number a byte holds, so 256 is the first that fails. The error names the
  // element's type, uint16, and the number.
  nums.Index(1).AssignUint(256);
  d = NewValueDecoder(nums);
  ASSERT_TRUE(d->StartValue(ByteListType()).ok());
  EXPECT_EQ(d->DecodeBytes(-1, &x).ToString(),
            "ydl: conversion from uint16 into uint8 loses precision: 256");

  Value label = ZeroValue(TypeOf<Color>());
  label.AssignEnumIndex(2);
  d = NewValueDecoder(label);
  // An enum is delivered to a string reader as its label, here the one at index 2.
  EXPECT_EQ(*d->ReadValueString(), "Blue");

  Value minus = IntValue(Int8Type(), -1);
  // The two failures differ in kind: int8 to uint8 is allowed as a conversion and fails on the
  // number -1, while int8 to bool fails for every number.
  d = NewValueDecoder(minus);
  EXPECT_EQ(d->ReadValueUint(8).error().ToString(),
            "ydl: conversion from int8 into uint8 loses precision: -1");
  d = NewValueDecoder(minus);
  EXPECT_EQ(d->ReadValueBool().error().ToString(), "ydl: incompatible decode from int8 into bool");

  // A top-level start checks compatibility.
  d = NewValueDecoder(minus);
  // The mismatch is reported by StartValue itself, before any content is asked for.
  EXPECT_EQ(d->StartValue(ListType(Int8Type())).ToString(),
            "ydl: incompatible decode from int8 into []int8");
}

// A native record written, read into a dynamic value, and read back out of
// that value through the value decoder, is the record again.
TEST_F(ValueDecoderTest, NativeThroughValueRoundTrip) {
  All a;
  a.I32 = -5;
  a.S = "s";
  a.Inners = {Inner{"x", 1}};
  a.ByName = {{"k", Inner{"v", 2}}};
  a.Tags = {"t"};
  a.Opt = Inner{"o", 0};
  a.Sh = ShapeSize{3};
  a.Fixed = {9, 9, 9, 9};
  a.T = AnyType();
  a.Any = ZeroValue(AnyType());
  RecordingEncoder enc;
  ASSERT_TRUE(Write(enc, a).ok());
  Value v;
  ReplayDecoder replay(enc.events());
  ASSERT_TRUE(v.YDLRead(replay).ok());

  // The record is read once by its own YDLRead and once by the reflective reader, and both must
  // agree. Both passes decode the same v, so the first may not change what the second sees.
  for (bool own : {true, false}) {
    All back;
    std::unique_ptr<Decoder> d = NewValueDecoder(v);
    base::Error err =
        own ? back.YDLRead(*d) : internal::ReadGeneric(*d, ReflectValue::Of(back), false);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(back, a) << base::Sprintf("%+v\n%+v", back, a);
  }
}

TEST_F(ValueDecoderTest, ZeroDecoder) {
  ZeroDecoder z(Struct3());
  ASSERT_TRUE(z.StartValue(Struct3()).ok());
  // The field list ends at once, so a reader of the zero struct meets no field to set.
  EXPECT_EQ(*z.NextField(), "");
  EXPECT_TRUE(z.FinishValue().ok());
  EXPECT_EQ(z.StartValue(StringType()).ToString(),
            "ydl: zero incompatible decode from " + Struct3()->String() + " into string");

  // No entries for any collection: an array reader fails on the length, a
  // byte array gets zero bytes.
  ZeroDecoder arr(ArrayType(2, Int32Type()));
  std::array<int32_t, 2> two{};
  // NextEntry reports done on its first call, so the reader counts 0 elements where the array
  // needs 2.
  EXPECT_EQ(Read(arr, &two).ToString(), "ydl: short array, got len 0 < 2 [2]int32");
  ZeroDecoder bytes(ArrayType(3, ByteType()));
  // Nonzero starting bytes prove that the zeros checked below were written by Read.
  std::array<uint8_t, 3> b{1, 2, 3};
  ASSERT_TRUE(Read(bytes, &b).ok());
  EXPECT_EQ(b, (std::array<uint8_t, 3>{0, 0, 0}));

  ZeroDecoder opt(OptionalType(TypeOf<Inner>()));
  EXPECT_TRUE(opt.IsNil());
  EXPECT_TRUE(opt.IsOptional());
  EXPECT_EQ(*opt.ReadValueTypeObject(), AnyType());
  EXPECT_TRUE(opt.NextEntryValueTypeObject()->done);
}

}  // namespace
}  // namespace y42::ydl
