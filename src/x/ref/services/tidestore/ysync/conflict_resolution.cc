#include "x/ref/services/tidestore/ysync/conflict_resolution.h"

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "x/ref/services/tidestore/ysync/conflict_resolution_internal.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "y42/services/tidestore/database.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;

namespace internal {
namespace {

bool isDirty(const crState& st, const std::string& oid) {
  auto it = st.updObjects.find(oid);
  return it != st.updObjects.end() && !it->second.isAddedByCr;
}

// Resolved versions are compared with versions stamped by the virtual
// clock, so they carry its time too (raised above their parents').
base::Result<base::Time> virtualNow(const crState& st) {
  if (st.sync != nullptr && st.sync->clock() != nullptr) return st.sync->clock()->Now();
  return base::Now();
}

base::Result<LocalLogRec> logRecOf(const y42::context::Ptr& ctx, crState& st,
                                   const std::string& oid, const std::string& version) {
  base::Result<std::string> key = getLogRecKey(ctx, *st.tx, oid, version);
  if (!key.ok()) return key.error();
  return getLogRecByKey(ctx, *st.tx, *key);
}

base::Result<uint64_t> batchIdOf(const y42::context::Ptr& ctx, crState& st, const std::string& oid,
                                 const std::string& version) {
  if (version.empty()) return uint64_t{0};
  base::Result<DagNode> node = getNode(ctx, *st.tx, oid, version);
  if (!node.ok()) return node.error();
  return node->BatchId;
}

// --- Grouping.

struct grouper {
  const y42::context::Ptr& ctx;
  crState& st;
  crGroup& g;
  std::deque<std::string> todo;
  std::set<std::string> expanded;  // dirty objects whose batches were followed

  base::Error addBatch(uint64_t btid, tsapi::BatchSource source) {
    if (btid == 0 || g.batchSource.count(btid) != 0) return base::Error();
    // Recorded before its objects are visited, so that a cycle of batches
    // ends.
    g.batchSource[btid] = source;
    base::Result<BatchInfo> batch = getBatch(ctx, *st.tx, btid);
    if (!batch.ok()) {
      // A batch whose record was never stored (only links) names nothing.
      if (yerror::IDOf(batch.error()) == yerror::ErrNoExist.ID) return base::Error();
      return batch.error();
    }
    std::set<std::string> elems;
    for (const auto& [oid, v] : batch->Objects) elems.insert(oid);
    for (const auto& [oid, v] : batch->LinkedObjects) elems.insert(oid);
    for (const std::string& oid : elems) {
      // Objects that are not rows cannot be named to the application (its
      // answers name rows): last writer wins decides them.
      if (!common::IsRowKey(oid)) continue;
      g.batchesByOid[oid].push_back(btid);
      todo.push_back(oid);
    }
    return base::Error();
  }

  base::Error addObject(const std::string& oid) {
    if (!isDirty(st, oid)) {
      if (st.updObjects.count(oid) != 0) return base::Error();
      base::Result<std::string> head = getHead(ctx, *st.tx, oid);
      if (!head.ok()) {
        ctx->Errorf("sync: ConflictClosure: error while fetching head for oid %v : %v", oid,
                    head.error());
        return head.error();
      }
      objConflictState added;
      added.isAddedByCr = true;
      added.oldHead = *head;
      st.updObjects[oid] = std::move(added);
      return base::Error();
    }
    g.batchesByOid.try_emplace(oid);
    if (!expanded.insert(oid).second) return base::Error();
    const objConflictState& os = st.updObjects.at(oid);
    base::Result<uint64_t> local = uint64_t{0};
    if (os.isConflict) local = batchIdOf(ctx, st, oid, os.oldHead);
    if (!local.ok()) return local.error();
    base::Result<uint64_t> remote = batchIdOf(ctx, st, oid, os.newHead);
    if (!remote.ok()) return remote.error();
    if (base::Error err = addBatch(*local, tsapi::BatchSource::Local)) return err;
    return addBatch(*remote, tsapi::BatchSource::Remote);
  }

