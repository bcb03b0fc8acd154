#include "x/ref/services/tidestore/ysync/dag.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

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
std::string childKey(std::string_view oid, std::string_view parent, std::string_view child) {
  // The parent's version goes after its length: a version may hold the
  // separator, and the edges under one must not take in those of another
  // that starts with it.
  return JoinKeyParts({dagChildPrefix(), oid, fmt::format("{:x}", parent.size()), parent, child});
}
std::string rankedKey(std::string_view oid) { return JoinKeyParts({dagRankPrefix(), oid}); }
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

namespace {

// What the exchange grafted onto the object.
base::Result<const graftInfo*> graftFor(const y42::context::Ptr& ctx, const graftMap* graft,
                                        std::string_view oid) {
  if (graft == nullptr) return internalErr(ctx, "no DAG graft map given");
  auto it = graft->objGraft.find(std::string(oid));
  if (it == graft->objGraft.end()) {
    return yerror::ErrInternal.New(ctx, "node", std::string(oid), "has no DAG graft info");
  }
  return &it->second;
}

}  // namespace

base::Result<conflictResult> hasConflict(const y42::context::Ptr& ctx, store::StoreReader& st,
                                         std::string_view oid, graftMap* graft) {
  base::Result<const graftInfo*> g = graftFor(ctx, graft, oid);
  if (!g.ok()) return g.error();
  const graftInfo& info = **g;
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

// The most lines of one object that foldBranches weighs at once: an
// exchange of many concurrent versions costs it a bounded number of
// ancestor questions for each. A line past it waits for a later version
// or link that joins it.
constexpr size_t maxFoldedLines = 64;

// How a version weighs against another in a conflict resolved by time:
// its record's time, then the version; a version whose record is not held
// weighs least.
struct weight {
  bool recorded = false;
  base::Time time;
  std::string version;
  bool operator<(const weight& o) const {
    if (recorded != o.recorded) return !recorded;
    if (time != o.time) return time < o.time;
    return version < o.version;
  }
};

base::Result<weight> weighVersion(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view oid, const std::string& version) {
  weight w;
  w.version = version;
  base::Result<DagNode> node = getNode(ctx, st, oid, version);
  if (!node.ok()) return node.error();
  if (node->Logrec.empty()) return w;
  base::Result<LocalLogRec> rec = getLogRecByKey(ctx, st, node->Logrec);
  if (!rec.ok()) {
    if (yerror::IDOf(rec.error()) == yerror::ErrNoExist.ID) return w;
    return rec.error();
  }
  w.recorded = true;
  w.time = rec->Metadata.UpdTime;
  return w;
}

}  // namespace

base::Result<conflictResult> foldBranches(const y42::context::Ptr& ctx, store::StoreReader& st,
                                          std::string_view oid, graftMap* graft) {
  base::Result<const graftInfo*> g = graftFor(ctx, graft, oid);
  if (!g.ok()) return g.error();
  const graftInfo& info = **g;
  conflictResult res;
  base::Result<std::string> head = getHead(ctx, st, oid);
  if (head.ok()) {
    res.oldHead = *head;
  } else if (yerror::IDOf(head.error()) != yerror::ErrNoExist.ID) {
    return head.error();
  }
  // The held head first, so that its line stays first.
  std::vector<std::string> all;
  if (!res.oldHead.empty()) all.push_back(res.oldHead);
  all.insert(all.end(), info.newHeads.begin(), info.newHeads.end());
  all.insert(all.end(), info.linked.begin(), info.linked.end());
  // The latest version of each line: those no other version taken stands
  // over. A version over some of them takes the place of the first, so
  // that the held head's line stays first. Past the bound, a further line
  // waits for a version or a link that joins it.
  std::vector<std::string> tops;
  size_t waiting = 0;
  for (const std::string& v : all) {
    // Whether v stands over a line is asked first, as it is the common
    // answer: without ranks, the walk down from v meets the line's top at
    // once, where the walk down from the top to miss v reads its history.
    std::vector<std::string> kept;
    bool placed = false;
    for (std::string& t : tops) {
      base::Result<bool> over = knownAncestor(ctx, st, oid, t, v);
      if (!over.ok()) return over.error();
      if (!*over) {
        kept.push_back(std::move(t));
      } else if (!placed) {
        kept.push_back(v);
        placed = true;
      }
    }
    tops = std::move(kept);
    if (placed) continue;
    bool below = false;
    for (const std::string& t : tops) {
      base::Result<bool> under = knownAncestor(ctx, st, oid, v, t);
      if (!under.ok()) return under.error();
      if ((below = *under)) break;
    }
    if (below) continue;
    if (tops.size() < maxFoldedLines) {
      tops.push_back(v);
    } else {
      ++waiting;
    }
  }
  if (waiting > 0) {
    ctx->VI(2)->Infof("sync: foldBranches: %s: %d branches past the bound of %d lines wait", oid,
                      static_cast<uint64_t>(waiting), static_cast<uint64_t>(maxFoldedLines));
  }
  if (tops.empty()) return res;
  if (tops.size() == 1) {
    res.newHead = tops.front();
    return res;
  }
  // Of the other lines, the latest by time meets the held head's line:
  // resolved by time, the pair ends on the version that a fold of every
  // pair would, and the lines left out lose to it.
  size_t latest = 1;
  base::Result<weight> best = weighVersion(ctx, st, oid, tops[1]);
  if (!best.ok()) return best.error();
  for (size_t i = 2; i < tops.size(); ++i) {
    base::Result<weight> w = weighVersion(ctx, st, oid, tops[i]);
    if (!w.ok()) return w.error();
    if (*best < *w) {
      best = std::move(w);
      latest = i;
    }
  }
  res.isConflict = true;
  res.oldHead = tops.front();
  res.newHead = tops[latest];
  return res;
}

