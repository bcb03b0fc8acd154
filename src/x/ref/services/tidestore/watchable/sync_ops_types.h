// The records of the synchronization operations that reach the change log
// (sync_ops.h adds them to a transaction), and the syncgroup identifier they
// carry, apart from the functions that write them: a header that only holds
// these records, such as the sync schema's blob records, includes this one.
#ifndef X_REF_SERVICES_TIDESTORE_WATCHABLE_SYNC_OPS_TYPES_H_
#define X_REF_SERVICES_TIDESTORE_WATCHABLE_SYNC_OPS_TYPES_H_

#include <string>
#include <vector>

#include "y42/ydl/record.h"

namespace x::ref::services::tidestore::watchable {

// A syncgroup's internal identifier; under the sync schema's type name,
// which the stored log carries.
class GroupId : public std::string {
 public:
  using std::string::string;
  GroupId() = default;
  explicit GroupId(std::string s) : std::string(std::move(s)) {}
  YDL_NAMED(GroupId, "yx/x/ref/services/tidestore/server/interfaces.GroupId", std::string)
};

struct SyncgroupOp {
  GroupId SgId;
  std::vector<std::string> Prefixes;  // the syncgroup's collection prefixes
  bool Remove = false;                // the prefixes leave sync
  YDL_RECORD(SyncgroupOp, "yx/x/ref/services/tidestore/watchable.SyncgroupOp", SgId, Prefixes,
             Remove)
};

struct SyncSnapshotOp {
  y42::ydl::Bytes Key;      // a managed key
  y42::ydl::Bytes Version;  // its version at the time
  YDL_RECORD(SyncSnapshotOp, "yx/x/ref/services/tidestore/watchable.SyncSnapshotOp", Key, Version)
};

YDL_ENUM(StateChange, "yx/x/ref/services/tidestore/watchable.StateChange", PauseSync, ResumeSync);

struct DbStateChangeRequestOp {
  StateChange RequestType;
  YDL_RECORD(DbStateChangeRequestOp, "yx/x/ref/services/tidestore/watchable.DbStateChangeRequestOp",
             RequestType)
};

}  // namespace x::ref::services::tidestore::watchable

#endif  // X_REF_SERVICES_TIDESTORE_WATCHABLE_SYNC_OPS_TYPES_H_
