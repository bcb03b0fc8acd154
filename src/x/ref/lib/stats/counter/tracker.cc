/*
 * Keeps an all-time minimum and maximum next to two sets of three series, one for minima and one
 * for maxima. Push brings all six series up to the present and then folds the value into their
 * head slots. The windowed reads also advance the series, so they take the writer lock, while the
 * all-time reads change nothing and share the reader lock.
 */
#include "x/ref/lib/stats/counter/tracker.h"

#include <limits>

#include "x/ref/lib/stats/counter/clock.h"
#include "x/ref/lib/stats/counter/series_set.h"

namespace x::ref::lib::stats::counter {
namespace {

constexpr int64_t kNoMin = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoMax = std::numeric_limits<int64_t>::min();

}  // namespace

Tracker::Tracker() : Tracker(TimeNow()) {}

Tracker::Tracker(base::Time start)
    : min_ts_(internal::MakeSeriesSet(start)), max_ts_(internal::MakeSeriesSet(start)) {
  // InitLocked requires mu_, even though no other thread can reach the object yet.
  base::WriterLock l(mu_);
  InitLocked();
}

void Tracker::InitLocked() {
  min_ = kNoMin;
  max_ = kNoMax;
  // A new or reset series holds 0 in its head, which would pass for a pushed value. The other
  // slots get their marker from AdvanceLocked before they are read.
  for (internal::TimeSeries& ts : min_ts_) ts.set_head_value(kNoMin);
  for (internal::TimeSeries& ts : max_ts_) ts.set_head_value(kNoMax);
}

base::Time Tracker::AdvanceLocked() {
  const base::Time now = TimeNow();
  for (internal::TimeSeries& ts : min_ts_) ts.AdvanceTo(now, kNoMin);
  for (internal::TimeSeries& ts : max_ts_) ts.AdvanceTo(now, kNoMax);
  return now;
}

void Tracker::Push(int64_t value) {
  base::WriterLock l(mu_);
  // Advancing comes first so that the value lands in the slot of the current time and not in one
  // that has ended.
  last_update_ = AdvanceLocked();
  if (min_ > value) min_ = value;
  if (max_ < value) max_ = value;
  for (internal::TimeSeries& ts : min_ts_) {
    if (ts.head_value() > value) ts.set_head_value(value);
  }
  for (internal::TimeSeries& ts : max_ts_) {
    if (ts.head_value() < value) ts.set_head_value(value);
  }
}

int64_t Tracker::Min() const {
  base::ReaderLock l(mu_);
  return min_;
}

int64_t Tracker::Max() const {
  base::ReaderLock l(mu_);
  return max_;
}

int64_t Tracker::MinOf(int series) {
  base::WriterLock l(mu_);
  AdvanceLocked();
  return min_ts_[series].Min();
}

int64_t Tracker::MaxOf(int series) {
  base::WriterLock l(mu_);
  AdvanceLocked();
  return max_ts_[series].Max();
}

base::Time Tracker::LastUpdate() const {
  base::ReaderLock l(mu_);
  return last_update_;
}

void Tracker::Reset() {
  base::WriterLock l(mu_);
  const base::Time now = TimeNow();
  for (internal::TimeSeries& ts : min_ts_) ts.Reset(now);
  for (internal::TimeSeries& ts : max_ts_) ts.Reset(now);
  // Has to follow the series resets, which set the head slots to 0.
  InitLocked();
}

std::shared_ptr<Tracker> NewTracker() { return std::make_shared<Tracker>(); }

}  // namespace x::ref::lib::stats::counter
