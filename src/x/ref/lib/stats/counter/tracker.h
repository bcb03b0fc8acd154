// A tracker of the smallest and largest values pushed into it, since its
// creation and over the last hour, ten minutes and minute.
//
// The empty markers are the extreme 64-bit values: Min() is INT64_MAX and
// Max() INT64_MIN until a value is pushed (or a window holds none). Safe for
// use from any number of threads, with one lock of its own.
#ifndef X_REF_LIB_STATS_COUNTER_TRACKER_H_
#define X_REF_LIB_STATS_COUNTER_TRACKER_H_

#include <array>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/lib/stats/counter/timeseries.h"

namespace x::ref::lib::stats::counter {

class Tracker {
 public:
  Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records a value and stamps the time.
  void Push(int64_t value) EXCLUDES(mu_);

  // The smallest / largest value since creation or reset.
  int64_t Min() const EXCLUDES(mu_);
  int64_t Max() const EXCLUDES(mu_);

  // The smallest / largest value pushed within the last hour, ten minutes,
  // minute.
  int64_t Min1h() EXCLUDES(mu_) { return MinOf(0); }
  int64_t Min10m() EXCLUDES(mu_) { return MinOf(1); }
  int64_t Min1m() EXCLUDES(mu_) { return MinOf(2); }
  int64_t Max1h() EXCLUDES(mu_) { return MaxOf(0); }
  int64_t Max10m() EXCLUDES(mu_) { return MaxOf(1); }
  int64_t Max1m() EXCLUDES(mu_) { return MaxOf(2); }

  // The time of the last Push; the zero time when there was none.
  base::Time LastUpdate() const EXCLUDES(mu_);

  // Restarts the history now with the empty markers; LastUpdate is kept.
  void Reset() EXCLUDES(mu_);

 private:
  explicit Tracker(base::Time start);
  void InitLocked() REQUIRES(mu_);
  base::Time AdvanceLocked() REQUIRES(mu_);
  int64_t MinOf(int series) EXCLUDES(mu_);
  int64_t MaxOf(int series) EXCLUDES(mu_);

  mutable base::SharedMutex mu_;
  int64_t min_ GUARDED_BY(mu_);
  int64_t max_ GUARDED_BY(mu_);
  // Each slot holds the smallest / largest value pushed during its time.
  std::array<internal::TimeSeries, 3> min_ts_ GUARDED_BY(mu_);
  std::array<internal::TimeSeries, 3> max_ts_ GUARDED_BY(mu_);
  base::Time last_update_ GUARDED_BY(mu_);
};

// A new tracker.
std::shared_ptr<Tracker> NewTracker();

}  // namespace x::ref::lib::stats::counter

#endif  // X_REF_LIB_STATS_COUNTER_TRACKER_H_
