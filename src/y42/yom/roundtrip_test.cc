// Values written by the encoder and read back by the decoder: random values
// of random types, and declared native records.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encbuf.h"
#include "y42/yom/encoder.h"
#include "y42/yom/init.h"
#include "y42/yom/limits.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace roundtrip_test {

struct Part {
  std::string Name;
  uint16_t Count = 0;
  YDL_RECORD(Part, "yx/y42/yomtest.Part", Name, Count)
};
YDL_DEFINE_RECORD(Part);

struct Widget {
  int32_t Id = 0;
  std::vector<Part> Parts;
  std::map<std::string, int64_t> Sizes;
  std::optional<Part> Spare;
  ydl::Value Extra;
  ydl::Bytes Blob;
  YDL_RECORD(Widget, "yx/y42/yomtest.Widget", Id, Parts, Sizes, Spare, Extra, Blob)
};
YDL_DEFINE_RECORD(Widget);

struct Link {
  int32_t V = 0;
  std::shared_ptr<Link> Next;
  YDL_RECORD(Link, "yx/y42/yomtest.Link", V, Next)
};
YDL_DEFINE_RECORD(Link);

namespace {

// Runs fn on a thread with a stack of the given size, painted first so that
// the bytes fn used can be counted; gives that count.
size_t RunOnStack(size_t size, const std::function<void()>& fn) {
  constexpr unsigned char kPaint = 0xA5;
  void* stack = std::aligned_alloc(4096, size);
  std::memset(stack, kPaint, size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, size);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASAN_UNPOISON_MEMORY_REGION(stack, size);
  const auto* bytes = static_cast<const unsigned char*>(stack);
  size_t untouched = 0;
  while (untouched < size && bytes[untouched] == kPaint) ++untouched;
  std::free(stack);
  return size - untouched;
}

class RoundTripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Init();
    ydl::Register<Widget>();
    ydl::Register<Link>();
  }
};

