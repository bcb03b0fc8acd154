#include "y42/yom/type_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/encoder.h"
#include "y42/yom/errors.h"
#include "y42/yom/init.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

using testing::RecordingSink;

class TypeEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }

  void SetUp() override {
    flow_ = std::make_shared<RecordingSink>();
    types_ = NewTypeEncoder(flow_);
  }

  TypeId MustEncode(const ydl::Type* t) {
    base::Result<TypeId> id = types_->encode(t);
    EXPECT_TRUE(id.ok()) << id.error().ToString();
    return id.value_or(0);
  }

  std::shared_ptr<RecordingSink> flow_;
  std::shared_ptr<TypeEncoder> types_;
};

TEST_F(TypeEncoderTest, BootstrapTypesCostNothing) {
  const struct {
    const ydl::Type* t;
    TypeId id;
  } cases[] = {
      {ydl::StringType(), 3}, {ydl::ByteListType(), 39},
      {ydl::AnyType(), 15},   {ydl::TypeObjectType(), 14},
      {ydl::Int8Type(), 16},  {ydl::ListType(ydl::StringType()), 40},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustEncode(c.t), c.id) << c.t->String();
    EXPECT_EQ(types_->lookupTypeId(c.t), c.id);
  }
  EXPECT_EQ(flow_->NumWrites(), 0u);  // not even the version byte
}

TEST_F(TypeEncoderTest, NamedScalarsRecordTheirBase) {
  const ydl::Type* name = ydl::NamedType("Name", ydl::StringType());
  const ydl::Type* small = ydl::NamedType("Small", ydl::Int8Type());
  EXPECT_EQ(MustEncode(name), 41u);
  EXPECT_EQ(MustEncode(small), 42u);
  // 81, then -41 NamedT{Name "Name", Base 3}, then -42 NamedT{Name "Small", Base 16}.
  EXPECT_EQ(flow_->Writes(),
            "81 | 51 0A 00 00 04 4E 61 6D 65 01 03 E1 | 53 0B 00 00 05 53 6D 61 6C 6C 01 10 E1");
  // Known types: the same id, nothing written, from any thread.
  std::thread other([&] { EXPECT_EQ(MustEncode(name), 41u); });
  other.join();
  EXPECT_EQ(MustEncode(small), 42u);
  EXPECT_EQ(flow_->NumWrites(), 3u);
}

TEST_F(TypeEncoderTest, IdsInPreOrderMessagesInPostOrder) {
  const ydl::Type* t = ydl::NamedType("T", ydl::ListType(ydl::Int32Type()));
  const ydl::Type* s = ydl::NamedType("S", ydl::StructType({{"F", t}, {"G", t}}));
  EXPECT_EQ(MustEncode(s), 41u);
  EXPECT_EQ(types_->lookupTypeId(t), 42u);
  // T's message (-42) comes first and once, then S's (-41).
  EXPECT_EQ(flow_->Writes(),
            "81 | 53 07 03 00 01 54 01 08 E1 | "
            "51 13 06 00 01 53 01 02 00 01 46 01 2A E1 00 01 47 01 2A E1 E1");

  // A map of new types: the key before the element, both before the map.
  SetUp();
  const ydl::Type* k = ydl::NamedType("K", ydl::StringType());
  const ydl::Type* v = ydl::NamedType("V", ydl::BoolType());
  EXPECT_EQ(MustEncode(ydl::MapType(k, v)), 41u);
  EXPECT_EQ(types_->lookupTypeId(k), 42u);
  EXPECT_EQ(types_->lookupTypeId(v), 43u);
  EXPECT_EQ(
      flow_->Writes(),
      "81 | 53 07 00 00 01 4B 01 03 E1 | 55 07 00 00 01 56 01 01 E1 | 51 06 05 01 2A 02 2B E1");

  // A field of type any or typeobject refers to the bootstrap id.
  SetUp();
  EXPECT_EQ(MustEncode(ydl::StructType({{"A", ydl::AnyType()}, {"T", ydl::TypeObjectType()}})),
            41u);
  EXPECT_EQ(flow_->NumWrites(), 2u);
  EXPECT_EQ(flow_->Writes(), "81 | 51 10 06 01 02 00 01 41 01 0F E1 00 01 54 01 0E E1 E1");
}

TEST_F(TypeEncoderTest, RecursiveTypesMarkTheirIncompleteMessages) {
  // type N struct{A int32; Next ?N}
  ydl::TypeBuilder b;
  ydl::PendingNamed n = b.Named("N");
  n.AssignBase(b.Struct()
                   .AppendField("A", ydl::Int32Type())
                   .AppendField("Next", b.Optional().AssignElem(n)));
  b.Build();
  const ydl::Type* nt = *n.Built();
  EXPECT_EQ(MustEncode(nt), 41u);
  EXPECT_EQ(types_->lookupTypeId(ydl::OptionalType(nt)), 42u);
  // E2, -42 OptionalT{Elem 41}; then -41 StructT{N, [{A, 8}, {Next, 42}]}.
  EXPECT_EQ(flow_->Writes(),
            "81 | E2 | 53 04 08 01 29 E1 | "
            "51 16 06 00 01 4E 01 02 00 01 41 01 08 E1 00 04 4E 65 78 74 01 2A E1 E1");

  // type T struct{L []T}: the list's message is the incomplete one.
  SetUp();
  ydl::TypeBuilder b2;
  ydl::PendingNamed t = b2.Named("T");
  t.AssignBase(b2.Struct().AppendField("L", b2.List().AssignElem(t)));
  b2.Build();
  EXPECT_EQ(MustEncode(*t.Built()), 41u);
  EXPECT_EQ(flow_->Writes(),
            "81 | E2 | 53 04 03 01 29 E1 | 51 0D 06 00 01 54 01 01 00 01 4C 01 2A E1 E1");
}

