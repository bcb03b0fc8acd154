// Trigger runs a callback, in a task of its own, when a signal fires. The
// discovery instance uses one to stop each advertisement when its context
// ends; a plugin may keep one of its own.
//
//   Trigger t;
//   t.Add([ad] { ad->stop(); }, context::Done(ctx));
#ifndef X_REF_LIB_DISCOVERY_TRIGGER_H_
#define X_REF_LIB_DISCOVERY_TRIGGER_H_

#include <functional>

#include "base/chan.h"
#include "base/go.h"
#include "base/signal.h"

namespace x::ref::lib::discovery {

class Trigger {
 public:
  // Starts the loop task.
  Trigger();
  // Stops the loop and waits for it; callbacks already started run on.
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // Registers callback to run once when signal fires (at once when it has
  // fired already); a null signal never fires. Returns when the loop has
  // taken the registration; after Stop the registration is dropped.
  void Add(std::function<void()> callback, base::SignalPtr signal);
  // Ends the loop; callbacks whose signal has not fired are dropped.
  void Stop();

 private:
  struct addRequest {
    std::function<void()> callback;
    base::SignalPtr sc;
  };
  void loop();

  base::Chan<addRequest> addCh_;  // unbuffered: Add returns once taken
  base::Task loop_;               // constant after construction
};

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_TRIGGER_H_
