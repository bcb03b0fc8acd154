// The application cycle: how a process is asked to stop, by its own code or
// by a remote caller, and how it reports the progress of its shutdown.
//
//   base::Chan<std::string> stops(1);
//   cycle->WaitForStop(ctx, stops);     // "localstop" or "remotestop" arrive here
//   base::Chan<y42::Task> progress(10);
//   cycle->TrackTask(progress);         // closed when the cycle shuts down
//   cycle->AdvanceGoal(3);              // progress receives {0, 3}
//
// The cycle never waits on a queue it is given: an item that finds the queue
// full is dropped for that queue. A stop that no waiter receives ends the
// process (status 1) through y42::Exit.
#ifndef Y42_APPCYCLE_H_
#define Y42_APPCYCLE_H_

#include <cstdint>
#include <string>

#include "base/chan.h"
#include "y42/context/context_fwd.h"
#include "y42/rpc/call_model.h"

namespace y42 {

// The progress of the process's shutdown task, in units the process chooses.
struct Task {
  int32_t Progress = 0;
  int32_t Goal = 0;
  friend bool operator==(const Task&, const Task&) = default;
};

class AppCycle {
 public:
  virtual ~AppCycle() = default;
  // Adds delta (> 0; anything else is ignored) to the goal and offers the
  // whole task to every tracker.
  virtual void AdvanceGoal(int32_t delta) = 0;
  // The same for the progress.
  virtual void AdvanceProgress(int32_t delta) = 0;
  // Ends the process at once with status 1; nothing is flushed.
  [[noreturn]] virtual void ForceStop(const context::Ptr& ctx) = 0;
  // The cycle's remote object, ready to be served.
  virtual rpc::Object Remote() = 0;
  // Offers "localstop" to every waiter; with none, ends the process.
  virtual void Stop(const context::Ptr& ctx) = 0;
  // Registers a tracker; closed at once when the cycle is already shut down.
  virtual void TrackTask(base::Chan<Task> tracker) = 0;
  // Registers a stop waiter; accepted at any time.
  virtual void WaitForStop(const context::Ptr& ctx, base::Chan<std::string> waiter) = 0;
};

}  // namespace y42

#endif  // Y42_APPCYCLE_H_