// Random types and values of them, from a fixed seed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  const ydl::Type* RandomType(int depth) {
    static const ydl::Type* const scalars[] = {
        ydl::BoolType(),       ydl::ByteType(),    ydl::Uint16Type(),  ydl::Uint32Type(),
        ydl::Uint64Type(),     ydl::Int8Type(),    ydl::Int16Type(),   ydl::Int32Type(),
        ydl::Int64Type(),      ydl::Float32Type(), ydl::Float64Type(), ydl::StringType(),
        ydl::TypeObjectType(), ydl::AnyType(),     ydl::ByteListType()};
    const int pick = depth <= 0 ? 0 : Int(0, 9);
    switch (pick) {
      case 0:
      case 1:
      case 2: {
        const ydl::Type* t = scalars[Int(0, std::size(scalars) - 1)];
        if (Int(0, 3) == 0 && t->CanBeNamed()) t = ydl::NamedType(NewName(), t);
        return t;
      }
      case 3:
        return ydl::NamedType(NewName(), ydl::EnumType({"A", "B", "C"}));
      case 4:
        return ydl::ListType(RandomType(depth - 1));
      case 5:
        return ydl::ArrayType(Int(1, 3), RandomType(depth - 1));
      case 6: {
        const ydl::Type* key = RandomKey();
        if (Int(0, 1) == 0) return ydl::SetType(key);
        return ydl::MapType(key, RandomType(depth - 1));
      }
      case 7:
      case 8: {
        std::vector<ydl::Field> fields;
        const int n = Int(1, 4);
        for (int i = 0; i < n; ++i)
          fields.push_back({"F" + std::to_string(i), RandomType(depth - 1)});
        const ydl::Type* s = ydl::NamedType(NewName(), ydl::StructType(fields));
        return Int(0, 2) == 0 ? ydl::OptionalType(s) : s;
      }
      default: {
        std::vector<ydl::Field> fields;
        const int n = Int(1, 3);
        for (int i = 0; i < n; ++i)
          fields.push_back({"V" + std::to_string(i), RandomType(depth - 1)});
        return ydl::NamedType(NewName(), ydl::UnionType(fields));
      }
    }
  }

  ydl::Value RandomValue(const ydl::Type* t, int depth) {
    ydl::Value v = ydl::ZeroValue(t);
    Fill(v, depth);
    return v;
  }

 private:
  int64_t Int(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  uint64_t Bits() { return rng_(); }
  std::string NewName() { return "yx/y42/yomtest.T" + std::to_string(next_name_++); }

  const ydl::Type* RandomKey() {
    static const ydl::Type* const keys[] = {ydl::StringType(), ydl::Int64Type(), ydl::Uint32Type(),
                                            ydl::BoolType()};
    return keys[Int(0, std::size(keys) - 1)];
  }

  std::string RandomString() {
    std::string s(static_cast<size_t>(Int(0, Int(0, 3) == 0 ? 300 : 6)), '\0');
    for (char& c : s) c = static_cast<char>(Int(0, 255));
    return s;
  }

  // A number that fits the kind, often a small one, sometimes an extreme.
  uint64_t RandomUint(int bits) {
    uint64_t u = Int(0, 1) == 0 ? static_cast<uint64_t>(Int(0, 200)) : Bits();
    return bits == 64 ? u : u & ((uint64_t{1} << bits) - 1);
  }
  int64_t RandomInt(int bits) {
    const int64_t lo = bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
    const int64_t hi = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
    return Int(0, 1) == 0 ? Int(-100, 100) : Int(lo, hi);
  }

  void Fill(ydl::Value& v, int depth) {
    const ydl::Type* t = v.Type();
    switch (t->Kind()) {
      case ydl::Kind::kBool:
        v.AssignBool(Int(0, 1) == 1);
        break;
      case ydl::Kind::kByte:
      case ydl::Kind::kUint16:
      case ydl::Kind::kUint32:
      case ydl::Kind::kUint64:
        v.AssignUint(RandomUint(t->Kind().BitLen()));
        break;
      case ydl::Kind::kInt8:
      case ydl::Kind::kInt16:
      case ydl::Kind::kInt32:
      case ydl::Kind::kInt64:
        v.AssignInt(RandomInt(t->Kind().BitLen()));
        break;
      case ydl::Kind::kFloat32:
        v.AssignFloat(static_cast<float>(static_cast<double>(RandomInt(32)) / 8));
        break;
      case ydl::Kind::kFloat64:
        v.AssignFloat(Int(0, 3) == 0 ? -0.0 : static_cast<double>(RandomInt(64)) / 1024);
        break;
      case ydl::Kind::kString:
        v.AssignString(RandomString());
        break;
      case ydl::Kind::kEnum:
        v.AssignEnumIndex(Int(0, t->NumEnumLabel() - 1));
        break;
      case ydl::Kind::kTypeObject:
        v.AssignTypeObject(RandomType(1));
        break;
      case ydl::Kind::kArray:
      case ydl::Kind::kList:
        if (t->IsBytes()) {
          std::string b = RandomString();
          if (t->Kind() == ydl::Kind::kArray) b.resize(static_cast<size_t>(t->Len()));
          v.AssignBytes(b);
          break;
        }
        if (t->Kind() == ydl::Kind::kList) v.AssignLen(Int(0, 3));
        for (int64_t i = 0; i < v.Len(); ++i) {
          ydl::Value e = v.Index(i);
          Fill(e, depth - 1);
        }
        break;
      case ydl::Kind::kSet:
        for (int64_t i = Int(0, 3); i > 0; --i) v.AssignSetKey(RandomValue(t->Key(), 0));
        break;
      case ydl::Kind::kMap:
        for (int64_t i = Int(0, 3); i > 0; --i) {
          v.AssignMapIndex(RandomValue(t->Key(), 0), RandomValue(t->Elem(), depth - 1));
        }
        break;
      case ydl::Kind::kStruct:
        for (int64_t i = 0; i < t->NumField(); ++i) {
          if (Int(0, 3) == 0) continue;  // left zero, so left out
          v.AssignField(i, RandomValue(t->Field(i).Type, depth - 1));
        }
        break;
      case ydl::Kind::kUnion: {
        const int64_t i = Int(0, t->NumField() - 1);
        v.AssignField(i, RandomValue(t->Field(i).Type, depth - 1));
        break;
      }
      case ydl::Kind::kOptional:
        if (Int(0, 2) != 0) v.Assign(ydl::OptionalValue(RandomValue(t->Elem(), depth)));
        break;
      case ydl::Kind::kAny:
        if (Int(0, 3) != 0 && depth > 0) {
          const ydl::Type* held = RandomType(depth - 1);
          v.Assign(RandomValue(held, depth - 1));
        }
        break;
      default:
        break;
    }
  }

  std::mt19937_64 rng_;
  int next_name_ = 0;
};

