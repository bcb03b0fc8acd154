// A declared record is written and read whole by the engines, its fields of
// common types straight between the members and the buffer. These tests
// hold that path to the per-field path every other encoder and decoder
// takes: the same bytes, the same values, the same errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "y42/ydl/record_fields.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type_builder.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder.h"
#include "y42/yom/decoder_testutil.h"
#include "y42/yom/encbuf.h"
#include "y42/yom/encoder.h"
#include "y42/yom/limits.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace record_coding_test {

struct Inner {
  std::string Name;
  int32_t N = 0;
  YDL_RECORD(Inner, "yx/y42/yomtest.Inner", Name, N)
};
YDL_DEFINE_RECORD(Inner);

// A field of every kind the engines handle themselves, and two they leave
// to the fields' operations (a list and a nested record).
struct AllKinds {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  ydl::Bytes Y;
  std::vector<int32_t> L;
  Inner P;
  YDL_RECORD(AllKinds, "yx/y42/yomtest.AllKinds", B, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64,
             S, Y, L, P)
};
YDL_DEFINE_RECORD(AllKinds);

// A chain of records, one level each.
struct Chain {
  int32_t V = 0;
  std::shared_ptr<Chain> Next;
  YDL_RECORD(Chain, "yx/y42/yomtest.Chain", V, Next)
};
YDL_DEFINE_RECORD(Chain);

namespace {

namespace ydl = ::y42::ydl;
using testing::Hex;
using ydl::internal::FieldKind;

template <typename R>
std::span<const ydl::internal::RecordField> FieldsOf() {
  return ydl::internal::RecordLayout<R>::kFields;
}

// The stream of one encoder that writes r whole (the engine's path) or
// field by field through the per-field calls.
template <typename R>
base::Result<std::string> EncodeWhole(const R& r) {
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  if (base::Error err = enc->Encode(r)) return err;
  return sink->data();
}
template <typename R>
base::Result<std::string> EncodeByField(const R& r) {
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  if (base::Error err = ydl::internal::WriteRecordFields(enc->SchemaEncoder(), &r, FieldsOf<R>(),
                                                         ydl::internal::RecordTypesOf<R>())) {
    return err;
  }
  return sink->data();
}

// What reading the one value of a stream gives, whole or field by field:
// the error's text, or "ok" and the value written again.
std::string Outcome(base::Error err, const AllKinds& got) {
  if (err) return "error: " + err.ToString();
  base::Result<std::string> again = EncodeWhole(got);
  return again.ok() ? "ok: " + Hex(*again) : "re-encode failed: " + again.error().ToString();
}
std::string DecodeWhole(const std::string& stream) {
  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(stream));
  AllKinds got;
  base::Error err = dec->Decode(&got);
  return Outcome(err, got);
}
std::string DecodeByField(const std::string& stream) {
  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(stream));
  AllKinds got = AllKinds::YDLZero();
  base::Error err = ydl::internal::ReadRecordFields(
      dec->SchemaDecoder(), &got, FieldsOf<AllKinds>(), ydl::internal::RecordTypesOf<AllKinds>());
  return Outcome(err, got);
}

class RecordCodingTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitForTest(); }
};

// The schema facts name the kinds the engines move themselves, and only
// fields whose schema type is the plain type of their kind.
TEST_F(RecordCodingTest, FieldKinds) {
  const ydl::internal::RecordTypes& types = ydl::internal::RecordTypesOf<AllKinds>();
  EXPECT_TRUE(types.direct);
  const std::vector<FieldKind> want = {FieldKind::kBool,    FieldKind::kInt8,    FieldKind::kInt16,
                                       FieldKind::kInt32,   FieldKind::kInt64,   FieldKind::kByte,
                                       FieldKind::kUint16,  FieldKind::kUint32,  FieldKind::kUint64,
                                       FieldKind::kFloat32, FieldKind::kFloat64, FieldKind::kString,
                                       FieldKind::kBytes,   FieldKind::kOther,   FieldKind::kOther};
  EXPECT_EQ(types.kinds, want);
}

AllKinds Filled() {
  AllKinds r;
  r.B = true;
  r.I8 = -3;
  r.I16 = 300;
  r.I32 = -70000;
  r.I64 = int64_t{1} << 40;
  r.U8 = 200;
  r.U16 = 65535;
  r.U32 = 0x12345678;
  r.U64 = 7;
  r.F32 = 0.5f;
  r.F64 = -2.25;
  r.S = "text";
  r.Y = std::string("\x00\xFF", 2);
  r.L = {1, -1};
  r.P = Inner{"in", 9};
  return r;
}

