// The records the sync engine stores in its own keys (keys.h gives the
// layout): the instance's device record, a database's persisted sync state,
// a log record with its local position, a syncgroup's local state, a
// version-graph node, an object left pending and a batch. They are part of
// the on-disk format.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_TYPES_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_TYPES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "y42/ydl/record.h"

namespace x::ref::services::tidestore::ysync {

// Stored under "y" in the top-level store.
struct SyncData {
  uint64_t Id = 0;  // the device id, drawn once on the first start
  YDL_RECORD(SyncData, "yx/x/ref/services/tidestore/ysync.SyncData", Id)
};

struct DbSyncState {
  server::interfaces::Knowledge GenVecs;    // data log, per collection prefix
  server::interfaces::Knowledge SgGenVecs;  // syncgroup logs, per syncgroup object id
  bool IsPaused = false;
  YDL_RECORD(DbSyncState, "yx/x/ref/services/tidestore/ysync.DbSyncState", GenVecs, SgGenVecs,
             IsPaused)
};

struct LocalLogRec {
  server::interfaces::LogRecMetadata Metadata;
  uint64_t Pos = 0;  // order in which this instance added it to its log
  YDL_RECORD(LocalLogRec, "yx/x/ref/services/tidestore/ysync.LocalLogRec", Metadata, Pos)
};

// Where a new log record of this store goes, as its log reserves it: the
// device (the service id), the generation and the local position. Not
// stored itself: it fills a LocalLogRec's Metadata.Id, Metadata.Gen and Pos.
struct logSlot {
  uint64_t id = 0;
  uint64_t gen = 0;
  uint64_t pos = 0;
};

struct SgLocalState {
  uint32_t NumLocalJoiners = 0;
  bool Watched = false;
  std::string RemotePublisher;
  bool SyncPending = false;
  server::interfaces::GenVector PendingGenVec;
  YDL_RECORD(SgLocalState, "yx/x/ref/services/tidestore/ysync.SgLocalState", NumLocalJoiners,
             Watched, RemotePublisher, SyncPending, PendingGenVec)
};

struct DagNode {
  uint64_t Level = 0;
  std::vector<std::string> Parents;
  std::string Logrec;    // key of the log record that brought the version
  uint64_t BatchId = 0;  // 0: no batch
  bool Deleted = false;
  std::string PermId;
  std::string PermVers;
  // Above every parent's rank, the parents that links add included (links
  // raise it), so that no version is an ancestor of one of lower or equal
  // rank; each edge is also kept under its parent (dag.h). 0: a node stored
  // by a build that kept neither, and every node of its object is walked as
  // a whole.
  uint64_t Rank = 0;
  YDL_RECORD(DagNode, "yx/x/ref/services/tidestore/ysync.DagNode", Level, Parents, Logrec, BatchId,
             Deleted, PermId, PermVers, Rank)
};

// An object whose received versions an exchange stored but could not apply
// (a local writer kept changing it), left for a later exchange: what the
// exchanges so far grafted onto its graph, as one exchange would have (the
// graft point of highest level stands for all of them, as it alone names the
// ancestor), and the unit of objects to be applied together with it (0:
// none), which received batches tie.
struct PendingObject {
  std::string OldHeadSnap;
  std::vector<std::string> NewHeads;
  std::string Graft;
  uint64_t GraftLevel = 0;
  uint64_t Unit = 0;
  YDL_RECORD(PendingObject, "yx/x/ref/services/tidestore/ysync.PendingObject", OldHeadSnap,
             NewHeads, Graft, GraftLevel, Unit)
};

struct BatchInfo {
  std::map<std::string, std::string> Objects;        // object id -> version added
  std::map<std::string, std::string> LinkedObjects;  // object id -> version linked
  uint64_t Count = 0;
  YDL_RECORD(BatchInfo, "yx/x/ref/services/tidestore/ysync.BatchInfo", Objects, LinkedObjects,
             Count)
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_TYPES_H_
