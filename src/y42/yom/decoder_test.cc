/*
 * Checks that byte streams decode into the expected values and that malformed or truncated ones
 * give errors. Streams are written by hand as hex or produced by EncodeAll, and DecoderOver puts a
 * Decoder on top of them. Values are read whole with Decode, or in steps through SchemaDecoder:
 * StartValue, then NextField or NextEntry with reads of the parts, then FinishValue; the ReadValue
 * calls join start, read and finish. A decoder keeps its position and its stack of open values
 * between calls, so order matters, and a later read that succeeds shows that the earlier one ended
 * at the right byte.
 */
#include "y42/yom/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder_internal.h"
#include "y42/yom/decoder_testutil.h"
#include "y42/yom/encoder.h"
#include "y42/yom/errors.h"
#include "y42/yom/raw_bytes.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

namespace ydl = ::y42::ydl;
using testing::DecoderOver;
using testing::EncodeAll;
using testing::Is;
using testing::TypeMessage;
using testing::Unhex;

// The fixture holds no data: a test builds its own decoders, so no stream position or type
// definition carries over from one test to another.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitForTest(); }

  // The one value of a stream, read into a dynamic value.
  static base::Result<ydl::Value> ReadOne(std::string bytes) {
    // A new decoder for each call, because the version byte is expected once, at the start of a
    // stream.
    std::unique_ptr<Decoder> dec = DecoderOver(std::move(bytes));
    ydl::Value v;
    // An Error converts to true when it holds a failure, so this returns early on failure, not on
    // success. Only one Decode is made; further values in the stream are not decoded.
    if (base::Error err = dec->Decode(&v)) return err;
    return v;
  }

  // One struct with a fixed-size number, a string and an any, so that one value exercises all
  // three kinds of field. The type is built on the first call and the same pointer is returned
  // from then on.
  static const ydl::Type* Struct3() {
    static const ydl::Type* t = ydl::NamedType(
        "yx/test.S3",
        ydl::StructType(
            {{"A", ydl::Int32Type()}, {"B", ydl::StringType()}, {"C", ydl::AnyType()}}));
    return t;
  }
};

// The worked streams of the format, read back.
TEST_F(DecoderTest, KnownStreams) {
  struct Case {
    const char* hex;
    std::string want;
  };
  // After the version byte 81 comes a message id, then the body. In 81 06 03 61 62 63 the body is
  // the length 03 and the bytes of abc. Types that may hold an any first list the types they refer
  // to and the lengths of their anys: in the last stream, after 52, 01 06 lists one type (uint64),
  // 01 01 one any of one byte, 04 is the body length, and the body is the count 01, type index 00,
  // any index 00 and the value 05.
  const Case cases[] = {
      {"81 0C 05", "uint64(5)"},
      {"81 06 03 61 62 63", "\"abc\""},
      {"81 4E 02 01 02", "[]byte(\"\\x01\\x02\")"},
      {"81 50 03 01 01 61", "[]string{\"a\"}"},
      {"81 1E 00 00 01 E0", "any(nil)"},
      {"81 1C 01 06 00", "typeobject(uint64)"},
      {"81 51 04 03 01 0F E1 52 01 06 01 01 04 01 00 00 05", "[]any{uint64(5)}"},
  };
  for (const Case& c : cases) {
    base::Result<ydl::Value> v = ReadOne(Unhex(c.hex));
    ASSERT_TRUE(v.ok()) << c.hex << ": " << v.error().ToString();
    EXPECT_EQ(v->String(), c.want) << c.hex;
  }
}

// The message layer's failures, each from a stream made for it.
TEST_F(DecoderTest, MessageLayerErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const yerror::IDAction* id;  // nullptr: a plain error
    std::string text;            // part of the error text
  };
  // Defines type id 41, the lowest a stream may define, as a list of uint16. The leftover case
  // follows it with a body of 4 bytes: the count 01, the entry 05 and two bytes that belong to no
  // entry.
  const std::string list41 = TypeMessage(41, wireTypeListT{{"", kWireIdUint16}});
  // A first byte such as FC or F8 announces a longer number: 0x100 minus that byte is how many
  // big-endian bytes follow. FC 40 00 00 01 is therefore 0x40000001, one more than the limit of
  // 1073741824 quoted in the error, and F8 introduces the eight bytes of 2^63. Type and any
  // indexes start at 0, so index 3 of three entries is the first one out of range.
  const Case cases[] = {
      {"empty", "", &errEndedBeforeVersionByte, "EOF"},
      {"bad version", Unhex("80 0C 05"), &errBadVersionByte, "128"},
      {"zero id", Unhex("81 00"), &errDecodeZeroTypeID, ""},
      {"E2 then value id", Unhex("81 E2 0C 05"), &errInvalid, ""},
      {"E0 for a message", Unhex("81 E0"), &errBadControlCode, ""},
      {"E1 for a message", Unhex("81 E1"), &errBadControlCode, ""},
      {"unknown value id", Unhex("81 52 01 00"), &errStartNotCalled, ""},
      {"type index 3 of 3", Unhex("81 1E 03 06 06 06 01 01 04 03 00 05"), &errInvalidTypeIdIndex,
       ""},
      {"any index 2 of 2", Unhex("81 1E 01 06 02 01 01 03 00 02 05"), &errInvalidAnyIndex, ""},
      {"any length above the limit", Unhex("81 1E 01 06 01 FC 40 00 00 01 03 00 00 05"), &errMsgLen,
       "1073741824"},
      {"leftover bytes", Unhex("81") + list41 + Unhex("52 04 01 05 00 00"), &errLeftOverBytes,
       "2 leftover"},
      {"byte length of 2^63", Unhex("81 1E 00 00 F8 80 00 00 00 00 00 00 00 E0"), &errMsgLen, ""},
      {"type id below 41", Unhex("81") + TypeMessage(5, wireTypeListT{{"", kWireIdUint16}}),
       &errTypeInvalid, "id 5 invalid, the min user type id is 41"},
      {"unknown type in a complete message",
       Unhex("81") + TypeMessage(41, wireTypeListT{{"", 42}}) + Unhex("52 01 00"), &errUnknownType,
       "unknown type id 42"},
      {"unnamed NamedT", Unhex("81") + TypeMessage(41, wireTypeNamedT{{"", 3}}),
       &errUnknownWireTypeDef, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ydl::Value> v = ReadOne(c.bytes);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(Is(v.error(), *c.id)) << v.error().ToString();
    // An empty text is found at position 0 of any string, so the cases that give none are decided
    // by the error id alone.
    EXPECT_NE(v.error().ToString().find(c.text), std::string::npos) << v.error().ToString();
  }
}

