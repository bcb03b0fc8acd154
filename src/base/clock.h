// An injectable clock. Code that reads the time or schedules timers takes a
// base::Clock* (null meaning the system clock), so that tests can drive time
// with a FakeClock.
#ifndef BASE_CLOCK_H_
#define BASE_CLOCK_H_

#include <cstddef>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
};

// The system wall clock (base::Now()). Immortal.
Clock* SystemClock();

// A clock that a change of the system time does not move: the wall time of
// its first use, advanced by the steady clock since. For intervals and
// hold-outs that a step of the system time must neither stretch nor cut.
// Immortal; timers on it run in real time.
Clock* MonotonicClock();

// A clock that moves only when told. Timers scheduled on it (AfterFunc,
// NewTimer, Ticker with this clock) fire when Set or Advance moves the clock
// to or past their time: their functions run on the timer thread, in the
// order of their times, and Set/Advance return only after they have run (so
// a test that advances past a deadline sees its effects at once). Called
// from a timer function itself, Set/Advance do not wait. A ticker that falls
// several periods behind fires once and drops the missed ticks.
//
// Destroying the clock stops the timers still pending on it.
class FakeClock : public Clock {
 public:
  // Starts at 2000-01-01 00:00:00 UTC unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() override EXCLUDES(mu_);
  // Moves the clock to t (also backwards; then nothing fires).
  void Set(Time t) EXCLUDES(mu_);
  void Advance(Duration d) EXCLUDES(mu_);

  // The number of timers pending on this clock.
  size_t PendingTimers() const;
  // Blocks until at least n timers are pending on this clock: lets a test
  // wait until the code under test has armed its timer before advancing.
  void WaitForTimers(size_t n) const;

 private:
  Mutex mu_;
  Time now_ GUARDED_BY(mu_);
};

}  // namespace base

#endif  // BASE_CLOCK_H_
