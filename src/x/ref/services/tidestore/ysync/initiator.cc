// The initiator's passes and requests; applying what arrives is apply.cc.
#include "x/ref/services/tidestore/ysync/initiator.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>

#include "base/timer.h"
#include "x/ref/services/tidestore/ysync/clock_exchange.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "y42/naming/naming.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;

base::Duration exchangeStall() {
  // The environment is read on the first call only; later changes to the variable have no effect
  // in this process.
  static const base::Duration stall = [] {
    const char* ms = std::getenv("TIDESTORE_SYNC_STALL_MS");
    if (ms == nullptr) return maxExchangeStall;
    char* end = nullptr;
    long long n = std::strtoll(ms, &end, 10);
    // The whole string must be a number from 1 to 600000: "250" gives 250 ms, while "", "250ms"
    // and "0" fall back to maxExchangeStall. A number too large for long long is clamped by
    // strtoll to its maximum and so fails the range check too.
    if (end == ms || *end != '\0' || n < 1 || n > 600000) return maxExchangeStall;
    return n * base::Millisecond;
  }();
  return stall;
}

namespace {

void addPrefixesToMap(sgPrefixes& m, const GroupId& gid, const ifc::Syncgroup& sg) {
  // Syncgroups may share a collection, so each prefix maps to the set of all groups that cover it.
  for (const tsapi::Id& c : sg.Spec.Collections) m[toCollectionPrefixStr(c)].insert(gid);
}

// Bounds each wait of one exchange on its peer: a wait that outlasts the
// limit cancels the exchange's context, which ends the call.
class boundedWaits {
 public:
  boundedWaits(base::Duration limit, y42::context::CancelFunc cancel)
      : limit_(limit), cancel_(std::move(cancel)) {}

  template <typename F>
  auto operator()(F&& wait) {
    // Each wait gets a timer of its own, so the limit bounds silence and not the whole exchange:
    // with a limit of 10 s, a peer that sends something every 8 s can go on indefinitely. The
    // callback owns copies of the flag and the cancel function, so it touches nothing of this
    // object even if it runs late.
    base::Timer t = base::AfterFunc(limit_, [stalled = stalled_, cancel = cancel_] {
      // Set before cancelling, so that a wait ended by this cancel finds stalled() already true
      // and the caller can tell a silent peer from an ordinary cancellation.
      stalled->store(true);
      cancel();
    });
    auto out = wait();
    t.Stop();
    return out;
  }
  // Never reset: once one wait has run out, the exchange counts as stalled to its end.
  bool stalled() const { return stalled_->load(); }
  // What the exchange fails with once stalled: as an unreachable peer's.
  base::Error err(const y42::context::Ptr& ctx, const std::string& peer) const {
    // The ErrConnFail id matters to the callers: getDBDeltas and getDeltasFromPeerDbs end the pass
    // on it instead of going on to the next exchange or database.
    return ifc::ErrConnFail.New(ctx, "peer made no progress within", limit_, peer);
  }

 private:
  const base::Duration limit_;
  const y42::context::CancelFunc cancel_;
  const std::shared_ptr<std::atomic<bool>> stalled_ = std::make_shared<std::atomic<bool>>(false);
};

// The peer's stream with every wait on it bounded.
class boundedStream final : public deltaStream {
 public:
  boundedStream(std::unique_ptr<deltaStream> in, boundedWaits& waits, y42::context::Ptr ctx,
                std::string peer)
      : in_(std::move(in)), waits_(waits), ctx_(std::move(ctx)), peer_(std::move(peer)) {}
  bool Advance() override {
    return waits_([&] { return in_->Advance(); });
  }
  const ifc::DeltaResp& Value() const override { return in_->Value(); }
  base::Error Err() const override {
    // After a stall the inner stream would report the cancelled context, so the stall is reported
    // in its place.
    return waits_.stalled() ? waits_.err(ctx_, peer_) : in_->Err();
  }
  base::Result<ifc::DeltaFinalResp> Finish() override {
    base::Result<ifc::DeltaFinalResp> fin = waits_([&] { return in_->Finish(); });
    // Checked after the wait, so even a final response that came in just as the limit ran out is
    // given up in favour of the stall error.
    if (waits_.stalled()) return waits_.err(ctx_, peer_);
    return fin;
  }

