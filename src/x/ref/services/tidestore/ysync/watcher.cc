// The store watcher: one thread per database turns each committed
// transaction of its change log into log records, version-graph nodes and
// heads, in one store transaction that also moves the resume marker.
#include "x/ref/services/tidestore/ysync/watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/select.h"
#include "base/timer.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/watchable/sync_ops.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "y42/ydl/native.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;

namespace {

bool isNoExist(const base::Error& err) { return yerror::IDOf(err) == yerror::ErrNoExist.ID; }

// The pause before a failed batch is read again: doubling from the first
// to the last, so that a batch that keeps failing costs little.
constexpr base::Duration kFirstRetryPause = 10 * base::Millisecond;
constexpr base::Duration kLastRetryPause = 10 * base::Second;

// Batches waiting in the change log are stored together, up to this many per
// transaction and, past the first batch, this many entries: a watcher that
// falls behind catches up with few commits of its own instead of competing
// with the application's commits one for one, and a pass holds a bounded
// part of the log.
constexpr size_t kMaxBatchesPerTx = 256;
constexpr size_t kMaxEntriesPerTx = 1024;

// A batch read from the change log, ready to be stored.
struct preparedBatch {
  std::vector<LocalLogRec> recs;
  std::optional<watchable::SyncgroupOp> sgop;
  uint64_t total = 0;
};

}  // namespace

// One database's watcher.
class storeWatcher {
 public:
  storeWatcher(syncService& s, y42::context::Ptr ctx, tsapi::Id dbId,
               std::shared_ptr<swatch::Store> st)
      : s_(s), ctx_(std::move(ctx)), dbId_(std::move(dbId)), st_(std::move(st)) {}

  void run();
  passResult processDatabase();

 private:
  // The batches at the marker: one pause or resume request alone, else up
  // to kMaxBatchesPerTx batches that are not.
  base::Result<std::vector<swatch::LogBatch>> readBatches(const std::string& marker);
  // Stores the batches (the first the only one when it is a pause or resume
  // request) and the marker after the last one stored. Soft failures (the
  // batch is to be read again) set retry_.
  base::Error processWatchLogBatch(const std::vector<swatch::LogBatch>& batches);
  base::Result<preparedBatch> prepareBatch(const std::vector<swatch::LogEntry>& entries);
  // True when the first entry was a pause or resume request (handled).
  bool processDbStateChangeLogRecord(const swatch::LogEntry& e, const std::string& next);
  std::optional<watchable::SyncgroupOp> processSyncgroupLogRecord(
      const std::vector<base::Any>& ops);
  base::Result<std::optional<LocalLogRec>> convertLogRecord(const swatch::LogEntry& e,
                                                            const base::Any& op);
  base::Result<std::vector<LocalLogRec>> fixupLogRecordBatch(store::Transaction& tx,
                                                             std::vector<LocalLogRec> recs,
                                                             bool sgBatch);
  base::Error processBatch(store::Transaction& tx, std::vector<LocalLogRec>& recs, bool appBatch,
                           uint64_t totalCount, genHold& gens);
  base::Error setSyncgroupWatchable(store::Transaction& tx, const watchable::SyncgroupOp& op);
  // Values are read through snap, one snapshot per pass: reads of the store
  // itself would each wait for the application's commits.
  base::Error processWatchBlobRefs(const std::vector<LocalLogRec>& recs, store::StoreReader& snap);

  syncService& s_;
  const y42::context::Ptr ctx_;
  const tsapi::Id dbId_;
  const std::shared_ptr<swatch::Store> st_;
  bool retry_ = false;
  // The marker this watcher stored last; read from the store until then.
  std::optional<std::string> marker_;
};

void syncService::startStoreWatcher(const tsapi::Id& dbId, std::shared_ptr<swatch::Store> st) {
  if (!st) return;
  goTask("sync.watchStore", [this, dbId, st = std::move(st)] {
    auto [ctx, cancel] = y42::context::WithCancel(ctx_);
    storeWatcher(*this, ctx, dbId, st).run();
    cancel();
  });
}

