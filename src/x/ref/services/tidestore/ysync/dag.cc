#include "x/ref/services/tidestore/ysync/dag.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
using common::JoinKeyParts;

namespace {

base::Error internalErr(const y42::context::Ptr& ctx, std::string text) {
  return yerror::ErrInternal.New(ctx, std::move(text));
}

}  // namespace

batchTable::batchTable(std::function<uint64_t()> rand) : rand_(std::move(rand)) {}

std::string nodeKey(std::string_view oid, std::string_view version) {
  return JoinKeyParts({dagNodePrefix(), oid, version});
}
std::string headKey(std::string_view oid) { return JoinKeyParts({dagHeadPrefix(), oid}); }
std::string batchKey(uint64_t btid) {
  return JoinKeyParts({dagBatchPrefix(), fmt::format("{}", btid)});
}

base::Result<DagNode> getNode(const y42::context::Ptr& ctx, store::StoreReader& st,
                              std::string_view oid, std::string_view version) {
  if (version.empty()) {
    return internalErr(ctx, fmt::format("sync: getNode: invalid version: {}", version));
  }
  DagNode node;
  if (base::Error err = store::Get(ctx, st, nodeKey(oid, version), &node)) return err;
  return node;
}

base::Result<bool> hasNode(const y42::context::Ptr& ctx, store::StoreReader& st,
                           std::string_view oid, std::string_view version) {
  if (version.empty()) {
    return internalErr(ctx, fmt::format("sync: hasNode: invalid version: {}", version));
  }
  return store::Exists(ctx, st, nodeKey(oid, version));
}

base::Error setNode(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                    std::string_view version, const DagNode& node) {
  if (version.empty()) {
    return internalErr(ctx,
                       fmt::format("sync: setNode: invalid version: {} for oid: {}", version, oid));
  }
  return store::Put(ctx, tx, nodeKey(oid, version), node);
}

base::Result<std::string> getHead(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view oid) {
  std::string version;
  if (base::Error err = store::Get(ctx, st, headKey(oid), &version)) return err;
  return version;
}

base::Error setHead(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                    std::string_view version) {
  if (version.empty()) {
    return internalErr(ctx, fmt::format("sync: setHead: invalid version: {}", version));
  }
  return store::Put(ctx, tx, headKey(oid), std::string(version));
}

base::Error moveHead(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                     std::string_view version) {
  base::Result<bool> ok = hasNode(ctx, tx, oid, version);
  if (!ok.ok()) return ok.error();
  if (!*ok) {
    return yerror::ErrInternal.New(ctx, "node", std::string(oid), std::string(version),
                                   "does not exist");
  }
  return setHead(ctx, tx, oid, version);
}

base::Result<std::string> getLogRecKey(const y42::context::Ptr& ctx, store::StoreReader& st,
                                       std::string_view oid, std::string_view version) {
  base::Result<DagNode> node = getNode(ctx, st, oid, version);
  if (!node.ok()) return node.error();
  return node->Logrec;
}

base::Error forEachAncestor(
    const y42::context::Ptr& ctx, store::StoreReader& st, std::string_view oid,
    const std::vector<std::string>& start,
    const std::function<base::Error(const std::string&, const DagNode&)>& fn) {
  std::set<std::string> visited;
  std::deque<std::string> queue;
  for (const std::string& v : start) {
    if (visited.insert(v).second) queue.push_back(v);
  }
  while (!queue.empty()) {
    std::string v = std::move(queue.front());
    queue.pop_front();
    base::Result<DagNode> node = getNode(ctx, st, oid, v);
    if (!node.ok()) continue;
    for (const std::string& p : node->Parents) {
      if (visited.insert(p).second) queue.push_back(p);
    }
    if (base::Error err = fn(v, *node)) return err;
  }
  return base::Error();
}

base::Result<BatchInfo> getBatch(const y42::context::Ptr& ctx, store::StoreReader& st,
                                 uint64_t btid) {
  if (btid == 0) return yerror::ErrInternal.New(ctx, "invalid batch id", btid);
  BatchInfo info;
  if (base::Error err = store::Get(ctx, st, batchKey(btid), &info)) return err;
  return info;
}

