// Joining a syncgroup: the joiner's side (a database's JoinSyncgroup) and
// the admin's (the peer method JoinSyncgroupAtAdmin).
//
// A syncgroup already held here is joined locally. Otherwise the joiner
// asks the named store, then the admins the neighbourhood advertises, each
// for at most peerConnectionTimeout, stores the record the first one
// returns as pending and leaves the rest to the delta exchange. The joiner
// requires the named store to present the expected blessings and takes
// only the syncgroup it asked for; it announces no existing row of a
// collection the local caller may not read.
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/neighbourhood.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "y42/discovery/discovery.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/rpc/model.h"
#include "y42/runtime.h"
#include "y42/security/access/types.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace access = ::y42::security::access;
namespace ifc = server::interfaces;
namespace yerror = ::y42::yerror;

namespace {

// The time allowed to each request to one admin.
constexpr base::Duration peerConnectionTimeout = 2 * base::Second;

using joinAnswer = std::tuple<ifc::Syncgroup, std::string, ifc::GenVector>;

// Who adds a member entry: the key that the caller's blessings are bound
// to, whatever names it presents.
std::string callerDigest(const y42::security::Call& call) {
  y42::security::Blessings b = call.RemoteBlessings();
  return b.IsZero() ? std::string() : digest64(b.PublicKey()->MarshalBinary());
}

// Admits a join under joinerName that changes sg, by the caller whose names
// are kept under key. A listed member's entry only an admin changes, or
// anybody who may read could rewrite its priority, or write versions
// without end. A name the caller holds (it added it by an earlier join)
// and whose entry was lost it joins under again at no cost. A new name
// counts to the caller's share: its distinct names still listed, the new
// one included, at most maxMembersPerCaller.
base::Error admitJoiner(const y42::context::Ptr& ctx, store::Transaction& tx,
                        const y42::security::Call& sec, const std::string& key,
                        const ifc::Syncgroup& sg, const std::string& joinerName) {
  if (sg.Joiners.count(joinerName) != 0) {
    return authorizeForTag(ctx, sec, sg.Spec.Perms, access::Admin);
  }
  std::vector<std::string> held;
  base::Error err = store::Get(ctx, tx, key, &held);
  if (err && yerror::IDOf(err) != yerror::ErrNoExist.ID) return err;
  if (std::find(held.begin(), held.end(), joinerName) != held.end()) return base::Error();
  // An entry lost to a concurrent version no longer counts.
  std::vector<std::string> live;
  for (const std::string& name : held) {
    if (sg.Joiners.count(name) != 0 && std::find(live.begin(), live.end(), name) == live.end()) {
      live.push_back(name);
    }
  }
  if (live.size() >= maxMembersPerCaller) {
    return ErrTooManyMembers.New(ctx, sg.Id, static_cast<int64_t>(maxMembersPerCaller));
  }
  live.push_back(joinerName);
  return store::Put(ctx, tx, key, live);
}

// One request to the admin serving name, bounded by peerConnectionTimeout;
// with expected names the server must present them all.
base::Result<joinAnswer> callJoinAt(const y42::context::Ptr& ctx, const std::string& name,
                                    const std::vector<std::string>& expBlessings,
                                    const tsapi::Id& dbId, const tsapi::Id& sgId,
                                    const std::string& myName,
                                    const tsapi::SyncgroupMemberInfo& myInfo) {
  std::shared_ptr<y42::rpc::Client> client = y42::GetClient(ctx);
  if (!client) return yerror::ErrInternal.New(ctx, "no rpc client");
  auto [tctx, cancel] = y42::context::WithTimeout(ctx, peerConnectionTimeout);
  ifc::SyncClientStub stub(client, y42::naming::Join(name, "%%sync"));
  y42::rpc::CallOpts opts;
  if (!expBlessings.empty()) {
    opts.push_back(std::make_shared<y42::options::ServerAuthorizer>(
        std::make_shared<namesAuthorizer>(expBlessings)));
  }
  base::Result<joinAnswer> out = stub.JoinSyncgroupAtAdmin(tctx, dbId, sgId, myName, myInfo, opts);
  cancel();
  return out;
}

// The admins of the syncgroup that the neighbourhood advertises, each with
// its addresses.
std::vector<std::vector<std::string>> neighborhoodAdmins(syncService& s, const tsapi::Id& dbId,
                                                         const tsapi::Id& sgId) {
  std::vector<std::vector<std::string>> out;
  for (y42::discovery::Advertisement& ad : s.nh().filterSyncgroupAdmins(dbId, sgId)) {
    out.push_back(std::move(ad.Addresses));
  }
  return out;
}

// Asks the named store, then each advertised admin at each of its
// addresses, one after another; SyncgroupJoinFailed when none answers.
// The named store must present expBlessings; advertised admins, found by
// the syncgroup they advertise, are checked as the named store is.
base::Result<joinAnswer> joinSyncgroupAtAdmin(const y42::context::Ptr& ctx, syncService& s,
                                              const tsapi::Id& dbId, const tsapi::Id& sgId,
                                              const std::string& remoteName,
                                              const std::vector<std::string>& expBlessings,
                                              const std::string& myName,
                                              const tsapi::SyncgroupMemberInfo& myInfo) {
  ctx->VI(2)->Infof("sync: joinSyncgroupAtAdmin: begin, dbId %v, sgId %v, remoteTidestoreName %v",
                    dbId, sgId, remoteName);
  base::Result<joinAnswer> ans =
      callJoinAt(ctx, remoteName, expBlessings, dbId, sgId, myName, myInfo);
  if (ans.ok()) {
    ctx->VI(2)->Infof(
        "sync: joinSyncgroupAtAdmin: end succeeded at %v, returned sg %v vers %v gv %v", remoteName,
        std::get<0>(*ans), std::get<1>(*ans), std::get<2>(*ans));
    return ans;
  }
  ctx->VI(2)->Infof("sync: joinSyncgroupAtAdmin: try neighborhood %v since the join failed, %v",
                    remoteName, ans.error());
  for (const std::vector<std::string>& addrs : neighborhoodAdmins(s, dbId, sgId)) {
    for (const std::string& addr : addrs) {
      ans = callJoinAt(ctx, addr, expBlessings, dbId, sgId, myName, myInfo);
      if (ans.ok()) {
        ctx->VI(2)->Infof(
            "sync: joinSyncgroupAtAdmin: end succeeded at addr %v, returned sg %v vers %v gv %v",
            addr, std::get<0>(*ans), std::get<1>(*ans), std::get<2>(*ans));
        return ans;
      }
    }
  }
  ctx->VI(2)->Infof("sync: joinSyncgroupAtAdmin: failed %v", sgId);
  return tsapi::ErrSyncgroupJoinFailed.New(ctx);
}

}  // namespace

