/*
 * Two stateless helpers: one puts an identifier on errors that lack a usable one, the other
 * gathers the facts a peer is judged by.
 */
#include "x/ref/runtime/internal/flow/flow.h"

#include "base/time.h"
#include "y42/runtime.h"

namespace x::ref::runtime::internal::flow {

namespace yerror = ::y42::yerror;

base::Error MaybeWrapError(const yerror::IDAction& id, const ::y42::context::Ptr& ctx,
                           const base::Error& err) {
  if (!err) return err;
  // Carrying some identifier is not enough: an error with one from another module fails both
  // prefix tests and is wrapped like a plain error.
  if (err.As<yerror::E>() != nullptr) {
    // A plain prefix test: "yx/y42/flow/message..." is a flow error too.
    const yerror::ID errID = yerror::IDOf(err);
    if (errID.starts_with("yx/y42/yerror") || errID.starts_with("yx/y42/flow")) return err;
  }
  return yerror::New(id, ctx, err);
}

::y42::security::CallParams PeerCallParams(const ::y42::context::Ptr& ctx,
                                           const ::y42::naming::Endpoint& localEndpoint,
                                           const ::y42::naming::Endpoint& remoteEndpoint,
                                           const ::y42::security::Blessings& remoteBlessings,
                                           const ::y42::security::DischargeMap& remoteDischarges) {
  ::y42::security::CallParams params;
  // Read afresh on each call, so time limits are judged as of now. Fields not set in this function
  // keep their defaults.
  params.Timestamp = base::Now();
  params.LocalPrincipal = ::y42::GetPrincipal(ctx);
  params.LocalEndpoint = localEndpoint;
  params.RemoteBlessings = remoteBlessings;
  params.RemoteDischarges = remoteDischarges;
  params.RemoteEndpoint = remoteEndpoint;
  return params;
}

}  // namespace x::ref::runtime::internal::flow