base::Error setBatch(const y42::context::Ptr& ctx, store::Transaction& tx, uint64_t btid,
                     const BatchInfo& info) {
  if (btid == 0) return yerror::ErrInternal.New(ctx, "invalid batch id", btid);
  return store::Put(ctx, tx, batchKey(btid), info);
}

namespace internal {

graftInfo* getObjectGraftInfo(const y42::context::Ptr& ctx, store::StoreReader& tx, graftMap* graft,
                              std::string_view oid) {
  if (graft == nullptr) return nullptr;
  auto it = graft->objGraft.find(std::string(oid));
  if (it != graft->objGraft.end()) return &it->second;
  graftInfo info;
  store::StoreReader& st = graft->st ? *graft->st : tx;
  if (base::Result<std::string> head = getHead(ctx, st, oid); head.ok()) {
    info.newHeads.insert(*head);
    info.oldHeadSnap = *head;
  }
  return &graft->objGraft.emplace(std::string(oid), std::move(info)).first->second;
}

}  // namespace internal

base::Result<conflictResult> hasConflict(const y42::context::Ptr& ctx, store::StoreReader& st,
                                         std::string_view oid, graftMap* graft) {
  if (graft == nullptr) return internalErr(ctx, "no DAG graft map given");
  auto it = graft->objGraft.find(std::string(oid));
  if (it == graft->objGraft.end()) {
    return yerror::ErrInternal.New(ctx, "node", std::string(oid), "has no DAG graft info");
  }
  const graftInfo& info = it->second;
  size_t n = info.newHeads.size();
  if (n != 1 && n != 2) {
    return yerror::ErrInternal.New(ctx, "node", std::string(oid), "invalid count of new heads",
                                   static_cast<uint64_t>(n));
  }
  conflictResult res;
  if (base::Result<std::string> head = getHead(ctx, st, oid); head.ok()) res.oldHead = *head;
  if (n == 1) {
    const std::string& nh = *info.newHeads.begin();
    if (nh == info.oldHeadSnap) {
      res.newHead = res.oldHead;
      return res;
    }
    if (res.oldHead == info.oldHeadSnap) {
      res.newHead = nh;
      return res;
    }
  }
  res.isConflict = true;
  for (const std::string& h : info.newHeads) {
    if (h != info.oldHeadSnap) {
      res.newHead = h;
      break;
    }
  }
  if (n == 1) {
    res.ancestor = info.oldHeadSnap;
    ctx->VI(4)->Infof("sync: hasConflict: old graft snapshot %v, head %s", info.oldHeadSnap,
                      res.oldHead);
    return res;
  }
  uint64_t best = 0;
  bool found = false;
  for (const auto& [v, level] : info.graftNodes) {
    // Ascending version order: among equal levels the greatest version wins.
    if (!found || level >= best) {
      best = level;
      res.ancestor = v;
      found = true;
    }
  }
  return res;
}

namespace {

// Refuses to make parent (whose node is pnode) a parent of version when
// version is parent itself or one of its ancestors.
base::Error refuseCycle(const y42::context::Ptr& ctx, store::StoreReader& st, std::string_view oid,
                        std::string_view version, std::string_view parent, const DagNode& pnode) {
  if (version == parent) {
    return yerror::ErrInternal.New(ctx, "object", std::string(oid), std::string(version),
                                   "cannot be its own parent");
  }
  return forEachAncestor(
      ctx, st, oid, pnode.Parents, [&](const std::string& v, const DagNode&) -> base::Error {
        if (v == version) {
          return yerror::ErrInternal.New(ctx, "cycle on object", std::string(oid), ": node",
                                         std::string(version), "is ancestor of parent",
                                         std::string(parent));
        }
        return base::Error();
      });
}

}  // namespace

