// A ring of time slots that remembers a figure over a fixed period at a fixed
// resolution. Series are brought up to date only when an operation touches
// them; the counters and trackers that own them do the locking.
#ifndef X_REF_LIB_STATS_COUNTER_TIMESERIES_H_
#define X_REF_LIB_STATS_COUNTER_TIMESERIES_H_

#include <cstdint>
#include <vector>

#include "base/time.h"

namespace x::ref::lib::stats::counter::internal {

// t taken down to a whole multiple of d, counted from the zero instant.
base::Time TruncateTime(base::Time t, base::Duration d);

class TimeSeries {
 public:
  // A series of period / resolution + 1 slots, all 0, starting at `start`
  // exactly (not rounded).
  TimeSeries(base::Duration period, base::Duration resolution, base::Time start);

  // Steps the ring up to the slot of t, writing `fill` into every new slot.
  // A t within the current slot, or earlier (a clock that went back), only
  // moves the series' time.
  void AdvanceTo(base::Time t, int64_t fill);
  // Restarts at t with every slot 0.
  void Reset(base::Time t);

  int64_t head_value() const { return slots_[head_]; }
  void set_head_value(int64_t v) { slots_[head_] = v; }

  // The oldest slot's value, 0 until the ring is full.
  int64_t TailValue() const;
  base::Time HeadTime() const { return time_; }
  // The end of the head slot; meaningful once the series has advanced (after
  // any AdvanceTo).
  base::Time SlotEnd() const { return slot_end_; }
  base::Time TailTime() const;
  // The head value minus the tail value (wrapping).
  int64_t Delta() const;
  // Delta per second between the tail and head times; 0 before any step.
  double Rate() const;
  // The smallest / largest slot in the window, or the empty marker
  // (INT64_MAX / INT64_MIN) when none qualifies.
  int64_t Min() const;
  int64_t Max() const;

 private:
  // The slots inside the window: [0, WindowEnd()) except the oldest one.
  int WindowEnd() const;
  // Moves to a slot boundary.
  void SetTime(base::Time aligned);

  const int size_;
  const base::Duration resolution_;
  int64_t step_count_ = 1;  // 1 at creation and reset, then + every step
  int head_ = 0;
  // The start of the current slot once the series has advanced; the
  // (unaligned) creation or reset time before that.
  base::Time time_;
  bool aligned_ = false;  // time_ is a slot boundary
  base::Time slot_end_;   // time_ + resolution_ when aligned_
  std::vector<int64_t> slots_;
};

}  // namespace x::ref::lib::stats::counter::internal

#endif  // X_REF_LIB_STATS_COUNTER_TIMESERIES_H_