base::Result<tsapi::SyncgroupSpec> syncDatabase::JoinSyncgroup(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
    const std::string& remoteTidestoreName,
    const std::vector<std::string>& expectedTidestoreBlessings, const tsapi::Id& sgId,
    const tsapi::SyncgroupMemberInfo& myInfo) {
  ctx->VI(2)->Infof("sync: JoinSyncgroup: begin: %v at %s, call is %v", sgId, remoteTidestoreName,
                    call.Suffix());
  endLog logEnd(ctx, "sync: JoinSyncgroup: end: %v at %s", sgId, remoteTidestoreName);
  syncService& s = *sync_;
  const tsapi::Id dbId = db_->Id();
  const GroupId gid = SgIdToGid(dbId, sgId);
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  base::Result<std::shared_ptr<store::watchable::Store>> st = db_->St();
  if (!st.ok()) return st.error();

  // A syncgroup held here is joined without asking anybody.
  base::Error readErr;
  tsapi::SyncgroupSpec spec;
  base::Error err = store::watchable::runInTransactionWithOpts(
      *st, {.NumAttempts = 100}, [&](store::watchable::Transaction& tx) -> base::Error {
        readErr = base::Error();
        if (base::Error err = db_->CheckPermsInternal(ctx, call, tx)) return err;
        base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, tx, gid);
        if (!sg.ok()) {
          readErr = sg.error();
          return readErr;
        }
        if (!sec) return yerror::ErrNoAccess.New(ctx, "no security call");
        if (base::Error err = authorizeForTag(ctx, *sec, sg->Spec.Perms, access::Read)) {
          return err;
        }
        base::Result<SgLocalState> ls = getSGIdEntry(ctx, tx, gid);
        if (!ls.ok()) return ls.error();
        if (ls->NumLocalJoiners == 0) {
          // Held only by a publish: its rows are announced now.
          if (base::Error err =
                  checkCollectionsReadable(ctx, sec.get(), tx, sg->Spec.Collections)) {
            return err;
          }
          if (base::Error err = bootstrapSyncgroup(ctx, tx, gid, sg->Spec.Collections)) {
            return err;
          }
        }
        ls->NumLocalJoiners++;
        if (base::Error err = setSGIdEntry(ctx, tx, gid, *ls)) return err;
        spec = sg->Spec;
        return base::Error();
      });
  if (!err) return spec;
  if (!readErr || yerror::IDOf(readErr) != yerror::ErrNoExist.ID) return err;

  base::Result<joinAnswer> ans = joinSyncgroupAtAdmin(ctx, s, dbId, sgId, remoteTidestoreName,
                                                      expectedTidestoreBlessings, s.name(), myInfo);
  if (!ans.ok()) return ans.error();
  auto& [sg, version, genvec] = *ans;
  if (sg.DbId != dbId) return yerror::ErrBadArg.New(ctx, "bad db with syncgroup");
  if (sg.Id != sgId) return yerror::ErrBadArg.New(ctx, "bad syncgroup returned", sg.Id);

  err = store::watchable::runInTransactionWithOpts(
      *st, {.NumAttempts = 100}, [&](store::watchable::Transaction& tx) -> base::Error {
        if (base::Error err = addSyncgroup(ctx, s, tx, version, false, "", genvec, {}, sg)) {
          return err;
        }
        if (base::Error err = checkCollectionsReadable(ctx, sec.get(), tx, sg.Spec.Collections)) {
          return err;
        }
        return bootstrapSyncgroup(ctx, tx, gid, sg.Spec.Collections);
      });
  if (err) return err;
  s.syncState().initSyncStateInMem(ctx, sg.DbId, sgOID(gid));
  if (base::Error err = advertiseTidestore(ctx, call, s, sg)) return err;
  return sg.Spec;
}

