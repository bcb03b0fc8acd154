// The pending state: objects whose received versions an exchange stored
// and knows, and has yet to apply.
//
// What is left out, and why. The second transaction of an exchange moves
// heads and current versions; an object that the application writes
// meanwhile would make it lose its commit, and with it every other object,
// for as long as the writing lasts. Such an object (one whose current
// version the store watcher has not yet put in the graph, or one a lost
// attempt found changed under it) is held back from the attempts, with
// every object tied to it, and the rest applied.
//
// How a unit is tied. Objects received in one batch, objects left pending
// together, and objects of one resolution's batch are applied together or
// not at all. The held back objects are split into units by those ties;
// each unit of more than one object gets an id of its own (PendingObject
// Unit), which ties its objects in every later attempt as their batches did.
//
// What is kept. One record per object under pendingKey (keys.h): the head
// it was grafted on, the received heads, the graft point of highest level
// (it alone names the ancestor of a conflict) and the unit. Its size
// follows the received branches, which the versions under them do not
// grow. The received versions themselves are stored and known, so that a
// peer is never asked for them again.
//
// When, and by whom, it is applied. Every exchange of the database, with a
// peer or without one (applyPendingRows, which the store watcher runs each
// time it catches up, so that nothing waits for a peer that may never come
// back), takes every pending record in
// (loadPending) before it reads anything: what a stream brings of
// such an object grafts onto what was left, and the object is tried again
// with its unit. It is applied once, whole with its unit, by the first
// attempt that none of the unit's objects is written under; its record goes
// in the same commit.
//
// How branches are taken. Received versions that end in more heads than
// one conflict takes (first versions of a row from several devices, or
// branches beside the local version, as exchanges that left the row pending
// bring them) are folded into one version in the attempt that applies
// them: pairwise, each fold a version of this device with the two as
// parents and the value of the later writer among all of them, so that n
// branches cost n - 1 versions in one exchange. A fold carries that
// write's time and a name just above its parents' (foldVersion), so that it
// sorts above both on every store. The folded version then meets the local
// one as a single received branch would, by the row's own resolution.
//
// How many in one attempt. An attempt holds what its folds write until it
// commits, and a peer can send one row as many first versions as a stream
// has records, or many rows each as many as fit: an attempt makes at most
// caps.maxFolds folds (maxFoldsPerAttempt, initiator.h) over all its rows.
// Rows are taken whole, in key order, while their folds fit; the others
// are held back, with every object tied to them, as a written one is. When
// no row is left to fold whole, the first held back folds a share, its
// earliest writers, and the attempt commits those folds with the row's
// pending record, whose received heads are now the last fold and the
// branches left. The next pass (the store watcher's, which that commit
// wakes, or an exchange's) folds on, so a row settles in about
// ceil(branches / maxFolds) passes, each holding what it folds, and its
// batch partners are seen with it, whole, by the last. A crash between
// passes loses nothing: each pass's folds and record go in one commit.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/initiator.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;
namespace swatch = store::watchable;

