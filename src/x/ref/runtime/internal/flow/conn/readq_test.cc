#include "x/ref/runtime/internal/flow/conn/readq.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

namespace context = ::y42::context;

Payload B(std::string s) { return Payload(std::move(s)); }

class recordingReleaser : public releaser {
 public:
  void release(const context::Ptr&, uint64_t id, uint64_t n) override {
    base::MutexLock l(&mu);
    reports.push_back({id, n});
  }
  base::Mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> reports GUARDED_BY(mu);
};

class ReadqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    std::tie(ctx, cancel) = context::RootContext();
  }
  void TearDown() override { cancel(); }
  context::Ptr ctx;
  context::CancelFunc cancel;
};

TEST_F(ReadqTest, EmptyPutsChangeNothing) {
  readq q(3, nullptr);
  EXPECT_TRUE(q.put(ctx, {}).ok());
  EXPECT_TRUE(q.put(ctx, {B(""), B("")}).ok());
  EXPECT_EQ(q.sizeForTest(), 0);
  // Nothing woke: a reader with an ended context gets end of stream.
  auto [c, stop] = context::WithCancel(ctx);
  stop();
  EXPECT_EQ(q.read(c, std::span<char>()).second, base::EndOfStream());
}

TEST_F(ReadqTest, CreditLimitIsExact) {
  readq q(3, nullptr);
  ASSERT_TRUE(q.put(ctx, {B(std::string(1000000, 'a'))}).ok());
  ASSERT_TRUE(q.put(ctx, {B(std::string(48576, 'b'))}).ok());
  EXPECT_EQ(q.sizeForTest(), 1048576);
  base::Error err = q.put(ctx, {B("c")});
  EXPECT_EQ(y42::yerror::IDOf(err), ErrCounterOverflow.ID);
  EXPECT_EQ(q.sizeForTest(), 1048576);
}

TEST_F(ReadqTest, TinyMessagesCountTheirOverhead) {
  struct Case {
    size_t part;     // bytes per put
    size_t accepts;  // puts taken before the first overflow
  };
  const Case cases[] = {
      // About 16,000 one-byte messages hold 2 MiB: they used to be taken up to a
      // million of them, each holding a hundred bytes or more.
      {1, kMaxQueuedCost / (1 + kQueuedMessageOverhead)},
      {128, kMaxQueuedCost / (128 + kQueuedMessageOverhead)},
      // Larger messages meet the credit first.
      {1024, kDefaultBufferSize / 1024},
  };
  for (const Case& c : cases) {
    readq q(3, nullptr);
    const std::string part(c.part, 'p');
    size_t n = 0;
    base::Error err;
    while (!(err = q.put(ctx, {B(part)}))) ++n;
    EXPECT_EQ(y42::yerror::IDOf(err), ErrCounterOverflow.ID) << c.part;
    EXPECT_EQ(n, c.accepts) << c.part;
  }
}

TEST_F(ReadqTest, ReadNeverSpansBuffersAndReportsConsumption) {
  recordingReleaser r;
  readq q(7, &r);
  ASSERT_TRUE(q.put(ctx, {B(std::string(25, 'x')), B("yz")}).ok());
  char buf[10];
  std::vector<size_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(q.read(ctx, buf).first);
  EXPECT_EQ(got, (std::vector<size_t>{10, 10, 5, 2}));
  EXPECT_EQ(std::string(buf, 2), "yz");
  base::MutexLock l(&r.mu);
  EXPECT_EQ(r.reports,
            (std::vector<std::pair<uint64_t, uint64_t>>{{7, 10}, {7, 10}, {7, 5}, {7, 2}}));
}

TEST_F(ReadqTest, RingGrowsKeepingOrderAcrossWrap) {
  readq q(3, nullptr);
  // Move the ring's start so that the growth copies a wrapped ring.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(q.put(ctx, {B("-")}).ok());
    ASSERT_TRUE(q.get(ctx).ok());
  }
  std::vector<Payload> parts;
  for (int i = 0; i < 10; ++i) parts.push_back(B(std::string(1, static_cast<char>('a' + i))));
  ASSERT_TRUE(q.put(ctx, parts).ok());
  EXPECT_EQ(q.capacityForTest(), 20u);
  std::string order;
  for (int i = 0; i < 10; ++i) order += q.get(ctx).value().ToString();
  EXPECT_EQ(order, "abcdefghij");
}