// Whole and field by field write the same bytes, and both read them back
// to the same value, for zeros, extremes and the odd floats.
TEST_F(RecordCodingTest, SameBytesAndValuesAsFieldByField) {
  struct Case {
    const char* name;
    AllKinds r;
  };
  std::vector<Case> cases;
  cases.push_back({"zero", AllKinds{}});
  cases.push_back({"filled", Filled()});
  AllKinds max;
  max.B = true;
  max.I8 = std::numeric_limits<int8_t>::max();
  max.I16 = std::numeric_limits<int16_t>::max();
  max.I32 = std::numeric_limits<int32_t>::max();
  max.I64 = std::numeric_limits<int64_t>::max();
  max.U8 = 255;
  max.U16 = 65535;
  max.U32 = std::numeric_limits<uint32_t>::max();
  max.U64 = std::numeric_limits<uint64_t>::max();
  max.F32 = std::numeric_limits<float>::max();
  max.F64 = std::numeric_limits<double>::max();
  max.S = std::string(300, 's');
  max.Y = std::string(5000, '\x7F');
  cases.push_back({"max", max});
  AllKinds min;
  min.I8 = std::numeric_limits<int8_t>::min();
  min.I16 = std::numeric_limits<int16_t>::min();
  min.I32 = std::numeric_limits<int32_t>::min();
  min.I64 = std::numeric_limits<int64_t>::min();
  min.F32 = -std::numeric_limits<float>::infinity();
  min.F64 = std::numeric_limits<double>::denorm_min();
  cases.push_back({"min", min});
  // -0.0 is zero and not written; NaN is not zero and is.
  AllKinds odd;
  odd.F32 = -0.0f;
  odd.F64 = std::nan("");
  cases.push_back({"negative zero and NaN", odd});

  for (const Case& c : cases) {
    base::Result<std::string> whole = EncodeWhole(c.r);
    base::Result<std::string> byField = EncodeByField(c.r);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().ToString();
    ASSERT_TRUE(byField.ok()) << c.name << ": " << byField.error().ToString();
    EXPECT_EQ(Hex(*whole), Hex(*byField)) << c.name;
    const std::string got = DecodeWhole(*whole);
    EXPECT_EQ(got, "ok: " + Hex(*whole)) << c.name;
    EXPECT_EQ(got, DecodeByField(*whole)) << c.name;
  }

  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(*EncodeWhole(odd)));
  AllKinds got = Filled();
  ASSERT_TRUE(dec->Decode(&got).ok());
  EXPECT_TRUE(std::isnan(got.F64));
  EXPECT_EQ(got.F32, 0.0f);
  EXPECT_EQ(got.S, "");  // fields absent from the stream read as zero
  EXPECT_EQ(got.P.N, 0);
}

// A stream of one AllKinds value whose value message has the given body.
std::string StreamWithBody(std::string_view body) {
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  EXPECT_TRUE(enc->Encode(AllKinds{}).ok());
  const std::string first = sink->data();
  // The zero value's message alone: its id, the length 1 and the end mark.
  EXPECT_TRUE(enc->Encode(AllKinds{}).ok());
  const std::string zero = sink->data().substr(first.size());
  const std::string head = first.substr(0, first.size() - zero.size());
  const std::string id = zero.substr(0, zero.size() - 2);
  EXPECT_LT(body.size(), 0x80u);
  return head + id + static_cast<char>(body.size()) + std::string(body);
}

