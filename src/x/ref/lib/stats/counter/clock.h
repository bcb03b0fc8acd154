// The clock of every counter, tracker and time series of this module. It is
// the system wall clock unless replaced, so tests can drive the windows of
// the counters with a FakeClock.
#ifndef X_REF_LIB_STATS_COUNTER_CLOCK_H_
#define X_REF_LIB_STATS_COUNTER_CLOCK_H_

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

}  // namespace x::ref::lib::stats::counter

#endif  // X_REF_LIB_STATS_COUNTER_CLOCK_H_