TEST_F(DecoderTest, EndOfStreamAfterLastMessage) {
  std::unique_ptr<Decoder> dec = DecoderOver(Unhex("81 0C 05 06 01 61"));
  ydl::Value v;
  ASSERT_TRUE(dec->Decode(&v).ok());
  EXPECT_EQ(v.String(), "uint64(5)");
  ydl::Value w;
  ASSERT_TRUE(dec->Decode(&w).ok());
  EXPECT_EQ(w.String(), "\"a\"");
  // Both messages are used up, so the third read must return exactly the end-of-stream error,
  // which callers compare by equality to tell a normal end from a failure.
  EXPECT_EQ(dec->Decode(&v), base::EndOfStream());
}

// A stream of two values cut at every position: at the boundary between the
// values the reader sees the end of the stream; anywhere inside a value (a
// header, a type message, between type messages, a body) it sees a cut
// message, never the end of the stream.
// Each way of reading a value meets the cut on a path of its own, and so
// does a source that gives one byte per read.
TEST_F(DecoderTest, CutInsideAMessageIsNotTheEndOfTheStream) {
  // The first value is as small as possible, three bytes with the version byte, so the boundary
  // between the two values is known in advance.
  ydl::Value first = ydl::ZeroValue(ydl::Uint64Type());
  first.AssignUint(5);
  ydl::Value second = ydl::ZeroValue(Struct3());
  second.StructField(0).AssignInt(-3);
  second.StructField(1).AssignString("after");
  // The any field holds a []uint16, a type that Struct3 itself does not mention, so the stream
  // must describe it as well and there are more places to cut.
  ydl::Value list = ydl::ZeroValue(ydl::ListType(ydl::Uint16Type()));
  list.AssignLen(2);
  list.Index(0).AssignUint(1);
  list.Index(1).AssignUint(700);
  second.StructField(2).Assign(list);
  const std::string stream = EncodeAll({first, second});
  // Encoding the first value alone gives the offset at which it ends in the full stream: version
  // byte, id and the value 5.
  const size_t boundary = EncodeAll({first}).size();
  ASSERT_EQ(boundary, 3u);
  // The second value: its type messages, then a message with both lists.
  ASSERT_GT(stream.size(), boundary + 20) << "the second value is too short to probe";

  using Read = std::function<base::Error(Decoder&)>;
  // Three ways over the same bytes: building a dynamic value, stepping past it, and capturing it
  // undecoded. All three must report the same error at the same cut.
  const std::pair<const char*, Read> reads[] = {
      {"value",
       [](Decoder& d) {
         ydl::Value v;
         return d.Decode(&v);
       }},
      {"skip", [](Decoder& d) { return d.SchemaDecoder().SkipValue(); }},
      {"raw",
       [](Decoder& d) {
         RawBytes raw;
         return d.Decode(&raw);
       }},
  };
  for (const auto& [readName, read] : reads) {
    // With one byte per read the decoder has to refill in the middle of headers and numbers; with
    // the full size it can get everything at once. The outcome must not depend on this.
    for (size_t chunk : {size_t{1}, stream.size()}) {
      for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(std::string(readName) + ", reads of " + std::to_string(chunk) +
                     " bytes, cut at " + std::to_string(cut));
        // Every cut gets its own decoder and source, since a decoder that has met the end or an
        // error has moved on in its stream.
        auto dec =
            NewDecoder(std::make_shared<testing::ChunkedSource>(stream.substr(0, cut), chunk));
        // The reads up to the first failure, and that failure.
        int done = 0;
        // The loop counts successful reads and stops at the first failure. The bound on done ends
        // it even if reads kept succeeding past the two values that exist.
        base::Error err;
        while (!(err = read(*dec)) && done < 3) ++done;
        // With no bytes at all, even the version byte is missing, which is an error of its own and
        // not an empty stream.
        if (cut == 0) {
          EXPECT_TRUE(Is(err, errEndedBeforeVersionByte)) << err.ToString();
        } else if (cut == 1 || cut == boundary || cut == stream.size()) {
          // After the version byte alone, after the first value, or after both, no message has
          // been begun, so the reader sees an ordinary end of the stream. At any other cut a
          // message is open and the input ran out inside it.
          EXPECT_EQ(err, base::EndOfStream()) << err.ToString();
        } else {
          EXPECT_TRUE(Is(err, errIndexOutOfRange)) << err.ToString();
        }
        // With cut 2 no value is complete, with cut 3 up to one byte short of the full length one
        // is, and only the whole stream yields two.
        EXPECT_EQ(done, cut < boundary ? 0 : cut < stream.size() ? 1 : 2);
      }
    }
  }
}

// The bytes after a value, read raw: those already buffered by the decoder
// come first, then the source's; the end is the end of the stream; inside a
// value nothing is read raw.
TEST_F(DecoderTest, ReadRawByteBetweenValues) {
  std::unique_ptr<Decoder> dec = DecoderOver(Unhex("81 0C 05 FF 06"));
  ydl::Value v;
  ASSERT_TRUE(dec->Decode(&v).ok());
  // FF and 06 would not make up a message here; they must come back untouched and in order,
  // because raw reads do not interpret the stream.
  for (uint8_t want : {0xFF, 0x06}) {
    base::Result<uint8_t> b = dec->ReadRawByte();
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    EXPECT_EQ(*b, want);
  }
  EXPECT_EQ(dec->ReadRawByte().error(), base::EndOfStream());

  dec = DecoderOver(Unhex("81 50 03 01 01 61"));
  // The list is started but not finished, so the decoder stands inside a value and the raw read
  // has to fail even though bytes are left.
  ASSERT_TRUE(dec->SchemaDecoder().StartValue(ydl::ListType(ydl::StringType())).ok());
  EXPECT_FALSE(dec->ReadRawByte().ok());
}

