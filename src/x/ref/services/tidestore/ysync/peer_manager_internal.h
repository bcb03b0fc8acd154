// The peer manager's implementation, for peer_manager.cc and its tests.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_PEER_MANAGER_INTERNAL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_PEER_MANAGER_INTERNAL_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/ysync/peer_manager.h"

namespace x::ref::services::tidestore::ysync::internal {

class peerManagerImpl final : public peerManager {
 public:
  peerManagerImpl(std::shared_ptr<peerEnv> env, base::SignalPtr closed, base::Clock* clock)
      : env_(std::move(env)), closed_(std::move(closed)), clock_(clock) {}

  void managePeers(const y42::context::Ptr& ctx) override EXCLUDES(mu_);
  base::Result<connInfo> pickPeer(const y42::context::Ptr& ctx) override EXCLUDES(mu_);
  base::Error updatePeerFromResponder(const y42::context::Ptr& ctx, const std::string& peer,
                                      base::Time connTs,
                                      const server::interfaces::Knowledge& gvs) override;
  base::Error updatePeerFromSyncer(const y42::context::Ptr& ctx, const connInfo& peer,
                                   base::Time attemptTs, bool failed) override EXCLUDES(mu_);

  // One probe pass.
  void managePeersInternal(const y42::context::Ptr& ctx) EXCLUDES(mu_);
  // Unpins and forgets every healthy peer.
  void unpinAll() EXCLUDES(mu_);

  // For tests.
  std::vector<std::string> healthyNames() EXCLUDES(mu_);
  uint64_t curCount() EXCLUDES(mu_);
  uint64_t numFailuresMountTable() EXCLUDES(mu_);
  peerSyncInfo peerInfo(const std::string& name) EXCLUDES(mu_);

 private:
  // Candidates and whether the pass uses mount tables.
  std::pair<std::vector<connInfo>, bool> pickPeersToPingRandom(const y42::context::Ptr& ctx)
      REQUIRES(mu_);
  std::vector<connInfo> pingPeers(const y42::context::Ptr& ctx,
                                  const std::vector<connInfo>& candidates);
  void evictClosedPeerConnsLocked(const y42::context::Ptr& ctx) REQUIRES(mu_);
  // Whether a failed peer is still waiting out its back-off.
  bool backingOff(const std::string& name, bool mtTbl, base::Time now) REQUIRES(mu_);
  base::Time now() const { return (clock_ ? clock_ : base::MonotonicClock())->Now(); }

  const std::shared_ptr<peerEnv> env_;
  const base::SignalPtr closed_;
  base::Clock* const clock_;

  base::Mutex mu_;
  uint64_t numFailuresMountTable_ GUARDED_BY(mu_) = 0;
  uint64_t curCount_ GUARDED_BY(mu_) = 0;
  std::map<std::string, peerSyncInfo> peerTbl_ GUARDED_BY(mu_);
  std::map<std::string, connInfo> healthyPeerCache_ GUARDED_BY(mu_);
  // When pickPeer last handed each peer out, until the syncer's report.
  std::map<std::string, base::Time> pickedAt_ GUARDED_BY(mu_);
};

}  // namespace x::ref::services::tidestore::ysync::internal

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_PEER_MANAGER_INTERNAL_H_
