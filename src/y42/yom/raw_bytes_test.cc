#include "y42/yom/raw_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/any.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder_internal.h"
#include "y42/yom/decoder_testutil.h"
#include "y42/yom/encoder.h"
#include "y42/yom/errors.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

namespace ydl = ::y42::ydl;
using testing::DecoderOver;
using testing::EncodeAll;
using testing::Hex;
using testing::TypeMessage;
using testing::Unhex;

class RawBytesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitForTest(); }

  // struct {A int32; B any}, the B of a given value.
  static const ydl::Type* Holder() {
    static const ydl::Type* t = ydl::NamedType(
        "yx/test.Holder", ydl::StructType({{"A", ydl::Int32Type()}, {"B", ydl::AnyType()}}));
    return t;
  }
  static const ydl::Type* Inner() {
    static const ydl::Type* t =
        ydl::NamedType("yx/test.Inner", ydl::StructType({{"S", ydl::StringType()}}));
    return t;
  }
  static ydl::Value HolderOf(const ydl::Value& b) {
    ydl::Value h = ydl::ZeroValue(Holder());
    h.StructField(0).AssignInt(5);
    h.StructField(1).Assign(b);
    return h;
  }
  static ydl::Value InnerOf(std::string s) {
    ydl::Value v = ydl::ZeroValue(Inner());
    v.StructField(0).AssignString(std::move(s));
    return v;
  }
};

// A record that writes {A: 5, B: raw} by hand, B through the raw bytes.
class HolderWriter final : public ydl::Writer {
 public:
  HolderWriter(const ydl::Type* t, const RawBytes* raw) : t_(t), raw_(raw) {}
  base::Error YDLWrite(ydl::Encoder& enc) const override {
    if (auto err = enc.StartValue(t_)) return err;
    if (auto err = enc.NextFieldValueInt("A", ydl::Int32Type(), 5)) return err;
    if (auto err = enc.NextField("B")) return err;
    if (auto err = raw_->YDLWrite(enc)) return err;
    if (auto err = enc.NextField("")) return err;
    return enc.FinishValue();
  }

 private:
  const ydl::Type* t_;
  const RawBytes* raw_;
};

TEST_F(RawBytesTest, OfAString) {
  base::Result<RawBytes> raw = RawBytesFromValue(ydl::StringValue(nullptr, "abc"));
  ASSERT_TRUE(raw.ok()) << raw.error().ToString();
  EXPECT_EQ(raw->Version, Version81);
  EXPECT_EQ(raw->Type, ydl::StringType());
  EXPECT_TRUE(raw->RefTypes.empty());
  EXPECT_TRUE(raw->AnyLengths.empty());
  EXPECT_EQ(Hex(raw->Data), "03 61 62 63");
  EXPECT_EQ(raw->String(), "RawBytes{Version81, string, 03616263}");
}

TEST_F(RawBytesTest, NilValues) {
  RawBytes nilAny = RawBytesOf(ydl::ZeroValue(ydl::AnyType()));
  EXPECT_EQ(nilAny.Type, ydl::AnyType());
  EXPECT_EQ(Hex(nilAny.Data), "E0");
  EXPECT_TRUE(nilAny.IsNil());
  EXPECT_TRUE(nilAny.YDLIsZero());
  EXPECT_EQ(nilAny.String(), "RawBytes{Version81, any, e0}");
  EXPECT_EQ(nilAny, RawBytes());

  RawBytes nilOpt = RawBytesOf(ydl::ZeroValue(ydl::OptionalType(Inner())));
  EXPECT_TRUE(nilOpt.IsNil());
  EXPECT_FALSE(nilOpt.YDLIsZero());
}

TEST_F(RawBytesTest, AnyFieldHoldingANamedType) {
  const ydl::Value h = HolderOf(InnerOf("in"));
  RawBytes raw = RawBytesOf(h);
  EXPECT_EQ(raw.Type, Holder());
  ASSERT_EQ(raw.RefTypes.size(), 1u);
  EXPECT_EQ(raw.RefTypes[0], Inner());
  EXPECT_EQ(raw.AnyLengths.size(), 1u);
  ydl::Value back;
  ASSERT_TRUE(raw.ToValue(&back).ok());
  EXPECT_TRUE(ydl::EqualValue(back, h));
  // Its own decoder: the reader's first StartValue takes nothing.
  std::unique_ptr<ydl::Decoder> dec = raw.Decoder();
  ydl::Value direct;
  ASSERT_TRUE(direct.YDLRead(*dec).ok());
  EXPECT_TRUE(ydl::EqualValue(direct, h));
}

