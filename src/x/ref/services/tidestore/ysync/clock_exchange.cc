/*
 * Runs both ends of one time exchange between two stores and applies the outcome to this store's
 * clock record. On the answering end, GetTime passes the request to answerGetTime, which reads the
 * system clock before and after loading the record and returns both readings with the record's
 * skew applied. On the initiating end, syncYClock has checkClockPeer admit the peer first, then
 * exchangeClock brackets the remote call with two readings and hands four virtual times to
 * MaybeUpdateFromPeerData inside a record update. Both ends fail when the system clock changed
 * between readings, because such times cannot be compared.
 */
#include "x/ref/services/tidestore/ysync/clock_exchange.h"

#include <memory>
#include <utility>

#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/sg_access.h"
#include "y42/security/access/types.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;

base::Result<ifc::TimeResp> answerGetTime(const y42::context::Ptr& ctx, yclock::YClock& clock,
                                          const ifc::TimeReq& req) {
  // Read before the record is loaded, so that it stands for the moment of receipt; its Now and
  // Elapsed are also the baseline for the second reading.
  base::Result<yclock::SysVals> recv = clock.SysClockVals();
  if (!recv.ok()) {
    ctx->Errorf("sync: GetTime: SysClockVals failed: %v", recv.error());
    return ifc::ErrGetTimeFailed.New(ctx, recv.error());
  }
  yclock::YClockData data;
  if (base::Error err = clock.GetYClockData(&data)) {
    ctx->Errorf("sync: GetTime: error fetching YClockData: %v", err);
    return ifc::ErrGetTimeFailed.New(ctx, err);
  }
  base::Result<yclock::SysVals> send = clock.SysClockValsIfNotChanged(recv->Now, recv->Elapsed);
  if (!send.ok()) {
    ctx->Errorf("sync: GetTime: SysClockValsIfNotChanged failed: %v", send.error());
    return ifc::ErrGetTimeFailed.New(ctx, send.error());
  }
  ifc::TimeResp resp;
  resp.OrigTs = req.SendTs;
  // Both times use one copy of the record, so the skew cancels out of their difference. With a
  // skew of 5 s, a receipt at T is reported as T + 5 s.
  resp.RecvTs = clock.ApplySkew(recv->Now, data);
  resp.SendTs = clock.ApplySkew(send->Now, data);
  resp.LastNtpTs = data.LastNtpTs;
  resp.NumReboots = data.NumReboots;
  resp.NumHops = data.NumHops;
  return resp;
}

base::Error exchangeClock(const y42::context::Ptr& ctx, yclock::YClock& clock,
                          const timeCaller& call) {
  base::Result<yclock::SysVals> orig = clock.SysClockVals();
  if (!orig.ok()) {
    ctx->Errorf("sync: syncYClock: SysClockVals failed: %v", orig.error());
    return orig.error();
  }
  ifc::TimeReq req;
  // Plain system time: the skew is added only inside the update below, from the record as it is
  // then.
  req.SendTs = orig->Now;
  base::Result<ifc::TimeResp> resp = call(ctx, req);
  if (!resp.ok()) {
    ctx->Errorf("sync: syncYClock: GetTime failed: %v", resp.error());
    return resp.error();
  }
  base::Result<yclock::SysVals> recv = clock.SysClockValsIfNotChanged(orig->Now, orig->Elapsed);
  if (!recv.ok()) {
    ctx->Errorf("sync: syncYClock: SysClockValsIfNotChanged failed: %v", recv.error());
    return recv.error();
  }
  // The callback works from the record it is handed, not one read before the call, since the skew
  // may have changed while the peer was answering.
  return clock.UpdateYClockData([&](const yclock::YClockData& data)
                                    -> base::Result<yclock::YClockData> {
    yclock::PeerSyncData psd;
    psd.MySendTs = clock.ApplySkew(orig->Now, data);
    psd.RecvTs = resp->RecvTs;
    psd.SendTs = resp->SendTs;
    psd.MyRecvTs = clock.ApplySkew(recv->Now, data);
    psd.LastNtpTs = resp->LastNtpTs;
    psd.NumReboots = resp->NumReboots;
    psd.NumHops = resp->NumHops;
    base::Result<yclock::YClockData> next = yclock::MaybeUpdateFromPeerData(clock, data, psd);
    if (!next.ok()) {
      // Declining is an ordinary outcome and is logged quietly, yet it is still returned as an
      // error, so callers need IsNoUpdateErr to tell it from a failure.
      if (yclock::IsNoUpdateErr(next.error())) {
        ctx->VI(2)->Infof("sync: syncYClock: decided not to update YClockData: %v", next.error());
      } else {
        ctx->Errorf("sync: syncYClock: error updating YClockData: %v", next.error());
      }
      return next.error();
    }
    // The clock may have changed since the reading after the call, so it is compared with the same
    // baseline once more before the new record is handed back.
    base::Result<yclock::SysVals> again = clock.SysClockValsIfNotChanged(orig->Now, orig->Elapsed);
    if (!again.ok()) {
      ctx->Errorf("sync: syncYClock: SysClockValsIfNotChanged failed: %v", again.error());
      return again.error();
    }
    return next;
  });
}

base::Error checkClockPeer(const y42::context::Ptr& ctx, syncService& s, const std::string& peer,
                           const std::vector<std::string>& peerNames) {
  bool admitted = false;
  s.forEachDatabaseStore(ctx, [&](const tsapi::Id&, const auto& st) {
    forEachSyncgroup(ctx, *st, [&](const GroupId&, const ifc::Syncgroup& sg) {
      // One syncgroup must meet both conditions. Each visit overwrites admitted, so the walk has
      // to stop at the first match, or a later syncgroup would undo it.
      admitted = sg.Joiners.count(peer) != 0 &&
                 isAuthorizedForTag(sg.Spec.Perms, y42::security::access::Read, peerNames);
      return admitted;
    });
    return admitted;
  });
  if (admitted) return base::Error();
  ctx->VI(2)->Infof("sync: syncYClock: peer %v with names %v shares no readable syncgroup", peer,
                    peerNames);
  return yerror::ErrNoAccess.New(ctx, "peer shares no syncgroup it may read", peer);
}

base::Error syncYClock(const y42::context::Ptr& ctx, syncService& s, const std::string& peer,
                       const std::vector<std::string>& peerNames, const timeCaller& call) {
  opLog log(ctx, 2, "sync: syncYClock: begin: contacting peer %v",
            "sync: syncYClock: end: contacting peer %v", peer);
  // Comes first, so that a refused peer is not contacted.
  if (base::Error err = checkClockPeer(ctx, s, peer, peerNames)) return err;
  if (s.clock() == nullptr) return yerror::ErrInternal.New(ctx, "no virtual clock");
  return exchangeClock(ctx, *s.clock(), call);
}

base::Result<ifc::TimeResp> syncService::GetTime(const y42::context::Ptr& ctx,
                                                 const y42::rpc::ServerCall&,
                                                 const ifc::TimeReq& req,
                                                 const std::string& initiator) {
  opLog log(ctx, 2, "sync: GetTime: begin: from initiator %s",
            "sync: GetTime: end: from initiator %s", initiator);
  if (clock_ == nullptr) {
    return ifc::ErrGetTimeFailed.New(ctx, yerror::ErrInternal.New(ctx, "no virtual clock"));
  }
  return answerGetTime(ctx, *clock_, req);
}

}  // namespace x::ref::services::tidestore::ysync
