// The syncgroup methods of a database: create, list, read the spec and the
// members, change the spec. Each is admitted by the database's permissions;
// reading a syncgroup also needs its own "Read", changing its spec its own
// "Admin", and creating one "Read" on each of its collections, so that
// nobody shares what they may not read or learns of a syncgroup that does
// not admit them.
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/advertise.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/syncgroup_publish.h"
#include "y42/naming/naming.h"
#include "y42/rpc/model.h"
#include "y42/security/access/types.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace access = ::y42::security::access;
namespace ifc = server::interfaces;
namespace yerror = ::y42::yerror;

// Makes the store reachable for a syncgroup it has just created or joined: by name in the spec's
// mount tables, then in the neighbourhood. Both callers run it after their transaction has
// committed, so an error returned here does not undo the stored syncgroup.
base::Error advertiseTidestore(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                               syncService& s, const ifc::Syncgroup& sg) {
  nhAdvertiser& adv = s.advertiser();
  // Held to the end, so that the names and both advertisements of one syncgroup go out without
  // those of another in between.
  base::MutexLock l(adv.lock());
  if (std::shared_ptr<y42::rpc::Server> server = call.Server()) {
    // A failure here is returned at once: with two tables and an error on the second, the first
    // name stays added and the neighbourhood is not told. The neighbourhood's own failures are
    // logged and do not fail the call. A call without a server adds no names.
    for (const std::string& mt : sg.Spec.MountTables) {
      if (base::Error err = server->AddName(y42::naming::Join(mt, s.name()))) return err;
    }
  }
  if (base::Error err = adv.advertiseTidestoreInNeighborhood()) {
    ctx->Errorf("sync: advertiseTidestoreInNeighborhood: failed with err %v", err);
  }
  if (base::Error err = adv.advertiseSyncgroupInNeighborhood(sg)) {
    ctx->Errorf("sync: advertiseSyncgroupInNeighborhood: failed with err %v", err);
  }
  return base::Error();
}

// Builds the record first, then checks and stores it in one transaction, and touches the in-memory
// state, the advertisements and the publish only after the commit, so that a refused create leaves
// none of these behind.
base::Error syncDatabase::CreateSyncgroup(const y42::context::Ptr& ctx,
                                          const y42::rpc::ServerCall& call, const tsapi::Id& sgId,
                                          const tsapi::SyncgroupSpec& spec,
                                          const tsapi::SyncgroupMemberInfo& myInfo) {
  ctx->VI(2)->Infof("sync: CreateSyncgroup: begin: %s, spec %+v", sgId, spec);
  endLog logEnd(ctx, "sync: CreateSyncgroup: end: %s", sgId);
  syncService& s = *sync_;
  const tsapi::Id dbId = db_->Id();
  const GroupId gid = SgIdToGid(dbId, sgId);
  // Chosen once, outside the transaction, so that a repeated attempt stores the same version that
  // sg carries as its SpecVersion.
  const std::string version = newSyncgroupVersion(s);

  ifc::Syncgroup sg;
  sg.Id = sgId;
  sg.SpecVersion = version;
  sg.Spec = spec;
  sg.Creator = s.name();
  sg.DbId = dbId;
  sg.Status = ifc::SyncgroupStatus::PublishPending;
  // The creator is the first member, listed under the name that advertiseTidestore adds to the
  // mount tables.
  sg.Joiners[s.name()] = myInfo;

  std::shared_ptr<const y42::security::Call> sec = call.Security();
  base::Result<std::shared_ptr<store::watchable::Store>> st = db_->St();
  if (!st.ok()) return st.error();
  // The body may run up to 100 times, so whatever it takes from outside must still hold on a
  // second run.
  base::Error err = store::watchable::runInTransactionWithOpts(
      *st, {.NumAttempts = 100}, [&](store::watchable::Transaction& tx) -> base::Error {
        if (base::Error err = db_->CheckPermsInternal(ctx, call, tx)) return err;
        // The permissions are read in the transaction that adds the syncgroup, not before it. One
        // missing or unreadable collection refuses the whole create.
        for (const tsapi::Id& c : spec.Collections) {
          ifc::CollectionPerms perms;
          std::string key = common::JoinKeyParts(
              {common::CollectionPermsPrefix, y42::tidestore::util::EncodeId(c), ""});
          // Any failure to read the row, not just its absence, is reported as a missing
          // collection.
          if (store::Get(ctx, tx, key, &perms)) {
            return yerror::ErrNoExist.New(ctx, "collection missing", c);
          }
          if (!sec) return yerror::ErrNoAccess.New(ctx, "no security call");
          if (base::Error err = authorizeForTag(ctx, *sec, perms.GetPerms(), access::Read)) {
            return err;
          }
        }
        // Reserves one generation and its log position for the record of this create; a repeated
        // attempt reserves again and uses the new pair.
        auto [gen, pos] = s.syncState().reserveGenAndPosInDbLog(ctx, dbId, sgOID(gid), 1);
        // A join passes the admin's generation vector and an empty log triple in these places. A
        // create has a log record of its own and an empty vector, as there is no peer to catch up
        // with.
        if (base::Error err =
                addSyncgroup(ctx, s, tx, version, true, "", {}, {s.id(), gen, pos}, sg)) {
          return err;
        }
        // In the same transaction, so that an error here also drops the syncgroup added above.
        return bootstrapSyncgroup(ctx, tx, gid, spec.Collections);
      });
  if (err) return err;

  // Waits for the commit, because an attempt that fails must not leave sync state for a syncgroup
  // the store does not hold.
  s.syncState().initSyncStateInMem(ctx, dbId, sgOID(gid));
  if (base::Error err = checkptSgLocalGen(ctx, s.syncState(), dbId, gid)) return err;
  if (base::Error err = advertiseTidestore(ctx, call, s, sg)) return err;
  if (!spec.PublishTidestoreName.empty()) {
    // A failed publish does not fail the create: the publish worker
    // retries it.
    if (base::Error err = publishSyncgroup(ctx, s, *db_, sgId, spec.PublishTidestoreName)) {
      s.publishQueue().enqueue(sgId, dbId, true);
    }
  }
  return base::Error();
}