  // Iterative, so that a long chain of batches from a peer cannot exhaust
  // the stack.
  base::Error run(const std::string& oid) {
    todo.push_back(oid);
    while (!todo.empty()) {
      std::string next = std::move(todo.front());
      todo.pop_front();
      if (base::Error err = addObject(next)) return err;
    }
    return base::Error();
  }
};

// --- Last writer wins.

base::Error resolveObjConflict(const y42::context::Ptr& ctx, crState& st, const std::string& oid,
                               objConflictState& os) {
  if (os.oldHead.empty() || os.newHead.empty()) {
    return yerror::ErrInternal.New(ctx, "conflict without two heads", oid);
  }
  base::Result<LocalLogRec> local = logRecOf(ctx, st, oid, os.oldHead);
  if (!local.ok()) return local.error();
  base::Result<LocalLogRec> remote = logRecOf(ctx, st, oid, os.newHead);
  if (!remote.ok()) return remote.error();
  const ifc::LogRecMetadata& l = local->Metadata;
  const ifc::LogRecMetadata& r = remote->Metadata;
  conflictResolution res;
  if (l.UpdTime > r.UpdTime) {
    res.ty = resolutionType::pickLocal;
  } else if (l.UpdTime < r.UpdTime) {
    res.ty = resolutionType::pickRemote;
  } else if (l.CurVers > r.CurVers) {
    res.ty = resolutionType::pickLocal;
  } else if (l.CurVers < r.CurVers) {
    res.ty = resolutionType::pickRemote;
  } else {
    // Two heads with one version: the records disagree with the graph.
    return yerror::ErrInternal.New(ctx, "local and remote update times and versions are the same",
                                   oid, os.oldHead, os.newHead);
  }
  os.res = std::move(res);
  return base::Error();
}

// --- Application resolution.

using answerMap = std::map<std::string, tsapi::ResolutionInfo>;

base::Result<tsapi::Value> valueOf(const y42::context::Ptr& ctx, crState& st,
                                   const std::string& oid, const std::string& version,
                                   bool ancestor) {
  tsapi::Value v;
  if (version.empty()) {
    v.State = ancestor ? tsapi::ValueState::NoExists : tsapi::ValueState::Unknown;
    return v;
  }
  base::Result<DagNode> node = getNode(ctx, *st.tx, oid, version);
  if (!node.ok()) return node.error();
  if (node->Deleted) {
    v.State = tsapi::ValueState::Deleted;
  } else {
    std::string stored;
    if (base::Error err = store::watchable::GetAtVersion(ctx, *st.tx, oid, &stored, version)) {
      return err;
    }
    v.State = tsapi::ValueState::Exists;
    // A value that does not decode is sent without bytes.
    y42::yom::Decode(stored, &v.Bytes).IgnoreError();
  }
  base::Result<LocalLogRec> rec = logRecOf(ctx, st, oid, version);
  if (!rec.ok()) return rec.error();
  v.WriteTs = rec->Metadata.UpdTime;
  return v;
}

base::Error sendGroup(const y42::context::Ptr& ctx, crState& st, const crGroup& g,
                      ifc::CrStream& out) {
  std::vector<tsapi::ConflictInfo> items;
  for (const auto& [btid, source] : g.batchSource) {
    tsapi::ConflictInfo ci;
    ci.Data = tsapi::ConflictDataBatch{tsapi::BatchInfo{.Id = btid, .Hint = "", .Source = source}};
    ci.Continued = true;
    items.push_back(std::move(ci));
  }
  size_t left = g.batchesByOid.size();
  for (const auto& [oid, batches] : g.batchesByOid) {
    const objConflictState& os = st.updObjects.at(oid);
    tsapi::RowOp op;
    op.Key = common::StripFirstKeyPartOrDie(oid);  // a row id: IsRowKey held
    base::Result<tsapi::Value> lv = valueOf(ctx, st, oid, os.oldHead, false);
    if (!lv.ok()) return lv.error();
    base::Result<tsapi::Value> rv = valueOf(ctx, st, oid, os.newHead, false);
    if (!rv.ok()) return rv.error();
    base::Result<tsapi::Value> av = valueOf(ctx, st, oid, os.ancestor, true);
    if (!av.ok()) return av.error();
    op.LocalValue = std::move(*lv);
    op.RemoteValue = std::move(*rv);
    op.AncestorValue = std::move(*av);
    tsapi::RowInfo ri;
    ri.Op = tsapi::OperationWrite{std::move(op)};
    ri.BatchIds = batches;
    tsapi::ConflictInfo ci;
    ci.Data = tsapi::ConflictDataRow{std::move(ri)};
    ci.Continued = --left > 0;
    items.push_back(std::move(ci));
  }
  for (const tsapi::ConflictInfo& ci : items) {
    if (base::Error err = out.Send(ctx, ci)) {
      st.db->ResetCrConnectionStream();
      ctx->VI(2)->Infof("sync: resolveViaApp: Error while sending conflict over stream: %v", err);
      return ifc::ErrBrokenCrConnection.New(ctx);
    }
  }
  return base::Error();
}

// A resolver stream carries one group at a time, from its first item sent
// to its last answer read. A group given up on (the application silent past
// the bound, the engine closing) keeps the stream until its reader has read
// its answers to their end, so that late answers are never taken for those
// of a later group; meanwhile later attempts fail at once instead of
// waiting again. Streams are told apart by address: whoever holds a claim
// holds the stream, so no other stream can take that address meanwhile.
class streamClaim {
 public:
  // The claim of s; none while another group holds s.
  static std::shared_ptr<streamClaim> take(std::shared_ptr<ifc::CrStream> s) {
    registry& r = claimed();
    base::MutexLock l(r.mu);
    if (!r.streams.insert(s.get()).second) return nullptr;
    return std::shared_ptr<streamClaim>(new streamClaim(std::move(s)));
  }
  streamClaim(const streamClaim&) = delete;
  streamClaim& operator=(const streamClaim&) = delete;
  ~streamClaim() {
    registry& r = claimed();
    base::MutexLock l(r.mu);
    r.streams.erase(s_.get());
  }
  ifc::CrStream& stream() const { return *s_; }

