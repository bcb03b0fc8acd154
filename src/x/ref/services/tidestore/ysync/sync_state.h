// The in-memory sync state of the engine's databases: per database, the
// generation and position counters of each log, the generation vectors it
// knows, its pause flag and the data log generations that transactions
// hold. The engine owns one table; the store watcher, the initiator, the
// responder and the syncgroup operations reserve, cut and copy through it.
//
//   syncStateTable t(selfId);
//   genHold h = t.holdDataGens(dbId);
//   auto [gen, pos] = t.reserveHeldGenAndPos(h, n);   // the commit's records
//   ...                                              // commit, then
//   h.release();  t.checkptLocalGen(ctx, dbId, {});  // peers may learn of them
//
// A database has state once something reserves, pauses or initialises it;
// the cuts and copies of one without state fail with Internal "db state not
// found". No generation is handed out twice for a device, across restarts:
// before a reservation returns, a generation mark at least as high is
// stored in the database (genMarkStore, a lead ahead so that few
// reservations store one), and no cut passes the mark stored; a start goes
// on above it. One lock guards the table and nothing is called under it;
// marks are stored under a second lock, taken before it.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_STATE_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_STATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

// Orders ids for the engine's maps.
struct idLess {
  bool operator()(const tsapi::Id& a, const tsapi::Id& b) const {
    return std::tie(a.Blessing, a.Name) < std::tie(b.Blessing, b.Name);
  }
};

// The counters of one log. Fresh: gen 1, pos 0, checkptGen 0, safeGen 0;
// always checkptGen < gen and checkptGen <= safeGen.
struct localGenInfoInMem {
  uint64_t gen = 1;         // next generation of this device's records
  uint64_t pos = 0;         // next local log position
  uint64_t checkptGen = 0;  // highest generation peers may be told of
  // Highest generation that no start hands out again: the mark stored, or
  // at a start the last generation before gen.
  uint64_t safeGen = 0;
  localGenInfoInMem deepCopy() const { return *this; }
  friend bool operator==(const localGenInfoInMem&, const localGenInfoInMem&) = default;
};

struct dbSyncStateInMem {
  localGenInfoInMem data;                        // the data log ("d")
  std::map<std::string, localGenInfoInMem> sgs;  // by syncgroup object id
  server::interfaces::Knowledge genvecs;         // data log, per prefix
  server::interfaces::Knowledge sggenvecs;       // per syncgroup object id
  bool isPaused = false;
  // The first generation of each data log reservation whose transaction
  // has not ended (genHold): the data log's cut stays below the lowest.
  std::set<uint64_t> dataHeld;
  dbSyncStateInMem deepCopy() const { return *this; }
};

class syncStateTable;

// A transaction's hold on the generations it reserves in a database's data
// log (syncStateTable::holdDataGens and reserveHeldGenAndPos): no cut passes
// them while they are held, so that no peer is told of a generation whose
// record a commit has yet to store, and then never asks for it. Released
// when it ends, or by the exchange that took it together with its
// knowledge (syncStateTable::putDbGenInfoRemote). Outlived by its table.
class genHold {
 public:
  genHold() = default;
  genHold(genHold&& o) noexcept { *this = std::move(o); }
  genHold& operator=(genHold&& o) noexcept;
  genHold(const genHold&) = delete;
  genHold& operator=(const genHold&) = delete;
  ~genHold() { release(); }
  void release();

 private:
  friend class syncStateTable;
  syncStateTable* t_ = nullptr;
  tsapi::Id dbId_;
  std::vector<uint64_t> gens_;  // the first generation of each reservation
  uint64_t top_ = 0;            // the last generation reserved
};

using sgSet = std::set<server::interfaces::GroupId>;

// Stores, in the database, a generation mark of the log with that prefix
// ("d" or a syncgroup object id), unless a higher one is stored.
using genMarkStore =
    std::function<base::Error(const tsapi::Id& dbId, std::string_view prefix, uint64_t mark)>;

// How far past the last reserved generation a stored generation mark
// reaches: one store covers this many generations, and a restart skips at
// most as many numbers, which costs nothing (a device's generations may
// have gaps, as a retried transaction leaves them).
inline constexpr uint64_t genMarkLead = 1024;