namespace {

// What a pending record keeps of an object's graft, and back.
PendingObject pendingOf(const graftInfo& g, uint64_t unit) {
  PendingObject p;
  p.OldHeadSnap = g.oldHeadSnap;
  p.NewHeads.assign(g.newHeads.begin(), g.newHeads.end());
  bool found = false;
  for (const auto& [v, level] : g.graftNodes) {
    // As hasConflict chooses: the highest level, then the greatest version.
    if (!found || level >= p.GraftLevel) {
      p.Graft = v;
      p.GraftLevel = level;
      found = true;
    }
  }
  p.Unit = unit;
  return p;
}

graftInfo graftOf(const PendingObject& p) {
  graftInfo g;
  g.oldHeadSnap = p.OldHeadSnap;
  g.newHeads.insert(p.NewHeads.begin(), p.NewHeads.end());
  // The received versions as far as a later record can graft onto them: a
  // peer builds on its head.
  for (const std::string& h : p.NewHeads) {
    if (h != p.OldHeadSnap) g.newNodes.insert(h);
  }
  if (!p.Graft.empty()) g.graftNodes[p.Graft] = p.GraftLevel;
  return g;
}

// An object's head and current version ("" for none).
base::Result<std::pair<std::string, std::string>> localState(const y42::context::Ptr& ctx,
                                                             store::StoreReader& rd,
                                                             const std::string& oid) {
  std::pair<std::string, std::string> out;
  base::Result<std::string> head = getHead(ctx, rd, oid);
  if (head.ok()) {
    out.first = *head;
  } else if (yerror::IDOf(head.error()) != yerror::ErrNoExist.ID) {
    return head.error();
  }
  base::Result<std::string> cur = swatch::GetVersion(ctx, rd, oid);
  if (cur.ok()) {
    out.second = *cur;
  } else if (yerror::IDOf(cur.error()) != store::ErrUnknownKey.ID) {
    return cur.error();
  }
  return out;
}

// What binds objects to be applied together: a batch they were received
// in, the unit they were left pending in, the batch of their resolution.
enum class tieKind : uint8_t { received, unit, resolution };
using tie = std::pair<tieKind, uint64_t>;

// The ties an object has of its own: the batches it was received in, the
// unit it was left pending in.
std::vector<tie> ownTies(const std::map<std::string, std::set<uint64_t>>& recvBatches,
                         const std::map<std::string, PendingObject>& pending,
                         const std::string& oid) {
  std::vector<tie> t;
  if (auto it = recvBatches.find(oid); it != recvBatches.end()) {
    for (uint64_t b : it->second) t.emplace_back(tieKind::received, b);
  }
  if (auto it = pending.find(oid); it != pending.end() && it->second.Unit != 0) {
    t.emplace_back(tieKind::unit, it->second.Unit);
  }
  return t;
}

// The objects of seeds and every object that a chain of ties binds to one
// of them, among those of tiesOf.
std::set<std::string> tiedClosure(const std::set<std::string>& seeds,
                                  const std::map<std::string, std::vector<tie>>& tiesOf) {
  std::map<tie, std::vector<std::string>> byTie;
  for (const auto& [oid, ties] : tiesOf) {
    for (const tie& t : ties) byTie[t].push_back(oid);
  }
  std::set<std::string> out;
  std::deque<std::string> todo(seeds.begin(), seeds.end());
  while (!todo.empty()) {
    std::string oid = std::move(todo.front());
    todo.pop_front();
    if (!out.insert(oid).second) continue;
    auto it = tiesOf.find(oid);
    if (it == tiesOf.end()) continue;
    for (const tie& t : it->second) {
      for (const std::string& o : byTie[t]) {
        if (!out.contains(o)) todo.push_back(o);
      }
    }
  }
  return out;
}

// The most entries of the change log past the store watcher's mark that
// an attempt reads for deletions; past it, every row without value waits
// for the watcher, as if one deleted it.
constexpr size_t maxUnwatchedEntries = 4096;

// The keys that local writes past the store watcher's mark delete; none
// when more than maxUnwatchedEntries entries are past the mark.
base::Result<std::optional<std::set<std::string>>> unwatchedDeletions(const y42::context::Ptr& ctx,
                                                                      swatch::Store& st) {
  std::string marker;
  if (base::Result<std::string> m = getResMark(ctx, st); m.ok()) {
    marker = *m;
  } else if (yerror::IDOf(m.error()) == yerror::ErrNoExist.ID) {
    marker = swatch::MakeResumeMarker(0);
  } else {
    return m.error();
  }
  std::set<std::string> out;
  size_t entries = 0;
  for (;;) {
    base::Result<swatch::LogBatch> batch = swatch::ReadBatchFromLog(st, marker);
    if (!batch.ok()) return batch.error();
    if (batch->Entries.empty()) return std::optional<std::set<std::string>>(std::move(out));
    entries += batch->Entries.size();
    if (entries > maxUnwatchedEntries) return std::optional<std::set<std::string>>();
    for (const swatch::LogEntry& e : batch->Entries) {
      // Types are interned: other operations are told without decoding.
      if (e.FromSync || e.Op.Type() != y42::ydl::TypeOf<swatch::DeleteOp>()) continue;
      swatch::DeleteOp del;
      if (base::Error err = e.Op.ToValue(&del)) return err;
      out.emplace(std::move(del.Key));
    }
    marker = std::move(batch->Next);
  }
}

// A fold's version: named just above the greater of its parents that
// weigh what it does (the writes and folds of the time it carries), so that
// it sorts above both. Resolutions order versions of one time by name, and
// links put the lesser under the greater: every edge that folds and links
// add then goes up one order that all stores share, and none closes a
// cycle. Named at random, two stores could each link their fold under a
// version the other's fold carries: a cycle for whoever holds both links.
//
// A fold of a fold takes its parent's stem and a count one above its
// parent's (fixed width, so that it sorts above), so that names do not
// grow however long the chain, on this store or across stores. Any other
// parent (a write, whose name is its writer's word and may look like
// anything) is the stem itself, with the mark and a first count. A fold
// whose count is full is such a parent: the name grows once in 2^64 folds.
constexpr char kFoldMark = '\x01';
constexpr size_t kCountDigits = 16;
constexpr size_t kMaxFreshDigits = 16;

std::string foldVersion(std::string_view top) {
  auto hex = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::string_view stem = top;
  uint64_t count = 0;
  // Well formed: <stem><mark><count><fresh version>, fresh version of
  // 1 to kMaxFreshDigits lowercase hex digits.
  if (size_t mark = top.rfind(kFoldMark); mark != std::string_view::npos) {
    std::string_view tail = top.substr(mark + 1);
    uint64_t c = 0;
    if (tail.size() > kCountDigits && tail.size() <= kCountDigits + kMaxFreshDigits && hex(tail)) {
      std::from_chars(tail.data(), tail.data() + kCountDigits, c, 16);
      if (c < std::numeric_limits<uint64_t>::max()) {
        stem = top.substr(0, mark);
        count = c;
      }
    }
  }
  return fmt::format("{}{}{:016x}{}", stem, kFoldMark, count + 1, swatch::NewVersion());
}

}  // namespace

