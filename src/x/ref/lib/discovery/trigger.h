// Trigger runs callbacks, each in a task of its own, when their signals
// fire, and tasks started at once (Go). It owns those tasks: its loop joins
// each one as soon as it returns, and Stop waits for every one still
// running, so that no thread of the trigger is left unjoined, whether its
// owner lives on for long or goes. The discovery instance uses one to stop
// each advertisement when its context ends and to run its scans; each
// plugin keeps one of its own.
//
//   Trigger t;
//   if (base::Error err = t.Add([ad] { ad->stop(); }, context::Done(ctx))) return err;
//   if (base::Error err = t.Go("scan", [q] { scan(q); })) return err;
//   ...
//   t.Stop();   // every task has returned and been joined
//
// A registration waits through the signal's OnClose, which holds the
// trigger only weakly: it costs no thread until the signal fires, and a
// signal that outlives the trigger keeps nothing of it. The loop starts
// with the first registration or task, and again with a later one when it
// could not.
#ifndef X_REF_LIB_DISCOVERY_TRIGGER_H_
#define X_REF_LIB_DISCOVERY_TRIGGER_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace x::ref::lib::discovery {

class Trigger {
 public:
  Trigger();
  // Stops.
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // Runs callback once, in a task of its own, when signal fires (soon when
  // it has fired already); a null signal never fires. Without a thread for
  // it the callback runs on the trigger's loop, never on the thread that
  // fires the signal, which may hold locks the callback takes. After Stop,
  // or when the loop cannot start, the callback is released without running
  // and the error says why: the caller undoes the work it was for.
  base::Error Add(std::function<void()> callback, base::SignalPtr signal);
  // Runs fn at once in a task of the trigger's, named name. After Stop, or
  // when no thread can start, fn is released without running and the error
  // says why: the caller refuses the work it was for.
  base::Error Go(std::string name, std::function<void()> fn);
  // Drops the callbacks whose signal has not fired, waits until every task
  // (and every callback that fired) has returned, and joins them and the
  // loop. Later calls wait as well. A task of the trigger that stopped it
  // would wait for itself: that stops the process.
  void Stop() EXCLUDES(stopMu_);

 private:
  struct state;

  // Shared with the signals' close callbacks, which hold it weakly; the
  // tasks use it plainly, since Stop joins them before it goes.
  const std::shared_ptr<state> s_;
  base::Mutex stopMu_;  // serialises Stop, so that a later call waits too
};

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_TRIGGER_H_