// How long an exchange's knowledge waits for the store watcher to store
// the data log generations it holds below the exchange's own, so that the
// cut that goes with the knowledge passes the exchange's generations too.
// Past it the knowledge is installed all the same (the exchange has
// committed), and the cut stays below what is still held.
inline constexpr base::Duration heldBelowWait = 10 * base::Second;

class syncStateTable {
 public:
  using states = std::map<tsapi::Id, dbSyncStateInMem, idLess>;

  // self: this store's device id, which every copy of knowledge names.
  // marks: null when nothing outlives the table (tests). heldWait:
  // heldBelowWait but in tests.
  explicit syncStateTable(uint64_t self, genMarkStore marks = nullptr,
                          base::Duration heldWait = heldBelowWait)
      : self_(self), marks_(std::move(marks)), heldWait_(heldWait) {}
  syncStateTable(const syncStateTable&) = delete;
  syncStateTable& operator=(const syncStateTable&) = delete;

  // Replaces the whole table (the engine's start-up, from the stores).
  void reset(states all) EXCLUDES(mu_);

  // The next generation and position of one log, from its stored records:
  // after this device's last record, and after the position of every
  // record gv covers.
  base::Result<std::pair<uint64_t, uint64_t>> computeCurGenAndPos(
      const y42::context::Ptr& ctx, store::StoreReader& st, std::string_view prefix,
      const server::interfaces::GenVector& gv) const;

  // The counters of one log at a start: after this device's last record
  // and its generation mark, all cut; the position as computeCurGenAndPos.
  base::Result<localGenInfoInMem> startCounters(const y42::context::Ptr& ctx,
                                                store::StoreReader& st, std::string_view prefix,
                                                const server::interfaces::GenVector& gv) const;

  // An empty sgoid names the data log. Reserves count generations and
  // positions; returns the first of each.
  std::pair<uint64_t, uint64_t> reserveGenAndPosInDbLog(const y42::context::Ptr& ctx,
                                                        const tsapi::Id& dbId,
                                                        std::string_view sgoid, uint64_t count)
      EXCLUDES(mu_, markMu_);
  uint64_t reservePosInDbLog(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                             std::string_view sgoid, uint64_t count) EXCLUDES(mu_);
  // A hold for the data log generations that one transaction reserves, and
  // such a reservation: count generations and positions, the first of each.
  genHold holdDataGens(const tsapi::Id& dbId);
  std::pair<uint64_t, uint64_t> reserveHeldGenAndPos(genHold& hold, uint64_t count)
      EXCLUDES(mu_, markMu_);
  // Cuts a generation of the data log (no gids) or of each syncgroup log,
  // the latter at most at upTo; the data log's cut stays below its held
  // generations. A cut stays at or below the log's stored mark; it stores
  // one first when it must.
  base::Error checkptLocalGen(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                              const sgSet& gids, uint64_t upTo = UINT64_MAX) EXCLUDES(mu_, markMu_);
  void initSyncStateInMem(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                          std::string_view sgoid) EXCLUDES(mu_);
  base::Result<dbSyncStateInMem> copyDbSyncStateInMem(const y42::context::Ptr& ctx,
                                                      const tsapi::Id& dbId) EXCLUDES(mu_);
  // The knowledge to send: per prefix (no gids) or syncgroup object id, with
  // this device at its cut generation; and that generation (0 for gids).
  base::Result<std::pair<server::interfaces::Knowledge, uint64_t>> copyDbGenInfo(
      const y42::context::Ptr& ctx, const tsapi::Id& dbId, const sgSet& gids) EXCLUDES(mu_);
  // Installs the knowledge an exchange merged. With settle, the hold of
  // that exchange's committed transaction, also releases it and cuts a
  // generation of the data log (unless paused), in the same step: a
  // responder tells of the records the exchange brought only together with
  // the links that resolved them, else its peer would find them unjoined.
  // Holds taken before settle's are waited for, at most heldBelowWait; the
  // knowledge is installed whatever the wait's outcome, so that what is in
  // memory never lags what the exchange stored.
  base::Error putDbGenInfoRemote(const y42::context::Ptr& ctx, const tsapi::Id& dbId, bool sg,
                                 const server::interfaces::Knowledge& gv, genHold* settle = nullptr)
      EXCLUDES(mu_, markMu_);
  bool isDbSyncable(const y42::context::Ptr& ctx, const tsapi::Id& dbId) EXCLUDES(mu_);
  void updateInMemoryPauseSt(const y42::context::Ptr& ctx, const tsapi::Id& dbId, bool paused)
      EXCLUDES(mu_);