TEST_F(RawBytesTest, WriteAtTheTopIsAByteCopyAndInsideAValueATranscode) {
  const ydl::Value inner = InnerOf("x");
  RawBytes raw = RawBytesOf(HolderOf(inner));
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  ASSERT_TRUE(enc->Encode(raw).ok());
  std::unique_ptr<Decoder> dec = DecoderOver(sink->data());
  RawBytes again;
  ASSERT_TRUE(dec->Decode(&again).ok());
  EXPECT_EQ(again.Data, raw.Data);

  // As field B of a struct: value by value, and it reads back equal.
  RawBytes innerRaw = RawBytesOf(inner);
  HolderWriter w(Holder(), &innerRaw);
  sink = std::make_shared<StringSink>();
  enc = NewEncoder(sink);
  ASSERT_TRUE(enc->Encode(w).ok());
  base::Result<ydl::Value> got = [&]() -> base::Result<ydl::Value> {
    ydl::Value v;
    std::unique_ptr<Decoder> d = DecoderOver(sink->data());
    if (auto err = d->Decode(&v)) return err;
    return v;
  }();
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_TRUE(ydl::EqualValue(*got, HolderOf(inner)));
}

TEST_F(RawBytesTest, ReadInsideAValue) {
  RawBytes raw;
  {
    std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({HolderOf(InnerOf("v"))}));
    ydl::Decoder& d = dec->SchemaDecoder();
    ASSERT_TRUE(d.StartValue(Holder()).ok());
    ASSERT_EQ(*d.NextField(), "A");
    EXPECT_EQ(raw.YDLRead(d), errReadRawBytesFromNonAny());
  }
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({HolderOf(InnerOf("v"))}));
  ydl::Decoder& d = dec->SchemaDecoder();
  ASSERT_TRUE(d.StartValue(Holder()).ok());
  ASSERT_EQ(*d.NextField(), "A");
  ASSERT_TRUE(d.SkipValue().ok());
  ASSERT_EQ(*d.NextField(), "B");
  ASSERT_TRUE(raw.YDLRead(d).ok());
  EXPECT_EQ(raw.Type, Inner());
  // The record carries the whole message's tables.
  EXPECT_EQ(raw.RefTypes, std::vector<const ydl::Type*>{Inner()});
  ydl::Value v;
  ASSERT_TRUE(raw.ToValue(&v).ok());
  EXPECT_TRUE(ydl::EqualValue(v, InnerOf("v")));
  EXPECT_EQ(*d.NextField(), "");
  ASSERT_TRUE(d.FinishValue().ok());

  std::unique_ptr<Decoder> dec2 = DecoderOver(EncodeAll({InnerOf("v")}));
  ASSERT_TRUE(dec2->SchemaDecoder().StartValue(Inner()).ok());
  dec2->SchemaDecoder().IgnoreNextStartValue();
  EXPECT_EQ(raw.YDLRead(dec2->SchemaDecoder()), errReadRawBytesAlreadyStarted());
}

TEST_F(RawBytesTest, TopLevelCaptureKeepsTheMessageBody) {
  const ydl::Value h = HolderOf(InnerOf("body"));
  std::unique_ptr<Decoder> dec = DecoderOver(EncodeAll({h, ydl::StringValue(nullptr, "next")}));
  RawBytes raw;
  ASSERT_TRUE(dec->Decode(&raw).ok());
  const RawBytes kept = raw;
  ydl::Value next;
  ASSERT_TRUE(dec->Decode(&next).ok());
  EXPECT_EQ(raw, kept);
  EXPECT_EQ(raw.Type, Holder());
  ydl::Value v;
  ASSERT_TRUE(raw.ToValue(&v).ok());
  EXPECT_TRUE(ydl::EqualValue(v, h));
}

