#include "x/ref/lib/stats/counter/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>

namespace x::ref::lib::stats::counter {
namespace {

std::atomic<base::Clock*> g_clock{nullptr};

int64_t MonotonicTick() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t TickOfTime(base::Time t) {
  const int64_t ns = t.UnixNano();
  return ns == INT64_MIN || ns == INT64_MAX ? internal::kNoTick : ns;
}

}  // namespace

base::Time TimeNow() {
  base::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? c->Now() : base::Now();
}

base::Clock* SetClock(base::Clock* clock) {
  return g_clock.exchange(clock, std::memory_order_acq_rel);
}

namespace internal {

int64_t NowTick(bool* replaced) {
  base::Clock* c = g_clock.load(std::memory_order_acquire);
  *replaced = c != nullptr;
  return c != nullptr ? TickOfTime(c->Now()) : MonotonicTick();
}

Stamp NowStamp() {
  Stamp s;
  base::Clock* c = g_clock.load(std::memory_order_acquire);
  s.replaced = c != nullptr;
  if (c != nullptr) {
    s.now = c->Now();
    s.tick = TickOfTime(s.now);
  } else {
    s.tick = MonotonicTick();
    s.now = base::Now();
  }
  return s;
}

base::Time TimeOfTick(int64_t tick, bool replaced) {
  if (replaced) return base::FromUnixNano(tick);
  // The monotonic time that has passed since the tick, taken from now. The
  // monotonic clock is read before the wall clock, so the answer is never
  // earlier than the tick's moment (a reader asking "updated since" must not
  // miss the update), and now bounds it.
  const int64_t ago = std::max<int64_t>(MonotonicTick() - tick, 0);
  const base::Time now = base::Now();
  return now.Add(-base::Duration::FromNanoseconds(ago));
}

}  // namespace internal

}  // namespace x::ref::lib::stats::counter
