// The version graph of every object sync covers: nodes (one per version,
// naming its parents), the head (the version in effect) and batch records.
// Writes go through the caller's transaction so that they commit with the
// log records and data they describe; nothing is ever pruned.
//
//   addNode(ctx, tx, batches, oid, "v2", logKey, false, {"v1"}, 0, nullptr);
//   moveHead(ctx, tx, oid, "v2");
//
// The batch table holds the batches that transactions under way are
// building (the engine owns one): a batch is opened, collects the versions
// its transaction writes and links, and is stored with the transaction
// (endBatch) or forgotten when it does not commit (dropBatch).
//
//   uint64_t btid = batches.startBatch(ctx, tx, 0);
//   addNode(ctx, tx, batches, oid, v, logKey, false, parents, btid, nullptr);
//   if (base::Error err = batches.endBatch(ctx, tx, btid, count)) batches.dropBatch(btid);
//
// A link (a parent added to a version that exists) must not close a cycle.
// So that checking it does not cost the object's whole history, each node
// carries a rank above its parents' and each edge is kept under its parent:
// a version is never an ancestor of one that ranks at or below it, so a link
// to a parent of lower rank is checked at once, and any other by a search
// between the two ranks from both ends (around a link between the heads of
// two branches there is next to nothing to search); the link then raises
// the rank of its version, and of those below it that need it. Whether one
// version lies under another is asked the same way. Nodes an older build
// stored carry no rank, and their objects keep being checked, and asked,
// by a walk of every ancestor.
//
// Every edge sync adds rises in one order that all stores share: a
// version's record's time, then its name. A new version takes a time
// above its parents' (timeAbove), a fold one and a name above them, and a
// link puts a version under one that sorts above it. Links made by
// different stores, each sound alone, then never close a cycle together;
// a version that sorted below its parent (a writer whose clock is behind)
// let one store link it under a third write of a time between, and
// another that third write under the parent. Received times leave room
// below the end of representable time to rise above them
// (timeLeavesRoom): at the largest time a rise changes nothing.
//
// Refusals are Internal; store errors (NoExist for a missing node, head or
// batch) come back unchanged.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_DAG_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_DAG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

std::string nodeKey(std::string_view oid, std::string_view version);
std::string headKey(std::string_view oid);
// The edge parent -> child (parent's version after its length, in hex).
std::string childKey(std::string_view oid, std::string_view parent, std::string_view child);
// The mark of an object whose nodes carry ranks.
std::string rankedKey(std::string_view oid);
std::string batchKey(uint64_t btid);

// How far a new node ranks above its highest parent. The gap lets a link
// raise a version above a parent of a little higher rank without raising
// the versions below it too.
inline constexpr uint64_t kRankStep = 1 << 16;

// An empty version is refused with Internal, without touching the store.
base::Result<DagNode> getNode(const y42::context::Ptr& ctx, store::StoreReader& st,
                              std::string_view oid, std::string_view version);
base::Result<bool> hasNode(const y42::context::Ptr& ctx, store::StoreReader& st,
                           std::string_view oid, std::string_view version);
base::Error setNode(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                    std::string_view version, const DagNode& node);
// An object without head gives NoExist.
base::Result<std::string> getHead(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view oid);
base::Error setHead(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                    std::string_view version);
// setHead after checking that the version's node exists.
base::Error moveHead(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                     std::string_view version);
base::Result<std::string> getLogRecKey(const y42::context::Ptr& ctx, store::StoreReader& st,
                                       std::string_view oid, std::string_view version);
// Breadth first from the start versions; versions whose node cannot be read
// are skipped. fn's error ends the walk.
base::Error forEachAncestor(
    const y42::context::Ptr& ctx, store::StoreReader& st, std::string_view oid,
    const std::vector<std::string>& start,
    const std::function<base::Error(const std::string&, const DagNode&)>& fn);

// Batch id 0 is refused with Internal "invalid batch id".
base::Result<BatchInfo> getBatch(const y42::context::Ptr& ctx, store::StoreReader& st,
                                 uint64_t btid);
base::Error setBatch(const y42::context::Ptr& ctx, store::Transaction& tx, uint64_t btid,
                     const BatchInfo& info);

// The open batches, by id. One lock, taken by each call alone; a fresh id
// is drawn from rand under it.
class batchTable {
 public:
  // rand: the source of fresh batch ids (any 64-bit value).
  explicit batchTable(std::function<uint64_t()> rand);
  batchTable(const batchTable&) = delete;
  batchTable& operator=(const batchTable&) = delete;

  // Opens a batch: 0 asks for a fresh id; another id reopens its stored
  // record (or an empty one).
  uint64_t startBatch(const y42::context::Ptr& ctx, store::StoreReader& st, uint64_t btid)
      EXCLUDES(mu_);
  // Records oid's version in the open batch, as written or as linked.
  base::Error addNodeToBatch(const y42::context::Ptr& ctx, uint64_t btid, std::string_view oid,
                             std::string_view version) EXCLUDES(mu_);
  base::Error addLinkToBatch(const y42::context::Ptr& ctx, uint64_t btid, std::string_view oid,
                             std::string_view version) EXCLUDES(mu_);
  // Closes the batch with its count of records, storing it in tx when it
  // wrote any version.
  base::Error endBatch(const y42::context::Ptr& ctx, store::Transaction& tx, uint64_t btid,
                       uint64_t count) EXCLUDES(mu_);
  // Forgets an open batch whose transaction did not commit.
  void dropBatch(uint64_t btid) EXCLUDES(mu_);
  size_t openBatches() EXCLUDES(mu_);

