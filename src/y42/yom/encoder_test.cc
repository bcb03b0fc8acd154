#include "y42/yom/encoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/encoder_internal.h"
#include "y42/yom/errors.h"
#include "y42/yom/init.h"
#include "y42/yom/type_encoder.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

using testing::Hex;
using testing::RecordingSink;
using testing::Unhex;

class EncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    enc_ = NewEncoder(sink_);
  }

  // The sink's writes after encoding v, "81 | 0C 05".
  std::string Encoded(const ydl::Value& v) {
    base::Error err = enc_->Encode(v);
    EXPECT_TRUE(err.ok()) << err.ToString();
    return sink_->Writes();
  }

  ydl::Encoder& E() { return enc_->SchemaEncoder(); }
  encoder81& Engine() { return dynamic_cast<encoder81&>(enc_->SchemaEncoder()); }

  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<Encoder> enc_;
};

ydl::Value Uint(const ydl::Type* t, uint64_t v) {
  ydl::Value x = ydl::ZeroValue(t);
  x.AssignUint(v);
  return x;
}

ydl::Value AnyOf(const ydl::Value& v) {
  ydl::Value a = ydl::ZeroValue(ydl::AnyType());
  a.Assign(v);
  return a;
}

ydl::Value ListOf(const ydl::Type* elem, const std::vector<ydl::Value>& elems) {
  ydl::Value l = ydl::ZeroValue(ydl::ListType(elem));
  l.AssignLen(static_cast<int64_t>(elems.size()));
  for (size_t i = 0; i < elems.size(); ++i) l.AssignIndex(static_cast<int64_t>(i), elems[i]);
  return l;
}

const ydl::Type* NamedStruct(const std::string& name, const std::vector<ydl::Field>& fields) {
  return ydl::NamedType(name, ydl::StructType(fields));
}

