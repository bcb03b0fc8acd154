/*
 * Checks how a Value is written to an Encoder and read back from a Decoder. The write tests run
 * YDLWrite into a RecordingEncoder and compare the recorded calls, as text and in order, with a
 * literal list. The read tests turn recorded events into a ReplayDecoder, either from a written
 * Value through RoundTrip or from hand-made calls through Stream, and hand it to YDLRead.
 * Hand-made calls reach the error paths, such as a union with two fields. Tests share no state,
 * but steps inside one often reuse a target, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace y42::ydl {
namespace {

using Calls = std::vector<std::string>;

// Builds the type anew on each call, while tests below compare types by pointer. They pass only if
// the builders return one pointer for equal types.
const Type* PointType() {
  return NamedType("P", StructType({{"X", Int32Type()}, {"Y", Int32Type()}}));
}

// Starts from the zero P because fields can only be assigned on a value that already has its type;
// 0 and 1 are the positions of X and Y.
Value Point(int64_t x, int64_t y) {
  Value p = ZeroValue(PointType());
  p.AssignField(0, IntValue(Int32Type(), x));
  p.AssignField(1, IntValue(Int32Type(), y));
  return p;
}

// Uses EXPECT rather than ASSERT because a fatal gtest assertion needs a function returning void.
// After a failed write the calls made so far are still returned, so the comparison shows where it
// stopped.
Calls WriteCalls(const Value& v) {
  RecordingEncoder enc;
  base::Error err = v.YDLWrite(enc);
  EXPECT_TRUE(err.ok()) << err.ToString();
  return enc.calls();
}

TEST(ValueWriteTest, CallSequences) {
  Value any = ZeroValue(AnyType());
  // Nil is one NilValue call, with no StartValue before it and no FinishValue after it.
  EXPECT_EQ(WriteCalls(any), (Calls{"NilValue(any)"}));

  const Type* opt_t = OptionalType(PointType());
  // The optional mark comes first in both cases, but the type differs: an absent value passes ?P
  // to NilValue, a present one passes the bare P to StartValue.
  EXPECT_EQ(WriteCalls(ZeroValue(opt_t)),
            (Calls{"SetNextStartValueIsOptional()", "NilValue(?P struct{X int32;Y int32})"}));
  // X is 0 and is left out, so the first name is Y. The empty name marks the end of the fields and
  // must come before the FinishValue of the struct.
  EXPECT_EQ(WriteCalls(OptionalValue(Point(0, 3))),
            (Calls{"SetNextStartValueIsOptional()", "StartValue(P struct{X int32;Y int32})",
                   "NextField(\"Y\")", "StartValue(int32)", "EncodeInt(3)", "FinishValue()",
                   "NextField(\"\")", "FinishValue()"}));

  // A value held by an any is written with its own type.
  any.Assign(StringValue(nullptr, "s"));
  EXPECT_EQ(WriteCalls(any), (Calls{"StartValue(string)", "EncodeString(\"s\")", "FinishValue()"}));

  // A struct whose fields are all zero.
  EXPECT_EQ(WriteCalls(ZeroValue(PointType())),
            (Calls{"StartValue(P struct{X int32;Y int32})", "NextField(\"\")", "FinishValue()"}));

  // A union writes its field even when zero.
  const Type* u = UnionType({{"A", Int32Type()}, {"B", StringType()}});
  // The zero union has its first field, A, selected with the value 0. Leaving it out as a struct
  // does would lose which field is set.
  EXPECT_EQ(WriteCalls(ZeroValue(u)),
            (Calls{"StartValue(union{A int32;B string})", "NextField(\"A\")", "StartValue(int32)",
                   "EncodeInt(0)", "FinishValue()", "NextField(\"\")", "FinishValue()"}));

  // Arrays carry no length hint; lists, sets and maps do, empty ones too.
  Value arr = ZeroValue(ArrayType(2, BoolType()));
  arr.Index(1).AssignBool(true);
  // Entries are found by position, so the false at index 0 is written although it is zero. Each
  // entry follows a NextEntry(false), and NextEntry(true) closes the list of entries.
  EXPECT_EQ(WriteCalls(arr),
            (Calls{"StartValue([2]bool)", "NextEntry(false)", "StartValue(bool)",
                   "EncodeBool(false)", "FinishValue()", "NextEntry(false)", "StartValue(bool)",
                   "EncodeBool(true)", "FinishValue()", "NextEntry(true)", "FinishValue()"}));
  EXPECT_EQ(WriteCalls(ZeroValue(ListType(StringType()))),
            (Calls{"StartValue([]string)", "SetLenHint(0)", "NextEntry(true)", "FinishValue()"}));
  Value m = ZeroValue(MapType(StringType(), AnyType()));
  // A Value without a type, stored under an any element type, becomes a nil any. One
  // NextEntry(false) covers the key and its value together, so the single pair yields two values
  // and a length hint of 1.
  m.AssignMapIndex(StringValue(nullptr, "k"), Value());
  EXPECT_EQ(WriteCalls(m), (Calls{"StartValue(map[string]any)", "SetLenHint(1)", "NextEntry(false)",
                                  "StartValue(string)", "EncodeString(\"k\")", "FinishValue()",
                                  "NilValue(any)", "NextEntry(true)", "FinishValue()"}));

  // Scalars of every content call.
  const Type* e = EnumType({"A", "B"});
  Value ev = ZeroValue(e);
  // Index 1 is the label B. The label is what gets written, not the index.
  ev.AssignEnumIndex(1);
  EXPECT_EQ(WriteCalls(ev),
            (Calls{"StartValue(enum{A;B})", "EncodeString(\"B\")", "FinishValue()"}));
  Value bytes = ZeroValue(ArrayType(2, ByteType()));
  // Bytes go out in a single EncodeBytes call, with no NextEntry calls, unlike the bool array
  // above.
  EXPECT_EQ(WriteCalls(bytes),
            (Calls{"StartValue([2]byte)", "EncodeBytes(\"\\x00\\x00\")", "FinishValue()"}));
  // The zero type object is the any type, so it is written as any and not as nil.
  Value t = ZeroValue(TypeObjectType());
  EXPECT_EQ(WriteCalls(t),
            (Calls{"StartValue(typeobject)", "EncodeTypeObject(any)", "FinishValue()"}));
  Value f = ZeroValue(Float32Type());
  // 0.5 is exact in 32 bits, so the recorded text does not depend on rounding.
  f.AssignFloat(0.5);
  EXPECT_EQ(WriteCalls(f), (Calls{"StartValue(float32)", "EncodeFloat(0.5)", "FinishValue()"}));
  Value b = ZeroValue(ListType(Uint16Type()));
  b.AssignLen(1);
  // Only byte elements take the EncodeBytes path; a list of uint16 is written entry by entry.
  b.Index(0).AssignUint(300);
  EXPECT_EQ(WriteCalls(b), (Calls{"StartValue([]uint16)", "SetLenHint(1)", "NextEntry(false)",
                                  "StartValue(uint16)", "EncodeUint(300)", "FinishValue()",
                                  "NextEntry(true)", "FinishValue()"}));
}

// Without a failure Point(1, 2) makes eleven calls. Five are recorded here: StartValue, NextField
// X, StartValue, EncodeInt and the FinishValue of X. Nothing of Y follows, and the encoder's error
// comes back unchanged.
TEST(ValueWriteTest, FirstFailureEndsTheWrite) {
  RecordingEncoder enc;
  enc.FailAt(4, base::NewError("full"));
  base::Error err = Point(1, 2).YDLWrite(enc);
  EXPECT_EQ(err.ToString(), "full");
  EXPECT_EQ(enc.calls().size(), 5u);
  // The missing type is reported with its own message rather than the "full" that the same encoder
  // gave before.
  EXPECT_EQ(Value().YDLWrite(enc).ToString(), "ydl: write of a value without a type");
}

TEST(TypeWriteTest, TypesAsValues) {
  RecordingEncoder enc;
  ASSERT_TRUE(ListType(Int32Type())->YDLWrite(enc).ok());
  // A null type pointer is written as any, which agrees with TypeIsZero(nullptr) below: null and
  // any both stand for the zero type object.
  ASSERT_TRUE(WriteTypeObject(enc, nullptr).ok());
  EXPECT_EQ(enc.calls(), (Calls{"WriteValueTypeObject([]int32)", "WriteValueTypeObject(any)"}));
  EXPECT_TRUE(AnyType()->YDLIsZero());
  EXPECT_TRUE(TypeIsZero(nullptr));
  EXPECT_FALSE(TypeObjectType()->YDLIsZero());
}

// The shortcut defaults of Encoder are their long forms.
class LongFormEncoder : public Encoder {
 public:
  // Only the basic calls are forwarded to r. The shortcuts stay with the defaults of Encoder, so r
  // records the basic calls those defaults make. Calling a RecordingEncoder directly would not
  // show this, since it records WriteValueTypeObject as one call.
  base::Error EncodeBool(bool v) override { return r.EncodeBool(v); }
  base::Error EncodeBytes(std::string_view v) override { return r.EncodeBytes(v); }
  base::Error EncodeFloat(double v) override { return r.EncodeFloat(v); }
  base::Error EncodeInt(int64_t v) override { return r.EncodeInt(v); }
  base::Error EncodeString(std::string_view v) override { return r.EncodeString(v); }
  base::Error EncodeTypeObject(const Type* v) override { return r.EncodeTypeObject(v); }
  base::Error EncodeUint(uint64_t v) override { return r.EncodeUint(v); }
  base::Error FinishValue() override { return r.FinishValue(); }
  base::Error NextEntry(bool done) override { return r.NextEntry(done); }
  base::Error NextField(std::string_view name) override { return r.NextField(name); }
  base::Error NilValue(const Type* tt) override { return r.NilValue(tt); }
  base::Error SetLenHint(int64_t n) override { return r.SetLenHint(n); }
  void SetNextStartValueIsOptional() override { r.SetNextStartValueIsOptional(); }
  base::Error StartValue(const Type* tt) override { return r.StartValue(tt); }
  RecordingEncoder r;
};

TEST(EncoderTest, ShortcutDefaultsAreLongForms) {
  LongFormEncoder enc;
  // One shortcut of each family is tried: NextField and NextEntry put their step before the value,
  // WriteValue has none. That gives 4 + 4 + 3 = 11 calls.
  ASSERT_TRUE(enc.NextFieldValueInt("A", Int32Type(), 5).ok());
  // BoolType() is the content here, not the type of the value, so StartValue receives typeobject.
  ASSERT_TRUE(enc.NextEntryValueTypeObject(BoolType()).ok());
  ASSERT_TRUE(enc.WriteValueBytes(ByteListType(), "ab").ok());
  EXPECT_EQ(enc.r.calls(),
            (Calls{"NextField(\"A\")", "StartValue(int32)", "EncodeInt(5)", "FinishValue()",
                   "NextEntry(false)", "StartValue(typeobject)", "EncodeTypeObject(bool)",
                   "FinishValue()", "StartValue([]byte)", "EncodeBytes(\"ab\")", "FinishValue()"}));
}

// Reads back what a value writes, into a value without a type.
Value RoundTrip(const Value& v) {
  RecordingEncoder enc;
  EXPECT_TRUE(v.YDLWrite(enc).ok());
  ReplayDecoder dec(enc.events());
  // With no type of its own, the target has to take everything, its type included, from the
  // stream.
  Value out;
  base::Error err = out.YDLRead(dec);
  EXPECT_TRUE(err.ok()) << err.ToString();
  // Catches a read that succeeds but leaves events behind, which comparing the values alone would
  // miss.
  EXPECT_TRUE(dec.AtEnd());
  return out;
}

TEST(ValueReadTest, RoundTrips) {
  const Type* t = StructType({{"L", ListType(PointType())},
                              {"M", MapType(StringType(), AnyType())},
                              {"S", SetType(PointType())},
                              {"B", ListType(ByteType())},
                              {"A", ArrayType(2, ByteType())},
                              {"U", UnionType({{"I", Int64Type()}, {"F", Float64Type()}})},
                              {"O", OptionalType(PointType())},
                              {"T", TypeObjectType()},
                              {"E", EnumType({"X", "Y"})}});
  Value v = ZeroValue(t);
  // Entry 0 stays a zero point, so a struct written without any fields has to come back as an
  // entry and keep the 3, 4 point at index 1.
  v.StructField(0).AssignLen(2);
  v.StructField(0).AssignIndex(1, Point(3, 4));
  // The any values of the map cover three cases: a plain number, nil, and an optional, whose
  // optional mark must survive inside the any.
  v.StructField(1).AssignMapIndex(StringValue(nullptr, "a"), IntValue(Int32Type(), 1));
  v.StructField(1).AssignMapIndex(StringValue(nullptr, "b"), Value());
  v.StructField(1).AssignMapIndex(StringValue(nullptr, "c"), OptionalValue(Point(1, 1)));
  v.StructField(2).AssignSetKey(Point(5, 6));
  v.StructField(3).AssignBytes("bytes");
  v.StructField(4).AssignBytes("xy");
  Value f = ZeroValue(Float64Type());
  f.AssignFloat(2.5);
  // Assigning position 1 selects F, so the union is not in its zero state, where the first field
  // would be set.
  v.StructField(5).AssignField(1, f);
  v.StructField(6).Assign(OptionalValue(Point(7, 8)));
  v.StructField(7).AssignTypeObject(ErrorType());
  v.StructField(8).AssignEnumLabel("Y");
  Value back = RoundTrip(v);
  // A pointer comparison: the read must end up with the very same type object, not just an equal
  // looking one.
  EXPECT_EQ(back.Type(), t);
  EXPECT_EQ(back, v);

  // Untyped targets take the delivered type.
  Value u32 = ZeroValue(Uint32Type());
  u32.AssignUint(9);
  EXPECT_EQ(RoundTrip(u32).Type(), Uint32Type());
  // Nil still carries a type: the target ends as a nil any, not as a Value without a type.
  Value nil_any = RoundTrip(ZeroValue(AnyType()));
  EXPECT_EQ(nil_any.Type(), AnyType());
  EXPECT_TRUE(nil_any.IsNil());
  Value opt = RoundTrip(OptionalValue(Point(1, 2)));
  EXPECT_EQ(opt.Type(), OptionalType(PointType()));
  EXPECT_EQ(opt.Elem().StructField(1).Int(), 2);
  // The target becomes a nil ?P, so the type passed to NilValue is kept.
  Value nil_opt = RoundTrip(ZeroValue(OptionalType(PointType())));
  EXPECT_EQ(nil_opt.Type(), OptionalType(PointType()));
  EXPECT_TRUE(nil_opt.IsNil());
}

// A stream built by hand through the recording encoder.
template <typename Fn>
ReplayDecoder Stream(Fn&& write) {
  RecordingEncoder enc;
  // The callbacks discard the encoder's results, so a mistake in a hand-made stream shows up only
  // when it is read.
  write(enc);
  return ReplayDecoder(enc.events());
}

TEST(ValueReadTest, TargetsOfAGivenType) {
  // An any that holds a string takes whatever is delivered.
  Value any = ZeroValue(AnyType());
  any.Assign(StringValue(nullptr, "old"));
  // The target's static type is any, so the string it holds places no limit on what may arrive;
  // the int16 replaces it together with its type.
  ReplayDecoder d1 = Stream([](Encoder& e) { (void)e.WriteValueInt(Int16Type(), -3); });
  ASSERT_TRUE(any.YDLRead(d1).ok());
  EXPECT_EQ(any.String(), "any(int16(-3))");

  // T from a present ?T: the optional is dropped; from an absent one: an error.
  Value p = ZeroValue(PointType());
  RecordingEncoder present;
  ASSERT_TRUE(OptionalValue(Point(4, 5)).YDLWrite(present).ok());
  ReplayDecoder d2(present.events());
  // p is a plain P and has nowhere to keep the optional mark, so only the fields 4 and 5 arrive.
  ASSERT_TRUE(p.YDLRead(d2).ok());
  EXPECT_EQ(p, Point(4, 5));
  RecordingEncoder absent;
  ASSERT_TRUE(ZeroValue(OptionalType(PointType())).YDLWrite(absent).ok());
  ReplayDecoder d3(absent.events());
  EXPECT_EQ(p.YDLRead(d3).ToString(),
            "ydl: can't decode nil into non-any non-optional P struct{X int32;Y int32}");

  // Missing fields read as zero; unknown fields are passed over.
  Value q = Point(9, 9);
  // q starts as 9, 9 and the stream never names X, so the 0 expected for X proves that the read
  // resets it instead of leaving the old 9. Extra comes first to show that reading goes on after
  // an unknown field.
  ReplayDecoder d4 = Stream([](Encoder& e) {
    (void)e.StartValue(PointType());
    (void)e.NextFieldValueString("Extra", StringType(), "skip me");
    (void)e.NextFieldValueInt("Y", Int32Type(), 2);
    (void)e.NextField("");
    (void)e.FinishValue();
  });
  ASSERT_TRUE(q.YDLRead(d4).ok());
  EXPECT_EQ(q, Point(0, 2));

  // Numbers follow the number rule into the target's width.
  Value b = ZeroValue(ByteType());
  // 256 is one more than the largest byte, 255, so it must be refused rather than wrapped to 0.
  ReplayDecoder d5 = Stream([](Encoder& e) { (void)e.WriteValueUint(Uint64Type(), 256); });
  EXPECT_FALSE(b.YDLRead(d5).ok());
  Value i = ZeroValue(Int64Type());
  // 2.0 has no fraction, so it converts to an integer exactly even though the stream says float64.
  ReplayDecoder d6 = Stream([](Encoder& e) { (void)e.WriteValueFloat(Float64Type(), 2.0); });
  ASSERT_TRUE(i.YDLRead(d6).ok());
  EXPECT_EQ(i.Int(), 2);
}

TEST(ValueReadTest, ListsAndArrays) {
  // Builds a list of int32 holding 1 up to entries. The hint is independent of the real number of
  // entries, so the two can disagree.
  auto list_stream = [](int64_t hint, int entries) {
    return Stream([=](Encoder& e) {
      (void)e.StartValue(ListType(Int32Type()));
      // -2 is a marker of this helper meaning that SetLenHint is not called at all.
      if (hint != -2) (void)e.SetLenHint(hint);
      for (int n = 0; n < entries; ++n) (void)e.NextEntryValueInt(Int32Type(), n + 1);
      (void)e.NextEntry(true);
      (void)e.FinishValue();
    });
  };
  Value l = ZeroValue(ListType(Int32Type()));
  ReplayDecoder exact = list_stream(3, 3);
  ASSERT_TRUE(l.YDLRead(exact).ok());
  EXPECT_EQ(l.String(), "[]int32{1, 2, 3}");
  ReplayDecoder no_hint = list_stream(-2, 2);
  // l still holds three entries from the read before. Only two are delivered, so it also has to
  // shrink.
  ASSERT_TRUE(l.YDLRead(no_hint).ok());
  EXPECT_EQ(l.String(), "[]int32{1, 2}");
  // A hint from the data only reserves room: an absurd one allocates nothing
  // and the list holds what was delivered.
  ReplayDecoder huge = list_stream(int64_t{1} << 50, 1);
  ASSERT_TRUE(l.YDLRead(huge).ok());
  EXPECT_EQ(l.String(), "[]int32{1}");

  // A list read into again keeps its stored entries and reads into them, as
  // an array does: a map entry merges.
  const Type* maps = ListType(MapType(StringType(), Int32Type()));
  // Yields a list with one map that has the single pair key: 1. Taking maps by reference is fine
  // because Stream runs the callback before it returns.
  auto maps_stream = [&](const char* key) {
    return Stream([&, key](Encoder& e) {
      (void)e.StartValue(maps);
      (void)e.SetLenHint(1);
      (void)e.NextEntry(false);
      (void)e.StartValue(maps->Elem());
      (void)e.SetLenHint(1);
      (void)e.NextEntry(false);
      (void)e.WriteValueString(StringType(), key);
      (void)e.WriteValueInt(Int32Type(), 1);
      (void)e.NextEntry(true);
      (void)e.FinishValue();
      (void)e.NextEntry(true);
      (void)e.FinishValue();
    });
  };
  Value lm = ZeroValue(maps);
  ReplayDecoder first = maps_stream("a");
  ASSERT_TRUE(lm.YDLRead(first).ok());
  ReplayDecoder second = maps_stream("b");
  ASSERT_TRUE(lm.YDLRead(second).ok());
  // The second stream delivers one entry, so the list stays at length 1. That entry already held
  // "a" and now gains "b", which makes the length of the map 2.
  ASSERT_EQ(lm.Len(), 1);
  EXPECT_EQ(lm.Index(0).Len(), 2) << lm.String();

  Value a = ZeroValue(ArrayType(2, Int32Type()));
  // Delivers one entry more than the array holds. The third NextEntry reports not done at index 2
  // with length 2, the numbers in the expected message.
  ReplayDecoder three = Stream([](Encoder& e) {
    (void)e.StartValue(ArrayType(2, Int32Type()));
    for (int n = 0; n < 3; ++n) (void)e.NextEntryValueInt(Int32Type(), n);
    (void)e.NextEntry(true);
    (void)e.FinishValue();
  });
  EXPECT_EQ(a.YDLRead(three).ToString(), "array len mismatch, done:false index:2 len:2 [2]int32");
}

TEST(ValueReadTest, EnumsAndUnions) {
  const Type* e = NamedType("Color", EnumType({"Red", "Green"}));
  Value ev = ZeroValue(e);
  // Enum values travel as strings, so a label that the type lacks can be put into a stream and is
  // found only on reading.
  ReplayDecoder bad = Stream([&](Encoder& enc) { (void)enc.WriteValueString(e, "Blue"); });
  EXPECT_EQ(ev.YDLRead(bad).ToString(), "ydl: Color enum{Red;Green} invalid enum label \"Blue\"");

  const Type* u = NamedType("U", UnionType({{"A", Int32Type()}, {"B", StringType()}}));
  // Each name becomes a NextField call: an empty one ends the fields, any other is followed by the
  // string "v". The list is thus the exact order of field steps the reader sees.
  auto union_stream = [&](std::vector<std::string> names) {
    return Stream([&, names](Encoder& enc) {
      (void)enc.StartValue(u);
      for (const std::string& n : names) {
        if (n.empty()) {
          (void)enc.NextField("");
        } else {
          (void)enc.NextFieldValueString(n, StringType(), "v");
        }
      }
      (void)enc.FinishValue();
    });
  };
  Value uv = ZeroValue(u);
  ReplayDecoder ok = union_stream({"B", ""});
  ASSERT_TRUE(uv.YDLRead(ok).ok());
  EXPECT_EQ(uv.String(), "U union{A int32;B string}{B: \"v\"}");
  // The end marker arrives first. A struct would read as zero here, but a union must have one
  // field set.
  ReplayDecoder missing = union_stream({""});
  EXPECT_EQ(uv.YDLRead(missing).ToString(),
            "missing field in union U union{A int32;B string}, from U union{A int32;B string}");
  // Unlike a struct, a union does not pass over an unknown field.
  ReplayDecoder unknown = union_stream({"C", ""});
  EXPECT_EQ(uv.YDLRead(unknown).ToString(),
            "field \"C\" not in union U union{A int32;B string}, from U union{A int32;B string}");
  // Repeating the same field is an error too; the second B does not overwrite the first.
  ReplayDecoder extra = union_stream({"B", "B", ""});
  EXPECT_EQ(uv.YDLRead(extra).ToString(),
            "extra field \"B\" in union U union{A int32;B string}, from U union{A int32;B string}");
}

TEST(DecoderTest, EntryShortcutDefaults) {
  ReplayDecoder dec = Stream([](Encoder& e) {
    (void)e.StartValue(ListType(ByteType()));
    (void)e.SetLenHint(2);
    (void)e.NextEntryValueUint(ByteType(), 7);
    (void)e.NextEntryValueUint(ByteType(), 300);
    (void)e.NextEntry(true);
    (void)e.FinishValue();
  });
  ASSERT_TRUE(dec.StartValue(ListType(ByteType())).ok());
  EXPECT_EQ(dec.LenHint(), 2);
  // One call moves to the next entry, opens it, decodes it and closes it. Index() is 0 afterwards,
  // so the list is again the current value.
  base::Result<EntryValue<uint64_t>> first = dec.NextEntryValueUint(8);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->value, 7u);
  EXPECT_EQ(dec.Index(), 0);
  // There is a second entry, so the failure comes from decoding it into 8 bits, not from the end
  // of the list.
  EXPECT_FALSE(dec.NextEntryValueUint(8).ok());  // 300 does not fit a byte
}

}  // namespace
}  // namespace y42::ydl
