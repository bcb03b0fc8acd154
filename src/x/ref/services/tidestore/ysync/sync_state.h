// The in-memory sync state of the engine's databases (generation and
// position counters per log, generation vectors, pause flag), the publish
// queue entry and the open batches. Internal to the engine: the operations
// are members of syncService (ysync.h).
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_STATE_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_STATE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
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

// The counters of one log. Fresh: gen 1, pos 0, checkptGen 0; always
// checkptGen < gen.
struct localGenInfoInMem {
  uint64_t gen = 1;         // next generation of this device's records
  uint64_t pos = 0;         // next local log position
  uint64_t checkptGen = 0;  // highest generation peers may be told of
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

class syncService;

// A transaction's hold on the generations it reserves in a database's data
// log (syncService::holdDataGens and reserveHeldGenAndPos): no cut passes
// them while they are held, so that no peer is told of a generation whose
// record a commit has yet to store, and then never asks for it. Released
// when it ends, or by the exchange that took it together with its
// knowledge (syncService::putDbGenInfoRemote).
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
  friend class syncService;
  syncService* s_ = nullptr;
  tsapi::Id dbId_;
  std::vector<uint64_t> gens_;  // the first generation of each reservation
  uint64_t top_ = 0;            // the last generation reserved
};

// A syncgroup waiting to be published.
struct sgPublishInfo {
  tsapi::Id sgId;
  tsapi::Id dbId;
  base::Time queued;
  base::Time lastTry;     // zero unless the caller already tried
  uint32_t attempts = 0;  // failed retries since
};

using sgSet = std::set<server::interfaces::GroupId>;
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
