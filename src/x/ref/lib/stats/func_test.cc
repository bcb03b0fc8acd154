#include "x/ref/lib/stats/func.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/signal.h"
#include "base/timer.h"
#include "x/ref/lib/stats/stats.h"

namespace x::ref::lib::stats {
namespace {

// The 100 ms waits run on a fake clock that only the test moves, so no
// outcome depends on how fast the machine is.
class FuncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  void SetUp() override { previous_ = SetClock(&clock_); }
  void TearDown() override { SetClock(previous_); }

  base::FakeClock clock_{base::Date(2024, 3, 1, 12, 0, 0, 0)};
  base::Clock* previous_ = nullptr;
};

TEST_F(FuncTest, FreshValue) {
  auto i = NewIntegerFunc("st_func/i", [] { return int64_t{42}; });
  auto s = NewStringFunc("st_func/s", [] { return std::string("hello"); });
  EXPECT_EQ(*Value("st_func/i"), StatsValue(int64_t{42}));
  EXPECT_EQ(s->Value(), StatsValue("hello"));
  // Always updated now.
  EXPECT_EQ(i->LastUpdate(), clock_.Now());
  clock_.Advance(base::Hour);
  EXPECT_EQ(i->LastUpdate(), clock_.Now());
  EXPECT_EQ(Delete("st_func"), base::Error());
}

TEST_F(FuncTest, ReadersShareOneCall) {
  base::SignalPtr release = base::NewSignal();
  std::atomic<int> calls{0};
  auto f = NewIntegerFunc("st_func_share", [&] {
    calls++;
    release->Wait();
    return int64_t{7};
  });
  std::optional<StatsValue> a, b;
  std::thread ta([&] { a = f->Value(); });
  std::thread tb([&] { b = f->Value(); });
  // Both readers have queued for the running call once both armed a timer.
  clock_.WaitForTimers(2);
  release->Close();
  ta.join();
  tb.join();
  EXPECT_EQ(a, StatsValue(int64_t{7}));
  EXPECT_EQ(b, StatsValue(int64_t{7}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Delete("st_func_share"), base::Error());
}

TEST_F(FuncTest, SlowFunctionGivesThePreviousValue) {
  base::SignalPtr first = base::NewSignal();
  base::SignalPtr third = base::NewSignal();
  std::atomic<int> calls{0};
  auto f = NewIntegerFunc("st_func_slow", [&] {
    const int n = ++calls;
    if (n == 1) first->Wait();
    if (n == 3) third->Wait();
    return int64_t{n};
  });

  // The first call is slow: after 100 ms the reader gets nothing, since no
  // call has completed yet.
  std::optional<StatsValue> v;
  std::thread reader([&] { v = f->Value(); });
  clock_.WaitForTimers(1);
  clock_.Advance(internal::kFuncWait);
  reader.join();
  EXPECT_EQ(v, StatsValue());

  // Its late result serves the readers after it.
  first->Close();
  internal::WaitForFetchForTest(f);
  EXPECT_EQ(f->Value(), StatsValue(int64_t{2}));  // a fast second call

  // A slow third call: the reader gets the second call's result.
  std::thread reader3([&] { v = f->Value(); });
  clock_.WaitForTimers(1);
  clock_.Advance(internal::kFuncWait);
  reader3.join();
  EXPECT_EQ(v, StatsValue(int64_t{2}));
  third->Close();
  internal::WaitForFetchForTest(f);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(Delete("st_func_slow"), base::Error());
}

// On the real clock a read ends 100 ms after it starts even when the timer
// thread cannot serve it: the reader is a timer function itself, or another
// timer function blocks that thread. The function answers only after the
// test has seen the read end (or given up after many seconds), so a fresh
// result would mean that the read waited for it.
TEST(FuncDeadlineTest, HoldsWhileTheTimerThreadIsBusy) {
  base::Clock* previous = SetClock(nullptr);
  for (bool reader_is_timer_function : {true, false}) {
    SCOPED_TRACE(reader_is_timer_function ? "reader on the timer thread" : "timer thread blocked");
    base::SignalPtr release = base::NewSignal();
    base::SignalPtr unblock = base::NewSignal();
    base::SignalPtr read_done = base::NewSignal();
    auto f = NewIntegerFunc("st_func_deadline", [release] {
      release->Wait();
      return int64_t{7};
    });
    std::optional<StatsValue> got;
    auto read = [f, &got, read_done] {
      got = f->Value();
      read_done->Close();
    };
    std::thread reader;
    if (reader_is_timer_function) {
      base::AfterFunc(base::Duration(), read);
    } else {
      base::AfterFunc(base::Duration(), [unblock] { unblock->Wait(); });
      reader = std::thread(read);
    }
    const bool ended = read_done->WaitFor(20 * base::Second);
    release->Close();
    unblock->Close();
    read_done->Wait();
    if (reader.joinable()) reader.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, StatsValue());  // no call had completed yet
    internal::WaitForFetchForTest(f);
    EXPECT_EQ(Delete("st_func_deadline"), base::Error());
  }
  SetClock(previous);
}

}  // namespace
}  // namespace x::ref::lib::stats