TEST_F(RoundTripTest, RandomValuesOfRandomTypes) {
  Generator g(20240611);
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> stream = NewEncoder(sink);
  std::vector<ydl::Value> values;
  for (int i = 0; i < 300; ++i) {
    const ydl::Type* t = g.RandomType(3);
    ydl::Value v = g.RandomValue(t, 3);
    SCOPED_TRACE(v.String());
    // Alone in a stream of its own.
    auto one = std::make_shared<StringSink>();
    ASSERT_TRUE(NewEncoder(one)->Encode(v).ok());
    std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(one->data()));
    ydl::Value got;
    base::Error err = dec->Decode(&got);
    ASSERT_TRUE(err.ok()) << err.ToString() << "\n" << testing::Hex(one->data());
    EXPECT_TRUE(ydl::EqualValue(got, v)) << got.String();
    // And in one long stream, twice, where types are sent once.
    ASSERT_TRUE(stream->Encode(v).ok());
    ASSERT_TRUE(stream->Encode(v).ok());
    values.push_back(v);
  }
  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(sink->data()));
  for (const ydl::Value& v : values) {
    for (int twice = 0; twice < 2; ++twice) {
      ydl::Value got;
      base::Error err = dec->Decode(&got);
      ASSERT_TRUE(err.ok()) << err.ToString();
      EXPECT_TRUE(ydl::EqualValue(got, v)) << got.String() << " != " << v.String();
    }
  }
  ydl::Value end;
  EXPECT_EQ(dec->Decode(&end), base::EndOfStream());
}

TEST_F(RoundTripTest, NativeRecords) {
  Widget w;
  w.Id = -7;
  w.Parts = {Part{"bolt", 3}, Part{"", 0}};
  w.Sizes = {{"a", 1}, {"b", -1}};
  w.Spare = Part{"nut", 65535};
  ydl::Value extra = ydl::ZeroValue(ydl::Uint32Type());
  extra.AssignUint(9);
  w.Extra = ydl::ZeroValue(ydl::AnyType());
  w.Extra.Assign(extra);
  w.Blob = std::string("\x00\xff", 2);
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  ASSERT_TRUE(enc->Encode(w).ok());
  ASSERT_TRUE(enc->Encode(Part{"x", 1}).ok());
  ASSERT_TRUE(enc->Encode(std::vector<int32_t>{1, -1}).ok());

  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(sink->data()));
  Widget got;
  base::Error err = dec->Decode(&got);
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(got.Id, -7);
  ASSERT_EQ(got.Parts.size(), 2u);
  EXPECT_EQ(got.Parts[0].Name, "bolt");
  EXPECT_EQ(got.Parts[0].Count, 3);
  EXPECT_EQ(got.Sizes, w.Sizes);
  ASSERT_TRUE(got.Spare.has_value());
  EXPECT_EQ(got.Spare->Count, 65535);
  EXPECT_TRUE(ydl::EqualValue(got.Extra, w.Extra)) << got.Extra.String();
  EXPECT_EQ(got.Blob, w.Blob);
  Part p;
  ASSERT_TRUE(dec->Decode(&p).ok());
  EXPECT_EQ(p.Name, "x");
  std::vector<int32_t> l;
  ASSERT_TRUE(dec->Decode(&l).ok());
  EXPECT_EQ(l, (std::vector<int32_t>{1, -1}));
}