base::Error initiationState::loadPending(const y42::context::Ptr& ctx) {
  std::string start = pendingPrefix();
  start.push_back(common::kKeyPartSep);
  const std::string limit = y42::tidestore::util::PrefixRangeLimit(start);
  std::string kbuf, vbuf;
  std::shared_ptr<store::Stream> it = config.st->Scan(start, limit);
  while (it->Advance()) {
    std::string oid(it->Key(&kbuf).substr(start.size()));
    PendingObject p;
    if (base::Error err = y42::yom::Decode(it->Value(&vbuf), &p)) {
      // Taken without graft: the object is reported unapplied and its
      // record dropped, instead of stopping every exchange.
      ctx->Errorf("sync: loadPending: dropping the unreadable record of %q: %v", oid, err);
    } else {
      dagGraft.objGraft[oid] = graftOf(p);
    }
    updObjects[oid] = objConflictState{};
    pending_[oid] = std::move(p);
  }
  if (base::Error err = it->Err()) return err;
  if (!pending_.empty()) {
    ctx->VI(4)->Infof("sync: loadPending: %d objects pending",
                      static_cast<uint64_t>(pending_.size()));
  }
  return base::Error();
}

size_t initiationState::holdBack(const std::set<std::string>& oids) {
  std::map<std::string, std::vector<tie>> ties;
  for (const auto& [oid, st] : updObjects) {
    std::vector<tie>& t = ties[oid] = ownTies(recvBatches_, pending_, oid);
    if (st.res && st.res->batchId != 0) t.emplace_back(tieKind::resolution, st.res->batchId);
  }
  size_t held = 0;
  for (const std::string& oid : tiedClosure(oids, ties)) {
    auto it = updObjects.find(oid);
    if (it == updObjects.end()) continue;
    // An object grouping added is only dropped: nothing of it was received.
    if (!it->second.isAddedByCr) {
      held_.insert(oid);
      ++held;
    }
    updObjects.erase(it);
  }
  return held;
}