base::Error addNode(const y42::context::Ptr& ctx, store::Transaction& tx, batchTable& batches,
                    std::string_view oid, std::string_view version, std::string_view logrec,
                    bool deleted, const std::vector<std::string>& parents, uint64_t btid,
                    graftMap* graft) {
  if (parents.size() > 2) return internalErr(ctx, "cannot have more than 2 parents");
  std::vector<DagNode> pnodes;
  uint64_t level = 0;
  for (const std::string& p : parents) {
    base::Result<DagNode> pn = getNode(ctx, tx, oid, p);
    if (!pn.ok()) return pn.error();
    if (pn->Level >= level) level = pn->Level + 1;
    pnodes.push_back(std::move(*pn));
  }
  // A version's parents come from its own record, once. One taken again
  // (its record fetched once more, after the exchange that stored it failed
  // later on) keeps what is known of it: its level, its record and the
  // parents that links gave it since; named with a parent it lacks, or
  // under another record, it is refused, so that nobody grows a node, or
  // writes another value under a version held, by sending it again. A
  // version stored without its record (a join's or a publish's) takes the
  // record's key and parents when the record comes, linked as addParent
  // links one.
  base::Result<DagNode> known = getNode(ctx, tx, oid, version);
  if (!known.ok() && yerror::IDOf(known.error()) != yerror::ErrNoExist.ID) return known.error();
  DagNode node;
  bool write = true;
  if (known.ok()) {
    node = std::move(*known);
    const bool takesRecord = node.Logrec.empty() && !logrec.empty();
    if (!takesRecord && node.Logrec != logrec) {
      return yerror::ErrInternal.New(ctx, "version", std::string(oid), std::string(version),
                                     "sent again under another record", std::string(logrec));
    }
    write = takesRecord;
    for (size_t i = 0; i < parents.size(); ++i) {
      if (std::find(node.Parents.begin(), node.Parents.end(), parents[i]) != node.Parents.end()) {
        continue;
      }
      if (!takesRecord) {
        return yerror::ErrInternal.New(ctx, "version", std::string(oid), std::string(version),
                                       "sent again with another parent", parents[i]);
      }
      if (base::Error err = refuseCycle(ctx, tx, oid, version, parents[i], pnodes[i])) return err;
      node.Parents.push_back(parents[i]);
    }
    if (takesRecord) {
      node.Logrec = std::string(logrec);
      node.Level = std::max(node.Level, level);
      if (node.BatchId == 0) node.BatchId = btid;
    }
  } else {
    node.Level = level;
    node.Parents = parents;
    node.Logrec = std::string(logrec);
    node.BatchId = btid;
    node.Deleted = deleted;
  }
  if (btid != 0) {
    if (base::Error err = batches.addNodeToBatch(ctx, btid, oid, version)) return err;
  }
  if (write) {
    if (base::Error err = setNode(ctx, tx, oid, version, node)) return err;
  }
  graftInfo* info = internal::getObjectGraftInfo(ctx, tx, graft, oid);
  if (info == nullptr) return base::Error();
  for (size_t i = 0; i < parents.size(); ++i) {
    if (!info->newNodes.contains(parents[i])) info->graftNodes[parents[i]] = pnodes[i].Level;
    info->newHeads.erase(parents[i]);
  }
  info->newNodes.insert(std::string(version));
  info->newHeads.insert(std::string(version));
  return base::Error();
}

