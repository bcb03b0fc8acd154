// The steps of conflict resolution, for conflict_resolution.cc and its
// tests: the policy, the grouping of application conflicts over batches,
// last writer wins and the exchange with the application's resolver.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_CONFLICT_RESOLUTION_INTERNAL_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_CONFLICT_RESOLUTION_INTERNAL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/ysync/conflict_resolution.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/conflict_types.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::ysync::internal {

// One application group: its batches with the side each was reached
// through, and its objects with the group's batches that hold each (in the
// order grouping met them). A group always has at least one object.
struct crGroup {
  std::map<uint64_t, tsapi::BatchSource> batchSource;
  std::map<std::string, std::vector<uint64_t>> batchesByOid;
};

struct groupedCrData {
  std::vector<crGroup> groups;
  std::set<std::string> oids;  // every object placed in a group
};

// The resolver of one conflicting object under the policy (no metadata:
// last writer wins). Objects that are not rows, and rows whose id does not
// parse, go to last writer wins; so does Defer, which has no later step to
// defer to.
tsapi::ResolverType getResolutionType(const y42::context::Ptr& ctx, const std::string& oid,
                                      const std::optional<tsapi::SchemaMetadata>& schema);

// Closes the conflicts over the batches of their heads, adding the objects
// met that the peer did not update to st.updObjects (isAddedByCr). Only
// rows join groups: other objects met in a batch are left to last writer
// wins.
base::Result<groupedCrData> groupConflicts(const y42::context::Ptr& ctx, crState& st,
                                           const std::set<std::string>& appConflicts);

// Last writer wins for each conflict of oids without a resolution: the
// later UpdTime, then the greater version.
base::Error resolveViaTimestamp(const y42::context::Ptr& ctx, crState& st,
                                const std::set<std::string>& oids);

// For the syncgroup exchange, before last writer wins: a conflict one of
// whose heads was stored without its log record (a join's or a publish's
// version whose record has yet to come) has no time to compare; the store
// keeps its head, unlinked, and the conflict leaves conflicts. The
// exchange goes on, so that it holds back no other syncgroup; the record,
// once it comes, joins the version to the graph, and an admin's version
// over both heads follows.
base::Error keepSyncgroupsWithoutRecord(const y42::context::Ptr& ctx, crState& st,
                                        std::set<std::string>& conflicts);

// For the syncgroup exchange, after last writer wins: where the head each
// object moves to lists fewer members than its heads and the versions the
// exchange brought, an admin resolves it with a new version (createNew,
// val the encoded record) that lists them all, the chosen head's entry
// where both name one, and any other store keeps its head, unlinked.
base::Error keepSyncgroupMembers(const y42::context::Ptr& ctx, crState& st);

// Sends each group to the application's resolver and, once every group is
// answered, turns the answers into resolutions. The wait for each answer
// ends with Timeout after st.answerWait, with Canceled when st.sync closes
// or ctx ends.
base::Error resolveViaApp(const y42::context::Ptr& ctx, crState& st, const groupedCrData& groups);

}  // namespace x::ref::services::tidestore::ysync::internal

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_CONFLICT_RESOLUTION_INTERNAL_H_