void storeWatcher::run() {
  ctx_->VI(1)->Infof("sync: watchStore: DB %v: start watching updates", dbId_);
  auto [updates, cancel] = swatch::WatchUpdates(st_);
  base::Duration pause;
  while (!s_.isClosed()) {
    passResult r = processDatabase();
    if (r == passResult::processed) {
      if (ctx_->V(2)) ctx_->VI(2)->Infof("sync: watchStore: DB %v: had updates", dbId_);
      pause = base::Duration();
      continue;
    }
    if (r == passResult::failed) {
      pause = pause == base::Duration() ? kFirstRetryPause : std::min(2 * pause, kLastRetryPause);
      // Commits arriving meanwhile do not cut the pause short; a store that
      // closes does.
      bool more = true, over = false;
      base::Time until = base::Now().Add(pause);
      while (more && !over && !s_.isClosed()) {
        base::Select()
            .Recv(updates, [&](std::optional<bool> v) { more = v.has_value(); })
            .After(until.Sub(base::Now()), [&] { over = true; })
            .OnSignal(s_.closed())
            .Run();
      }
      if (!more) break;
      continue;
    }
    if (ctx_->V(2)) ctx_->VI(2)->Infof("sync: watchStore: DB %v: idle, wait for updates", dbId_);
    // Caught up: no local write is left unseen, so what exchanges left
    // pending is applied now instead of waiting for a peer that may never
    // come back. Tried again after a pause while an exchange holds it off.
    const bool again = applyPendingRows(ctx_, s_, dbId_, st_);
    pause = again ? (pause == base::Duration() ? kFirstRetryPause
                                               : std::min(2 * pause, kLastRetryPause))
                  : base::Duration();
    bool more = true;
    base::Select sel;
    sel.Recv(updates, [&](std::optional<bool> v) { more = v.has_value(); }).OnSignal(s_.closed());
    if (again) sel.After(pause);
    std::move(sel).Run();
    if (!more) break;
  }
  cancel();
  ctx_->VI(1)->Infof("sync: watchStore: DB %v: channel closed, stop watching and exit", dbId_);
}

passResult storeWatcher::processDatabase() {
  // The verbose lines are formatted only when they are written: a pass runs
  // for every few commits of the application.
  std::optional<opLog<tsapi::Id>> log;
  if (ctx_->V(2)) {
    log.emplace(ctx_, 2, "sync: processDatabase: begin: %v", "sync: processDatabase: end: %v",
                dbId_);
  }
  std::string marker;
  if (marker_) {
    marker = *marker_;
  } else if (base::Result<std::string> m = getResMark(ctx_, *st_); m.ok()) {
    marker = *m;
  } else if (isNoExist(m.error())) {
    marker = swatch::MakeResumeMarker(0);
  } else {
    ctx_->Errorf("sync: processDatabase: %v: cannot get resMark: %v", dbId_, m.error());
    return passResult::failed;
  }
  s_.syncState().initSyncStateInMem(ctx_, dbId_, "");
  base::Result<std::vector<swatch::LogBatch>> batches = readBatches(marker);
  if (!batches.ok()) {
    ctx_->Errorf("sync: processDatabase: %v: cannot get watch log batch: %v", dbId_,
                 yerror::DebugString(batches.error()));
    return passResult::failed;
  }
  if (batches->empty()) return passResult::idle;
  retry_ = false;
  if (processWatchLogBatch(*batches)) return passResult::failed;
  if (s_.syncState().isDbSyncable(ctx_, dbId_)) {
    if (base::Error err = s_.syncState().checkptLocalGen(ctx_, dbId_, {})) {
      ctx_->Errorf("sync: processDatabase: %v: cannot cut a generation: %v", dbId_,
                   yerror::DebugString(err));
      return passResult::idle;
    }
  } else {
    ctx_->VI(1)->Infof(
        "sync: processDatabase: %v database not allowed to sync, skipping cutting a gen", dbId_);
  }
  return retry_ ? passResult::failed : passResult::processed;
}

