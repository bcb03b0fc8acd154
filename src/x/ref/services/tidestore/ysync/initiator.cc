// The initiator's passes and requests; applying what arrives is apply.cc.
#include "x/ref/services/tidestore/ysync/initiator.h"

#include <algorithm>
#include <atomic>

#include "base/timer.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/ysync/clock_exchange.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/flow/model.h"
#include "y42/naming/naming.h"
#include "y42/options/options.h"
#include "y42/runtime.h"
#include "y42/security/call.h"
#include "y42/security/names.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;

namespace {

// The call only rides on a connection already held to the peer.
constexpr base::Duration syncConnectionTimeout{};

void addPrefixesToMap(sgPrefixes& m, const GroupId& gid, const ifc::Syncgroup& sg) {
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
    base::Timer t = base::AfterFunc(limit_, [stalled = stalled_, cancel = cancel_] {
      stalled->store(true);
      cancel();
    });
    auto out = wait();
    t.Stop();
    return out;
  }
  bool stalled() const { return stalled_->load(); }
  // What the exchange fails with once stalled: as an unreachable peer's.
  base::Error err(const y42::context::Ptr& ctx, const std::string& peer) const {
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
    return waits_.stalled() ? waits_.err(ctx_, peer_) : in_->Err();
  }
  base::Result<ifc::DeltaFinalResp> Finish() override {
    base::Result<ifc::DeltaFinalResp> fin = waits_([&] { return in_->Finish(); });
    if (waits_.stalled()) return waits_.err(ctx_, peer_);
    return fin;
  }

 private:
  const std::unique_ptr<deltaStream> in_;
  boundedWaits& waits_;
  const y42::context::Ptr ctx_;
  const std::string peer_;
};

}  // namespace

base::Result<initiationConfig> newInitiationConfig(const y42::context::Ptr& ctx, syncService& s,
                                                   const tsapi::Id& dbId,
                                                   const sgMemberInfo& peerSgs,
                                                   const std::string& peerName, deltaCaps caps) {
  initiationConfig c;
  c.peerName = peerName;
  c.sync = &s;
  c.dbId = dbId;
  c.caps = caps;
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
  std::shared_ptr<store::Snapshot> sn = cfg.st->NewSnapshot();
  struct abortOnExit {
    store::Snapshot& sn;
    ~abortOnExit() { (void)sn.Abort(); }
  } abort{*sn};
  cfg.allSgPfxs.clear();
  forEachSyncgroup(ctx, *sn, [&](const GroupId& gid, const ifc::Syncgroup& sg) {
    addPrefixesToMap(cfg.allSgPfxs, gid, sg);
    return false;
  });
  cfg.sharedSgPfxs.clear();
  sgSet kept;
  for (const GroupId& gid : cfg.sgIds) {
    base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, *sn, gid);
    if (!sg.ok()) continue;
    if (!sg->Joiners.contains(cfg.peerName)) continue;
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
}

base::Error initiationState::prepareSGDeltaReq(const y42::context::Ptr& ctx) {
  syncService& s = *config.sync;
  if (!s.isDbSyncable(ctx, config.dbId)) {
    ctx->VI(1)->Infof(
        "sync: prepareSGDeltaReq: database not allowed to sync, skipping sync on db %v",
        config.dbId);
    return ifc::ErrDbOffline.New(ctx, config.dbId);
  }
  base::Result<std::pair<ifc::Knowledge, uint64_t>> gi =
      s.copyDbGenInfo(ctx, config.dbId, config.sgIds);
  if (!gi.ok()) return gi.error();
  local = std::move(gi->first);
  req = ifc::DeltaReqSgs{{.DbId = config.dbId, .Gvs = local}};
  ctx->VI(4)->Infof("sync: prepareSGDeltaReq: request: %v", req);
  return base::Error();
}

