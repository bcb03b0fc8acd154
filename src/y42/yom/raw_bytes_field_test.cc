// RawBytes as the native form of fields, elements and map values of type any.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/any.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/deep_equal.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yom/decoder_testutil.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

namespace ydl = ::y42::ydl;
using testing::Hex;

struct RawHolder {
  int32_t A = 0;
  RawBytes B;
  std::vector<RawBytes> List;
  std::map<std::string, RawBytes> Map;
  YDL_RECORD(RawHolder, "yx/y42/yom/test.RawHolder", A, B, List, Map)
};
YDL_DEFINE_RECORD(RawHolder);

// The same fields, the any values held as dynamic values.
struct ValueHolder {
  int32_t A = 0;
  ydl::Value B;
  std::vector<ydl::Value> List;
  std::map<std::string, ydl::Value> Map;
  YDL_RECORD(ValueHolder, "yx/y42/yom/test.ValueHolder", A, B, List, Map)
};
YDL_DEFINE_RECORD(ValueHolder);

class RawBytesFieldTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitForTest(); }

  // A named record no native type stands for: a reader can only keep it as
  // raw bytes or a dynamic value.
  static ydl::Value Unseen(std::string s) {
    static const ydl::Type* t =
        ydl::NamedType("yx/y42/yom/test.Unseen", ydl::StructType({{"S", ydl::StringType()}}));
    ydl::Value v = ydl::ZeroValue(t);
    v.StructField(0).AssignString(std::move(s));
    return v;
  }
  static ydl::Value Str(std::string s) { return ydl::StringValue(nullptr, std::move(s)); }

  // One map entry: a dynamic map writes its entries in an order of its own.
  static ValueHolder ValueSample() {
    ValueHolder v;
    v.A = 7;
    v.B = Unseen("b");
    v.List = {ydl::ZeroValue(ydl::AnyType()), Str("s"), Unseen("l")};
    v.Map = {{"k", Unseen("m")}};
    return v;
  }
  static RawHolder RawSample() {
    RawHolder r;
    r.A = 7;
    r.B = RawBytesOf(Unseen("b"));
    r.List = {RawBytes(), RawBytesOf(Str("s")), RawBytesOf(Unseen("l"))};
    r.Map = {{"k", RawBytesOf(Unseen("m"))}};
    return r;
  }

  static void ExpectHolds(const RawBytes& raw, const ydl::Value& want) {
    ydl::Value got;
    ASSERT_TRUE(raw.ToValue(&got).ok()) << raw.String();
    EXPECT_TRUE(ydl::EqualValue(got, want)) << got.String() << " vs " << want.String();
  }
  static void ExpectSample(const RawHolder& r) {
    EXPECT_EQ(r.A, 7);
    ExpectHolds(r.B, Unseen("b"));
    ASSERT_EQ(r.List.size(), 3u);
    EXPECT_TRUE(r.List[0].IsNil());
    EXPECT_TRUE(r.List[0].YDLIsZero());
    ExpectHolds(r.List[1], Str("s"));
    ExpectHolds(r.List[2], Unseen("l"));
    ASSERT_EQ(r.Map.size(), 1u);
    ExpectHolds(r.Map.at("k"), Unseen("m"));
  }
};

TEST_F(RawBytesFieldTest, SchemaTypeIsAny) {
  EXPECT_EQ(ydl::TypeOf<RawBytes>(), ydl::AnyType());
  EXPECT_EQ(ydl::TypeOf<std::optional<RawBytes>>(), ydl::AnyType());
  const ydl::Type* t = ydl::TypeOf<RawHolder>();
  EXPECT_EQ(t->String(),
            "yx/y42/yom/test.RawHolder struct{A int32;B any;List []any;Map map[string]any}");
  // The field types of the record that holds dynamic values.
  const ydl::Type* vt = ydl::TypeOf<ValueHolder>();
  ASSERT_EQ(t->NumField(), vt->NumField());
  for (int64_t i = 0; i < t->NumField(); ++i) EXPECT_EQ(t->Field(i).Type, vt->Field(i).Type) << i;
  EXPECT_EQ(ydl::ReflectTypeOf<RawBytes>()->String(), "yom.RawBytes");
}