namespace {

template <typename T>
base::Error decodeAs(const swatch::LogEntry& e, base::Any* out) {
  T op;
  if (base::Error err = e.Op.ToValue(&op)) return err;
  *out = base::Any(std::move(op));
  return base::Error();
}

// The entry's operation, into an any. The operations of the store and of
// sync are decoded as their own records, found by the type the raw bytes
// carry: a decode into an any that finds the record from the type costs
// half as much again, and every entry of the log is decoded here.
base::Error decodeOp(const swatch::LogEntry& e, base::Any* out) {
  const y42::ydl::Type* t = e.Op.Type();
  if (t == y42::ydl::TypeOf<swatch::PutOp>()) return decodeAs<swatch::PutOp>(e, out);
  if (t == y42::ydl::TypeOf<swatch::DeleteOp>()) return decodeAs<swatch::DeleteOp>(e, out);
  if (t == y42::ydl::TypeOf<swatch::GetOp>()) return decodeAs<swatch::GetOp>(e, out);
  if (t == y42::ydl::TypeOf<swatch::ScanOp>()) return decodeAs<swatch::ScanOp>(e, out);
  if (t == y42::ydl::TypeOf<watchable::SyncSnapshotOp>()) {
    return decodeAs<watchable::SyncSnapshotOp>(e, out);
  }
  if (t == y42::ydl::TypeOf<watchable::SyncgroupOp>())
    return decodeAs<watchable::SyncgroupOp>(e, out);
  return e.Op.ToValue(out);
}

// The key of a write that convertLogRecord makes a record of; else null.
const std::string* writtenKey(const base::Any& op) {
  if (const auto* put = op.Get<swatch::PutOp>()) return &put->Key;
  if (const auto* snap = op.Get<watchable::SyncSnapshotOp>()) return &snap->Key;
  if (const auto* del = op.Get<swatch::DeleteOp>()) return &del->Key;
  return nullptr;
}

// Keeps, of the records of one committed transaction, only the last write
// of each object, in the order of those last writes. Others see a
// transaction only as a whole, so its earlier writes of an object are no
// versions of it: as records they would be siblings of one parent with one
// commit time, which a peer cannot order, and a put deleted later in the
// transaction would outlive its deletion. The batch count still counts every
// entry, as it counts the reads and the writes that make no record.
void keepLastWrites(std::vector<LocalLogRec>& recs) {
  if (recs.size() < 2) return;
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) last[recs[i].Metadata.ObjId] = i;
  if (last.size() == recs.size()) return;
  // Marked before any record moves: the map's keys are the records' ids.
  std::vector<bool> keep(recs.size(), false);
  for (const auto& [_, i] : last) keep[i] = true;
  std::vector<LocalLogRec> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(recs[i]));
  }
  recs = std::move(kept);
}

bool isStateChange(const swatch::LogEntry& e) {
  // Types are interned: an entry of another type is told without decoding.
  if (e.Op.Type() != y42::ydl::TypeOf<watchable::DbStateChangeRequestOp>()) return false;
  base::Any op;
  return !e.Op.ToValue(&op) && op.Is<watchable::DbStateChangeRequestOp>();
}

}  // namespace

base::Result<std::vector<swatch::LogBatch>> storeWatcher::readBatches(const std::string& marker) {
  std::vector<swatch::LogBatch> out;
  base::Result<swatch::LogBatch> first = swatch::ReadBatchFromLog(*st_, marker);
  if (!first.ok()) return first.error();
  if (first->Entries.empty()) return out;
  bool alone = isStateChange(first->Entries.front());
  size_t entries = first->Entries.size();
  out.push_back(std::move(*first));
  while (!alone && out.size() < kMaxBatchesPerTx && entries < kMaxEntriesPerTx) {
    // A batch that cannot be read now is read first by a later pass.
    base::Result<swatch::LogBatch> more = swatch::ReadBatchFromLog(*st_, out.back().Next);
    if (!more.ok() || more->Entries.empty() || isStateChange(more->Entries.front())) break;
    entries += more->Entries.size();
    out.push_back(std::move(*more));
  }
  return out;
}