 private:
  const std::unique_ptr<deltaStream> in_;
  // A reference: the waits object has to outlive the stream, as it does in getDeltas, where it is
  // declared first.
  boundedWaits& waits_;
  const y42::context::Ptr ctx_;
  const std::string peer_;
};

}  // namespace

base::Result<initiationConfig> newInitiationConfig(const y42::context::Ptr& ctx, syncService& s,
                                                   const tsapi::Id& dbId,
                                                   const sgMemberInfo& peerSgs,
                                                   const std::string& peerName, deltaCaps caps) {
  // The result is not ready for use yet: its prefix maps and peerNames are filled by
  // filterSyncgroups, which has to run before a data request can be built.
  initiationConfig c;
  c.peerName = peerName;
  c.sync = &s;
  c.dbId = dbId;
  c.caps = caps;
  // Only the ids are taken from what the peer is said to share; whether each group is held here
  // and open to the peer is settled in filterSyncgroups.
  for (const auto& [gid, _] : peerSgs) c.sgIds.insert(gid);
  if (c.sgIds.empty()) {
    return yerror::ErrInternal.New(ctx, "no syncgroups found", peerName, dbId);
  }
  base::Result<std::shared_ptr<ifc::Database>> db = s.Service()->Database(ctx, nullptr, dbId);
  if (!db.ok()) return db.error();
  c.db = *db;
  base::Result<std::shared_ptr<swatch::Store>> st = c.db->St();
  if (!st.ok()) return st.error();
  c.st = *st;
  return c;
}

base::Error filterSyncgroups(const y42::context::Ptr& ctx, initiationConfig& cfg,
                             std::vector<std::string> names) {
  opLog log(ctx, 2, "sync: filterSyncGroups: begin", "sync: filterSyncGroups: end");
  if (names.empty()) return yerror::ErrNoAccess.New(ctx);
  ctx->VI(4)->Infof("sync: filterSyncGroups: got peer names %v", names);
  // All syncgroups are read from one snapshot, so both prefix maps describe the same state even
  // while syncgroups change.
  std::shared_ptr<store::Snapshot> sn = cfg.st->NewSnapshot();
  // Aborts the snapshot on each of the returns below; declared after sn, it is destroyed while sn
  // still exists.
  struct abortOnExit {
    store::Snapshot& sn;
    ~abortOnExit() { (void)sn.Abort(); }
  } abort{*sn};
  // Covers the syncgroups found here whether or not the peer shares them; sharedSgPfxs below holds
  // just those that pass the checks.
  cfg.allSgPfxs.clear();
  forEachSyncgroup(ctx, *sn, [&](const GroupId& gid, const ifc::Syncgroup& sg) {
    addPrefixesToMap(cfg.allSgPfxs, gid, sg);
    return false;
  });
  cfg.sharedSgPfxs.clear();
  sgSet kept;
  for (const GroupId& gid : cfg.sgIds) {
    base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, *sn, gid);
    // A group that cannot be read here is dropped rather than failing the database. Of three ids,
    // one unreadable, one not joined by the peer and one in order, the last alone is kept.
    if (!sg.ok()) continue;
    if (!sg->Joiners.contains(cfg.peerName)) continue;
    // Having joined is not enough: the names the peer presented must also hold Read in the group's
    // own perms, or it is neither asked about the group nor named it in a request.
    if (!isAuthorizedForTag(sg->Spec.Perms, "Read", names)) {
      ctx->VI(4)->Infof("sync: filterSyncGroups: skipping sg %v", std::string(gid));
      continue;
    }
    kept.insert(gid);
    addPrefixesToMap(cfg.sharedSgPfxs, gid, *sg);
  }
  cfg.sgIds = std::move(kept);
  if (cfg.sgIds.empty()) {
    return yerror::ErrInternal.New(ctx, cfg.peerName, cfg.dbId,
                                   "no syncgroups found after filtering");
  }
  // Differs from the check above: groups may survive the filter and still list no collections,
  // which leaves nothing to request.
  if (cfg.sharedSgPfxs.empty()) {
    return yerror::ErrInternal.New(ctx, cfg.peerName, cfg.dbId, "no syncgroup prefixes found");
  }
  std::sort(names.begin(), names.end());
  cfg.peerNames = std::move(names);
  return base::Error();
}

