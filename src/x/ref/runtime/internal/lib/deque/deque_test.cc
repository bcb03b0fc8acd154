/*
 * Checks the ring-buffer deque from outside, through its public methods: contents and order, the
 * capacity at each growth, and the lifetime of removed items. The fixed scenarios choose their
 * pushes and pops so that the items wrap past the ring's end or fill it exactly. A last test runs
 * a long random sequence beside std::deque and compares the two after every step.
 */
#include "x/ref/runtime/internal/lib/deque/deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace x::ref::runtime::internal::lib::deque {
namespace {

std::vector<int> items(const T<int>& q) {
  std::vector<int> out;
  q.Iter([&](const int& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

TEST(DequeTest, EmptyHasNothingAtEitherEnd) {
  T<int> q;
  EXPECT_EQ(q.Front(), nullptr);
  EXPECT_EQ(q.Back(), nullptr);
  EXPECT_EQ(q.PopFront(), std::nullopt);
  EXPECT_EQ(q.PopBack(), std::nullopt);
  // From here the ring has four slots but no items, so emptiness must come from the size, not the
  // capacity.
  q.PushBack(1);
  EXPECT_EQ(q.PopBack(), 1);
  EXPECT_EQ(q.Front(), nullptr);
  EXPECT_EQ(q.PopFront(), std::nullopt);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(DequeTest, GrowsByDoublingAndKeepsOrderAcrossTheWrap) {
  T<int> q;
  // The fifth push finds all four slots taken and doubles the ring to eight.
  for (int i = 1; i <= 5; ++i) q.PushBack(i);
  EXPECT_EQ(q.Cap(), 8u);
  // Move the front forward, then fill past the ring's end.
  EXPECT_EQ(q.PopFront(), 1);
  EXPECT_EQ(q.PopFront(), 2);
  for (int i = 6; i <= 9; ++i) q.PushBack(i);  // slots 5, 6, 7, 0
  q.PushFront(2);                              // slot 1: the ring is full
  EXPECT_EQ(q.Cap(), 8u);
  EXPECT_EQ(items(q), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(*q.Front(), 2);
  EXPECT_EQ(*q.Back(), 9);
  // The back index steps from slot 1 to 0 and then, modulo eight, to 7.
  EXPECT_EQ(q.PopBack(), 9);
  EXPECT_EQ(q.PopBack(), 8);  // back across the wrap
  EXPECT_EQ(q.PopFront(), 2);
  for (int i = 8; i <= 10; ++i) q.PushBack(i);  // full again
  EXPECT_EQ(q.Cap(), 8u);
  // The front is at slot 2 here; growth copies 3 to 10 into slots 0 to 7, and 11 lands in slot 8.
  q.PushBack(11);  // grows, the items moved front to back
  EXPECT_EQ(q.Cap(), 16u);
  EXPECT_EQ(items(q), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(q.PopFront(), 3);
  EXPECT_EQ(q.PopBack(), 11);
}

TEST(DequeTest, PushFrontOnUnusedDequeTakesTheLastOfFourSlots) {
  T<int> q;
  // The front index starts at 0 and steps back modulo four, to slot 3.
  q.PushFront(0);
  EXPECT_EQ(q.Cap(), 4u);
  // The three slots from 0 on are free for the back: no growth.
  for (int i = 1; i <= 3; ++i) q.PushBack(i);
  EXPECT_EQ(q.Cap(), 4u);
  EXPECT_EQ(items(q), (std::vector<int>{0, 1, 2, 3}));
  q.PushBack(4);
  EXPECT_EQ(q.Cap(), 8u);
  EXPECT_EQ(items(q), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(DequeTest, IterStopsAtFirstFalse) {
  T<int> q;
  for (int i = 0; i < 6; ++i) q.PushBack(i);
  std::vector<int> seen;
  q.Iter([&](const int& v) {
    seen.push_back(v);
    // The item that gets false has already been seen, so 2 is recorded and 3 to 5 are not.
    return v != 2;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(DequeTest, KeepsNothingAliveThatWasRemoved) {
  T<std::shared_ptr<int>> q;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  // Six pushes leave b, b, b, a, a, a; the fifth one moves the items from four slots to eight.
  for (int i = 0; i < 3; ++i) {
    q.PushBack(a);
    q.PushFront(b);
  }
  q.PushBack(c);  // grows: the old ring's slots are emptied on the way
  while (q.Size() > 1) q.PopFront();
  // A count of one is the local pointer alone, so no slot still holds a copy; c has one more for
  // the item left in the deque.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_EQ(c.use_count(), 2);
  q.Clear();
  EXPECT_EQ(c.use_count(), 1);
  EXPECT_EQ(q.Cap(), 0u);
  q.PushFront(c);  // a cleared deque starts again
  EXPECT_EQ(q.Cap(), 4u);
  EXPECT_EQ(q.Back()->get(), c.get());
}

TEST(DequeTest, MatchesStandardDequeUnderRandomOperations) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(42);
  T<int> q;
  std::deque<int> want;
  for (int step = 0; step < 20000; ++step) {
    switch (rng() % 5) {
      case 0:
        q.PushBack(step);
        want.push_back(step);
        break;
      case 1:
        q.PushFront(step);
        want.push_front(step);
        break;
      case 2: {
        std::optional<int> got = q.PopFront();
        // Compared before want is touched, since popping an empty std::deque is undefined.
        ASSERT_EQ(got.has_value(), !want.empty());
        if (got) {
          ASSERT_EQ(*got, want.front());
          want.pop_front();
        }
        break;
      }
      case 3: {
        std::optional<int> got = q.PopBack();
        ASSERT_EQ(got.has_value(), !want.empty());
        if (got) {
          ASSERT_EQ(*got, want.back());
          want.pop_back();
        }
        break;
      }
      default:
        // One step in five comes here and one in 200 of those clears, about 20 times in the run,
        // so growth from nothing is repeated too.
        if (rng() % 200 == 0) {
          q.Clear();
          want.clear();
        }
    }
    ASSERT_EQ(q.Size(), want.size());
    if (!want.empty()) {
      ASSERT_EQ(*q.Front(), want.front());
      ASSERT_EQ(*q.Back(), want.back());
    }
  }
  EXPECT_EQ(items(q), std::vector<int>(want.begin(), want.end()));
}

}  // namespace
}  // namespace x::ref::runtime::internal::lib::deque