base::Result<preparedBatch> storeWatcher::prepareBatch(
    const std::vector<swatch::LogEntry>& entries) {
  // Each entry is decoded once, for the syncgroup operation and the records.
  std::vector<base::Any> ops(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (base::Error err = decodeOp(entries[i], &ops[i])) {
      ctx_->Errorf("sync: processWatchLogBatch: %v: bad log entry: %v", dbId_, err);
      return err;
    }
  }
  preparedBatch b;
  b.sgop = processSyncgroupLogRecord(ops);
  b.total = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const swatch::LogEntry& e = entries[i];
    if (e.FromSync) continue;
    // A write outside the watched prefixes is dropped before it becomes a
    // record: in a database without syncgroups that is every write.
    if (const std::string* key = writtenKey(ops[i]);
        key != nullptr && !s_.watchPrefixes().syncable(dbId_, *key)) {
      continue;
    }
    base::Result<std::optional<LocalLogRec>> rec = convertLogRecord(e, ops[i]);
    if (!rec.ok()) {
      ctx_->Errorf("sync: processWatchLogBatch: %v: bad entry: %v: %v", dbId_, e, rec.error());
      return rec.error();
    }
    if (*rec && s_.watchPrefixes().syncable(dbId_, (*rec)->Metadata.ObjId))
      b.recs.push_back(std::move(**rec));
  }
  keepLastWrites(b.recs);
  if (ctx_->V(3)) {
    ctx_->VI(3)->Infof("sync: processWatchLogBatch: %v: sg snap %t, syncable %d, total %d", dbId_,
                       b.sgop.has_value(), b.recs.size(), b.total);
  }
  return b;
}

base::Error storeWatcher::processWatchLogBatch(const std::vector<swatch::LogBatch>& batches) {
  if (batches.empty() || batches.front().Entries.empty()) return base::Error();
  if (processDbStateChangeLogRecord(batches.front().Entries.front(), batches.front().Next)) {
    return base::Error();
  }
  // A batch after the first that fails here is left for a later pass, in
  // which it comes first.
  std::vector<preparedBatch> ready;
  // Taken only when a batch has records to read values for: in a database
  // without syncgroups none has.
  std::shared_ptr<store::Snapshot> snap;
  for (const swatch::LogBatch& batch : batches) {
    base::Result<preparedBatch> b = prepareBatch(batch.Entries);
    if (!b.ok()) {
      if (ready.empty()) return b.error();
      break;
    }
    if (snap == nullptr && !b->recs.empty()) snap = st_->NewSnapshot();
    base::Error err = b->recs.empty() ? base::Error() : processWatchBlobRefs(b->recs, *snap);
    if (err) {
      if (!ready.empty()) break;
      // Read again: the signposts must not miss a value written here.
      ctx_->Errorf("sync: processWatchLogBatch: %v: watcher cannot process blob refs: %v", dbId_,
                   err);
      retry_ = true;
      return base::Error();
    }
    ready.push_back(std::move(*b));
  }
  // The first n batches and the marker after them, in one transaction. Its
  // generations stay held until it ends: the initiator cuts generations
  // too, and must not tell peers of records not yet stored.
  genHold gens = s_.syncState().holdDataGens(dbId_);
  auto storeBatches = [&](size_t n) {
    return store::RunInTransaction(st_, [&](store::Transaction& tx) -> base::Error {
      for (size_t i = 0; i < n; ++i) {
        const preparedBatch& b = ready[i];
        bool sgBatch = b.sgop.has_value();
        base::Result<std::vector<LocalLogRec>> kept = fixupLogRecordBatch(tx, b.recs, sgBatch);
        if (!kept.ok()) return kept.error();
        if (base::Error err = processBatch(tx, *kept, !sgBatch, b.total, gens)) return err;
        if (sgBatch) {
          if (base::Error err = setSyncgroupWatchable(tx, *b.sgop)) return err;
        }
      }
      return setResMark(ctx_, tx, batches[n - 1].Next);
    });
  };
  if (snap != nullptr) snap->Abort().IgnoreError();
  size_t stored = ready.size();
  base::Error err = storeBatches(stored);
  // A batch that cannot be stored holds back only the batches after it.
  if (err && stored > 1) err = storeBatches(stored = 1);
  gens.release();
  if (!err) marker_ = batches[stored - 1].Next;
  if (err) {
    ctx_->Errorf("sync: processWatchLogBatch: %v: watcher cannot process batch: %v", dbId_, err);
    retry_ = true;
  }
  return base::Error();
}