base::Time versionTimeBound() {
  return base::FromSecondsSinceZero(std::numeric_limits<int64_t>::max(), 999999999)
      .Add(-kVersionTimeRoom);
}

namespace {

// The latest time among the recorded parents of a version; none when no
// parent is held with its record.
base::Result<std::optional<base::Time>> latestParentTime(const y42::context::Ptr& ctx,
                                                         store::StoreReader& st,
                                                         std::string_view oid,
                                                         const std::vector<std::string>& parents) {
  std::optional<base::Time> latest;
  for (const std::string& p : parents) {
    base::Result<weight> w = weighVersion(ctx, st, oid, p);
    if (!w.ok() && yerror::IDOf(w.error()) == yerror::ErrNoExist.ID) continue;
    if (!w.ok()) return w.error();
    if (w->recorded && (!latest || *latest < w->time)) latest = w->time;
  }
  return latest;
}

}  // namespace

base::Result<bool> timeLeavesRoom(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view oid, const std::vector<std::string>& parents,
                                  base::Time t) {
  if (t < versionTimeBound()) return true;
  base::Result<std::optional<base::Time>> latest = latestParentTime(ctx, st, oid, parents);
  if (!latest.ok()) return latest.error();
  return latest->has_value() && t <= (*latest)->Add(base::Nanosecond);
}

base::Result<base::Time> timeAbove(const y42::context::Ptr& ctx, store::StoreReader& st,
                                   std::string_view oid, const std::vector<std::string>& parents,
                                   base::Time now) {
  base::Result<std::optional<base::Time>> latest = latestParentTime(ctx, st, oid, parents);
  if (!latest.ok()) return latest.error();
  if (latest->has_value() && now <= **latest) return (*latest)->Add(base::Nanosecond);
  return now;
}

