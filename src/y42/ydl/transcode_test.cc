/*
 * Checks Transcode by recording and replaying. A value is written to a RecordingEncoder, its
 * events are played back by a ReplayDecoder, and Transcode copies them into a second recorder
 * whose calls are compared with the first or with a written-out list. Further tests read the copy
 * back as a value, watch the bit widths asked of the decoder, and make either side fail part way.
 */
#include "y42/ydl/transcode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace y42::ydl {
namespace {

using Calls = std::vector<std::string>;

// The expected calls below spell this type out as "P struct{X int32;Y int32}", so a change here
// has to be made there too.
const Type* PointType() {
  return NamedType("P", StructType({{"X", Int32Type()}, {"Y", Int32Type()}}));
}

Value Point(int64_t x, int64_t y) {
  Value p = ZeroValue(PointType());
  p.AssignField(0, IntValue(Int32Type(), x));
  p.AssignField(1, IntValue(Int32Type(), y));
  return p;
}

// Lets set fill a zero value of t in place. Used where a value must bring its own type along, as
// inside an any field.
Value Scalar(const Type* t, auto set) {
  Value v = ZeroValue(t);
  set(v);
  return v;
}

// A record with a field of every kind, each non-zero, and zero fields that
// the stream leaves out.
Value Kitchen() {
  const Type* color = NamedType("Color", EnumType({"Red", "Green"}));
  const Type* u = NamedType("U", UnionType({{"A", Int32Type()}, {"B", StringType()}}));
  const Type* t = NamedType("h11.Kitchen", StructType({{"Bool", BoolType()},
                                                       {"Byte", ByteType()},
                                                       {"U16", Uint16Type()},
                                                       {"U32", Uint32Type()},
                                                       {"U64", Uint64Type()},
                                                       {"I8", Int8Type()},
                                                       {"I16", Int16Type()},
                                                       {"I32", Int32Type()},
                                                       {"I64", Int64Type()},
                                                       {"F32", Float32Type()},
                                                       {"F64", Float64Type()},
                                                       {"Str", StringType()},
                                                       {"Enum", color},
                                                       {"Type", TypeObjectType()},
                                                       {"Bytes", ByteListType()},
                                                       {"Arr", ArrayType(3, ByteType())},
                                                       {"List", ListType(Int32Type())},
                                                       {"Set", SetType(StringType())},
                                                       {"Map", MapType(StringType(), PointType())},
                                                       {"Nested", PointType()},
                                                       {"Union", u},
                                                       {"Any", AnyType()},
                                                       {"Anys", ListType(AnyType())},
                                                       {"Opt", OptionalType(PointType())},
                                                       {"ZeroI32", Int32Type()},
                                                       {"ZeroList", ListType(StringType())}}));
  Value v = ZeroValue(t);
  // The value returned for a field refers into v, so assigning through the temporary changes v
  // itself.
  auto field = [&](const char* name) { return v.StructFieldByName(name); };
  field("Bool").AssignBool(true);
  // Above 127, so treating the byte as signed would show.
  field("Byte").AssignUint(200);
  field("U16").AssignUint(65535);
  // Just the top bit, 2147483648, which does not fit an int32.
  field("U32").AssignUint(1u << 31);
  field("U64").AssignUint(UINT64_MAX);
  field("I8").AssignInt(-128);
  // Outside the int8 range, so a read at too small a width could not keep it.
  field("I16").AssignInt(-300);
  field("I32").AssignInt(1 << 30);
  field("I64").AssignInt(INT64_MIN);
  // A power of two is exact in 32 bits, so no rounding can disturb the comparison.
  field("F32").AssignFloat(0.5);
  // Far beyond the range of a 32-bit float, so it needs the full 64 bits.
  field("F64").AssignFloat(-1e300);
  // The accented letter takes two bytes in UTF-8, so the length in bytes differs from the number
  // of letters.
  field("Str").AssignString("héllo");
  field("Enum").AssignEnumLabel("Green");
  field("Type").AssignTypeObject(PointType());
  // The explicit length of 3 keeps the zero byte and the b; built from the bare literal, the
  // string would end after the a.
  field("Bytes").AssignBytes(std::string("a\0b", 3));
  field("Arr").AssignBytes("xyz");
  // Entry 0 is left at zero, so the list holds 0 and -7: unlike a zero field, a zero entry still
  // has to appear in the stream.
  field("List").AssignLen(2);
  field("List").Index(1).AssignInt(-7);
  field("Set").AssignSetKey(StringValue(nullptr, "b"));
  field("Set").AssignSetKey(StringValue(nullptr, "a"));
  // Y is zero here and X is zero in Nested below, so a record with a left-out field is met both
  // inside a map and inside another record.
  field("Map").AssignMapIndex(StringValue(nullptr, "k"), Point(1, 0));
  field("Nested").Assign(Point(0, 9));
  Value un = ZeroValue(u);
  // Picks B, because a zero union already stands at A and would not show whether the choice is
  // copied.
  un.AssignField(1, StringValue(nullptr, "chosen"));
  field("Union").Assign(un);
  field("Any").Assign(Scalar(Int64Type(), [](Value& x) { x.AssignInt(42); }));
  // Slot 1 is not assigned and stays a nil any between two filled ones, which takes the copy
  // through its nil branch in the middle of a list.
  field("Anys").AssignLen(3);
  field("Anys").AssignIndex(0, Point(3, 4));
  field("Anys").AssignIndex(2, StringValue(nullptr, "s"));
  field("Opt").Assign(OptionalValue(Point(5, 6)));
  return v;
}

// Records v's stream, replays it through Transcode into a new recorder.
struct Copied {
  // What the value's own writer called, against what Transcode called. at_end tells whether the
  // copy used up the whole stream, with nothing left over.
  Calls original;
  Calls copy;
  bool at_end = false;
  base::Error err;
};

Copied TranscodeOf(const Value& v) {
  RecordingEncoder source;
  // EXPECT rather than ASSERT, since a gtest ASSERT can be used just in functions that return
  // void.
  EXPECT_TRUE(v.YDLWrite(source).ok());
  ReplayDecoder dec(source.events());
  RecordingEncoder out;
  Copied c;
  c.err = Transcode(out, dec);
  c.original = source.calls();
  c.copy = out.calls();
  c.at_end = dec.AtEnd();
  return c;
}

// Equal call lists show that the copy matches the writer; the second half shows that the copied
// events also decode to an equal value.
TEST(TranscodeTest, CopiesEveryKindWithTheSameCalls) {
  Copied c = TranscodeOf(Kitchen());
  ASSERT_TRUE(c.err.ok()) << c.err.ToString();
  EXPECT_TRUE(c.at_end);
  EXPECT_EQ(c.copy, c.original);
  // The copy reads back as the same value.
  RecordingEncoder source;
  // Recorded afresh because Copied keeps the call texts, while a replay needs the events.
  ASSERT_TRUE(Kitchen().YDLWrite(source).ok());
  ReplayDecoder dec(source.events());
  RecordingEncoder out;
  ASSERT_TRUE(Transcode(out, dec).ok());
  ReplayDecoder again(out.events());
  // Starts without a type, so the type must come from the copied stream as well.
  Value back;
  ASSERT_TRUE(back.YDLRead(again).ok());
  EXPECT_TRUE(EqualValue(back, Kitchen())) << back.String();
}

TEST(TranscodeTest, CallSequences) {
  // want is the complete list of calls on the receiving encoder, so an extra or missing call fails
  // the case just as a wrong one does.
  struct {
    const char* name;
    Value v;
    Calls want;
  } cases[] = {
      {"nil any", ZeroValue(AnyType()), {"NilValue(any)"}},
      {"nil optional: no SetNextStartValueIsOptional",
       ZeroValue(OptionalType(PointType())),
       {"NilValue(?P struct{X int32;Y int32})"}},
      {"present optional record",
       OptionalValue(Point(0, 3)),
       {"SetNextStartValueIsOptional()", "StartValue(P struct{X int32;Y int32})",
        "NextField(\"Y\")", "StartValue(int32)", "EncodeInt(3)", "FinishValue()", "NextField(\"\")",
        "FinishValue()"}},
      {"empty list",
       ZeroValue(ListType(StringType())),
       {"StartValue([]string)", "SetLenHint(0)", "NextEntry(true)", "FinishValue()"}},
      {"array gets the decoder's length hint",
       ZeroValue(ArrayType(2, BoolType())),
       {"StartValue([2]bool)", "SetLenHint(2)", "NextEntry(false)", "StartValue(bool)",
        "EncodeBool(false)", "FinishValue()", "NextEntry(false)", "StartValue(bool)",
        "EncodeBool(false)", "FinishValue()", "NextEntry(true)", "FinishValue()"}},
      {"union copied field by field",
       ZeroValue(UnionType({{"A", Int32Type()}, {"B", StringType()}})),
       {"StartValue(union{A int32;B string})", "NextField(\"A\")", "StartValue(int32)",
        "EncodeInt(0)", "FinishValue()", "NextField(\"\")", "FinishValue()"}},
      {"record holding only its non-zero fields",
       Point(0, 0),
       {"StartValue(P struct{X int32;Y int32})", "NextField(\"\")", "FinishValue()"}},
  };
  for (auto& c : cases) {
    Copied got = TranscodeOf(c.v);
    ASSERT_TRUE(got.err.ok()) << c.name << ": " << got.err.ToString();
    EXPECT_TRUE(got.at_end) << c.name;
    EXPECT_EQ(got.copy, c.want) << c.name;
  }
}

// Forwards to a decoder and notes the bit lengths that numbers are read with.
class BitLenSpy : public Decoder {
 public:
  // Keeps a reference, so the wrapped decoder must outlive the spy.
  explicit BitLenSpy(Decoder& d) : d_(d) {}
  base::Result<bool> DecodeBool() override { return d_.DecodeBool(); }
  base::Error DecodeBytes(int64_t n, std::string* x) override { return d_.DecodeBytes(n, x); }
  base::Result<double> DecodeFloat(int bitlen) override {
    // Noted before forwarding, so a read that fails is recorded too.
    reads.push_back(base::Sprintf("float%d", bitlen));
    return d_.DecodeFloat(bitlen);
  }
  base::Result<int64_t> DecodeInt(int bitlen) override {
    reads.push_back(base::Sprintf("int%d", bitlen));
    return d_.DecodeInt(bitlen);
  }
  base::Result<uint64_t> DecodeUint(int bitlen) override {
    reads.push_back(base::Sprintf("uint%d", bitlen));
    return d_.DecodeUint(bitlen);
  }
  base::Result<std::string> DecodeString() override { return d_.DecodeString(); }
  // Written ydl::Type because inside the class the plain name Type means the member function.
  base::Result<const ydl::Type*> DecodeTypeObject() override { return d_.DecodeTypeObject(); }
  base::Error FinishValue() override { return d_.FinishValue(); }
  void IgnoreNextStartValue() override { d_.IgnoreNextStartValue(); }
  int64_t Index() const override { return d_.Index(); }
  bool IsAny() const override { return d_.IsAny(); }
  bool IsNil() const override { return d_.IsNil(); }
  bool IsOptional() const override { return d_.IsOptional(); }
  int64_t LenHint() const override { return d_.LenHint(); }
  base::Result<bool> NextEntry() override { return d_.NextEntry(); }
  base::Result<std::string> NextField() override { return d_.NextField(); }
  base::Error SkipValue() override { return d_.SkipValue(); }
  base::Error StartValue(const ydl::Type* want) override { return d_.StartValue(want); }
  const ydl::Type* Type() const override { return d_.Type(); }