base::Error addParent(const y42::context::Ptr& ctx, store::Transaction& tx, batchTable& batches,
                      std::string_view oid, std::string_view version, std::string_view parent,
                      uint64_t btid, graftMap* graft) {
  if (version == parent) {
    return yerror::ErrInternal.New(ctx, "object", std::string(oid), std::string(version),
                                   "cannot be its own parent");
  }
  base::Result<DagNode> node = getNode(ctx, tx, oid, version);
  if (!node.ok()) return node.error();
  base::Result<DagNode> pnode = getNode(ctx, tx, oid, parent);
  if (!pnode.ok()) return pnode.error();
  if (btid != 0) {
    if (base::Error err = batches.addLinkToBatch(ctx, btid, oid, version)) return err;
  }
  bool present = false;
  for (const std::string& p : node->Parents) present = present || p == parent;
  if (!present && node->Parents.size() >= maxLinkedParents) {
    ctx->VI(3)->Infof(
        "sync: addParent: %s: version %s has %d parents, the link to %s is passed over", oid,
        version, static_cast<uint64_t>(node->Parents.size()), parent);
  } else if (!present) {
    if (base::Error err = refuseCycle(ctx, tx, oid, version, parent, *pnode)) return err;
    node->Parents.emplace_back(parent);
    if (base::Error err = setNode(ctx, tx, oid, version, *node)) return err;
  }
  graftInfo* info = internal::getObjectGraftInfo(ctx, tx, graft, oid);
  if (info == nullptr) return base::Error();
  bool nodeNew = info->newNodes.contains(std::string(version));
  bool parentNew = info->newNodes.contains(std::string(parent));
  if (nodeNew != parentNew) info->graftNodes[std::string(parent)] = pnode->Level;
  info->newHeads.erase(std::string(parent));
  return base::Error();
}

uint64_t batchTable::startBatch(const y42::context::Ptr& ctx, store::StoreReader& st,
                                uint64_t btid) {
  base::MutexLock l(mu_);
  if (btid == 0) {
    while (btid == 0 || batches_.contains(btid)) btid = rand_();
    batches_.emplace(btid, BatchInfo{});
    return btid;
  }
  if (!batches_.contains(btid)) {
    base::Result<BatchInfo> info = getBatch(ctx, st, btid);
    batches_.emplace(btid, info.ok() ? *info : BatchInfo{});
  }
  return btid;
}

namespace {

// Records oid's version under the open batch's Objects or LinkedObjects.
base::Error addToBatch(const y42::context::Ptr& ctx, std::map<uint64_t, BatchInfo>& batches,
                       uint64_t btid, std::map<std::string, std::string> BatchInfo::*field,
                       std::string_view oid, std::string_view version) {
  if (btid == 0) return yerror::ErrInternal.New(ctx, "invalid batch id", btid);
  auto it = batches.find(btid);
  if (it == batches.end()) return yerror::ErrInternal.New(ctx, "unknown batch id", btid);
  (it->second.*field)[std::string(oid)] = std::string(version);
  return base::Error();
}

}  // namespace

base::Error batchTable::addNodeToBatch(const y42::context::Ptr& ctx, uint64_t btid,
                                       std::string_view oid, std::string_view version) {
  base::MutexLock l(mu_);
  return addToBatch(ctx, batches_, btid, &BatchInfo::Objects, oid, version);
}

base::Error batchTable::addLinkToBatch(const y42::context::Ptr& ctx, uint64_t btid,
                                       std::string_view oid, std::string_view version) {
  base::MutexLock l(mu_);
  return addToBatch(ctx, batches_, btid, &BatchInfo::LinkedObjects, oid, version);
}

base::Error batchTable::endBatch(const y42::context::Ptr& ctx, store::Transaction& tx,
                                 uint64_t btid, uint64_t count) {
  base::MutexLock l(mu_);
  if (btid == 0 || count == 0) {
    return yerror::ErrInternal.New(ctx, "invalid batch info", btid, count);
  }
  auto it = batches_.find(btid);
  if (it == batches_.end()) return yerror::ErrInternal.New(ctx, "unknown batch id", btid);
  BatchInfo& info = it->second;
  if (info.Count != 0 && info.Count != count) {
    return yerror::ErrInternal.New(ctx, "wrong counts for batch", btid, info.Count, count);
  }
  if (!info.Objects.empty()) {
    info.Count = count;
    if (base::Error err = setBatch(ctx, tx, btid, info)) return err;
  }
  batches_.erase(it);
  return base::Error();
}

void batchTable::dropBatch(uint64_t btid) {
  base::MutexLock l(mu_);
  batches_.erase(btid);
}

size_t batchTable::openBatches() {
  base::MutexLock l(mu_);
  return batches_.size();
}

}  // namespace x::ref::services::tidestore::ysync