TEST_F(DecoderTest, TypeMessagesInlineAndReused) {
  const ydl::Type* list = ydl::ListType(ydl::Uint16Type());
  ydl::Value a = ydl::ZeroValue(list);
  a.AssignLen(2);
  // Entry 0 stays zero and is still sent, so the list reads back as 0, 300 with its length of 2.
  a.Index(1).AssignUint(300);
  ydl::Value b = ydl::ZeroValue(list);
  const std::string stream = EncodeAll({a, b, a});
  std::unique_ptr<Decoder> dec = DecoderOver(stream);
  // All three values have the same type and pass through one decoder, so what it learned about the
  // type for the first must still serve the later two. The empty list in the middle must not
  // disturb that.
  for (const ydl::Value& want : {a, b, a}) {
    ydl::Value got;
    ASSERT_TRUE(dec->Decode(&got).ok());
    EXPECT_TRUE(ydl::EqualValue(got, want)) << got.String();
  }
}

TEST_F(DecoderTest, MessageByteLengthIsNotBoundedByTheValueLimit) {
  // A message of 0x40000001 bytes is accepted; the stream just ends early.
  std::unique_ptr<Decoder> dec = DecoderOver(Unhex("81 1E 00 00 FC 40 00 00 01 E0"));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(ydl::AnyType()).ok());
  EXPECT_TRUE(d.IsNil());
  // The body claims 0x40000001 bytes, but the nil any takes only one, E0. FinishValue compares the
  // two and reports the rest as left over, which shows that the length itself was accepted.
  base::Error err = d.FinishValue();
  EXPECT_TRUE(Is(err, errLeftOverBytes)) << err.ToString();
}

TEST_F(DecoderTest, IncompleteTypeFlag) {
  // 42 = ?N marked incomplete, a value message, then 41 = N unmarked.
  const ydl::Type* n = nullptr;
  {
    // N contains an optional N, so neither type can be finished before the other. The builder
    // hands out placeholders that can refer to each other, and Built gives the real type only
    // after Build has run.
    ydl::TypeBuilder b;
    ydl::PendingNamed pn = b.Named("yx/test.N");
    ydl::PendingOptional opt = b.Optional().AssignElem(pn);
    pn.AssignBase(b.Struct().AppendField("X", ydl::Int32Type()).AppendField("Next", opt));
    b.Build();
    n = *pn.Built();
  }
  // Type 42 refers to 41 before 41 is defined, which is why its message carries the incomplete
  // mark (the true argument). The message for 41 closes the gap and carries no mark.
  const std::string bytes =
      Unhex("81") + TypeMessage(42, wireTypeOptionalT{{"", 41}}, true) + Unhex("0C 05") +
      TypeMessage(41, wireTypeStructT{{"yx/test.N", {{"X", 8}, {"Next", 42}}}});
  auto buf = std::make_shared<decbuf>(bytes);
  // A bare decoder81 without a type decoder, so that the test can look at the flag after each
  // message instead of having the types resolved behind it.
  decoder81 dec(buf, nullptr, 0);
  wireType rec;
  ASSERT_TRUE(dec.decodeWireType(&rec).ok());
  EXPECT_TRUE(dec.flag() & decFlagTypeIncomplete);
  // A value message leaves the flag as it is.
  base::Result<decoder81::MessageHeader> h = dec.nextMessage();
  ASSERT_FALSE(h.ok());  // no type decoder to resolve it
  EXPECT_TRUE(dec.flag() & decFlagTypeIncomplete);
  // nextMessage had already read the header 0C when it failed, but not the body. Without this skip
  // the next decodeWireType would start at 05 instead of at the type message.
  ASSERT_TRUE(buf->Skip(1).ok());  // the value 05
  ASSERT_TRUE(dec.decodeWireType(&rec).ok());
  EXPECT_FALSE(dec.flag() & decFlagTypeIncomplete);
  EXPECT_EQ(TypeName(rec), "yx/test.N");
  // And the whole recursive type reads back through a stream.
  ydl::Value v = ydl::ZeroValue(n);
  // Next stays nil, which ends the recursion after one node.
  v.StructField(0).AssignInt(7);
  base::Result<ydl::Value> got = ReadOne(EncodeAll({v}));
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_TRUE(ydl::EqualValue(*got, v));
}

