// The responder's pacing: how long it walks its log without sending before
// it answers with what it has. Internal to the engine; the Sync method
// GetDeltas (engine.h) serves with the defaults, tests with their own.
//
//   responderLimits quick{.quiet = base::Duration()};  // answer at every chance
//   base::Result<DeltaFinalResp> fin = serveDeltas(ctx, s, call, req, "initiator", quick);
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_RESPONDER_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_RESPONDER_H_

#include <functional>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

class syncService;

// The longest the responder walks its log without sending anything: past
// it the answer ends with the knowledge of what the walk has covered, and
// the initiator's next exchange asks for the rest. An initiator cuts off a
// peer that sends nothing for maxExchangeStall (5 s, initiator.h); this
// leaves a device that is also suspended or starved now and then 3 s at a
// stretch to spare. A log of records the initiator does not ask for (the
// collections of other syncgroups) is so walked in parts however long it is.
inline constexpr base::Duration maxQuietWalk = 2 * base::Second;
// The bound in force: maxQuietWalk, or less under a lower stall bound set
// for tests (exchangeStall, initiator.h).
base::Duration quietWalk();

struct responderLimits {
  base::Duration quiet = quietWalk();
  // Called for each log record the walk reads (tests slow the walk with it).
  std::function<void()> onRecord;
};

// GetDeltas with the limits given.
base::Result<server::interfaces::DeltaFinalResp> serveDeltas(
    const y42::context::Ptr& ctx, syncService& s, server::interfaces::SyncGetDeltasServerCall& call,
    const server::interfaces::DeltaReq& req, const std::string& initiator,
    const responderLimits& limits);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_RESPONDER_H_