bool storeWatcher::processDbStateChangeLogRecord(const swatch::LogEntry& e,
                                                 const std::string& next) {
  base::Any op;
  if (base::Error err = e.Op.ToValue(&op)) {
    ctx_->Errorf("sync: processDbStateChangeLogRecord: %v: bad YOM: %v", dbId_, err);
    return false;  // reported again, as a bad entry, by the batch
  }
  const auto* req = op.Get<watchable::DbStateChangeRequestOp>();
  if (req == nullptr) return false;
  ctx_->VI(1)->Infof(
      "sync: processDbStateChangeLogRecord: found a dbState change log record with state %#v",
      *req);
  bool paused = false;
  base::Error err = store::RunInTransaction(st_, [&](store::Transaction& tx) -> base::Error {
    if (req->RequestType == watchable::StateChange::PauseSync) {
      ctx_->VI(1)->Infof(
          "sync: processDbStateChangeLogRecord: PauseSync request found. Pausing sync.");
      paused = true;
    } else if (req->RequestType == watchable::StateChange::ResumeSync) {
      ctx_->VI(1)->Infof(
          "sync: processDbStateChangeLogRecord: ResumeSync request found. Resuming sync.");
      paused = false;
    } else {
      return base::Errorf("Unexpected DbStateChangeRequest found: %#v", *req);
    }
    if (base::Error err = updateDbPauseSt(ctx_, tx, dbId_, paused)) return err;
    return setResMark(ctx_, tx, next);
  });
  if (err) {
    // The marker stays before the request: it is read again after a pause.
    ctx_->Errorf(
        "sync: processDbStateChangeLogRecord: %v: watcher failed to reset dbState bits: %v", dbId_,
        err);
    retry_ = true;
    return true;
  }
  marker_ = next;
  s_.syncState().updateInMemoryPauseSt(ctx_, dbId_, paused);
  return true;
}

std::optional<watchable::SyncgroupOp> storeWatcher::processSyncgroupLogRecord(
    const std::vector<base::Any>& ops) {
  for (const base::Any& op : ops) {
    const auto* sgop = op.Get<watchable::SyncgroupOp>();
    if (sgop == nullptr) continue;
    for (const std::string& p : sgop->Prefixes) {
      if (sgop->Remove) {
        s_.watchPrefixes().rmWatchPrefix(dbId_, p, sgop->SgId);
      } else {
        s_.watchPrefixes().addWatchPrefix(dbId_, p, sgop->SgId);
      }
    }
    ctx_->VI(3)->Infof("sync: processSyncgroupLogRecord: %v: gid %s, remove %t, prefixes: %q",
                       dbId_, std::string(sgop->SgId), sgop->Remove, sgop->Prefixes);
    return *sgop;
  }
  return std::nullopt;
}

base::Result<std::optional<LocalLogRec>> storeWatcher::convertLogRecord(const swatch::LogEntry& e,
                                                                        const base::Any& op) {
  LocalLogRec rec;
  ifc::LogRecMetadata& m = rec.Metadata;
  if (const auto* put = op.Get<swatch::PutOp>()) {
    m.ObjId = put->Key;
    m.CurVers = put->Version;
  } else if (const auto* snap = op.Get<watchable::SyncSnapshotOp>()) {
    m.ObjId = snap->Key;
    m.CurVers = snap->Version;
  } else if (const auto* del = op.Get<swatch::DeleteOp>()) {
    m.ObjId = del->Key;
    m.CurVers = swatch::NewVersion();
    m.Delete = true;
  } else if (op.Is<swatch::GetOp>() || op.Is<swatch::ScanOp>() || op.Is<watchable::SyncgroupOp>()) {
    return std::optional<LocalLogRec>();
  } else {
    return yerror::ErrInternal.New(ctx_, "cannot convert unknown watch log entry");
  }
  m.Id = s_.id();
  m.RecType = ifc::kNodeRec;
  m.UpdTime = unixNanoToTime(e.CommitTimestamp);
  return std::optional<LocalLogRec>(std::move(rec));
}

