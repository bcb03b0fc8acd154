// The version graph of every object sync covers: nodes (one per version,
// naming its parents), the head (the version in effect) and batch records.
// Writes go through the caller's transaction so that they commit with the
// log records and data they describe; nothing is ever pruned.
//
//   s.addNode(ctx, tx, oid, "v2", logKey, false, {"v1"}, 0, nullptr);
//   moveHead(ctx, tx, oid, "v2");
//
// Refusals are Internal; store errors (NoExist for a missing node, head or
// batch) come back unchanged. The batch operations are syncService members
// (ysync.h).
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
#include "base/result.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

std::string nodeKey(std::string_view oid, std::string_view version);
std::string headKey(std::string_view oid);
std::string batchKey(uint64_t btid);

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

// What one delta exchange added to each object's graph.
struct graftInfo {
  std::set<std::string> newNodes;
  std::set<std::string> newHeads;
  std::map<std::string, uint64_t> graftNodes;  // graft point -> its level
  std::string oldHeadSnap;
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
base::Result<conflictResult> hasConflict(const y42::context::Ptr& ctx, store::StoreReader& st,
                                         std::string_view oid, graftMap* graft);

namespace internal {
// The object's graft entry, made on first touch; null without a graft map.
graftInfo* getObjectGraftInfo(const y42::context::Ptr& ctx, store::StoreReader& tx, graftMap* graft,
                              std::string_view oid);
}  // namespace internal

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_DAG_H_