  std::vector<std::string> reads;

 private:
  Decoder& d_;
};

TEST(TranscodeTest, NumbersPassAtTheirOwnWidth) {
  Value v = ZeroValue(StructType({{"A", Int8Type()}, {"B", Float32Type()}, {"C", Uint16Type()}}));
  // The three values are non-zero on purpose of the check: a zero field is left out of the stream,
  // and its width would then not be read at all.
  v.StructField(0).AssignInt(-5);
  v.StructField(1).AssignFloat(1.5);
  v.StructField(2).AssignUint(7);
  RecordingEncoder source;
  ASSERT_TRUE(v.YDLWrite(source).ok());
  ReplayDecoder replay(source.events());
  BitLenSpy spy(replay);
  RecordingEncoder out;
  ASSERT_TRUE(Transcode(out, spy).ok());
  EXPECT_EQ(spy.reads, (std::vector<std::string>{"int8", "float32", "uint16"}));
  EXPECT_EQ(out.calls(), source.calls());
}

TEST(TranscodeTest, FirstErrorOfEitherSideIsReturnedUnchanged) {
  RecordingEncoder source;
  ASSERT_TRUE(Kitchen().YDLWrite(source).ok());

  // The encoder fails at its fourth call: the error comes back as it is, and
  // nothing is written after it.
  base::Error full = base::NewError("full");
  ReplayDecoder dec(source.events());
  RecordingEncoder out;
  // Calls are counted from 0, so 3 is the fourth. The failing call is itself recorded, hence the
  // expected size of 4.
  out.FailAt(3, full);
  EXPECT_EQ(Transcode(out, dec), full);
  EXPECT_EQ(out.calls().size(), 4u);

  // The decoder runs dry half way.
  std::vector<CoderEvent> half(source.events().begin(),
                               source.events().begin() + source.events().size() / 2);
  // With half of the events gone, values that were opened are not closed, so the replay must run
  // out. The "replay:" text in the message shows that the error came from the decoder.
  ReplayDecoder short_dec(half);
  RecordingEncoder out2;
  base::Error err = Transcode(out2, short_dec);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.ToString().find("replay:"), std::string::npos) << err.ToString();
}

}  // namespace
}  // namespace y42::ydl