base::Result<std::set<std::string>> initiationState::busyObjects(
    const y42::context::Ptr& ctx, const std::vector<std::string>& oids) {
  std::set<std::string> busy;
  if (sg || oids.empty()) return busy;
  std::set<std::string> valueless;  // no current version, and the graph agrees
  // Read outside the attempt's transaction, which must not depend on what
  // it leaves out.
  base::Error err = store::RunWithSnapshot(config.st, [&](store::SnapshotOrTransaction& sn) {
    for (const std::string& oid : oids) {
      base::Result<std::pair<std::string, std::string>> local = localState(ctx, sn, oid);
      if (!local.ok()) return local.error();
      const auto& [head, cur] = *local;
      if (!cur.empty() && cur == head) continue;
      if (cur.empty() && head.empty()) {
        valueless.insert(oid);
        continue;
      }
      if (cur.empty()) {
        // A deleted row has no current version, and a head that deletes it.
        base::Result<DagNode> node = getNode(ctx, sn, oid, head);
        if (node.ok() && node->Deleted) {
          valueless.insert(oid);
          continue;
        }
      }
      busy.insert(oid);
    }
    return base::Error();
  });
  if (err) return err;
  base::Result<std::set<std::string>> deleted = deletedUnwatched(ctx, valueless);
  if (!deleted.ok()) return deleted.error();
  busy.merge(*deleted);
  return busy;
}

base::Result<std::set<std::string>> initiationState::deletedUnwatched(
    const y42::context::Ptr& ctx, const std::set<std::string>& valueless) {
  std::set<std::string> busy;
  if (sg || valueless.empty()) return busy;
  // A deletion leaves no version to tell it by: a row without value that a
  // local write the watcher has yet to take deletes is as busy as one whose
  // version it changed.
  base::Result<std::optional<std::set<std::string>>> deleted = unwatchedDeletions(ctx, *config.st);
  if (!deleted.ok()) return deleted.error();
  for (const std::string& oid : valueless) {
    if (!*deleted || (*deleted)->contains(oid)) busy.insert(oid);
  }
  return busy;
}

std::set<std::string> initiationState::changedObjects(const y42::context::Ptr& ctx) {
  std::set<std::string> changed;
  (void)store::RunWithSnapshot(config.st, [&](store::SnapshotOrTransaction& sn) {
    for (const auto& [oid, was] : seen_) {
      base::Result<std::pair<std::string, std::string>> now = localState(ctx, sn, oid);
      if (!now.ok() || *now != was) changed.insert(oid);
    }
    return base::Error();
  });
  return changed;
}

base::Error initiationState::updatePending(const y42::context::Ptr& ctx) {
  // Objects bound to be applied together stay so: each set of them gets a
  // unit of its own.
  std::map<std::string, std::vector<tie>> ties;
  for (const std::string& oid : held_) ties[oid] = ownTies(recvBatches_, pending_, oid);
  std::map<std::string, uint64_t> units;
  for (const std::string& oid : held_) {
    if (units.contains(oid)) continue;
    std::set<std::string> unit = tiedClosure({oid}, ties);
    uint64_t id = 0;
    while (unit.size() > 1 && id == 0) id = config.sync->rand64();
    for (const std::string& o : unit) units[o] = id;
  }
  for (const auto& [oid, _] : pending_) {
    if (held_.contains(oid)) continue;
    if (base::Error err = tx->Delete(pendingKey(oid))) return err;
  }
  for (const std::string& oid : held_) {
    const graftInfo* g = nullptr;
    if (auto f = partFolded_.find(oid); f != partFolded_.end()) {
      g = &f->second;
    } else if (auto d = dagGraft.objGraft.find(oid); d != dagGraft.objGraft.end()) {
      g = &d->second;
    }
    if (g == nullptr) continue;  // nothing grafted: nothing to apply
    if (base::Error err = store::Put(ctx, *tx, pendingKey(oid), pendingOf(*g, units[oid]))) {
      return err;
    }
  }
  return base::Error();
}

base::Error initiationState::applyPending(const y42::context::Ptr& ctx) {
  if (base::Error err = loadPending(ctx)) return err;
  // With every unit still written (a row of a collection no longer
  // watched, say, whose local writes never reach its graph) there is
  // nothing to commit: an attempt would only rewrite the records, and its
  // commit wake the store watcher into another pass.
  std::vector<std::string> oids;
  for (const auto& [oid, _] : pending_) oids.push_back(oid);
  base::Result<std::set<std::string>> busy = busyObjects(ctx, oids);
  if (!busy.ok()) return busy.error();
  holdBack(*busy);
  if (updObjects.empty()) return base::Error();
  return processUpdatedObjects(ctx);
}

