// Timers. Every timer of the process is served by one timer thread, started
// on first use and never stopped; timer functions run on it, one after
// another, never on the caller's thread (also for durations <= 0, which
// fire at once). Keep them short: a slow one delays every other timer. A
// wait that must end on time whatever timer functions do (or that may itself
// run in one) takes a deadline of its own, such as Select's After on the real
// clock or Signal::WaitFor, rather than a timer.
//
//   base::Timer t = base::AfterFunc(5 * base::Second, [s] { s->Close(); });
//   ...
//   if (t.Stop()) { /* the function will not run */ }
//
// Timers take an optional Clock: null or any clock other than a FakeClock
// means real time; timers on a FakeClock fire when the test moves it (see
// clock.h).
#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include <cstddef>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/clock.h"
#include "base/time.h"

namespace base {

namespace internal {
struct TimerState;
}

// A handle to a one-shot timer; copies refer to the same timer. The
// default-constructed Timer has no timer (Stop returns false).
class Timer {
 public:
  Timer() = default;

  // Prevents the timer from firing. True when it was pending (so its
  // function will not run); false when it had fired or was stopped. It does
  // not wait for a function that is already running.
  bool Stop() const;

  // Re-arms the timer to fire d from now; true when it was pending. A
  // NewTimer timer can always be re-armed. An AfterFunc timer releases its
  // function once it has fired or been stopped (so that what the function
  // holds is not kept alive by the handle): then Reset returns false and
  // does nothing.
  bool Reset(Duration d) const;

  // The channel a NewTimer timer delivers its time on (capacity 1); the nil
  // channel for AfterFunc timers.
  const Chan<Time>& C() const { return c_; }

 private:
  friend Timer AfterFunc(Duration, std::function<void()>, Clock*);
  friend Timer NewTimer(Duration, Clock*);
  std::shared_ptr<internal::TimerState> s_;
  Chan<Time> c_ = Chan<Time>::Nil();
};

// Calls fn on the timer thread once d has passed.
Timer AfterFunc(Duration d, std::function<void()> fn, Clock* clock = nullptr);

// A timer that sends the clock's time on C() once d has passed.
Timer NewTimer(Duration d, Clock* clock = nullptr);

// A channel that receives the time once d has passed.
inline Chan<Time> After(Duration d, Clock* clock = nullptr) { return NewTimer(d, clock).C(); }

// Sends the clock's time on C() every period. C() has capacity 1: ticks a
// slow reader misses are dropped, and after a stall the ticker keeps its
// phase rather than firing the missed ticks. Destroying the Ticker stops it.
class Ticker {
 public:
  // period must be positive: a non-positive period is a programming error
  // (callers check durations that come from outside).
  explicit Ticker(Duration period, Clock* clock = nullptr);
  ~Ticker();
  Ticker(Ticker&&) = default;
  Ticker& operator=(Ticker&&);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<Time>& C() const { return c_; }
  // Stops the ticks. One already on its way may still arrive.
  void Stop();
  // Changes the period; the next tick comes one new period from now.
  void Reset(Duration period);

 private:
  std::shared_ptr<internal::TimerState> s_;
  Chan<Time> c_;
};

namespace internal {

// True on the timer thread.
bool OnTimerThread();

// Hooks for FakeClock.
void FireFakeTimers(FakeClock* clock, Time now);
size_t PendingFakeTimers(const FakeClock* clock);
void WaitForFakeTimers(const FakeClock* clock, size_t n);
void RegisterFakeClock(FakeClock* clock);
void ForgetFakeClock(FakeClock* clock);

}  // namespace internal

}  // namespace base

#endif  // BASE_TIMER_H_