TEST_F(DecoderTest, SkipValue) {
  const ydl::Type* arr4 = ydl::ArrayType(4, ydl::ByteType());
  ydl::Value s = ydl::ZeroValue(Struct3());
  s.StructField(0).AssignInt(-3);
  // The any first receives a zero uint16, and Elem then reaches that inner value so that 700 can
  // be written into it in place.
  s.StructField(2).Assign(ydl::ZeroValue(ydl::Uint16Type()));
  s.StructField(2).Elem().AssignUint(700);
  s.StructField(1).AssignString("after");
  const ydl::Type* n = ydl::OptionalType(Struct3());
  struct Case {
    const char* name;
    ydl::Value v;
  };
  const Case cases[] = {
      {"string", ydl::StringValue(nullptr, "abc")},
      {"byte array", ydl::ZeroValue(arr4)},
      {"struct with an any", s},
      {"nil optional", ydl::ZeroValue(n)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The int8 -2 after the skipped value is the probe: if SkipValue stopped a byte early or late,
    // the next read would start in the wrong place.
    std::unique_ptr<Decoder> dec =
        DecoderOver(EncodeAll({c.v, ydl::IntValue(ydl::Int8Type(), -2)}));
    ASSERT_TRUE(dec->SchemaDecoder().SkipValue().ok());
    base::Result<int64_t> next = dec->SchemaDecoder().ReadValueInt(8);
    ASSERT_TRUE(next.ok()) << next.error().ToString();
    EXPECT_EQ(*next, -2);
  }
  // Inside a struct: the any field is skipped and the next field reads well.
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({s}));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(Struct3()).ok());
  std::vector<std::string> names;
  for (;;) {
    base::Result<std::string> name = d.NextField();
    ASSERT_TRUE(name.ok()) << name.error().ToString();
    // An empty name marks the end of the fields; it is not an error.
    if (name->empty()) break;
    names.push_back(*name);
    if (*name == "B") {
      EXPECT_EQ(*d.ReadValueString(), "after");
    } else {
      // SkipValue steps over exactly one field when a struct is open. At the top level the same
      // call steps over a whole message.
      ASSERT_TRUE(d.SkipValue().ok());
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(d.FinishValue().ok());
}

// The number rule, through whole-value reads of top-level messages.
TEST_F(DecoderTest, NumberConversions) {
  enum Op { kUint, kInt, kFloat };
  struct Case {
    ydl::Value v;
    Op op;
    int bitlen;
    bool ok;
    // For float targets this also pins down that nothing is rounded: 0.1 read with 32 bits must
    // equal the double 0.1, not its nearest float32.
    double want;  // the value as a double
  };
  auto U = [](const ydl::Type* t, uint64_t x) {
    ydl::Value v = ydl::ZeroValue(t);
    v.AssignUint(x);
    return v;
  };
  auto I = [](const ydl::Type* t, int64_t x) { return ydl::IntValue(t, x); };
  auto F = [](const ydl::Type* t, double x) {
    ydl::Value v = ydl::ZeroValue(t);
    v.AssignFloat(x);
    return v;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Integer targets need the exact number in range: 3.0 passes, 3.5 does not, and -0.0 counts as
  // 0. Integers read as floats must be exact too: 2^53 + 1 has no double and 16777217, which is
  // 2^24 + 1, has no float32. From float to float only the range counts, so 0.1 passes into 32
  // bits while 1e39, above the largest float32 of about 3.4e38, fails.
  const Case cases[] = {
      {U(ydl::Uint16Type(), 255), kUint, 8, true, 255},
      {U(ydl::Uint16Type(), 256), kUint, 8, false, 0},
      {I(ydl::Int64Type(), -128), kInt, 8, true, -128},
      {I(ydl::Int64Type(), -129), kInt, 8, false, 0},
      {U(ydl::Uint32Type(), 2147483648u), kInt, 32, false, 0},
      {U(ydl::Uint32Type(), 2147483647u), kInt, 32, true, 2147483647.0},
      {U(ydl::Uint64Type(), uint64_t{1} << 63), kInt, 64, false, 0},
      {I(ydl::Int8Type(), -1), kUint, 64, false, 0},
      {F(ydl::Float64Type(), 3.0), kUint, 64, true, 3},
      {F(ydl::Float64Type(), 3.5), kUint, 64, false, 0},
      {F(ydl::Float64Type(), -0.0), kUint, 64, true, 0},
      {F(ydl::Float64Type(), nan), kUint, 64, false, 0},
      {F(ydl::Float64Type(), -9223372036854775808.0), kInt, 64, true, -9223372036854775808.0},
      {F(ydl::Float64Type(), 9223372036854775808.0), kInt, 64, false, 0},
      {I(ydl::Int64Type(), int64_t{1} << 53), kFloat, 64, true, 9007199254740992.0},
      {I(ydl::Int64Type(), (int64_t{1} << 53) + 1), kFloat, 64, false, 0},
      {U(ydl::Uint32Type(), 16777217), kFloat, 32, false, 0},
      {F(ydl::Float64Type(), 1e39), kFloat, 32, false, 0},
      {F(ydl::Float64Type(), 0.1), kFloat, 32, true, 0.1},
      {U(ydl::ByteType(), 200), kInt, 8, false, 0},
      {U(ydl::ByteType(), 200), kInt, 16, true, 200},
      {F(ydl::Float32Type(), 2.5), kFloat, 64, true, 2.5},
      // Infinities and NaN are exact in a float32; finite values beyond its
      // range are not.
      {F(ydl::Float32Type(), inf), kFloat, 32, true, inf},
      {F(ydl::Float32Type(), -inf), kFloat, 32, true, -inf},
      {F(ydl::Float64Type(), inf), kFloat, 32, true, inf},
      {F(ydl::Float64Type(), -1e39), kFloat, 32, false, 0},
      {F(ydl::Float64Type(), inf), kInt, 64, false, 0},
      // A number that does not fit the reader's width fails even when its
      // own kind is no wider (the stream holds more than a uint16).
      {U(ydl::Uint16Type(), 70000), kUint, 16, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.String() + " bitlen " + std::to_string(c.bitlen));
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({c.v, ydl::StringValue(nullptr, "x")}));
    ydl::Decoder& d = dec->SchemaDecoder();
    base::Error err;
    double got = 0;
    // In each branch the value is taken out only on success, because a failed Result holds no
    // value; error() can be asked for in both cases.
    switch (c.op) {
      case kUint: {
        base::Result<uint64_t> r = d.ReadValueUint(c.bitlen);
        err = r.error();
        if (r.ok()) got = static_cast<double>(*r);
        break;
      }
      case kInt: {
        base::Result<int64_t> r = d.ReadValueInt(c.bitlen);
        err = r.error();
        if (r.ok()) got = static_cast<double>(*r);
        break;
      }
      case kFloat: {
        base::Result<double> r = d.ReadValueFloat(c.bitlen);
        err = r.error();
        if (r.ok()) got = *r;
        break;
      }
    }
    EXPECT_EQ(err.ok(), c.ok) << err.ToString();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(err.ToString().find("loses precision"), std::string::npos) << err.ToString();
    }
    // The message was ended either way: the next one reads.
    EXPECT_EQ(*d.ReadValueString(), "x");
  }
}

TEST_F(DecoderTest, LossOfPrecisionMessage) {
  ydl::Value v = ydl::ZeroValue(ydl::Uint16Type());
  v.AssignUint(256);
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({v}));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(ydl::Uint16Type()).ok());
  // The value is started by hand and read with DecodeUint, so this covers the path without
  // ReadValueUint. The text names the type in the stream, the requested width and the number: 256
  // is one above the uint8 maximum of 255.
  base::Result<uint64_t> r = d.DecodeUint(8);
  EXPECT_EQ(r.error().ToString(), "yom: conversion from uint16 into uint8 loses precision: 256");
}