initiationState::initiationState(initiationConfig& c, bool isSg)
    : config(c), sg(isSg), updObjects(cr.updObjects) {
  dagGraft.st = c.st;
  cr.sync = c.sync;
  cr.db = c.db.get();
  cr.dbId = c.dbId;
  cr.sg = isSg;
  cr.graft = &dagGraft;
  if (!isSg) {
    cr.isBusy = [this](const y42::context::Ptr& ctx, const std::string& oid) {
      base::Result<std::set<std::string>> busy = busyObjects(ctx, {oid});
      // When the lookup itself fails the object is taken as busy, the cautious answer.
      return !busy.ok() || !busy->empty();
    };
  }
}

base::Error initiationState::prepareSGDeltaReq(const y42::context::Ptr& ctx) {
  syncService& s = *config.sync;
  if (!s.syncState().isDbSyncable(ctx, config.dbId)) {
    ctx->VI(1)->Infof(
        "sync: prepareSGDeltaReq: database not allowed to sync, skipping sync on db %v",
        config.dbId);
    return ifc::ErrDbOffline.New(ctx, config.dbId);
  }
  // Passing the group ids selects the syncgroups' own generation vectors; the generation number
  // returned beside them is not needed here.
  base::Result<std::pair<ifc::Knowledge, uint64_t>> gi =
      s.syncState().copyDbGenInfo(ctx, config.dbId, config.sgIds);
  if (!gi.ok()) return gi.error();
  local = std::move(gi->first);
  // The request carries a copy of the vectors; local keeps its own for the rest of the exchange.
  req = ifc::DeltaReqSgs{{.DbId = config.dbId, .Gvs = local}};
  ctx->VI(4)->Infof("sync: prepareSGDeltaReq: request: %v", req);
  return base::Error();
}

base::Error initiationState::prepareDataDeltaReq(const y42::context::Ptr& ctx) {
  syncService& s = *config.sync;
  if (!s.syncState().isDbSyncable(ctx, config.dbId)) {
    ctx->VI(1)->Infof(
        "sync: prepareDataDeltaReq: database not allowed to sync, skipping sync on db %v",
        config.dbId);
    return ifc::ErrDbOffline.New(ctx, config.dbId);
  }
  // The empty set asks for the vectors of the data, not of syncgroups.
  base::Result<std::pair<ifc::Knowledge, uint64_t>> gi =
      s.syncState().copyDbGenInfo(ctx, config.dbId, {});
  if (!gi.ok()) return gi.error();
  const ifc::Knowledge& L = gi->first;
  uint64_t g = gi->second;
  local.clear();
  if (config.sharedSgPfxs.empty()) {
    return yerror::ErrInternal.New(ctx, "no syncgroups for syncing");
  }
  walkOutermostPrefixes(
      config.sharedSgPfxs, L,
      [&](const sgSet&, const std::string& k, const ifc::GenVector& v) { local[k] = v; },
      [&](const std::string& p, const sgSet&, const ifc::GenVector* start) {
        // A prefix with no vector to start from gets one holding this device alone: with s.id() 7
        // and g 12, the entry is {7: 12}. Where start is given, it is used unchanged.
        local[p] = start ? *start : ifc::GenVector{{s.id(), g}};
      });
  req = ifc::DeltaReqData{{.DbId = config.dbId, .SgIds = config.sgIds, .Gvs = local}};
  ctx->VI(4)->Infof("sync: prepareDataDeltaReq: request: %v", req);
  return base::Error();
}

