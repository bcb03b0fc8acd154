// The clock of every counter, tracker and time series of this module. It is
// the system wall clock unless replaced, so tests can drive the windows of
// the counters with a FakeClock.
#ifndef X_REF_LIB_STATS_COUNTER_CLOCK_H_
#define X_REF_LIB_STATS_COUNTER_CLOCK_H_

#include <cstdint>

#include "base/clock.h"
#include "base/time.h"

namespace x::ref::lib::stats::counter {

// The current time as the counters see it.
base::Time TimeNow();

// Replaces the clock (null restores the system wall clock) and returns the
// previous one (null for the system clock). The caller keeps the clock alive
// for as long as it is installed; replacing it while counters are in use
// moves their series as if time had jumped.
base::Clock* SetClock(base::Clock* clock);

namespace internal {

// Ticks: nanoseconds on a count that only goes forward, for the paths that
// run on every update. With the system clock it is the monotonic clock (the
// coarse one was cheaper, but it lags by more than its stated resolution on a
// busy virtual machine, which made a last update read as earlier than it was);
// with a replaced clock it is that clock's time since 1970, so tests move the
// ticks exactly as they move the time. A time outside the 64-bit range of
// nanoseconds gives kNoTick.
inline constexpr int64_t kNoTick = INT64_MAX;

// The current tick; *replaced tells which count it is on.
int64_t NowTick(bool* replaced);

// The current time and tick, read together: the tick is read first, so the
// time is never earlier than the tick says.
struct Stamp {
  base::Time now;
  int64_t tick = kNoTick;
  bool replaced = false;
};
Stamp NowStamp();

// The time of a tick on the given count, never earlier than the time at
// which it was read (nor later than now).
base::Time TimeOfTick(int64_t tick, bool replaced);

}  // namespace internal

}  // namespace x::ref::lib::stats::counter

#endif  // X_REF_LIB_STATS_COUNTER_CLOCK_H_
