#include "x/ref/lib/stats/counter/clock.h"

#include <atomic>

namespace x::ref::lib::stats::counter {
namespace {

std::atomic<base::Clock*> g_clock{nullptr};

}  // namespace

base::Time TimeNow() {
  base::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? c->Now() : base::Now();
}

base::Clock* SetClock(base::Clock* clock) {
  return g_clock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace x::ref::lib::stats::counter