// A top-level byte array takes exactly its own bytes, whatever form its
// leading 0 arrives in; the next message still reads.
TEST_F(RawBytesTest, TopLevelByteArrayInAnyNumberForm) {
  const std::string types = TypeMessage(41, wireTypeArrayT{{"", kWireIdByte, 3}});
  for (const char* zero : {"00", "FF 00", "FE 00 00"}) {
    SCOPED_TRACE(zero);
    const std::string value = Unhex(std::string(zero) + " 61 62 63");
    std::unique_ptr<Decoder> dec =
        DecoderOver(Unhex("81") + types + Unhex("52") + value + Unhex("06 01 7A"));
    RawBytes raw;
    base::Error err = dec->Decode(&raw);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(Hex(raw.Data), Hex(value));
    ydl::Value v;
    ASSERT_TRUE(raw.ToValue(&v).ok());
    EXPECT_EQ(v.Bytes(), "abc");
    ydl::Value next;
    err = dec->Decode(&next);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(next.RawString(), "z");
  }
}

// YOM bytes read into raw bytes and written again are byte-identical.
TEST_F(RawBytesTest, ReadAndWriteBackIsByteIdentical) {
  testing::RandomValues rv(11);
  for (int i = 0; i < 200; ++i) {
    const ydl::Value v = rv.Value(rv.Type(i % 4));
    const std::string bytes = *Encode(v);
    RawBytes raw;
    ASSERT_TRUE(Decode(bytes, &raw).ok()) << v.String();
    base::Result<std::string> again = Encode(raw);
    ASSERT_TRUE(again.ok()) << again.error().ToString();
    EXPECT_EQ(Hex(*again), Hex(bytes)) << v.String();
    ydl::Value back;
    ASSERT_TRUE(raw.ToValue(&back).ok());
    EXPECT_TRUE(ydl::EqualValue(back, v)) << back.String() << " vs " << v.String();
  }
}

// A decoder that is not a YOM decoder: the value is captured by transcoding
// and reads back equal; its tables hold exactly what the value uses.
TEST_F(RawBytesTest, CaptureFromAnotherDecoder) {
  const ydl::Value h = HolderOf(InnerOf("t"));
  ydl::RecordingEncoder rec;
  ASSERT_TRUE(h.YDLWrite(rec).ok());
  ydl::ReplayDecoder replay(rec.events());
  RawBytes raw;
  ASSERT_TRUE(raw.YDLRead(replay).ok());
  EXPECT_EQ(raw.Type, Holder());
  EXPECT_EQ(raw.RefTypes, std::vector<const ydl::Type*>{Inner()});
  ydl::Value v;
  ASSERT_TRUE(raw.ToValue(&v).ok());
  EXPECT_TRUE(ydl::EqualValue(v, h));
  // And written to another encoder, value by value.
  ydl::RecordingEncoder out;
  ASSERT_TRUE(raw.YDLWrite(out).ok());
  ydl::ReplayDecoder again(out.events());
  ydl::Value w;
  ASSERT_TRUE(w.YDLRead(again).ok());
  EXPECT_TRUE(ydl::EqualValue(w, h));
}

TEST_F(RawBytesTest, Equality) {
  RawBytes a = RawBytesOf(HolderOf(InnerOf("e")));
  EXPECT_TRUE(a.YDLEqual(base::Any(a)));
  EXPECT_FALSE(a.YDLEqual(base::Any(std::string("e"))));
  EXPECT_FALSE(a.YDLEqual(base::Any(RawBytesOf(HolderOf(InnerOf("f"))))));
  // The same value whose tables list their types in another order.
  const ydl::Type* pair = ydl::StructType({{"P", ydl::AnyType()}, {"Q", ydl::AnyType()}});
  ydl::Value pv = ydl::ZeroValue(pair);
  pv.StructField(0).Assign(ydl::StringValue(nullptr, "p"));
  pv.StructField(1).Assign(ydl::IntValue(ydl::Int32Type(), 4));
  RawBytes r1 = RawBytesOf(pv);
  ASSERT_EQ(r1.RefTypes.size(), 2u);
  RawBytes r2 = r1;
  std::swap(r2.RefTypes[0], r2.RefTypes[1]);
  // The type indexes in the data swapped to match. Data: field 0, type
  // index, any index, "p" (01 70), field 1, type index, any index, 08, E1.
  ASSERT_EQ(Hex(r1.Data), "00 00 00 01 70 01 01 01 08 E1");
  r2.Data[1] = 1;
  r2.Data[6] = 0;
  EXPECT_TRUE(r1.YDLEqual(base::Any(r2)));
}

