// The definitions of the schema types declared in sync_ops_types.h.
#include "x/ref/services/tidestore/watchable/sync_ops_types.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::services::tidestore::watchable {

YDL_DEFINE_NAMED(GroupId);
YDL_DEFINE_RECORD(SyncgroupOp);
YDL_DEFINE_RECORD(SyncSnapshotOp);
YDL_DEFINE_ENUM(StateChange);
YDL_DEFINE_RECORD(DbStateChangeRequestOp);

}  // namespace x::ref::services::tidestore::watchable
