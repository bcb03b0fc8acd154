// The three series every counter and tracker keeps.
#ifndef X_REF_LIB_STATS_COUNTER_SERIES_SET_H_
#define X_REF_LIB_STATS_COUNTER_SERIES_SET_H_

#include <array>

#include "base/time.h"
#include "x/ref/lib/stats/counter/timeseries.h"

namespace x::ref::lib::stats::counter::internal {

// The hour in 1-minute slots, ten minutes in 10-second slots and the minute
// in 1-second slots: 61 slots each.
inline std::array<TimeSeries, 3> MakeSeriesSet(base::Time start) {
  return {TimeSeries(base::Hour, base::Minute, start),
          TimeSeries(10 * base::Minute, 10 * base::Second, start),
          TimeSeries(base::Minute, base::Second, start)};
}

}  // namespace x::ref::lib::stats::counter::internal

#endif  // X_REF_LIB_STATS_COUNTER_SERIES_SET_H_
