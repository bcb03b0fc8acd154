// A replaceable clock: code that waits or reads the time takes a TimeKeeper,
// so that a test can hand it one that it drives.
//
//   std::shared_ptr<timekeeper::TimeKeeper> tk = timekeeper::RealTime();
//   base::Chan<base::Time> c = tk->After(base::Second);
//   tk->Sleep(5 * base::Millisecond);
//
// RealTime keeps no state and may be used from any thread.
#ifndef X_REF_LIB_TIMEKEEPER_TIMEKEEPER_H_
#define X_REF_LIB_TIMEKEEPER_TIMEKEEPER_H_

#include <memory>

#include "base/chan.h"
#include "base/time.h"

namespace x::ref::lib::timekeeper {

// Operations in slot order.
class TimeKeeper {
 public:
  virtual ~TimeKeeper() = default;
  // A channel that delivers the current time once, when d has passed.
  virtual base::Chan<base::Time> After(base::Duration d) = 0;
  virtual base::Time Now() = 0;
  // Blocks the calling thread for d.
  virtual void Sleep(base::Duration d) = 0;
};

// The system clock and timers. Immortal.
std::shared_ptr<TimeKeeper> RealTime();

}  // namespace x::ref::lib::timekeeper

#endif  // X_REF_LIB_TIMEKEEPER_TIMEKEEPER_H_
