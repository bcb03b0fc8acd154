#include "x/ref/services/agent/internal/lru/lru.h"

#include <gtest/gtest.h>

namespace x::ref::services::agent::internal::lru {
namespace {

TEST(LruTest, EvictsOldestAndGetTakesNewest) {
  Cache<int> c(2);
  EXPECT_FALSE(c.Put("a", 1));
  EXPECT_FALSE(c.Put("a", 2));
  auto evicted = c.Put("b", 3);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->key, "a");
  EXPECT_EQ(evicted->value, 1);
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.Get("a"), 2);
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Get("b"), 3);
  EXPECT_EQ(c.Size(), 0u);
}

TEST(LruTest, EqualKeysComeOutNewestFirst) {
  Cache<int> c(3);
  for (int i = 0; i < 3; ++i) c.Put("k", i);
  // The oldest entry of all is the oldest of its key, not the newest.
  auto evicted = c.Put("other", 9);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->value, 0);
  EXPECT_EQ(c.Get("k"), 2);
  // An entry put back becomes the newest.
  c.Put("k", 7);
  EXPECT_EQ(c.Get("k"), 7);
  EXPECT_EQ(c.Get("k"), 1);
  EXPECT_EQ(c.Get("k"), std::nullopt);
  EXPECT_EQ(c.Size(), 1u);
}

}  // namespace
}  // namespace x::ref::services::agent::internal::lru
