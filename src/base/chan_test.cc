/*
 * Tests base::Chan from one thread where the outcome is fixed, and with real threads where a send
 * or receive may have to wait. The threads capture the handle by value, since copies share one
 * channel. What they check holds however the threads interleave: which items arrived, not when a
 * thread blocked.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ChanTest, BufferedIsFifoAndBounded) {
  for (size_t cap : {1u, 3u}) {
    Chan<int> ch(cap);
    EXPECT_EQ(ch.Cap(), cap);
    for (size_t i = 0; i < cap; ++i) EXPECT_TRUE(ch.TrySend(static_cast<int>(i)));
    EXPECT_FALSE(ch.TrySend(99));  // full
    EXPECT_EQ(ch.Len(), cap);
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(ch.Recv(), static_cast<int>(i));
    EXPECT_FALSE(ch.TryRecv());
  }
}

TEST(ChanTest, UnbufferedIsARendezvous) {
  Chan<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  std::thread receiver([ch] {
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ch.Recv(), i);
  });
  // Send returns true only after the receiver has claimed the item, so all 100 have been taken
  // when the loop ends and the join cannot hang.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(ch.Send(i));
  receiver.join();
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<std::unique_ptr<int>> ch(2);  // move-only items
  EXPECT_TRUE(ch.Send(std::make_unique<int>(7)));
  ch.Close();
  ch.Close();  // again: nothing
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(std::make_unique<int>(8)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));
  // Starts as true so that the false expected below shows TryRecv wrote it: the channel is closed
  // already, but an item came out, so the end is not reported yet.
  bool closed = true;
  std::optional<std::unique_ptr<int>> v = ch.TryRecv(&closed);
  ASSERT_TRUE(v);
  EXPECT_EQ(**v, 7);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(ch.Recv());
  EXPECT_FALSE(ch.TryRecv(&closed));
  EXPECT_TRUE(closed);
}

TEST(ChanTest, TryRecvAllTakesWhatIsReady) {
  Chan<std::unique_ptr<int>> ch(3);  // move-only items
  std::vector<std::unique_ptr<int>> got;
  bool closed = true;
  EXPECT_EQ(ch.TryRecvAll(&got, &closed), 0u);  // empty: nothing, not closed
  EXPECT_FALSE(closed);
  got.push_back(std::make_unique<int>(-1));  // appended to, never cleared
  ch.Send(std::make_unique<int>(7));
  ch.Send(std::make_unique<int>(8));
  EXPECT_EQ(ch.TryRecvAll(&got, &closed), 2u);
  EXPECT_FALSE(closed);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0], -1);
  EXPECT_EQ(*got[1], 7);
  EXPECT_EQ(*got[2], 8);
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(9)));  // the room is back

  // Closed: the buffered items first, and the end reported with them.
  ch.Close();
  got.clear();
  EXPECT_EQ(ch.TryRecvAll(&got, &closed), 1u);
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], 9);
  EXPECT_EQ(ch.TryRecvAll(&got, &closed), 0u);
  EXPECT_TRUE(closed);

  Chan<int> nil = Chan<int>::Nil();
  std::vector<int> none;
  // closed still holds true from the drained channel; the nil channel must reset it to false
  // before it returns 0.
  EXPECT_EQ(nil.TryRecvAll(&none, &closed), 0u);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(none.empty());
}

// Blocked senders' items come after the buffered ones, in order, and the
// senders are let go: no item is lost, and none waits for a second take.
TEST(ChanTest, TryRecvAllTakesBlockedSenders) {
  constexpr int kItems = 500;
  for (size_t cap : {0u, 1u, 4u}) {
    Chan<int> ch(cap);
    std::thread sender([ch] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(ch.Send(i));
    });
    std::vector<int> got;
    while (got.size() < kItems) {
      size_t before = got.size();
      size_t n = ch.TryRecvAll(&got);
      EXPECT_EQ(got.size(), before + n);
      // The lone sender has at most one Send queued, and cannot queue the next before Finish,
      // which comes after the take: with cap 4, at most 4 + 1 items.
      EXPECT_LE(n, cap + 1) << "at most the room and the one blocked sender";
      if (n == 0) std::this_thread::yield();
    }
    sender.join();
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i) << "cap " << cap;

    // Several senders blocked on a rendezvous channel: each one's item once.
    if (cap == 0) {
      std::vector<std::thread> senders;
      for (int i = 0; i < 4; ++i) senders.emplace_back([ch, i] { EXPECT_TRUE(ch.Send(i)); });
      std::vector<int> all;
      while (all.size() < 4) {
        if (ch.TryRecvAll(&all) == 0) std::this_thread::yield();
      }
      for (auto& t : senders) t.join();
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3}));
    }
  }
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  for (size_t cap : {0u, 1u}) {
    Chan<int> full(cap);
    if (cap) full.Send(0);
    Chan<int> empty(cap);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([full] { EXPECT_FALSE(full.Send(1)); });
      threads.emplace_back([empty] { EXPECT_FALSE(empty.Recv()); });
    }
    // Some threads may not have blocked yet. The result is the same: Close wakes those in the
    // queues, and later calls see closed_. With cap 1 the item sent above fills the buffer, so no
    // Send(1) can slip in.
    full.Close();
    empty.Close();
    for (auto& t : threads) t.join();
    if (cap) {
      EXPECT_EQ(full.Recv(), 0);  // the buffered item survives
    }
    EXPECT_FALSE(full.Recv());
  }
}

TEST(ChanTest, NilChannel) {
  Chan<int> nil = Chan<int>::Nil();
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil.TrySend(1));
  EXPECT_FALSE(nil.TryRecv());
  EXPECT_EQ(nil.Len(), 0u);
  EXPECT_FALSE(nil == Chan<int>());
  Chan<int> a;
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
}

TEST(ChanDeathTest, BlockingOnTheNilChannel) {
  // This style runs the test binary anew for the child instead of only forking, which suits a
  // program that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Chan<int>::Nil().Recv(), "nil channel");
}

// Many producers and consumers over one channel: every item arrives once.
TEST(ChanTest, ProducersAndConsumersStress) {
  constexpr int kProducers = 4, kConsumers = 4, kItems = 2000;
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> ch(cap);
    std::vector<std::thread> producers, consumers;
    std::vector<int64_t> sums(kConsumers, 0);
    std::vector<int> counts(kConsumers, 0);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([ch, p] {
        // Producer p sends p * 2000 + 1 to p * 2000 + 2000, so together the four send 1 to 8000,
        // each once.
        for (int i = 1; i <= kItems; ++i) ASSERT_TRUE(ch.Send(p * kItems + i));
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([ch, c, &sums, &counts] {
        while (std::optional<int> v = ch.Recv()) {
          // Each consumer writes only its own slots, which are read after the joins, so no lock is
          // needed.
          sums[c] += *v;
          ++counts[c];
        }
      });
    }
    for (auto& t : producers) t.join();
    // Only after the producers are joined: an earlier Close could make a Send return false, and
    // without any Close the consumers would wait in Recv forever.
    ch.Close();
    for (auto& t : consumers) t.join();
    int64_t sum = 0;
    int count = 0;
    for (int c = 0; c < kConsumers; ++c) {
      sum += sums[c];
      count += counts[c];
    }
    int64_t n = int64_t{kProducers} * kItems;
    EXPECT_EQ(count, n) << "cap " << cap;
    EXPECT_EQ(sum, n * (n + 1) / 2) << "cap " << cap;
  }
}

}  // namespace
}  // namespace base
