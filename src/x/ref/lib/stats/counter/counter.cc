#include "x/ref/lib/stats/counter/counter.h"

#include <memory>

#include "x/ref/lib/stats/counter/series_set.h"

namespace x::ref::lib::stats::counter {

Counter::Counter() : ts_(internal::MakeSeriesSet(TimeNow())) {}

void Counter::AdvanceLocked(const internal::Stamp& now) {
  if (now.replaced != fast_replaced_.load(std::memory_order_relaxed)) {
    // The ticks change their count: keep the last update as a time.
    fast_until_.store(kNever, std::memory_order_relaxed);
    const int64_t last = last_tick_.exchange(kNever, std::memory_order_relaxed);
    if (last != kNever) last_update_ = internal::TimeOfTick(last, !now.replaced);
    fast_replaced_.store(now.replaced, std::memory_order_relaxed);
  }
  // Every increment so far was made before now: it belongs to the head
  // slots as they stand.
  const int64_t v = value_.load(std::memory_order_relaxed);
  for (internal::TimeSeries& ts : ts_) {
    ts.set_head_value(v);
    ts.AdvanceTo(now.now, v);
  }
  base::Time end = ts_[0].SlotEnd();
  for (const internal::TimeSeries& ts : ts_) {
    if (ts.SlotEnd().Before(end)) end = ts.SlotEnd();
  }
  // Incr may go without the lock from the tick of now (a replaced clock may
  // go back) until the first head slot ends, so that no increment it lets
  // through is later than the slot.
  int64_t until = kNever;
  if (now.tick != internal::kNoTick) {
    const int64_t left = end.Sub(now.now).Nanoseconds();
    if (left > 0 && now.tick <= INT64_MAX - left) until = now.tick + left;
  }
  fast_until_.store(kNever, std::memory_order_relaxed);
  fast_from_.store(now.tick, std::memory_order_relaxed);
  fast_until_.store(until, std::memory_order_release);
}

void Counter::Stamp(int64_t tick) {
  // Ticks inside one window only go forward: the latest wins.
  int64_t seen = last_tick_.load(std::memory_order_relaxed);
  while (seen < tick && !last_tick_.compare_exchange_weak(seen, tick, std::memory_order_relaxed)) {
  }
}

void Counter::Set(int64_t value) {
  base::MutexLock l(mu_);
  const internal::Stamp now = internal::NowStamp();
  AdvanceLocked(now);
  value_.store(value, std::memory_order_relaxed);
  for (internal::TimeSeries& ts : ts_) ts.set_head_value(value);
  StampLocked(now);
}

void Counter::Incr(int64_t delta) {
  bool replaced = false;
  const int64_t tick = internal::NowTick(&replaced);
  if (tick < fast_until_.load(std::memory_order_acquire) &&
      tick >= fast_from_.load(std::memory_order_relaxed) &&
      replaced == fast_replaced_.load(std::memory_order_relaxed)) {
    value_.fetch_add(delta, std::memory_order_relaxed);  // wraps
    Stamp(tick);
    return;
  }
  base::MutexLock l(mu_);
  const internal::Stamp now = internal::NowStamp();
  AdvanceLocked(now);
  // Incr calls on the lock-free path may already run beside this one.
  value_.fetch_add(delta, std::memory_order_relaxed);
  StampLocked(now);
}

void Counter::StampLocked(const internal::Stamp& now) {
  if (now.tick != internal::kNoTick) {
    last_tick_.store(now.tick, std::memory_order_relaxed);
  } else {
    last_tick_.store(kNever, std::memory_order_relaxed);
    last_update_ = now.now;
  }
}

int64_t Counter::Value() const { return value_.load(std::memory_order_relaxed); }

base::Time Counter::LastUpdate() const {
  base::MutexLock l(mu_);
  const int64_t last = last_tick_.load(std::memory_order_relaxed);
  if (last == kNever) return last_update_;
  return internal::TimeOfTick(last, fast_replaced_.load(std::memory_order_relaxed));
}

int64_t Counter::DeltaOf(int series) {
  base::MutexLock l(mu_);
  AdvanceLocked(internal::NowStamp());
  return ts_[series].Delta();
}

double Counter::RateOf(int series) {
  base::MutexLock l(mu_);
  AdvanceLocked(internal::NowStamp());
  return ts_[series].Rate();
}

void Counter::Reset() {
  base::MutexLock l(mu_);
  const base::Time now = TimeNow();
  fast_until_.store(kNever, std::memory_order_relaxed);
  value_.store(0, std::memory_order_relaxed);
  for (internal::TimeSeries& ts : ts_) ts.Reset(now);
}

std::shared_ptr<Counter> New() { return std::make_shared<Counter>(); }

}  // namespace x::ref::lib::stats::counter
