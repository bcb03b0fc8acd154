#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/signal.h"

namespace base {
namespace {

// Bounds a wait that only a broken implementation would not end.
constexpr Duration kHang = 30 * Second;

// Records the order of calls and whether each ran on the timer thread.
class Recorder {
 public:
  std::function<void()> Fn(int id) {
    return [this, id] {
      MutexLock l(&mu_);
      calls_.push_back(id);
      on_timer_thread_ = on_timer_thread_ && internal::OnTimerThread();
    };
  }
  std::vector<int> calls() {
    MutexLock l(&mu_);
    return calls_;
  }
  bool on_timer_thread() {
    MutexLock l(&mu_);
    return on_timer_thread_;
  }

 private:
  Mutex mu_;
  std::vector<int> calls_ GUARDED_BY(mu_);
  bool on_timer_thread_ GUARDED_BY(mu_) = true;
};

TEST(TimerTest, AfterFuncRunsOnTheTimerThreadEvenWhenDue) {
  for (Duration d : {-Second, Duration(), Millisecond}) {
    SignalPtr done = NewSignal();
    std::thread::id caller = std::this_thread::get_id(), runner;
    AfterFunc(d, [done, &runner] {
      runner = std::this_thread::get_id();
      done->Close();
    });
    ASSERT_TRUE(done->WaitFor(kHang)) << d.String();
    EXPECT_NE(runner, caller);
  }
}

TEST(TimerTest, StopPreventsTheCallOnce) {
  std::atomic<bool> ran{false};
  Timer t = AfterFunc(Hour, [&] { ran = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(Timer().Stop());
  EXPECT_FALSE(t.Reset(Millisecond));  // its function was released
  EXPECT_FALSE(ran);
}

// The timer thread sleeps until the earliest deadline it knows: a timer
// armed before that deadline must wake it, one armed after it must still be
// found when it wakes, also when the timer it slept for was stopped.
TEST(TimerTest, TimersArmedWhileTheThreadSleepsFireInDeadlineOrder) {
  // The thread runs, and then sleeps on nothing or on the hour below.
  SignalPtr started = NewSignal();
  AfterFunc(Duration(), [started] { started->Close(); });
  ASSERT_TRUE(started->WaitFor(kHang));
  Recorder r;
  Timer far = AfterFunc(Hour, r.Fn(9));
  std::this_thread::yield();
  Timer stopped = AfterFunc(10 * Millisecond, r.Fn(0));
  EXPECT_TRUE(stopped.Stop());
  AfterFunc(40 * Millisecond, r.Fn(2));
  AfterFunc(20 * Millisecond, r.Fn(1));
  SignalPtr done = NewSignal();
  AfterFunc(60 * Millisecond, [done] { done->Close(); });
  ASSERT_TRUE(done->WaitFor(kHang));
  EXPECT_EQ(r.calls(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(far.Stop());
}

TEST(FakeClockTest, TimersFireInOrderWhenTheClockPassesThem) {
  FakeClock clock;
  Recorder rec;
  Timer t3 = AfterFunc(3 * Second, rec.Fn(3), &clock);
  Timer t1 = AfterFunc(1 * Second, rec.Fn(1), &clock);
  Timer t2 = AfterFunc(2 * Second, rec.Fn(2), &clock);
  EXPECT_EQ(clock.PendingTimers(), 3u);

  clock.Advance(Second - Nanosecond);
  EXPECT_TRUE(rec.calls().empty());
  clock.Advance(Nanosecond);  // exactly the deadline
  EXPECT_EQ(rec.calls(), std::vector<int>({1}));
  EXPECT_FALSE(t1.Stop());  // already fired
  clock.Advance(Hour);
  EXPECT_EQ(rec.calls(), std::vector<int>({1, 2, 3}));
  EXPECT_TRUE(rec.on_timer_thread());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, StopResetAndSet) {
  FakeClock clock(FromUnix(1000, 0));
  Recorder rec;
  Timer a = AfterFunc(Second, rec.Fn(1), &clock);
  Timer b = AfterFunc(Second, rec.Fn(2), &clock);
  EXPECT_TRUE(a.Stop());
  EXPECT_TRUE(b.Reset(5 * Second));  // from now: due at 1005
  clock.Set(FromUnix(1004, 0));
  EXPECT_TRUE(rec.calls().empty());
  clock.Set(FromUnix(0, 0));  // backwards: nothing fires
  EXPECT_EQ(clock.Now(), FromUnix(0, 0));
  clock.Set(FromUnix(1005, 0));
  EXPECT_EQ(rec.calls(), std::vector<int>({2}));
  EXPECT_FALSE(b.Reset(Second));  // fired: the function is gone
}

TEST(FakeClockTest, DueTimerFiresWithoutAdvance) {
  FakeClock clock;
  SignalPtr done = NewSignal();
  AfterFunc(
      Duration(), [done] { done->Close(); }, &clock);
  EXPECT_TRUE(done->WaitFor(kHang));
}

TEST(FakeClockTest, AdvanceFromATimerFunctionDoesNotDeadlock) {
  FakeClock clock;
  Recorder rec;
  AfterFunc(
      Second,
      [&] {
        rec.Fn(1)();
        AfterFunc(Second, rec.Fn(2), &clock);
        clock.Advance(Second);  // on the timer thread: queues the call, returns
      },
      &clock);
  clock.Advance(Second);
  // The nested advance only queued timer 2; a due timer armed now runs
  // after it, so its signal says timer 2 has run.
  SignalPtr done = NewSignal();
  AfterFunc(
      Duration(), [done] { done->Close(); }, &clock);
  ASSERT_TRUE(done->WaitFor(kHang));
  EXPECT_EQ(rec.calls(), std::vector<int>({1, 2}));
}

TEST(FakeClockTest, WaitForTimersLetsATestAdvanceAfterArming) {
  FakeClock clock;
  std::atomic<bool> fired{false};
  std::thread armer([&] {
    AfterFunc(
        Minute, [&] { fired = true; }, &clock);
  });
  clock.WaitForTimers(1);
  clock.Advance(Minute);
  EXPECT_TRUE(fired);
  armer.join();
}

TEST(FakeClockTest, DestroyingTheClockDropsItsTimers) {
  std::atomic<bool> fired{false};
  Timer t;
  {
    FakeClock clock;
    t = AfterFunc(
        Second, [&] { fired = true; }, &clock);
  }
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(Second));
  EXPECT_FALSE(fired);
}

TEST(TimerTest, NewTimerDeliversTheTimeOnItsChannel) {
  FakeClock clock;
  Timer t = NewTimer(Second, &clock);
  EXPECT_FALSE(t.C().TryRecv());
  clock.Advance(Second);
  std::optional<Time> got = t.C().TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, clock.Now());
  EXPECT_FALSE(t.Reset(Second));  // it had fired; a channel timer re-arms anyway
  clock.Advance(Second);
  EXPECT_TRUE(t.C().TryRecv());
  EXPECT_TRUE(AfterFunc(Hour, [] {}).C().IsNil());

  // A real one.
  Timer r = NewTimer(Millisecond);
  std::optional<Time> at;
  Select().Recv(r.C(), [&](std::optional<Time> v) { at = v; }).After(kHang).Run();
  EXPECT_TRUE(at);
}

// A select's time-out on the real clock, also when named as SystemClock(),
// is its own deadline: it holds while a timer function blocks the timer
// thread.
TEST(TimerTest, RealSelectTimeOutNeedsNoTimerThread) {
  for (Clock* clock : {static_cast<Clock*>(nullptr), SystemClock()}) {
    SCOPED_TRACE(clock ? "SystemClock()" : "null clock");
    SignalPtr entered = NewSignal();
    SignalPtr unblock = NewSignal();
    AfterFunc(Duration(), [entered, unblock] {
      entered->Close();
      unblock->Wait();
    });
    ASSERT_TRUE(entered->WaitFor(kHang));
    SignalPtr done = NewSignal();
    std::thread t([done, clock] {
      Select().After(Millisecond, nullptr, clock).Run();
      done->Close();
    });
    EXPECT_TRUE(done->WaitFor(10 * Second));
    unblock->Close();  // lets a select that needs the timer thread end
    t.join();
  }
}

TEST(TickerTest, FakeClockTicksDropWhatASlowReaderMisses) {
  FakeClock clock;
  Ticker tk(Second, &clock);
  clock.Advance(Second);
  std::optional<Time> tick = tk.C().TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, clock.Now());
  // Five periods pass unread: one tick waits, the others are dropped.
  clock.Advance(5 * Second);
  EXPECT_EQ(tk.C().Len(), 1u);
  EXPECT_TRUE(tk.C().TryRecv());
  EXPECT_FALSE(tk.C().TryRecv());
  // The phase is kept: the next tick is at the next whole period.
  clock.Advance(Second - Nanosecond);
  EXPECT_FALSE(tk.C().TryRecv());
  clock.Advance(Nanosecond);
  EXPECT_TRUE(tk.C().TryRecv());
  tk.Reset(10 * Second);
  clock.Advance(9 * Second);
  EXPECT_FALSE(tk.C().TryRecv());
  clock.Advance(Second);
  EXPECT_TRUE(tk.C().TryRecv());
  tk.Stop();
  clock.Advance(Hour);
  EXPECT_FALSE(tk.C().TryRecv());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TickerTest, RealTickerTicks) {
  Ticker tk(Millisecond);
  for (int i = 0; i < 3; ++i) {
    bool ticked = false;
    Select()
        .Recv(tk.C(), [&](std::optional<Time> t) { ticked = t.has_value(); })
        .After(kHang)
        .Run();
    ASSERT_TRUE(ticked);
  }
}

TEST(TickerTest, DestructionStops) {
  FakeClock clock;
  { Ticker tk(Second, &clock); }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TickerDeathTest, NonPositivePeriod) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Ticker tk(-Second), "non-positive period");
}

}  // namespace
}  // namespace base
