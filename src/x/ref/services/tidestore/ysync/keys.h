// Where the sync engine keeps its records: every key begins with the part
// "y" and its parts are joined with 0xFE (common::JoinKeyParts).
//
//   "y"                                   SyncData (top-level store)
//   "y" "a" <oid> <version>               DagNode
//   "y" "b" <oid>                         head version (a string)
//   "y" "c" <batch id, decimal>           BatchInfo
//   "y" "d"                               DbSyncState
//   "y" "e" <oid> <parent's length, %x> <parent> <child>   an edge of the version graph
//                                         (empty), kept for nodes that carry a rank (dag.h)
//   "y" "g" <log prefix>                  generation mark: no generation up to it
//                                         is handed out again (uint64)
//   "y" "i" <group id>                    SgLocalState
//   "y" "j" <group id> <caller digest>    member names the caller added by joins here
//   "y" "l" <log prefix> <device, decimal> <gen, %016x>   LocalLogRec
//   "y" "p" <oid>                         PendingObject: received versions left to apply
//                                         (pendingKey; its rules are pending.cc's)
//   "y" "r" <oid>                         the object's nodes carry ranks (empty; dag.h)
//   "y" "s" <group id> <version>          interfaces::Syncgroup
//   "y" "u" <exchange, %016x> <piece, %016x>  log keys a piece of an exchange stored, until
//                                         the exchange applies them (a list of strings)
//   "y" "w" "rm"                          the store watcher's resume marker
//
// The data log's prefix is "d"; a syncgroup's log has its object id
// ("y" "s" <group id>) as prefix. Values are one-shot encodings through
// store::Get and store::Put: a missing key is NoExist, a bad value Internal.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_KEYS_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_KEYS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;
using server::interfaces::GroupId;

inline constexpr std::string_view kSyncPrefix = "y";
inline constexpr std::string_view kDataLogPrefix = "d";

// The fixed prefixes, each "y" and one letter.
const std::string& dagNodePrefix();   // "y" "a"
const std::string& dagHeadPrefix();   // "y" "b"
const std::string& dagBatchPrefix();  // "y" "c"
const std::string& dbssKey();         // "y" "d"
const std::string& dagChildPrefix();  // "y" "e"
const std::string& genMarkPrefix();   // "y" "g"
const std::string& sgIdPrefix();      // "y" "i"
const std::string& logPrefix();       // "y" "l"
const std::string& pendingPrefix();   // "y" "p"
const std::string& dagRankPrefix();   // "y" "r"
const std::string& sgDataPrefix();    // "y" "s"
const std::string& resMarkKey();      // "y" "w" "rm"
// "y" "u": the lists of log keys that pieces of exchanges stored and that
// wait to be applied.
const std::string& unappliedPrefix();

// The pending record of an object (pending.cc).
std::string pendingKey(std::string_view oid);

// Log records.
std::string logRecKey(std::string_view prefix, uint64_t device, uint64_t gen);
std::string logRecsPerDeviceScanPrefix(std::string_view prefix, uint64_t device);
// The prefix, device and generation of a log key; Internal for any other key.
struct logRecKeyParts {
  std::string prefix;
  uint64_t device = 0;
  uint64_t gen = 0;
};
base::Result<logRecKeyParts> splitLogRecKey(const y42::context::Ptr& ctx, std::string_view key);
base::Error putLogRec(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view prefix,
                      const LocalLogRec& rec);
base::Result<LocalLogRec> getLogRec(const y42::context::Ptr& ctx, store::StoreReader& st,
                                    std::string_view prefix, uint64_t device, uint64_t gen);
base::Result<LocalLogRec> getLogRecByKey(const y42::context::Ptr& ctx, store::StoreReader& st,
                                         std::string_view key);

// The database's persisted sync state.
base::Error putDbSyncState(const y42::context::Ptr& ctx, store::Transaction& tx,
                           const DbSyncState& ds);
base::Result<DbSyncState> getDbSyncState(const y42::context::Ptr& ctx, store::StoreReader& st);

// The generation mark of one log (this device's generations in it that a
// start must not hand out again); 0 when none was stored.
std::string genMarkKey(std::string_view prefix);
base::Result<uint64_t> getGenMark(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view prefix);
// Stores mark unless a higher one is stored.
base::Error raiseGenMark(const y42::context::Ptr& ctx, store::Transaction& tx,
                         std::string_view prefix, uint64_t mark);

// The store watcher's resume marker.
base::Result<std::string> getResMark(const y42::context::Ptr& ctx, store::StoreReader& st);
base::Error setResMark(const y42::context::Ptr& ctx, store::Transaction& tx,
                       std::string_view marker);

// Object ids and collection prefixes.
std::string toRowKey(std::string_view collectionAndRow);  // "r" <collection-and-row>
// The encoded collection id and 0xFE, so that "a" does not cover "ab".
std::string toCollectionPrefixStr(const tsapi::Id& collection);
// The object id without its first part and the 0xFE after it; Internal for
// an id without separator (peers send object ids).
base::Result<std::string> stripFirstKeyPart(const y42::context::Ptr& ctx, std::string_view oid);

// Syncgroups: object id "y" "s" <group id>, versions under it, local state
// under "y" "i" <group id>.
std::string sgOID(const GroupId& gid);
// The group id of a syncgroup object id (exactly three parts, "y" "s");
// Internal "invalid sgoid <oid>" otherwise.
base::Result<GroupId> sgID(const y42::context::Ptr& ctx, std::string_view oid);
std::string sgDataKeyByOID(std::string_view oid, std::string_view version);
base::Result<SgLocalState> getSGIdEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                        const GroupId& gid);
base::Error setSGIdEntry(const y42::context::Ptr& ctx, store::Transaction& tx, const GroupId& gid,
                         const SgLocalState& state);
base::Result<server::interfaces::Syncgroup> getSGDataEntryByOID(const y42::context::Ptr& ctx,
                                                                store::StoreReader& st,
                                                                std::string_view oid,
                                                                std::string_view version);
base::Error setSGDataEntryByOID(const y42::context::Ptr& ctx, store::Transaction& tx,
                                std::string_view oid, std::string_view version,
                                const server::interfaces::Syncgroup& sg);
// The syncgroup at its head version.
base::Result<server::interfaces::Syncgroup> getSyncgroupByGid(const y42::context::Ptr& ctx,
                                                              store::StoreReader& st,
                                                              const GroupId& gid);
// Calls fn for every syncgroup of the store (by its local-state entry) until
// it answers true; entries that cannot be read are logged and skipped.
void forEachSyncgroup(
    const y42::context::Ptr& ctx, store::StoreReader& st,
    const std::function<bool(const GroupId&, const server::interfaces::Syncgroup&)>& fn);

// Module start-up: registers the records. Idempotent.
void InitTypes();

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_KEYS_H_