// A peer's version of a record, with its fields in another order and one
// the reader lacks, reads by field name: the reader's fields get their
// values, the unknown one is skipped, in a stream and one-shot.
TEST_F(RoundTripTest, PeerRecordTypeReadsByFieldName) {
  const ydl::Type* peer = ydl::NamedType(
      "yx/y42/yomtest.PartV2", ydl::StructType({{"Count", ydl::Uint16Type()},
                                                {"Note", ydl::ListType(ydl::StringType())},
                                                {"Name", ydl::StringType()}}));
  ydl::Value v = ydl::ZeroValue(peer);
  v.StructField(0).AssignUint(12);
  ydl::Value note = ydl::ZeroValue(ydl::ListType(ydl::StringType()));
  note.AssignLen(1);
  note.Index(0).AssignString("skip me");
  v.StructField(1).Assign(note);
  v.StructField(2).AssignString("washer");
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  ASSERT_TRUE(enc->Encode(v).ok());
  ASSERT_TRUE(enc->Encode(v).ok());

  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(sink->data()));
  for (int i = 0; i < 2; ++i) {
    Part p;
    base::Error err = dec->Decode(&p);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(p.Name, "washer");
    EXPECT_EQ(p.Count, 12);
  }
  base::Result<std::string> one = Encode(v);
  ASSERT_TRUE(one.ok());
  Part p;
  ASSERT_TRUE(Decode(*one, &p).ok());
  EXPECT_EQ(p.Name, "washer");
  EXPECT_EQ(p.Count, 12);
}

// Float32 values that are not finite travel as they are, in lists (the entry
// fast path) and alone.
TEST_F(RoundTripTest, Float32InfinitiesAndNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> list = {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1.5f};
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewEncoder(sink);
  ASSERT_TRUE(enc->Encode(list).ok());
  ASSERT_TRUE(enc->Encode(inf).ok());
  ASSERT_TRUE(enc->Encode(-inf).ok());
  std::unique_ptr<Decoder> dec = NewDecoder(std::make_shared<StringSource>(sink->data()));
  std::vector<float> got;
  base::Error err = dec->Decode(&got);
  ASSERT_TRUE(err.ok()) << err.ToString();
  ASSERT_EQ(got.size(), list.size());
  EXPECT_EQ(got[0], inf);
  EXPECT_EQ(got[1], -inf);
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_EQ(got[3], 1.5f);
  for (float want : {inf, -inf}) {
    float f = 0;
    err = dec->Decode(&f);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(f, want);
  }
}

