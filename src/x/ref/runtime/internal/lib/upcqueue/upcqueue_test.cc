/*
 * Checks the order of items, the errors after Close and Shutdown, and the handover between
 * threads, with items put by one side and taken through Get or TryGet. Errors from the semaphore
 * inside the queue surface here in two ways: its closed error is turned into ErrQueueIsClosed,
 * while ErrTryAgain and ErrCanceled come through unchanged. Threaded tests join their tasks before
 * the queue and captured locals go out of scope.
 */
#include "x/ref/runtime/internal/lib/upcqueue/upcqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/go.h"
#include "base/signal.h"

namespace x::ref::runtime::internal::lib::upcqueue {
namespace {

TEST(QueueTest, CloseLetsQueuedItemsOutInOrder) {
  T<int> q;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Put(i).ok());
  q.Close();
  EXPECT_TRUE(q.IsClosed());
  EXPECT_EQ(q.Put(4), ErrQueueIsClosed());
  EXPECT_EQ(*q.Get(nullptr), 1);
  EXPECT_EQ(*q.TryGet(), 2);
  EXPECT_EQ(*q.Get(nullptr), 3);
  base::Result<int> next = q.Get(nullptr);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error(), ErrQueueIsClosed());
  EXPECT_EQ(next.error().ToString(), "queue is closed");
  EXPECT_EQ(q.TryGet().error(), ErrQueueIsClosed());
}

TEST(QueueTest, ShutdownTakesTheItemsAndFailsLaterGets) {
  T<std::string> q;
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(q.Put(s).ok());
  EXPECT_EQ(q.Shutdown(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(q.IsClosed());
  // The semaphore still counts three items that are gone.
  for (int i = 0; i < 4; ++i) {
    // Eight attempts meet three leftover units. The first three take a unit and find no item, the
    // other five are refused by the semaphore, and both paths must give the same error.
    EXPECT_EQ(q.Get(nullptr).error(), ErrQueueIsClosed());
    EXPECT_EQ(q.TryGet().error(), ErrQueueIsClosed());
  }
  EXPECT_EQ(q.Put("d"), ErrQueueIsClosed());
}

TEST(QueueTest, CancelAndEmptyQueue) {
  T<int> q;
  EXPECT_EQ(q.TryGet().error(), sync::ErrTryAgain());
  // An available item beats a cancel that has already fired.
  ASSERT_TRUE(q.Put(7).ok());
  base::Result<int> got = q.Get(base::ClosedSignal());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(q.Get(base::ClosedSignal()).error(), sync::ErrCanceled());
  // The cancelled Get took nothing away from the next item.
  ASSERT_TRUE(q.Put(8).ok());
  EXPECT_EQ(*q.TryGet(), 8);
}

TEST(QueueTest, WaitingGetWakesOnPutAndOnClose) {
  T<int> q;
  base::Task getter = base::Go("getter", [&] {
    // Holds whether the getter runs before or after Put and Close, because a queued item is handed
    // out before the closed error.
    EXPECT_EQ(*q.Get(nullptr), 1);
    EXPECT_EQ(q.Get(nullptr).error(), ErrQueueIsClosed());
  });
  ASSERT_TRUE(q.Put(1).ok());
  q.Close();
  getter.Join();
}

// Producers put while consumers get: each item comes out once, and each
// producer's items come out in the order they went in.
TEST(QueueTest, ConcurrentPutAndGet) {
  constexpr int kProducers = 3, kConsumers = 3, kEach = 500;
  T<int> q;
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<base::Task> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // The init capture binds mine to this consumer's own vector, so no lock is needed; got has its
    // full size already and never reallocates.
    consumers.push_back(base::Go("consumer", [&q, &mine = got[c]] {
      while (true) {
        base::Result<int> v = q.Get(nullptr);
        if (!v.ok()) {
          EXPECT_EQ(v.error(), ErrQueueIsClosed());
          return;
        }
        mine.push_back(*v);
      }
    }));
  }
  std::vector<base::Task> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(base::Go("producer", [&q, p] {
      // The value encodes its producer: p = 1, i = 7 gives 507, and 507 / 500 is 1 again.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Put(p * kEach + i).ok());
    }));
  }
  // Closing before the producers finish would make Put fail; joining consumers before Close would
  // hang, since only an error ends their loop.
  for (base::Task& t : producers) t.Join();
  q.Close();
  for (base::Task& t : consumers) t.Join();

  std::vector<int> count(kProducers * kEach);
  for (const std::vector<int>& mine : got) {
    // Order is checked within one consumer's list only, as separate lists do not show which Get
    // came first. The -1 lies below every value, 0 included.
    std::vector<int> last(kProducers, -1);
    for (int v : mine) {
      ++count[v];
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
  }
  for (int n : count) ASSERT_EQ(n, 1);
}

}  // namespace
}  // namespace x::ref::runtime::internal::lib::upcqueue
