#include "y42/yom/oneshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/go.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yom/decoder_testutil.h"
#include "y42/yom/encoder.h"
#include "y42/yom/errors.h"
#include "y42/yom/raw_bytes.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

namespace ydl = ::y42::ydl;

struct NativePart {
  std::string Name;
  YDL_RECORD(NativePart, "yx/test.NativePart", Name)
};
YDL_DEFINE_RECORD(NativePart);

struct NativeRow {
  int32_t Id = 0;
  std::string Label;
  std::vector<uint32_t> Sizes;
  std::optional<NativePart> Part;
  std::map<std::string, int64_t> Counts;
  YDL_RECORD(NativeRow, "yx/test.NativeRow", Id, Label, Sizes, Part, Counts)
};
YDL_DEFINE_RECORD(NativeRow);

// A reader with narrower fields.
struct NarrowRow {
  int8_t Id = 0;
  std::vector<uint8_t> Sizes;
  YDL_RECORD(NarrowRow, "yx/test.NarrowRow", Id, Sizes)
};
YDL_DEFINE_RECORD(NarrowRow);
// A record with an any held as raw bytes.
struct LogLike {
  RawBytes Op;
  int64_t Ts = 0;
  YDL_RECORD(LogLike, "yx/test.LogLike", Op, Ts)
};
YDL_DEFINE_RECORD(LogLike);

using testing::Hex;
using testing::Is;
using testing::TypeMessage;
using testing::Unhex;

class OneShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InitForTest();
    internal::OneShotCacheClearForTest();
  }

  static const ydl::Type* Point() {
    static const ydl::Type* t = ydl::NamedType(
        "yx/test.Point", ydl::StructType({{"X", ydl::Int32Type()}, {"Y", ydl::Int32Type()}}));
    return t;
  }
  static ydl::Value P(int x, int y) {
    ydl::Value v = ydl::ZeroValue(Point());
    v.StructField(0).AssignInt(x);
    v.StructField(1).AssignInt(y);
    return v;
  }
};

