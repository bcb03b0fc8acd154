// Syncgroups as a database store keeps them, beside keys.h (the object id,
// local state and record accessors): the group identifier, the remaining
// keys and accessors, and the checks of a record and its spec.
//
//   GroupId gid = SgIdToGid(dbId, sgId);          // 43 characters of base64
//   base::Result<bool> known = hasSGIdEntry(ctx, *sn, gid);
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
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/types.h"
#include "y42/yerror/yerror_fwd.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;
using server::interfaces::GroupId;

// The same on every store: SHA-256 of "<encoded db>/<encoded sg>" in
// unpadded standard base64.
GroupId SgIdToGid(const tsapi::Id& dbId, const tsapi::Id& sgId);

// The most syncgroups a database holds; a peer's request names at most as
// many.
inline constexpr size_t maxSyncgroupsPerDatabase = 1024;

std::string sgIdKey(std::string_view gid);
std::string sgDataKey(std::string_view gid, std::string_view version);
// Where an admin keeps the member names that one caller added by joins.
std::string sgJoinedByKey(std::string_view gid, std::string_view callerDigest);
// Unpadded standard base64 of the SHA-256 digest of b: 43 characters.
std::string digest64(std::string_view b);

base::Result<bool> hasSGIdEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                std::string_view gid);
base::Result<bool> hasSGDataEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view gid, std::string_view version);
// A missing key is NoExist carrying the key.
base::Error getSGDataEntry(const y42::context::Ptr& ctx, store::StoreReader& st,
                           std::string_view gid, std::string_view version,
                           server::interfaces::Syncgroup* sg);

class syncService;
class syncStateTable;

// The head of the syncgroup's version graph; NoExist for an unknown one.
base::Result<std::string> getSyncgroupVersion(const y42::context::Ptr& ctx, store::StoreReader& st,
                                              const GroupId& gid);
// A fresh record version: "%x" of a random 64-bit number.
std::string newSyncgroupVersion(syncService& s);

// Writes a syncgroup's first version and its local state in tx; with the
// creator flag also a log record at slot (reserved by the caller). Exist when the syncgroup or the
// version is known here; BadState when the database holds maxSyncgroupsPerDatabase already.
base::Error addSyncgroup(const y42::context::Ptr& ctx, syncService& s,
                         store::watchable::Transaction& tx, const std::string& version,
                         bool creator, const std::string& remotePublisher,
                         const server::interfaces::GenVector& genvec, const logSlot& slot,
                         const server::interfaces::Syncgroup& sg);
// Stores sg under version (a fresh one when empty) as the new head, whose
// parent is the previous head; withLog adds a log record at slot.
base::Error updateSyncgroupVersioning(const y42::context::Ptr& ctx, syncService& s,
                                      store::Transaction& tx, const GroupId& gid,
                                      std::string version, bool withLog, const logSlot& slot,
                                      const server::interfaces::Syncgroup& sg);
base::Error addSyncgroupLogRec(const y42::context::Ptr& ctx, syncService& s, store::Transaction& tx,
                               std::string_view oid, std::string_view version,
                               const std::vector<std::string>& parents, const logSlot& slot);
// Cuts a generation of the syncgroup's log, after the commit, at most at
// upTo: at the generation of the committed transaction's own record, so
// that the cut tells nothing of a concurrent one that reserved a higher
// generation and has yet to commit.
base::Error checkptSgLocalGen(const y42::context::Ptr& ctx, syncStateTable& state,
                              const tsapi::Id& dbId, const GroupId& gid,
                              uint64_t upTo = UINT64_MAX);

// Every version carries the whole member list: it has a bound, which
// every path that adds a member keeps (setMember) and every received
// version is checked against (verifySyncgroup), and one caller (the key
// its blessings are bound to) holds at most a few of its names through
// joins at an admin.
inline constexpr size_t maxSyncgroupMembers = 512;
inline constexpr size_t maxMembersPerCaller = 4;
// A join past either bound, or a record listing more members than
// maxSyncgroupMembers; parameters: the syncgroup id and the bound.
extern const y42::yerror::ErrorDef<tsapi::Id, int64_t> ErrTooManyMembers;

// Sets name's entry among sg's members. A name not listed yet needs room:
// at most maxSyncgroupMembers in all, and while sg waits for a publish to
// a named store one of them is kept for that store, which receiver (the
// publish's outcome) may take. TooManyMembers otherwise, sg unchanged.
base::Error setMember(const y42::context::Ptr& ctx, server::interfaces::Syncgroup& sg,
                      const std::string& name, const tsapi::SyncgroupMemberInfo& info,
                      bool receiver);

// BadArg with the first fault found; TooManyMembers past the member bound.
base::Error verifySyncgroup(const y42::context::Ptr& ctx, const server::interfaces::Syncgroup* sg);
base::Error verifySyncgroupSpec(const y42::context::Ptr& ctx, const tsapi::SyncgroupSpec* spec);
// Set equality: order and repeats do not matter.
bool sameCollections(const std::vector<tsapi::Id>& a, const std::vector<tsapi::Id>& b);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNCGROUP_H_