// Bodies that are not what a writer of this type writes: whole and field
// by field refuse (or accept) each alike, with the same error.
TEST_F(RecordCodingTest, MalformedValuesFailAsFieldByField) {
  auto body = [](auto&&... parts) {
    encbuf b;
    (parts(b), ...);
    return std::string(b.Bytes());
  };
  auto index = [](uint64_t i) { return [i](encbuf& b) { binaryEncodeUint(b, i); }; };
  auto uint = [](uint64_t v) { return [v](encbuf& b) { binaryEncodeUint(b, v); }; };
  auto sint = [](int64_t v) { return [v](encbuf& b) { binaryEncodeInt(b, v); }; };
  auto flt = [](double v) { return [v](encbuf& b) { binaryEncodeFloat(b, v); }; };
  auto raw = [](std::string_view hex) {
    return [s = testing::Unhex(hex)](encbuf& b) { b.Write(s); };
  };
  auto end = raw("E1");
  struct Case {
    const char* name;
    std::string body;
    bool fails;
  };
  const Case cases[] = {
      {"int8 out of range", body(index(1), sint(300), end), true},
      {"int16 out of range", body(index(2), sint(-40000), end), true},
      {"int32 out of range", body(index(3), sint(int64_t{1} << 31), end), true},
      {"uint16 out of range", body(index(6), uint(70000), end), true},
      {"uint32 out of range", body(index(7), uint(uint64_t{1} << 32), end), true},
      {"float32 out of range", body(index(9), flt(1e300), end), true},
      {"byte keeps its low byte", body(index(5), uint(0x1FF), end), false},
      {"bool above 0x7F", body(index(0), raw("80"), end), true},
      {"bool 0x7F is true", body(index(0), raw("7F"), end), false},
      {"field index out of range", body(index(15), end), true},
      {"field index in many bytes", body(raw("FF 03"), sint(4), end), false},
      {"control byte for a field", body(raw("E0"), end), true},
      {"a field twice, the last counts", body(index(3), sint(1), index(3), sint(2), end), false},
      {"fields out of order", body(index(11), uint(1), raw("61"), index(0), uint(1), end), false},
      {"no end mark", body(index(3), sint(4)), true},
      {"number cut short", body(index(4), raw("FC 01")), true},
      {"string beyond the message", body(index(11), uint(100), raw("61"), end), true},
      {"byte list beyond the message", body(index(12), uint(50), raw("00"), end), true},
      {"string length beyond the limit", body(index(11), uint(kMaxBinaryMsgLen + 1), end), true},
      {"nested record cut short", body(index(14), index(1), sint(3)), true},
  };
  for (const Case& c : cases) {
    const std::string stream = StreamWithBody(c.body);
    const std::string whole = DecodeWhole(stream);
    EXPECT_EQ(whole, DecodeByField(stream)) << c.name;
    EXPECT_EQ(whole.starts_with("error: "), c.fails) << c.name << ": " << whole;
  }
}

// A peer's type for the record (another order, a field the reader lacks)
// reads by name, and the reader's own type right after it by index.
TEST_F(RecordCodingTest, PeerTypeThenOwnType) {
  const ydl::Type* peer = ydl::NamedType(
      "yx/y42/yomtest.AllKindsV2", ydl::StructType({{"S", ydl::StringType()},
                                                    {"Extra", ydl::ListType(ydl::StringType())},
                                                    {"I32", ydl::Int32Type()}}));
  ydl::Value v = ydl::ZeroValue(peer);
  v.StructField(0).AssignString("peer");
  ydl::Value extra = ydl::ZeroValue(ydl::ListType(ydl::StringType()));
  extra.AssignLen(1);
  extra.Index(0).AssignString("skipped");
  v.StructField(1).Assign(extra);
  v.StructField(2).AssignInt(-5);
  auto sink = std::make_shared<StringSink>();
  ASSERT_TRUE(NewEncoder(sink)->Encode(v).ok());
  const std::string own = *EncodeWhole(Filled());

  for (const std::string& stream : {sink->data(), own}) {
    std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(stream));
    AllKinds got;
    base::Error err = dec->Decode(&got);
    ASSERT_TRUE(err.ok()) << err.ToString();
    if (stream == own) {
      EXPECT_EQ(Hex(*EncodeWhole(got)), Hex(own));
    } else {
      EXPECT_EQ(got.S, "peer");
      EXPECT_EQ(got.I32, -5);
      EXPECT_FALSE(got.B);
    }
  }
}

// A field of a record at the deepest level a value may take is refused, as
// any value there is; one level up the chain is written and read back.
TEST_F(RecordCodingTest, DeepestRecord) {
  struct Case {
    int64_t depth;
    bool fails;
  };
  const Case cases[] = {
      {kMaxValueDepth - 1, false}, {kMaxValueDepth, true}, {kMaxValueDepth + 1, true}};
  for (const Case& c : cases) {
    auto head = std::make_shared<Chain>();
    head->V = 1;
    Chain* last = head.get();
    for (int64_t i = 1; i < c.depth; ++i) {
      last->Next = std::make_shared<Chain>();
      last = last->Next.get();
      last->V = 1;
    }
    base::Result<std::string> whole = EncodeWhole(*head);
    ASSERT_EQ(!whole.ok(), c.fails) << c.depth;
    if (c.fails) {
      EXPECT_EQ(whole.error().ToString(),
                base::Sprintf("yom: values nested deeper than %d levels", kMaxValueDepth))
          << c.depth;
      continue;
    }
    std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(*whole));
    Chain got;
    base::Error err = dec->Decode(&got);
    ASSERT_TRUE(err.ok()) << c.depth << ": " << err.ToString();
    EXPECT_EQ(Hex(*EncodeWhole(got)), Hex(*whole));
  }
}

}  // namespace
}  // namespace record_coding_test
}  // namespace y42::yom