// Data that does not hold a value of its type: errors, never a crash.
TEST_F(RawBytesTest, MalformedData) {
  RawBytes bad;
  bad.Type = Holder();
  bad.Data = Unhex("00 FF");
  EXPECT_FALSE(bad.YDLEqual(base::Any(bad)));
  ydl::Value v;
  EXPECT_FALSE(bad.ToValue(&v).ok());
  EXPECT_FALSE(v.YDLRead(*bad.Decoder()).ok());

  RawBytes noType;
  noType.Type = nullptr;
  EXPECT_FALSE(noType.Decoder()->StartValue(nullptr).ok());
  RawBytes wrongTables = RawBytesOf(HolderOf(InnerOf("w")));
  wrongTables.RefTypes.clear();
  EXPECT_FALSE(wrongTables.ToValue(&v).ok());
  EXPECT_FALSE(wrongTables.YDLEqual(base::Any(wrongTables)));
}

// Captures check the value's bytes with a walk of the bytes alone where they
// can, and with the decoder's full skip otherwise; both must take the same
// values and refuse the same inputs with the same errors.
class RawBytesWalkTest : public RawBytesTest {
 protected:
  struct Outcome {
    std::string err;
    RawBytes raw;
  };
  // Each decode starts from an empty type cache, so that both read the
  // type messages the same way.
  static Outcome DecodeWith(bool fastWalk, std::string_view bytes) {
    internal::OneShotCacheClearForTest();
    internal::SetRawFastWalkForTest(fastWalk);
    Outcome o;
    if (base::Error err = Decode(bytes, &o.raw)) o.err = err.ToString();
    internal::SetRawFastWalkForTest(true);
    return o;
  }
  // From an empty cache, decodes bytes until the thread holds their type
  // messages as its last (the first decode fills the cache, the second the
  // thread's front).
  static void Prime(std::string_view bytes) {
    internal::OneShotCacheClearForTest();
    for (int i = 0; i < 2; ++i) {
      RawBytes raw;
      EXPECT_TRUE(Decode(bytes, &raw).ok()) << Hex(bytes);
    }
  }
  static void ExpectSame(std::string_view bytes, const std::string& what) {
    const Outcome fast = DecodeWith(true, bytes);
    const Outcome full = DecodeWith(false, bytes);
    EXPECT_EQ(fast.err, full.err) << what << " " << Hex(bytes);
    if (fast.err.empty() && full.err.empty()) {
      EXPECT_TRUE(fast.raw == full.raw) << what << " " << Hex(bytes);
    }
  }
};

// Values of every kind, whole, cut at every byte and with every byte
// replaced by the bytes that mean most to a walk: zero, controls, the
// first invalid and the widest count byte, the shortest.
TEST_F(RawBytesWalkTest, AgreesWithTheFullSkip) {
  testing::RandomValues rv(29);
  const char kBytes[] = {'\x00', '\x80', '\xE0', '\xE1', '\xF7', '\xF8', '\xFF'};
  for (int i = 0; i < 32; ++i) {
    const ydl::Value v = rv.Value(rv.Type(i % 4));
    const std::string bytes = *Encode(v);
    const Outcome whole = DecodeWith(true, bytes);
    ASSERT_EQ(whole.err, "") << v.String();
    ExpectSame(bytes, v.String());
    for (size_t n = 0; n < bytes.size(); ++n) {
      ExpectSame(std::string_view(bytes).substr(0, n), "cut " + v.String());
      for (char b : kBytes) {
        std::string bad = bytes;
        if (bad[n] == b) continue;
        bad[n] = b;
        ExpectSame(bad, "corrupt " + v.String());
      }
    }
  }
}

