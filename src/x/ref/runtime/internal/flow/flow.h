// Helpers of the connection layer and the connection manager.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_FLOW_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_FLOW_H_

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/security/call.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow {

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
