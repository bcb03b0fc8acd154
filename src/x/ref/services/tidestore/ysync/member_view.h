// Which stores share syncgroups with this one (the member view), and this
// store's standing, per syncgroup, as a keeper of blobs (its priorities).
//
//   memberView mv;                                    // owned by the engine
//   std::map<std::string, uint32_t> n = mv.getMembers(ctx, visitAll);
//   std::optional<memberInfo> m = mv.copyMemberInfo(ctx, "1a2b");
//
// The view is rebuilt from every syncgroup of every database at most once
// per memberViewTTL, by getMembers; copyMemberInfo never rebuilds.
// A syncgroup's priority record in the blob store is read, changed and
// written under that syncgroup's entry of sgPriorityLocks(), so that two
// updaters do not lose each other's change.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_MEMBER_VIEW_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_MEMBER_VIEW_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;
using server::interfaces::GroupId;

inline constexpr base::Duration memberViewTTL = 2 * base::Second;
inline constexpr float blobSyncDistanceDecay = 5.0f;
inline constexpr base::Duration blobRecencyTimeSlop = 120 * base::Second;

// A member's info in each syncgroup of one database.
using sgMemberInfo = std::map<GroupId, tsapi::SyncgroupMemberInfo>;

struct memberInfo {
  std::map<tsapi::Id, sgMemberInfo, idLess> db2sg;
  std::set<std::string> mtTables;  // the mount tables of all its syncgroups
};

using memberMap = std::map<std::string, memberInfo>;

// Calls its argument once for every syncgroup of every database that can
// be read (database id, group id, record).
using syncgroupVisitor =
    std::function<void(const std::function<void(const tsapi::Id&, const GroupId&,
                                                const server::interfaces::Syncgroup&)>&)>;

class syncService;
// The visitor of every syncgroup of every database of the engine, each
// database read through a snapshot of its own.
syncgroupVisitor allSyncgroups(const y42::context::Ptr& ctx, syncService& s);

// Merges one syncgroup's joiners into members.
void refreshSyncgroupMembers(const GroupId& gid, const server::interfaces::Syncgroup& sg,
                             const tsapi::Id& dbId, memberMap& members);

class memberView {
 public:
  // Starts with no members, expiring at the given time (zero: at once).
  explicit memberView(base::Time expiration = base::Time()) : expiration_(expiration) {}

  // The number of syncgroups, over all databases, that list each member;
  // rebuilds the view first when it has expired.
  std::map<std::string, uint32_t> getMembers(const y42::context::Ptr& ctx,
                                             const syncgroupVisitor& visit) EXCLUDES(mu_);
  // A deep copy of what the view knows of the member; nothing when unknown.
  std::optional<memberInfo> copyMemberInfo(const y42::context::Ptr& ctx, const std::string& member)
      EXCLUDES(mu_);
  // The syncgroups of sgs in which peer is a member of device type 0, in
  // the database dbId (every database for the zero id).
  std::set<GroupId> syncgroupsWithServer(const tsapi::Id& dbId, const std::string& peer,
                                         const std::set<GroupId>& sgs) EXCLUDES(mu_);
  // Replaces the members (the first view at start-up, and tests).
  void reset(memberMap members, base::Time expiration) EXCLUDES(mu_);
  // Makes the next getMembers rebuild the view: a member was just added
  // here, and whoever asks next must see it.
  void expire() EXCLUDES(mu_);

 private:
  void refreshMembersIfExpired(const y42::context::Ptr& ctx, const syncgroupVisitor& visit)
      REQUIRES(mu_);

  base::SharedMutex mu_;
  base::Time expiration_ GUARDED_BY(mu_);
  memberMap members_ GUARDED_BY(mu_);
};

// Whether the peer's priority r ranks above this store's l; a store of
// device type 0 never ranks below anybody.
bool ranksBelow(const server::interfaces::SgPriority& l, const server::interfaces::SgPriority& r);
// Moves l towards r when l ranks below r; returns whether l changed.
bool updateSyncgroupPriority(const y42::context::Ptr& ctx, server::interfaces::SgPriority* l,
                             const server::interfaces::SgPriority& r);
// Applies a peer's priorities to this store's records; every entry is tried
// and the first error is returned.
base::Error updateAllSyncgroupPriorities(const y42::context::Ptr& ctx,
                                         localblobstore::BlobStore& bst,
                                         const server::interfaces::SgPriorities& remote);
// Fills out with this store's priority in each syncgroup of sgs that has
// one; returns the first error.
base::Error addSyncgroupPriorities(const y42::context::Ptr& ctx, localblobstore::BlobStore& bst,
                                   const std::set<GroupId>& sgs,
                                   server::interfaces::SgPriorities* out);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_MEMBER_VIEW_H_
