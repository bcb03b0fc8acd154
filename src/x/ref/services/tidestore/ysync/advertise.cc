// Making the engine reachable: its sync name mounted under the mount tables
// of its syncgroups, and, when it publishes in the neighbourhood, one
// advertisement of the store and one of each syncgroup it administers.
#include "x/ref/services/tidestore/ysync/advertise.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/select.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/neighbourhood.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "y42/discovery/discovery.h"
#include "y42/naming/naming.h"

namespace x::ref::services::tidestore::ysync {

namespace ifc = server::interfaces;

nhAdvertiser::nhAdvertiser(y42::context::Ptr ctx, std::string name, bool publishInNh)
    : ctx_(std::move(ctx)), name_(std::move(name)), publishInNh_(publishInNh) {}

void nhAdvertiser::setDiscovery(std::shared_ptr<y42::discovery::T> d) {
  base::MutexLock l(mu_);
  if (d) discoverySet_->Close();
  discovery_ = std::move(d);
}

std::shared_ptr<y42::discovery::T> nhAdvertiser::waitDiscovery(const base::SignalPtr& closed) {
  base::Select().OnSignal(discoverySet_).OnSignal(closed).Run();
  if (closed->Closed()) return nullptr;
  base::MutexLock l(mu_);
  return discovery_;
}

nhAdvertiser::withdrawn nhAdvertiser::setServer(y42::rpc::Server* server) {
  withdrawn out;
  if (svr_ == nullptr && server != nullptr) {
    if (cancelAdvTidestore_) {
      cancelAdvTidestore_();
      cancelAdvTidestore_ = nullptr;
      out.store = true;
    }
    for (auto& [id, cancel] : cancelAdvSyncgroups_) {
      cancel();
      out.syncgroups.insert(id);
    }
    cancelAdvSyncgroups_.clear();
  }
  svr_ = server;
  return out;
}

// Advertises ad under a child of the engine's context; on success *cancel
// stops it. With a server, the addresses are its endpoint names and follow
// them as they change; a stopped server's advertisement is withdrawn.
// Without one (before AddNames) the advertisement carries no address.
static base::Error advertise(const y42::context::Ptr& parent,
                             const std::shared_ptr<y42::discovery::T>& d, y42::rpc::Server* svr,
                             y42::discovery::Advertisement ad, std::function<void()>* cancel) {
  auto [ctx, stop] = y42::context::WithCancel(parent);
  base::Result<base::SignalPtr> done = base::SignalPtr();
  if (svr == nullptr) {
    done = d->Advertise(ctx, &ad, {});  // ends when ctx does
  } else {
    // AddNames's caller keeps the server for as long as it is active, and
    // the watcher reads it no more once it stops or ctx ends.
    std::shared_ptr<y42::rpc::Server> server(std::shared_ptr<void>(), svr);
    done = ::x::ref::lib::discovery::AdvertiseServer(
        ctx, d, std::move(server), "",
        std::make_shared<y42::discovery::Advertisement>(std::move(ad)), {});
  }
  if (!done.ok()) {
    stop();
    return done.error();
  }
  *cancel = std::move(stop);
  return base::Error();
}

base::Error nhAdvertiser::advertiseTidestoreInNeighborhood() {
  if (!publishInNh_) return base::Error();
  opLog log(ctx_, 4, "sync: advertiseTidestoreInNeighborhood: begin",
            "sync: advertiseTidestoreInNeighborhood: end");
  // Without a runtime's discovery there is no neighbourhood to publish in.
  if (cancelAdvTidestore_ || !discovery_) return base::Error();
  y42::discovery::Advertisement ad;
  ad.InterfaceName = ifName();
  ad.Attributes["p"] = name_;
  if (base::Error err = advertise(ctx_, discovery_, svr_, std::move(ad), &cancelAdvTidestore_)) {
    return err;
  }
  ctx_->VI(4)->Infof("sync: advertiseTidestoreInNeighborhood: successful");
  return base::Error();
}

base::Error nhAdvertiser::advertiseSyncgroupInNeighborhood(const ifc::Syncgroup& sg) {
  if (!publishInNh_) return base::Error();
  opLog log(ctx_, 4, "sync: advertiseSyncgroupInNeighborhood: begin",
            "sync: advertiseSyncgroupInNeighborhood: end");
  auto running = cancelAdvSyncgroups_.find(sg.Id);
  if (!syncgroupAdmin(ctx_, sg.Spec.Perms)) {
    if (running != cancelAdvSyncgroups_.end()) {
      running->second();
      cancelAdvSyncgroups_.erase(running);
    }
    return base::Error();
  }
  if (running != cancelAdvSyncgroups_.end() || !discovery_) return base::Error();
  y42::discovery::Advertisement ad;
  ad.InterfaceName = ifName();
  ad.Attributes["d"] = sg.DbId.Name;
  ad.Attributes["db"] = sg.DbId.Blessing;
  ad.Attributes["s"] = sg.Id.Name;
  ad.Attributes["sb"] = sg.Id.Blessing;
  ctx_->VI(4)->Infof("sync: advertiseSyncgroupInNeighborhood: advertising %v", ad.Attributes);
  std::function<void()> cancel;
  if (base::Error err = advertise(ctx_, discovery_, svr_, std::move(ad), &cancel)) return err;
  cancelAdvSyncgroups_[sg.Id] = std::move(cancel);
  ctx_->VI(4)->Infof("sync: advertiseSyncgroupInNeighborhood: successful");
  return base::Error();
}

base::Error AddNames(const y42::context::Ptr& ctx, syncService& s, y42::rpc::Server* server) {
  ctx->VI(2)->Infof("sync: AddNames: begin");
  nhAdvertiser& adv = s.advertiser();
  base::MutexLock l(adv.lock());
  // What was advertised before the server was known carries no address,
  // and peers that find it cannot reach the store: it is made again below,
  // at the server's addresses.
  const nhAdvertiser::withdrawn readvertise = adv.setServer(server);
  std::optional<memberInfo> self = s.copyMemberInfo(ctx, s.name());
  std::set<std::string> mts;
  if (self) mts = self->mtTables;
  // A syncgroup received by publish lists this store among its joiners only
  // once the publisher's next version arrives here. The publish made this
  // store reachable under its mount tables; a restart before that version
  // arrives must not leave it unreachable, or its members never pull what
  // it writes there.
  std::vector<ifc::Syncgroup> published, again;
  s.forEachDatabaseStore(
      ctx, [&](const tsapi::Id&, const std::shared_ptr<store::watchable::Store>& st) {
        forEachSyncgroup(ctx, *st, [&](const GroupId&, const ifc::Syncgroup& sg) {
          if (sg.Joiners.count(s.name()) == 0) {
            mts.insert(sg.Spec.MountTables.begin(), sg.Spec.MountTables.end());
            published.push_back(sg);
          } else if (readvertise.syncgroups.count(sg.Id) != 0) {
            again.push_back(sg);
          }
          return false;
        });
        return false;
      });
  if (mts.empty() && !readvertise.store && again.empty()) {
    ctx->VI(2)->Infof("sync: AddNames: end returning no names");
    return base::Error();
  }
  for (const std::string& mt : mts) {
    if (base::Error err = server->AddName(y42::naming::Join(mt, s.name()))) {
      ctx->VI(2)->Infof("sync: AddNames: end returning AddName err %v", err);
      return err;
    }
  }
  if (base::Error err = adv.advertiseTidestoreInNeighborhood()) {
    ctx->VI(2)->Infof("sync: AddNames: end returning advertiseTidestoreInNeighborhood err %v", err);
    return err;
  }
  published.insert(published.end(), again.begin(), again.end());
  for (const ifc::Syncgroup& sg : published) {
    if (base::Error err = adv.advertiseSyncgroupInNeighborhood(sg)) {
      ctx->VI(2)->Infof("sync: AddNames: end returning advertiseSyncgroupInNeighborhood err %v",
                        err);
      return err;
    }
  }
  if (!self) {
    ctx->VI(2)->Infof("sync: AddNames: end");
    return base::Error();
  }
  for (const auto& [dbId, sgs] : self->db2sg) {
    base::Result<std::shared_ptr<store::watchable::Store>> st = s.getDbStore(ctx, nullptr, dbId);
    if (!st.ok()) return st.error();
    for (const auto& [gid, _] : sgs) {
      base::Result<ifc::Syncgroup> sg = getSyncgroupByGid(ctx, **st, gid);
      if (!sg.ok()) return sg.error();
      if (base::Error err = adv.advertiseSyncgroupInNeighborhood(*sg)) {
        ctx->VI(2)->Infof("sync: AddNames: end returning advertiseSyncgroupInNeighborhood err %v",
                          err);
        return err;
      }
    }
  }
  ctx->VI(2)->Infof("sync: AddNames: end");
  return base::Error();
}

}  // namespace x::ref::services::tidestore::ysync