TEST_F(OneShotTest, EncodeOfABootstrapType) {
  base::Result<std::string> b = Encode(ydl::StringValue(nullptr, "abc"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Hex(*b), "81 06 03 61 62 63");
  EXPECT_EQ(*computeTypeDecoderCacheKey(*b), 1u);
  ydl::Value v;
  ASSERT_TRUE(Decode(*b, &v).ok());
  EXPECT_EQ(v.String(), "\"abc\"");
}

TEST_F(OneShotTest, TypesAreBuiltOnceAndShared) {
  base::Result<std::string> a = Encode(P(1, 2));
  base::Result<std::string> b = Encode(P(3, 4));
  ASSERT_TRUE(a.ok() && b.ok());
  const size_t klen = *computeTypeDecoderCacheKey(*a);
  EXPECT_GT(klen, 1u);
  ASSERT_EQ(a->substr(0, klen), b->substr(0, klen));  // the same type messages
  EXPECT_FALSE(internal::OneShotCacheHasForTest(a->substr(0, klen)));
  ydl::Value v;
  ASSERT_TRUE(Decode(*a, &v).ok());
  EXPECT_TRUE(ydl::EqualValue(v, P(1, 2)));
  EXPECT_TRUE(internal::OneShotCacheHasForTest(a->substr(0, klen)));
  // A hit: the second string's value read with the cached types.
  ydl::Value w;
  ASSERT_TRUE(Decode(*b, &w).ok());
  EXPECT_TRUE(ydl::EqualValue(w, P(3, 4)));
  ASSERT_TRUE(Decode(*a, &w).ok());
  EXPECT_TRUE(ydl::EqualValue(w, P(1, 2)));
  EXPECT_EQ(internal::OneShotCacheSizeForTest(), 1u);
  // Bytes after the value message are not read.
  ASSERT_TRUE(Decode(*a + "junk", &w).ok());
}

// Native records go through the native reader and writer.
TEST_F(OneShotTest, NativeRecords) {
  ydl::NativeInit();
  NativeRow row;
  row.Id = -7;
  row.Label = "row";
  row.Sizes = {1, 200, 3};
  row.Part = NativePart{"p"};
  row.Counts = {{"a", 1}, {"b", -2}};
  base::Result<std::string> b = Encode(row);
  ASSERT_TRUE(b.ok()) << b.error().ToString();
  NativeRow back;
  ASSERT_TRUE(Decode(*b, &back).ok());
  EXPECT_EQ(back.Id, -7);
  EXPECT_EQ(back.Label, "row");
  EXPECT_EQ(back.Sizes, row.Sizes);
  ASSERT_TRUE(back.Part.has_value());
  EXPECT_EQ(back.Part->Name, "p");
  EXPECT_EQ(back.Counts, row.Counts);
  // The same bytes as a dynamic value.
  ydl::Value v;
  ASSERT_TRUE(Decode(*b, &v).ok());
  EXPECT_EQ(v.StructFieldByName("Label").RawString(), "row");
  // A narrower reader takes what fits and refuses what does not.
  NarrowRow narrow;
  ASSERT_TRUE(Decode(*b, &narrow).ok());
  EXPECT_EQ(narrow.Id, -7);
  EXPECT_EQ(narrow.Sizes, (std::vector<uint8_t>{1, 200, 3}));
  row.Sizes = {1, 300};
  base::Error err = Decode(*Encode(row), &narrow);
  EXPECT_EQ(err.ToString(), "yom: conversion from uint32 into uint8 loses precision: 300");
}

TEST_F(OneShotTest, KeyAndDecodeErrors) {
  const std::string list41 = TypeMessage(41, wireTypeListT{{"", kWireIdUint16}});
  struct Case {
    const char* name;
    std::string bytes;
    const yerror::IDAction* id;  // nullptr: end of input
  };
  const Case cases[] = {
      {"empty", "", nullptr},
      {"version only", Unhex("81"), nullptr},
      {"types only", Unhex("81") + list41, nullptr},
      {"bad version", Unhex("80 0C 05"), &errBadVersionByte},
      {"type message past the end", Unhex("81") + list41.substr(0, list41.size() - 1),
       &errIndexOutOfRange},
      {"zero id", Unhex("81 00"), &errDecodeZeroTypeID},
      {"control byte", Unhex("81 E1 0C 05"), &errBadControlCode},
      {"long type message", Unhex("81 51 FC 40 00 00 01"), &errMsgLen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<size_t> k = computeTypeDecoderCacheKey(c.bytes);
    ASSERT_FALSE(k.ok());
    if (c.id == nullptr) {
      EXPECT_EQ(k.error(), base::EndOfStream()) << k.error().ToString();
    } else {
      EXPECT_TRUE(Is(k.error(), *c.id)) << k.error().ToString();
    }
    ydl::Value v;
    EXPECT_EQ(Decode(c.bytes, &v).ToString(), k.error().ToString());
  }
  EXPECT_EQ(*computeTypeDecoderCacheKey(Unhex("81 E2") + list41 + Unhex("52 01 00")),
            2 + list41.size());
}

TEST_F(OneShotTest, FailedDecodeCachesNothing) {
  // Valid type messages, then a value that does not fit them.
  const std::string types = Unhex("81") + TypeMessage(41, wireTypeListT{{"", kWireIdUint16}});
  ydl::Value v;
  EXPECT_FALSE(Decode(types + Unhex("52 05 02 01"), &v).ok());
  EXPECT_FALSE(internal::OneShotCacheHasForTest(types));
  ASSERT_TRUE(Decode(types + Unhex("52 02 01 07"), &v).ok());
  EXPECT_TRUE(internal::OneShotCacheHasForTest(types));
  EXPECT_EQ(v.String(), "[]uint16{7}");
}

// Each thread remembers the key of its last decode and takes it without
// walking the type messages when the next string begins with it: only when
// a value message follows, so a longer prefix or bad bytes after it read as
// they would without that.
TEST_F(OneShotTest, StringsThatBeginWithTheLastKey) {
  const std::string list41 = Unhex("81") + TypeMessage(41, wireTypeListT{{"", kWireIdUint16}});
  const std::string list42 = TypeMessage(42, wireTypeListT{{"", kWireIdString}});
  const struct {
    const char* name;
    std::string bytes;
    std::string want;  // the value's text, or the error's
  } cases[] = {
      {"same key", list41 + Unhex("52 02 01 07"), "[]uint16{7}"},
      {"a longer key", list41 + list42 + Unhex("54 03 01 01 61"), "[]string{\"a\"}"},
      {"the key alone", list41, base::EndOfStream().ToString()},
      {"a bad control byte", list41 + Unhex("E1 52 01 00"), ""},
      {"a value that does not fit", list41 + Unhex("52 05 02 01"), ""},
      {"same key again", list41 + Unhex("52 03 02 01 02"), "[]uint16{1, 2}"},
  };
  for (const auto& c : cases) {
    // The first decode fills the front; each case follows a good read.
    ydl::Value first;
    ASSERT_TRUE(Decode(list41 + Unhex("52 01 00"), &first).ok());
    ydl::Value v;
    base::Error err = Decode(c.bytes, &v);
    if (err.ok()) {
      // Under the string's own key, all of its type messages.
      EXPECT_TRUE(
          internal::OneShotCacheHasForTest(c.bytes.substr(0, *computeTypeDecoderCacheKey(c.bytes))))
          << c.name;
    }
    // What a decode that starts from nothing gives.
    internal::OneShotCacheClearForTest();
    ydl::Value fresh;
    base::Error freshErr = Decode(c.bytes, &fresh);
    EXPECT_EQ(err.ToString(), freshErr.ToString()) << c.name;
    if (err.ok()) {
      EXPECT_EQ(v.String(), c.want) << c.name;
      EXPECT_TRUE(ydl::EqualValue(v, fresh)) << c.name;
    } else if (!c.want.empty()) {
      EXPECT_EQ(err.ToString(), c.want) << c.name;
    }
  }
}

// The cache's keys come from whoever wrote the bytes: it stays bounded and
// keeps what is used.
// An encode starts from the bytes cached for its type: every string is the
// one a fresh stream encoder writes, on the first encode of its type (a miss)
// and after (a hit).
TEST_F(OneShotTest, EncodeStartsFromCachedTypeMessages) {
  const ydl::Type* link = ydl::NamedType("yx/test.Link", ydl::StructType({{"V", ydl::Int8Type()}}));
  ydl::TypeBuilder b;
  ydl::PendingNamed node = b.Named("yx/test.Node");
  node.AssignBase(b.Struct().AppendField("Next", b.Optional().AssignElem(node)));
  b.Build();
  const ydl::Type* cyclic = *node.Built();
  const ydl::Type* holder = ydl::StructType({{"A", ydl::AnyType()}, {"T", ydl::TypeObjectType()}});
  ydl::Value withAny = ydl::ZeroValue(holder);
  withAny.StructField(0).Assign(P(5, 6));
  withAny.StructField(1).AssignTypeObject(link);
  ydl::Value list = ydl::ZeroValue(ydl::ListType(Point()));
  list.AssignLen(2);
  list.Index(1).Assign(P(7, 8));
  const struct {
    const char* name;
    ydl::Value v;
    bool cached;
  } cases[] = {
      {"record", P(1, 2), true},
      {"list of records", list, true},
      {"nil optional", ydl::ZeroValue(ydl::OptionalType(Point())), true},
      {"cycle", ydl::ZeroValue(cyclic), true},
      {"any and typeobject", withAny, true},
      {"bootstrap", ydl::StringValue(nullptr, "s"), true},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<StringSink>();
    ASSERT_TRUE(NewEncoder(sink)->Encode(c.v).ok()) << c.name;
    for (int i = 0; i < 2; ++i) {
      base::Result<std::string> got = Encode(c.v);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(Hex(*got), Hex(sink->data())) << c.name << " #" << i;
    }
    EXPECT_EQ(internal::OneShotPrefixCachedForTest(c.v.Type()), c.cached) << c.name;
  }
}

// A value that brings types of its own (in an any, as a typeobject) gets
// them numbered after those of the cached start, as a fresh encoder numbers
// them: whichever value of the type filled the cache, a hit writes what an
// encode without the cache writes.
TEST_F(OneShotTest, CachedStartOfTypesHoldingAnyAndTypeObject) {
  const ydl::Type* link =
      ydl::NamedType("yx/test.Link2", ydl::StructType({{"V", ydl::Int8Type()}}));
  const ydl::Type* other =
      ydl::NamedType("yx/test.Other", ydl::StructType({{"L", ydl::ListType(link)}}));
  const ydl::Type* box = ydl::NamedType("yx/test.Box", ydl::StructType({{"In", ydl::AnyType()}}));
  const ydl::Type* holder =
      ydl::NamedType("yx/test.Holder", ydl::StructType({{"P", Point()},
                                                        {"A", ydl::AnyType()},
                                                        {"B", ydl::AnyType()},
                                                        {"T", ydl::TypeObjectType()}}));
  auto linkV = [&](int v) {
    ydl::Value x = ydl::ZeroValue(link);
    x.StructField(0).AssignInt(v);
    return x;
  };
  auto boxed = [&](const ydl::Value& in) {
    ydl::Value x = ydl::ZeroValue(box);
    x.StructField(0).Assign(in);
    return x;
  };
  auto holding = [&](std::optional<ydl::Value> a, std::optional<ydl::Value> b, const ydl::Type* t) {
    ydl::Value x = ydl::ZeroValue(holder);
    if (a) x.StructField(1).Assign(*a);
    if (b) x.StructField(2).Assign(*b);
    if (t) x.StructField(3).AssignTypeObject(t);
    return x;
  };
  ydl::Value otherV = ydl::ZeroValue(other);
  otherV.StructField(0).AssignLen(1);
  const ydl::Type* third =
      ydl::NamedType("yx/test.Third", ydl::StructType({{"S", ydl::StringType()}}));
  ydl::Value thirdV = ydl::ZeroValue(third);
  thirdV.StructField(0).AssignString("t");
  const struct {
    const char* name;
    ydl::Value v;
  } cases[] = {
      {"anys holding nothing", holding(std::nullopt, std::nullopt, nullptr)},
      {"a type the start defines", holding(P(1, 2), std::nullopt, Point())},
      {"a bootstrap type", holding(ydl::StringValue(nullptr, "s"), std::nullopt, nullptr)},
      {"a new type", holding(linkV(3), std::nullopt, nullptr)},
      {"two anys, one new type", holding(linkV(3), linkV(4), nullptr)},
      {"two new types, one inside the other", holding(otherV, linkV(4), nullptr)},
      {"two new types, one after the other", holding(linkV(2), thirdV, nullptr)},
      {"a typeobject of a new type", holding(std::nullopt, std::nullopt, other)},
      {"typeobject and any of one new type", holding(linkV(1), std::nullopt, link)},
      {"nested anys", holding(boxed(boxed(linkV(5))), boxed(P(1, 1)), box)},
      {"an any at the top", boxed(boxed(linkV(6)))},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<StringSink>();
    ASSERT_TRUE(NewEncoder(sink)->Encode(c.v).ok()) << c.name;
    const std::string want = Hex(sink->data());
    // Each value of the type fills the cache in turn (the first encode its
    // start, the second what comes after for that value); then c is encoded.
    for (const auto& first : cases) {
      if (first.v.Type() != c.v.Type()) continue;
      internal::OneShotCacheClearForTest();
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(Encode(first.v).ok()) << first.name;
      ASSERT_TRUE(internal::OneShotPrefixCachedForTest(c.v.Type()));
      for (int i = 0; i < 2; ++i) {
        base::Result<std::string> hit = Encode(c.v);
        ASSERT_TRUE(hit.ok()) << c.name;
        EXPECT_EQ(Hex(*hit), want) << c.name << " after " << first.name << " #" << i;
      }
    }
    // And it reads back.
    ydl::Value back;
    ASSERT_TRUE(Decode(*Encode(c.v), &back).ok()) << c.name;
    EXPECT_TRUE(ydl::EqualValue(back, c.v)) << c.name << ": " << back.String();
  }
}

// Raw bytes in an any (a change-log entry's operation) name their types by
// the encoder's ids: a hit numbers them as a fresh encode does.
TEST_F(OneShotTest, CachedStartWithRawBytesInAnAny) {
  const ydl::Type* link =
      ydl::NamedType("yx/test.Link3", ydl::StructType({{"V", ydl::Int8Type()}}));
  const ydl::Type* box = ydl::NamedType("yx/test.Box3", ydl::StructType({{"In", ydl::AnyType()}}));
  ydl::Value inner = ydl::ZeroValue(box);
  ydl::Value l = ydl::ZeroValue(link);
  l.StructField(0).AssignInt(9);
  inner.StructField(0).Assign(l);
  const RawBytes ops[] = {RawBytesOf(inner), RawBytesOf(P(1, 2)), RawBytesOf(l)};
  for (const RawBytes& op : ops) {
    LogLike e;
    e.Op = op;
    e.Ts = 7;
    auto sink = std::make_shared<StringSink>();
    ASSERT_TRUE(NewEncoder(sink)->Encode(e).ok());
    for (int i = 0; i < 2; ++i) {
      base::Result<std::string> got = Encode(e);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(Hex(*got), Hex(sink->data())) << op.Type->Name() << " #" << i;
    }
  }
}

TEST_F(OneShotTest, CacheIsBoundedLeastRecentlyUsed) {
  const std::string hot = *Encode(P(0, 0));
  ydl::Value v;
  ASSERT_TRUE(Decode(hot, &v).ok());
  for (size_t i = 0; i < kMaxOneShotCacheEntries + 50; ++i) {
    const ydl::Type* t = ydl::NamedType("yx/test.K" + std::to_string(i), ydl::Int64Type());
    ydl::Value k;
    ASSERT_TRUE(Decode(*Encode(ydl::IntValue(t, 1)), &k).ok());
    if (i % 100 == 0) {
      ydl::Value h;
      ASSERT_TRUE(Decode(hot, &h).ok());
    }
  }
  EXPECT_EQ(internal::OneShotCacheSizeForTest(), kMaxOneShotCacheEntries);
  EXPECT_TRUE(internal::OneShotCacheHasForTest(hot.substr(0, *computeTypeDecoderCacheKey(hot))));
}

TEST_F(OneShotTest, ConcurrentDecodes) {
  std::vector<std::string> strings;
  std::vector<ydl::Value> values;
  testing::RandomValues rv(3);
  for (int i = 0; i < 16; ++i) {
    const ydl::Type* t = rv.Type(2);
    values.push_back(rv.Value(t));
    strings.push_back(*Encode(values.back()));
  }
  std::vector<base::Task> tasks;
  for (int k = 0; k < 8; ++k) {
    tasks.push_back(base::Go("dec", [&, k] {
      for (int round = 0; round < 20; ++round) {
        const size_t i = static_cast<size_t>(k + round) % strings.size();
        ydl::Value got;
        base::Error err = Decode(strings[i], &got);
        ASSERT_TRUE(err.ok()) << err.ToString();
      }
    }));
  }
  for (base::Task& t : tasks) t.Join();
  for (size_t i = 0; i < strings.size(); ++i) {
    ydl::Value got;
    ASSERT_TRUE(Decode(strings[i], &got).ok());
    EXPECT_TRUE(ydl::EqualValue(got, values[i])) << got.String() << " vs " << values[i].String();
  }
}

// Threads encoding values of the same types at once, some bringing types of
// their own, each write what an encoder of their own writes.
TEST_F(OneShotTest, ConcurrentEncodes) {
  const ydl::Type* box = ydl::NamedType("yx/test.Box4", ydl::StructType({{"In", ydl::AnyType()}}));
  std::vector<ydl::Value> values;
  std::vector<std::string> want;
  testing::RandomValues rv(5);
  for (int i = 0; i < 12; ++i) {
    ydl::Value v = rv.Value(rv.Type(2));
    if (i % 2 == 1) {
      ydl::Value b = ydl::ZeroValue(box);
      b.StructField(0).Assign(v);
      v = b;
    }
    auto sink = std::make_shared<StringSink>();
    ASSERT_TRUE(NewEncoder(sink)->Encode(v).ok());
    values.push_back(v);
    want.push_back(sink->data());
  }
  std::vector<base::Task> tasks;
  for (int k = 0; k < 8; ++k) {
    tasks.push_back(base::Go("enc", [&, k] {
      for (int round = 0; round < 30; ++round) {
        const size_t i = static_cast<size_t>(k * 7 + round) % values.size();
        base::Result<std::string> got = Encode(values[i]);
        ASSERT_TRUE(got.ok()) << got.error().ToString();
        EXPECT_EQ(Hex(*got), Hex(want[i])) << i;
      }
    }));
  }
  for (base::Task& t : tasks) t.Join();
}

// A thread keeps decoder storage for its next decode only while it is small:
// one input with a long any-length table does not pin that table.
TEST_F(OneShotTest, BigTablesAreNotKept) {
  constexpr int64_t kEntries = 100000;
  ydl::Value list = ydl::ZeroValue(ydl::ListType(ydl::AnyType()));
  list.AssignLen(kEntries);
  for (int64_t i = 0; i < kEntries; ++i) {
    list.AssignIndex(i, ydl::IntValue(ydl::Int32Type(), i));
  }
  base::Result<std::string> bytes = Encode(list);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  ydl::Value back;
  ASSERT_TRUE(Decode(*bytes, &back).ok());
  EXPECT_EQ(back.Len(), kEntries);
  EXPECT_LT(internal::OneShotSpareDecoderBytesForTest(), size_t{64} << 10);
}

// Encodes and decodes pass storage from one to the next on a thread: none of
// it may carry over, whatever came before (a big value, a failed read, a
// one-shot decode nested inside another's reader).
TEST_F(OneShotTest, NothingCarriesOverBetweenCalls) {
  ydl::NativeInit();
  const std::string small = *Encode(P(1, 2));
  const std::string bigValue(10000, 'x');
  base::Result<std::string> big = Encode(bigValue);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*Encode(P(1, 2)), small);
  std::string bigBack;
  ASSERT_TRUE(Decode(*big, &bigBack).ok());
  EXPECT_EQ(bigBack, bigValue);

  // A read that fails inside a list, then good reads of the same types.
  NativeRow row;
  row.Sizes = {1, 300};
  row.Part = NativePart{"p"};
  const std::string wide = *Encode(row);
  NarrowRow narrow;
  EXPECT_FALSE(Decode(wide, &narrow).ok());
  NativeRow back;
  ASSERT_TRUE(Decode(wide, &back).ok());
  EXPECT_EQ(back.Sizes, row.Sizes);
  row.Sizes = {7};
  ASSERT_TRUE(Decode(*Encode(row), &narrow).ok());
  EXPECT_EQ(narrow.Sizes, (std::vector<uint8_t>{7}));

  // A reader that decodes another string before reading its own value.
  class Nested final : public ydl::Reader {
   public:
    explicit Nested(const std::string& inner) : inner_(inner) {}
    base::Error YDLRead(ydl::Decoder& dec) override {
      if (auto err = Decode(inner_, &inner)) return err;
      if (auto err = dec.StartValue(Point())) return err;
      for (;;) {
        base::Result<std::string> f = dec.NextField();
        if (!f.ok()) return f.error();
        if (f->empty()) break;
        base::Result<int64_t> v = dec.ReadValueInt(32);
        if (!v.ok()) return v.error();
        sum += *v;
      }
      return dec.FinishValue();
    }
    NativeRow inner;
    int64_t sum = 0;

   private:
    const std::string& inner_;
  };
  Nested nested(wide);
  ASSERT_TRUE(Decode(*Encode(P(3, 4)), &nested).ok());
  EXPECT_EQ(nested.sum, 7);
  EXPECT_EQ(nested.inner.Sizes, (std::vector<uint32_t>{1, 300}));
}

}  // namespace
}  // namespace y42::yom
