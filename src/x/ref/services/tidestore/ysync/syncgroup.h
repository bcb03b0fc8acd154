// Syncgroups as a database store keeps them: the group identifier, the keys
// of a syncgroup's local state and of its record at each version, the local
// state record, and the checks of a record and its spec.
//
//   GroupId gid = SgIdToGid(dbId, sgId);          // 43 characters of base64
//   SgLocalState ls;
//   if (base::Error err = getSGIdEntry(ctx, *sn, gid, &ls)) return err;
//
// Everything here works inside the caller's transaction or snapshot and
// holds no lock.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/types.h"
#include "y42/ydl/record.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;
using server::interfaces::GroupId;

// This store's view of one syncgroup.
struct SgLocalState {
  uint32_t NumLocalJoiners = 0;                 // local creates and joins
  bool Watched = false;                         // the store watcher tracks its collections
  std::string RemotePublisher;                  // who published it here, if anybody
  bool SyncPending = false;                     // its metadata has not arrived yet
  server::interfaces::GenVector PendingGenVec;  // what the source had
  YDL_RECORD(SgLocalState, "yx/x/ref/services/tidestore/ysync.SgLocalState", NumLocalJoiners,
             Watched, RemotePublisher, SyncPending, PendingGenVec)
};

// The same on every store: SHA-256 of "<encoded db>/<encoded sg>" in
// unpadded standard base64.
GroupId SgIdToGid(const tsapi::Id& dbId, const tsapi::Id& sgId);

// "y" 0xFE "i" and "y" 0xFE "s".
const std::string& sgIdPrefix();
const std::string& sgDataPrefix();

std::string sgIdKey(std::string_view gid);
// The object id that names the syncgroup's version graph and log.
std::string sgOID(std::string_view gid);
std::string sgDataKey(std::string_view gid, std::string_view version);
std::string sgDataKeyByOID(std::string_view oid, std::string_view version);
// The group identifier in an object id or a local-state key: the third part
// of at most three. Fewer parts: "invalid sgoid <key>".
base::Result<GroupId> sgID(std::string_view oid);

base::Result<bool> hasSGIdEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                std::string_view gid);
base::Result<bool> hasSGDataEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view gid, std::string_view version);
base::Error setSGIdEntry(const y42::context::Ptr& ctx, store::StoreWriter& tx, std::string_view gid,
                         const SgLocalState& state);
base::Error setSGDataEntryByOID(const y42::context::Ptr& ctx, store::StoreWriter& tx,
                                std::string_view oid, std::string_view version,
                                const server::interfaces::Syncgroup& sg);
// A missing key is NoExist carrying the key.
base::Error getSGIdEntry(const y42::context::Ptr& ctx, store::StoreReader& st, std::string_view gid,
                         SgLocalState* state);
base::Error getSGDataEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                           std::string_view gid, std::string_view version,
                           server::interfaces::Syncgroup* sg);
base::Error getSGDataEntryByOID(const y42::context::Ptr& ctx, store::StoreReader& st,
                                std::string_view oid, std::string_view version,
                                server::interfaces::Syncgroup* sg);

// BadArg with the first fault found.
base::Error verifySyncgroup(const y42::context::Ptr& ctx, const server::interfaces::Syncgroup* sg);
base::Error verifySyncgroupSpec(const y42::context::Ptr& ctx, const tsapi::SyncgroupSpec* spec);
// Set equality: order and repeats do not matter.
bool sameCollections(const std::vector<tsapi::Id>& a, const std::vector<tsapi::Id>& b);

// Registers SgLocalState. Idempotent.
void initSyncgroupTypes();

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_H_
