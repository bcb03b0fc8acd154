/*
 * Keeps the counters of each sync log in memory and decides how far peers may be told of this
 * device's generations. At a start the counters are rebuilt from stored records and generation
 * marks. After that a reservation advances gen and pos under mu_, secureGens stores a mark with
 * mu_ released, and a cut raises checkptGen, which copyDbGenInfo writes into the knowledge it
 * returns. Holds tie the data log's cut to running transactions: they record the generations
 * taken, and releasing them wakes an exchange waiting in putDbGenInfoRemote. The free functions at
 * either end read log records by key range and store the pause flag.
 */
#include "x/ref/services/tidestore/ysync/sync_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "y42/tidestore/util/util.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;

namespace {

base::Error dbStateNotFound(const y42::context::Ptr& ctx, const tsapi::Id& dbId) {
  return yerror::ErrInternal.New(ctx, "db state not found", dbId);
}

bool isNoExist(const base::Error& err) { return yerror::IDOf(err) == yerror::ErrNoExist.ID; }

// How many of the held generations are at most top.
size_t heldUpTo(const std::set<uint64_t>& held, uint64_t top) {
  // upper_bound makes top itself count: with {1, 3} held and top 3 the result is 2. The distance
  // is walked node by node, as a set has no random access.
  return static_cast<size_t>(std::distance(held.begin(), held.upper_bound(top)));
}

// Peers may be told of every generation of the log reserved so far that no
// restart hands out again, up to upTo; the cut never moves back.
void cutGen(localGenInfoInMem& info, uint64_t upTo) {
  // Three limits meet here: the caller's, the last generation reserved and the last one secured.
  // With gen 4, safeGen 1027 and no caller limit, the cut is 3. As gen starts at 1, gen - 1 does
  // not wrap.
  upTo = std::min({upTo, info.gen - 1, info.safeGen});
  info.checkptGen = std::max(info.checkptGen, upTo);
}

// In the data log, up to the first generation still held.
void cutDataGen(dbSyncStateInMem& ds) {
  // dataHeld has the first generation of each held reservation, so the one before the lowest is
  // the last that no hold covers. With {3, 5} held the cut stops at 2; with nothing held this
  // limit drops out.
  cutGen(ds.data, ds.dataHeld.empty() ? UINT64_MAX : *ds.dataHeld.begin() - 1);
}

// Whether the log has reserved generations that a restart could hand out
// again.
bool unsafe(const localGenInfoInMem& info) { return info.gen - 1 > info.safeGen; }

// The last record of [from, to] of one device in one log, scanning its key
// range once: the cost follows what is stored, not the generations asked.
base::Result<std::optional<LocalLogRec>> lastLogRecInRange(const y42::context::Ptr& ctx,
                                                           store::StoreReader& st,
                                                           std::string_view prefix, uint64_t device,
                                                           uint64_t from, uint64_t to) {
  std::string start = logRecKey(prefix, device, from);
  std::string limit = logRecKey(prefix, device, to);
  // The added zero byte gives the smallest string that sorts after the key of `to`, so the record
  // at `to` itself falls inside the scan.
  limit.push_back('\0');
  std::string kbuf, vbuf, last;
  auto s = st.Scan(start, limit);
  while (s->Advance()) last.assign(s->Value(&vbuf));
  // A failed scan ends the loop just as the end of the range does, so the error has to be checked
  // before `last` is believed.
  if (base::Error err = s->Err()) return err;
  if (last.empty()) return std::optional<LocalLogRec>();
  LocalLogRec rec;
  // Each value overwrote the one before it, so only the final one is decoded.
  if (base::Error err = y42::yom::Decode(last, &rec)) {
    return yerror::ErrInternal.New(ctx, err);
  }
  return std::optional<LocalLogRec>(std::move(rec));
}

}  // namespace

base::Result<std::optional<LocalLogRec>> getPrevLogRec(const y42::context::Ptr& ctx,
                                                       store::StoreReader& st,
                                                       std::string_view prefix, uint64_t device,
                                                       uint64_t gen) {
  // Generation 0 stands for nothing known; going on would scan the inverted range [1, 0].
  if (gen == 0) return std::optional<LocalLogRec>();
  return lastLogRecInRange(ctx, st, prefix, device, 1, gen);
}