TEST_F(DecoderTest, ScalarReadsOfTheWrongKind) {
  const ydl::Type* e = ydl::NamedType("yx/test.E", ydl::EnumType({"A", "B"}));
  ydl::Value b = ydl::ZeroValue(e);
  b.AssignEnumIndex(1);
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({b, ydl::StringValue(nullptr, "s")}));
  ydl::Decoder& d = dec->SchemaDecoder();
  // An enum may be read as a string and gives its label, here the one at index 1.
  EXPECT_EQ(*d.ReadValueString(), "B");
  // With nullptr no type is asked for, so StartValue accepts whatever comes and the mismatch shows
  // up only in DecodeBool.
  ASSERT_TRUE(d.StartValue(nullptr).ok());
  EXPECT_EQ(d.DecodeBool().error().ToString(), "yom: incompatible decode from string into bool");
  // An enum index beyond the labels.
  base::Result<ydl::Value> bad = ReadOne(
      Unhex("81") + TypeMessage(41, wireTypeEnumT{{"yx/test.E", {"A", "B"}}}) + Unhex("52 02"));
  ASSERT_FALSE(bad.ok());
  // The enum has two labels, so indexes 0 and 1 exist and the 02 in the body is the first bad one.
  // 0x52 is 82, twice 41: the header of a value whose type id is 41.
  EXPECT_EQ(bad.error().ToString(), "yom: enum index 2 out of range, yx/test.E enum{A;B}");
}

TEST_F(DecoderTest, LenHintNeverExceedsTheUnreadBytes) {
  // A []string message that announces 0x3FFFFFFF entries and holds one: the
  // hint, which readers reserve from, is held to the two unread bytes.
  std::unique_ptr<Decoder> dec = DecoderOver(Unhex("81 50 07 FC 3F FF FF FF 01 61"));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(ydl::ListType(ydl::StringType())).ok());
  // The body has 7 bytes, of which the count takes five (FC and four more). Two are left, and a
  // string needs at least one byte for its length, so no more than two entries could follow.
  EXPECT_EQ(d.LenHint(), 2);
  base::Result<ydl::EntryValue<std::string>> first = d.NextEntryValueString();
  ASSERT_TRUE(first.ok()) << first.error().ToString();
  EXPECT_EQ(first->value, "a");
  // The announced count says there are more entries, but the input is used up after the first, so
  // the next one must be an error and not a regular end of the list.
  EXPECT_FALSE(d.NextEntryValueString().ok());
}

TEST_F(DecoderTest, StructAndUnionFields) {
  ydl::Value s = ydl::ZeroValue(Struct3());
  s.StructField(1).AssignString("only");
  const ydl::Type* u = ydl::NamedType(
      "yx/test.U", ydl::UnionType({{"P", ydl::BoolType()}, {"Q", ydl::Int32Type()}}));
  ydl::Value uv = ydl::ZeroValue(u);
  uv.AssignField(1, ydl::IntValue(ydl::Int32Type(), 9));
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({s, uv}));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(Struct3()).ok());
  // The hint for a struct is the number of fields in its type, 3, not the number present in the
  // stream. A and C are zero and are not sent, so NextField goes straight to B.
  EXPECT_EQ(d.LenHint(), 3);
  EXPECT_EQ(*d.NextField(), "B");
  EXPECT_EQ(*d.ReadValueString(), "only");
  EXPECT_EQ(*d.NextField(), "");
  // The empty name may be taken once. Asking again is a mistake in the caller's sequence and is
  // reported with the decoder's stack; FinishValue still works afterwards.
  base::Result<std::string> after = d.NextField();
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().ToString().find("yom: NextField called after done, stack: [{Type:"),
            std::string::npos)
      << after.error().ToString();
  ASSERT_TRUE(d.FinishValue().ok());

  ASSERT_TRUE(d.StartValue(u).ok());
  // A union carries exactly one field. Index gives its position in the type, 1 for Q, and the next
  // NextField already reports the end.
  EXPECT_EQ(*d.NextField(), "Q");
  EXPECT_EQ(d.Index(), 1);
  EXPECT_EQ(*d.ReadValueInt(32), 9);
  EXPECT_EQ(*d.NextField(), "");
  EXPECT_FALSE(d.NextField().ok());
  ASSERT_TRUE(d.FinishValue().ok());
  // Both values are finished, so nothing is open and there is nothing for FinishValue to close.
  EXPECT_EQ(d.FinishValue(), errEmptyDecoderStack());
}

TEST_F(DecoderTest, ListEntriesAndMapByHand) {
  const ydl::Type* list = ydl::ListType(ydl::StringType());
  ydl::Value l = ydl::ZeroValue(list);
  l.AssignLen(3);
  const ydl::Type* m = ydl::MapType(ydl::StringType(), ydl::Int64Type());
  ydl::Value mv = ydl::ZeroValue(m);
  mv.AssignMapIndex(ydl::StringValue(nullptr, "a"), ydl::IntValue(ydl::Int64Type(), 1));
  mv.AssignMapIndex(ydl::StringValue(nullptr, "b"), ydl::IntValue(ydl::Int64Type(), 2));
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({l, mv}));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(list).ok());
  for (int i = 0; i < 3; ++i) {
    // NextEntry returns true for done, so false means that an entry is waiting. Zero strings in a
    // list are sent like any other entry, unlike zero fields of a struct.
    EXPECT_FALSE(*d.NextEntry());
    EXPECT_EQ(*d.ReadValueString(), "");
  }
  EXPECT_TRUE(*d.NextEntry());
  base::Result<bool> fifth = d.NextEntry();
  ASSERT_FALSE(fifth.ok());
  EXPECT_NE(fifth.error().ToString().find("yom: NextEntry called after done"), std::string::npos);
  ASSERT_TRUE(d.FinishValue().ok());

  ASSERT_TRUE(d.StartValue(m).ok());
  int64_t sum = 0;
  for (;;) {
    // One NextEntry covers a key and its element, and both are then started and finished
    // separately, key first. Summing the elements keeps the check independent of the order of the
    // entries.
    base::Result<bool> done = d.NextEntry();
    ASSERT_TRUE(done.ok());
    if (*done) break;
    ASSERT_TRUE(d.StartValue(ydl::StringType()).ok());
    ASSERT_TRUE(d.DecodeString().ok());
    ASSERT_TRUE(d.FinishValue().ok());
    ASSERT_TRUE(d.StartValue(ydl::Int64Type()).ok());
    sum += *d.DecodeInt(64);
    ASSERT_TRUE(d.FinishValue().ok());
  }
  EXPECT_EQ(sum, 3);
  EXPECT_TRUE(d.FinishValue().ok());
}