namespace {

// A snapshot of db once the database's check admitted the caller; it holds
// a use of the database and is aborted with its last copy.
base::Result<std::shared_ptr<store::Snapshot>> checkedSnapshot(const y42::context::Ptr& ctx,
                                                               const y42::rpc::ServerCall& call,
                                                               ifc::Database& db) {
  base::Result<std::shared_ptr<store::watchable::Store>> st = db.St();
  if (!st.ok()) return st.error();
  std::shared_ptr<store::Snapshot> raw = (*st)->NewSnapshot();
  // The deleter holds both the snapshot and the store, so they live until Abort has run. The
  // pointer handed out owns nothing else, and a refusal below drops it, which aborts the snapshot
  // too.
  std::shared_ptr<store::Snapshot> sn(
      raw.get(), [raw, st = *st](store::Snapshot* s) { s->Abort().IgnoreError(); });
  // Checked in the snapshot that is handed out, so the permissions and what the caller then reads
  // come from the same state.
  if (base::Error err = db.CheckPermsInternal(ctx, call, *sn)) return err;
  return sn;
}

}  // namespace

base::Result<tsapi::Ids> syncDatabase::ListSyncgroups(const y42::context::Ptr& ctx,
                                                      const y42::rpc::ServerCall& call) {
  opLog log(ctx, 2, "sync: ListSyncgroups: begin", "sync: ListSyncgroups: end");
  base::Result<std::shared_ptr<store::Snapshot>> sn = checkedSnapshot(ctx, call, *db_);
  if (!sn.ok()) return sn.error();
  tsapi::Ids ids;
  forEachSyncgroup(ctx, **sn, [&](const GroupId&, const ifc::Syncgroup& sg) {
    ids.push_back(sg.Id);
    return false;
  });
  std::sort(ids.begin(), ids.end(), [](const tsapi::Id& a, const tsapi::Id& b) {
    // The name counts before the blessing: {"root:b", "x"} comes before {"root:a", "y"}, and the
    // blessing decides only between equal names.
    return std::tie(a.Name, a.Blessing) < std::tie(b.Name, b.Blessing);
  });
  ctx->VI(2)->Infof("sync: ListSyncgroups: %v", ids);
  return ids;
}

namespace {

// The syncgroup, read in a snapshot after the database's check and its
// own "Read".
base::Result<ifc::Syncgroup> readSyncgroup(const y42::context::Ptr& ctx,
                                           const y42::rpc::ServerCall& call, ifc::Database& db,
                                           const tsapi::Id& sgId) {
  base::Result<std::shared_ptr<store::Snapshot>> sn = checkedSnapshot(ctx, call, db);
  if (!sn.ok()) return sn.error();
  // The group id is derived from the database and the syncgroup together, so the same syncgroup id
  // in another database is a different entry.
  base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, **sn, SgIdToGid(db.Id(), sgId));
  if (!sg.ok()) return sg.error();
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  if (!sec) return yerror::ErrNoAccess.New(ctx, "no security call");
  if (base::Error err = authorizeForTag(ctx, *sec, sg->Spec.Perms, access::Read)) return err;
  return sg;
}

}  // namespace