namespace {

base::Error cycleErr(const y42::context::Ptr& ctx, std::string_view oid, std::string_view version,
                     std::string_view parent) {
  return yerror::ErrInternal.New(ctx, "cycle on object", std::string(oid), ": node",
                                 std::string(version), "is ancestor of parent",
                                 std::string(parent));
}

// The children of version, as the edges under it name them.
base::Result<std::vector<std::string>> childrenOf(store::StoreReader& st, std::string_view oid,
                                                  std::string_view version) {
  std::string start = childKey(oid, version, "");
  std::string limit = y42::tidestore::util::PrefixRangeLimit(start);
  std::vector<std::string> out;
  std::string kbuf;
  std::shared_ptr<store::Stream> it = st.Scan(start, limit);
  while (it->Advance()) out.emplace_back(it->Key(&kbuf).substr(start.size()));
  if (base::Error err = it->Err()) return err;
  return out;
}

// Whether the object's nodes carry ranks: those of an object whose first
// node this build stored, which is marked so. A node without parents asks
// it of the mark, else of the nodes the object has (none: a new object,
// whose nodes all will carry ranks; it is marked). The mark is read rather
// than the nodes, which a writer of the object keeps adding: a transaction
// that read their range would lose its commit to it.
base::Result<bool> objectRanked(store::Transaction& tx, std::string_view oid) {
  std::string buf;
  base::Error err = tx.Get(rankedKey(oid), &buf);
  if (!err) return true;
  if (yerror::IDOf(err) != store::ErrUnknownKey.ID) return err;
  std::string start = nodeKey(oid, "");
  std::string limit = y42::tidestore::util::PrefixRangeLimit(start);
  std::shared_ptr<store::Stream> it = tx.Scan(start, limit);
  if (it->Advance()) {
    it->Cancel();
    return false;
  }
  if (base::Error err = it->Err()) return err;
  if (base::Error err = tx.Put(rankedKey(oid), "")) return err;
  return true;
}

// Whether a path leads from version (node vn) down to parent (node pn),
// by a search from both ends at once that keeps to the ranks between theirs:
// a version on such a path ranks above vn and below pn. Each step expands
// the side with less left to visit, so the search costs about twice the
// smaller of the two regions, and nothing when version ranks above parent.
base::Result<bool> pathDown(const y42::context::Ptr& ctx, store::StoreReader& st,
                            std::string_view oid, const std::string& version, const DagNode& vn,
                            const std::string& parent, const DagNode& pn) {
  if (pn.Rank < vn.Rank) return false;
  std::deque<std::string> down{version}, up{parent};
  std::set<std::string> seenDown{version}, seenUp{parent};
  std::map<std::string, std::vector<std::string>> parentsOf{{parent, pn.Parents}};
  while (!down.empty() && !up.empty()) {
    if (down.size() <= up.size()) {
      std::string v = std::move(down.front());
      down.pop_front();
      base::Result<std::vector<std::string>> kids = childrenOf(st, oid, v);
      if (!kids.ok()) return kids.error();
      for (std::string& c : *kids) {
        if (seenUp.contains(c)) return true;
        if (seenDown.contains(c)) continue;
        base::Result<DagNode> cn = getNode(ctx, st, oid, c);
        if (!cn.ok() || cn->Rank >= pn.Rank) continue;
        seenDown.insert(c);
        down.push_back(std::move(c));
      }
    } else {
      std::string v = std::move(up.front());
      up.pop_front();
      for (const std::string& q : parentsOf[v]) {
        if (seenDown.contains(q)) return true;
        if (seenUp.contains(q)) continue;
        base::Result<DagNode> qn = getNode(ctx, st, oid, q);
        if (!qn.ok() || qn->Rank <= vn.Rank) continue;
        seenUp.insert(q);
        parentsOf[q] = std::move(qn->Parents);
        up.push_back(q);
      }
      parentsOf.erase(v);
    }
  }
  return false;
}

// Whether target is among the ancestors of the versions of start, by a
// walk of every ancestor, as objects whose nodes carry no rank are asked;
// versions whose node cannot be read are passed over, as forEachAncestor
// does.
base::Result<bool> walkFinds(const y42::context::Ptr& ctx, store::StoreReader& st,
                             std::string_view oid, const std::vector<std::string>& start,
                             const std::string& target) {
  std::set<std::string> seen(start.begin(), start.end());
  std::deque<std::string> todo(start.begin(), start.end());
  while (!todo.empty()) {
    std::string v = std::move(todo.front());
    todo.pop_front();
    if (v == target) return true;
    base::Result<DagNode> node = getNode(ctx, st, oid, v);
    if (!node.ok()) continue;
    for (std::string& p : node->Parents) {
      if (seen.insert(p).second) todo.push_back(std::move(p));
    }
  }
  return false;
}

// Refuses to make parent (whose node is pnode) a parent of version (node
// vnode) when version is parent itself or one of its ancestors. A node
// without rank is checked by a walk of all of parent's ancestors.
base::Error refuseCycle(const y42::context::Ptr& ctx, store::StoreReader& st, std::string_view oid,
                        const std::string& version, const DagNode& vnode, const std::string& parent,
                        const DagNode& pnode) {
  if (version == parent) {
    return yerror::ErrInternal.New(ctx, "object", std::string(oid), std::string(version),
                                   "cannot be its own parent");
  }
  if (vnode.Rank != 0 && pnode.Rank != 0) {
    base::Result<bool> path = pathDown(ctx, st, oid, version, vnode, parent, pnode);
    if (!path.ok()) return path.error();
    return *path ? cycleErr(ctx, oid, version, parent) : base::Error();
  }
  base::Result<bool> found = walkFinds(ctx, st, oid, pnode.Parents, version);
  if (!found.ok()) return found.error();
  return *found ? cycleErr(ctx, oid, version, parent) : base::Error();
}

}  // namespace

