/*
 * Keeps the peers that answered a ping, each with a pinned connection, and hands them to the
 * syncer one at a time. On each tick the probe loop chooses candidates under mu_, pings them
 * without it, and takes it again to merge the answers into the healthy cache. The syncer draws
 * from that cache with pickPeer and reports back through updatePeerFromSyncer, which on a failure
 * removes the peer and sets the time until which probes pass it over. The environment class near
 * the end supplies members, addresses, random numbers and pings from the engine.
 */
#include "x/ref/services/tidestore/ysync/peer_manager.h"

#include <algorithm>
#include <utility>

#include "base/select.h"
#include "base/timer.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/neighbourhood.h"
#include "x/ref/services/tidestore/ysync/peer_manager_internal.h"
#include "y42/naming/naming.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;

namespace internal {
namespace {

// Accepts null, so callers can pass on a ping result without a connection, or a release that
// turned out not to be needed.
void unpin(const std::shared_ptr<y42::flow::PinnedConn>& conn) {
  if (conn) conn->Unpin();
}

// Which candidate a pinged name belongs to, and through what.
struct nameInfo {
  // Position in the candidates given to pingPeers. The index below is a position in that
  // candidate's mtTbls if mtTbl is set, else in its addrs.
  size_t candidate;
  bool mtTbl;
  size_t index;
};

}  // namespace

void peerManagerImpl::managePeers(const y42::context::Ptr& ctx) {
  base::Ticker ticker(peerManagementInterval, clock_);
  while (!closed_->Closed()) {
    bool tick = false;
    // Waiting on the close signal as well ends the loop at once, not at the next tick.
    base::Select()
        .Recv(ticker.C(), [&](std::optional<base::Time> t) { tick = t.has_value(); })
        .OnSignal(closed_)
        .Run();
    // A tick and the close can arrive together, so the signal is looked at again before a pass
    // that may spend the whole ping time-out.
    if (!tick || closed_->Closed()) continue;
    managePeersInternal(ctx);
  }
  ticker.Stop();
  // Passes run on this same thread, so once the loop has ended none of them can put another
  // connection into the cache.
  unpinAll();
  ctx->VI(1)->Infof("sync: managePeers: channel closed, stop work and exit");
}

void peerManagerImpl::managePeersInternal(const y42::context::Ptr& ctx) {
  ctx->VI(2)->Infof("sync: managePeersInternal: begin");
  std::vector<connInfo> candidates;
  bool mtTbl = false;
  {
    // The lock covers the choice but not the pings, which may take seconds; pickPeer and the
    // syncer's reports go on meanwhile.
    base::MutexLock l(mu_);
    std::tie(candidates, mtTbl) = pickPeersToPingRandom(ctx);
  }
  if (!candidates.empty()) {
    std::vector<connInfo> reachable = pingPeers(ctx, candidates);
    std::vector<std::shared_ptr<y42::flow::PinnedConn>> released;
    {
      base::MutexLock l(mu_);
      if (reachable.empty()) {
        // The healthy peers were not probed: they keep their open
        // connections, however many candidates did not answer.
        if (mtTbl) {
          ++numFailuresMountTable_;
          // The number of neighbourhood passes before the mount tables are tried again: 2 after
          // the first failure, 4 after the second, 64 from the sixth on. A pass without candidates
          // does not get here and changes no count.
          curCount_ = uint64_t{1} << std::min(numFailuresMountTable_, pingFailuresCap);
        }
      } else {
        if (mtTbl) numFailuresMountTable_ = 0;
        for (connInfo& ci : reachable) {
          auto it = healthyPeerCache_.find(ci.relName);
          if (it != healthyPeerCache_.end()) {
            // If the entry already holds this same pin it must not be released, since the entry
            // goes on using it.
            if (it->second.pinned != ci.pinned) released.push_back(std::move(it->second.pinned));
            it->second = std::move(ci);
          } else {
            // The key is copied out first, because ci is moved from in the same call.
            std::string name = ci.relName;
            healthyPeerCache_.emplace(std::move(name), std::move(ci));
          }
        }
      }
    }
    // Unpinning may close a connection: not under the lock.
    for (const auto& conn : released) unpin(conn);
  }
  ctx->VI(2)->Infof("sync: managePeersInternal: end");
}

// The failure count is the one for the route being probed, while retryTs is shared by both routes.
// A peer without an entry, never reported on, is not backing off, and one whose retryTs is exactly
// now may be probed.
bool peerManagerImpl::backingOff(const std::string& name, bool mtTbl, base::Time now) {
  auto it = peerTbl_.find(name);
  if (it == peerTbl_.end()) return false;
  uint64_t failures = mtTbl ? it->second.numFailuresMountTable : it->second.numFailuresNeighborhood;
  return failures != 0 && now < it->second.retryTs;
}

std::pair<std::vector<connInfo>, bool> peerManagerImpl::pickPeersToPingRandom(
    const y42::context::Ptr& ctx) {
  // Done first, so that a peer whose connection has closed can be a candidate again in this very
  // pass.
  evictClosedPeerConnsLocked(ctx);
  std::map<std::string, std::set<std::string>> members = env_->members(ctx);
  members.erase(env_->selfName());
  if (members.empty()) {
    ctx->VI(4)->Infof("sync: pickPeersToPingRandom: no sgmembers found");
    return {{}, true};
  }
  const bool mtTbl = curCount_ == 0;
  std::map<std::string, std::vector<std::string>> neighbors;
  if (mtTbl) {
    ctx->VI(4)->Infof("sync: pickPeersToPingRandom: picking from all sgmembers");
  } else {
    // Counted down even if no neighbour is found below, so an empty neighbourhood cannot keep the
    // passes away from the mount tables for good.
    --curCount_;
    neighbors = env_->neighbors(ctx, members);
    if (neighbors.empty()) {
      ctx->VI(4)->Infof("sync: pickPeersToPingRandom: no neighbors found");
      return {{}, false};
    }
    ctx->VI(4)->Infof("sync: pickPeersToPingRandom: picking from neighbors");
  }
  // Up to pingFanout of the peers that are neither healthy nor backing off,
  // each chosen uniformly: first up to half of them among the peers this
  // store has exchanged with, so that one of them that dropped out is found
  // again however many members never answer; then among all the rest.
  base::Time t = now();
  std::vector<std::string> known, rest;
  auto consider = [&](const std::string& name) REQUIRES(mu_) {
    // An entry in peerTbl_ comes from the syncer's first report on a peer, failed or not, so
    // having one marks the peers exchanged with before.
    if (healthyPeerCache_.count(name) != 0 || backingOff(name, mtTbl, t)) return;
    (peerTbl_.count(name) != 0 ? known : rest).push_back(name);
  };
  if (mtTbl) {
    for (const auto& [name, tbls] : members) consider(name);
  } else {
    for (const auto& [name, addrs] : neighbors) consider(name);
  }
  std::vector<connInfo> out;
  // k of names, uniformly; those not chosen go to left.
  auto choose = [&](const std::vector<std::string>& names, int k, std::vector<std::string>* left) {
    int n = static_cast<int>(names.size());
    for (const std::string& name : names) {
      // With n names left and k still wanted, a name is taken with probability k/n, which gives
      // every name the same chance overall. For 3 names and k = 1 the chances are 1/3, then 1/2,
      // then certain for the last. If k is at least n, all are taken.
      if (k > 0 && env_->randIntn(n) < k) {
        connInfo ci;
        ci.relName = name;
        if (mtTbl) {
          const std::set<std::string>& tbls = members[name];
          ci.mtTbls.assign(tbls.begin(), tbls.end());
        } else {
          ci.addrs = neighbors[name];
        }
        out.push_back(std::move(ci));
        --k;
      } else if (left != nullptr) {
        left->push_back(name);
      }
      --n;
    }
  };
  // With 8 known peers and 20 others, 5 known ones are chosen and the remaining 3 join the others,
  // so 23 names compete for the last 5 places. With 2 known peers, 8 places are left for the rest.
  // The second call passes null because it walks rest itself, which must not grow meanwhile.
  choose(known, pingFanout / 2, &rest);
  choose(rest, pingFanout - static_cast<int>(out.size()), nullptr);
  return {std::move(out), mtTbl};
}

std::vector<connInfo> peerManagerImpl::pingPeers(const y42::context::Ptr& ctx,
                                                 const std::vector<connInfo>& candidates) {
  std::vector<std::string> names;
  std::map<std::string, nameInfo> info;
  auto add = [&](std::string name, nameInfo ni) {
    // A name shared by two candidates is pinged once, and its answer counts for the candidate that
    // added it first.
    if (names.size() >= maxPingsInFlight || info.count(name) != 0) return;
    names.push_back(name);
    info.emplace(std::move(name), ni);
  };
  // Every candidate gets its share of the names in flight.
  const size_t share = std::clamp(maxPingsInFlight / std::max<size_t>(candidates.size(), 1),
                                  size_t{1}, maxNamesPerPeer);
  // Ten candidates get 40 / 10 = 4 names each; two would get 20, cut to maxNamesPerPeer, 8.
  // Addresses use up the share first and mount tables take what is left of it.
  for (size_t c = 0; c < candidates.size(); ++c) {
    const connInfo& ci = candidates[c];
    size_t own = 0;
    for (size_t i = 0; i < ci.addrs.size() && own < share; ++i, ++own) {
      add(y42::naming::Join(ci.addrs[i], "%%sync"), {c, false, i});
    }
    for (size_t i = 0; i < ci.mtTbls.size() && own < share; ++i, ++own) {
      add(y42::naming::Join(ci.mtTbls[i], ci.relName, "%%sync"), {c, true, i});
    }
  }
  ctx->VI(4)->Infof("sync: pingPeers: sending names %v", names);
  std::map<std::string, ping::PingResult> results =
      env_->ping(ctx, names, peerConnectionTimeout, channelTimeout);
  ctx->VI(4)->Infof("sync: pingPeers: returned result %d names", results.size());

  std::vector<connInfo> out;
  std::map<std::string, size_t> byName;  // relName -> index in out
  for (auto& [name, r] : results) {
    auto ni = info.find(name);
    // Whatever connection came with an unusable result is still released here, as nothing else
    // will hold it.
    if (r.Err || !r.Conn || ni == info.end()) {
      unpin(r.Conn);
      continue;
    }
    const connInfo& cand = candidates[ni->second.candidate];
    // out.size() is the index the peer gets if it is new; for a peer already present the value is
    // ignored and its earlier index comes back.
    auto [it, fresh] = byName.try_emplace(cand.relName, out.size());
    if (fresh) {
      connInfo reach;
      reach.relName = cand.relName;
      reach.pinned = r.Conn;
      out.push_back(std::move(reach));
    } else {
      // One pinned connection per peer is enough.
      unpin(r.Conn);
    }
    // Taken after the push_back above, which may move the elements of out and leave an earlier
    // reference dangling.
    connInfo& reach = out[it->second];
    if (ni->second.mtTbl) {
      // Only the routes that answered are kept. Which of the two lists is filled later tells
      // updatePeerFromSyncer whose failure count to change.
      reach.mtTbls.push_back(cand.mtTbls[ni->second.index]);
    } else {
      reach.addrs.push_back(cand.addrs[ni->second.index]);
    }
  }
  return out;
}

// The caller holds mu_.
void peerManagerImpl::evictClosedPeerConnsLocked(const y42::context::Ptr& ctx) {
  for (auto it = healthyPeerCache_.begin(); it != healthyPeerCache_.end();) {
    const std::shared_ptr<y42::flow::PinnedConn>& p = it->second.pinned;
    std::shared_ptr<y42::flow::ManagedConn> conn = p ? p->Conn() : nullptr;
    if (conn == nullptr || conn->Closed()->Closed()) {
      ctx->VI(4)->Infof("sync: evictClosedPeerConnsLocked: evicting %s", it->first);
      // p refers into the entry, so the unpin has to come before the erase.
      unpin(p);
      it = healthyPeerCache_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<connInfo> peerManagerImpl::pickPeer(const y42::context::Ptr& ctx) {
  base::MutexLock l(mu_);
  evictClosedPeerConnsLocked(ctx);
  if (healthyPeerCache_.empty()) return yerror::ErrInternal.New(ctx, "no usable peer");
  auto it = healthyPeerCache_.begin();
  // The check for an empty cache above also keeps randIntn's argument positive.
  std::advance(it, env_->randIntn(static_cast<int>(healthyPeerCache_.size())));
  // Starts the measure of the exchange that updatePeerFromSyncer completes. The returned copy
  // shares the pin with the cache, and it is the cache's side that unpins it.
  pickedAt_[it->first] = now();
  return it->second;
}

base::Error peerManagerImpl::updatePeerFromResponder(const y42::context::Ptr&, const std::string&,
                                                     base::Time,
                                                     const server::interfaces::Knowledge&) {
  return base::Error();
}

base::Error peerManagerImpl::updatePeerFromSyncer(const y42::context::Ptr& ctx,
                                                  const connInfo& peer, base::Time attemptTs,
                                                  bool failed) {
  std::shared_ptr<y42::flow::PinnedConn> released;
  {
    base::MutexLock l(mu_);
    // Creates the entry on the first report, which from then on makes this peer a known one for
    // the choice of candidates.
    peerSyncInfo& info = peerTbl_[peer.relName];
    info.attemptTs = attemptTs;
    base::Time end = now();
    // The exchange's length on this manager's clock: the syncer's attemptTs
    // may be on a clock that stepped meanwhile.
    base::Duration took;
    // Without a recorded pick, took stays zero and only the back-off steps count.
    if (auto p = pickedAt_.find(peer.relName); p != pickedAt_.end()) {
      took = end.Sub(p->second);
      pickedAt_.erase(p);
    }
    bool viaAddrs = !peer.addrs.empty();
    if (failed) {
      auto it = healthyPeerCache_.find(peer.relName);
      if (it != healthyPeerCache_.end()) {
        // Moved out, to be unpinned once the lock is released.
        released = std::move(it->second.pinned);
        healthyPeerCache_.erase(it);
      }
      // The wait below is 50 ms after the first failure in a row, 100 ms after the second, and 3.2
      // s from the seventh on.
      uint64_t failures = ++(viaAddrs ? info.numFailuresNeighborhood : info.numFailuresMountTable);
      // Counted from the end of the failed exchange, and never shorter than
      // it was (up to maxPeerHoldOut): a peer that stalls each exchange up
      // to the stall bound then leaves the syncer to the others for as long.
      base::Duration wait =
          peerBackoffStep *
          static_cast<int64_t>(uint64_t{1} << std::min(failures - 1, pingFailuresCap));
      // A first failure after a 20 s exchange holds the peer out for 20 s, not 50 ms; one after 90
      // s is cut to a minute.
      info.retryTs = end.Add(std::min(std::max(wait, took), maxPeerHoldOut));
      ctx->VI(2)->Infof("sync: updatePeerFromSyncer: exchange with %s failed", peer.relName);
    } else {
      (viaAddrs ? info.numFailuresNeighborhood : info.numFailuresMountTable) = 0;
      info.successTs = end;
    }
  }
  unpin(released);
  return base::Error();
}

void peerManagerImpl::unpinAll() {
  std::map<std::string, connInfo> healthy;
  {
    base::MutexLock l(mu_);
    // Emptied under the lock and unpinned outside it, as unpinning may close connections.
    healthy.swap(healthyPeerCache_);
  }
  for (const auto& [name, ci] : healthy) unpin(ci.pinned);
}

std::vector<std::string> peerManagerImpl::healthyNames() {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, ci] : healthyPeerCache_) out.push_back(name);
  return out;
}

uint64_t peerManagerImpl::curCount() {
  base::MutexLock l(mu_);
  return curCount_;
}

uint64_t peerManagerImpl::numFailuresMountTable() {
  base::MutexLock l(mu_);
  return numFailuresMountTable_;
}

peerSyncInfo peerManagerImpl::peerInfo(const std::string& name) {
  base::MutexLock l(mu_);
  auto it = peerTbl_.find(name);
  // An unknown name gets a zero record and no entry in the table, so asking does not turn it into
  // a known peer.
  return it == peerTbl_.end() ? peerSyncInfo{} : it->second;
}

namespace {

// Borrows the engine without owning it, so the engine must outlive this object.
class syncPeerEnv final : public peerEnv {
 public:
  explicit syncPeerEnv(syncService* s) : s_(s) {}

  std::string selfName() override { return s_->name(); }

  // The engine's member view, which the initiator reads too: one rebuild
  // per expiry serves both.
  std::map<std::string, std::set<std::string>> members(const y42::context::Ptr& ctx) override {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [name, count] : s_->getMembers(ctx)) {
      std::optional<memberInfo> mi = s_->copyMemberInfo(ctx, name);
      // A member whose details are not found stays in the list with no mount tables; a mount-table
      // pass can still choose it but has no name to ping for it.
      out[name] = mi ? std::move(mi->mtTables) : std::set<std::string>{};
    }
    return out;
  }

  // The members the neighbourhood scan sees, at their advertised addresses.
  std::map<std::string, std::vector<std::string>> neighbors(
      const y42::context::Ptr&,
      const std::map<std::string, std::set<std::string>>& members) override {
    std::map<std::string, uint32_t> names;
    for (const auto& [name, tbls] : members) names.emplace(name, 0);
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [name, ad] : s_->nh().filterDiscoveryPeers(names))
      out.emplace(name, std::move(ad.Addresses));
    return out;
  }

  int randIntn(int n) override { return s_->randIntn(n); }

  std::map<std::string, ping::PingResult> ping(const y42::context::Ptr& ctx,
                                               const std::vector<std::string>& names,
                                               base::Duration timeout,
                                               base::Duration chanTimeout) override {
    base::Result<std::map<std::string, ping::PingResult>> r =
        ping::PingInParallel(ctx, names, timeout, chanTimeout);
    // A failure of the whole ping looks like no peer answering, so on a mount-table pass it
    // lengthens the back-off too.
    if (!r.ok()) return {};
    return std::move(*r);
  }

 private:
  syncService* const s_;
};

}  // namespace
}  // namespace internal

bool peerExchangeFailed(const base::Error& err) {
  if (!err) return false;
  // Compares error IDs, not messages. Errors with another ID answer false, so they are not held
  // against the peer.
  yerror::ID id = yerror::IDOf(err);
  return id == server::interfaces::ErrConnFail.ID || id == yerror::ErrNoAccess.ID;
}

std::shared_ptr<peerManager> newPeerManager(std::shared_ptr<peerEnv> env, base::SignalPtr closed,
                                            base::Clock* clock) {
  return std::make_shared<internal::peerManagerImpl>(std::move(env), std::move(closed), clock);
}

std::shared_ptr<peerEnv> newSyncPeerEnv(syncService* s) {
  return std::make_shared<internal::syncPeerEnv>(s);
}

}  // namespace x::ref::services::tidestore::ysync