base::Error getDeltas(const y42::context::Ptr& parent, initiationConfig& cfg, bool sg,
                      const deltaOpener& open) {
  opLog log(parent, 2, "sync: getDeltas: begin: contacting peer sg %v %v",
            "sync: getDeltas: end: contacting peer sg %v %v", sg, cfg.peerName);
  // A child context, so that a stall or an early return ends this call without cancelling the
  // caller's pass.
  auto [ctx, cancel] = y42::context::WithCancel(parent);
  struct cancelOnExit {
    y42::context::CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } cancelGuard{cancel};

  // Held through the network waits as well, so exchanges of this service run one at a time. That
  // is why each wait must be bounded: a silent peer would otherwise block every later exchange.
  base::MutexLock exchanging(cfg.sync->exchangeLock());
  exchangeUnderWay counted;
  initiationState is(cfg, sg);
  // Built under the lock, so no other exchange comes between reading the local vectors and
  // applying the reply to them.
  if (base::Error err = sg ? is.prepareSGDeltaReq(ctx) : is.prepareDataDeltaReq(ctx)) return err;
  boundedWaits waits(cfg.caps.stallTimeout, cancel);
  // One limit covers the whole opening, including all the names that openDeltasAtPeer may go
  // through, unlike getTimeAtPeer, which limits each name.
  base::Result<std::unique_ptr<deltaStream>> opened = waits([&] { return open(ctx, is.req); });
  // Tested before the result, since a cancelled opening may come back with some other error that
  // would hide the stall.
  if (waits.stalled()) return waits.err(ctx, cfg.peerName);
  if (!opened.ok()) return opened.error();
  boundedStream stream(std::move(*opened), waits, ctx, cfg.peerName);
  if (base::Error err = is.recvAndProcessDeltas(ctx, stream)) {
    // Cancelled before Finish, which could otherwise wait on a peer that is still sending. The
    // processing error is the one returned; what Finish says is dropped.
    cancel();
    (void)stream.Finish();
    return err;
  }
  // The stream's final status must be good before processUpdatedObjects runs, so a call that broke
  // off near its end is not taken for a complete one.
  base::Result<ifc::DeltaFinalResp> fin = stream.Finish();
  if (!fin.ok()) return fin.error();
  if (!sg) {
    // Priorities are taken from the data exchange alone, and only where a blob store exists;
    // failing to store them does not fail the exchange.
    if (localblobstore::BlobStore* bst = cfg.sync->BlobStore()) {
      (void)updateAllSyncgroupPriorities(ctx, *bst, fin->SgPriorities);
    }
  }
  ctx->VI(4)->Infof("sync: getDeltas: got reply: %v", is.remote);
  return is.processUpdatedObjects(ctx);
}

base::Error getDBDeltas(const y42::context::Ptr& ctx, syncService& s, const tsapi::Id& dbId,
                        const sgMemberInfo& peerSgs, const std::string& peerName,
                        const std::vector<std::string>& peerNames, const deltaOpener& open,
                        deltaCaps caps) {
  opLog log(ctx, 2, "sync: getDBDeltas: begin: contacting peer %v for db %v",
            "sync: getDBDeltas: end: contacting peer %v for db %v", peerName, dbId);
  base::Result<initiationConfig> cfg = newInitiationConfig(ctx, s, dbId, peerSgs, peerName, caps);
  if (!cfg.ok()) return cfg.error();
  if (base::Error err = filterSyncgroups(ctx, *cfg, peerNames)) return err;
  // The data request names only syncgroups held here already, so a
  // metadata exchange that fails holds back no rows; only a peer that
  // cannot be reached or a database or engine that stopped ends the pass.
  base::Error sgErr = getDeltas(ctx, *cfg, true, open);
  const yerror::ID id = yerror::IDOf(sgErr);
  if (sgErr &&
      (id == ifc::ErrConnFail.ID || id == ifc::ErrDbOffline.ID || id == yerror::ErrCanceled.ID)) {
    return sgErr;
  }
  base::Error err = getDeltas(ctx, *cfg, false, open);
  // The data error wins when both failed. If only the metadata exchange failed, its error is still
  // returned, so the caller hears of it although the rows were fetched.
  return err ? err : sgErr;
}

