// The peer link: the initiator's calls to a peer, and nothing else. One
// pass of the syncer names the peer by the connection the peer manager
// pinned to it (identify), asks for its clock (getTime) and opens one
// GetDeltas stream per exchange (openDeltas). The engine's link makes RPC
// calls; tests stand in for it.
//
//   std::shared_ptr<peerLink> link = newRpcPeerLink(s.name());
//   base::Result<std::vector<std::string>> names = link->identify(ctx, peer);
//   auto resp = link->getTime(ctx, "<address>/%%sync", req, *names);
//   auto stream = link->openDeltas(ctx, "<address>/%%sync", deltaReq, *names);
//
// The contract every link keeps:
// - identify answers the blessing names that the peer presents on the
//   pinned connection, validated by this process, never by dialling;
//   ConnFail when the peer has no pinned connection.
// - getTime and openDeltas go to one absolute name of the peer; the
//   initiator picks the name (direct addresses first, else mount tables)
//   and moves on to its next one after any failure but NoAccess (the peer
//   refused) and GetTimeFailed (its clock could not answer). They ride
//   only on a connection already open, give up a call that the connection
//   leaves unanswered for channelTimeout, and admit only a server that
//   presents every name of peerNames: otherwise anything answering under a
//   member's name could feed this store.
// - Every call returns once ctx is done: the initiator bounds each wait on
//   the peer (maxExchangeStall) by cancelling ctx. A stream lives until
//   its Finish or the end of the ctx it was opened with; what it yields is
//   outside input, checked by the initiator.
// A link holds no state of a pass and may serve several passes in turn.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_PEER_LINK_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_PEER_LINK_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/ysync/peer_manager.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

// The receive side of an open GetDeltas call.
class deltaStream {
 public:
  virtual ~deltaStream() = default;
  virtual bool Advance() = 0;
  virtual const server::interfaces::DeltaResp& Value() const = 0;
  virtual base::Error Err() const = 0;
  virtual base::Result<server::interfaces::DeltaFinalResp> Finish() = 0;
};

class peerLink {
 public:
  virtual ~peerLink() = default;
  virtual base::Result<std::vector<std::string>> identify(const y42::context::Ptr& ctx,
                                                          const connInfo& peer) = 0;
  virtual base::Result<server::interfaces::TimeResp> getTime(
      const y42::context::Ptr& ctx, const std::string& name, const server::interfaces::TimeReq& req,
      const std::vector<std::string>& peerNames) = 0;
  virtual base::Result<std::unique_ptr<deltaStream>> openDeltas(
      const y42::context::Ptr& ctx, const std::string& name,
      const server::interfaces::DeltaReq& req, const std::vector<std::string>& peerNames) = 0;
};

// The link over the RPC client of each call's context, for the initiator
// of that sync name.
std::shared_ptr<peerLink> newRpcPeerLink(std::string initiatorName);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_PEER_LINK_H_