// A capture right after a read of the same type messages takes no decoder
// when it can: what it gives, and what it refuses, is what a fresh decode
// gives, for the good bytes and every cut and corruption of them.
TEST_F(RawBytesWalkTest, CaptureAfterTheSameTypesAgreesWithAFreshDecode) {
  testing::RandomValues rv(31);
  const char kBytes[] = {'\x00', '\x01', '\x80', '\xE0', '\xE1', '\xF7', '\xFF'};
  // warm: the thread has taken a value after those type messages already
  // (and knows its type) before it reads bytes.
  auto afterPrime = [](std::string_view prime, std::string_view bytes, bool warm) {
    Prime(prime);
    Outcome o;
    if (warm) {
      EXPECT_TRUE(Decode(prime, &o.raw).ok());
    }
    if (base::Error err = Decode(bytes, &o.raw)) o.err = err.ToString();
    return o;
  };
  auto expectSame = [&](std::string_view prime, std::string_view bytes, const std::string& what) {
    const Outcome fresh = DecodeWith(false, bytes);
    for (bool warm : {false, true}) {
      const Outcome primed = afterPrime(prime, bytes, warm);
      EXPECT_EQ(primed.err, fresh.err) << what << " " << warm << " " << Hex(bytes);
      if (primed.err.empty() && fresh.err.empty()) {
        EXPECT_TRUE(primed.raw == fresh.raw) << what << " " << warm << " " << Hex(bytes);
      }
    }
  };
  int fast = 0;  // values captured without a decoder
  for (int i = 0; i < 32; ++i) {
    const ydl::Value v = rv.Value(rv.Type(i % 4));
    const std::string bytes = *Encode(v);
    const size_t key = *computeTypeDecoderCacheKey(bytes);
    expectSame(bytes, bytes, v.String());
    Prime(bytes);
    RawBytes raw;
    if (internal::DecodeRawBytesFast(bytes, &raw)) ++fast;
    // The type messages stay: only the value message is cut or corrupted,
    // and trailing bytes follow it.
    expectSame(bytes, bytes + Unhex("00 E1"), "trailing " + v.String());
    for (size_t n = key; n < bytes.size(); ++n) {
      expectSame(bytes, std::string_view(bytes).substr(0, n), "cut " + v.String());
      for (char b : kBytes) {
        std::string bad = bytes;
        if (bad[n] == b) continue;
        bad[n] = b;
        expectSame(bytes, bad, "corrupt " + v.String());
      }
    }
  }
  EXPECT_GT(fast, 8);
}

// After type messages that define many types, a value message of another
// id than the last one's: each id, of one byte or two, of a type those
// messages define, of a built-in type or of none, is read as a fresh decode
// reads it, and so is the value of the last id again afterwards.
TEST_F(RawBytesWalkTest, AnotherIdAfterTheSameTypes) {
  // Wide struct{F0 S0; ...; F29 S29}, each Si struct{X int32}: ids past 63
  // take two bytes.
  static const ydl::Type* wide = [] {
    std::vector<ydl::Field> fields;
    for (int i = 0; i < 30; ++i) {
      fields.push_back(
          {"F" + std::to_string(i), ydl::NamedType("yx/test.S" + std::to_string(i),
                                                   ydl::StructType({{"X", ydl::Int32Type()}}))});
    }
    return ydl::NamedType("yx/test.Wide", ydl::StructType(fields));
  }();
  ydl::Value v = ydl::ZeroValue(wide);
  v.StructField(29).StructField(0).AssignInt(3);
  const std::string prime = *Encode(v);
  const std::string key = prime.substr(0, *computeTypeDecoderCacheKey(prime));
  const Outcome want = DecodeWith(false, prime);
  ASSERT_EQ(want.err, "");
  // Messages after their id: an Si {X: 7}; the zero of any struct, which
  // both Wide and each Si take.
  const std::string bodies[] = {Unhex("03 00 0E E1"), Unhex("01 E1")};
  int structs = 0, twoByte = 0;
  for (int n = 0; n < 256; ++n) {
    const int id = n / 2;
    const uint64_t z = static_cast<uint64_t>(id) * 2;  // id as a signed number
    const std::string idBytes =
        z < 0x80 ? std::string(1, static_cast<char>(z)) : std::string{'\xFF', static_cast<char>(z)};
    const std::string bytes = key + idBytes + bodies[n % 2];
    const Outcome fresh = DecodeWith(false, bytes);
    Prime(prime);
    RawBytes raw;
    EXPECT_TRUE(Decode(prime, &raw).ok());
    Outcome got;
    if (base::Error err = Decode(bytes, &got.raw)) got.err = err.ToString();
    EXPECT_EQ(got.err, fresh.err) << Hex(bytes);
    if (got.err.empty() && fresh.err.empty()) {
      EXPECT_TRUE(got.raw == fresh.raw) << Hex(bytes);
      if (got.raw.Type->Kind() == ydl::Kind::kStruct) {
        ++structs;
        if (idBytes.size() == 2) ++twoByte;
      }
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Decode(prime, &raw).ok()) << id;
      EXPECT_TRUE(raw == want.raw) << id;
    }
  }
  EXPECT_EQ(structs, 31 + 30);
  EXPECT_GT(twoByte, 0);
}

