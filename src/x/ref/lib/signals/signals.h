// Delivery of process signals to channels instead of their default action.
//
//   base::Chan<int> q(1);                  // one pending signal at most
//   signals::Notify(q, SIGHUP);            // SIGHUP no longer ends the process
//   while (std::optional<int> s = q.Recv()) Log("Received signal %v", signals::Name(*s));
//   ...
//   signals::Stop(q);                      // default action again when no queue is left
//   q.Close();
//
// A signal handler only writes the signal's number into a pipe; one
// process-wide task (started on first use, never ended) reads the pipe and
// offers the signal to every queue registered for it without blocking, so a
// signal that arrives while a queue is full is dropped for that queue.
#ifndef X_REF_LIB_SIGNALS_SIGNALS_H_
#define X_REF_LIB_SIGNALS_SIGNALS_H_

#include <string>

#include "base/chan.h"
#include "base/error.h"

namespace x::ref::lib::signals {

// Registers q for sig (a queue may be registered for several signals).
// Fails when the handler cannot be installed.
base::Error Notify(const base::Chan<int>& q, int sig);

// Ends every delivery to q. When no queue is left for a signal, its previous
// action comes back. Stop of an unregistered queue does nothing.
void Stop(const base::Chan<int>& q);

// True when sig has its default action: no one else in the process (a host
// program, a virtual machine) handles or ignores it.
bool HasDefaultAction(int sig);

// The signal's name in lower case, as "hangup" for SIGHUP.
std::string Name(int sig);

}  // namespace x::ref::lib::signals

#endif  // X_REF_LIB_SIGNALS_SIGNALS_H_