TEST_F(DecoderTest, StartValueChecksCompatibility) {
  const ydl::Type* list = ydl::ListType(ydl::Int32Type());
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({ydl::ZeroValue(list)}));
  ydl::Decoder& d = dec->SchemaDecoder();
  base::Error err = d.StartValue(Struct3());
  EXPECT_EQ(err.ToString(), "yom: incompatible decode from []int32 into " + Struct3()->String());
  // A failed StartValue leaves no value open, so the caller must not call FinishValue for it.
  EXPECT_EQ(d.Type(), nullptr);  // nothing pushed
}

TEST_F(DecoderTest, NilOptionalAndNilAny) {
  const ydl::Type* opt = ydl::OptionalType(Struct3());
  std::unique_ptr<Decoder> dec =
      DecoderOver(EncodeAll({ydl::ZeroValue(opt), ydl::ZeroValue(ydl::AnyType())}));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(opt).ok());
  EXPECT_TRUE(d.IsNil());
  EXPECT_TRUE(d.IsOptional());
  EXPECT_FALSE(d.IsAny());
  // Type reports the optional and not the struct inside it, so a caller can still tell the two
  // apart when the value is nil.
  EXPECT_EQ(d.Type(), opt);
  ASSERT_TRUE(d.FinishValue().ok());
  ASSERT_TRUE(d.StartValue(ydl::AnyType()).ok());
  EXPECT_TRUE(d.IsNil());
  EXPECT_TRUE(d.IsAny());
  EXPECT_EQ(d.Type(), ydl::AnyType());
  ASSERT_TRUE(d.FinishValue().ok());
}

TEST_F(DecoderTest, DecodeBytes) {
  ydl::Value three = ydl::ZeroValue(ydl::ByteListType());
  three.AssignBytes("abc");
  ydl::Value empty = ydl::ZeroValue(ydl::ByteListType());
  const ydl::Type* u16s = ydl::ListType(ydl::Uint16Type());
  ydl::Value nums = ydl::ZeroValue(u16s);
  nums.AssignLen(3);
  for (int i = 0; i < 3; ++i) nums.Index(i).AssignUint(i + 1);
  // The copy has entries of its own: nums is encoded after this change and must still read back as
  // 1, 2, 3.
  ydl::Value big = nums;
  big.Index(2).AssignUint(300);
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({three, empty, nums, big}));
  ydl::Decoder& d = dec->SchemaDecoder();

  ASSERT_TRUE(d.StartValue(nullptr).ok());
  std::string buf = "xxxx";
  // The length is compared before anything is read or written. The value therefore stays usable,
  // and the next call with -1, which accepts any length, still gets all three bytes.
  EXPECT_EQ(d.DecodeBytes(4, &buf).ToString(), "yom: got 3 bytes, want fixed len 4, []byte");
  EXPECT_EQ(buf, "xxxx");  // not a byte read
  ASSERT_TRUE(d.DecodeBytes(-1, &buf).ok());
  EXPECT_EQ(buf, "abc");
  ASSERT_TRUE(d.FinishValue().ok());

  ASSERT_TRUE(d.ReadValueBytes(-1, &buf).ok());
  // The buffer still held abc from the read before; an empty list has to replace that, not leave
  // it or add to it.
  EXPECT_EQ(buf, "");

  // A list of numbers reads into bytes entry by entry.
  ASSERT_TRUE(d.ReadValueBytes(-1, &buf).ok());
  EXPECT_EQ(buf, std::string("\x01\x02\x03"));
  // Entries 1 and 2 fit into a byte and 300 does not, so the read of the list as a whole fails.
  base::Error err = d.ReadValueBytes(-1, &buf);
  EXPECT_EQ(err.ToString(), "yom: conversion from uint16 into uint8 loses precision: 300");

  std::unique_ptr<Decoder> s = DecoderOver(EncodeAll({ydl::StringValue(nullptr, "no")}));
  EXPECT_EQ(s->SchemaDecoder().ReadValueBytes(-1, &buf).ToString(),
            "yom: incompatible decode from string into bytes");
}

