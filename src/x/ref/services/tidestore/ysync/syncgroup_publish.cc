// Publishing a syncgroup to the store its spec names: the publisher's
// side, its retries from the publish queue, and the receiver's side (the
// peer method PublishSyncgroup).
//
// The receiver takes a syncgroup only from a caller that may write its
// database and read each published collection held here, and a new
// version of one it holds only from an admin of that syncgroup: a publish
// otherwise lets any store that reaches it plant or take over syncgroups.
#include "x/ref/services/tidestore/ysync/syncgroup_publish.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/tick_loop.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/security/access/types.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace access = ::y42::security::access;
namespace ifc = server::interfaces;
namespace yerror = ::y42::yerror;

namespace {

// How often the worker looks for queued publishes that are due.
constexpr base::Duration publishRetryTick = base::Second;

const char* statusName(ifc::SyncgroupStatus st) {
  switch (st) {
    case ifc::SyncgroupStatus::PublishPending:
      return "PublishPending";
    case ifc::SyncgroupStatus::PublishRejected:
      return "PublishRejected";
    case ifc::SyncgroupStatus::Running:
      return "Running";
  }
  return "unknown";
}

// The record and version held now, read outside any transaction.
base::Result<std::pair<ifc::Syncgroup, std::string>> currentSyncgroup(const y42::context::Ptr& ctx,
                                                                      store::watchable::Store& st,
                                                                      const GroupId& gid) {
  base::Result<std::string> version = getSyncgroupVersion(ctx, st, gid);
  if (!version.ok()) return version.error();
  base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, st, gid);
  if (!sg.ok()) return sg.error();
  return std::make_pair(std::move(*sg), std::move(*version));
}

}  // namespace

base::Error publishSyncgroup(const y42::context::Ptr& ctx, syncService& s, ifc::Database& db,
                             const tsapi::Id& sgId, const std::string& receiver) {
  const tsapi::Id dbId = db.Id();
  if (!s.syncState().isDbSyncable(ctx, dbId)) return ifc::ErrDbOffline.New(ctx, dbId);
  base::Result<std::shared_ptr<store::watchable::Store>> st = db.St();
  if (!st.ok()) return st.error();
  const GroupId gid = SgIdToGid(dbId, sgId);
  base::Result<std::pair<ifc::Syncgroup, std::string>> cur = currentSyncgroup(ctx, **st, gid);
  if (!cur.ok()) return cur.error();
  auto& [sg, version] = *cur;
  if (sg.Status != ifc::SyncgroupStatus::PublishPending) return base::Error();
  base::Result<std::pair<ifc::Knowledge, uint64_t>> info =
      s.syncState().copyDbGenInfo(ctx, dbId, {gid});
  if (!info.ok()) return info.error();
  ifc::GenVector genvec = info->first[sgOID(gid)];

  std::shared_ptr<y42::rpc::Client> client = y42::GetClient(ctx);
  if (!client) return yerror::ErrInternal.New(ctx, "no rpc client");
  auto [tctx, cancel] = y42::context::WithTimeout(ctx, publishCallTimeout);
  ifc::SyncClientStub stub(client, y42::naming::Join(receiver, "%%sync"));
  base::Result<std::string> ans = stub.PublishSyncgroup(tctx, s.name(), sg, version, genvec, {});
  cancel();
  ifc::SyncgroupStatus status = ifc::SyncgroupStatus::Running;
  if (!ans.ok()) {
    const yerror::ID id = yerror::IDOf(ans.error());
    if (id == ifc::ErrDupSyncgroupPublish.ID) {
      ctx->VI(3)->Infof("sync: publishSyncgroup: %v: duplicate publish", sgId);
      return base::Error();
    }
    if (id != yerror::ErrExist.ID) {
      ctx->VI(3)->Infof("sync: publishSyncgroup: %v: failed, retry later: %v", sgId, ans.error());
      return ans.error();
    }
    status = ifc::SyncgroupStatus::PublishRejected;
  }
  const std::string peer = ans.ok() ? *ans : "";

  bool changed = false;
  uint64_t written = 0;
  base::Error err = store::watchable::runInTransactionWithOpts(
      *st, {.NumAttempts = 100}, [&](store::watchable::Transaction& tx) -> base::Error {
        changed = false;
        base::Result<ifc::Syncgroup> now = getSyncgroupByGid(ctx, tx, gid);
        if (!now.ok()) return now.error();
        // Another attempt recorded its outcome meanwhile.
        if (now->Status != ifc::SyncgroupStatus::PublishPending) return base::Error();
        // A list with no room for the receiver stays as it is, pending: a
        // version past the bound would be refused by every member.
        if (status == ifc::SyncgroupStatus::Running) {
          if (base::Error err = setMember(ctx, *now, peer, {}, true)) return err;
        }
        auto [gen, pos] = s.syncState().reserveGenAndPosInDbLog(ctx, dbId, sgOID(gid), 1);
        written = gen;
        now->Status = status;
        changed = true;
        return updateSyncgroupVersioning(ctx, s, tx, gid, "", true, {s.id(), gen, pos}, *now);
      });
  if (err) {
    ctx->Errorf("sync: publishSyncgroup: cannot update syncgroup %v status to %s: %v", sgId,
                statusName(status), err);
    return err;
  }
  // Logged once the outcome is recorded, so that "done" means a reader of
  // the syncgroup sees it.
  ctx->VI(3)->Infof("sync: publishSyncgroup: %v: peer %s: done: status %s: %v", sgId, peer,
                    statusName(status), ans.ok() ? base::Error() : ans.error());
  if (!changed) return base::Error();
  return checkptSgLocalGen(ctx, s.syncState(), dbId, gid, written);
}

