// Trigger runs a callback, in a task of its own, when a signal fires. The
// discovery instance uses one to stop each advertisement when its context
// ends; a plugin may keep one of its own. Stop waits for the loop and for
// every callback started, so that no task of the trigger outlives it.
//
//   Trigger t;
//   t.Add([ad] { ad->stop(); }, context::Done(ctx));
#ifndef X_REF_LIB_DISCOVERY_TRIGGER_H_
#define X_REF_LIB_DISCOVERY_TRIGGER_H_

#include <functional>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/discovery/task_set.h"

namespace x::ref::lib::discovery {

class Trigger {
 public:
  // Starts the loop task.
  Trigger();
  // Stops.
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // Registers callback to run once when signal fires (at once when it has
  // fired already); a null signal never fires. Returns when the loop has
  // taken the registration; after Stop (or when the loop could not start)
  // the registration is dropped and false returned.
  bool Add(std::function<void()> callback, base::SignalPtr signal);
  // Ends the loop and waits for it and for the callbacks it started;
  // callbacks whose signal has not fired are dropped. Later calls wait as
  // well. Must not be called from a callback.
  void Stop() EXCLUDES(stopMu_);

 private:
  struct addRequest {
    std::function<void()> callback;
    base::SignalPtr sc;
  };
  void loop();

  base::Chan<addRequest> addCh_;  // unbuffered: Add returns once taken
  TaskSet callbacks_{"trigger-reaper"};
  base::Mutex stopMu_;
  base::Task loop_ GUARDED_BY(stopMu_);  // set at construction; joined by Stop
};

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_TRIGGER_H_
