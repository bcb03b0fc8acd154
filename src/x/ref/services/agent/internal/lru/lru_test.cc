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
  Cache<int> c(10);
  for (int i = 0; i < 3; ++i) c.Put("k", i);
  c.Put("other", 9);
  EXPECT_EQ(c.Get("k"), 2);
  EXPECT_EQ(c.Get("k"), 1);
  // A taken entry put back is the newest: the oldest of all is "k"=0 still.
  c.Put("k", 7);
  Cache<int> small(1);
  EXPECT_EQ(c.Size(), 3u);
  auto e = c.Put("x", 0);  // capacity 10: nothing evicted yet
  EXPECT_FALSE(e);
  small.Put("p", 1);
  auto out = small.Put("q", 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->key, "p");
  EXPECT_EQ(small.Get("p"), std::nullopt);
  EXPECT_EQ(c.Get("k"), 7);
  EXPECT_EQ(c.Get("k"), 0);
}

}  // namespace
}  // namespace x::ref::services::agent::internal::lru
