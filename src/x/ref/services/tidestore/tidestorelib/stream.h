// The watch and scan streams of the exported interface: each started
// stream runs its server method on a thread of its own, hands every item to
// the host's callback, one at a time, and ends with exactly one final
// callback (onError, onDone) carrying the outcome. The host's callback runs
// inside the method's send, so a slow host slows only its own stream; the
// bridge queues nothing.
//
// Live stream threads are counted so that an owner (a test, a shutdown)
// can wait until every final callback has returned and its thread let go
// of what it held.
#ifndef X_REF_SERVICES_TIDESTORE_TIDESTORELIB_STREAM_H_
#define X_REF_SERVICES_TIDESTORE_TIDESTORELIB_STREAM_H_

#include "base/time.h"

namespace x::ref::services::tidestore::tidestorelib {

// Blocks until no stream thread is running.
void WaitForStreams();

// For a process that is ending: cancels every stream, running or started
// later, without calling the host back, and waits at most limit for their
// threads, so that none runs while the library's static objects go.
void EndStreamsAtExit(base::Duration limit);

}  // namespace x::ref::services::tidestore::tidestorelib

#endif  // X_REF_SERVICES_TIDESTORE_TIDESTORELIB_STREAM_H_