base::Result<std::optional<LocalLogRec>> getNextLogRec(const y42::context::Ptr& ctx,
                                                       store::StoreReader& st,
                                                       std::string_view prefix, uint64_t device,
                                                       genRange* r) {
  // The done flag is needed beside the comparison: when max is UINT64_MAX, cur can never go beyond
  // it.
  if (r->done || r->cur > r->max) return std::optional<LocalLogRec>();
  std::string start = logRecKey(prefix, device, r->cur);
  std::string limit = logRecKey(prefix, device, r->max);
  limit.push_back('\0');
  std::string kbuf, vbuf;
  auto s = st.Scan(start, limit);
  // No record means either a failure or the end. Only the end sets done; after a failure the range
  // is unchanged and can be read again.
  if (!s->Advance()) {
    if (base::Error err = s->Err()) return err;
    r->done = true;
    return std::optional<LocalLogRec>();
  }
  base::Result<logRecKeyParts> parts = splitLogRecKey(ctx, s->Key(&kbuf));
  LocalLogRec rec;
  // Key and value are both read before the stream is cancelled. If either cannot be parsed, r
  // stays where it was, so the caller does not silently skip the record.
  base::Error err = parts.ok() ? y42::yom::Decode(s->Value(&vbuf), &rec) : parts.error();
  s->Cancel();
  if (err) return yerror::ErrInternal.New(ctx, err);
  // The key says which generation was read; the next read starts after it.
  if (parts->gen >= r->max) {
    // Setting done instead of adding one keeps cur from wrapping to 0 when max is UINT64_MAX.
    // Otherwise cur follows the record found: reading [3, 9] and finding 5 leaves cur at 6.
    r->done = true;
  } else {
    r->cur = parts->gen + 1;
  }
  return std::optional<LocalLogRec>(std::move(rec));
}

// The generation depends on this device's records alone, the position on those of all devices in
// gv as well. With an own last record of generation 7 at position 41 and a covered remote record
// at 57, the result is (8, 58).
base::Result<std::pair<uint64_t, uint64_t>> syncStateTable::computeCurGenAndPos(
    const y42::context::Ptr& ctx, store::StoreReader& st, std::string_view prefix,
    const ifc::GenVector& gv) const {
  base::Result<std::optional<LocalLogRec>> own =
      lastLogRecInRange(ctx, st, prefix, self_, 0, UINT64_MAX);
  if (!own.ok()) return own.error();
  uint64_t maxgen = 0;
  // Optional, because 0 is a real position: an empty log starts at 0, while a log whose highest
  // record sits at 0 goes on at 1.
  std::optional<uint64_t> maxpos;
  if (*own) {
    maxgen = (*own)->Metadata.Gen;
    maxpos = (*own)->Pos;
  }
  for (const auto& [dev, gen] : gv) {
    if (gen == 0) continue;
    // The generation in the vector may have no record of its own, so the nearest one at or below
    // it supplies the position.
    base::Result<std::optional<LocalLogRec>> rec = getPrevLogRec(ctx, st, prefix, dev, gen);
    if (!rec.ok()) return rec.error();
    if (*rec && (!maxpos || (*rec)->Pos > *maxpos)) maxpos = (*rec)->Pos;
  }
  return std::make_pair(maxgen + 1, maxpos ? *maxpos + 1 : 0);
}

base::Result<localGenInfoInMem> syncStateTable::startCounters(const y42::context::Ptr& ctx,
                                                              store::StoreReader& st,
                                                              std::string_view prefix,
                                                              const ifc::GenVector& gv) const {
  base::Result<std::pair<uint64_t, uint64_t>> gp = computeCurGenAndPos(ctx, st, prefix, gv);
  if (!gp.ok()) return gp.error();
  base::Result<uint64_t> mark = getGenMark(ctx, st, prefix);
  if (!mark.ok()) return mark.error();
  localGenInfoInMem info;
  // The higher of the two sources wins: records up to 7 with a mark of 20 start at 21, and a mark
  // below the records changes nothing. The test for UINT64_MAX keeps mark + 1 from wrapping to 0.
  info.gen = std::max(gp->first, *mark == UINT64_MAX ? UINT64_MAX : *mark + 1);
  info.pos = gp->second;
  info.safeGen = info.checkptGen = info.gen - 1;
  return info;
}

