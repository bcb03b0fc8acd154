// A counter that remembers its recent history, able to tell its change and
// rate of change over the last hour, ten minutes and minute.
//
//   std::shared_ptr<counter::Counter> calls = counter::New();
//   calls->Incr(1);
//   double per_second = calls->Rate1m();
//
// Nothing runs in the background: the history is brought up to date when an
// operation touches the counter, stepping at most 61 slots per series however
// long the gap. Safe for use from any number of threads.
//
// Incr is on the hot paths (every RPC counts its calls), so it takes no lock
// and reads no wall clock while the current one-second slot lasts: it reads
// the cheap tick of clock.h and adds to an atomic value. The first Incr past
// the slot's end, and every other operation, takes the counter's lock, reads
// the time (TimeNow, through clock.h) and brings the series up to it; every
// increment made before that moment belongs to the slots it closes. The
// readings are those of a counter that stamps every increment with the time.
#ifndef X_REF_LIB_STATS_COUNTER_COUNTER_H_
#define X_REF_LIB_STATS_COUNTER_COUNTER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/lib/stats/counter/clock.h"
#include "x/ref/lib/stats/counter/timeseries.h"

namespace x::ref::lib::stats::counter {

class Counter {
 public:
  // Value 0, never updated, the series starting now.
  Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Sets the value / adds to it (wrapping), and stamps the time.
  void Set(int64_t value) EXCLUDES(mu_);
  void Incr(int64_t delta) EXCLUDES(mu_);

  // The current value.
  int64_t Value() const EXCLUDES(mu_);
  // The time of the last Set or Incr; the zero time when there was none.
  base::Time LastUpdate() const EXCLUDES(mu_);

  // The change of the value over the last hour, ten minutes, minute: the
  // whole value until the window has filled.
  int64_t Delta1h() EXCLUDES(mu_) { return DeltaOf(0); }
  int64_t Delta10m() EXCLUDES(mu_) { return DeltaOf(1); }
  int64_t Delta1m() EXCLUDES(mu_) { return DeltaOf(2); }
  // That change per second over the time the window covers so far; 0 before
  // the window's first step.
  double Rate1h() EXCLUDES(mu_) { return RateOf(0); }
  double Rate10m() EXCLUDES(mu_) { return RateOf(1); }
  double Rate1m() EXCLUDES(mu_) { return RateOf(2); }

  // Restarts the history now with the value 0; LastUpdate is kept.
  void Reset() EXCLUDES(mu_);

 private:
  // Brings every series up to the stamp's time, the head slots to the
  // current value, and opens the lock-free path of Incr until the head slot
  // ends.
  void AdvanceLocked(const internal::Stamp& now) REQUIRES(mu_);
  // Records an update at the tick / at the stamp's time.
  void Stamp(int64_t tick);
  void StampLocked(const internal::Stamp& now) REQUIRES(mu_);
  int64_t DeltaOf(int series) EXCLUDES(mu_);
  double RateOf(int series) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  // The hour (1-minute slots), ten minutes (10-second slots) and minute
  // (1-second slots); each slot holds the value as it stood at the end of
  // the slot's time. The head slots are brought to value_ under the lock.
  std::array<internal::TimeSeries, 3> ts_ GUARDED_BY(mu_);
  // The last update before the clock was replaced (or restored).
  base::Time last_update_ GUARDED_BY(mu_);

  // Read and written without the lock. value_ is the current value.
  // last_tick_ is the tick of the last Set or Incr (kNever: none since
  // last_update_). Incr adds without the lock while the tick is in
  // [fast_from_, fast_until_): from the last time the series advanced to the
  // end of the head slot of every series (fast_until_ kNever: the series
  // must advance first). The ticks count on the clock that fast_replaced_
  // names, which changes only under the lock.
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> value_{0};
  std::atomic<int64_t> last_tick_{kNever};
  std::atomic<int64_t> fast_from_{kNever};
  std::atomic<int64_t> fast_until_{kNever};
  std::atomic<bool> fast_replaced_{false};
};

// A new counter.
std::shared_ptr<Counter> New();

}  // namespace x::ref::lib::stats::counter

#endif  // X_REF_LIB_STATS_COUNTER_COUNTER_H_