base::Result<std::vector<LocalLogRec>> storeWatcher::fixupLogRecordBatch(
    store::Transaction& tx, std::vector<LocalLogRec> recs, bool sgBatch) {
  std::vector<LocalLogRec> kept;
  std::string headBytes;
  for (LocalLogRec& rec : recs) {
    ifc::LogRecMetadata& m = rec.Metadata;
    base::Result<bool> exists = hasNode(ctx_, tx, m.ObjId, m.CurVers);
    if (!exists.ok()) return exists.error();
    if (*exists) {
      if (!sgBatch) {
        return yerror::ErrInternal.New(ctx_, "duplicate log record", m.ObjId, m.CurVers);
      }
      continue;  // already in the graph, through another syncgroup
    }
    // The head as getHead reads it, with no error made for a missing one:
    // each new object has none, and the error would cost more than the read.
    bool hasHead = false;
    base::Error err = tx.Get(headKey(m.ObjId), &headBytes);
    if (!err) {
      std::string head;
      err = y42::yom::Decode(headBytes, &head);
      if (!err) {
        m.Parents = {std::move(head)};
        hasHead = true;
      }
    } else if (yerror::IDOf(err) == store::ErrUnknownKey.ID) {
      err = base::Error();
    }
    if (err) {
      return yerror::ErrInternal.New(ctx_, "cannot getHead to fixup log record", m.ObjId);
    }
    if (hasHead) {
      // A write follows the head it was made over, whatever this device's
      // clock says: its time sorts it above the head on every store.
      base::Result<base::Time> t = timeAbove(ctx_, tx, m.ObjId, m.Parents, m.UpdTime);
      if (!t.ok()) return t.error();
      m.UpdTime = *t;
    }
    if (!hasHead && m.Delete) {
      // Deleting an object sync never saw: there is no version to follow,
      // and nothing a peer needs to learn.
      continue;
    }
    kept.push_back(std::move(rec));
  }
  return kept;
}

base::Error storeWatcher::processBatch(store::Transaction& tx, std::vector<LocalLogRec>& recs,
                                       bool appBatch, uint64_t totalCount, genHold& gens) {
  if (recs.empty()) return base::Error();
  uint64_t btid = 0;
  if (appBatch && totalCount > 1) {
    btid = s_.batches().startBatch(ctx_, tx, 0);
    if (btid == 0) return yerror::ErrInternal.New(ctx_, "failed to generate batch ID");
  }
  base::Error err = [&]() -> base::Error {
    auto [gen, pos] = s_.syncState().reserveHeldGenAndPos(gens, recs.size());
    if (ctx_->V(3)) {
      ctx_->VI(3)->Infof("sync: processBatch: %v: len %d, total %d, btid %x, gen %d, pos %d", dbId_,
                         recs.size(), totalCount, btid, gen, pos);
    }
    for (LocalLogRec& rec : recs) {
      ifc::LogRecMetadata& m = rec.Metadata;
      m.Gen = gen++;
      m.BatchId = btid;
      m.BatchCount = totalCount;
      rec.Pos = pos++;
      // putLogRec, with the key made once: the node names it too.
      const std::string recKey = logRecKey(kDataLogPrefix, m.Id, m.Gen);
      base::Error err = store::Put(ctx_, tx, recKey, rec);
      if (!err) {
        err = addNode(ctx_, tx, s_.batches(), m.ObjId, m.CurVers, recKey, m.Delete, m.Parents, btid,
                      nullptr);
      }
      if (!err) err = setHead(ctx_, tx, m.ObjId, m.CurVers);
      if (err) return yerror::ErrInternal.New(ctx_, err);
    }
    if (btid != 0) return s_.batches().endBatch(ctx_, tx, btid, totalCount);
    return base::Error();
  }();
  // A batch whose transaction will not commit stays out of the open set.
  if (err && btid != 0) s_.batches().dropBatch(btid);
  return err;
}