base::Result<std::string> syncService::PublishSyncgroup(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const std::string& publisher,
    const ifc::Syncgroup& sg, const std::string& version, const ifc::GenVector& genvec) {
  opLog log(ctx, 2, "sync: PublishSyncgroup: begin: %s from peer %s",
            "sync: PublishSyncgroup: end: %s from peer %s", sg.Id, publisher);
  base::Result<std::shared_ptr<ifc::Database>> db = sv_->Database(ctx, &call, sg.DbId);
  if (!db.ok()) return db.error();
  base::Result<std::shared_ptr<store::watchable::Store>> st = (*db)->St();
  if (!st.ok()) return st.error();
  const GroupId gid = SgIdToGid(sg.DbId, sg.Id);
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  if (!sec) return yerror::ErrNoAccess.New(ctx, "no security call");
  base::Error err = store::watchable::runInTransactionWithOpts(
      *st, {.NumAttempts = 100}, [&](store::watchable::Transaction& tx) -> base::Error {
        // The method's "Write" tag: the caller must be a writer of the
        // database.
        if (base::Error err = (*db)->CheckPermsInternal(ctx, call, tx)) return err;
        if (base::Error err = checkCollectionsReadable(ctx, sec.get(), tx, sg.Spec.Collections)) {
          return err;
        }
        base::Result<SgLocalState> ls = getSGIdEntry(ctx, tx, gid);
        if (!ls.ok()) {
          if (yerror::IDOf(ls.error()) != yerror::ErrNoExist.ID) return ls.error();
          return addSyncgroup(ctx, *this, tx, version, false, publisher, genvec, {}, sg);
        }
        base::Result<ifc::Syncgroup> held = getSyncgroupByGid(ctx, tx, gid);
        if (!held.ok()) return held.error();
        if (base::Error err = authorizeForTag(ctx, *sec, held->Spec.Perms, access::Admin)) {
          return err;
        }
        if (ls->RemotePublisher.empty()) {
          ls->RemotePublisher = publisher;
          return setSGIdEntry(ctx, tx, gid, *ls);
        }
        if (ls->RemotePublisher != publisher) return ifc::ErrDupSyncgroupPublish.New(ctx, sg.Id);
        return base::Error();
      });
  if (err) return err;
  syncState_->initSyncStateInMem(ctx, sg.DbId, sgOID(gid));
  if (base::Error err = advertiseTidestore(ctx, call, *this, sg)) return err;
  return name_;
}

