/*
 * Keeps a cached map from each member to the syncgroups that list it, and blends peers' blob
 * priorities into the records of the blob store. The map is filled by getMembers, through the
 * visitor, or by reset; copyMemberInfo and syncgroupsWithServer read what is there, however old,
 * and find nothing before that. The priority functions do not touch the view: ranksBelow decides,
 * updateSyncgroupPriority computes the new value, and updateAllSyncgroupPriorities stores it.
 */
#include "x/ref/services/tidestore/ysync/member_view.h"

#include <utility>

#include "x/ref/services/tidestore/ysync/keyed_lock.h"

namespace x::ref::services::tidestore::ysync {

namespace ifc = server::interfaces;

// Only adds or overwrites entries. A member that has left is dropped because the caller starts
// from an empty map.
void refreshSyncgroupMembers(const GroupId& gid, const ifc::Syncgroup& sg, const tsapi::Id& dbId,
                             memberMap& members) {
  for (const auto& [name, info] : sg.Joiners) {
    memberInfo& m = members[name];
    m.db2sg[dbId][gid] = info;
    m.mtTables.insert(sg.Spec.MountTables.begin(), sg.Spec.MountTables.end());
  }
}

std::map<std::string, uint32_t> memberView::getMembers(const y42::context::Ptr& ctx,
                                                       const syncgroupVisitor& visit) {
  // A writer lock, as the call may replace the map. The visitor runs with mu_ held, so it must not
  // call back into this view.
  base::WriterLock l(mu_);
  refreshMembersIfExpired(ctx, visit);
  std::map<std::string, uint32_t> counts;
  for (const auto& [name, m] : members_) {
    uint32_t n = 0;
    for (const auto& [db, sgs] : m.db2sg) n += static_cast<uint32_t>(sgs.size());
    counts[name] = n;
  }
  return counts;
}

void memberView::refreshMembersIfExpired(const y42::context::Ptr&, const syncgroupVisitor& visit) {
  if (base::Now() < expiration_) return;
  memberMap fresh;
  visit([&](const tsapi::Id& dbId, const GroupId& gid, const ifc::Syncgroup& sg) {
    refreshSyncgroupMembers(gid, sg, dbId, fresh);
  });
  members_ = std::move(fresh);
  // The lifetime counts from the end of the scan, so a slow scan does not use it up.
  expiration_ = base::Now().Add(memberViewTTL);
}

// The old members stay readable until the next getMembers replaces them.
void memberView::expire() {
  base::WriterLock l(mu_);
  expiration_ = base::Time();
}

std::optional<memberInfo> memberView::copyMemberInfo(const y42::context::Ptr&,
                                                     const std::string& member) {
  base::ReaderLock l(mu_);
  auto it = members_.find(member);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

std::set<GroupId> memberView::syncgroupsWithServer(const tsapi::Id& dbId, const std::string& peer,
                                                   const std::set<GroupId>& sgs) {
  std::set<GroupId> out;
  base::ReaderLock l(mu_);
  auto it = members_.find(peer);
  if (it == members_.end()) return out;
  // Results go into one set, so a group id found in several databases is reported once.
  auto consider = [&](const sgMemberInfo& inDb) {
    for (const GroupId& gid : sgs) {
      auto s = inDb.find(gid);
      if (s != inDb.end() && s->second.BlobDevType == 0) out.insert(gid);
    }
  };
  if (dbId.Blessing.empty() && dbId.Name.empty()) {
    for (const auto& [db, inDb] : it->second.db2sg) consider(inDb);
  } else if (auto d = it->second.db2sg.find(dbId); d != it->second.db2sg.end()) {
    consider(d->second);
  }
  return out;
}

void memberView::reset(memberMap members, base::Time expiration) {
  base::WriterLock l(mu_);
  members_ = std::move(members);
  expiration_ = expiration;
}

// A lower device type ranks higher. Between equal types, r wins if it is more than 120 s newer,
// whatever the distances; if it is less than 120 s older, or up to 120 s newer, the smaller
// distance wins; if it is older than that, it loses.
bool ranksBelow(const ifc::SgPriority& l, const ifc::SgPriority& r) {
  if (l.DevType == 0) return false;
  if (r.DevType < l.DevType) return true;
  if (r.DevType != l.DevType) return false;
  if (r.ServerTime > l.ServerTime.Add(blobRecencyTimeSlop)) return true;
  // A NaN distance never compares smaller.
  return r.ServerTime > l.ServerTime.Add(-blobRecencyTimeSlop) && r.Distance < l.Distance;
}

bool updateSyncgroupPriority(const y42::context::Ptr&, ifc::SgPriority* l,
                             const ifc::SgPriority& r) {
  if (!ranksBelow(*l, r)) return false;
  // A running average that gives r's distance plus one a weight of one fifth: from 2 towards a
  // peer at 0 it is (2 * 4 + 0 + 1) / 5 = 1.8. DevType is left alone.
  l->Distance =
      (l->Distance * (blobSyncDistanceDecay - 1.0f) + r.Distance + 1.0f) / blobSyncDistanceDecay;
  l->ServerTime = r.DevType == 0 ? base::Now() : r.ServerTime;
  return true;
}

base::Error updateAllSyncgroupPriorities(const y42::context::Ptr& ctx,
                                         localblobstore::BlobStore& bst,
                                         const ifc::SgPriorities& remote) {
  base::Error first;
  for (const auto& [gid, rp] : remote) {
    // Held until the end of this turn, so it spans the read and the write, and no two groups'
    // locks are held at once by this loop.
    keyedLock::Guard g = sgPriorityLocks().Lock(&bst, gid);
    localblobstore::PerSyncgroup psg;
    base::Error err = bst.GetPerSyncgroup(ctx, gid, &psg);
    // A failed read skips the write, so a group without a record does not gain one from a peer.
    if (!err && updateSyncgroupPriority(ctx, &psg.Priority, rp)) {
      err = bst.SetPerSyncgroup(ctx, gid, psg);
    }
    if (err && !first) first = err;
  }
  return first;
}

base::Error addSyncgroupPriorities(const y42::context::Ptr& ctx, localblobstore::BlobStore& bst,
                                   const std::set<GroupId>& sgs, ifc::SgPriorities* out) {
  base::Error first;
  for (const GroupId& gid : sgs) {
    localblobstore::PerSyncgroup psg;
    if (base::Error err = bst.GetPerSyncgroup(ctx, gid, &psg)) {
      if (!first) first = err;
      // The group is left out of out, which stays usable for the others even when an error is
      // returned.
      continue;
    }
    (*out)[gid] = psg.Priority;
  }
  return first;
}

}  // namespace x::ref::services::tidestore::ysync
