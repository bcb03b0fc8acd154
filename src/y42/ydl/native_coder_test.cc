// Writing and reading native values: the declared records' own methods and
// the generic traversal, the call sequences they make and the reader's errors.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/ydl/native_testdata.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace y42::ydl {
namespace {

using Calls = std::vector<std::string>;
using testdata::All;
using testdata::Color;
using testdata::Inner;
using testdata::Node;
using testdata::Shape;
using testdata::ShapeDot;
using testdata::ShapeLabel;
using testdata::ShapeSize;

// Decoder calls, for the tests that look at what a reader asks.
class LoggingDecoder : public Decoder {
 public:
  // The wrapped decoder is held by reference and has to outlive this object. Both share one
  // position in the stream, so a call made straight on the wrapped decoder also moves what the
  // wrapper reads next.
  explicit LoggingDecoder(Decoder& d) : d_(d) {}
  const Calls& log() const { return log_; }

  // Scalar decodes and the queries are forwarded without a log entry. The log therefore shows how
  // a reader walks through the structure, not each call it makes.
  base::Result<bool> DecodeBool() override { return d_.DecodeBool(); }
  base::Error DecodeBytes(int64_t n, std::string* x) override { return d_.DecodeBytes(n, x); }
  base::Result<double> DecodeFloat(int b) override { return d_.DecodeFloat(b); }
  base::Result<int64_t> DecodeInt(int b) override { return d_.DecodeInt(b); }
  base::Result<std::string> DecodeString() override { return d_.DecodeString(); }
  base::Result<const ydl::Type*> DecodeTypeObject() override { return d_.DecodeTypeObject(); }
  base::Result<uint64_t> DecodeUint(int b) override { return d_.DecodeUint(b); }
  // The logged calls are recorded before they are forwarded, so a call that fails still appears as
  // the last entry.
  base::Error FinishValue() override {
    log_.push_back("FinishValue");
    return d_.FinishValue();
  }
  void IgnoreNextStartValue() override {
    log_.push_back("IgnoreNextStartValue");
    d_.IgnoreNextStartValue();
  }
  int64_t Index() const override { return d_.Index(); }
  bool IsAny() const override { return d_.IsAny(); }
  bool IsNil() const override { return d_.IsNil(); }
  bool IsOptional() const override { return d_.IsOptional(); }
  int64_t LenHint() const override { return d_.LenHint(); }
  base::Result<bool> NextEntry() override {
    log_.push_back("NextEntry");
    return d_.NextEntry();
  }
  base::Result<std::string> NextField() override {
    log_.push_back("NextField");
    return d_.NextField();
  }
  base::Error SkipValue() override {
    log_.push_back("SkipValue");
    return d_.SkipValue();
  }
  base::Error StartValue(const ydl::Type* want) override {
    // The wanted type is dereferenced for its text, so a reader going through this wrapper has to
    // pass a non-null type.
    log_.push_back("StartValue(" + want->String() + ")");
    return d_.StartValue(want);
  }
  const ydl::Type* Type() const override { return d_.Type(); }