// Arrays as long as the type decoder admits travel, byte arrays much longer
// than other arrays (beyond 32 MiB; up to a message); a longer one is refused
// by the writer already.
TEST_F(RoundTripTest, LongArrays) {
  struct Case {
    const ydl::Type* t;
    bool ok;
  };
  const Case cases[] = {
      {ydl::ArrayType(70000, ydl::ByteType()), true},
      {ydl::ArrayType((int64_t{33} << 20) + 1, ydl::ByteType()), true},
      {ydl::ArrayType(kMaxByteArrayLen + 1, ydl::ByteType()), false},
      {ydl::ArrayType(kMaxZeroValueElems - 1, ydl::Int16Type()), true},
      {ydl::ArrayType(kMaxZeroValueElems, ydl::Int16Type()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t->String());
    // A byte array's zero takes no memory until its bytes are asked for.
    ydl::Value v = ydl::ZeroValue(c.t);
    if (!c.ok) {
      base::Result<std::string> bytes = Encode(v);
      ASSERT_FALSE(bytes.ok());
      EXPECT_NE(bytes.error().ToString().find("is above"), std::string::npos)
          << bytes.error().ToString();
      continue;
    }
    if (c.t->Elem()->Kind() == ydl::Kind::kByte) {
      std::string b(static_cast<size_t>(c.t->Len()), 'x');
      b[7] = 'y';
      v.AssignBytes(b);
    } else {
      v.Index(7).AssignInt(-3);
    }
    base::Result<std::string> bytes = Encode(v);
    ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
    ydl::Value back;
    base::Error err = Decode(*bytes, &back);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_TRUE(ydl::EqualValue(back, v));
  }
}

// The writer refuses, with the reader's reason, every type a reader would
// refuse; a type just within each limit is written and read back.
TEST_F(RoundTripTest, TypeLimitsAreSymmetric) {
  auto lists = [](int64_t n) {
    const ydl::Type* t = ydl::Int32Type();
    for (int64_t i = 0; i < n; ++i) t = ydl::ListType(t);
    return t;
  };
  // Named records each holding the next: one level each, as unnamed ones.
  auto records = [](int64_t n) {
    const ydl::Type* t = ydl::Int32Type();
    for (int64_t i = 0; i < n; ++i) {
      t = ydl::NamedType("R" + std::to_string(i), ydl::StructType({{"F", t}}));
    }
    return t;
  };
  auto longName = [](size_t n) {
    return ydl::StructType({{std::string(n, 'f'), ydl::Int32Type()}});
  };
  auto arrays = [](int64_t outer, int64_t inner) {
    return ydl::ArrayType(outer, ydl::ArrayType(inner, ydl::Int16Type()));
  };
  struct Case {
    const char* name;
    const ydl::Type* t;
    const char* refused;  // nullptr: written and read back
  } cases[] = {
      {"63 lists", lists(kMaxTypeDepth - 1), nullptr},
      {"64 lists", lists(kMaxTypeDepth), "nests deeper than 64 levels"},
      {"63 named records", records(kMaxTypeDepth - 1), nullptr},
      {"64 named records", records(kMaxTypeDepth), "nests deeper than 64 levels"},
      {"long field name", longName(size_t{1} << 19), nullptr},
      {"longer field name", longName(size_t{1} << 20), "bytes of text"},
      {"255 by 255 numbers", arrays(255, 255), nullptr},
      {"256 by 256 numbers", arrays(256, 256), "elements inline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ydl::Value v = ydl::ZeroValue(c.t);
    base::Result<std::string> bytes = Encode(v);
    if (c.refused != nullptr) {
      ASSERT_FALSE(bytes.ok());
      EXPECT_NE(bytes.error().ToString().find(c.refused), std::string::npos)
          << bytes.error().ToString();
      continue;
    }
    ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
    ydl::Value back;
    base::Error err = Decode(*bytes, &back);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_TRUE(ydl::EqualValue(back, v));
  }
}

// Values nested as deep as the limit allows, as dynamic values and as a
// native linked list, are written and read back on a thread with the default
// 8 MiB stack (a sanitizer build needs about 2.7 KB per level); one level
// deeper is refused by the writer already.
TEST_F(RoundTripTest, DeepestValuesFitTheDefaultStack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a stack figure for the address sanitizer and release builds";
#endif
  const ydl::Type* anys = ydl::ListType(ydl::AnyType());
  // Each level is one list, held by an any.
  auto nested = [&](int64_t depth) {
    ydl::Value v = ydl::ZeroValue(anys);
    for (int64_t i = 1; i < depth; ++i) {
      ydl::Value outer = ydl::ZeroValue(anys);
      outer.AssignLen(1);
      outer.Index(0).Assign(v);
      v = std::move(outer);
    }
    return v;
  };
  // Each node is one level, and the V of the last one another.
  auto chain = [](int64_t nodes) {
    auto head = std::make_shared<Link>();
    head->V = -1;
    for (int64_t i = 1; i < nodes; ++i) {
      auto n = std::make_shared<Link>();
      n->V = static_cast<int32_t>(i);
      n->Next = std::move(head);
      head = std::move(n);
    }
    return head;
  };
  for (int64_t depth : {int64_t{100}, kMaxValueDepth}) {
    const ydl::Value v = nested(depth);
    const std::shared_ptr<Link> l = chain(depth - 1);
    size_t used = RunOnStack(size_t{8} << 20, [&] {
      base::Result<std::string> bytes = Encode(v);
      ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
      ydl::Value back;
      base::Error err = Decode(*bytes, &back);
      ASSERT_TRUE(err.ok()) << err.ToString();
      EXPECT_EQ(back.Len(), 1);
      base::Result<std::string> lbytes = Encode(*l);
      ASSERT_TRUE(lbytes.ok()) << lbytes.error().ToString();
      Link lback;
      err = Decode(*lbytes, &lback);
      ASSERT_TRUE(err.ok()) << err.ToString();
      EXPECT_EQ(lback.V, l->V);
      ydl::Value lvalue;
      err = Decode(*lbytes, &lvalue);
      ASSERT_TRUE(err.ok()) << err.ToString();
    });
    RecordProperty("stack_bytes_at_depth_" + std::to_string(depth), static_cast<int>(used));
  }
  EXPECT_FALSE(Encode(nested(kMaxValueDepth + 1)).ok());
  base::Result<std::string> deep = Encode(*chain(kMaxValueDepth));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().ToString().find("nested deeper"), std::string::npos);
}

// A stream nesting deeper than the limit (written by hand: the writer
// refuses it) is refused whole, also where its bytes would only be captured
// or skipped, so that nothing captured is written back beyond a reader's
// limit. Each node of the chain is one level, its optional included.
TEST_F(RoundTripTest, DeepStreamIsRefusedWhereverItIsRead) {
  const auto link = std::make_shared<Link>();
  base::Result<std::string> one = Encode(*link);
  ASSERT_TRUE(one.ok());
  // One node: the type messages, then the value message: its type id, its
  // length 1 and its body, the end of the record.
  ASSERT_EQ(one->substr(one->size() - 2), std::string("\x01\xe1", 2));
  const std::string head = one->substr(0, one->size() - 2);
  auto chain = [&](int64_t nodes) {
    encbuf len(16);
    binaryEncodeUint(len, static_cast<uint64_t>(2 * nodes - 1));
    // Each outer node holds the next in its field 1 (Next).
    return head + std::string(len.Bytes()) + std::string(static_cast<size_t>(nodes - 1), '\x01') +
           std::string(static_cast<size_t>(nodes), '\xe1');
  };
  for (int64_t nodes : {kMaxValueDepth, kMaxValueDepth + 1}) {
    SCOPED_TRACE(nodes);
    const std::string bytes = chain(nodes);
    const bool ok = nodes <= kMaxValueDepth;
    auto check = [&](const base::Error& err) {
      if (ok) {
        EXPECT_TRUE(err.ok()) << err.ToString();
      } else {
        EXPECT_NE(err.ToString().find("nested deeper"), std::string::npos) << err.ToString();
      }
    };
    Link l;
    check(Decode(bytes, &l));
    RawBytes raw;
    check(Decode(bytes, &raw));
    ydl::Value v;
    check(Decode(bytes, &v));
  }
}

// Value streams of several threads over one shared type flow, read back with
// a type decoder that reads the flow on its own task.
TEST_F(RoundTripTest, SharedTypeFlow) {
  auto flow = std::make_shared<StringSink>();
  std::shared_ptr<TypeEncoder> types = NewTypeEncoder(flow);
  Generator g(7);
  std::vector<ydl::Value> values;
  for (int i = 0; i < 40; ++i) values.push_back(g.RandomValue(g.RandomType(2), 2));
  auto a = std::make_shared<StringSink>();
  auto b = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> ea = NewEncoderWithTypeEncoder(a, types);
  std::unique_ptr<Encoder> eb = NewEncoderWithTypeEncoder(b, types);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE((i % 2 == 0 ? ea : eb)->Encode(values[i]).ok());
  }
  std::shared_ptr<TypeDecoder> td = NewTypeDecoder(std::make_shared<StringSource>(flow->data()));
  td->Start();
  std::unique_ptr<Decoder> da =
      NewDecoderWithTypeDecoder(std::make_shared<StringSource>(a->data()), td);
  std::unique_ptr<Decoder> db =
      NewDecoderWithTypeDecoder(std::make_shared<StringSource>(b->data()), td);
  for (size_t i = 0; i < values.size(); ++i) {
    ydl::Value got;
    base::Error err = (i % 2 == 0 ? da : db)->Decode(&got);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_TRUE(ydl::EqualValue(got, values[i])) << got.String();
  }
  td->Stop();
}

}  // namespace
}  // namespace roundtrip_test
}  // namespace y42::yom
