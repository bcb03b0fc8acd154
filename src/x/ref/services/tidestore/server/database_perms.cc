// The database's own permissions, the listing of its collections, the sync
// pause and resume requests, and the view through which the sync engine
// reaches the database.
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/server/types.h"
#include "x/ref/services/tidestore/server/util/util.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/watchable/sync_ops.h"
#include "y42/glob/glob.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {

namespace {

namespace yerror = ::y42::yerror;
namespace nameutil = ::y42::tidestore::util;
using y42::context::Ptr;

// The keys of the collections' permissions records: "c", 0xFE, encoded Id,
// 0xFE. The Id is the second part.
std::string collectionIdPart(std::string_view key) {
  // The limit of 3 yields "c", the encoded Id and whatever follows the second 0xFE, which is empty
  // here. A key with fewer than two parts gives an empty string instead of an index past the end.
  std::vector<std::string> parts = common::SplitNKeyParts(key, 3);
  return parts.size() >= 2 ? parts[1] : std::string();
}

}  // namespace

base::Result<std::tuple<access::Permissions, std::string>> database::GetPermissions(
    const Ptr& ctx, const y42::rpc::ServerCall& call) {
  // The use must stay in scope to the end of the method: a database destroyed meanwhile keeps its
  // store open until the running uses end.
  base::Result<dbUse> use = acquire(ctx);
  if (!use.ok()) return use.error();
  DatabaseData data;
  // One read supplies both the permissions and the version, so the pair returned belongs together
  // without a snapshot.
  if (base::Error err = util::GetWithAuth(ctx, call, *st_, stKey(), &data)) return err;
  return std::make_tuple(data.Perms, util::FormatVersion(data.Version));
}

base::Error database::SetPermissions(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                     const access::Permissions& perms, const std::string& version) {
  // Only existence is settled here. Access and version are not checked in this method; the service
  // gets the id, not this object, together with the caller's version text.
  if (!exists_) return noExist(ctx);
  return s_->setDatabasePerms(ctx, call, id_, perms, version);
}

base::Error database::setPermsInternal(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                       const access::Permissions& perms,
                                       const std::string& version) {
  // An absent database ends the process here, where SetPermissions answers with an error, so
  // callers must have established existence first.
  if (!exists_) base::Fatal(base::Sprintf("database %v does not exist", nameutil::EncodeId(id_)));
  base::Result<dbUse> use = acquire(ctx);
  if (!use.ok()) return use.error();
  // The body can run again after a conflicting commit. Declaring the record inside it makes each
  // attempt start from what that attempt read, not from an already raised version.
  return store::RunInTransaction(st_, [&](store::Transaction& tx) {
    DatabaseData data;
    return util::UpdateWithAuth(ctx, call, tx, stKey(), &data, [&]() -> base::Error {
      // The comparison uses the record read in this same transaction, so two writers that both saw
      // version 0 cannot both succeed: the first commit makes it 1, and the other then fails the
      // check. An empty version skips this protection.
      if (base::Error err = util::CheckVersion(ctx, version, data.Version)) return err;
      data.Perms = perms;
      // The version rises on every accepted call, even when the new permissions equal the old
      // ones.
      ++data.Version;
      return base::Error();
    });
  });
}

base::Result<tsapi::Ids> database::ListCollections(const Ptr& ctx, const y42::rpc::ServerCall& call,
                                                   const tsapi::BatchHandle& bh) {
  tsapi::Ids ids;
  base::Error err =
      runWithExistingBatchOrNewSnapshot(ctx, call, bh, [&](store::SnapshotOrTransaction& sntx) {
        DatabaseData data;
        if (base::Error err = util::GetWithAuth(ctx, call, sntx, stKey(), &data)) return err;
        auto [start, limit] = common::ScanPrefixArgs(common::CollectionPermsPrefix, "");
        std::shared_ptr<store::Stream> it = sntx.Scan(start, limit);
        std::string keyBuf;
        while (it->Advance()) {
          base::Result<tsapi::Id> cid = nameutil::DecodeId(collectionIdPart(it->Key(&keyBuf)));
          if (!cid.ok()) {
            // The loop is left before the stream is exhausted, so the stream is cancelled first.
            // One undecodable key fails the whole listing; the Ids gathered so far are dropped,
            // not returned as a partial result.
            it->Cancel();
            return yerror::New(yerror::ErrInternal, ctx, cid.error());
          }
          ids.push_back(std::move(*cid));
        }
        // Advance also returns false when the scan fails, so without this a broken scan would pass
        // for a short but complete list.
        return it->Err();
      });
  if (err) return err;
  return ids;
}

// A collection's child name is its encoded Id as stored: the very name
// element the dispatcher decodes.
base::Error database::GlobChildren__(const Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                                     const y42::glob::Element* matcher) {
  base::Result<dbUse> use = acquire(ctx);
  if (!use.ok()) return use.error();
  // There is no batch handle in this call, so access and children are read from a snapshot of its
  // own. The matcher is dereferenced below and must not be null.
  return store::RunWithSnapshot(st_, [&](store::SnapshotOrTransaction& sn) -> base::Error {
    DatabaseData data;
    if (base::Error err = util::GetWithAuth(ctx, call, sn, stKey(), &data)) return err;
    return util::GlobEncodedChildren(ctx, call, *matcher, sn, common::CollectionPermsPrefix);
  });
}

namespace {

// Pause and resume reach the sync engine through the change log. Either
// stops or restarts the database's replication for every peer, so the
// caller must hold the method's tag on the database's permissions.
base::Error requestSyncStateChange(database& d, const Ptr& ctx, const y42::rpc::ServerCall& call,
                                   ::x::ref::services::tidestore::watchable::StateChange change) {
  return d.runInTransaction(ctx, [&](transactionState& ts) -> base::Error {
    DatabaseData data;
    // Reading the permissions inside the transaction ties the check to the commit: if they change
    // before it, the commit conflicts and the next attempt checks the new ones.
    if (base::Error err = util::GetWithAuth(ctx, call, *ts.tx, database::stKey(), &data)) {
      return err;
    }
    // Success means that the request was committed to the log, not that the engine has already
    // acted on it.
    return ::x::ref::services::tidestore::watchable::AddDbStateChangeRequestOp(ctx, *ts.tx, change);
  });
}

}  // namespace

// No existence check is needed here, since runInTransaction itself answers NoExist for an absent
// database.
base::Error database::PauseSync(const Ptr& ctx, const y42::rpc::ServerCall& call) {
  return requestSyncStateChange(*this, ctx, call,
                                ::x::ref::services::tidestore::watchable::StateChange::PauseSync);
}

base::Error database::ResumeSync(const Ptr& ctx, const y42::rpc::ServerCall& call) {
  return requestSyncStateChange(*this, ctx, call,
                                ::x::ref::services::tidestore::watchable::StateChange::ResumeSync);
}

}  // namespace x::ref::services::tidestore::server