 private:
  Decoder& d_;
  Calls log_;
};

// A native type with no schema form of its own, for the native conversion
// paths; it travels as WireSpan. The test's own type: the standard schema
// modules, which run in the same process, bind base::Time and base::Duration.
class Elapsed {
  YDL_OPAQUE(Elapsed)
 public:
  Elapsed() = default;
  explicit Elapsed(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos() const { return nanos_; }
  std::string String() const { return std::to_string(nanos_) + "ns"; }
  // Compares the nanosecond count, which lets the tests compare lists of Elapsed as well as single
  // values.
  friend bool operator==(const Elapsed&, const Elapsed&) = default;

 private:
  int64_t nanos_ = 0;
};

// The wire form splits a span into whole seconds and the nanoseconds left over. The order in the
// macro's field list matters to NativeConversions, which expects Seconds to be written before
// Nanos.
struct WireSpan {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  YDL_RECORD(WireSpan, "yx/y42/ydltest.WireSpan", Seconds, Nanos)
};
YDL_DEFINE_RECORD(WireSpan);

// Joins the two parts into one count: 1 second and 500000000 nanos give 1500000000. A negative
// Nanos is refused before the target is assigned, so the target keeps its old value then.
base::Error SpanToNative(const WireSpan& w, Elapsed* d) {
  if (w.Nanos < 0) return base::NewError("negative nanos");
  *d = Elapsed(w.Seconds * 1000000000 + w.Nanos);
  return base::Error();
}
// The inverse of SpanToNative: 1500000000 is split by division into 1 second and by remainder into
// 500000000 nanos. The remainder stays below 1000000000 in magnitude, so the cast to int32_t loses
// nothing.
base::Error SpanFromNative(WireSpan* w, const Elapsed& d) {
  w->Seconds = d.nanos() / 1000000000;
  w->Nanos = static_cast<int32_t>(d.nanos() % 1000000000);
  return base::Error();
}

// Puts the converted type in three positions, as a plain field, inside an optional and as a list
// element, so that a conversion is exercised in each of them.
struct Timed {
  Elapsed Span;
  std::optional<Elapsed> MaybeSpan;
  std::vector<Elapsed> Spans;
  YDL_RECORD(Timed, "yx/y42/ydltest.Timed", Span, MaybeSpan, Spans)
};
YDL_DEFINE_RECORD(Timed);

// A stand-in for the wire error record and the error module's conversions.
YDL_ENUM(FakeRetryCode, "yx/y42/ydltest.FakeRetryCode", NoRetry, RetryConnection, RetryRefetch,
         RetryBackoff);
YDL_DEFINE_ENUM(FakeRetryCode);
// The name given to the macro is the one the Errors test relies on: it expects a written error to
// start with the element type of ErrorType(). A change of the name or the fields has to keep the
// two in agreement.
struct FakeWireError {
  std::string Id;
  FakeRetryCode RetryCode;
  std::string Msg;
  std::vector<Value> ParamList;
  YDL_RECORD(FakeWireError, "yx/y42/ydl.WireError", Id, RetryCode, Msg, ParamList)
};
YDL_DEFINE_RECORD(FakeWireError);

// An absent record becomes an error that is ok. A present one joins id and message, so Id "id" and
// Msg "boom" read back as "id: boom".
base::Error ErrorToNative(const std::optional<FakeWireError>& w, base::Error* e) {
  *e = w ? base::NewError(w->Id + ": " + w->Msg) : base::Error();
  return base::Error();
}
// Resetting the optional is what makes an ok error travel as nil. The target may hold an earlier
// record, and emplace replaces it with a fresh one, so RetryCode and ParamList do not keep old
// contents.
base::Error ErrorFromNative(std::optional<FakeWireError>* w, const base::Error& e) {
  if (e.ok()) {
    w->reset();
  } else {
    // The fixed id makes the conversion visible. An error "boom" comes back as "id: boom" after
    // one trip, which tells the tests that it went through the wire record and was not simply
    // copied.
    w->emplace();
    (*w)->Id = "id";
    (*w)->Msg = e.ToString();
  }
  return base::Error();
}

// The tests leave N at zero, so a written WithError goes straight from its start to the Err field.
struct WithError {
  int32_t N = 0;
  base::Error Err;
  YDL_RECORD(WithError, "yx/y42/ydltest.WithError", N, Err)
};
YDL_DEFINE_RECORD(WithError);

// Registers the types and conversions the tests depend on. SetUp runs before each test, but the
// function-local static runs the lambda once per process, so nothing is registered twice.
void InitOnce() {
  static const bool done = [] {
    NativeInit();
    Register<All>();
    Register<Node>();
    RegisterNative<WireSpan, Elapsed>(&SpanToNative, &SpanFromNative);
    // The wire side is an optional record rather than the record itself, because an ok error needs
    // a form of its own, the absent record.
    RegisterNative<std::optional<FakeWireError>, base::Error>(&ErrorToNative, &ErrorFromNative);
    // This pair works on the plain record and marks what it reads with "bound ". The Errors test
    // expects "id: x" when an error is read into an any, so there it is the optional pair
    // registered above that produces the value.
    RegisterNativeError<FakeWireError>(
        [](const FakeWireError& w, base::Error* e) {
          *e = base::NewError("bound " + w.Msg);
          return base::Error();
        },
        [](FakeWireError* w, const base::Error& e) {
          w->Msg = e.ToString();
          return base::Error();
        });
    return true;
  }();
  (void)done;
}

class NativeCoderTest : public ::testing::Test {
 protected:
  void SetUp() override { InitOnce(); }
};

// A record with its fields set away from zero, several at the ends of their ranges. It serves as a
// value to write and also as a dirty target, where a field that the reader forgets to reset shows
// up in the comparison.
All Full() {
  All a;
  a.B = true;
  a.U8 = 200;
  a.U16 = 60000;
  a.U32 = 4000000000;
  a.U64 = std::numeric_limits<uint64_t>::max();
  a.I8 = -100;
  a.I16 = -30000;
  a.I32 = -2000000000;
  a.I64 = std::numeric_limits<int64_t>::min();
  a.F32 = 1.5f;
  a.F64 = -2.25;
  a.S = "text";
  // The explicit length keeps the leading zero byte. Built from the literal alone, the string
  // would end at that byte and be empty.
  a.Raw = Bytes(std::string("\x00\xff", 2));
  a.Fixed = {1, 0, 2, 0};
  a.C = Color::Blue;
  a.T = ListType(StringType());
  a.Any = StringValue(nullptr, "held");
  a.Ints = {1, -2};
  // The second entry is a zero record. Zero fields of a record are left out of the stream, but a
  // zero entry of a list has to be written, or the list would come back shorter.
  a.Inners = {Inner{"a", 1}, Inner{}};
  a.Pair = {Inner{"p", 0}, Inner{}};
  a.Tags = {"x", "y"};
  a.ByName = {{"k", Inner{"v", 2}}};
  a.Nested = {{3, {"three"}}, {0, {}}};
  a.Rec = Inner{"rec", 0};
  // A present optional that holds a zero record. It differs from an absent one, so a writer must
  // not drop the field because the record inside is zero.
  a.Opt = Inner{};
  a.Sh = ShapeSize{9};
  a.Types = {Int32Type(), AnyType()};
  a.Anys = {ZeroValue(AnyType()), IntValue(Int16Type(), -1)};
  a.Colors = {Color::Green, Color::Red};
  a.Blobs = {Bytes("b"), Bytes()};
  return a;
}

// Writes a value through Write and returns the calls as text. The check does not stop the test, so
// after a failed write the calls made up to then are returned and the caller's comparison reports
// them too.
template <typename T>
Calls OwnCalls(const T& v) {
  RecordingEncoder enc;
  base::Error err = Write(enc, v);
  EXPECT_TRUE(err.ok()) << err.ToString();
  return enc.calls();
}

// The counterpart of OwnCalls: it goes through the reflective traversal and not through Write.
// Comparing the two results shows whether the two writers agree call by call.
template <typename T>
Calls GenericCalls(const T& v) {
  RecordingEncoder enc;
  base::Error err = internal::WriteGeneric(enc, ReflectValue::Of(v), false);
  EXPECT_TRUE(err.ok()) << err.ToString();
  return enc.calls();
}

// Returns the recorded events instead of their text, in the form a ReplayDecoder takes. Writing a
// value and reading it back is then a matter of passing this result on.
template <typename T>
std::vector<CoderEvent> Events(const T& v) {
  RecordingEncoder enc;
  base::Error err = Write(enc, v);
  EXPECT_TRUE(err.ok()) << err.ToString();
  return enc.events();
}

// Both writers make the same calls, and both readers read them back.
TEST_F(NativeCoderTest, OwnAndGenericPathsAgreeForEveryKind) {
  // The zero record, as read back: its type object is AnyType and its any
  // an any holding nothing, where a default-constructed one holds nullptr
  // and nothing.
  All zero;
  zero.T = AnyType();
  zero.Any = ZeroValue(AnyType());
  // The zero record takes the path where fields are left out and Full the one where they are
  // written. Each goes through both writers and both readers.
  for (const All& v : {zero, Full()}) {
    Calls own = OwnCalls(v);
    EXPECT_EQ(own, GenericCalls(v));
    RecordingEncoder enc;
    ASSERT_TRUE(v.YDLWrite(enc).ok());

    All a = Full();  // readers reset what the stream leaves out
    // Each reader gets its own decoder over the same events, since reading uses a decoder up.
    ReplayDecoder d1(enc.events());
    base::Error err = a.YDLRead(d1);
    ASSERT_TRUE(err.ok()) << err.ToString();
    // Equal values alone would not show a reader that stops early. This checks that it also took
    // the closing calls, which matters when more values follow in a stream.
    EXPECT_TRUE(d1.AtEnd());
    EXPECT_EQ(a, v) << base::Sprintf("%+v\n%+v", a, v);

    All b = Full();
    ReplayDecoder d2(enc.events());
    err = internal::ReadGeneric(d2, ReflectValue::Of(b), false);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_TRUE(d2.AtEnd());
    EXPECT_EQ(b, v);
  }
  // The zero record writes no field; the zero union field is left out too.
  EXPECT_EQ(OwnCalls(All()), (Calls{"StartValue(" + TypeOf<All>()->String() + ")",
                                    "NextField(\"\")", "FinishValue()"}));
}

TEST_F(NativeCoderTest, CallSequences) {
  const std::string inner = TypeOf<Inner>()->String();
  const std::string opt_inner = OptionalType(TypeOf<Inner>())->String();
  struct Case {
    std::string name;
    Calls got;
    Calls want;
  };
  // The entries are given with "b" first, but std::map keeps its keys sorted, so the calls are
  // expected with "a" first.
  std::map<std::string, int32_t> m{{"b", 2}, {"a", 1}};
  // The got column is computed while the table is built, so a failing Write is reported from
  // OwnCalls without a case name. In the wanted calls a number or string in a list shares one call
  // with its entry, such as NextEntryValueInt, while a record needs NextEntry(false) before its
  // own StartValue. NextEntry(true) closes the list.
  const Case cases[] = {
      {"empty any", OwnCalls(base::Any()), {"NilValue(any)"}},
      {"any holding an int64", OwnCalls(base::Any(int64_t{4})), {"WriteValueInt(int64, 4)"}},
      {"nil optional",
       OwnCalls(std::optional<Inner>()),
       {"SetNextStartValueIsOptional()", "NilValue(" + opt_inner + ")"}},
      {"present optional of a zero record",
       OwnCalls(std::optional<Inner>(Inner())),
       {"SetNextStartValueIsOptional()", "StartValue(" + inner + ")", "NextField(\"\")",
        "FinishValue()"}},
      {"two pointers, one optional",
       OwnCalls(std::make_shared<std::optional<Inner>>(Inner{"n", 0})),
       {"SetNextStartValueIsOptional()", "StartValue(" + inner + ")",
        "NextFieldValueString(\"Name\", string, \"n\")", "NextField(\"\")", "FinishValue()"}},
      {"scalar", OwnCalls(uint16_t{7}), {"WriteValueUint(uint16, 7)"}},
      {"enum",
       OwnCalls(Color(Color::Green)),
       {"WriteValueString(" + TypeOf<Color>()->String() + ", \"Green\")"}},
      {"empty list",
       OwnCalls(std::vector<int32_t>()),
       {"StartValue([]int32)", "SetLenHint(0)", "NextEntry(true)", "FinishValue()"}},
      {"list of int32",
       OwnCalls(std::vector<int32_t>{1, 2}),
       {"StartValue([]int32)", "SetLenHint(2)", "NextEntryValueInt(int32, 1)",
        "NextEntryValueInt(int32, 2)", "NextEntry(true)", "FinishValue()"}},
      {"array of records, no hint",
       OwnCalls(std::array<Inner, 2>()),
       {"StartValue([2]" + inner + ")", "NextEntry(false)", "StartValue(" + inner + ")",
        "NextField(\"\")", "FinishValue()", "NextEntry(false)", "StartValue(" + inner + ")",
        "NextField(\"\")", "FinishValue()", "NextEntry(true)", "FinishValue()"}},
      {"byte array",
       OwnCalls(std::array<uint8_t, 4>{1, 2, 3, 4}),
       {"WriteValueBytes([4]byte, \"\\x01\\x02\\x03\\x04\")"}},
      {"byte list", OwnCalls(Bytes("ab")), {"WriteValueBytes([]byte, \"ab\")"}},
      {"map in its own order",
       OwnCalls(m),
       {"StartValue(map[string]int32)", "SetLenHint(2)", "NextEntryValueString(string, \"a\")",
        "WriteValueInt(int32, 1)", "NextEntryValueString(string, \"b\")", "WriteValueInt(int32, 2)",
        "NextEntry(true)", "FinishValue()"}},
      {"nil type object",
       OwnCalls(static_cast<const Type*>(nullptr)),
       {"WriteValueTypeObject(any)"}},
      {"type objects in a list",
       OwnCalls(std::vector<const Type*>{BoolType()}),
       {"StartValue([]typeobject)", "SetLenHint(1)", "NextEntry(false)",
        "WriteValueTypeObject(bool)", "NextEntry(true)", "FinishValue()"}},
      {"zero union writes its first field",
       OwnCalls(Shape()),
       {"StartValue(" + TypeOf<Shape>()->String() + ")", "NextField(\"Dot\")",
        "StartValue(" + inner + ")", "NextField(\"\")", "FinishValue()", "NextField(\"\")",
        "FinishValue()"}},
      {"variant record alone writes the union",
       OwnCalls(ShapeSize{0}),
       {"StartValue(" + TypeOf<Shape>()->String() + ")", "NextFieldValueInt(\"Size\", int32, 0)",
        "NextField(\"\")", "FinishValue()"}},
      {"nothing in a list of any",
       OwnCalls(std::vector<Value>{Value()}),
       {"StartValue([]any)", "SetLenHint(1)", "NextEntry(false)", "NilValue(any)",
        "NextEntry(true)", "FinishValue()"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(NativeCoderTest, WriteFailures) {
  // A nil pointer whose type is not optional: no call for it.
  RecordingEncoder enc;
  EXPECT_EQ(Write(enc, std::optional<int32_t>()).ToString(),
            "ydl: can't encode nil from non-any non-optional int32");
  EXPECT_TRUE(enc.calls().empty());

  // The first encoder error ends the write; the calls before it stay made.
  RecordingEncoder failing;
  // The count starts at 0, so the third call fails. That call is recorded as well, which is why
  // three calls are expected below and a writer that carried on would show more.
  failing.FailAt(2, base::NewError("full"));
  EXPECT_EQ(Write(failing, Full()).ToString(), "full");
  EXPECT_EQ(failing.calls().size(), 3u);

  // The same inside a list, through the generic traversal.
  All a;
  a.Ints = {1};
  RecordingEncoder late;
  // Counting from 0, the calls are the start of the record, the field Ints, the start of the list,
  // the length hint and then the entry. Call 4 is thus the entry itself, the last one expected.
  late.FailAt(4, base::NewError("late"));
  EXPECT_EQ(internal::WriteGeneric(late, ReflectValue::Of(a), false).ToString(), "late");
  EXPECT_EQ(late.calls().back(), "NextEntryValueInt(int32, 1)");
}

TEST_F(NativeCoderTest, NamedTypes) {
  using testdata::Label;
  using testdata::Level;
  using testdata::NamedFields;
  NamedFields f;
  f.I = testdata::Id{{1, 2, 3, 4}};
  f.N.push_back("n");
  f.L = 7;
  f.T = "t";
  f.Levels = {Level(1), Level(0)};
  f.ById = {{Label("k"), testdata::Id{{9, 9, 9, 9}}}};
  Calls calls = OwnCalls(f);
  // The named types must not make the two writers differ, so their calls are compared before
  // single calls are picked out by index.
  EXPECT_EQ(calls, GenericCalls(f));
  // A named number or byte array is one field call with its named type.
  EXPECT_EQ(calls[1], "NextFieldValueBytes(\"I\", " + TypeOf<testdata::Id>()->String() +
                          ", \"\\x01\\x02\\x03\\x04\")");
  EXPECT_EQ(calls[8], "NextFieldValueInt(\"L\", " + TypeOf<Level>()->String() + ", 7)");
  for (bool own : {true, false}) {
    NamedFields back;
    // The events are made anew for each pass, and the target is fresh too, so the second reader
    // cannot profit from what the first one left.
    ReplayDecoder dec(Events(f));
    base::Error err =
        own ? back.YDLRead(dec) : internal::ReadGeneric(dec, ReflectValue::Of(back), false);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(back, f);
  }
  EXPECT_TRUE(NamedFields().YDLIsZero());
  // Outside a record the number is a single value call, and it still carries its named type and
  // not the plain number type.
  EXPECT_EQ(OwnCalls(Level(3)), (Calls{"WriteValueInt(" + TypeOf<Level>()->String() + ", 3)"}));
}

TEST_F(NativeCoderTest, RecursiveRecordRoundTrips) {
  Node n;
  n.V = 1;
  // The null child has to keep its place in the list. Dropping it would leave one child, where the
  // checks below expect two with the second null.
  n.Kids = {std::make_shared<Node>(), nullptr};
  n.Kids[0]->V = 2;
  n.Next = std::make_shared<Node>();
  // The middle node has no V set and matters just for what it points to. If it counted as zero,
  // the node with V = 3 behind it would be lost.
  n.Next->Next = std::make_shared<Node>();
  n.Next->Next->V = 3;
  EXPECT_EQ(OwnCalls(n), GenericCalls(n));
  RecordingEncoder enc;
  ASSERT_TRUE(Write(enc, n).ok());
  Node back;
  ReplayDecoder dec(enc.events());
  ASSERT_TRUE(Read(dec, &back).ok());
  // The ASSERT forms end the test here, before the lines below follow a pointer that is null.
  ASSERT_NE(back.Next, nullptr);
  ASSERT_NE(back.Next->Next, nullptr);
  EXPECT_EQ(back.Next->Next->V, 3);
  ASSERT_EQ(back.Kids.size(), 2u);
  EXPECT_EQ(back.Kids[0]->V, 2);
  EXPECT_EQ(back.Kids[1], nullptr);
}

TEST_F(NativeCoderTest, FloatZeros) {
  All a;
  a.F64 = -0.0;
  // Negative zero compares equal to zero, so the record counts as zero although the sign bit is
  // set.
  EXPECT_TRUE(a.YDLIsZero());
  a.F64 = std::nan("");
  // NaN is unequal to everything, zero included, so a field that holds it is not zero and has to
  // be written.
  EXPECT_FALSE(a.YDLIsZero());
  // The calls are compared and not the records, because a record that holds NaN would not be equal
  // even to a copy of itself.
  EXPECT_EQ(OwnCalls(a), GenericCalls(a));
}

TEST_F(NativeCoderTest, NativeConversions) {
  // Types are compared by pointer here: the native type has to give the same type object as its
  // wire record, not just one that prints alike.
  EXPECT_EQ(TypeOf<Elapsed>(), TypeOf<WireSpan>());
  EXPECT_EQ(TypeOf<std::optional<Elapsed>>(), OptionalType(TypeOf<WireSpan>()));

  Timed t;
  t.Span = Elapsed(1500000000);
  t.Spans = {Elapsed(), Elapsed(3)};
  const std::string wire = TypeOf<WireSpan>()->String();
  Calls calls = OwnCalls(t);
  EXPECT_EQ(calls, GenericCalls(t));
  // Call 0 starts the Timed record, so the range covers calls 1 to 5, which is the whole Span
  // field. The 1500000000 nanoseconds show up as 1 second and 500000000 nanos, and the empty
  // NextField ends the inner record.
  EXPECT_EQ(Calls(calls.begin() + 1, calls.begin() + 6),
            (Calls{"NextField(\"Span\")", "StartValue(" + wire + ")",
                   "NextFieldValueInt(\"Seconds\", int64, 1)",
                   "NextFieldValueInt(\"Nanos\", int32, 500000000)", "NextField(\"\")"}));
  // The zero Elapsed is zero through its wire form: MaybeSpan is absent and
  // left out, the zero Span of a zero record too.
  EXPECT_EQ(OwnCalls(Timed()).size(), 3u);

  for (bool own : {true, false}) {
    Timed back;
    // The stream has no MaybeSpan, since it is absent in t. Starting with a value here shows that
    // the reader clears an optional that the stream does not mention.
    back.MaybeSpan = Elapsed(1);
    ReplayDecoder dec(Events(t));
    base::Error err =
        own ? back.YDLRead(dec) : internal::ReadGeneric(dec, ReflectValue::Of(back), false);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(back.Span, t.Span);
    EXPECT_FALSE(back.MaybeSpan.has_value());
    EXPECT_EQ(back.Spans, t.Spans);
  }

  // A failing wire-to-native conversion is the read's error.
  ReplayDecoder bad(Events(WireSpan{1, -1}));
  Elapsed d;
  // The stream itself is a well-formed WireSpan, and the error arises when SpanToNative refuses
  // the -1. Its text comes through unchanged, with no "ydl: " in front.
  EXPECT_EQ(Read(bad, &d).ToString(), "negative nanos");
}

TEST_F(NativeCoderTest, Errors) {
  const std::string err_t = ErrorType()->String();
  WithError w;
  w.Err = base::NewError("boom");
  Calls calls = OwnCalls(w);
  EXPECT_EQ(calls, GenericCalls(w));
  // Call 1 is already the Err field because N is zero and left out. The error then travels as a
  // present optional record, hence the optional mark before the start.
  EXPECT_EQ(calls[1], "NextField(\"Err\")");
  EXPECT_EQ(calls[2], "SetNextStartValueIsOptional()");
  EXPECT_EQ(calls[3], "StartValue(" + ErrorType()->Elem()->String() + ")");

  // A nil error at the top: the absent optional wire record.
  EXPECT_EQ(OwnCalls(base::Error()),
            (Calls{"SetNextStartValueIsOptional()", "NilValue(" + err_t + ")"}));

  for (bool own : {true, false}) {
    WithError back;
    back.Err = base::NewError("stale");
    ReplayDecoder dec(Events(w));
    base::Error err =
        own ? back.YDLRead(dec) : internal::ReadGeneric(dec, ReflectValue::Of(back), false);
    ASSERT_TRUE(err.ok()) << err.ToString();
    // Writing stored "boom" as Msg and "id" as Id, and reading joined them again. The stale error
    // has to be gone entirely.
    EXPECT_EQ(back.Err.ToString(), "id: boom");
  }

  // A nil error read into an error target is no error, not a failure.
  base::Error target = base::NewError("stale");
  ReplayDecoder nil_dec(Events(base::Error()));
  ASSERT_TRUE(Read(nil_dec, &target).ok());
  // The absent record makes ErrorToNative assign an ok error, so the stale one is overwritten and
  // the read itself succeeds.
  EXPECT_TRUE(target.ok());

  // An error read into a base::Any takes the error binding's native form.
  base::Any any;
  ReplayDecoder any_dec(Events(base::NewError("x")));
  ASSERT_TRUE(Read(any_dec, &any).ok());
  // The type is asserted first because the next line dereferences what Get returns.
  ASSERT_TRUE(any.Is<base::Error>());
  EXPECT_EQ(any.Get<base::Error>()->ToString(), "id: x");
}

// Streams written by hand, for the reader's error table.
template <typename Fn>
std::vector<CoderEvent> Stream(Fn&& fn) {
  RecordingEncoder enc;
  // The functions passed in drop the result of each call. The error tables depend on streams that
  // contradict themselves, such as a hint of 3 with 2 entries, being recorded just as they were
  // written.
  fn(enc);
  return enc.events();
}

// The hint and the number of entries are independent, which is what makes short and long lists
// possible. The entries are 0 up to n - 1, and a hint of -1 stands for an unknown length.
std::vector<CoderEvent> IntList(int64_t hint, int n) {
  return Stream([&](Encoder& e) {
    (void)e.StartValue(ListType(Int32Type()));
    (void)e.SetLenHint(hint);
    for (int i = 0; i < n; ++i) (void)e.NextEntryValueInt(Int32Type(), i);
    (void)e.NextEntry(true);
    (void)e.FinishValue();
  });
}

// Reads a stream into a fresh T through its own methods (or Read) and
// through the generic traversal; both must give the same outcome.
template <typename T>
std::string ReadBoth(const std::vector<CoderEvent>& events, T* out = nullptr) {
  // Both targets are value-initialized, so numbers and arrays start at zero and not with leftover
  // memory.
  T a{}, b{};
  ReplayDecoder d1(events);
  base::Error e1 = Read(d1, &a);
  ReplayDecoder d2(events);
  base::Error e2 = internal::ReadGeneric(d2, ReflectValue::Of(b), false);
  EXPECT_EQ(e1.ToString(), e2.ToString());
  // The caller gets the value that came through Read. It is copied out after a failed read too, so
  // the returned text has to be checked before the value is used.
  if (out != nullptr) *out = a;
  return e1.ToString();
}

TEST_F(NativeCoderTest, ReaderErrors) {
  ReplayDecoder none(IntList(0, 0));
  EXPECT_EQ(Read<int32_t>(none, nullptr).ToString(), "ydl: read into nil value");
  const int32_t fixed = 0;
  // The target refers to a const integer, so it may not be changed. The expected error concerns
  // the target and not the stream, and the same decoder serves for the null target above.
  EXPECT_EQ(ReadReflect(none, ReflectValue::Of(fixed)).ToString(),
            "ydl: read into unsettable reflect.Value");

  // One wanted text per case is enough, since ReadBoth already checks that the two readers report
  // the same error.
  struct Case {
    std::string got, want;
  };
  using Ints = std::vector<int32_t>;
  // A list is measured against its hint and an array against the length in its type. That is why
  // the array cases pass -1 and still fail: 2 entries are too few for [3]int32 and too many for
  // [1]int32.
  const Case cases[] = {
      {ReadBoth<Ints>(IntList(3, 2)), "ydl: short list, got len 2 < 3 []int32"},
      {ReadBoth<Ints>(IntList(3, 4)), "ydl: long list, got len > 3 []int32"},
      // A hint that the data controls reserves no more than is sane.
      {ReadBoth<Ints>(IntList(int64_t{1} << 40, 2)),
       "ydl: short list, got len 2 < 1099511627776 []int32"},
      {ReadBoth<std::array<int32_t, 3>>(IntList(-1, 2)),
       "ydl: short array, got len 2 < 3 [3]int32"},
      {ReadBoth<std::array<int32_t, 1>>(IntList(-1, 2)), "ydl: long array, got len > 1 [1]int32"},
      {ReadBoth<Color>(
           Stream([](Encoder& e) { (void)e.WriteValueString(TypeOf<Color>(), "Purple"); })),
       "unknown label \"Purple\" in ydltest.Color"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // Bad unions. The union's own reader names the holder it reads through
  // ("*ydltest.Shape"); the generic reader names the union type.
  const std::string from = ", from " + TypeOf<Shape>()->String();
  const struct {
    std::vector<std::string> variants;
    std::string own, generic;
  } unions[] = {
      {{},
       "missing field in union *ydltest.Shape" + from,
       "missing field in union ydltest.Shape" + from},
      {{"Width"},
       "field \"Width\" not in union *ydltest.Shape" + from,
       "field \"Width\" not in union ydltest.Shape" + from},
      {{"Size", "Label"},
       "extra field \"Label\" in union *ydltest.Shape" + from,
       "extra field \"Label\" in union ydltest.Shape" + from},
  };
  for (const auto& u : unions) {
    auto events = Stream([&](Encoder& e) {
      (void)e.StartValue(TypeOf<Shape>());
      // An int32 goes under each name, even Label, whose own value is a string. The expected
      // errors are about the names, so the reader has to reject an extra or unknown field before
      // the type of its value matters.
      for (const std::string& v : u.variants) (void)e.NextFieldValueInt(v, Int32Type(), 1);
      (void)e.NextField("");
      (void)e.FinishValue();
    });
    Shape own, generic;
    // Three decoders replay the same bad stream: one for the union's own method, one for Read,
    // which has to give the same text, and one for the traversal with its different wording.
    ReplayDecoder d1(events), d2(events), d3(events);
    EXPECT_EQ(own.YDLRead(d1).ToString(), u.own);
    EXPECT_EQ(Read(d2, &own).ToString(), u.own);
    EXPECT_EQ(internal::ReadGeneric(d3, ReflectValue::Of(generic), false).ToString(), u.generic);
  }

  // An exact list reads whole; one of unknown length ends with what came.
  std::vector<int32_t> got;
  // An error that is ok prints as "<nil>", so this text means that both readers succeeded.
  EXPECT_EQ(ReadBoth<Ints>(IntList(3, 3), &got), "<nil>");
  EXPECT_EQ(got, (Ints{0, 1, 2}));
  EXPECT_EQ(ReadBoth<Ints>(IntList(-1, 2), &got), "<nil>");
  EXPECT_EQ(got, (Ints{0, 1}));
  EXPECT_EQ(ReadBoth<Ints>(IntList(-1, 0), &got), "<nil>");
  EXPECT_TRUE(got.empty());

  // A failed enum read leaves -1, whose label is empty.
  Color c = Color::Blue;
  ReplayDecoder bad_label(
      Stream([](Encoder& e) { (void)e.WriteValueString(TypeOf<Color>(), "x"); }));
  // The target started as a valid label, so the checks below show that the failed read has
  // overwritten it.
  EXPECT_FALSE(Read(bad_label, &c).ok());
  EXPECT_EQ(c.Index(), -1);
  EXPECT_EQ(c.String(), "");
}

TEST_F(NativeCoderTest, RecordFieldsUnknownAndMissing) {
  // The stream has a field the record lacks and lacks one it has.
  auto events = Stream([](Encoder& e) {
    (void)e.StartValue(TypeOf<Inner>());
    (void)e.NextFieldValueString("Extra", StringType(), "skip me");
    (void)e.NextFieldValueInt("N", Int32Type(), 5);
    (void)e.NextField("");
    (void)e.FinishValue();
  });
  for (bool own : {true, false}) {
    // Both fields start with other values. Extra is skipped, N is taken from the stream as 5, and
    // Name, which the stream lacks, has to go back to the empty string.
    Inner in{"stale", 1};
    ReplayDecoder dec(events);
    base::Error err =
        own ? in.YDLRead(dec) : internal::ReadGeneric(dec, ReflectValue::Of(in), false);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(in, (Inner{"", 5}));
  }
}

TEST_F(NativeCoderTest, NilsAndOptionals) {
  // The same events feed three decoders below, so one nil optional is read into an optional, a
  // pointer to an optional and a plain record.
  auto nil_opt = Events(std::optional<Inner>());
  // The optional starts out filled, so an empty result shows that the nil was stored and not
  // merely skipped.
  std::optional<Inner> o = Inner{"x", 1};
  ReplayDecoder d1(nil_opt);
  ASSERT_TRUE(Read(d1, &o).ok());
  EXPECT_FALSE(o.has_value());

  // Through two pointers: the outer gets a pointee, the inner becomes nil.
  std::shared_ptr<std::optional<Inner>> pp;
  ReplayDecoder d2(nil_opt);
  ASSERT_TRUE(Read(d2, &pp).ok());
  ASSERT_NE(pp, nullptr);
  EXPECT_FALSE(pp->has_value());

  // Into a target that is neither a pointer nor converted.
  Inner in;
  ReplayDecoder d3(nil_opt);
  // The wanted type is passed in explicitly, because a plain Inner would otherwise be read by its
  // own type, which is not optional. A nil then has nowhere to go, and the reader has to report it
  // instead of leaving a zero record.
  EXPECT_EQ(
      internal::ReadWithType(d3, ReflectValue::Of(in), OptionalType(TypeOf<Inner>())).ToString(),
      "ydl: can't decode nil into non-pointer ydltest.Inner optional " +
          OptionalType(TypeOf<Inner>())->String());

  // A self-reading record in an optional is handed over after the start.
  ReplayDecoder replay(Events(std::optional<Inner>(Inner{"r", 0})));
  LoggingDecoder log(replay);
  ASSERT_TRUE(Read(log, &o).ok());
  EXPECT_EQ(o, (Inner{"r", 0}));
  const std::string opt_t = OptionalType(TypeOf<Inner>())->String();
  // The optional's start has already opened the value when the record's own reader takes over, and
  // that reader begins with a StartValue of its own. Without IgnoreNextStartValue in between, the
  // value would be started twice.
  EXPECT_EQ(Calls(log.log().begin(), log.log().begin() + 3),
            (Calls{"StartValue(" + opt_t + ")", "IgnoreNextStartValue",
                   "StartValue(" + TypeOf<Inner>()->String() + ")"}));
}

TEST_F(NativeCoderTest, ReadIntoAny) {
  // The any starts with a string, so finding it empty proves that reading a nil any clears the old
  // content.
  base::Any any(std::string("old"));
  ReplayDecoder nil_any(Events(base::Any()));
  ASSERT_TRUE(Read(nil_any, &any).ok());
  EXPECT_TRUE(any.Empty());

  struct Case {
    std::vector<CoderEvent> events;
    base::Any want;
  };
  // The type in the stream picks the native type that the any ends up holding. An optional record
  // stays an optional, and an enum or a byte list comes back as its own type and not as a number
  // or a string.
  const Case cases[] = {
      {Events(uint32_t{7}), base::Any(uint32_t{7})},
      {Events(Inner{"i", 1}), base::Any(Inner{"i", 1})},
      {Events(std::optional<Inner>(Inner{"o", 0})), base::Any(std::optional<Inner>(Inner{"o", 0}))},
      {Events(std::vector<int64_t>{1, 2}), base::Any(std::vector<int64_t>{1, 2})},
      {Events(Color(Color::Green)), base::Any(Color(Color::Green))},
      {Events(Bytes("b")), base::Any(Bytes("b"))},
  };
  for (const Case& c : cases) {
    base::Any got;
    ReplayDecoder dec(c.events);
    base::Error err = Read(dec, &got);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(got, c.want) << base::Sprintf("%v", c.want);
  }

  // An unnamed type with no native form here comes as a dynamic value.
  const Type* odd = MapType(StringType(), Float32Type());
  Value m = ZeroValue(odd);
  // The entry makes the map non-empty, so the comparison below covers a key and an element and not
  // just the type.
  m.AssignMapIndex(StringValue(nullptr, "k"), Value());
  base::Any got;
  ReplayDecoder odd_dec(Events(m));
  ASSERT_TRUE(Read(odd_dec, &got).ok());
  ASSERT_TRUE(got.Is<Value>());
  // The dynamic value has to match in content, not just be of the right kind.
  EXPECT_TRUE(EqualValue(*got.Get<Value>(), m));

  // A named type nobody registered.
  const Type* unknown = NamedType("yx/y42/ydltest.Unregistered", StructType({{"A", Int32Type()}}));
  ReplayDecoder unknown_dec(Events(ZeroValue(unknown)));
  // The type has a name, so the fallback to a dynamic value used for the map above does not apply.
  // The error names the full type.
  EXPECT_EQ(Read(unknown_dec, &got).ToString(),
            "ydl: " + unknown->String() +
                " not registered, either call ydl.Register, or use ydl.Value or yom.RawBytes "
                "instead");

  // A dynamic Value target reads the any value itself.
  Value v;
  ReplayDecoder vdec(Events(Full()));
  ASSERT_TRUE(Read(vdec, &v).ok());
  // The dynamic value keeps the type from the stream, even though a native record is registered
  // for it.
  EXPECT_EQ(v.Type(), TypeOf<All>());
}

TEST_F(NativeCoderTest, DecodeConvertedBytes) {
  // Makes a list of uint16 holding 1 up to n, with a hint that matches, so the length errors below
  // come from the length passed by the caller and not from the stream.
  auto nums = [](int n) {
    return Stream([n](Encoder& e) {
      (void)e.StartValue(ListType(Uint16Type()));
      (void)e.SetLenHint(n);
      for (int i = 0; i < n; ++i)
        (void)e.NextEntryValueUint(Uint16Type(), static_cast<uint64_t>(i + 1));
      (void)e.NextEntry(true);
      (void)e.FinishValue();
    });
  };
  std::string buf = "stale";
  ReplayDecoder three(nums(3));
  // The caller has to start the value first, as DecodeConvertedBytes carries on from inside the
  // list.
  ASSERT_TRUE(three.StartValue(ListType(Uint16Type())).ok());
  // A length of -1 accepts whatever number of entries comes. Each uint16 becomes one byte, so 1,
  // 2, 3 give three bytes, and the old text in the buffer is replaced.
  ASSERT_TRUE(DecodeConvertedBytes(three, -1, &buf).ok());
  EXPECT_EQ(buf, std::string("\x01\x02\x03"));

  ReplayDecoder short_dec(nums(3));
  ASSERT_TRUE(short_dec.StartValue(ListType(Uint16Type())).ok());
  // The list ends at index 3 although 4 entries were asked for, so done is true.
  EXPECT_EQ(DecodeConvertedBytes(short_dec, 4, &buf).ToString(),
            "array len mismatch, done:true index:3 len:4");

  ReplayDecoder long_dec(nums(3));
  ASSERT_TRUE(long_dec.StartValue(ListType(Uint16Type())).ok());
  // Here the 2 wanted entries have been read and the list has not ended, so done is false.
  // Together the two messages tell a list that is too short from one that is too long.
  EXPECT_EQ(DecodeConvertedBytes(long_dec, 2, &buf).ToString(),
            "array len mismatch, done:false index:2 len:2");
}

TEST_F(NativeCoderTest, EnumLabels) {
  Color c;
  EXPECT_TRUE(c.YDLIsZero());
  ASSERT_TRUE(c.Set("Blue").ok());
  EXPECT_EQ(c, Color::Blue);
  ASSERT_TRUE(c.Set("green").ok());  // the label in lower case
  EXPECT_EQ(c.String(), "Green");
  // Matching is not free of case: the label as declared and its lower-case form are accepted, and
  // upper case is neither. The failed Set also drops the earlier "Green" and leaves the index at
  // -1.
  EXPECT_EQ(c.Set("GREEN").ToString(), "unknown label \"GREEN\" in ydltest.Color");
  EXPECT_EQ(c.Index(), -1);
  switch (Color(Color::Red)) {
    case Color::Red:
      break;
    default:
      ADD_FAILURE() << "enums switch on their labels";
  }
}

TEST_F(NativeCoderTest, TextForm) {
  Inner in{"a b", 3};
  EXPECT_EQ(base::Sprintf("%v", in), "{a b 3}");
  EXPECT_EQ(base::Sprintf("%+v", in), "{Name:a b N:3}");
  // A union prints the content of the variant it holds, without the variant's name. In the next
  // check an enum prints its label, and bytes print as a list of numbers, so the byte 1 gives
  // "[1]".
  EXPECT_EQ(base::Sprintf("%v", Shape(ShapeLabel{"s"})), "{s}");
  EXPECT_EQ(base::Sprintf("%v %v", Color(Color::Blue), Bytes("\x01")), "Blue [1]");
  EXPECT_EQ(base::Sprintf("%T", in), "ydltest.Inner");
}

// A whole native value that is no record (a number, a string, bytes, a
// standard container) is written and read by the compiled code: the same
// calls as the run-time traversal, and back to the same value either way.
TEST_F(NativeCoderTest, WholeValuesTakeTheCompiledPathWithTheTraversalsCalls) {
  // Takes any value type, so one body covers scalars, strings and containers. The traversal's
  // output is both the expected call list and the stream that the two readers get.
  auto check = [](const std::string& name, const auto& v) {
    SCOPED_TRACE(name);
    using T = std::remove_cvref_t<decltype(v)>;
    // Checked at compile time: a type added to the list below that would fall back to the
    // traversal stops the build, instead of quietly comparing the traversal with itself.
    static_assert(internal::CompiledWhole<T>());
    RecordingEncoder traversal;
    ASSERT_TRUE(WriteReflect(traversal, ReflectValue::Of(v)).ok());
    EXPECT_EQ(OwnCalls(v), traversal.calls());
    T compiled{}, generic{};
    ReplayDecoder d1(traversal.events()), d2(traversal.events());
    base::Error err = Read(d1, &compiled);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_TRUE(d1.AtEnd());
    EXPECT_EQ(compiled, v);
    ASSERT_TRUE(ReadReflect(d2, ReflectValue::Of(generic)).ok());
    EXPECT_EQ(generic, v);
  };
  check("bool", true);
  check("int8", int8_t{-128});
  check("uint64", std::numeric_limits<uint64_t>::max());
  check("float32", 0.1f);
  // The length of 3 keeps the zero byte in the middle and the "t" after it.
  check("string", std::string("s\x00t", 3));
  check("bytes", Bytes(std::string("\x00\xff", 2)));
  check("byte vector", std::vector<uint8_t>{0, 7, 255});
  check("byte array", std::array<uint8_t, 3>{1, 2, 3});
  check("int16 list", std::vector<int16_t>{-32768, 0, 32767});
  // The values compare equal to themselves, which the checks need. NaN could not stand in this
  // list, because the value read back would never equal the one written.
  check("float64 list", std::vector<double>{-0.0, 1e300, std::numeric_limits<double>::infinity()});
  check("empty uint32 list", std::vector<uint32_t>());
  check("int32 array", std::array<int32_t, 3>{-1, 0, 1});
  // The empty list stands between two filled ones, so an inner list that is skipped or runs into
  // its neighbour changes the result.
  check("list of lists", std::vector<std::vector<uint16_t>>{{1, 2}, {}, {65535}});
  check("list of strings", std::vector<std::string>{"a", ""});
  check("list of records", std::vector<Inner>{Inner{"a", 1}, Inner{}});
  // The nil entry has to stay in the list as an entry, or the list read back would be one shorter.
  check("list of optionals", std::vector<std::optional<Inner>>{Inner{"o", 0}, std::nullopt});
  // Each element goes through its wire record: 2000000001 nanoseconds travel as 2 seconds and 1
  // nano and are joined again on the way back.
  check("list of converted values", std::vector<Elapsed>{Elapsed(1), Elapsed(2000000001)});
  check("set", std::set<int64_t>{-5, 9});
  check("map of lists", std::map<std::string, std::vector<uint32_t>>{{"a", {1}}, {"b", {}}});
  check("map of records", std::map<int32_t, Inner>{{2, Inner{"two", 2}}});
}

// A list of numbers read into a vector: its storage is reused, the room
// reserved from a hint is bounded, and beyond that the room grows with the
// entries that arrive; the result is exactly the list read.
TEST_F(NativeCoderTest, NumberListsReuseStorageAndGrowWithTheEntries) {
  // Hint and count are separate here too, so a stream can give an exact, an unknown or a false
  // length. The values are multiples of 3, which makes them differ from their indexes after the
  // first.
  auto uint64s = [](int64_t hint, uint64_t n) {
    return Stream([=](Encoder& e) {
      (void)e.StartValue(ListType(Uint64Type()));
      (void)e.SetLenHint(hint);
      for (uint64_t i = 0; i < n; ++i) (void)e.NextEntryValueUint(Uint64Type(), i * 3);
      (void)e.NextEntry(true);
      (void)e.FinishValue();
    });
  };
  auto expected = [](uint64_t n) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < n; ++i) v.push_back(i * 3);
    return v;
  };
  // A long vector read a short list and an empty one keeps its storage.
  std::vector<uint64_t> v = expected(10000);
  // The address of the storage is noted before the reads. A reader that built a new vector and
  // moved it in would give equal contents at another address.
  const uint64_t* storage = v.data();
  // The order matters: the short and the empty list come first, and the 10000 entries must then
  // still fit the room that was there at the start.
  for (uint64_t n : {uint64_t{3}, uint64_t{0}, uint64_t{10000}}) {
    ReplayDecoder dec(uint64s(static_cast<int64_t>(n), n));
    ASSERT_TRUE(Read(dec, &v).ok());
    EXPECT_EQ(v, expected(n));
    EXPECT_EQ(v.data(), storage);
  }
  // Without a hint, and beyond what a hint may reserve, the list still
  // comes whole; an exact hint fills without doubling the room.
  const struct {
    const char* name;
    int64_t hint;
    uint64_t n;
  } fits[] = {{"unknown length", -1, 20000},
              {"exact, past the reserve", 20000, 20000},
              {"exact", 1000, 1000},
              {"one", 1, 1}};
  for (const auto& c : fits) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> got;
    ReplayDecoder dec(uint64s(c.hint, c.n));
    ASSERT_TRUE(Read(dec, &got).ok());
    EXPECT_EQ(got, expected(c.n));
    // The exact room is expected just where a positive hint matches the list and its bytes fit the
    // bound. With 1000 entries of 8 bytes the capacity has to be 1000, whereas doubling from one
    // would end at 1024.
    if (c.hint > 0 && static_cast<int64_t>(c.n) * 8 <= kMaxReserveBytes) {
      EXPECT_EQ(got.capacity(), c.n);
    }
  }
  // A hint the entries do not back reserves at most kMaxReserveBytes.
  std::vector<uint64_t> got;
  ReplayDecoder dec(uint64s(int64_t{1} << 40, 2));
  EXPECT_EQ(Read(dec, &got).ToString(), "ydl: short list, got len 2 < 1099511627776 []uint64");
  // The hint asks for 2 to the power of 40 entries of 8 bytes, but 2 arrive. The room is measured
  // after the failed read, so the bound holds on the error path as well.
  EXPECT_LE(got.capacity() * sizeof(uint64_t), static_cast<size_t>(kMaxReserveBytes));
}

}  // namespace
}  // namespace y42::ydl
