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
  dbSyncStateInMem deepCopy() const { return *this; }
};

// A syncgroup waiting to be published.
struct sgPublishInfo {
  tsapi::Id sgId;
  tsapi::Id dbId;
  base::Time queued;
  base::Time lastTry;  // zero unless the caller already tried
  uint32_t attempts = 0;  // failed retries since
};

using sgSet = std::set<server::interfaces::GroupId>;
// Collection prefix -> the syncgroups that watch it.
using sgPrefixes = std::map<std::string, sgSet>;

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