base::Error initiationState::prepareDataDeltaReq(const y42::context::Ptr& ctx) {
  syncService& s = *config.sync;
  if (!s.isDbSyncable(ctx, config.dbId)) {
    ctx->VI(1)->Infof(
        "sync: prepareDataDeltaReq: database not allowed to sync, skipping sync on db %v",
        config.dbId);
    return ifc::ErrDbOffline.New(ctx, config.dbId);
  }
  base::Result<std::pair<ifc::Knowledge, uint64_t>> gi = s.copyDbGenInfo(ctx, config.dbId, {});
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
  auto [ctx, cancel] = y42::context::WithCancel(parent);
  struct cancelOnExit {
    y42::context::CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } cancelGuard{cancel};

  initiationState is(cfg, sg);
  if (base::Error err = sg ? is.prepareSGDeltaReq(ctx) : is.prepareDataDeltaReq(ctx)) return err;
  boundedWaits waits(cfg.caps.stallTimeout, cancel);
  base::Result<std::unique_ptr<deltaStream>> opened = waits([&] { return open(ctx, is.req); });
  if (waits.stalled()) return waits.err(ctx, cfg.peerName);
  if (!opened.ok()) return opened.error();
  boundedStream stream(std::move(*opened), waits, ctx, cfg.peerName);
  if (base::Error err = is.recvAndProcessDeltas(ctx, stream)) {
    cancel();
    (void)stream.Finish();
    return err;
  }
  base::Result<ifc::DeltaFinalResp> fin = stream.Finish();
  if (!fin.ok()) return fin.error();
  if (!sg) {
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
  if (base::Error err = getDeltas(ctx, *cfg, true, open)) return err;
  return getDeltas(ctx, *cfg, false, open);
}

base::Result<std::vector<std::string>> identifyPeer(const y42::context::Ptr& ctx,
                                                    const connInfo& peer) {
  std::shared_ptr<y42::flow::ManagedConn> conn = peer.pinned ? peer.pinned->Conn() : nullptr;
  if (!conn) {
    return ifc::ErrConnFail.New(ctx, "no pinned connection to peer", peer.relName);
  }
  y42::security::CallParams p;
  p.LocalPrincipal = y42::GetPrincipal(ctx);
  p.RemoteBlessings = conn->RemoteBlessings();
  for (const auto& [k, d] : conn->RemoteDischarges()) p.RemoteDischarges[k] = d;
  p.LocalEndpoint = conn->LocalEndpoint();
  p.RemoteEndpoint = conn->RemoteEndpoint();
  std::shared_ptr<const y42::security::Call> call = y42::security::NewCall(std::move(p));
  return y42::security::RemoteBlessingNames(ctx, call.get()).first;
}

namespace {

// One attempt at one name: anything but NoAccess counts as unreachable.
base::Error runRemoteOp(const y42::context::Ptr& ctx, const std::string& name, const remoteOp& op) {
  ctx->VI(4)->Infof("sync: runRemoteOp: begin for %v", name);
  base::Error err = op(ctx, name);
  if (!err) {
    ctx->VI(4)->Infof("sync: runRemoteOp: end op established for %s", name);
    return err;
  }
  ctx->VI(4)->Infof("sync: runRemoteOp: end for %s, err %v", name, err);
  yerror::ID id = yerror::IDOf(err);
  if (id == yerror::ErrNoAccess.ID || id == ifc::ErrGetTimeFailed.ID) return err;
  return ifc::ErrConnFail.New(ctx, "couldn't connect to peer", name);
}

}  // namespace

base::Error runAtPeer(const y42::context::Ptr& ctx, connInfo& peer, const remoteOp& op) {
  if (peer.mtTbls.empty() && peer.addrs.empty()) {
    return yerror::ErrInternal.New(ctx, "no mount tables or endpoints found", peer.relName);
  }
  auto tryAll = [&](std::vector<std::string>& list,
                    const std::function<std::string(const std::string&)>& nameOf) -> base::Error {
    for (size_t i = 0; i < list.size(); ++i) {
      base::Error err = runRemoteOp(ctx, nameOf(list[i]), op);
      if (!err || yerror::IDOf(err) != ifc::ErrConnFail.ID) {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i));
        return err;
      }
    }
    list.clear();
    return ifc::ErrConnFail.New(ctx, "couldn't connect to peer", peer.relName,
                                std::vector<std::string>{});
  };
  if (!peer.addrs.empty()) {
    return tryAll(peer.addrs, [](const std::string& a) {
      return y42::naming::Join({a, "%%sync"});
    });
  }
  return tryAll(peer.mtTbls, [&](const std::string& mt) {
    return y42::naming::Join({mt, peer.relName, "%%sync"});
  });
}

