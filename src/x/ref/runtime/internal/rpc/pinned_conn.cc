// Pinned connections: a connection to a named server kept open, and
// re-established whenever it closes, until the holder lets it go.

#include <algorithm>
#include <utility>

#include "base/go.h"
#include "base/select.h"
#include "x/ref/runtime/internal/rpc/client_internal.h"
#include "x/ref/runtime/internal/rpc/errors.h"

namespace x::ref::runtime::internal::rpc {

pinnedConn::~pinnedConn() { cancel_(); }

std::shared_ptr<yflow::ManagedConn> pinnedConn::Conn() const {
  base::MutexLock l(&mu_);
  return flow_->Conn();
}

void pinnedConn::Unpin() { cancel_(); }

void pinnedConn::replace(std::shared_ptr<yflow::Flow> flow) {
  std::shared_ptr<yflow::Flow> old;
  bool released;
  {
    base::MutexLock l(&mu_);
    released = released_;
    if (!released) old = std::exchange(flow_, flow);
  }
  // The flow that kept the old connection pinned is of no use any more.
  if (old) (void)old->Close();
  if (released) (void)flow->Close();
}

void pinnedConn::release() {
  std::shared_ptr<yflow::Flow> f;
  {
    base::MutexLock l(&mu_);
    released_ = true;
    f = flow_;
  }
  (void)f->Close();
}

base::Result<std::shared_ptr<yflow::PinnedConn>> client::PinConnection(
    const context::Ptr& ctx0, const std::string& name, const ::y42::rpc::CallOpts& opts) {
  auto [ctx, cancel] = context::WithCancel(ctx0);
  connectionOpts copts = getConnectionOptions(ctx, opts);
  base::Result<std::shared_ptr<serverStatus>> r = connectToName(ctx, name, "", {}, copts, opts);
  if (!r.ok()) {
    cancel();
    return r.error();
  }
  auto pin = std::make_shared<pinnedConn>(cancel, context::Done(ctx), (*r)->flow);
  // Counted like a connection attempt, so that the client's closed signal
  // never closes while the task runs; a client already closing pins nothing.
  if (!addTask()) {
    pin->release();
    cancel();
    return errClientCloseAlreadyCalled.New(ctx0);
  }
  std::shared_ptr<client> self = shared_from_this();
  base::Go("rpc-client-pin", [self, ctx, pin, name, copts, opts] {
    self->reconnectPinnedConn(ctx, pin, name, copts, opts);
  }).Detach();
  return std::shared_ptr<yflow::PinnedConn>(pin);
}

void client::reconnectPinnedConn(const context::Ptr& ctx, std::shared_ptr<pinnedConn> pin,
                                 std::string name, connectionOpts copts,
                                 ::y42::rpc::CallOpts opts) {
  base::Duration delay = kPinInitialDelay;
  // Once the client is closing every reconnection fails; the task then only
  // waits for the pin to be released, which Close waits for.
  auto waitUnpinned = [&] { pin->done()->Wait(); };
  for (;;) {
    bool unpinned = false;
    base::Select()
        .OnSignal(pin->done(), [&] { unpinned = true; })
        .OnSignal(pin->Conn()->Closed())
        .Run();
    if (unpinned) break;
    base::Result<std::shared_ptr<serverStatus>> r = connectToName(ctx, name, "", {}, copts, opts);
    if (r.ok()) {
      delay = kPinInitialDelay;
      pin->replace((*r)->flow);
      continue;
    }
    if (context::Err(ctx_)) {
      waitUnpinned();
      break;
    }
    bool slept = false;
    base::Select()
        .After(
            delay, [&] { slept = true; }, clock_)
        .OnSignal(pin->done())
        .OnSignal(context::Done(ctx_))
        .Run();
    delay = std::min(delay * 2, kMaxBackoff);
    if (!slept && context::Err(ctx_) && !pin->done()->Closed()) {
      waitUnpinned();
      break;
    }
  }
  pin->release();
  doneTask();
}

}  // namespace x::ref::runtime::internal::rpc
