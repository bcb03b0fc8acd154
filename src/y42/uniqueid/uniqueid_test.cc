/*
 * Tests the layout of identifiers, the change of prefix, recovery from a failed draw, the text and
 * hash forms, and the schema encoding. The generator tests use a source with predictable bytes, so
 * prefixes and draws can be compared exactly, while the concurrency test goes through the
 * process-wide generator. The source hands out a function that points back to it, so it is
 * declared before the generator and outlives it.
 */
#include "y42/uniqueid/uniqueid.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "y42/uniqueid/random_generator.h"
#include "y42/ydl/recording_encoder_testutil.h"

namespace y42::uniqueid {
namespace {

// A source that fills each draw with one byte value, 1, 2, 3... so that
// every prefix differs from the one before; it fails while `fail` is set.
struct CountingSource {
  int draws = 0;
  bool fail = false;
  RandomSource Source() {
    return [this](std::span<uint8_t> out) -> base::Error {
      if (fail) return base::NewError("no entropy");
      ++draws;
      std::fill(out.begin(), out.end(), static_cast<uint8_t>(draws));
      return base::Error();
    };
  }
};

bool SamePrefix(const Id& a, const Id& b) {
  return std::equal(a.begin(), a.begin() + 14, b.begin());
}

TEST(UniqueIdTest, FirstIdsShareOnePrefixAndCount) {
  CountingSource src;
  RandomGenerator gen(src.Source());
  Id first = *gen.NewID();
  Id second = *gen.NewID();
  EXPECT_EQ(first[14], 0x80);
  EXPECT_EQ(first[15], 0x00);
  EXPECT_EQ(second[14], 0x80);
  EXPECT_EQ(second[15], 0x01);
  EXPECT_TRUE(SamePrefix(first, second));
  EXPECT_EQ(src.draws, 1);
}

TEST(UniqueIdTest, PrefixRollsOverAfter32768Ids) {
  CountingSource src;
  RandomGenerator gen(src.Source());
  Id first = *gen.NewID();
  Id last;
  // The first identifier took counter 0, so these 32767 calls end on 0x7fff, which reads 0xff,
  // 0xff once the top bit is set.
  for (int i = 1; i < 32768; ++i) last = *gen.NewID();
  EXPECT_EQ(last[14], 0xff);
  EXPECT_EQ(last[15], 0xff);
  EXPECT_TRUE(SamePrefix(first, last));
  EXPECT_EQ(src.draws, 1);

  Id next = *gen.NewID();
  EXPECT_EQ(next[14], 0x80);
  EXPECT_EQ(next[15], 0x00);
  EXPECT_FALSE(SamePrefix(first, next));
  EXPECT_EQ(src.draws, 2);
}

TEST(UniqueIdTest, FailingSourceThenRecovery) {
  CountingSource src;
  RandomGenerator gen(src.Source());
  src.fail = true;
  base::Result<Id> bad = gen.NewID();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "no entropy");

  // The failed call used up no counter value, so the first success still ends in 0x80, 0x00.
  src.fail = false;
  Id good = *gen.NewID();
  EXPECT_EQ(good[14], 0x80);
  EXPECT_EQ(good[15], 0x00);
  EXPECT_FALSE(good.YDLIsZero());

  // A failure after some ids restarts the prefix only when it is due: the
  // counter keeps going until then.
  Id again = *gen.NewID();
  EXPECT_EQ(again[15], 0x01);
}

TEST(UniqueIdTest, StringAndZero) {
  Id zero{};
  EXPECT_EQ(zero.String(), "0x00000000000000000000000000000000");
  EXPECT_TRUE(zero.YDLIsZero());

  Id seq;
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(seq.String(), "0x000102030405060708090a0b0c0d0e0f");
  EXPECT_FALSE(seq.YDLIsZero());

  Id last_only{};
  last_only[15] = 0xab;
  EXPECT_FALSE(last_only.YDLIsZero());
  EXPECT_EQ(last_only.String(), "0x000000000000000000000000000000ab");
}

TEST(UniqueIdTest, ConcurrentRandomIdsAreDistinct) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<Id>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      // Each thread appends to its own vector, and the outer one was sized beforehand, so only the
      // generator is shared.
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(*Random());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Id> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // The 2000 identifiers fit in one run of 32768, so these two differ only in bytes 14 and 15;
  // equal hashes would mean that the second half is ignored.
  EXPECT_NE(std::hash<Id>()(got[0][0]), std::hash<Id>()(got[0][1]));
}

TEST(UniqueIdTest, SchemaRoundTrip) {
  Init();
  EXPECT_EQ(ydl::TypeOf<Id>()->String(), "yx/y42/uniqueid.Id [16]byte");
  Id id;
  // The bytes run from 0xf0 down to 0xe1, all different, so a lost or swapped byte would show.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xf0 - i);
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(id.YDLWrite(enc).ok());
  ASSERT_EQ(enc.calls().size(), 1u);
  const std::string want = "WriteValueBytes(" + ydl::TypeOf<Id>()->String() + ", ";
  EXPECT_EQ(enc.calls()[0].substr(0, want.size()), want);

  Id back{};
  // Makes the target hold something else first, so the comparison proves that the read replaced
  // the old content.
  back[0] = 1;
  ydl::ReplayDecoder dec(enc.events());
  ASSERT_TRUE(back.YDLRead(dec).ok());
  EXPECT_EQ(back, id);

  // Sixteen bytes or nothing: a shorter value of another type is refused.
  ydl::RecordingEncoder short_enc;
  ASSERT_TRUE(short_enc.WriteValueBytes(ydl::TypeOf<std::vector<uint8_t>>(), "abc").ok());
  ydl::ReplayDecoder short_dec(short_enc.events());
  EXPECT_FALSE(back.YDLRead(short_dec).ok());
}

}  // namespace
}  // namespace y42::uniqueid
