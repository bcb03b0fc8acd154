/*
 * Guards a resolver stream that lives only as long as the call that registered it. Send and Recv
 * each bracket their stream operation with acquire and release, which count uses under mu_. Close
 * bars new uses and then waits for the count to reach zero, so the stream is not touched after it
 * returns.
 */
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "y42/rpc/stream.h"
#include "y42/services/tidestore/database.h"

namespace x::ref::services::tidestore::server::interfaces {

// The closed check and the increment share one lock hold, so Close either sees this use in its
// count or has already made it fail.
bool CrStream::acquire() {
  base::MutexLock l(mu_);
  if (closed_) return false;
  ++uses_;
  return true;
}

void CrStream::release() {
  base::MutexLock l(mu_);
  if (--uses_ == 0) idle_.SignalAll();
}

base::Error CrStream::Send(const y42::context::Ptr& ctx, const tsapi::ConflictInfo& item) {
  // The lock is not held during the stream operation, so a slow Send blocks neither a Recv nor the
  // start of Close.
  if (!acquire()) return NewErrBrokenCrConnection(ctx);
  base::Error err = stream_.SendStream().Send(item);
  release();
  return err;
}

base::Error CrStream::Recv(const y42::context::Ptr& ctx, tsapi::ResolutionInfo* out) {
  if (!acquire()) return NewErrBrokenCrConnection(ctx);
  y42::rpc::Receiver<tsapi::ResolutionInfo>& in = stream_.RecvStream();
  base::Error err;
  if (in.Advance()) {
    *out = in.Value();
  } else {
    err = in.Err();
    // Advance returning false without an error means a clean end; it becomes EndOfStream because a
    // null error would tell the caller that *out holds an answer.
    if (!err) err = base::EndOfStream();
  }
  release();
  return err;
}

void CrStream::Close() {
  base::MutexLock l(mu_);
  // Set before the wait, so the count can only fall from here on; the wait gives up mu_ so that
  // release can get in.
  closed_ = true;
  while (uses_ > 0) idle_.Wait(&mu_);
}

}  // namespace x::ref::services::tidestore::server::interfaces