 private:
  friend class genHold;
  dbSyncStateInMem& getOrCreate(const tsapi::Id& dbId) REQUIRES(mu_);
  std::pair<uint64_t, uint64_t> reserveInternal(const tsapi::Id& dbId, std::string_view sgoid,
                                                uint64_t genCount, uint64_t posCount) REQUIRES(mu_);
  void releaseHeld(genHold& hold) EXCLUDES(mu_);
  void releaseHeldInternal(genHold& hold) REQUIRES(mu_);
  // The counters of a log, or null when it has none.
  localGenInfoInMem* findCounters(const tsapi::Id& dbId, std::string_view sgoid) REQUIRES(mu_);
  // Stores a mark past every generation reserved so far in the log, unless
  // one is. The generations stay unsafe when the store fails: no cut
  // passes them until a later call stores a mark.
  void secureGens(const tsapi::Id& dbId, std::string_view sgoid) EXCLUDES(mu_, markMu_);

  const uint64_t self_;
  const genMarkStore marks_;
  const base::Duration heldWait_;
  base::Mutex markMu_ ACQUIRED_BEFORE(mu_);  // one mark stored at a time
  base::Mutex mu_;
  states states_ GUARDED_BY(mu_);
  base::CondVar heldReleased_;  // on mu_: a genHold was released
};

// Writes the database's pause flag into its stored sync state.
base::Error updateDbPauseSt(const y42::context::Ptr& ctx, store::Transaction& tx,
                            const tsapi::Id& dbId, bool paused);

// Collection prefix -> the syncgroups that watch it.
using sgPrefixes = std::map<std::string, sgSet>;

// The walk of an exchange's prefixes against what one side knows by prefix,
// the same for the initiator's request and the responder's answer. For each
// entry (p, value) of `prefixes` (a map by prefix) that no earlier one
// covers: `under(value, k, vec)` for every known prefix k strictly under p,
// then `outer(p, value, covering)` with the vector of the longest known
// prefix that covers p, or nullptr when none does.
template <typename Prefixes, typename Under, typename Outer>
void walkOutermostPrefixes(const Prefixes& prefixes, const server::interfaces::Knowledge& known,
                           Under&& under, Outer&& outer) {
  const std::string* last = nullptr;
  for (const auto& [p, value] : prefixes) {
    if (last != nullptr && p.starts_with(*last)) continue;  // covered by `last`
    last = &p;
    const server::interfaces::GenVector* covering = nullptr;
    for (const auto& [k, vec] : known) {
      if (p.starts_with(k)) {
        covering = &vec;  // keys are sorted: the last found is the longest
      } else if (k.starts_with(p)) {
        under(value, k, vec);
      }
    }
    outer(p, value, covering);
  }
}

// The generations of one device still to read: [cur, max], min the first
// asked for; done once past max (max may be the largest generation).
struct genRange {
  uint64_t min = 0;
  uint64_t max = 0;
  uint64_t cur = 0;
  bool done = false;
};

// The record of the device with the highest generation not above gen, or
// none. One scan of the device's key range, whatever gen is.
base::Result<std::optional<LocalLogRec>> getPrevLogRec(const y42::context::Ptr& ctx,
                                                       store::StoreReader& st,
                                                       std::string_view prefix, uint64_t device,
                                                       uint64_t gen);
// The device's first record in [r->cur, r->max], advancing r past it; none
// when there is no more. Missing generations are skipped.
base::Result<std::optional<LocalLogRec>> getNextLogRec(const y42::context::Ptr& ctx,
                                                       store::StoreReader& st,
                                                       std::string_view prefix, uint64_t device,
                                                       genRange* r);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_STATE_H_
