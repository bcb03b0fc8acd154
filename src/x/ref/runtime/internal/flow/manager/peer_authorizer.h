// The peer authorizer of a manager created with authorized peers: a dialed
// peer is accepted only when one of its valid blessing names matches one of
// the patterns; only then is the caller's authorizer asked.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_PEER_AUTHORIZER_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_PEER_AUTHORIZER_H_

#include <memory>
#include <string>
#include <vector>

#include "y42/flow/model.h"
#include "y42/security/blessing_pattern.h"
#include "y42/security/types.h"

namespace x::ref::runtime::internal::flow::manager {

class peerAuthorizer final : public ::y42::flow::PeerAuthorizer {
 public:
  // authorizedPeers is never empty here (a manager without authorized peers
  // uses the caller's authorizer as it is).
  peerAuthorizer(std::shared_ptr<::y42::flow::PeerAuthorizer> auth,
                 std::vector<::y42::security::BlessingPattern> authorizedPeers)
      : auth_(std::move(auth)), authorizedPeers_(std::move(authorizedPeers)) {}

  // The caller's answer when a valid name of the peer matches a pattern;
  // else the plain error "peer names: [..] (rejected: [..]) do not match one
  // of the authorized patterns: [..]".
  base::Result<::y42::flow::PeerAuthorization> AuthorizePeer(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& localEndpoint,
      const ::y42::naming::Endpoint& remoteEndpoint,
      const ::y42::security::Blessings& remoteBlessings,
      const ::y42::flow::Discharges& remoteDischarges) override;
  // The caller's answer.
  base::Result<::y42::flow::PeerBlessings> BlessingsForPeer(
      const ::y42::context::Ptr& ctx, const std::vector<std::string>& peerNames) override {
    return auth_->BlessingsForPeer(ctx, peerNames);
  }

 private:
  const std::shared_ptr<::y42::flow::PeerAuthorizer> auth_;
  const std::vector<::y42::security::BlessingPattern> authorizedPeers_;
};

}  // namespace x::ref::runtime::internal::flow::manager

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_PEER_AUTHORIZER_H_
