/*
 * Supplies the two real clocks and the hand-driven FakeClock. The real ones are made on first use
 * and never deleted, so their pointers stay valid during exit. FakeClock guards only its time with
 * mu_; the internal timer functions keep its timers, and Set and Advance call them after storing
 * the new time.
 */
#include "base/clock.h"

#include <chrono>

#include "base/timer.h"

namespace base {
namespace {

class SystemClockImpl : public Clock {
 public:
  Time Now() override { return base::Now(); }
};

class MonotonicClockImpl : public Clock {
 public:
  Time Now() override {
    return start_.Add(Duration::FromChrono(std::chrono::steady_clock::now() - steadyStart_));
  }

 private:
  const Time start_ = base::Now();
  const std::chrono::steady_clock::time_point steadyStart_ = std::chrono::steady_clock::now();
};

}  // namespace

Clock* SystemClock() {
  static Clock* const clock = new SystemClockImpl;
  return clock;
}

Clock* MonotonicClock() {
  static Clock* const clock = new MonotonicClockImpl;
  return clock;
}

FakeClock::FakeClock() : FakeClock(FromUnix(946684800, 0)) {}

FakeClock::FakeClock(Time start) : now_(start) { internal::RegisterFakeClock(this); }

FakeClock::~FakeClock() { internal::ForgetFakeClock(this); }

Time FakeClock::Now() {
  MutexLock l(&mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  {
    MutexLock l(&mu_);
    now_ = t;
  }
  // Without our lock: timers lock their service first, then the clock.
  internal::FireFakeTimers(this, t);
}

// The new time is copied under the lock, so timers fire for the time this call set even if another
// thread moves the clock meanwhile.
void FakeClock::Advance(Duration d) {
  Time t;
  {
    MutexLock l(&mu_);
    now_ = now_.Add(d);
    t = now_;
  }
  internal::FireFakeTimers(this, t);
}

size_t FakeClock::PendingTimers() const { return internal::PendingFakeTimers(this); }

void FakeClock::WaitForTimers(size_t n) const { internal::WaitForFakeTimers(this, n); }

}  // namespace base