bool applyPendingRows(const y42::context::Ptr& ctx, syncService& s, const tsapi::Id& dbId,
                      const std::shared_ptr<swatch::Store>& st, deltaCaps caps) {
  // One look for a first record: most databases have none.
  std::string start = pendingPrefix();
  start.push_back(common::kKeyPartSep);
  std::shared_ptr<store::Stream> it =
      st->Scan(start, y42::tidestore::util::PrefixRangeLimit(start));
  const bool any = it->Advance();
  it->Cancel();
  if (!any || !s.syncState().isDbSyncable(ctx, dbId)) return false;
  base::Result<std::shared_ptr<ifc::Database>> db = s.Service()->Database(ctx, nullptr, dbId);
  if (!db.ok()) return false;
  // An exchange under way applies what is pending itself, unless it fails
  // first: the caller tries again later rather than wait for the peer.
  if (!s.exchangeLock().TryLock()) return true;
  initiationConfig cfg;
  cfg.sync = &s;
  cfg.dbId = dbId;
  cfg.db = *db;
  cfg.st = st;
  cfg.caps = caps;
  base::Error err = initiationState(cfg, false).applyPending(ctx);
  s.exchangeLock().Unlock();
  if (err) ctx->VI(2)->Infof("sync: applyPendingRows: %v: %v", dbId, err);
  return static_cast<bool>(err);
}

std::set<std::string> receivedBranches(const graftInfo& g) {
  std::set<std::string> out = g.newHeads;
  out.erase(g.oldHeadSnap);
  return out;
}

base::Result<graftInfo> initiationState::foldRowBranches(const y42::context::Ptr& ctx,
                                                         const std::string& oid,
                                                         const graftInfo& g) {
  syncService& s = *config.sync;
  // A branch as the fold sees it: its head, and the write whose value it
  // carries (its own, or the later writer's among those folded into it).
  struct branch {
    std::string head;
    base::Time time;
    std::string writer;  // the version that wrote the value
    bool deleted = false;
  };
  auto read = [&](store::StoreReader& rd, const std::string& v) -> base::Result<branch> {
    base::Result<DagNode> node = getNode(ctx, rd, oid, v);
    if (!node.ok()) return node.error();
    base::Result<LocalLogRec> rec = getLogRecByKey(ctx, rd, node->Logrec);
    if (!rec.ok()) return rec.error();
    return branch{v, rec->Metadata.UpdTime, v, node->Deleted};
  };
  auto later = [](const branch& a, const branch& b) {
    return a.time != b.time ? a.time > b.time : a.writer > b.writer;
  };
  // Folded from the earliest writer to the latest, each fold carries the
  // value of the branch it takes in: what the folds store is what arrived.
  // In another order a large value of the latest writer would be stored
  // again by every fold after it.
  auto earlier = [&](const branch& a, const branch& b) { return later(b, a); };
  const std::set<std::string> received = receivedBranches(g);
  const size_t share = std::max<size_t>(config.caps.maxFolds, 1) + 1;
  std::vector<branch> branches;
  if (received.size() <= share) {
    for (const std::string& head : received) {
      base::Result<branch> b = read(*tx, head);
      if (!b.ok()) return b.error();
      branches.push_back(std::move(*b));
    }
  } else {
    // A share, the earliest writers, is folded; the latest wait for the
    // next pass, which folds them into what this one folds: that fold
    // carries the latest time of its share, so the next pass takes it
    // first, and no value is stored again. (Among writes of one time, a
    // fold sorts by its own name, above its writer's.) The share is chosen
    // through a snapshot, a share at a time (received versions never
    // change), so that neither the other branches nor the reads of them are
    // held by the attempt.
    base::Error err = store::RunWithSnapshot(config.st, [&](store::SnapshotOrTransaction& sn) {
      for (const std::string& head : received) {
        base::Result<branch> b = read(sn, head);
        if (!b.ok()) return b.error();
        branches.push_back(std::move(*b));
        std::push_heap(branches.begin(), branches.end(), earlier);
        if (branches.size() > share) {
          std::pop_heap(branches.begin(), branches.end(), earlier);
          branches.pop_back();
        }
      }
      return base::Error();
    });
    if (err) return err;
  }
  std::sort(branches.begin(), branches.end(), earlier);
  graftInfo out = g;
  for (const branch& b : branches) out.newHeads.erase(b.head);
  auto it = branches.begin();
  branch acc = std::move(*it);
  const std::string prefix(kDataLogPrefix);
  for (++it; it != branches.end(); ++it) {
    const branch* next = &*it;
    const bool nextWins = later(*next, acc);
    const branch& won = nextWins ? *next : acc;
    const branch& lost = nextWins ? acc : *next;
    // The greater name of the parents of the fold's time.
    const std::string& top = lost.time == won.time && lost.head > won.head ? lost.head : won.head;
    auto [gen, pos] = s.syncState().reserveHeldGenAndPos(gens_, 1);
    LocalLogRec rec;
    ifc::LogRecMetadata& md = rec.Metadata;
    md.Id = s.id();
    md.Gen = gen;
    md.RecType = ifc::kNodeRec;
    md.ObjId = oid;
    md.Parents = {acc.head, next->head};
    md.CurVers = foldVersion(top);
    // The writer's time, so that the fold weighs against the local
    // version as the write it carries does.
    md.UpdTime = won.time;
    md.Delete = won.deleted;
    rec.Pos = pos;
    if (!won.deleted) {
      std::string value;
      if (base::Error err = swatch::GetAtVersion(ctx, *tx, oid, &value, won.writer)) return err;
      if (base::Error err = swatch::PutAtVersion(ctx, *tx, oid, value, md.CurVers)) return err;
    }
    if (base::Error err = putLogRec(ctx, *tx, prefix, rec)) return err;
    if (base::Error err =
            addNode(ctx, *tx, s.batches(), oid, md.CurVers, logRecKey(prefix, md.Id, md.Gen),
                    md.Delete, md.Parents, 0, nullptr)) {
      return err;
    }
    ctx->VI(4)->Infof("sync: foldRowBranches: %s: %s folds %s and %s", oid, md.CurVers, acc.head,
                      next->head);
    acc = branch{md.CurVers, won.time, won.writer, won.deleted};
  }
  out.newHeads.insert(acc.head);
  out.newNodes.insert(acc.head);
  return out;
}