// Written by the record's own writer: the calls of the equivalent dynamic
// value, the bytes of the equivalent dynamic value, and back again.
TEST_F(RawBytesFieldTest, OneShotRoundTrip) {
  const RawHolder r = RawSample();
  base::Result<std::string> bytes = Encode(r);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();

  ydl::Value dyn = ydl::ZeroValue(ydl::TypeOf<RawHolder>());
  ASSERT_TRUE(ydl::Convert(&dyn, ValueSample()).ok());
  base::Result<std::string> dynBytes = Encode(dyn);
  ASSERT_TRUE(dynBytes.ok()) << dynBytes.error().ToString();
  EXPECT_EQ(Hex(*bytes), Hex(*dynBytes));

  RawHolder back;
  back.B = RawBytesOf(Str("stale"));
  back.List = {RawBytesOf(Str("stale"))};
  ASSERT_TRUE(Decode(*bytes, &back).ok());
  ExpectSample(back);
  EXPECT_TRUE(ydl::DeepEqual(base::Any(back), base::Any(r)));
  RawHolder other = r;
  other.List[1] = RawBytesOf(Str("t"));
  EXPECT_FALSE(ydl::DeepEqual(base::Any(back), base::Any(other)));

  // The fields read from the stream write the same bytes again.
  base::Result<std::string> again = Encode(back);
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_EQ(Hex(*again), Hex(*bytes));
}

TEST_F(RawBytesFieldTest, ZeroFieldsAreNotWrittenAndReadBackAsTheNilAny) {
  RawHolder zero;
  zero.B = RawBytes();
  EXPECT_TRUE(zero.YDLIsZero());
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(zero.YDLWrite(enc).ok());
  EXPECT_EQ(enc.calls(),
            (std::vector<std::string>{"StartValue(" + ydl::TypeOf<RawHolder>()->String() + ")",
                                      "NextField(\"\")", "FinishValue()"}));

  // A nil optional is a value, not the nil any: written.
  RawHolder opt;
  opt.B = RawBytesOf(ydl::ZeroValue(ydl::OptionalType(Unseen("").Type())));
  EXPECT_FALSE(opt.YDLIsZero());

  // Read from a stream without the field: reset to a default RawBytes.
  RawHolder target = RawSample();
  base::Result<std::string> bytes = Encode(RawHolder{});
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(Decode(*bytes, &target).ok());
  EXPECT_EQ(target.B, RawBytes());
  EXPECT_TRUE(target.List.empty());
  EXPECT_TRUE(target.Map.empty());
}

// The generic traversal and the zero value of the reflective path agree with
// the record's own methods.
TEST_F(RawBytesFieldTest, ReflectivePathsAgree) {
  const RawHolder r = RawSample();
  ydl::RecordingEncoder own;
  ASSERT_TRUE(r.YDLWrite(own).ok());
  ydl::RecordingEncoder generic;
  ASSERT_TRUE(ydl::internal::WriteGeneric(generic, ydl::ReflectValue::Of(r), false).ok());
  EXPECT_EQ(own.calls(), generic.calls());

  RawHolder back;
  ydl::ReplayDecoder replay(own.events());
  ASSERT_TRUE(ydl::internal::ReadGeneric(replay, ydl::ReflectValue::Of(back), false).ok());
  ExpectSample(back);

  RawHolder z = RawSample();
  ASSERT_TRUE(ydl::RvZeroValue(ydl::ReflectValue::Of(z), ydl::TypeOf<RawHolder>()).ok());
  EXPECT_EQ(z.B, RawBytes());
  base::Result<bool> isZero =
      ydl::RvIsZeroValue(ydl::ReflectValue::Of(z), ydl::TypeOf<RawHolder>());
  ASSERT_TRUE(isZero.ok());
  EXPECT_TRUE(*isZero);
}

TEST_F(RawBytesFieldTest, ConvertBetweenDynamicValuesAndRawBytes) {
  const ValueHolder v = ValueSample();
  RawHolder r;
  ASSERT_TRUE(ydl::Convert(&r, v).ok());
  ExpectSample(r);

  ValueHolder back;
  ASSERT_TRUE(ydl::Convert(&back, r).ok());
  EXPECT_EQ(back.A, 7);
  EXPECT_TRUE(ydl::EqualValue(back.B, v.B)) << back.B.String();
  ASSERT_EQ(back.List.size(), v.List.size());
  for (size_t i = 0; i < v.List.size(); ++i) {
    EXPECT_TRUE(ydl::EqualValue(back.List[i], v.List[i])) << i << ": " << back.List[i].String();
  }
  ASSERT_EQ(back.Map.size(), 1u);
  EXPECT_TRUE(ydl::EqualValue(back.Map.at("k"), v.Map.at("k")));
}

}  // namespace
}  // namespace y42::yom