void syncStateTable::reset(states all) {
  base::MutexLock l(mu_);
  states_ = std::move(all);
}

// Looking up an unknown database inserts fresh state, so callers that must report a missing one
// use find instead.
dbSyncStateInMem& syncStateTable::getOrCreate(const tsapi::Id& dbId) { return states_[dbId]; }

std::pair<uint64_t, uint64_t> syncStateTable::reserveInternal(const tsapi::Id& dbId,
                                                              std::string_view sgoid,
                                                              uint64_t genCount,
                                                              uint64_t posCount) {
  dbSyncStateInMem& ds = getOrCreate(dbId);
  localGenInfoInMem& info = sgoid.empty() ? ds.data : ds.sgs[std::string(sgoid)];
  // The result is taken before the counters move, so it names the first generation and position of
  // the reserved run.
  std::pair<uint64_t, uint64_t> res{info.gen, info.pos};
  info.gen += genCount;
  info.pos += posCount;
  return res;
}

// The pointer is good only while mu_ stays held, since reset can replace the table once it is
// released; secureGens therefore looks the counters up again in each locked section.
localGenInfoInMem* syncStateTable::findCounters(const tsapi::Id& dbId, std::string_view sgoid) {
  auto it = states_.find(dbId);
  if (it == states_.end()) return nullptr;
  if (sgoid.empty()) return &it->second.data;
  auto sit = it->second.sgs.find(std::string(sgoid));
  return sit == it->second.sgs.end() ? nullptr : &sit->second;
}

// Works in three steps: check under mu_, store the mark with only markMu_ held, then publish it
// under mu_. Table users are thus not blocked by a slow store, and safeGen rises only after the
// store has succeeded.
void syncStateTable::secureGens(const tsapi::Id& dbId, std::string_view sgoid) {
  {
    // Most calls find a mark stored far enough: they wait for no store.
    base::MutexLock l(mu_);
    const localGenInfoInMem* info = findCounters(dbId, sgoid);
    if (info == nullptr || !unsafe(*info)) return;
  }
  base::MutexLock w(markMu_);
  uint64_t mark = 0;
  {
    base::MutexLock l(mu_);
    const localGenInfoInMem* info = findCounters(dbId, sgoid);
    // Checked again because another thread may have stored a sufficient mark while this one waited
    // for markMu_.
    if (info == nullptr || !unsafe(*info)) return;
    uint64_t last = info->gen - 1;
    // With gen 4 the last reserved generation is 3 and the mark becomes 1027. Near the top of the
    // range it saturates instead of wrapping to a low value.
    mark = last > UINT64_MAX - genMarkLead ? UINT64_MAX : last + genMarkLead;
  }
  if (marks_) {
    // An error returns with safeGen untouched, which is what keeps cuts back. Without a marks_
    // callback the mark counts as stored.
    if (marks_(dbId, sgoid.empty() ? kDataLogPrefix : sgoid, mark)) return;
  }
  base::MutexLock l(mu_);
  if (localGenInfoInMem* info = findCounters(dbId, sgoid)) {
    info->safeGen = std::max(info->safeGen, mark);
  }
}

std::pair<uint64_t, uint64_t> syncStateTable::reserveGenAndPosInDbLog(const y42::context::Ptr&,
                                                                      const tsapi::Id& dbId,
                                                                      std::string_view sgoid,
                                                                      uint64_t count) {
  std::pair<uint64_t, uint64_t> res;
  {
    base::MutexLock l(mu_);
    res = reserveInternal(dbId, sgoid, count, count);
  }
  // Called after mu_ is released, since it takes markMu_ first and mu_ second. A failed store does
  // not fail the reservation; it only limits later cuts.
  secureGens(dbId, sgoid);
  return res;
}

genHold syncStateTable::holdDataGens(const tsapi::Id& dbId) {
  genHold h;
  h.t_ = this;
  h.dbId_ = dbId;
  return h;
}

std::pair<uint64_t, uint64_t> syncStateTable::reserveHeldGenAndPos(genHold& hold, uint64_t count) {
  std::pair<uint64_t, uint64_t> res;
  {
    base::MutexLock l(mu_);
    res = reserveInternal(hold.dbId_, "", count, count);
    // Done in the same locked section as the reservation, so no cut can slip in between and pass
    // generations not yet marked as held. The first generation is enough, as a cut stops below it
    // and so below the whole run.
    getOrCreate(hold.dbId_).dataHeld.insert(res.first);
    hold.gens_.push_back(res.first);
    hold.top_ = std::max(hold.top_, res.first + count - 1);
  }
  secureGens(hold.dbId_, "");
  return res;
}