 private:
  struct registry {
    base::Mutex mu;
    std::set<const ifc::CrStream*> streams GUARDED_BY(mu);
  };
  // Process-wide, never destroyed: a reader left behind may outlive the
  // engine that started it.
  static registry& claimed() {
    static registry* r = new registry;
    return *r;
  }
  explicit streamClaim(std::shared_ptr<ifc::CrStream> s) : s_(std::move(s)) {}

  const std::shared_ptr<ifc::CrStream> s_;
};

// One read of the stream: an answer, or the error that ended the stream.
struct readItem {
  tsapi::ResolutionInfo ri;
  base::Error err;
};

// Answers a reader may read ahead of the attempt taking them.
constexpr size_t answerBuffer = 64;

// Reads one group's answers, up to the one not continued, handing each to
// items. Once the attempt has given up (items closed), the rest of the
// group is still read, and dropped.
void readGroup(const y42::context::Ptr& ctx, ifc::CrStream& in, base::Chan<readItem> items) {
  for (;;) {
    readItem it;
    it.err = in.Recv(ctx, &it.ri);
    const bool last = it.err || !it.ri.Continued;
    items.Send(std::move(it));
    if (last) return;
  }
}

struct received {
  answerMap answers;
  base::Error err;
};

// The group's answers, each within st.answerWait of the group's last item
// sent or of the answer before it, and not past the engine's close or the
// end of ctx. The reads run on a thread of their own, which owns the claim
// from then on: left behind, it frees the stream once the group's answers
// are read, or when the resolver's call ends.
received receiveAnswers(const y42::context::Ptr& ctx, crState& st,
                        std::shared_ptr<streamClaim> claim) {
  base::Chan<readItem> items(answerBuffer);
  base::Task reader = base::Go("sync.crRecv", [ctx, claim, items]() mutable {
    readGroup(ctx, claim->stream(), items);
    claim.reset();  // before the attempt joins this reader: the stream is free
  });
  claim.reset();
  if (!reader.started()) {
    return received{{},
                    yerror::ErrInternal.New(ctx, "cannot start the resolver reader", reader.err())};
  }
  received r;
  for (;;) {
    std::optional<readItem> got;
    bool silent = false;
    base::Select sel;
    sel.Recv(items, [&](std::optional<readItem> it) { got = std::move(it); });
    if (st.sync != nullptr) sel.OnSignal(st.sync->closed());
    if (base::SignalPtr ctxDone = y42::context::Done(ctx)) sel.OnSignal(ctxDone);
    sel.After(st.answerWait, [&] { silent = true; });
    std::move(sel).Run();
    if (!got) {
      items.Close();
      reader.Detach();
      if (silent) {
        ctx->Errorf("sync: resolveViaApp: no answer from the application's resolver within %v",
                    st.answerWait);
        return received{
            {},
            yerror::ErrTimeout.New(ctx, "no answer from the application's resolver within",
                                   st.answerWait)};
      }
      ctx->VI(2)->Infof("sync: resolveViaApp: stopped waiting for the application's resolutions");
      return received{{}, yerror::ErrCanceled.New(ctx)};
    }
    if (got->err) {
      reader.Join();
      if (got->err != base::EndOfStream()) {
        ctx->Errorf(
            "sync: resolveViaApp: Error while receiving resolutions from app over stream: %v",
            got->err);
        r.err = got->err;
      } else {
        ctx->Errorf("sync: resolveViaApp: Resoponse stream ended midway");
        r.err = yerror::ErrInternal.New(ctx, "response stream ended midway");
      }
      return r;
    }
    const bool continued = got->ri.Continued;
    r.answers[toRowKey(got->ri.Key)] = std::move(got->ri);
    if (!continued) {
      reader.Join();
      return r;
    }
  }
}

// Refuses answers that cannot be applied, before anything is reserved.
base::Error checkAnswers(const y42::context::Ptr& ctx, const crState& st, const crGroup& g,
                         const answerMap& answers) {
  for (const auto& [oid, ri] : answers) {
    if (g.batchesByOid.count(oid) == 0) {
      return yerror::ErrInternal.New(ctx, "resolution for an object outside the group", oid);
    }
    const objConflictState& os = st.updObjects.at(oid);
    switch (ri.Selection) {
      case tsapi::ValueSelection::Local:
        break;
      case tsapi::ValueSelection::Remote:
        if (os.newHead.empty()) {
          return yerror::ErrInternal.New(ctx, "remote resolution without remote version", oid);
        }
        break;
      case tsapi::ValueSelection::Other:
        if (!ri.Result) {
          return yerror::ErrInternal.New(ctx, "resolution without result", oid);
        }
        break;
      default:
        return yerror::ErrInternal.New(ctx, "invalid value selection", oid);
    }
  }
  return base::Error();
}

std::vector<std::string> resolutionParents(const objConflictState& os) {
  if (os.isConflict) return {os.oldHead, os.newHead};
  if (os.isAddedByCr) return {os.oldHead};
  return {os.newHead};
}

base::Result<LocalLogRec> newLocalLogRec(const y42::context::Ptr& ctx, crState& st,
                                         const std::string& oid, bool del,
                                         std::vector<std::string> parents, uint64_t gen,
                                         uint64_t pos, uint64_t btid, uint64_t count) {
  for (const std::string& p : parents) {
    if (p.empty()) return yerror::ErrInternal.New(ctx, "resolution without parent", oid);
  }
  base::Result<base::Time> now = virtualNow(st);
  if (!now.ok()) return now.error();
  now = timeAbove(ctx, *st.tx, oid, parents, *now);
  if (!now.ok()) return now.error();
  LocalLogRec rec;
  ifc::LogRecMetadata& m = rec.Metadata;
  m.Id = st.sync->id();
  m.Gen = gen;
  m.RecType = 0;
  m.ObjId = oid;
  m.CurVers = store::watchable::NewVersion();
  m.Parents = std::move(parents);
  m.UpdTime = *now;
  m.Delete = del;
  m.BatchId = btid;
  m.BatchCount = count;
  rec.Pos = pos;
  return rec;
}

// Whether a link of version under to version over rises in the order of
// the last writer: over's time, then its name, is the greater.
base::Result<bool> linkRises(const y42::context::Ptr& ctx, crState& st, const std::string& oid,
                             const std::string& under, const std::string& over) {
  base::Result<LocalLogRec> u = logRecOf(ctx, st, oid, under);
  if (!u.ok()) return u.error();
  base::Result<LocalLogRec> o = logRecOf(ctx, st, oid, over);
  if (!o.ok()) return o.error();
  return std::pair(o->Metadata.UpdTime, o->Metadata.CurVers) >
         std::pair(u->Metadata.UpdTime, u->Metadata.CurVers);
}

base::Error processAnswers(const y42::context::Ptr& ctx, crState& st, const answerMap& answers) {
  const uint64_t count = answers.size();
  uint64_t btid = 0;
  if (count >= 2) {
    // The id only ties the group's new records together.
    btid = st.sync->batches().startBatch(ctx, *st.tx, 0);
    if (base::Error err = st.sync->batches().endBatch(ctx, *st.tx, btid, count)) return err;
  }
  auto [gen, pos] = st.gens != nullptr
                        ? st.sync->syncState().reserveHeldGenAndPos(*st.gens, count)
                        : st.sync->syncState().reserveGenAndPosInDbLog(ctx, st.dbId, "", count);
  for (const auto& [oid, ri] : answers) {
    objConflictState& os = st.updObjects.at(oid);
    conflictResolution res;
    res.batchId = btid;
    res.batchCount = count;
    bool create = false;
    bool del = false;
    std::vector<std::string> parents;
    // The value of version v, kept by a new version.
    auto keep = [&](const std::string& v) -> base::Error {
      base::Result<DagNode> node = getNode(ctx, *st.tx, oid, v);
      if (!node.ok()) return node.error();
      del = node->Deleted;
      if (del) return base::Error();
      return store::watchable::GetAtVersion(ctx, *st.tx, oid, &res.val, v);
    };
    // A conflict's selection is a link of the other head under the chosen
    // one when that link rises as the last writer's would, else a new
    // version over both with the chosen value: a store resolving by the
    // last writer links the same two heads the other way, and the two
    // links would close a cycle that every exchange between them refuses.
    auto linkOrCreate = [&](const std::string& chosen, const std::string& other) -> base::Error {
      base::Result<bool> up = linkRises(ctx, st, oid, other, chosen);
      if (!up.ok()) return up.error();
      if (*up) return base::Error();
      create = true;
      parents = {os.oldHead, os.newHead};
      return keep(chosen);
    };
    switch (ri.Selection) {
      case tsapi::ValueSelection::Local:
        res.ty = resolutionType::pickLocal;
        if (!os.isConflict && !os.newHead.empty() && os.newHead != os.oldHead) {
          // Only the peer changed the row: keeping the local value takes a
          // new version on top of the remote head.
          create = true;
          parents = {os.newHead};
          if (os.oldHead.empty()) {
            del = true;  // nothing local to keep
          } else if (base::Error err = keep(os.oldHead)) {
            return err;
          }
        } else if (os.isConflict) {
          if (base::Error err = linkOrCreate(os.oldHead, os.newHead)) return err;
        }
        break;
      case tsapi::ValueSelection::Remote:
        res.ty = os.oldHead == os.newHead ? resolutionType::pickLocal : resolutionType::pickRemote;
        if (os.isConflict && os.oldHead != os.newHead) {
          if (base::Error err = linkOrCreate(os.newHead, os.oldHead)) return err;
        }
        break;
      default: {  // Other, checked
        create = true;
        parents = resolutionParents(os);
        const y42::yom::RawBytes& bytes = ri.Result->Bytes;
        del = bytes.IsNil();
        if (!del) {
          base::Result<std::string> enc = y42::yom::Encode(bytes);
          if (!enc.ok()) return enc.error();
          res.val = std::move(*enc);
        }
        break;
      }
    }
    if (create) {
      res.ty = resolutionType::createNew;
      base::Result<LocalLogRec> rec =
          newLocalLogRec(ctx, st, oid, del, std::move(parents), gen++, pos++, btid, count);
      if (!rec.ok()) return rec.error();
      res.rec = std::move(*rec);
    }
    os.res = std::move(res);
  }
  return base::Error();
}

// --- Syncgroups.

// Adds to want each member of from that it does not list, as far as the
// member bound lets it; whether it added any.
bool addMissingMembers(const y42::context::Ptr& ctx, ifc::Syncgroup& want,
                       const ifc::Syncgroup& from) {
  bool added = false;
  for (const auto& [name, info] : from.Joiners) {
    if (want.Joiners.count(name) != 0) continue;
    if (!setMember(ctx, want, name, info, false)) added = true;
  }
  return added;
}

// The store keeps its head, unlinked to the received one, which stays in
// the graph for a later version to join.
void keepHead(objConflictState& os) {
  os.isConflict = false;
  os.res.emplace();
  os.newHead = os.oldHead;
}

// Whether the version's log record is not held: a join or a publish
// stored the version without it, and it has yet to come, or came in an
// exchange that failed, which drops it.
base::Result<bool> withoutRecord(const y42::context::Ptr& ctx, crState& st, const std::string& oid,
                                 const std::string& version) {
  base::Result<DagNode> node = getNode(ctx, *st.tx, oid, version);
  if (!node.ok()) return node.error();
  if (node->Logrec.empty()) return true;
  base::Result<bool> held = store::Exists(ctx, *st.tx, node->Logrec);
  if (!held.ok()) return held.error();
  return !*held;
}

}  // namespace

base::Error keepSyncgroupsWithoutRecord(const y42::context::Ptr& ctx, crState& st,
                                        std::set<std::string>& conflicts) {
  for (auto it = conflicts.begin(); it != conflicts.end();) {
    objConflictState& os = st.updObjects.at(*it);
    bool keep = false;
    for (const std::string& head : {os.oldHead, os.newHead}) {
      base::Result<bool> without = withoutRecord(ctx, st, *it, head);
      if (!without.ok()) return without.error();
      keep = keep || *without;
    }
    if (!keep) {
      ++it;
      continue;
    }
    ctx->VI(2)->Infof("sync: keepSyncgroupsWithoutRecord: %s: %s and %s wait for a record", *it,
                      os.oldHead, os.newHead);
    keepHead(os);
    it = conflicts.erase(it);
  }
  return base::Error();
}

base::Error keepSyncgroupMembers(const y42::context::Ptr& ctx, crState& st) {
  for (auto& [oid, os] : st.updObjects) {
    if (!os.res) continue;
    const bool local = os.res->ty == resolutionType::pickLocal;
    const std::string& chosen = local ? os.oldHead : os.newHead;
    if (chosen.empty()) continue;
    // No version goes over one without its record: peers that lack it
    // could not place it.
    base::Result<bool> without = withoutRecord(ctx, st, oid, chosen);
    if (!without.ok()) return without.error();
    if (*without) continue;
    base::Result<ifc::Syncgroup> kept = getSGDataEntryByOID(ctx, *st.tx, oid, chosen);
    if (!kept.ok()) return kept.error();
    // Every member that the heads, or a version this exchange brought,
    // list: nothing removes a member, so each belongs in the result.
    std::set<std::string> seen{chosen};
    std::vector<std::string> others{os.oldHead, os.newHead};
    if (st.graft != nullptr) {
      if (auto g = st.graft->objGraft.find(oid); g != st.graft->objGraft.end()) {
        others.insert(others.end(), g->second.newNodes.begin(), g->second.newNodes.end());
      }
    }
    ifc::Syncgroup want = *kept;
    bool added = false;
    for (const std::string& v : others) {
      if (v.empty() || !seen.insert(v).second) continue;
      base::Result<ifc::Syncgroup> sgv = getSGDataEntryByOID(ctx, *st.tx, oid, v);
      if (!sgv.ok()) {
        if (yerror::IDOf(sgv.error()) == yerror::ErrNoExist.ID) continue;
        return sgv.error();
      }
      added = addMissingMembers(ctx, want, *sgv) || added;
    }
    if (!added) continue;
    // The version that lists them all is written by an admin, whose
    // versions every member takes; it derives from both heads of a
    // conflict, or follows the head chosen. Any other store keeps its own
    // head, unlinked, until an admin's version comes: it never moves to
    // one that lists fewer of the members it knows of.
    std::vector<std::string> parents = os.isConflict
                                           ? std::vector<std::string>{os.oldHead, os.newHead}
                                           : std::vector<std::string>{chosen};
    bool admin = false;
    for (const std::string& p : parents) {
      base::Result<ifc::Syncgroup> sgp = getSGDataEntryByOID(ctx, *st.tx, oid, p);
      if (!sgp.ok()) return sgp.error();
      admin = admin || syncgroupAdmin(st.sync->ctx(), sgp->Spec.Perms);
    }
    if (!admin) {
      keepHead(os);
      continue;
    }
    base::Result<std::string> val = y42::yom::Encode(want);
    if (!val.ok()) return val.error();
    auto [gen, pos] = st.sync->syncState().reserveGenAndPosInDbLog(ctx, st.dbId, oid, 1);
    base::Result<LocalLogRec> rec =
        newLocalLogRec(ctx, st, oid, false, std::move(parents), gen, pos, 0, 0);
    if (!rec.ok()) return rec.error();
    // Named as every store names a syncgroup version.
    rec->Metadata.CurVers = newSyncgroupVersion(*st.sync);
    ctx->VI(2)->Infof("sync: keepSyncgroupMembers: %s: version %s lists the members of %s and %s",
                      oid, rec->Metadata.CurVers, os.oldHead, os.newHead);
    conflictResolution res;
    res.ty = resolutionType::createNew;
    res.rec = std::move(*rec);
    res.val = std::move(*val);
    os.res = std::move(res);
  }
  return base::Error();
}

tsapi::ResolverType getResolutionType(const y42::context::Ptr& ctx, const std::string& oid,
                                      const std::optional<tsapi::SchemaMetadata>& schema) {
  if (!common::IsRowKey(oid)) return tsapi::ResolverType::LastWins;
  base::Result<common::RowKey> row = common::ParseRowKey(oid);
  if (!row.ok()) return tsapi::ResolverType::LastWins;
  if (schema) {
    for (const tsapi::CrRule& rule : schema->Policy.Rules) {
      if (rule.CollectionId == tsapi::Id{} && !rule.KeyPrefix.empty()) {
        ctx->Infof("Found illegal CrRule: %v", rule);
      }
    }
  }
  tsapi::ResolverType t = tsapi::ResolverFor(schema, row->Collection, row->Row);
  if (t == tsapi::ResolverType::Defer) {
    ctx->Infof("cr: deferred resolution is not available, last writer wins for %q", oid);
    return tsapi::ResolverType::LastWins;
  }
  return t;
}

base::Result<groupedCrData> groupConflicts(const y42::context::Ptr& ctx, crState& st,
                                           const std::set<std::string>& appConflicts) {
  groupedCrData out;
  for (const std::string& oid : appConflicts) {
    if (out.oids.count(oid) != 0) continue;
    crGroup g;
    grouper gr{ctx, st, g, {}, {}};
    if (base::Error err = gr.run(oid)) return err;
    for (const auto& [member, batches] : g.batchesByOid) out.oids.insert(member);
    out.groups.push_back(std::move(g));
  }
  return out;
}

base::Error resolveViaTimestamp(const y42::context::Ptr& ctx, crState& st,
                                const std::set<std::string>& oids) {
  for (const std::string& oid : oids) {
    auto it = st.updObjects.find(oid);
    if (it == st.updObjects.end() || !it->second.isConflict || it->second.res) continue;
    if (base::Error err = resolveObjConflict(ctx, st, oid, it->second)) return err;
  }
  return base::Error();
}

base::Error resolveViaApp(const y42::context::Ptr& ctx, crState& st, const groupedCrData& groups) {
  std::shared_ptr<ifc::CrStream> stream = st.db->CrConnectionStream();
  if (stream == nullptr) {
    ctx->VI(2)->Infof(
        "sync: resolveViaApp: No ConflictResolution stream available for db. App based "
        "resolution cannot move forward.");
    return ifc::ErrBrokenCrConnection.New(ctx);
  }
  ctx->VI(2)->Infof("cr: resolveViaApp: starting app based resolution on %d groups",
                    groups.groups.size());
  // Every group is answered before the first generation is reserved (see
  // conflict_resolution.h).
  std::vector<answerMap> answered;
  answered.reserve(groups.groups.size());
  for (size_t i = 0; i < groups.groups.size(); ++i) {
    const crGroup& g = groups.groups[i];
    std::shared_ptr<streamClaim> claim = streamClaim::take(stream);
    if (claim == nullptr) {
      ctx->VI(2)->Infof("sync: resolveViaApp: the resolver still answers a group given up on");
      return yerror::ErrTimeout.New(ctx,
                                    "the application's resolver still answers an earlier group");
    }
    ctx->VI(2)->Infof("cr: resolveViaApp: sending conflict group %d to app", i);
    if (base::Error err = sendGroup(ctx, st, g, *stream)) return err;
    received got = receiveAnswers(ctx, st, std::move(claim));
    if (got.err) return got.err;
    for (const auto& [oid, batches] : g.batchesByOid) {
      if (got.answers.count(oid) == 0) {
        std::string text = base::Sprintf(
            "cr: resolveViaApp: Resolution for oid %s expected but not received", oid);
        ctx->VI(2)->Infof("%s", text);
        return yerror::ErrInternal.New(ctx, text);
      }
    }
    ctx->VI(2)->Infof("cr: resolveViaApp: all resolutions received");
    if (base::Error err = checkAnswers(ctx, st, g, got.answers)) return err;
    answered.push_back(std::move(got.answers));
  }
  for (const answerMap& answers : answered) {
    if (base::Error err = processAnswers(ctx, st, answers)) return err;
  }
  return base::Error();
}

}  // namespace internal

