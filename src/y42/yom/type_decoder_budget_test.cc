// What the types of a peer cost: memory in proportion to their messages, and
// a text budget that counts the named types a type spells out.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "y42/ydl/heap_testutil.h"
#include "y42/ydl/type.h"
#include "y42/yom/decbuf.h"
#include "y42/yom/decoder_testutil.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

using testing::TypeMessage;
using testing::Unhex;

std::shared_ptr<TypeDecoder> Over(const std::string& messages) {
  auto buf = std::make_shared<decbuf>(std::make_shared<StringSource>(Unhex("81") + messages), 1024);
  return std::make_shared<TypeDecoder>(buf);
}

class TypeDecoderBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitForTest(); }
};

// Small messages that each refer to one large named struct keep a few bytes
// per byte of message, not the struct's text.
TEST_F(TypeDecoderBudgetTest, BytesKeptPerByteOfInput) {
  std::vector<wireField> fields;
  for (int i = 0; i < 3000; ++i) fields.push_back({"Field" + std::to_string(i), kWireIdInt64});
  std::string big = TypeMessage(41, wireTypeStructT{{"yx/test.Big", fields}});
  constexpr int kSmall = 300;
  std::string small;
  for (int i = 0; i < kSmall; ++i) {
    const uint64_t id = 42 + static_cast<uint64_t>(i);
    small += TypeMessage(id, wireTypeStructT{{"", {{"A" + std::to_string(i), 41}}}});
  }
  std::shared_ptr<TypeDecoder> td = Over(big + small);
  ASSERT_TRUE(td->readSingleType().ok());
  const ydl::Type* bt = td->lookupKnownType(41);
  ASSERT_NE(bt, nullptr);
  ASSERT_GT(bt->String().size(), 40000u);
  const size_t before = ydl::testing::HeapInUse();
  for (int i = 0; i < kSmall; ++i) {
    base::Error err = td->readSingleType();
    ASSERT_TRUE(err.ok()) << err.ToString();
  }
  const size_t after = ydl::testing::HeapInUse();
  const double per_byte =
      after > before ? static_cast<double>(after - before) / static_cast<double>(small.size()) : 0;
  EXPECT_LT(per_byte, 64) << small.size() << " bytes of messages kept " << after - before;
  const ydl::Type* last = td->lookupKnownType(41 + kSmall);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Field(0).Type, bt);
}

// A type that spells out named types whose texts add up to more than the
// budget is refused, however short the message and the names; a named type
// that a record names twice is spelled out once.
TEST_F(TypeDecoderBudgetTest, NamedTypesCountAsSpelledOut) {
  // Unnamed unions that each hold the previous one twice, up to a text of a
  // quarter of the budget or more.
  std::string m;
  TypeId prev = kWireIdString;
  uint64_t id = 41;
  std::shared_ptr<TypeDecoder> probe;
  for (;; ++id) {
    m += TypeMessage(id, wireTypeUnionT{{"", {{"A", prev}, {"B", prev}}}});
    prev = id;
    probe = Over(m);
    while (probe->readSingleType().ok()) {
    }
    const ydl::Type* t = probe->lookupKnownType(id);
    ASSERT_NE(t, nullptr);
    if (static_cast<int64_t>(t->String().size()) * 4 > kMaxTypeTextLen) break;
  }
  const uint64_t u = id;
  std::vector<wireField> four, twice;
  for (int i = 0; i < 4; ++i) {
    const uint64_t named = u + 1 + static_cast<uint64_t>(i);
    m += TypeMessage(named, wireTypeNamedT{{"yx/test.N" + std::to_string(i), u}});
    four.push_back({"F" + std::to_string(i), named});
    twice.push_back({"F" + std::to_string(i), u + 1});
  }
  m += TypeMessage(u + 5, wireTypeStructT{{"", twice}});
  m += TypeMessage(u + 6, wireTypeStructT{{"", four}});
  std::shared_ptr<TypeDecoder> td = Over(m);
  base::Error err;
  while ((err = td->readSingleType()).ok()) {
  }
  EXPECT_NE(td->lookupKnownType(u + 4), nullptr);
  const ydl::Type* once = td->lookupKnownType(u + 5);
  ASSERT_NE(once, nullptr);
  EXPECT_LE(static_cast<int64_t>(once->String().size()), kMaxTypeTextLen);
  EXPECT_EQ(td->lookupKnownType(u + 6), nullptr);
  EXPECT_NE(err.ToString().find("bytes of text"), std::string::npos) << err.ToString();
}

}  // namespace
}  // namespace y42::yom