void syncStateTable::releaseHeldInternal(genHold& hold) {
  if (auto it = states_.find(hold.dbId_); it != states_.end()) {
    for (uint64_t gen : hold.gens_) it->second.dataHeld.erase(gen);
  }
  // An empty list turns a later release into a no-op, so the destructor may follow an explicit
  // release or a settled exchange.
  hold.gens_.clear();
  hold.top_ = 0;
  // All waiters are woken because each waits for generations below its own top_.
  heldReleased_.SignalAll();
}

genHold& genHold::operator=(genHold&& o) noexcept {
  if (this != &o) {
    // Must come before the members are overwritten: the old generations can only be released
    // through the old table and database id.
    release();
    t_ = std::exchange(o.t_, nullptr);
    dbId_ = std::move(o.dbId_);
    gens_ = std::move(o.gens_);
    top_ = std::exchange(o.top_, 0);
  }
  return *this;
}

void genHold::release() {
  if (t_ == nullptr || gens_.empty()) return;
  t_->releaseHeld(*this);
}

void syncStateTable::releaseHeld(genHold& hold) {
  base::MutexLock l(mu_);
  releaseHeldInternal(hold);
}

uint64_t syncStateTable::reservePosInDbLog(const y42::context::Ptr&, const tsapi::Id& dbId,
                                           std::string_view sgoid, uint64_t count) {
  base::MutexLock l(mu_);
  // No generation is taken, so no mark has to be secured.
  return reserveInternal(dbId, sgoid, 0, count).second;
}

base::Error syncStateTable::checkptLocalGen(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                                            const sgSet& gids, uint64_t upTo) {
  // A reservation whose mark could not be stored is retried here.
  if (gids.empty()) secureGens(dbId, "");
  // Marks are secured before mu_ is taken, because storing one must happen outside that lock.
  for (const GroupId& gid : gids) secureGens(dbId, sgOID(gid));
  base::MutexLock l(mu_);
  auto it = states_.find(dbId);
  if (it == states_.end()) return dbStateNotFound(ctx, dbId);
  dbSyncStateInMem& ds = it->second;
  if (gids.empty()) {
    cutDataGen(ds);
    return base::Error();
  }
  for (const GroupId& gid : gids) {
    auto sit = ds.sgs.find(sgOID(gid));
    if (sit == ds.sgs.end()) {
      // Groups earlier in the set keep the cut they have just received.
      return yerror::ErrInternal.New(ctx, "sg state not found", dbId, std::string(gid));
    }
    cutGen(sit->second, upTo);
  }
  return base::Error();
}

void syncStateTable::initSyncStateInMem(const y42::context::Ptr&, const tsapi::Id& dbId,
                                        std::string_view sgoid) {
  base::MutexLock l(mu_);
  dbSyncStateInMem& ds = getOrCreate(dbId);
  // try_emplace leaves existing counters alone, so repeating the call does not restart a log's
  // generations.
  if (!sgoid.empty()) ds.sgs.try_emplace(std::string(sgoid));
}

base::Result<dbSyncStateInMem> syncStateTable::copyDbSyncStateInMem(const y42::context::Ptr& ctx,
                                                                    const tsapi::Id& dbId) {
  base::MutexLock l(mu_);
  auto it = states_.find(dbId);
  if (it == states_.end()) return dbStateNotFound(ctx, dbId);
  return it->second.deepCopy();
}