namespace {

// One attempt at one name: anything but NoAccess or GetTimeFailed counts
// as unreachable.
template <typename T, typename Call>
base::Result<T> callAt(const y42::context::Ptr& ctx, const std::string& name, Call&& call) {
  ctx->VI(4)->Infof("sync: callAt: begin for %v", name);
  base::Result<T> out = call(name);
  if (out.ok()) {
    ctx->VI(4)->Infof("sync: callAt: end op established for %s", name);
    return out;
  }
  const base::Error& err = out.error();
  ctx->VI(4)->Infof("sync: callAt: end for %s, err %v", name, err);
  yerror::ID id = yerror::IDOf(err);
  // These two come from a peer that did answer, so trying another of its names would not help, and
  // runAtPeer stops on them.
  if (id == yerror::ErrNoAccess.ID || id == ifc::ErrGetTimeFailed.ID) return out;
  return ifc::ErrConnFail.New(ctx, "couldn't connect to peer", name);
}

// call at the first of the peer's names that answers; peer keeps the
// names from that one on.
template <typename T, typename Call>
base::Result<T> runAtPeer(const y42::context::Ptr& ctx, connInfo& peer, Call&& call) {
  // Not ErrConnFail, because nothing was tried. It also catches a connInfo whose names were all
  // used up by earlier calls.
  if (peer.mtTbls.empty() && peer.addrs.empty()) {
    return yerror::ErrInternal.New(ctx, "no mount tables or endpoints found", peer.relName);
  }
  auto tryAll = [&](std::vector<std::string>& list,
                    const std::function<std::string(const std::string&)>& nameOf) {
    for (size_t i = 0; i < list.size(); ++i) {
      base::Result<T> out = callAt<T>(ctx, nameOf(list[i]), call);
      if (out.ok() || yerror::IDOf(out.error()) != ifc::ErrConnFail.ID) {
        // Drops the i names that failed and keeps the one that answered: for {a, b, c} with b
        // answering, i is 1 and {b, c} remains. Changing the list inside the loop is fine because
        // the return follows at once.
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i));
        return out;
      }
    }
    // With every name failed the list ends up empty, which is how later calls know not to try them
    // again.
    list.clear();
    return base::Result<T>(ifc::ErrConnFail.New(ctx, "couldn't connect to peer", peer.relName,
                                                std::vector<std::string>{}));
  };
  // Mount tables are not tried in the same call as direct addresses; they get their turn in a
  // later call on this connInfo, once the addresses have been cleared.
  if (!peer.addrs.empty()) {
    return tryAll(peer.addrs, [](const std::string& a) {
      return y42::naming::Join({a, "%%sync"});
    });
  }
  return tryAll(peer.mtTbls, [&](const std::string& mt) {
    return y42::naming::Join({mt, peer.relName, "%%sync"});
  });
}

}  // namespace

base::Result<ifc::TimeResp> getTimeAtPeer(const y42::context::Ptr& ctx, peerLink& link,
                                          connInfo& peer, const std::vector<std::string>& peerNames,
                                          const ifc::TimeReq& req, base::Duration stall) {
  return runAtPeer<ifc::TimeResp>(ctx, peer, [&](const std::string& name) {
    // The limit is per name, so three silent names may take up to three times stall in all.
    auto [tctx, tcancel] = y42::context::WithTimeout(ctx, stall);
    base::Result<ifc::TimeResp> out = link.getTime(tctx, name, req, peerNames);
    tcancel();
    return out;
  });
}

base::Result<std::unique_ptr<deltaStream>> openDeltasAtPeer(
    const y42::context::Ptr& ctx, peerLink& link, connInfo& peer,
    const std::vector<std::string>& peerNames, const ifc::DeltaReq& req) {
  return runAtPeer<std::unique_ptr<deltaStream>>(ctx, peer, [&](const std::string& name) {
    // No timeout is put on the context here: the stream goes on using it after opening, and a
    // deadline would cut off a long but lively transfer.
    return link.openDeltas(ctx, name, req, peerNames);
  });
}

