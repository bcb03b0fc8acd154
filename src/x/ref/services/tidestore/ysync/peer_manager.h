// The peer manager: which peer the syncer talks to next. A probe thread
// pings members of this store's syncgroups (through their mount tables, or
// at the addresses the neighbourhood shows) and keeps the ones that answer
// as healthy peers, each with a pinned connection; the syncer picks one
// healthy peer per exchange and reports how the exchange went.
//
//   auto pm = newPeerManager(env, closed, /*clock=*/nullptr);
//   base::Go("sync.managePeers", [&] { pm->managePeers(ctx); });
//   base::Result<connInfo> peer = pm->pickPeer(ctx);   // Internal "no usable peer"
//   ...
//   pm->updatePeerFromSyncer(ctx, *peer, start, failed);
//
// Mount-table passes that find no peer back off to a growing number of
// neighbourhood passes (2, 4, ... 64); healthy peers stay healthy however
// many members do not answer. A peer whose exchange failed leaves the
// healthy set and is not probed again before its own back-off (doubling per
// consecutive failure, and at least as long as the failed exchange held the
// syncer, up to maxPeerHoldOut) has passed; peers exchanged with before fill
// up to half of a pass's probes, ahead of the members never reached. The
// hold-outs are measured on a monotonic clock: a step of the system time
// neither stretches nor cuts them. Every pinned
// connection that leaves the healthy set, or that a probe made but did not
// keep, is unpinned.
// Probing is bounded: at most pingFanout candidates, maxNamesPerPeer names
// each and maxPingsInFlight names per pass.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_PEER_MANAGER_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_PEER_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "x/ref/services/tidestore/ping/ping.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "y42/context/context.h"
#include "y42/flow/model.h"

namespace x::ref::services::tidestore::ysync {

class syncService;

inline constexpr base::Duration peerManagementInterval = 10 * base::Millisecond;
inline constexpr int pingFanout = 10;
inline constexpr uint64_t pingFailuresCap = 6;
inline constexpr base::Duration peerConnectionTimeout = 2 * base::Second;
inline constexpr base::Duration channelTimeout = 2 * base::Second;
inline constexpr size_t maxNamesPerPeer = 8;
inline constexpr size_t maxPingsInFlight = 40;
// The first step of a failed peer's back-off; it doubles per consecutive
// failure, up to 2^pingFailuresCap steps.
inline constexpr base::Duration peerBackoffStep = 50 * base::Millisecond;
// The longest a failed peer is held out. An exchange that failed after a
// long time holds its peer out as long, so that a peer that drags its
// exchanges out before failing has at most half of the syncer's time; past
// this bound an honest peer whose long exchange failed once (a dropped
// connection) is tried again soon enough. Above the longest back-off and
// the stall bound of an exchange, so neither is cut short.
inline constexpr base::Duration maxPeerHoldOut = base::Minute;

// How to reach one peer: mount tables (from the member view) or addresses
// (from the neighbourhood); pinned, the open connection of a healthy peer.
struct connInfo {
  std::string relName;
  std::vector<std::string> mtTbls;
  std::vector<std::string> addrs;
  std::shared_ptr<y42::flow::PinnedConn> pinned;
};

// The syncer's outcomes with one peer.
struct peerSyncInfo {
  uint64_t numFailuresMountTable = 0;
  uint64_t numFailuresNeighborhood = 0;
  base::Time attemptTs;  // as the syncer reported it
  // On the peer manager's clock.
  base::Time successTs;
  base::Time retryTs;  // after a failure: not probed before
};

// What the peer manager needs of the engine; tests stand in for it.
class peerEnv {
 public:
  virtual ~peerEnv() = default;
  // This store's sync name.
  virtual std::string selfName() = 0;
  // The members of every syncgroup, with their mount tables.
  virtual std::map<std::string, std::set<std::string>> members(const y42::context::Ptr& ctx) = 0;
  // Those of members the neighbourhood sees now, with their addresses.
  virtual std::map<std::string, std::vector<std::string>> neighbors(
      const y42::context::Ptr& ctx,
      const std::map<std::string, std::set<std::string>>& members) = 0;
  // A random integer in [0, n), n > 0.
  virtual int randIntn(int n) = 0;
  // Pins a connection to each name, all within timeout.
  virtual std::map<std::string, ping::PingResult> ping(const y42::context::Ptr& ctx,
                                                       const std::vector<std::string>& names,
                                                       base::Duration timeout,
                                                       base::Duration chanTimeout) = 0;
};

class peerManager {
 public:
  virtual ~peerManager() = default;
  // The probe loop, until the close signal; unpins every kept connection
  // on the way out.
  virtual void managePeers(const y42::context::Ptr& ctx) = 0;
  // A healthy peer chosen at random; Internal "no usable peer" when none.
  virtual base::Result<connInfo> pickPeer(const y42::context::Ptr& ctx) = 0;
  virtual base::Error updatePeerFromResponder(const y42::context::Ptr& ctx, const std::string& peer,
                                              base::Time connTs,
                                              const server::interfaces::Knowledge& gvs) = 0;
  // The syncer's report of one exchange with peer begun at attemptTs (on
  // any clock: it is recorded, not measured with). The exchange's length
  // counts from when pickPeer handed the peer out.
  // failed: the peer could not be reached or refused the exchange.
  virtual base::Error updatePeerFromSyncer(const y42::context::Ptr& ctx, const connInfo& peer,
                                           base::Time attemptTs, bool failed) = 0;
};

// Whether an exchange's error counts against the peer: it could not be
// reached (ConnFail) or refused this store (NoAccess), so that a peer that
// keeps refusing backs off like one that is down.
bool peerExchangeFailed(const base::Error& err);

// clock: null for real time, the hold-outs on base::MonotonicClock().
std::shared_ptr<peerManager> newPeerManager(std::shared_ptr<peerEnv> env, base::SignalPtr closed,
                                            base::Clock* clock);

// The engine's environment: members from its syncgroups, neighbours from
// its neighbourhood scan, pings through the RPC client of the context.
std::shared_ptr<peerEnv> newSyncPeerEnv(syncService* s);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_PEER_MANAGER_H_
