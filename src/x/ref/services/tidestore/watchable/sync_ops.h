// The synchronization operations that reach the change log on request, in
// the same commit as the data: a syncgroup's prefixes joining or leaving
// sync, a managed key's version at a syncgroup's bootstrap, and an
// application's pause or resume of sync for a database. Each Add* records
// one operation in a watchable transaction; nothing is stored unless the
// transaction commits. The records are in sync_ops_types.h.
//
//   base::Error err = watchable::AddSyncgroupOp(ctx, *tx, sgId, {"r\xfe" "c1"}, false);
#ifndef X_REF_SERVICES_TIDESTORE_WATCHABLE_SYNC_OPS_H_
#define X_REF_SERVICES_TIDESTORE_WATCHABLE_SYNC_OPS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/watchable/sync_ops_types.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::watchable {

using store::watchable::Transaction;

base::Error AddSyncgroupOp(const y42::context::Ptr& ctx, Transaction& tx, const GroupId& sgId,
                           const std::vector<std::string>& prefixes, bool remove);
// A key the transaction's store does not manage fails with Internal in ctx:
// "cannot create SyncSnapshotOp on unmanaged key: <key>".
base::Error AddSyncSnapshotOp(const y42::context::Ptr& ctx, Transaction& tx, std::string_view key,
                              std::string_view version);
base::Error AddDbStateChangeRequestOp(const y42::context::Ptr& ctx, Transaction& tx,
                                      StateChange op);

// Module start-up: registers the four types. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::watchable

#endif  // X_REF_SERVICES_TIDESTORE_WATCHABLE_SYNC_OPS_H_