TEST_F(EncoderTest, WorkedStreams) {
  ydl::Value bytes = ydl::ZeroValue(ydl::ByteListType());
  bytes.AssignBytes(std::string("\x01\x02", 2));
  ydl::Value typeObject = ydl::ZeroValue(ydl::TypeObjectType());
  typeObject.AssignTypeObject(ydl::Uint64Type());
  const struct {
    const char* name;
    ydl::Value v;
    const char* stream;
  } cases[] = {
      {"uint64", Uint(ydl::Uint64Type(), 5), "81 | 0C 05"},
      {"string", ydl::StringValue(nullptr, "abc"), "81 | 06 03 61 62 63"},
      {"bytes", bytes, "81 | 4E 02 01 02"},
      {"strings", ListOf(ydl::StringType(), {ydl::StringValue(nullptr, "a")}),
       "81 | 50 03 01 01 61"},
      {"nil any", ydl::ZeroValue(ydl::AnyType()), "81 | 1E 00 00 01 | E0"},
      {"typeobject", typeObject, "81 | 1C 01 06 | 00"},
      {"list of any", ListOf(ydl::AnyType(), {AnyOf(Uint(ydl::Uint64Type(), 5))}),
       "81 | 51 04 03 01 0F E1 | 52 01 06 01 01 04 | 01 00 00 05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(Encoded(c.v), c.stream);
  }
  // A value that is nothing is a nil any.
  SetUp();
  EXPECT_EQ(Encoded(ydl::Value()), "81 | 1E 00 00 01 | E0");
}

TEST_F(EncoderTest, TypesAndVersionAreSentOnce) {
  const ydl::Type* p = NamedStruct("P", {{"X", ydl::Int32Type()}});
  ydl::Value v = ydl::ZeroValue(p);
  v.StructField(0).AssignInt(3);
  EXPECT_EQ(Encoded(v), "81 | 51 0D 06 00 01 50 01 01 00 01 58 01 08 E1 E1 | 52 03 00 06 E1");
  v.StructField(0).AssignInt(-1);
  EXPECT_EQ(Encoded(v),
            "81 | 51 0D 06 00 01 50 01 01 00 01 58 01 08 E1 E1 | 52 03 00 06 E1 | 52 03 00 01 E1");
  // A bootstrap type needs no type message at all.
  EXPECT_EQ(enc_->Encode(ListOf(ydl::StringType(), {ydl::StringValue(nullptr, "x")})),
            base::Error());
  EXPECT_EQ(sink_->NumWrites(), 5u);
}

TEST_F(EncoderTest, HeaderFieldsFollowTheType) {
  // A list of uint16 (a new type, 41) has a byte length; a list of byte none.
  EXPECT_EQ(Encoded(ListOf(ydl::Uint16Type(), {Uint(ydl::Uint16Type(), 300)})),
            "81 | 51 04 03 01 04 E1 | 52 04 01 FE 01 2C");
  // A struct with every field left out is E1 with byte length 1.
  SetUp();
  const ydl::Type* e = NamedStruct("E", {{"A", ydl::BoolType()}});
  EXPECT_EQ(Encoded(ydl::ZeroValue(e)),
            "81 | 51 0D 06 00 01 45 01 01 00 01 41 01 01 E1 E1 | 52 01 E1");
  // A type with an any carries both lists even without a value in them.
  SetUp();
  const ydl::Type* a = NamedStruct("A", {{"X", ydl::AnyType()}});
  EXPECT_EQ(Encoded(ydl::ZeroValue(a)),
            "81 | 51 0D 06 00 01 41 01 01 00 01 58 01 0F E1 E1 | 52 00 00 01 | E1");
}

TEST_F(EncoderTest, NilValues) {
  const ydl::Type* s = NamedStruct("S", {{"A", ydl::Int32Type()}});
  const ydl::Type* opt = ydl::OptionalType(s);
  // Top level: a message of the optional type (41; S is 42) with the body E0.
  EXPECT_EQ(Encoded(ydl::ZeroValue(opt)),
            "81 | 53 0D 06 00 01 53 01 01 00 01 41 01 08 E1 E1 | 51 04 08 01 2A E1 | 52 01 E0");
  // In an any slot: the optional type's index, the any-length index, E0,
  // with an any length of 1. A nil any in a slot is E0 alone.
  SetUp();
  ydl::Value l =
      ListOf(ydl::AnyType(), {AnyOf(ydl::ZeroValue(opt)), ydl::ZeroValue(ydl::AnyType())});
  EXPECT_EQ(Encoded(l),
            "81 | 51 04 03 01 0F E1 | 55 0D 06 00 01 53 01 01 00 01 41 01 08 E1 E1 | "
            "53 04 08 01 2B E1 | 52 01 2A 01 01 05 | 02 00 00 E0 E0");
}

TEST_F(EncoderTest, NestedAnyLengths) {
  // The inner any's length counts its own value only; the outer one's the
  // inner any's header as well.
  ydl::Value inner = ListOf(ydl::AnyType(), {AnyOf(Uint(ydl::Uint64Type(), 5))});
  ydl::Value outer = ListOf(ydl::AnyType(), {AnyOf(inner)});
  EXPECT_EQ(Encoded(outer),
            "81 | 51 04 03 01 0F E1 | 52 02 29 06 02 04 01 07 | 01 00 00 01 01 01 05");
}

TEST_F(EncoderTest, MapOfAnyAlternatesKeysAndElements) {
  const ydl::Type* m = ydl::MapType(ydl::StringType(), ydl::AnyType());
  ydl::Value v = ydl::ZeroValue(m);
  v.AssignMapIndex(ydl::StringValue(nullptr, "a"), ydl::ZeroValue(ydl::AnyType()));
  v.AssignMapIndex(ydl::StringValue(nullptr, "b"), AnyOf(ydl::IntValue(ydl::Int64Type(), 1)));
  const std::string got = Encoded(v);
  // Entries may come in either order; check the value message's body.
  const std::string ab = "02 01 61 E0 01 62 00 00 02";
  const std::string ba = "02 01 62 00 00 02 01 61 E0";
  EXPECT_TRUE(got.ends_with("52 01 09 01 01 09 | " + ab) ||
              got.ends_with("52 01 09 01 01 09 | " + ba))
      << got;
}

TEST_F(EncoderTest, BytesEntryByEntryAndBytesInAField) {
  ydl::Encoder& e = E();
  ASSERT_TRUE(e.StartValue(ydl::ByteListType()).ok());
  ASSERT_TRUE(e.SetLenHint(2).ok());
  ASSERT_TRUE(e.NextEntry(false).ok());
  ASSERT_TRUE(e.StartValue(ydl::ByteType()).ok());
  ASSERT_TRUE(e.EncodeUint(200).ok());
  ASSERT_TRUE(e.FinishValue().ok());
  ASSERT_TRUE(e.NextEntryValueUint(ydl::ByteType(), 201).ok());
  ASSERT_TRUE(e.NextEntry(true).ok());
  ASSERT_TRUE(e.FinishValue().ok());
  ASSERT_TRUE(e.WriteValueBytes(ydl::ByteListType(), "\xC8\xC9").ok());
  EXPECT_EQ(sink_->Writes(), "81 | 4E 02 C8 C9 | 4E 02 C8 C9");

  // Elsewhere a byte takes the unsigned form.
  SetUp();
  const ydl::Type* b = ydl::StructType({{"B", ydl::ByteType()}});
  ydl::Value v = ydl::ZeroValue(b);
  v.StructField(0).AssignUint(200);
  EXPECT_TRUE(Encoded(v).ends_with("52 04 00 FF C8 E1")) << sink_->Writes();
}

TEST_F(EncoderTest, FieldsEntriesAndHints) {
  ydl::Encoder& e = E();
  const ydl::Type* u = ydl::UnionType({{"A", ydl::BoolType()}, {"B", ydl::StringType()}});
  ASSERT_TRUE(e.StartValue(u).ok());
  ASSERT_TRUE(e.NextFieldValueString("B", ydl::StringType(), "").ok());
  ASSERT_TRUE(e.NextField("").ok());  // a union writes no end
  ASSERT_TRUE(e.FinishValue().ok());
  EXPECT_TRUE(sink_->Writes().ends_with("52 02 01 00")) << sink_->Writes();

  // An array needs no hint, and a hint on it changes nothing.
  SetUp();
  const ydl::Type* arr = ydl::ArrayType(2, ydl::Int8Type());
  ASSERT_TRUE(E().StartValue(arr).ok());
  ASSERT_TRUE(E().SetLenHint(7).ok());
  ASSERT_TRUE(E().NextEntryValueInt(ydl::Int8Type(), -1).ok());
  ASSERT_TRUE(E().NextEntryValueInt(ydl::Int8Type(), 1).ok());
  ASSERT_TRUE(E().NextEntry(true).ok());
  ASSERT_TRUE(E().FinishValue().ok());
  EXPECT_TRUE(sink_->Writes().ends_with("52 03 00 01 02")) << sink_->Writes();

  // A list without a hint fails when its entries end.
  SetUp();
  const ydl::Type* l = ydl::ListType(ydl::Int8Type());
  ASSERT_TRUE(E().StartValue(l).ok());
  ASSERT_TRUE(E().NextEntryValueInt(ydl::Int8Type(), 1).ok());
  EXPECT_EQ(E().NextEntry(true), errEntriesMustSetLenHint());

  // An empty list is a hint of 0 and one NextEntry(true).
  SetUp();
  ASSERT_TRUE(E().StartValue(l).ok());
  ASSERT_TRUE(E().SetLenHint(0).ok());
  ASSERT_TRUE(E().NextEntry(true).ok());
  ASSERT_TRUE(E().FinishValue().ok());
  EXPECT_TRUE(sink_->Writes().ends_with("52 01 00")) << sink_->Writes();
}

// A writer that knows a field's index names it too: the index is used only
// when the field at that index has that name, so a wrong index still writes
// the named field, the bytes of the name forms.
TEST_F(EncoderTest, FieldsByIndexWriteTheNamedField) {
  const ydl::Type* s = ydl::StructType({{"A", ydl::Int32Type()}, {"B", ydl::StringType()}});
  const std::string want = "52 06 01 01 61 00 02 E1";  // B="a", A=1
  for (const int64_t bIndex : {1, 0, 2, -1}) {
    SetUp();
    ydl::Encoder& e = E();
    ASSERT_TRUE(e.StartValue(s).ok());
    ASSERT_TRUE(e.NextFieldAt(bIndex, "B").ok());
    ASSERT_TRUE(e.WriteValueString(ydl::StringType(), "a").ok());
    ASSERT_TRUE(e.NextFieldValueIntAt(1 - bIndex, "A", ydl::Int32Type(), 1).ok());
    ASSERT_TRUE(e.NextFieldAt(-1, "").ok());
    ASSERT_TRUE(e.FinishValue().ok());
    EXPECT_TRUE(sink_->Writes().ends_with(want)) << bIndex << ": " << sink_->Writes();
  }
  SetUp();
  ASSERT_TRUE(E().StartValue(s).ok());
  EXPECT_EQ(E().NextFieldValueUintAt(0, "Z", ydl::Uint32Type(), 1).ToString(),
            "yom: NextField called with invalid field \"Z\"");
}

TEST_F(EncoderTest, MisuseFailsAndWritesNothing) {
  ydl::Encoder& e = E();
  base::Error err = e.StartValue(ydl::AnyType());
  EXPECT_EQ(err.ToString(), "only concrete types allowed for StartValue (type was any)");
  const ydl::Type* s = ydl::StructType({{"A", ydl::Int32Type()}});
  EXPECT_EQ(e.NilValue(s).ToString(),
            "concrete types disallowed for NilValue (type was struct{A int32})");
  for (auto op : std::vector<std::function<base::Error()>>{
           [&] { return e.FinishValue(); }, [&] { return e.NextEntry(false); },
           [&] { return e.NextField("A"); }, [&] { return e.SetLenHint(1); },
           [&] { return e.EncodeBytes("x"); }, [&] { return e.EncodeString("x"); },
           [&] { return e.NextEntryValueUint(ydl::Uint64Type(), 1); },
           [&] { return e.NextFieldValueBool("A", ydl::BoolType(), true); }}) {
    EXPECT_EQ(op(), errEmptyEncoderStack());
  }
  const ydl::Type* en = ydl::NamedType("E", ydl::EnumType({"A", "B"}));
  err = e.WriteValueString(en, "C");
  EXPECT_EQ(yerror::IDOf(err), errLabelNotInType.ID);
  EXPECT_NE(err.ToString().find("enum label C doesn't exist in type E enum{A;B}"),
            std::string::npos)
      << err.ToString();
  EXPECT_EQ(sink_->NumWrites(), 0u);  // not even the version byte

  ASSERT_TRUE(e.StartValue(s).ok());
  EXPECT_EQ(e.NextField("Z").ToString(), "yom: NextField called with invalid field \"Z\"");
  EXPECT_EQ(e.NextFieldValueInt("", ydl::Int32Type(), 1).ToString(),
            "yom: NextField called with invalid field \"\"");
  ASSERT_TRUE(e.NextField("").ok());
  ASSERT_TRUE(e.FinishValue().ok());
  ASSERT_TRUE(e.WriteValueString(en, "B").ok());
  EXPECT_TRUE(
      sink_->Writes().ends_with("52 01 E1 | 53 0B 01 00 01 45 01 02 01 41 01 42 E1 | 54 01"))
      << sink_->Writes();
}

TEST_F(EncoderTest, SinkFailures) {
  base::Error boom = base::NewError("boom");
  // The value message fails: the version byte stays written, nothing else.
  sink_->FailAt(1, boom);
  EXPECT_EQ(enc_->Encode(Uint(ydl::Uint64Type(), 5)), boom);
  EXPECT_EQ(sink_->Writes(), "81");
  // The message is finished: the encoder goes on with the next one.
  EXPECT_TRUE(enc_->Encode(Uint(ydl::Uint64Type(), 6)).ok());
  EXPECT_EQ(sink_->Writes(), "81 | 0C 06");

  // A type message fails: nothing of the value reaches the sink.
  SetUp();
  sink_->FailAt(1, boom);
  const ydl::Type* p = NamedStruct("P", {{"X", ydl::Int32Type()}});
  EXPECT_EQ(enc_->Encode(ydl::ZeroValue(p)), boom);
  EXPECT_EQ(sink_->Writes(), "81");
}

TEST_F(EncoderTest, SharedTypeEncoderWritesTypesElsewhere) {
  auto flow = std::make_shared<RecordingSink>();
  std::shared_ptr<TypeEncoder> types = NewTypeEncoder(flow);
  auto a_sink = std::make_shared<RecordingSink>();
  auto b_sink = std::make_shared<RecordingSink>();
  std::unique_ptr<Encoder> a = NewEncoderWithTypeEncoder(a_sink, types);
  std::unique_ptr<Encoder> b = NewEncoderWithTypeEncoder(b_sink, types);
  const ydl::Type* p = NamedStruct("P", {{"X", ydl::Int32Type()}});
  ASSERT_TRUE(a->Encode(ydl::ZeroValue(p)).ok());
  ASSERT_TRUE(b->Encode(ydl::ZeroValue(p)).ok());
  ASSERT_TRUE(b->Encode(ydl::StringValue(nullptr, "")).ok());
  EXPECT_EQ(flow->Writes(), "81 | 51 0D 06 00 01 50 01 01 00 01 58 01 08 E1 E1");
  EXPECT_EQ(a_sink->Writes(), "81 | 52 01 E1");
  EXPECT_EQ(b_sink->Writes(), "81 | 52 01 E1 | 06 00");
}

TEST_F(EncoderTest, RawValues) {
  encoder81& e = Engine();
  // A nil optional kept raw.
  const ydl::Type* s = NamedStruct("S", {{"A", ydl::Int32Type()}});
  const ydl::Type* opt = ydl::OptionalType(s);
  RawValueView nil{Version81, opt, {}, {}, "\xE0"};
  ASSERT_TRUE(e.writeRawBytes(nil).ok());
  EXPECT_TRUE(sink_->Writes().ends_with("52 01 E0")) << sink_->Writes();

  // A value with an any: its types entered in order, its lengths copied.
  SetUp();
  const ydl::Type* l = ydl::ListType(ydl::AnyType());
  const ydl::Type* refs[] = {ydl::StringType(), ydl::Uint64Type()};
  const uint64_t lens[] = {2, 1};
  const std::string data = Unhex("02 00 00 01 61 01 01 05");
  RawValueView raw{Version81, l, refs, lens, data};
  ASSERT_TRUE(Engine().writeRawBytes(raw).ok());
  EXPECT_EQ(sink_->Writes(),
            "81 | 51 04 03 01 0F E1 | 52 02 03 06 02 02 01 08 | 02 00 00 01 61 01 01 05");
}

TEST_F(EncoderTest, OnlyVersion81) {
  EXPECT_DEATH(NewVersionedEncoder(Version(0x82), sink_), "unsupported YOM version: 82");
  EXPECT_DEATH(NewVersionedTypeEncoder(Version(0x80), sink_), "unsupported YOM version: 80");
  EXPECT_EQ(sink_->NumWrites(), 0u);
}

}  // namespace
}  // namespace y42::yom