 private:
  const std::function<uint64_t()> rand_;
  base::Mutex mu_;
  std::map<uint64_t, BatchInfo> batches_ GUARDED_BY(mu_);
};

// What one delta exchange added to each object's graph.
struct graftInfo {
  std::set<std::string> newNodes;
  std::set<std::string> newHeads;
  std::map<std::string, uint64_t> graftNodes;  // graft point -> its level
  std::string oldHeadSnap;
  // Versions held before the exchange that its links gave a parent: one
  // may now stand over the head. Only foldBranches reads it.
  std::set<std::string> linked;
};
struct graftMap {
  std::map<std::string, graftInfo> objGraft;
  std::shared_ptr<store::StoreReader> st;  // heads at first touch; null: the transaction
};

struct conflictResult {
  bool isConflict = false;
  std::string newHead;
  std::string oldHead;
  std::string ancestor;
};
// Adds the version's node (at most two parents, which must exist), in the
// batch btid when not 0; graft, when set, learns of the new node and head.
// A version whose node exists keeps it, with the parents it has (links
// included): named with a parent it lacks, or under another log record, it
// is refused (Internal), unless the node was stored without its log record
// (a join's or a publish's version), which takes logrec and the parents
// given then, refusing a cycle as addParent.
base::Error addNode(const y42::context::Ptr& ctx, store::Transaction& tx, batchTable& batches,
                    std::string_view oid, std::string_view version, std::string_view logrec,
                    bool deleted, const std::vector<std::string>& parents, uint64_t btid,
                    graftMap* graft);
// The most parents links give one version. Each link joins a version to
// one it won over, so that an honest version gains about one per writer it
// met concurrently; link records are a peer's to send, and every link
// rewrites the whole node.
inline constexpr size_t maxLinkedParents = 64;
// Links an existing version to one more existing parent, refusing a cycle.
// A version that has maxLinkedParents parents is passed over: it keeps
// them, and the exchange (graft) takes the link as made.
base::Error addParent(const y42::context::Ptr& ctx, store::Transaction& tx, batchTable& batches,
                      std::string_view oid, std::string_view version, std::string_view parent,
                      uint64_t btid, graftMap* graft);

base::Result<conflictResult> hasConflict(const y42::context::Ptr& ctx, store::StoreReader& st,
                                         std::string_view oid, graftMap* graft);

// The conflict of an object whose received branches are all taken by the
// exchange that brings them (a syncgroup's: nothing of it is left pending
// for a later one). The head held now, the heads the exchange grafted and
// the versions its links gave a parent are reduced to those that are no
// other's ancestor, by knownAncestor: one is a fast-forward to it (or no
// change, the held head); more are a conflict between the held head's
// line and the latest other by time (then by version; one whose record is
// not held weighs least), which ends where folding every pair would: the
// lines left out lose to it, and stay in the graph for a version or a link
// that joins them. There is no ancestor: such conflicts are resolved by time.
base::Result<conflictResult> foldBranches(const y42::context::Ptr& ctx, store::StoreReader& st,
                                          std::string_view oid, graftMap* graft);

// The time of a new version over parents written at now: now, or just
// above the latest parent's when now is not above it (a clock behind the
// parent's writer). Every version then sorts above its parents in the
// order last-writer-wins decides by, as folds and links do (see above).
// A parent whose node or record is not held weighs nothing. Received
// times leave room (timeLeavesRoom), so the result is above the parents'.
base::Result<base::Time> timeAbove(const y42::context::Ptr& ctx, store::StoreReader& st,
                                   std::string_view oid, const std::vector<std::string>& parents,
                                   base::Time now);

// Room left between the latest time a version may carry and the end of
// representable time (2^40 ns, about 18 minutes): a chain of versions each
// 1 ns above its parent never reaches the end, where adding to a time
// changes nothing and a version would tie with its parent.
constexpr base::Duration kVersionTimeRoom = base::Duration::FromNanoseconds(int64_t{1} << 40);

// The first time a received version may not take for itself: the largest
// time less kVersionTimeRoom. The same on every store, so that all refuse
// alike.
base::Time versionTimeBound();

// Whether a received record's time leaves room for the versions written
// over it: below versionTimeBound, or past it by at most the nanosecond a
// version is raised over a parent that is (timeAbove, over a version a
// peer sent just below the bound). A record at the largest time is then
// 2^40 versions away, each a record of its own.
base::Result<bool> timeLeavesRoom(const y42::context::Ptr& ctx, store::StoreReader& st,
                                  std::string_view oid, const std::vector<std::string>& parents,
                                  base::Time t);

// Whether ancestor is version or one of its ancestors: by ranks, in a few
// reads; for an object whose nodes carry none, by a walk of version's
// history.
base::Result<bool> knownAncestor(const y42::context::Ptr& ctx, store::StoreReader& st,
                                 std::string_view oid, const std::string& ancestor,
                                 const std::string& version);

namespace internal {
// The object's graft entry, made on first touch; null without a graft map.
graftInfo* getObjectGraftInfo(const y42::context::Ptr& ctx, store::StoreReader& tx, graftMap* graft,
                              std::string_view oid);
}  // namespace internal

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_DAG_H_