base::Error resolveConflicts(const y42::context::Ptr& ctx, crState& st) {
  ctx->VI(2)->Infof("cr: resolveConflicts: start");
  struct logEnd {
    const y42::context::Ptr& ctx;
    ~logEnd() { ctx->VI(2)->Infof("cr: resolveConflicts: end"); }
  } end{ctx};

  std::set<std::string> lastWins;
  if (st.sg) {
    // Syncgroup versions are never the application's to resolve.
    for (const auto& [oid, os] : st.updObjects) {
      if (os.isConflict) lastWins.insert(oid);
    }
    if (base::Error err = internal::keepSyncgroupsWithoutRecord(ctx, st, lastWins)) return err;
    if (base::Error err = internal::resolveViaTimestamp(ctx, st, lastWins)) return err;
    return internal::keepSyncgroupMembers(ctx, st);
  }
  base::Result<tsapi::SchemaMetadata> schema = st.db->GetSchemaMetadataInternal(ctx);
  if (!schema.ok()) {
    if (yerror::IDOf(schema.error()) != yerror::ErrNoExist.ID) {
      ctx->Errorf("sync: resolveConflicts: error while fetching schema: %v", schema.error());
      return schema.error();
    }
    ctx->VI(2)->Infof("cr: resolveConflicts: no schema found, resolving based on timestamp");
    for (const auto& [oid, os] : st.updObjects) {
      if (os.isConflict) lastWins.insert(oid);
    }
    return internal::resolveViaTimestamp(ctx, st, lastWins);
  }
  ctx->VI(2)->Infof("cr: resolveConflicts: schema found.");
  std::optional<tsapi::SchemaMetadata> meta = std::move(*schema);
  std::set<std::string> app;
  for (const auto& [oid, os] : st.updObjects) {
    if (!os.isConflict) continue;
    if (internal::getResolutionType(ctx, oid, meta) == tsapi::ResolverType::AppResolves) {
      app.insert(oid);
    } else {
      lastWins.insert(oid);
    }
  }
  base::Result<internal::groupedCrData> groups = internal::groupConflicts(ctx, st, app);
  if (!groups.ok()) return groups.error();
  // A group that holds a row a local writer is changing now would be
  // answered in vain: the attempt would lose its commit.
  st.busy.clear();
  for (const internal::crGroup& g : groups->groups) {
    bool busy = false;
    for (const auto& [oid, _] : g.batchesByOid) {
      busy = busy || (st.isBusy && st.updObjects.at(oid).isAddedByCr && st.isBusy(ctx, oid));
    }
    if (!busy) continue;
    for (const auto& [oid, _] : g.batchesByOid) st.busy.insert(oid);
  }
  if (!st.busy.empty()) return store::ErrConcurrentTransaction.New(ctx);
  if (base::Error err = internal::resolveViaApp(ctx, st, *groups)) return err;
  return internal::resolveViaTimestamp(ctx, st, lastWins);
}

void resetConflictResolutionState(crState& st) {
  for (auto it = st.updObjects.begin(); it != st.updObjects.end();) {
    if (it->second.isAddedByCr) {
      it = st.updObjects.erase(it);
    } else {
      it->second = objConflictState{};
      ++it;
    }
  }
}

}  // namespace x::ref::services::tidestore::ysync