base::Error getDeltasFromPeerDbs(const y42::context::Ptr& ctx, syncService& s, connInfo peer,
                                 const std::vector<std::string>& names, const memberInfo& info,
                                 peerLink& link, deltaCaps caps) {
  base::Error last;
  for (const auto& [dbId, sgs] : info.db2sg) {
    // The peer is this function's own copy and loses names as calls fail, so it is checked again
    // before each database.
    if (peer.mtTbls.empty() && peer.addrs.empty()) {
      ctx->Errorf(
          "sync: getDeltasFromPeer: no mount tables or endpoints found to connect to peer %v",
          peer.relName);
      return yerror::ErrInternal.New(ctx, peer.relName, peer.addrs, "all mount tables failed");
    }
    // Each call goes to the first name that answers; the names that did
    // not are dropped for the rest of the pass.
    deltaOpener open = [&](const y42::context::Ptr& c, const ifc::DeltaReq& req) {
      return openDeltasAtPeer(c, link, peer, names, req);
    };
    base::Error err = getDBDeltas(ctx, s, dbId, sgs, peer.relName, names, open, caps);
    // An unreachable or stalled peer would fail for the remaining databases too, so the pass ends
    // here. Other errors concern one database: the loop goes on, and the last of them is returned
    // even if later databases succeed.
    if (err && yerror::IDOf(err) == ifc::ErrConnFail.ID) return err;
    if (err) last = err;
  }
  return last;
}

base::Error getDeltasFromPeer(const y42::context::Ptr& ctx, syncService& s, const connInfo& peer,
                              const std::vector<std::string>& names, peerLink& link) {
  opLog log(ctx, 2, "sync: getDeltasFromPeer: begin: contacting peer %v",
            "sync: getDeltasFromPeer: end: contacting peer %v", peer.relName);
  // Works on a copy of the membership, so changes made during the pass do not disturb the loop
  // over databases.
  std::optional<memberInfo> info = s.copyMemberInfo(ctx, peer.relName);
  if (!info) {
    ctx->VI(4)->Infof("sync: getDeltasFromPeer: copyMemberInfo failed %v", peer.relName);
    return yerror::ErrInternal.New(ctx, peer.relName, "no member info found");
  }
  return getDeltasFromPeerDbs(ctx, s, peer, names, *info, link);
}

void syncerPass(const y42::context::Ptr& ctx, syncService& s, peerManager& pm, peerLink& link,
                base::Duration clockStall) {
  // Taken before a peer is picked, so the time handed to the peer manager covers the whole pass.
  base::Time start = base::Now();
  base::Result<connInfo> peer = pm.pickPeer(ctx);
  // With no peer there is no outcome to record, so this is the one return that skips
  // updatePeerFromSyncer.
  if (!peer.ok()) return;
  // The names are taken once: the clock exchange and every database's
  // delta exchange admit only a server presenting them.
  base::Result<std::vector<std::string>> names = link.identify(ctx, *peer);
  // A peer that cannot be identified gets neither exchange, since both need its names; the error
  // goes straight to the report at the end.
  base::Error err = names.ok() ? base::Error() : names.error();
  if (!err) {
    // The clock exchange tries the peer's names on its own copy: the delta
    // pull starts again from every name the peer manager knows.
    connInfo clockPeer = *peer;
    base::Error clockErr = syncYClock(
        ctx, s, peer->relName, *names, [&](const y42::context::Ptr& c, const ifc::TimeReq& req) {
          return getTimeAtPeer(c, link, clockPeer, *names, req, clockStall);
        });
    // Only an unreachable peer skips the deltas; a clock the local one does
    // not follow, or a peer it does not trust with it, still syncs data.
    if (clockErr && yerror::IDOf(clockErr) == ifc::ErrConnFail.ID) {
      err = clockErr;
    } else {
      err = getDeltasFromPeer(ctx, s, *peer, *names, link);
    }
  }
  // Failures stop here: the function returns nothing, and the peer manager learns of the outcome
  // through peerExchangeFailed, on success as well.
  if (err) ctx->VI(2)->Infof("sync: syncerWork: pass with peer %v failed: %v", peer->relName, err);
  (void)pm.updatePeerFromSyncer(ctx, *peer, start, peerExchangeFailed(err));
}

}  // namespace x::ref::services::tidestore::ysync