base::Error storeWatcher::setSyncgroupWatchable(store::Transaction& tx,
                                                const watchable::SyncgroupOp& op) {
  base::Result<SgLocalState> ls = getSGIdEntry(ctx_, tx, op.SgId);
  if (!ls.ok()) return ls.error();
  ls->Watched = !op.Remove;
  return setSGIdEntry(ctx_, tx, op.SgId, *ls);
}

base::Error storeWatcher::processWatchBlobRefs(const std::vector<LocalLogRec>& recs,
                                               store::StoreReader& snap) {
  if (recs.empty()) return base::Error();
  sgPrefixes prefixes = s_.watchPrefixes().watchedPrefixes(dbId_);
  if (prefixes.empty()) {
    return yerror::ErrInternal.New(ctx_, "processWatchBlobRefs: no sg prefixes in db", dbId_);
  }
  localblobstore::BlobStore* bst = s_.BlobStore();
  if (bst == nullptr) return yerror::ErrInternal.New(ctx_, "blob store closed");
  const blobRefEnv env{*bst, s_.allMembers(), s_.name()};
  std::string stored;
  for (const LocalLogRec& rec : recs) {
    const ifc::LogRecMetadata& m = rec.Metadata;
    if (m.Delete) continue;
    if (base::Error err = swatch::GetAtVersion(ctx_, snap, m.ObjId, &stored, m.CurVers)) {
      return err;
    }
    // A value that does not decode holds no blob reference; failing on it
    // would hold this database's later batches back for good.
    y42::yom::RawBytes raw;
    bool decoded = !y42::yom::Decode(stored, &raw);
    if (base::Error err = processBlobRefs(ctx_, env, dbId_, s_.name(), true, prefixes, {}, m,
                                          decoded ? &raw : nullptr)) {
      return err;
    }
  }
  return base::Error();
}

void watchPrefixTable::addWatchPrefix(const tsapi::Id& dbId, const std::string& prefix,
                                      const ifc::GroupId& gid) {
  base::MutexLock l(mu_);
  prefixes_[dbId][prefix].insert(gid);
}

void watchPrefixTable::rmWatchPrefix(const tsapi::Id& dbId, const std::string& prefix,
                                     const ifc::GroupId& gid) {
  base::MutexLock l(mu_);
  auto db = prefixes_.find(dbId);
  if (db == prefixes_.end()) return;
  auto p = db->second.find(prefix);
  if (p == db->second.end()) return;
  p->second.erase(gid);
  if (p->second.empty()) db->second.erase(p);
  if (db->second.empty()) prefixes_.erase(db);
}

sgPrefixes watchPrefixTable::watchedPrefixes(const tsapi::Id& dbId) {
  base::MutexLock l(mu_);
  auto db = prefixes_.find(dbId);
  return db == prefixes_.end() ? sgPrefixes() : db->second;
}

bool watchPrefixTable::syncable(const tsapi::Id& dbId, std::string_view oid) {
  size_t at = oid.find(common::kKeyPartSep);
  if (at == std::string_view::npos) return false;
  std::string_view key = oid.substr(at + 1);
  base::MutexLock l(mu_);
  auto db = prefixes_.find(dbId);
  if (db == prefixes_.end()) return false;
  for (const auto& [p, _] : db->second) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

passResult processDatabaseForTest(syncService& s, const y42::context::Ptr& ctx,
                                  const tsapi::Id& dbId, const std::shared_ptr<swatch::Store>& st) {
  return storeWatcher(s, ctx, dbId, st).processDatabase();
}

}  // namespace x::ref::services::tidestore::ysync