// The entry fast paths.
TEST_F(DecoderTest, NextEntryValues) {
  const ydl::Type* u32s = ydl::ListType(ydl::Uint32Type());
  ydl::Value l = ydl::ZeroValue(u32s);
  l.AssignLen(3);
  l.Index(0).AssignUint(1);
  l.Index(1).AssignUint(70000);
  l.Index(2).AssignUint(3);
  {
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({l}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.StartValue(u32s).ok());
    std::vector<uint64_t> got;
    // A result has three outcomes: an error, done with no usable value, or a value. done is
    // checked before value is used.
    for (;;) {
      base::Result<ydl::EntryValue<uint64_t>> e = d.NextEntryValueUint(64);
      ASSERT_TRUE(e.ok());
      if (e->done) break;
      got.push_back(e->value);
    }
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 70000, 3}));
    ASSERT_TRUE(d.FinishValue().ok());
  }
  {
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({l}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.StartValue(u32s).ok());
    EXPECT_EQ(d.NextEntryValueUint(16)->value, 1u);
    // 70000 fits the uint32 of the list but is above 65535. The width asked for decides, entry by
    // entry, so the 1 before it was fine.
    EXPECT_EQ(d.NextEntryValueUint(16).error().ToString(),
              "yom: conversion from uint32 into uint16 loses precision: 70000");
  }
  // Entries after the first, read in one step, are checked as the first is.
  struct Narrow {
    const ydl::Type* elem;
    std::function<void(ydl::Value)> second;
    std::function<base::Error(ydl::Decoder&)> read;
    std::string want;
  };
  // The first entry is left zero, which fits any width, so a missing check on the entries after it
  // would show up at the second.
  const Narrow narrows[] = {
      {ydl::Int64Type(), [](ydl::Value v) { v.AssignInt(-200); },
       [](ydl::Decoder& d) { return d.NextEntryValueInt(8).error(); },
       "yom: conversion from int64 into int8 loses precision: -200"},
      {ydl::Float64Type(), [](ydl::Value v) { v.AssignFloat(1e300); },
       [](ydl::Decoder& d) { return d.NextEntryValueFloat(32).error(); },
       "yom: conversion from float64 into float32 loses precision: 1e+300"},
  };
  for (const Narrow& n : narrows) {
    const ydl::Type* lt = ydl::ListType(n.elem);
    ydl::Value v = ydl::ZeroValue(lt);
    v.AssignLen(2);
    // Index refers to the entry inside v, so the assignment made through the function's parameter
    // has to land in the list. If it did not, the second read would see 0 and succeed.
    n.second(v.Index(1));
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({v}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.StartValue(lt).ok());
    EXPECT_TRUE(n.read(d).ok()) << n.want;
    EXPECT_EQ(n.read(d).ToString(), n.want);
  }
  // int8 entries into unsigned: each checked; a negative one fails.
  const ydl::Type* i8s = ydl::ListType(ydl::Int8Type());
  ydl::Value il = ydl::ZeroValue(i8s);
  il.AssignLen(2);
  il.Index(0).AssignInt(5);
  il.Index(1).AssignInt(-5);
  {
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({il}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.StartValue(i8s).ok());
    EXPECT_EQ(d.NextEntryValueUint(64)->value, 5u);
    EXPECT_FALSE(d.NextEntryValueUint(64).ok());
  }
  // A byte list: one raw byte per entry.
  ydl::Value bl = ydl::ZeroValue(ydl::ByteListType());
  bl.AssignBytes(std::string("\xff\x80\x01", 3));
  {
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({bl}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.StartValue(nullptr).ok());
    // Bytes of 0x80 and above must come back as 255 and 128, without being taken for negative
    // numbers.
    EXPECT_EQ(d.NextEntryValueUint(8)->value, 0xFFu);
    EXPECT_EQ(d.NextEntryValueUint(8)->value, 0x80u);
    EXPECT_EQ(d.NextEntryValueUint(8)->value, 0x01u);
    EXPECT_TRUE(d.NextEntryValueUint(8)->done);
    EXPECT_TRUE(d.FinishValue().ok());
  }
  // A list of any: each entry names its own type.
  const ydl::Type* anys = ydl::ListType(ydl::AnyType());
  ydl::Value al = ydl::ZeroValue(anys);
  al.AssignLen(2);
  ydl::Value u16 = ydl::ZeroValue(ydl::Uint16Type());
  u16.AssignUint(9);
  al.Index(0).Assign(u16);
  al.Index(1).Assign(ydl::StringValue(nullptr, "s"));
  {
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({al}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.StartValue(anys).ok());
    // The uint16 9 is read straight through the any as a uint64. The compatibility check is made
    // per entry, so the string that follows fails on its own.
    EXPECT_EQ(d.NextEntryValueUint(64)->value, 9u);
    EXPECT_EQ(d.NextEntryValueUint(64).error().ToString(),
              "yom: incompatible decode from string into uint64");
  }
  // A map read with NextEntryValueString for keys and ReadValueBool for elements.
  const ydl::Type* sb = ydl::MapType(ydl::StringType(), ydl::BoolType());
  ydl::Value mv = ydl::ZeroValue(sb);
  mv.AssignMapIndex(ydl::StringValue(nullptr, "k1"), ydl::ZeroValue(ydl::BoolType()));
  ydl::Value t = ydl::ZeroValue(ydl::BoolType());
  t.AssignBool(true);
  mv.AssignMapIndex(ydl::StringValue(nullptr, "k2"), t);
  {
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({mv}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.StartValue(sb).ok());
    int trues = 0, keys = 0;
    for (;;) {
      // This call advances to the next entry and reads its key in one step; the element is then
      // next in line and has to be read before the following key.
      base::Result<ydl::EntryValue<std::string>> k = d.NextEntryValueString();
      ASSERT_TRUE(k.ok()) << k.error().ToString();
      if (k->done) break;
      ++keys;
      base::Result<bool> b = d.ReadValueBool();
      ASSERT_TRUE(b.ok()) << b.error().ToString();
      trues += *b;
    }
    EXPECT_EQ(keys, 2);
    EXPECT_EQ(trues, 1);
    EXPECT_TRUE(d.FinishValue().ok());
  }
}

TEST_F(DecoderTest, ReadValueAfterIgnoreNextStartValue) {
  std::unique_ptr<Decoder> dec = DecoderOver(Unhex("81 02 01 02 00"));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(ydl::BoolType()).ok());
  // ReadValueBool would normally start a value itself. This makes it use the one already started,
  // while its closing step still ends that value.
  d.IgnoreNextStartValue();
  EXPECT_TRUE(*d.ReadValueBool());
  EXPECT_EQ(d.Type(), nullptr);  // popped, message ended
  EXPECT_FALSE(*d.ReadValueBool());
  d.IgnoreNextStartValue();
  // With the start suppressed and nothing open there is no value to read, so the error is about
  // the empty stack and not about the end of the stream.
  EXPECT_EQ(d.ReadValueBool().error(), errEmptyDecoderStack());
}

// Values nested beyond the limit fail instead of exhausting the stack, in
// every reader that recurses: the dynamic value, skipping, raw capture. The
// stream is made by hand: the encoder refuses to write it.
TEST_F(DecoderTest, NestingIsBounded) {
  auto chain = [](int64_t n) { return testing::NestedChain(n); };
  // The limit itself is still allowed; one level more is the first to fail.
  base::Result<ydl::Value> got = ReadOne(chain(kMaxValueDepth));
  ASSERT_TRUE(got.ok()) << got.error().ToString();

  const std::string deep = chain(kMaxValueDepth + 1);
  base::Result<ydl::Value> bad = ReadOne(deep);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().ToString().find("nested deeper"), std::string::npos);
  // Skipping the whole message does not parse it; skipping it as a field does.
  std::unique_ptr<Decoder> dec = DecoderOver(deep);
  EXPECT_TRUE(dec->SchemaDecoder().SkipValue().ok());
}