TEST_F(TypeEncoderTest, VersionByteFailureIsRetried) {
  base::Error boom = base::NewError("boom");
  flow_->FailAt(0, boom);
  const ydl::Type* t = ydl::NamedType("X", ydl::BoolType());
  EXPECT_EQ(types_->encode(t).error(), boom);
  EXPECT_EQ(types_->lookupTypeId(t), 0u);  // not assigned
  EXPECT_EQ(MustEncode(t), 41u);
  EXPECT_EQ(flow_->Writes(), "81 | 51 07 00 00 01 58 01 01 E1");
}

TEST_F(TypeEncoderTest, TypeMessageFailureIsFinal) {
  base::Error boom = base::NewError("boom");
  flow_->FailAt(1, boom);  // the first type message
  const ydl::Type* x = ydl::NamedType("X", ydl::BoolType());
  const ydl::Type* y = ydl::NamedType("Y", ydl::BoolType());
  EXPECT_EQ(types_->encode(x).error(), boom);
  // Every later encode of a type that is not a bootstrap type fails the same,
  // so no value can name X; bootstrap types still need nothing.
  EXPECT_EQ(types_->encode(x).error(), boom);
  EXPECT_EQ(types_->encode(y).error(), boom);
  EXPECT_EQ(types_->lookupTypeId(x), 0u);
  EXPECT_EQ(MustEncode(ydl::StringType()), 3u);
  EXPECT_EQ(flow_->Writes(), "81");

  // Through a value encoder: the value fails and never reaches its stream.
  auto values = std::make_shared<RecordingSink>();
  std::unique_ptr<Encoder> enc = NewEncoderWithTypeEncoder(values, types_);
  EXPECT_EQ(enc->Encode(ydl::ZeroValue(y)), boom);
  EXPECT_EQ(values->Writes(), "81");
}

TEST_F(TypeEncoderTest, IdSpaceOverflow) {
  const TypeId max = static_cast<TypeId>(std::numeric_limits<int64_t>::max());
  const ydl::Type* a = ydl::NamedType("A", ydl::BoolType());
  const ydl::Type* b = ydl::NamedType("B", ydl::BoolType());
  types_->SetNextIdForTesting(max);
  EXPECT_EQ(MustEncode(a), max);
  // The largest id still frames: -max as a signed message id.
  EXPECT_EQ(testing::Hex(flow_->Data()), "81 F8 FF FF FF FF FF FF FF FD 07 00 00 01 41 01 01 E1");
  EXPECT_EQ(yerror::IDOf(types_->encode(b).error()), errEncodeTypeIdOverflow.ID);
  EXPECT_EQ(MustEncode(a), max);

  // A struct whose field overflows is not left with an id of its own: a
  // later encode must not hand out an id whose message was never written.
  SetUp();
  types_->SetNextIdForTesting(max);
  const ydl::Type* s = ydl::StructType({{"B", b}});
  EXPECT_EQ(yerror::IDOf(types_->encode(s).error()), errEncodeTypeIdOverflow.ID);
  EXPECT_EQ(types_->lookupTypeId(s), 0u);
  EXPECT_EQ(yerror::IDOf(types_->encode(s).error()), errEncodeTypeIdOverflow.ID);
  EXPECT_EQ(flow_->Writes(), "81");
}

TEST_F(TypeEncoderTest, RawBytesTypeEncoderAssignsWithoutWriting) {
  std::shared_ptr<TypeEncoder> raw = newTypeEncoderForRawBytes();
  const ydl::Type* s = ydl::StructType({{"A", ydl::NamedType("Q", ydl::Int64Type())}});
  base::Result<TypeId> id = raw->encode(s);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 41u);
  std::unordered_map<TypeId, const ydl::Type*> ids = raw->makeIdToTypeUnlocked();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[41], s);
  EXPECT_EQ(ids[42]->Name(), "Q");
}

// Several value encoders of several threads share one type encoder: every
// type gets one id and one message, and each value stream decodes its types
// from the one flow.
TEST_F(TypeEncoderTest, SharedByManyEncoders) {
  constexpr int kThreads = 8;
  constexpr int kTypes = 20;
  std::vector<const ydl::Type*> ts;
  for (int i = 0; i < kTypes; ++i) {
    const ydl::Type* elem = ydl::NamedType("E" + std::to_string(i), ydl::Int32Type());
    ts.push_back(ydl::NamedType("R" + std::to_string(i),
                                ydl::StructType({{"X", elem}, {"L", ydl::ListType(elem)}})));
  }
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) sinks.push_back(std::make_shared<RecordingSink>());
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<Encoder> enc = NewEncoderWithTypeEncoder(sinks[i], types_);
      for (int j = 0; j < kTypes; ++j) {
        const ydl::Type* t = ts[(i * 7 + j) % kTypes];
        if (!enc->Encode(ydl::ZeroValue(t)).ok()) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 1 version byte + 3 messages per record type (R, E, []E).
  EXPECT_EQ(flow_->NumWrites(), 1u + 3u * kTypes);
  std::vector<TypeId> ids;
  for (const ydl::Type* t : ts) {
    TypeId id = types_->lookupTypeId(t);
    EXPECT_GE(id, 41u);
    EXPECT_LT(id, 41u + 3 * kTypes);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& s : sinks) EXPECT_EQ(s->NumWrites(), 1u + kTypes);
}

}  // namespace
}  // namespace y42::yom