void initiationState::holdBackLongFolds() {
  if (sg) return;
  auto folds = [&](const std::string& oid) -> size_t {
    auto g = dagGraft.objGraft.find(oid);
    if (g == dagGraft.objGraft.end()) return 0;
    const size_t n = receivedBranches(g->second).size();
    return n > 1 ? n - 1 : 0;
  };
  // The bound is the attempt's, over all its rows: rows that each fit it
  // could otherwise fold a stream's records in one attempt. A retry keeps
  // the share it chose, which spends the bound.
  size_t left = partFolds_.empty() ? std::max<size_t>(config.caps.maxFolds, 1) : 0;
  std::set<std::string> later;
  for (const auto& [oid, _] : updObjects) {
    const size_t n = folds(oid);
    if (n <= left) {
      left -= n;
    } else {
      later.insert(oid);
    }
  }
  if (later.empty()) return;
  holdBack(later);
  // Rows that fit went with those they are tied to: where none is left to
  // fold whole, the first held back folds a share, so that every pass
  // folds something and a unit whose rows fit apart but not together
  // settles.
  size_t whole = 0;
  for (const auto& [oid, _] : updObjects) whole += folds(oid);
  if (whole == 0 && partFolds_.empty()) {
    for (const std::string& oid : later) {
      if (held_.contains(oid)) {
        partFolds_.insert(oid);
        break;
      }
    }
  }
}

base::Error initiationState::foldShares(const y42::context::Ptr& ctx) {
  partFolded_.clear();
  for (const std::string& oid : partFolds_) {
    base::Result<graftInfo> folded = foldRowBranches(ctx, oid, dagGraft.objGraft.at(oid));
    if (!folded.ok()) return folded.error();
    partFolded_[oid] = std::move(*folded);
  }
  return base::Error();
}

}  // namespace x::ref::services::tidestore::ysync
