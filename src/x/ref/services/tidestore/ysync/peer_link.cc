/*
 * Makes the initiator's calls to a peer as RPCs through the client of each call's context. The
 * peer is first named from the connection pinned to it, and those names are then passed back in
 * for the server authorizer of the clock request and of the delta stream, so identify has to run
 * before the other two. An opened stream owns its call, from the first item read to the final
 * response. The link itself keeps just the initiator's name, fixed at construction.
 */
#include "x/ref/services/tidestore/ysync/peer_link.h"

#include <utility>

#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "y42/flow/model.h"
#include "y42/options/options.h"
#include "y42/runtime.h"
#include "y42/security/call.h"
#include "y42/security/names.h"

namespace x::ref::services::tidestore::ysync {

namespace ifc = server::interfaces;

namespace {

// A zero connection time-out: only a connection already open (the one the
// peer manager pinned) is used. The channel time-out ends a call when that
// connection stops answering (a peer cut off mid-call); without it the
// syncer, and so the sync with every other peer, would wait for as long as
// the connection's own time-out.
y42::rpc::CallOpts heldConnectionOpts(const std::vector<std::string>& peerNames) {
  return {std::make_shared<y42::options::ServerAuthorizer>(
              std::make_shared<namesAuthorizer>(peerNames)),
          std::make_shared<y42::options::ChannelTimeout>(channelTimeout),
          std::make_shared<y42::options::ConnectionTimeout>(base::Duration())};
}

// The open call.
class rpcDeltaStream final : public deltaStream {
 public:
  explicit rpcDeltaStream(std::unique_ptr<ifc::SyncGetDeltasClientCall> call)
      : call_(std::move(call)) {}
  bool Advance() override { return call_->RecvStream().Advance(); }
  // The reference points into the call's receive stream, so it must not be used after this object
  // is gone.
  const ifc::DeltaResp& Value() const override { return call_->RecvStream().Value(); }
  base::Error Err() const override { return call_->RecvStream().Err(); }
  base::Result<ifc::DeltaFinalResp> Finish() override {
    ifc::DeltaFinalResp fin;
    // The call writes its final response into the local fin; on an error fin is dropped, so a
    // caller never sees one that is partly filled.
    if (base::Error err = call_->Finish({y42::ydl::ReflectValue::Of(fin)})) return err;
    return fin;
  }

 private:
  const std::unique_ptr<ifc::SyncGetDeltasClientCall> call_;
};

class rpcPeerLink final : public peerLink {
 public:
  explicit rpcPeerLink(std::string initiatorName) : initiatorName_(std::move(initiatorName)) {}

  base::Result<std::vector<std::string>> identify(const y42::context::Ptr& ctx,
                                                  const connInfo& peer) override {
    // A pin can exist without a connection behind it. Both cases end as ConnFail, which
    // peerExchangeFailed counts against the peer.
    std::shared_ptr<y42::flow::ManagedConn> conn = peer.pinned ? peer.pinned->Conn() : nullptr;
    if (!conn) {
      return ifc::ErrConnFail.New(ctx, "no pinned connection to peer", peer.relName);
    }
    // Describes the open connection as a security call, so that the usual validation of blessings
    // can run on what the peer has already presented, without any new traffic.
    y42::security::CallParams p;
    p.LocalPrincipal = y42::GetPrincipal(ctx);
    p.RemoteBlessings = conn->RemoteBlessings();
    // A blessing with a third-party caveat is valid only together with its discharge, so without
    // these such names would be missing from the answer.
    for (const auto& [k, d] : conn->RemoteDischarges()) p.RemoteDischarges[k] = d;
    p.LocalEndpoint = conn->LocalEndpoint();
    p.RemoteEndpoint = conn->RemoteEndpoint();
    std::shared_ptr<const y42::security::Call> call = y42::security::NewCall(std::move(p));
    return y42::security::RemoteBlessingNames(ctx, call.get()).first;
  }

  base::Result<ifc::TimeResp> getTime(const y42::context::Ptr& ctx, const std::string& name,
                                      const ifc::TimeReq& req,
                                      const std::vector<std::string>& peerNames) override {
    ifc::SyncClientStub stub(y42::GetClient(ctx), name);
    return stub.GetTime(ctx, req, initiatorName_, heldConnectionOpts(peerNames));
  }

  base::Result<std::unique_ptr<deltaStream>> openDeltas(
      const y42::context::Ptr& ctx, const std::string& name, const ifc::DeltaReq& req,
      const std::vector<std::string>& peerNames) override {
    ifc::SyncClientStub stub(y42::GetClient(ctx), name);
    auto call = stub.GetDeltas(ctx, req, initiatorName_, heldConnectionOpts(peerNames));
    // When the call cannot be opened there is no stream, and so nothing for the caller to finish.
    if (!call.ok()) return call.error();
    return std::unique_ptr<deltaStream>(std::make_unique<rpcDeltaStream>(std::move(*call)));
  }

 private:
  const std::string initiatorName_;
};

}  // namespace

std::shared_ptr<peerLink> newRpcPeerLink(std::string initiatorName) {
  return std::make_shared<rpcPeerLink>(std::move(initiatorName));
}

}  // namespace x::ref::services::tidestore::ysync