namespace {

// The open call of the RPC path.
class rpcDeltaStream final : public deltaStream {
 public:
  explicit rpcDeltaStream(std::unique_ptr<ifc::SyncGetDeltasClientCall> call)
      : call_(std::move(call)) {}
  bool Advance() override { return call_->RecvStream().Advance(); }
  const ifc::DeltaResp& Value() const override { return call_->RecvStream().Value(); }
  base::Error Err() const override { return call_->RecvStream().Err(); }
  base::Result<ifc::DeltaFinalResp> Finish() override {
    ifc::DeltaFinalResp fin;
    if (base::Error err = call_->Finish({y42::ydl::ReflectValue::Of(fin)})) return err;
    return fin;
  }

 private:
  std::unique_ptr<ifc::SyncGetDeltasClientCall> call_;
};

}  // namespace

deltaCaller rpcDeltaCaller(std::string initiatorName, std::vector<std::string> peerNames) {
  auto auth = std::make_shared<namesAuthorizer>(std::move(peerNames));
  return [initiatorName, auth](
             const y42::context::Ptr& ctx, const std::string& name,
             const ifc::DeltaReq& req) -> base::Result<std::unique_ptr<deltaStream>> {
    ifc::SyncClientStub stub(y42::GetClient(ctx), name);
    y42::rpc::CallOpts opts{
        std::make_shared<y42::options::ServerAuthorizer>(auth),
        std::make_shared<y42::options::ChannelTimeout>(channelTimeout),
        std::make_shared<y42::options::ConnectionTimeout>(syncConnectionTimeout)};
    auto call = stub.GetDeltas(ctx, req, initiatorName, opts);
    if (!call.ok()) return call.error();
    return std::unique_ptr<deltaStream>(std::make_unique<rpcDeltaStream>(std::move(*call)));
  };
}

base::Error getDeltasFromPeerDbs(const y42::context::Ptr& ctx, syncService& s, connInfo peer,
                                 const std::vector<std::string>& names, const memberInfo& info,
                                 const deltaCaller& call, deltaCaps caps) {
  base::Error last;
  for (const auto& [dbId, sgs] : info.db2sg) {
    if (peer.mtTbls.empty() && peer.addrs.empty()) {
      ctx->Errorf(
          "sync: getDeltasFromPeer: no mount tables or endpoints found to connect to peer %v",
          peer.relName);
      return yerror::ErrInternal.New(ctx, peer.relName, peer.addrs, "all mount tables failed");
    }
    // Each call goes to the first name that answers; the names that did
    // not are dropped for the rest of the pass.
    deltaOpener open = [&](const y42::context::Ptr& c,
                           const ifc::DeltaReq& req) -> base::Result<std::unique_ptr<deltaStream>> {
      std::unique_ptr<deltaStream> out;
      base::Error err = runAtPeer(c, peer, [&](const y42::context::Ptr& cc, const std::string& n) {
        base::Result<std::unique_ptr<deltaStream>> st = call(cc, n, req);
        if (!st.ok()) return st.error();
        out = std::move(*st);
        return base::Error();
      });
      if (err) return err;
      return out;
    };
    base::Error err = getDBDeltas(ctx, s, dbId, sgs, peer.relName, names, open, caps);
    if (err && yerror::IDOf(err) == ifc::ErrConnFail.ID) return err;
    if (err) last = err;
  }
  return last;
}

