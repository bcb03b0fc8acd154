/*
 * Implements the ring of time slots, which moves only when AdvanceTo is called. AdvanceTo rounds
 * the time down with TruncateTime, turns the gap since time_ into steps and writes the fill into
 * each slot it enters. The readers work from head_, step_count_ and slots_ as they stand and never
 * look at a clock, so a caller has to advance the series before it reads or changes the head
 * value.
 */
#include "x/ref/lib/stats/counter/timeseries.h"

#include <algorithm>
#include <limits>

namespace x::ref::lib::stats::counter::internal {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Subtracts as unsigned so that overflow wraps instead of being undefined: INT64_MIN minus 1 gives
// INT64_MAX.
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

base::Time TruncateTime(base::Time t, base::Duration d) {
  const int64_t dn = d.Nanoseconds();
  if (dn <= 0) return t;
  // Whole seconds (the resolutions of every series) and divisors of a
  // second need no 128-bit arithmetic: this runs on every counter update.
  const int64_t sec = t.SecondsSinceZero();
  if (dn % kNanosPerSecond == 0) {
    const int64_t ds = dn / kNanosPerSecond;
    // The remainder takes the sign of sec, so a time before the zero instant needs the correction
    // to round down: -5 with ds 60 gives r = 55 and the result -60.
    int64_t r = sec % ds;
    if (r < 0) r += ds;
    return base::FromSecondsSinceZero(sec - r, 0);
  }
  if (kNanosPerSecond % dn == 0) {
    return base::FromSecondsSinceZero(sec, t.Nanosecond() - t.Nanosecond() % dn);
  }
  // Nanoseconds in 64 bits span only about 292 years, too few for a count from the zero instant.
  const __int128 total =
      static_cast<__int128>(t.SecondsSinceZero()) * kNanosPerSecond + t.Nanosecond();
  __int128 r = total % dn;
  if (r < 0) r += dn;
  return t.Add(base::Duration::FromNanoseconds(-static_cast<int64_t>(r)));
}

TimeSeries::TimeSeries(base::Duration period, base::Duration resolution, base::Time start)
    : size_(static_cast<int>(period / resolution) + 1),
      resolution_(resolution),
      time_(start),
      slots_(static_cast<size_t>(size_), 0) {}

void TimeSeries::AdvanceTo(base::Time t, int64_t fill) {
  // Within the current, aligned slot nothing changes: the common case of a
  // busy counter, answered without arithmetic on times.
  if (aligned_ && !t.Before(time_) && t.Before(slot_end_)) return;
  const base::Time target = TruncateTime(t, resolution_);
  // Also taken on the first advance after an unaligned start: from 12:00:00.3, a call at
  // 12:00:00.9 with 1-second slots has the target 12:00:00. The slots and step_count_ stay as they
  // are.
  if (!target.After(time_)) {
    SetTime(target);
    return;
  }
  int64_t steps = target.Sub(time_) / resolution_;
  // Counts the whole gap, before the clamp below, and stops at the maximum instead of overflowing.
  step_count_ = step_count_ > std::numeric_limits<int64_t>::max() - steps
                    ? std::numeric_limits<int64_t>::max()
                    : step_count_ + steps;
  // After size_ steps every slot holds the fill, so a gap of 7200 steps in a ring of 61 needs only
  // 61 writes.
  steps = std::min<int64_t>(steps, size_);
  for (int64_t i = 0; i < steps; i++) {
    head_ = (head_ + 1) % size_;
    slots_[head_] = fill;
  }
  SetTime(target);
}

void TimeSeries::SetTime(base::Time aligned) {
  time_ = aligned;
  slot_end_ = aligned.Add(resolution_);
  aligned_ = true;
}

void TimeSeries::Reset(base::Time t) {
  head_ = 0;
  time_ = t;
  // Makes the next AdvanceTo skip its shortcut, since slot_end_ still belongs to the time before
  // the reset.
  aligned_ = false;
  step_count_ = 1;
  std::fill(slots_.begin(), slots_.end(), 0);
}

int64_t TimeSeries::TailValue() const {
  if (step_count_ < size_) return 0;
  // In a full ring the slot after the head is the one written longest ago.
  return slots_[(head_ + 1) % size_];
}

base::Time TimeSeries::TailTime() const {
  // The head counts as filled, so 31 filled 1-second slots put the tail 30 seconds back, and a
  // full ring of 61 spans 60.
  const int64_t filled = std::min<int64_t>(step_count_, size_);
  return time_.Add(-(resolution_ * (filled - 1)));
}

int64_t TimeSeries::Delta() const { return WrapSub(head_value(), TailValue()); }

double TimeSeries::Rate() const {
  const int64_t d = HeadTime().Sub(TailTime()).Nanoseconds();
  if (d == 0) return 0;
  const double seconds =
      static_cast<double>(d / kNanosPerSecond) + static_cast<double>(d % kNanosPerSecond) * 1e-9;
  return static_cast<double>(Delta()) / seconds;
}

// Until the ring is full, the slots past head_ were never entered and still hold 0, which Min and
// Max would take for a real value.
int TimeSeries::WindowEnd() const { return step_count_ >= size_ ? size_ : head_ + 1; }

int64_t TimeSeries::Min() const {
  int64_t m = std::numeric_limits<int64_t>::max();
  // Leaves size_ - 1 slots, exactly one period. In a ring not yet full this index lies outside the
  // scanned range and excludes nothing.
  const int oldest = (head_ + 1) % size_;
  for (int i = 0, end = WindowEnd(); i < end; i++) {
    if (i != oldest && slots_[i] < m) m = slots_[i];
  }
  return m;
}

int64_t TimeSeries::Max() const {
  int64_t m = std::numeric_limits<int64_t>::min();
  const int oldest = (head_ + 1) % size_;
  for (int i = 0, end = WindowEnd(); i < end; i++) {
    if (i != oldest && slots_[i] > m) m = slots_[i];
  }
  return m;
}

}  // namespace x::ref::lib::stats::counter::internal
