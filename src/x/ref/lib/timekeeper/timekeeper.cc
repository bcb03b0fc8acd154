/*
 * Implements the clock interface over the system clock, timers and thread sleep, with one
 * stateless instance shared by the whole process.
 */
#include "x/ref/lib/timekeeper/timekeeper.h"

#include <thread>

#include "base/timer.h"

namespace x::ref::lib::timekeeper {
namespace {

class realTime final : public TimeKeeper {
 public:
  base::Chan<base::Time> After(base::Duration d) override { return base::After(d); }
  base::Time Now() override { return base::Now(); }
  void Sleep(base::Duration d) override {
    if (d.Nanoseconds() > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d.Nanoseconds()));
  }
};

}  // namespace

std::shared_ptr<TimeKeeper> RealTime() {
  // The pointer is never deleted, so the clock stays usable even during static destruction.
  static auto* tk = new std::shared_ptr<TimeKeeper>(std::make_shared<realTime>());
  return *tk;
}

}  // namespace x::ref::lib::timekeeper