base::Result<joinAnswer> syncService::JoinSyncgroupAtAdmin(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::Id& dbId,
    const tsapi::Id& sgId, const std::string& joinerName,
    const tsapi::SyncgroupMemberInfo& myInfo) {
  opLog log(ctx, 2, "sync: JoinSyncgroupAtAdmin: begin: %+v from peer %s",
            "sync: JoinSyncgroupAtAdmin: end: %+v from peer %s", sgId, joinerName);
  if (!syncState_->isDbSyncable(ctx, dbId)) return ifc::ErrDbOffline.New(ctx, dbId);
  base::Result<std::shared_ptr<store::watchable::Store>> st = getDbStore(ctx, &call, dbId);
  if (!st.ok()) return yerror::ErrNoExist.New(ctx, "Database not found", dbId);
  const GroupId gid = SgIdToGid(dbId, sgId);
  if (base::Result<std::string> v = getSyncgroupVersion(ctx, **st, gid); !v.ok()) {
    ctx->VI(4)->Infof("sync: JoinSyncgroupAtAdmin: end: %v from peer %s, err in sg search %v", sgId,
                      joinerName, v.error());
    return yerror::ErrNoExist.New(ctx, "Syncgroup not found", sgId);
  }
  const std::string newVersion = newSyncgroupVersion(*this);
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  ifc::Syncgroup out;
  std::string version;
  uint64_t gen = 0;
  bool wrote = false;
  base::Error err = store::watchable::runInTransactionWithOpts(
      *st, {.NumAttempts = 100}, [&](store::watchable::Transaction& tx) -> base::Error {
        wrote = false;
        base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, tx, gid);
        if (!sg.ok()) return sg.error();
        if (!syncgroupAdmin(ctx_, sg->Spec.Perms)) return ifc::ErrNotAdmin.New(ctx);
        if (!sec) return yerror::ErrNoAccess.New(ctx, "no security call");
        if (base::Error err = authorize(ctx, *sec, *sg)) return err;
        // A join that changes nothing (one whose answer was lost, made
        // again) costs nothing and writes nothing: it is answered with the
        // version held.
        auto listed = sg->Joiners.find(joinerName);
        const bool unchanged = listed != sg->Joiners.end() && listed->second == myInfo;
        if (!unchanged) {
          if (base::Error err = admitJoiner(ctx, tx, *sec, sgJoinedByKey(gid, callerDigest(*sec)),
                                            *sg, joinerName)) {
            return err;
          }
          if (base::Error err = setMember(ctx, *sg, joinerName, myInfo, false)) return err;
        }
        base::Result<SgLocalState> ls = getSGIdEntry(ctx, tx, gid);
        if (!ls.ok()) return ls.error();
        if (ls->SyncPending) return yerror::ErrBadState.New(ctx);
        if (unchanged) {
          base::Result<std::string> head = getSyncgroupVersion(ctx, tx, gid);
          if (!head.ok()) return head.error();
          version = std::move(*head);
          out = std::move(*sg);
          return base::Error();
        }
        uint64_t pos;
        std::tie(gen, pos) = syncState_->reserveGenAndPosInDbLog(ctx, dbId, sgOID(gid), 1);
        if (base::Error err = updateSyncgroupVersioning(ctx, *this, tx, gid, newVersion, true,
                                                        {id(), gen, pos}, *sg)) {
          return err;
        }
        version = newVersion;
        out = std::move(*sg);
        wrote = true;
        return base::Error();
      });
  if (err) {
    ctx->VI(4)->Infof("sync: JoinSyncgroupAtAdmin: end: %v from peer %s, err in tx %v", sgId,
                      joinerName, err);
    return err;
  }
  if (wrote) {
    allMembers_->expire();
    if (base::Error err = checkptSgLocalGen(ctx, *syncState_, dbId, gid, gen)) return err;
  }
  base::Result<std::pair<ifc::Knowledge, uint64_t>> info =
      syncState_->copyDbGenInfo(ctx, dbId, {gid});
  if (!info.ok()) {
    ctx->VI(4)->Infof("sync: JoinSyncgroupAtAdmin: end: %v from peer %s, err in copy %v", sgId,
                      joinerName, info.error());
    return info.error();
  }
  ifc::GenVector genvec = info->first[sgOID(gid)];
  if (wrote) genvec[id()] = gen;
  ctx->VI(2)->Infof("sync: JoinSyncgroupAtAdmin: returning: sg %v, vers %v, genvec %v", out,
                    version, genvec);
  return std::make_tuple(std::move(out), version, std::move(genvec));
}

}  // namespace x::ref::services::tidestore::ysync
