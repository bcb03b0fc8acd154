#include "x/ref/services/tidestore/ysync/neighbourhood.h"

#include <utility>

#include "base/select.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

namespace ydisc = ::y42::discovery;

const std::string& ifName() {
  static const std::string* name = [] {
    const y42::rpc::InterfaceDesc& d = server::interfaces::SyncDesc();
    return new std::string(d.PkgPath + "/" + d.Name);
  }();
  return *name;
}

std::string neighbourhoodQuery() { return "v.InterfaceName=\"" + ifName() + "\""; }

namespace {

// Absent attributes read as empty.
std::string attr(const ydisc::Attributes& attrs, const std::string& name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : it->second;
}

}  // namespace

void neighbourhood::discoverNeighborhood(const y42::context::Ptr& ctx,
                                         const std::shared_ptr<ydisc::T>& d,
                                         const base::SignalPtr& closed) {
  // The scan ends with the engine: its context is cancelled on the way out.
  auto [sctx, cancel] = y42::context::WithCancel(ctx);
  base::Result<base::Chan<ydisc::UpdatePtr>> updates = d->Scan(sctx, neighbourhoodQuery());
  if (!updates.ok()) {
    cancel();
    ctx->Errorf("sync: discoverNeighborhood: cannot start discovery service: %v", updates.error());
    return;
  }
  for (bool running = true; running && !closed->Closed();) {
    base::Select()
        .Recv(*updates,
              [&](std::optional<ydisc::UpdatePtr> u) {
                if (!u) {
                  running = false;
                  return;
                }
                const ydisc::UpdatePtr& up = *u;
                ctx->VI(3)->Infof("discoverNeighborhood: got an update, %s lost %v\n",
                                  up->Id().String(), up->IsLost());
                if (up->IsLost()) {
                  updateDiscoveryInfo(ctx, up->Id().String(), std::nullopt);
                } else {
                  updateDiscoveryInfo(ctx, up->Id().String(), up->Advertisement());
                }
              })
        .OnSignal(closed, [&] { running = false; })
        .Run();
  }
  cancel();
  // The queue closes once the scan has ended; nothing more is applied.
  while (updates->Recv()) {
  }
  ctx->VI(1)->Infof("sync: discoverNeighborhood: channel closed, stop listening and exit");
}

void neighbourhood::updateDiscoveryInfo(const y42::context::Ptr& ctx, const std::string& id,
                                        const std::optional<ydisc::Advertisement>& ad) {
  apply(ctx, id, ad);
  updated_.TrySend(true);
}

void neighbourhood::apply(const y42::context::Ptr& ctx, const std::string& id,
                          const std::optional<ydisc::Advertisement>& ad) {
  base::MutexLock l(discoveryLock_);
  ctx->VI(3)->Infof("sync: updateDiscoveryInfo: %s: %v, current discoverySyncgroups has %d", id,
                    ad ? ad->Attributes : ydisc::Attributes(), discoverySyncgroups_.size());
  seen_ = true;
  // A lost advertisement carries only its id: what it named is what was
  // stored under that id.
  const ydisc::Advertisement* src = nullptr;
  if (ad) {
    src = &*ad;
  } else if (auto it = discoveryIds_.find(id); it != discoveryIds_.end()) {
    src = &it->second;
  }
  if (src == nullptr) return;  // lost, never seen
  // Copied before the id's entry may go.
  const ydisc::Attributes attrs = src->Attributes;

  if (attrs.count("p") != 0) {
    if (ad) {
      discoveryPeers_[attrs.at("p")] = *ad;
    } else {
      discoveryPeers_.erase(attrs.at("p"));
    }
  }
  if (attrs.count("s") != 0) {
    tsapi::Id dbId{attr(attrs, "db"), attr(attrs, "d")};
    tsapi::Id sgId{attr(attrs, "sb"), attr(attrs, "s")};
    GroupId gid = SgIdToGid(dbId, sgId);
    if (ad) {
      auto [admins, fresh] = discoverySyncgroups_.try_emplace(gid);
      if (fresh) {
        ctx->VI(3)->Infof("added advertisement %s as dbId %v, sgId %v, gid %v\n", id, dbId, sgId,
                          gid);
      }
      admins->second[id] = *ad;
    } else if (auto admins = discoverySyncgroups_.find(gid); admins != discoverySyncgroups_.end()) {
      admins->second.erase(id);
      if (admins->second.empty()) {
        discoverySyncgroups_.erase(admins);
        ctx->VI(3)->Infof("deleted advertisement %s from dbId %v, sgId %v, gid %v\n", id, dbId,
                          sgId, gid);
      }
    }
  }
  if (ad) {
    discoveryIds_[id] = *ad;
  } else {
    discoveryIds_.erase(id);
  }
}

std::map<std::string, ydisc::Advertisement> neighbourhood::filterDiscoveryPeers(
    const std::map<std::string, uint32_t>& members) {
  base::MutexLock l(discoveryLock_);
  std::map<std::string, ydisc::Advertisement> out;
  if (!seen_) return out;
  for (const auto& [name, ad] : discoveryPeers_) {
    if (members.count(name) != 0) out.emplace(name, ad);
  }
  return out;
}

std::vector<ydisc::Advertisement> neighbourhood::filterSyncgroupAdmins(const tsapi::Id& dbId,
                                                                       const tsapi::Id& sgId) {
  base::MutexLock l(discoveryLock_);
  std::vector<ydisc::Advertisement> out;
  if (!seen_) return out;
  auto admins = discoverySyncgroups_.find(SgIdToGid(dbId, sgId));
  if (admins == discoverySyncgroups_.end()) return out;
  for (const auto& [id, ad] : admins->second) out.push_back(ad);
  return out;
}

}  // namespace x::ref::services::tidestore::ysync