void retryPublishes(const y42::context::Ptr& ctx, syncService& s, base::Time now) {
  if (!y42::GetClient(ctx)) return;  // nothing can be published: no attempt counts
  sgPublishQueue& queue = s.publishQueue();
  for (const sgPublishInfo& e : queue.due(now)) {
    if (s.isClosed()) return;
    // An entry leaves the queue once its syncgroup no longer waits for a
    // publish, or cannot be published at all.
    std::shared_ptr<ifc::Database> db;
    std::optional<ifc::Syncgroup> sg;
    if (base::Result<std::shared_ptr<ifc::Database>> d =
            s.Service()->Database(ctx, nullptr, e.dbId);
        d.ok()) {
      db = *d;
      if (base::Result<std::shared_ptr<store::watchable::Store>> st = db->St(); st.ok()) {
        auto cur = currentSyncgroup(ctx, **st, SgIdToGid(e.dbId, e.sgId));
        if (cur.ok()) sg = std::move(cur->first);
      }
    }
    if (!sg || sg->Status != ifc::SyncgroupStatus::PublishPending ||
        sg->Spec.PublishTidestoreName.empty()) {
      queue.drop(e.sgId, e.dbId);
      continue;
    }
    if (base::Error err = publishSyncgroup(ctx, s, *db, e.sgId, sg->Spec.PublishTidestoreName)) {
      ctx->VI(3)->Infof("sync: retryPublishes: %v: %v", e.sgId, err);
    }
    // Dropped at the next look once no longer pending; a duplicate publish
    // stays pending and is retried later.
    queue.noteAttempt(e.sgId, e.dbId, now);
    base::Result<std::shared_ptr<store::watchable::Store>> st = db->St();
    if (!st.ok()) continue;
    base::Result<ifc::Syncgroup> after = getSyncgroupByGid(ctx, **st, SgIdToGid(e.dbId, e.sgId));
    if (after.ok() && after->Status != ifc::SyncgroupStatus::PublishPending) {
      queue.drop(e.sgId, e.dbId);
    }
  }
}

void sgPublishQueue::enqueue(const tsapi::Id& sgId, const tsapi::Id& dbId, bool attempted) {
  base::MutexLock l(mu_);
  base::Time now = base::Now();
  for (sgPublishInfo& e : queue_) {
    if (e.sgId == sgId && e.dbId == dbId) {
      if (attempted) e.lastTry = now;
      return;
    }
  }
  queue_.push_back(
      {.sgId = sgId, .dbId = dbId, .queued = now, .lastTry = attempted ? now : base::Time()});
}

std::list<sgPublishInfo> sgPublishQueue::entries() {
  base::MutexLock l(mu_);
  return queue_;
}

std::vector<sgPublishInfo> sgPublishQueue::due(base::Time now) {
  base::MutexLock l(mu_);
  std::vector<sgPublishInfo> out;
  for (const sgPublishInfo& e : queue_) {
    if (!e.lastTry.IsZero()) {
      base::Duration wait = publishRetryFirst;
      for (uint32_t i = 0; i < e.attempts && wait < publishRetryCap; i++) wait *= 2;
      if (now.Before(e.lastTry.Add(std::min(wait, publishRetryCap)))) continue;
    }
    out.push_back(e);
  }
  return out;
}

void sgPublishQueue::noteAttempt(const tsapi::Id& sgId, const tsapi::Id& dbId, base::Time at) {
  base::MutexLock l(mu_);
  for (sgPublishInfo& e : queue_) {
    if (e.sgId == sgId && e.dbId == dbId) {
      e.lastTry = at;
      e.attempts++;
    }
  }
}

void sgPublishQueue::drop(const tsapi::Id& sgId, const tsapi::Id& dbId) {
  base::MutexLock l(mu_);
  queue_.remove_if([&](const sgPublishInfo& e) { return e.sgId == sgId && e.dbId == dbId; });
}

void syncService::publishWorker() {
  // Closing the engine cancels a publish in flight.
  auto [ctx, cancel] = y42::context::WithCancel(ctx_);
  uint64_t onClose = closed_->OnClose(cancel);
  tickUntilClosed(closed_, publishRetryTick, [&] { retryPublishes(ctx, *this, base::Now()); });
  closed_->RemoveOnClose(onClose);
  cancel();
}

}  // namespace x::ref::services::tidestore::ysync