base::Error getDeltasFromPeer(const y42::context::Ptr& ctx, syncService& s, const connInfo& peer,
                              const std::vector<std::string>& names, const deltaCaller& call) {
  opLog log(ctx, 2, "sync: getDeltasFromPeer: begin: contacting peer %v",
            "sync: getDeltasFromPeer: end: contacting peer %v", peer.relName);
  std::optional<memberInfo> info = s.copyMemberInfo(ctx, peer.relName);
  if (!info) {
    ctx->VI(4)->Infof("sync: getDeltasFromPeer: copyMemberInfo failed %v", peer.relName);
    return yerror::ErrInternal.New(ctx, peer.relName, "no member info found");
  }
  return getDeltasFromPeerDbs(ctx, s, peer, names, *info, call);
}

base::Error getDeltasFromPeer(const y42::context::Ptr& ctx, syncService& s, const connInfo& peer) {
  base::Result<std::vector<std::string>> names = identifyPeer(ctx, peer);
  if (!names.ok()) return names.error();
  return getDeltasFromPeer(ctx, s, peer, *names, rpcDeltaCaller(s.name(), *names));
}

syncerCalls rpcSyncerCalls(std::string initiatorName) {
  syncerCalls c;
  c.identify = identifyPeer;
  c.getTime = [initiatorName](const y42::context::Ptr& ctx, const std::string& name,
                              const ifc::TimeReq& req, const std::vector<std::string>& names) {
    return callGetTimeAt(ctx, name, req, initiatorName, names);
  };
  c.deltas = [initiatorName](const std::vector<std::string>& names) {
    return rpcDeltaCaller(initiatorName, names);
  };
  return c;
}

void syncerPass(const y42::context::Ptr& ctx, syncService& s, peerManager& pm,
                const syncerCalls& calls) {
  base::Time start = base::Now();
  base::Result<connInfo> peer = pm.pickPeer(ctx);
  if (!peer.ok()) return;
  // The names are taken once: the clock exchange and every database's
  // delta exchange admit only a server presenting them.
  base::Result<std::vector<std::string>> names = calls.identify(ctx, *peer);
  base::Error err = names.ok() ? base::Error() : names.error();
  if (!err) {
    // The clock exchange tries the peer's names on its own copy: the delta
    // pull starts again from every name the peer manager knows.
    connInfo clockPeer = *peer;
    base::Error clockErr = syncYClock(
        ctx, s, peer->relName, *names, [&](const y42::context::Ptr& c, const ifc::TimeReq& req) {
          base::Result<ifc::TimeResp> out = ifc::TimeResp{};
          base::Error e =
              runAtPeer(c, clockPeer, [&](const y42::context::Ptr& cc, const std::string& n) {
                // Bounded as every wait of an exchange is.
                auto [tctx, tcancel] = y42::context::WithTimeout(cc, calls.stallTimeout);
                out = calls.getTime(tctx, n, req, *names);
                tcancel();
                return out.ok() ? base::Error() : out.error();
              });
          if (e) return base::Result<ifc::TimeResp>(e);
          return out;
        });
    // Only an unreachable peer skips the deltas; a clock the local one does
    // not follow, or a peer it does not trust with it, still syncs data.
    if (clockErr && yerror::IDOf(clockErr) == ifc::ErrConnFail.ID) {
      err = clockErr;
    } else {
      err = getDeltasFromPeer(ctx, s, *peer, *names, calls.deltas(*names));
    }
  }
  if (err) ctx->VI(2)->Infof("sync: syncerWork: pass with peer %v failed: %v", peer->relName, err);
  (void)pm.updatePeerFromSyncer(ctx, *peer, start, peerExchangeFailed(err));
}

}  // namespace x::ref::services::tidestore::ysync