TEST_F(ReadqTest, CloseDrainsThenEndsAndDropsLaterPuts) {
  recordingReleaser r;
  readq q(5, &r);
  ASSERT_TRUE(q.put(ctx, {B("one"), B("two")}).ok());
  EXPECT_TRUE(q.close(ctx));
  EXPECT_FALSE(q.close(ctx));
  EXPECT_TRUE(q.put(ctx, {B("late")}).ok());
  EXPECT_EQ(q.get(ctx).value(), "one");
  EXPECT_EQ(q.get(ctx).value(), "two");
  base::Result<Payload> end = q.get(ctx);
  EXPECT_EQ(end.error(), base::EndOfStream());
  base::MutexLock l(&r.mu);
  EXPECT_EQ(r.reports.back(), (std::pair<uint64_t, uint64_t>{5, 0}));
}

TEST_F(ReadqTest, EndedContextStillReceivesQueuedData) {
  readq q(3, nullptr);
  ASSERT_TRUE(q.put(ctx, {B("data")}).ok());
  auto [c, stop] = context::WithCancel(ctx);
  stop();
  EXPECT_EQ(q.get(c).value(), "data");
  EXPECT_EQ(q.get(c).error(), base::EndOfStream());
  // What comes later stays queued for a live reader.
  ASSERT_TRUE(q.put(ctx, {B("later")}).ok());
  EXPECT_EQ(q.get(ctx).value(), "later");
}

TEST_F(ReadqTest, WaitingReaderWakesOnPutAndOnClose) {
  readq q(3, nullptr);
  std::string got;
  base::Error end;
  base::Task t = base::Go("reader", [&] {
    got = q.get(ctx).value().ToString();
    end = q.get(ctx).error();
  });
  ASSERT_TRUE(q.put(ctx, {B("hello")}).ok());
  q.close(ctx);
  t.Join();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(end, base::EndOfStream());
}

// A waiting reader ends on each event that can end its wait, whether the
// event finds it still looking for data or asleep, and a wake-up left over
// from an earlier wait never ends a later one early.
TEST_F(ReadqTest, WaitingReaderEndsOnEachEventAndOnlyOnIt) {
  struct Case {
    const char* name;
    // Ends the reader's wait; returns what the reader should get.
    std::function<std::string(readq&, const context::CancelFunc&)> event;
  };
  const Case cases[] = {
      {"put",
       [&](readq& q, const context::CancelFunc&) {
         EXPECT_TRUE(q.put(ctx, {B("late")}).ok());
         return std::string("late");
       }},
      {"close",
       [&](readq& q, const context::CancelFunc&) {
         q.close(ctx);
         return std::string("end");
       }},
      {"context ends",
       [](readq&, const context::CancelFunc& stop) {
         stop();
         return std::string("end");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    readq q(3, nullptr);
    context::Ptr rctx;
    context::CancelFunc stop;
    std::tie(rctx, stop) = context::WithCancel(ctx);
    // Earlier rounds leave wake-ups behind: one taken while the reader
    // waited, and one for data read without waiting.
    for (int round = 0; round < 2; ++round) {
      base::Chan<std::string> got(1);
      base::Task t = base::Go("reader", [&] {
        base::Result<Payload> p = q.get(rctx);
        got.Send(p.ok() ? p->ToString() : "error");
      });
      ASSERT_TRUE(q.put(ctx, {B("early")}).ok());
      EXPECT_EQ(got.Recv(), "early");
      t.Join();
    }
    ASSERT_TRUE(q.put(ctx, {B("x")}).ok());
    ASSERT_EQ(q.get(rctx).value(), "x");
    std::string result;
    base::Task t = base::Go("reader", [&] {
      base::Result<Payload> p = q.get(rctx);
      result = p.ok()
                   ? p->ToString()
                   : (p.error() == base::EndOfStream() ? std::string("end") : p.error().ToString());
    });
    const std::string want = c.event(q, stop);
    t.Join();
    EXPECT_EQ(result, want);
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