base::Result<std::tuple<tsapi::SyncgroupSpec, std::string>> syncDatabase::GetSyncgroupSpec(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::Id& sgId) {
  opLog log(ctx, 2, "sync: GetSyncgroupSpec: begin %v", "sync: GetSyncgroupSpec: end: %v", sgId);
  base::Result<ifc::Syncgroup> sg = readSyncgroup(ctx, call, *db_, sgId);
  if (!sg.ok()) return sg.error();
  ctx->VI(2)->Infof("sync: GetSyncgroupSpec: %v spec %v", sgId, sg->Spec);
  // The caller may hand this version back to SetSyncgroupSpec, to make sure that the spec has not
  // changed since it was read.
  return std::make_tuple(sg->Spec, sg->SpecVersion);
}

base::Result<tsapi::SyncgroupMembers> syncDatabase::GetSyncgroupMembers(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::Id& sgId) {
  opLog log(ctx, 2, "sync: GetSyncgroupMembers: begin %v", "sync: GetSyncgroupMembers: end: %v",
            sgId);
  base::Result<ifc::Syncgroup> sg = readSyncgroup(ctx, call, *db_, sgId);
  if (!sg.ok()) return sg.error();
  ctx->VI(2)->Infof("sync: GetSyncgroupMembers: %v members %v, len %v", sgId, sg->Joiners,
                    sg->Joiners.size());
  return tsapi::SyncgroupMembers(sg->Joiners.begin(), sg->Joiners.end());
}

// Replaces the whole spec in one transaction, which checks the caller, the version, the
// collections and the pending state before it reserves a generation, so that a refusal by these
// checks uses none up.
base::Error syncDatabase::SetSyncgroupSpec(const y42::context::Ptr& ctx,
                                           const y42::rpc::ServerCall& call, const tsapi::Id& sgId,
                                           const tsapi::SyncgroupSpec& spec,
                                           const std::string& version) {
  ctx->VI(2)->Infof("sync: SetSyncgroupSpec: begin %v %v %s", sgId, spec, version);
  endLog logEnd(ctx, "sync: SetSyncgroupSpec: end: %v", sgId);
  if (base::Error err = verifySyncgroupSpec(ctx, &spec)) return err;
  syncService& s = *sync_;
  const tsapi::Id dbId = db_->Id();
  const GroupId gid = SgIdToGid(dbId, sgId);
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  base::Result<std::shared_ptr<store::watchable::Store>> st = db_->St();
  if (!st.ok()) return st.error();
  // Carries the generation out of the transaction. A repeated attempt overwrites it, so after the
  // commit it is the one that was stored.
  uint64_t written = 0;
  base::Error err = store::watchable::runInTransactionWithOpts(
      *st, {.NumAttempts = 100}, [&](store::watchable::Transaction& tx) -> base::Error {
        if (base::Error err = db_->CheckPermsInternal(ctx, call, tx)) return err;
        base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, tx, gid);
        if (!sg.ok()) return sg.error();
        if (!sec) return yerror::ErrNoAccess.New(ctx, "no security call");
        // Judged by the permissions stored now, not those in the new spec, so nobody gains "Admin"
        // through the spec they send.
        if (base::Error err = authorizeForTag(ctx, *sec, sg->Spec.Perms, access::Admin)) {
          return err;
        }
        // An empty version skips the comparison and overwrites whatever is there. Otherwise a
        // caller who read "v1" gets ErrBadVersion once another change has made it "v2", and must
        // read again.
        if (!version.empty() && version != sg->SpecVersion) {
          return yerror::ErrBadVersion.New(ctx);
        }
        if (!sameCollections(spec.Collections, sg->Spec.Collections)) {
          return yerror::ErrBadArg.New(ctx, "cannot modify collections");
        }
        base::Result<SgLocalState> ls = getSGIdEntry(ctx, tx, gid);
        if (!ls.ok()) return ls.error();
        // A joined syncgroup is pending until the store has the admin's log up to the generation
        // it joined at; until then its spec cannot be changed here.
        if (ls->SyncPending) return yerror::ErrBadState.New(ctx);
        auto [gen, pos] = s.syncState().reserveGenAndPosInDbLog(ctx, dbId, sgOID(gid), 1);
        written = gen;
        // Made anew in each attempt, unlike in CreateSyncgroup, and used both as the SpecVersion
        // and as the version of the stored record.
        std::string newVersion = newSyncgroupVersion(s);
        sg->Spec = spec;
        sg->SpecVersion = newVersion;
        return updateSyncgroupVersioning(ctx, s, tx, gid, newVersion, true, {s.id(), gen, pos},
                                         *sg);
      });
  if (err) return err;
  // Given the generation of this change, after the commit, so a transaction that failed
  // checkpoints nothing.
  return checkptSgLocalGen(ctx, s.syncState(), dbId, gid, written);
}

}  // namespace x::ref::services::tidestore::ysync