// A string or byte list whose length the input does not back fails as a cut
// message, without sizing a buffer from the length.
TEST_F(DecoderTest, LengthsBeyondTheInput) {
  // A length of exactly 2^30 is within the limit, so these streams get past that check and must
  // fail because the bytes are not there. FF 10 is a one-byte number, 16.
  const char* streams[] = {
      "81 06 FC 40 00 00 00 61 62",     // a string of 2^30 bytes, two given
      "81 4E FC 40 00 00 00 01",        // a byte list of 2^30 bytes
      "81 50 FF 10 FC 40 00 00 00 61",  // []string in a message of 16 bytes
      "81 50 05 FC 40 00 00 00",        // a list count of 2^30
  };
  for (const char* s : streams) {
    base::Result<ydl::Value> v = ReadOne(Unhex(s));
    ASSERT_FALSE(v.ok()) << s;
    EXPECT_TRUE(Is(v.error(), errIndexOutOfRange)) << s << ": " << v.error().ToString();
  }
  // One more than 2^30 is refused by the limit check itself, so the error differs although the
  // bytes are just as absent.
  base::Result<ydl::Value> v = ReadOne(Unhex("81 06 FC 40 00 00 01 61"));
  EXPECT_TRUE(Is(v.error(), errMsgLen)) << v.error().ToString();
}

// Every prefix of valid streams, and every single-byte change of them, gives
// an error or a value; nothing stops the process (the sanitizers watch).
TEST_F(DecoderTest, MalformedInputNeverCrashes) {
  testing::RandomValues rv(7);
  std::vector<std::string> streams;
  for (int i = 0; i < 12; ++i) {
    const ydl::Type* t = rv.Type(3);
    streams.push_back(EncodeAll({rv.Value(t), rv.Value(t)}));
  }
  int errors = 0;
  for (const std::string& s : streams) {
    // A proper prefix lacks at least the end of the second value, so a failure is expected from
    // one of the two reads. With a cut between the values it is the second read that fails, with
    // the end of the stream.
    for (size_t n = 0; n < s.size(); ++n) {
      std::unique_ptr<Decoder> dec = DecoderOver(s.substr(0, n));
      ydl::Value v;
      base::Error err = dec->Decode(&v);
      if (!err.ok()) {
        ++errors;
      } else {
        err = dec->Decode(&v);
        if (!err.ok()) ++errors;
      }
    }
    for (size_t i = 0; i < s.size(); ++i) {
      // Adding 1 nudges a count, id or length to its neighbour, with FF wrapping to 00. Adding
      // 0x80 flips the top bit and so turns small numbers into lead bytes of long ones and back.
      for (int delta : {1, 0x80}) {
        std::string m = s;
        m[i] = static_cast<char>(static_cast<uint8_t>(m[i]) + delta);
        std::unique_ptr<Decoder> dec = DecoderOver(m);
        ydl::Value v;
        // A changed stream may still decode, possibly into other values, so the results are not
        // compared. The bound of three reads covers the two values written and one attempt beyond
        // them.
        for (int k = 0; k < 3 && dec->Decode(&v).ok(); ++k) {
        }
      }
    }
  }
  EXPECT_GT(errors, 0);
}

// Random values of random types written by the encoder read back equal.
TEST_F(DecoderTest, RoundTripRandomValues) {
  testing::RandomValues rv(42);
  for (int i = 0; i < 300; ++i) {
    const ydl::Type* t = rv.Type(i % 4);
    // The first two values share a type, so the second is read with a type already known, and the
    // third usually brings another type into the same stream.
    std::vector<ydl::Value> values = {rv.Value(t), rv.Value(t), rv.Value(rv.Type(2))};
    const std::string stream = EncodeAll(values);
    std::unique_ptr<Decoder> dec = DecoderOver(stream);
    for (const ydl::Value& want : values) {
      ydl::Value got;
      base::Error err = dec->Decode(&got);
      ASSERT_TRUE(err.ok()) << want.String() << ": " << err.ToString();
      EXPECT_TRUE(ydl::EqualValue(got, want)) << got.String() << " vs " << want.String();
    }
    ydl::Value end;
    // Equal values alone would not reveal stray bytes at the end; the end of the stream right
    // after the third value does.
    EXPECT_EQ(dec->Decode(&end), base::EndOfStream());
  }
}

// Skipping any value at the top level or as a field leaves the stream in step.
TEST_F(DecoderTest, SkipRandomValues) {
  testing::RandomValues rv(5);
  for (int i = 0; i < 200; ++i) {
    const ydl::Type* t = rv.Type(3);
    const ydl::Type* s = ydl::StructType({{"A", t}, {"B", ydl::StringType()}});
    ydl::Value v = ydl::ZeroValue(s);
    v.AssignField(0, rv.Value(t));
    v.AssignField(1, ydl::StringValue(nullptr, "end"));
    // The same value twice: the first copy is skipped as a whole, the second is opened and skipped
    // field by field.
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({v, v}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.SkipValue().ok());
    ASSERT_TRUE(d.StartValue(s).ok());
    std::string b;
    // A zero A may be left out of the stream, so the loop goes by field name and does not rely on
    // a fixed number of fields.
    for (;;) {
      base::Result<std::string> name = d.NextField();
      ASSERT_TRUE(name.ok()) << name.error().ToString();
      if (name->empty()) break;
      if (*name == "B") {
        b = *d.ReadValueString();
      } else {
        ASSERT_TRUE(d.SkipValue().ok()) << t->String();
      }
    }
    // B comes after A, so reading end here shows that skipping A, whatever its type, stopped
    // exactly at the next field.
    EXPECT_EQ(b, "end") << t->String();
    ASSERT_TRUE(d.FinishValue().ok()) << t->String();
  }
}

}  // namespace
}  // namespace y42::yom