// Values of many types of one shape under different names, each read after
// the others, so that types take each other's place in the thread's front:
// each is read as its own type, never as the one whose place it took.
TEST_F(RawBytesWalkTest, ManyTypesOfOneShape) {
  std::vector<std::string> bytes;
  std::vector<RawBytes> want;
  for (int i = 0; i < 24; ++i) {
    const ydl::Type* t = ydl::NamedType("yx/test.Same" + std::to_string(i),
                                        ydl::StructType({{"X", ydl::Int32Type()}}));
    ydl::Value v = ydl::ZeroValue(t);
    v.StructField(0).AssignInt(i + 1);
    bytes.push_back(*Encode(v));
    want.push_back(DecodeWith(false, bytes.back()).raw);
    ASSERT_EQ(want.back().Type, t);
  }
  internal::OneShotCacheClearForTest();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (int k = 0; k < 3; ++k) {
        RawBytes raw;
        ASSERT_TRUE(Decode(bytes[i], &raw).ok()) << i;
        EXPECT_TRUE(raw == want[i]) << i << " " << k << " " << raw.String();
      }
    }
  }
}

// Which captures go without a decoder: a struct's value after its own type
// messages; not a value that holds an any, not one whose message carries no
// length, not after other type messages, and not with the walk turned off.
TEST_F(RawBytesWalkTest, WhichCapturesTakeNoDecoder) {
  const std::string inner = *Encode(InnerOf("abc"));
  const std::string holder = *Encode(HolderOf(InnerOf("x")));
  const std::string str = *Encode(ydl::StringValue(nullptr, "abc"));
  const std::string other = *Encode(InnerOf("other"));
  const struct {
    const char* name;
    const std::string& prime;
    const std::string& bytes;
    bool fast;
  } cases[] = {
      {"same types", inner, other, true},
      {"holds an any", holder, holder, false},
      {"no length", str, str, false},
      {"other types", holder, inner, false},
  };
  for (const auto& c : cases) {
    Prime(c.prime);
    RawBytes raw;
    EXPECT_EQ(internal::DecodeRawBytesFast(c.bytes, &raw), c.fast) << c.name;
    if (c.fast) {
      RawBytes want;
      internal::OneShotCacheClearForTest();
      ASSERT_TRUE(Decode(c.bytes, &want).ok());
      EXPECT_TRUE(raw == want) << c.name;
    } else {
      EXPECT_TRUE(raw == RawBytes()) << c.name << ": untouched";
    }
  }
  Prime(inner);
  RawBytes raw;
  internal::SetRawFastWalkForTest(false);
  EXPECT_FALSE(internal::DecodeRawBytesFast(other, &raw));
  internal::SetRawFastWalkForTest(true);
}

// A capture as deep as a reader may go is taken; one level deeper is
// refused by either walk.
TEST_F(RawBytesWalkTest, DepthLimit) {
  auto chain = [](int64_t n) { return testing::NestedChain(n); };
  for (bool fastWalk : {true, false}) {
    EXPECT_EQ(DecodeWith(fastWalk, chain(kMaxValueDepth)).err, "") << fastWalk;
    const Outcome deep = DecodeWith(fastWalk, chain(kMaxValueDepth + 1));
    EXPECT_NE(deep.err.find("nested deeper"), std::string::npos) << fastWalk << " " << deep.err;
  }
}

}  // namespace
}  // namespace y42::yom
