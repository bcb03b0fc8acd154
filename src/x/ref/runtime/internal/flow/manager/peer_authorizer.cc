/*
 * Puts a list of blessing patterns in front of a wrapped authorizer. AuthorizePeer turns its
 * arguments into a security call, derives the peer's names from it, and either hands the same
 * arguments on or builds an error from names, rejections and patterns. It changes no state of its
 * own.
 */
#include "x/ref/runtime/internal/flow/manager/peer_authorizer.h"

#include "base/fmt.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/call.h"
#include "y42/security/names.h"

namespace x::ref::runtime::internal::flow::manager {

namespace security = ::y42::security;

namespace {

// "[a b]" of any texts.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes before each item but the first, so an empty vector gives "[]" and the error
  // text still shows that nothing was there.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

base::Result<::y42::flow::PeerAuthorization> peerAuthorizer::AuthorizePeer(
    const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& localEndpoint,
    const ::y42::naming::Endpoint& remoteEndpoint, const security::Blessings& remoteBlessings,
    const ::y42::flow::Discharges& remoteDischarges) {
  std::shared_ptr<const security::Call> call =
      security::NewCall(::x::ref::runtime::internal::flow::PeerCallParams(
          ctx, localEndpoint, remoteEndpoint, remoteBlessings, remoteDischarges));
  auto [names, rejected] = security::RemoteBlessingNames(ctx, call.get());
  // One match is enough, whatever its position; the wrapped authorizer's result, an error
  // included, is then returned unchanged.
  for (const security::BlessingPattern& p : authorizedPeers_) {
    if (p.MatchedBy(names)) {
      return auth_->AuthorizePeer(ctx, localEndpoint, remoteEndpoint, remoteBlessings,
                                  remoteDischarges);
    }
  }
  std::vector<std::string> rejections, patterns;
  for (const security::RejectedBlessing& r : rejected) {
    rejections.push_back("{" + r.Blessing + " " + (r.Err ? r.Err.ToString() : "<nil>") + "}");
  }
  for (const security::BlessingPattern& p : authorizedPeers_) patterns.push_back(p);
  return base::Errorf(
      "peer names: %s (rejected: %s) do not match one of the authorized patterns: %s", List(names),
      List(rejections), List(patterns));
}

}  // namespace x::ref::runtime::internal::flow::manager