base::Result<bool> knownAncestor(const y42::context::Ptr& ctx, store::StoreReader& st,
                                 std::string_view oid, const std::string& ancestor,
                                 const std::string& version) {
  if (ancestor == version) return true;
  base::Result<DagNode> an = getNode(ctx, st, oid, ancestor);
  if (!an.ok()) return an.error();
  base::Result<DagNode> vn = getNode(ctx, st, oid, version);
  if (!vn.ok()) return vn.error();
  if (an->Rank != 0 && vn->Rank != 0) return pathDown(ctx, st, oid, ancestor, *an, version, *vn);
  // An object an earlier build stored keeps no edges: its history is
  // walked, as its links are checked. Answering false here would take a
  // version and one built on it for two branches, and their resolution
  // would link the older under the newer: a cycle, refused at every pass.
  return walkFinds(ctx, st, oid, vn->Parents, ancestor);
}

namespace {

// Records the edge parent -> version that a link adds to an object whose
// nodes carry ranks, and raises version's rank above parent's, and the
// ranks of its descendants that then no longer rank above theirs. version's
// node (node) is written by the caller. The descendants are raised in the
// order of the ranks they had, which puts every parent before its children:
// each is read and raised once, above the highest of its parents, however
// many paths (merges) lead to it.
base::Error linkRanked(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                       const std::string& version, DagNode& node, const std::string& parent,
                       const DagNode& pnode) {
  if (node.Rank == 0 || pnode.Rank == 0) return base::Error();
  if (base::Error err = tx.Put(childKey(oid, parent, version), "")) return err;
  if (node.Rank > pnode.Rank) return base::Error();
  node.Rank = pnode.Rank + 1;
  // The descendants read, by version: the rank each had and its node, whose
  // rank is the one it needs now.
  std::map<std::string, std::pair<uint64_t, DagNode>> read;
  // The descendants to raise, by the rank they had.
  std::set<std::pair<uint64_t, std::string>> todo;
  std::string v = version;
  uint64_t rank = node.Rank;
  for (;;) {
    base::Result<std::vector<std::string>> kids = childrenOf(tx, oid, v);
    if (!kids.ok()) return kids.error();
    for (std::string& c : *kids) {
      auto it = read.find(c);
      if (it == read.end()) {
        base::Result<DagNode> cn = getNode(ctx, tx, oid, c);
        if (!cn.ok()) {
          if (yerror::IDOf(cn.error()) == yerror::ErrNoExist.ID) continue;
          return cn.error();
        }
        uint64_t had = cn->Rank;
        it = read.emplace(std::move(c), std::pair(had, std::move(*cn))).first;
      }
      auto& [had, cn] = it->second;
      if (cn.Rank > rank) continue;
      if (cn.Rank == had) todo.emplace(had, it->first);
      cn.Rank = rank + 1;
    }
    if (todo.empty()) return base::Error();
    v = todo.begin()->second;
    todo.erase(todo.begin());
    const DagNode& raised = read.at(v).second;
    if (base::Error err = setNode(ctx, tx, oid, v, raised)) return err;
    rank = raised.Rank;
  }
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
  const std::string v(version);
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
      if (base::Error err = refuseCycle(ctx, tx, oid, v, node, parents[i], pnodes[i])) return err;
      if (base::Error err = linkRanked(ctx, tx, oid, v, node, parents[i], pnodes[i])) return err;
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
    // Ranked when every parent is (an object's nodes all are, or none), a
    // first node when its object has no node without rank.
    bool ranked = true;
    for (const DagNode& pn : pnodes) {
      ranked = ranked && pn.Rank != 0;
      node.Rank = std::max(node.Rank, pn.Rank);
    }
    if (parents.empty()) {
      base::Result<bool> r = objectRanked(tx, oid);
      if (!r.ok()) return r.error();
      ranked = *r;
    }
    node.Rank = ranked ? node.Rank + kRankStep : 0;
    if (ranked) {
      for (const std::string& p : parents) {
        if (base::Error err = tx.Put(childKey(oid, p, v), "")) return err;
      }
    }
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
  info->newNodes.insert(v);
  info->newHeads.insert(v);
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
    const std::string v(version), par(parent);
    if (base::Error err = refuseCycle(ctx, tx, oid, v, *node, par, *pnode)) return err;
    if (base::Error err = linkRanked(ctx, tx, oid, v, *node, par, *pnode)) return err;
    node->Parents.emplace_back(parent);
    if (base::Error err = setNode(ctx, tx, oid, version, *node)) return err;
  }
  graftInfo* info = internal::getObjectGraftInfo(ctx, tx, graft, oid);
  if (info == nullptr) return base::Error();
  bool nodeNew = info->newNodes.contains(std::string(version));
  bool parentNew = info->newNodes.contains(std::string(parent));
  if (nodeNew != parentNew) info->graftNodes[std::string(parent)] = pnode->Level;
  info->newHeads.erase(std::string(parent));
  if (!nodeNew) info->linked.insert(std::string(version));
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
