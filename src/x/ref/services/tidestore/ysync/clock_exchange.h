// The clock exchange with a peer: the GetTime this store answers (its
// virtual times at receipt and at answer, with its clock's facts), and the
// initiator's side, which lets the virtual clock decide whether to follow
// the peer's clock.
//
//   if (base::Error err = syncYClock(ctx, s, peer.relName, peerNames, call)) ...
//
// The initiator talks clocks only with a peer whose blessing names are
// admitted by "Read" of a syncgroup that lists the peer as a member, and
// only with a server presenting those names: otherwise anything answering
// under a member's mount name could move this store's clock.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_CLOCK_EXCHANGE_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_CLOCK_EXCHANGE_H_

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

class syncService;

// The peer's answer to one GetTime request.
using timeCaller = std::function<base::Result<server::interfaces::TimeResp>(
    const y42::context::Ptr& ctx, const server::interfaces::TimeReq& req)>;

// NoAccess unless peerNames pass "Read" of a syncgroup, held here, that
// lists peer among its members.
base::Error checkClockPeer(const y42::context::Ptr& ctx, syncService& s, const std::string& peer,
                           const std::vector<std::string>& peerNames);

// The exchange with peer (its sync name and blessing names): refused as
// checkClockPeer says, else GetTime through call and one update of the
// clock record, which the clock may decline (a NoUpdateErr).
base::Error syncYClock(const y42::context::Ptr& ctx, syncService& s, const std::string& peer,
                       const std::vector<std::string>& peerNames, const timeCaller& call);

// The two halves over a clock, for the engine and tests.
base::Result<server::interfaces::TimeResp> answerGetTime(const y42::context::Ptr& ctx,
                                                         yclock::YClock& clock,
                                                         const server::interfaces::TimeReq& req);
base::Error exchangeClock(const y42::context::Ptr& ctx, yclock::YClock& clock,
                          const timeCaller& call);

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_CLOCK_EXCHANGE_H_