base::Result<std::pair<ifc::Knowledge, uint64_t>> syncStateTable::copyDbGenInfo(
    const y42::context::Ptr& ctx, const tsapi::Id& dbId, const sgSet& gids) {
  base::MutexLock l(mu_);
  auto it = states_.find(dbId);
  if (it == states_.end()) return dbStateNotFound(ctx, dbId);
  const dbSyncStateInMem& ds = it->second;
  ifc::Knowledge out;
  if (!gids.empty()) {
    for (const GroupId& gid : gids) {
      std::string oid = sgOID(gid);
      auto sit = ds.sgs.find(oid);
      // A syncgroup without counters has nothing of this device to tell.
      uint64_t cut = sit == ds.sgs.end() ? 0 : sit->second.checkptGen;
      auto git = ds.sggenvecs.find(oid);
      ifc::GenVector gv = git == ds.sggenvecs.end() ? ifc::GenVector() : git->second.DeepCopy();
      // Overrides whatever the stored vector says of this device: only the cut may be told. A
      // group with no vector yet is sent with this single entry.
      gv[self_] = cut;
      out.emplace(std::move(oid), std::move(gv));
    }
    return std::make_pair(std::move(out), uint64_t{0});
  }
  out = ds.genvecs.DeepCopy();
  for (auto& [_, gv] : out) gv[self_] = ds.data.checkptGen;
  return std::make_pair(std::move(out), ds.data.checkptGen);
}

base::Error syncStateTable::putDbGenInfoRemote(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                                               bool sg, const ifc::Knowledge& gv, genHold* settle) {
  // Runs before mu_ is taken, so that the cut at the end is not stopped by an outdated safeGen.
  if (settle != nullptr) secureGens(dbId, "");
  base::MutexLock l(mu_);
  auto it = states_.find(dbId);
  if (it == states_.end()) return dbStateNotFound(ctx, dbId);
  if (settle != nullptr && settle->t_ == this) {
    // The cut below should pass the exchange's own generations: a store
    // watcher's batch that took generations before them is stored first.
    // A hold that outlasts the wait only keeps the cut below it, as it
    // keeps every cut.
    const std::chrono::steady_clock::time_point deadline = base::SteadyDeadline(heldWait_);
    bool timedOut = false;
    // The exchange's own entries are all at or below top_, so a higher count means someone else
    // holds a generation there. With {1, 2} held, of which 2 is the exchange's, the count is 2
    // against 1 and it waits. Holds above top_ do not matter.
    while (!timedOut && heldUpTo(it->second.dataHeld, settle->top_) > settle->gens_.size()) {
      timedOut = heldReleased_.WaitWithDeadline(&mu_, deadline);
      // The wait gives up mu_, so the table may have been replaced and the old iterator can no
      // longer be used.
      it = states_.find(dbId);
      if (it == states_.end()) return dbStateNotFound(ctx, dbId);
    }
    if (timedOut) {
      ctx->VI(1)->Infof(
          "sync: putDbGenInfoRemote: %v: data log generations held below the exchange's for "
          "over %v",
          dbId, heldWait_);
    }
    // Has to precede the cut, which would otherwise stop below the exchange's own first
    // generation.
    releaseHeldInternal(*settle);
  }
  (sg ? it->second.sggenvecs : it->second.genvecs) = gv.DeepCopy();
  // mu_ has been held since the knowledge was installed, so no copy can show one without the
  // other. While paused, the cut is left to a later call.
  if (settle != nullptr && !it->second.isPaused) cutDataGen(it->second);
  return base::Error();
}

bool syncStateTable::isDbSyncable(const y42::context::Ptr&, const tsapi::Id& dbId) {
  base::MutexLock l(mu_);
  // Asking about an unknown database creates its state, which starts out unpaused.
  return !getOrCreate(dbId).isPaused;
}

void syncStateTable::updateInMemoryPauseSt(const y42::context::Ptr&, const tsapi::Id& dbId,
                                           bool paused) {
  base::MutexLock l(mu_);
  getOrCreate(dbId).isPaused = paused;
}

base::Error updateDbPauseSt(const y42::context::Ptr& ctx, store::Transaction& tx,
                            const tsapi::Id& dbId, bool paused) {
  ctx->VI(3)->Infof("sync: updateDbPauseSt: updating sync paused for db %v with value %t", dbId,
                    paused);
  DbSyncState ds;
  if (base::Result<DbSyncState> got = getDbSyncState(ctx, tx); got.ok()) {
    // Starts from the stored state so that its other fields survive the write; a database with
    // none stored starts from defaults. Any other read error stops here, before something is
    // overwritten.
    ds = *got;
  } else if (!isNoExist(got.error())) {
    return got.error();
  }
  ds.IsPaused = paused;
  // Written through tx, and the table's in-memory flag is not touched: updateInMemoryPauseSt sets
  // that one separately.
  return putDbSyncState(ctx, tx, ds);
}

}  // namespace x::ref::services::tidestore::ysync
