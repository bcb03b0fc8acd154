// Helpers of the connection layer and the connection manager.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_FLOW_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_FLOW_H_

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/signal_fwd.h"
#include "y42/context/context_fwd.h"
#include "y42/security/call.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow {

// A transport message stream that refuses, before reading its body, a
// message announced longer than a limit (the framed and WebSocket
// connections). The connection sets kHandshakeMessageMax (budget.h) when it is made and
// lifts the limit once the peer has authenticated. Called by the stream's
// one reader, between reads.
class ReadLimiter {
 public:
  virtual ~ReadLimiter() = default;
  virtual void SetReadLimit(size_t max) = 0;
};

// A transport connection whose peer's bytes arrive on a descriptor that poll
// can watch (-1: none), so that a listener waits for a silent peer's first
// bytes without a thread of its own.
class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual int PollFd() const = 0;
};

// A flow that tells when it first has something to read (or has ended),
// so that a server waits for a flow's first bytes without a thread: the
// signal's close callbacks (base::Signal::OnClose) do the waiting.
class ReadNotifier {
 public:
  virtual ~ReadNotifier() = default;
  virtual base::SignalPtr Readable() = 0;
};

// A transport connection that knows its peer's address ("host:port"), by
// which a listener counts the handshakes of each remote host.
class RemoteAddrer {
 public:
  virtual ~RemoteAddrer() = default;
  virtual std::string RemoteAddr() const = 0;
};

// Gives err the identifier id (err becomes its parameter, made with ctx)
// unless it already carries an identifier of the error module or of a flow
// module ("yx/y42/yerror...", "yx/y42/flow..."), which callers act on and
// which is kept as it is. No error stays no error.
base::Error MaybeWrapError(const ::y42::yerror::IDAction& id, const ::y42::context::Ptr& ctx,
                           const base::Error& err);

// The security call a peer authorizer judges a peer by: now, the context's
// principal, both endpoints and what the peer presented.
::y42::security::CallParams PeerCallParams(const ::y42::context::Ptr& ctx,
                                           const ::y42::naming::Endpoint& localEndpoint,
                                           const ::y42::naming::Endpoint& remoteEndpoint,
                                           const ::y42::security::Blessings& remoteBlessings,
                                           const ::y42::security::DischargeMap& remoteDischarges);

}  // namespace x::ref::runtime::internal::flow

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_FLOW_H_
