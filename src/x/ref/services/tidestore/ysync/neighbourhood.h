// What the engine sees of its neighbourhood: one scan for the advertisements
// of the Sync interface, kept as three maps (every advertisement by id, the
// instances by sync name, the admins of each syncgroup by group id). The
// peer manager asks which syncgroup members are nearby and at what
// addresses; joining asks for the admins of a syncgroup nearby.
//
//   neighbourhood nh;
//   base::Go("sync.discoverNeighborhood", [&] { nh.discoverNeighborhood(ctx, d, closed); });
//   std::map<std::string, Advertisement> near = nh.filterDiscoveryPeers(members);
//
// An advertisement names an instance ("p", its sync name) or a syncgroup it
// administers ("db", "d", "sb", "s": the database and syncgroup ids); the
// two are read independently.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_NEIGHBOURHOOD_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_NEIGHBOURHOOD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/signal_fwd.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "y42/context/context_fwd.h"
#include "y42/discovery/discovery.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::ysync {

// The interface name of every advertisement and scan of the engine.
const std::string& ifName();
// The scan's query: v.InterfaceName="<ifName>", without spaces.
std::string neighbourhoodQuery();

class neighbourhood {
 public:
  // Scans d for the engine's advertisements and applies each update until
  // closed fires or the scan ends. A scan that cannot start is logged and
  // leaves the maps absent.
  void discoverNeighborhood(const y42::context::Ptr& ctx,
                            const std::shared_ptr<y42::discovery::T>& d,
                            const base::SignalPtr& closed) EXCLUDES(discoveryLock_);

  // One update: ad set for an advertisement found (or changed), empty for
  // one lost. id is the advertisement id's text.
  void updateDiscoveryInfo(const y42::context::Ptr& ctx, const std::string& id,
                           const std::optional<y42::discovery::Advertisement>& ad)
      EXCLUDES(discoveryLock_);

  // The instances among members that are nearby, by sync name.
  std::map<std::string, y42::discovery::Advertisement> filterDiscoveryPeers(
      const std::map<std::string, uint32_t>& members) EXCLUDES(discoveryLock_);
  // The advertisements of the syncgroup's admins nearby, in no set order.
  std::vector<y42::discovery::Advertisement> filterSyncgroupAdmins(
      const ::y42::services::tidestore::Id& dbId, const ::y42::services::tidestore::Id& sgId)
      EXCLUDES(discoveryLock_);

  // Receives after updates were applied (several may coalesce into one).
  const base::Chan<bool>& updated() const { return updated_; }

 private:
  void apply(const y42::context::Ptr& ctx, const std::string& id,
             const std::optional<y42::discovery::Advertisement>& ad) EXCLUDES(discoveryLock_);

  const base::Chan<bool> updated_{1};
  base::Mutex discoveryLock_;
  // False until the first update: the maps are absent, filters answer none.
  bool seen_ GUARDED_BY(discoveryLock_) = false;
  std::map<std::string, y42::discovery::Advertisement> discoveryIds_ GUARDED_BY(discoveryLock_);
  std::map<std::string, y42::discovery::Advertisement> discoveryPeers_ GUARDED_BY(discoveryLock_);
  std::map<server::interfaces::GroupId, std::map<std::string, y42::discovery::Advertisement>>
      discoverySyncgroups_ GUARDED_BY(discoveryLock_);
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_NEIGHBOURHOOD_H_
