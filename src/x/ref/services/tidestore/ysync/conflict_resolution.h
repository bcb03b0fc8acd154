// Conflict resolution while a peer's deltas are applied: the per-object
// state that conflict detection fills, the resolution each object ends
// with, and the step that decides every conflict of one attempt.
//
// The initiator owns a crState per exchange; each attempt of its second
// transaction fills updObjects (detection), then calls
//
//   st.tx = &attemptTx;
//   if (base::Error err = resolveConflicts(ctx, st)) return err;  // ends the exchange
//   // every conflict of st.updObjects now has res; objects with
//   // isAddedByCr were added by grouping, each with res.
//
// and on a retry drops the added objects and clears the others' state
// (resetConflictResolutionState). Without schema metadata every conflict is
// decided by last writer wins; with it the database's policy picks, per
// row, last writer wins or the application's resolver (Defer falls back to
// last writer wins until deferred resolution exists). Objects that are not
// rows (collection permissions, syncgroups) always go to last writer wins.
//
// The application answers each group while the attempt waits, at most
// crState::answerWait for each answer. No data log generation is reserved
// before every group is answered: a reservation holds the log's cut, and
// with it every local write, back from peers until the attempt's
// transaction ends, so it must never span a wait on the application.
//
// Errors: ConcurrentTransaction when an application group holds an object
// that a local writer is changing now (crState::busy names the group's
// objects), the resolver stream missing or broken (BrokenCrConnection), bad
// or missing answers of the application (Internal), an application silent
// past the bound or still answering a group given up on earlier (Timeout),
// the service closing during the wait (Canceled), store errors unchanged.
// Any error fails the attempt; nothing here ends the process on a peer's or
// the application's data.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_CONFLICT_RESOLUTION_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_CONFLICT_RESOLUTION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/context/context.h"
#include "y42/services/tidestore/types.h"

namespace x::ref::services::tidestore::store::watchable {
class Transaction;
}  // namespace x::ref::services::tidestore::store::watchable

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

class genHold;
class syncService;
struct graftMap;

// How an object's head moves. The numeric values are fixed.
enum class resolutionType : uint8_t {
  pickLocal = 0,   // the local head stays
  pickRemote = 1,  // the remote head becomes the head
  createNew = 2,   // a version made by the resolution (rec, val) becomes the head
};

struct conflictResolution {
  uint64_t batchId = 0;     // batch of the records written for the resolution; 0: none
  uint64_t batchCount = 0;  // that batch's count
  resolutionType ty = resolutionType::pickLocal;
  std::optional<LocalLogRec> rec;  // createNew: the new version's log record
  std::string val;                 // createNew: its encoded value (none for a deletion)
};

struct objConflictState {
  bool isAddedByCr = false;  // added by grouping, not received from the peer
  bool isConflict = false;
  std::string newHead;   // the head the received versions lead to
  std::string oldHead;   // the local head at detection; empty: none
  std::string ancestor;  // common ancestor of a conflict; empty: none
  std::optional<conflictResolution> res;
};

// Object id -> its state, for every object one exchange touches.
using objConflictMap = std::map<std::string, objConflictState>;

// How long the application's resolver may stay silent, after a group is
// sent or after its last answer, before the attempt gives up. The syncer
// exchanges with no other peer meanwhile, so the bound is a few tens of
// seconds: ample for a program deciding rows, while an application that
// hung costs each exchange no more than that. An application that keeps
// answering is never cut off, however large its group.
inline constexpr base::Duration crAnswerWait = 30 * base::Second;

// The part of one exchange's state that resolution reads and writes. The
// initiator owns it; the pointers are borrowed and must outlive each call.
struct crState {
  syncService* sync = nullptr;                 // device id, log reservations, batches, clock
  server::interfaces::Database* db = nullptr;  // schema metadata and the resolver stream
  tsapi::Id dbId;
  bool sg = false;  // the syncgroup-metadata exchange: ids are syncgroups'
  store::watchable::Transaction* tx = nullptr;  // the current attempt's transaction
  graftMap* graft = nullptr;                    // what the exchange grafted
  genHold* gens = nullptr;                      // the attempt's hold on the data log's generations
  base::Duration answerWait = crAnswerWait;     // tests shorten it
  objConflictMap updObjects;
  // Whether a local writer is changing the object now; none: never.
  std::function<bool(const y42::context::Ptr& ctx, const std::string& oid)> isBusy;
  // The objects of the application groups that hold such an object, when
  // resolveConflicts fails with ConcurrentTransaction for them before it
  // asks the application anything.
  std::set<std::string> busy;
};

// Gives every conflict of st.updObjects a resolution, reading and writing
// through st.tx; may add objects (isAddedByCr) to st.updObjects.
base::Error resolveConflicts(const y42::context::Ptr& ctx, crState& st);

// Before a retry: drops the objects grouping added and clears the others'
// detection and resolution.
void resetConflictResolutionState(crState& st);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_CONFLICT_RESOLUTION_H_
