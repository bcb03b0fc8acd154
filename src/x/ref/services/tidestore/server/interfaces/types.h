// The records two instances exchange when they sync: log records, the
// generation vectors and knowledge that summarise what an instance has, the
// syncgroup record, the requests and results of the delta and clock
// exchanges, and the errors of the sync protocol. The blob records are in
// blob_types.h; Init registers both.
//
//   interfaces::Init();
//   interfaces::GenVector mine{{dev, 4}}, theirs{{dev, 3}, {other, 1}};
//   if (mine.Compare(theirs) == 2) ...           // neither covers the other
//   interfaces::DeltaReq req = interfaces::DeltaReqData{{.DbId = db, .Gvs = k}};
//
// Records are plain values without locks.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_TYPES_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_TYPES_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/interfaces/blob_types.h"
#include "y42/context/context_fwd.h"
#include "y42/services/tidestore/types.h"
#include "y42/ydl/record.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::server::interfaces {

namespace tsapi = ::y42::services::tidestore;

// Per device (its sync id), the highest generation known.
class GenVector : public std::map<uint64_t, uint64_t> {
 public:
  using std::map<uint64_t, uint64_t>::map;
  // 0 equal, -1 this is behind b, 1 ahead of b, 2 neither covers the other.
  // A device present with generation 0 still counts as present.
  int Compare(const GenVector& b) const;
  GenVector DeepCopy() const { return *this; }
  YDL_NAMED(GenVector, "yx/x/ref/services/tidestore/server/interfaces.GenVector",
            std::map<uint64_t, uint64_t>)
};

// A generation vector per collection prefix, or per syncgroup object id.
class Knowledge : public std::map<std::string, GenVector> {
 public:
  using std::map<std::string, GenVector>::map;
  Knowledge DeepCopy() const { return *this; }
  YDL_NAMED(Knowledge, "yx/x/ref/services/tidestore/server/interfaces.Knowledge",
            std::map<std::string, GenVector>)
};

// RecType values.
inline constexpr uint8_t kNodeRec = 0;
inline constexpr uint8_t kLinkRec = 1;

// One version of one object, as its creator made it.
struct LogRecMetadata {
  uint64_t Id = 0;   // sync id of the creating device
  uint64_t Gen = 0;  // its generation in the creator's log
  uint8_t RecType = 0;
  std::string ObjId;
  std::string CurVers;
  std::vector<std::string> Parents;
  base::Time UpdTime;  // what last-writer-wins compares
  bool Delete = false;
  uint64_t BatchId = 0;
  uint64_t BatchCount = 0;
  YDL_RECORD(LogRecMetadata, "yx/x/ref/services/tidestore/server/interfaces.LogRecMetadata", Id,
             Gen, RecType, ObjId, CurVers, Parents, UpdTime, Delete, BatchId, BatchCount)
};

// A log record on the wire, with the version's value (nil for deletions and
// links).
struct LogRec {
  LogRecMetadata Metadata;
  y42::yom::RawBytes Value;
  YDL_RECORD(LogRec, "yx/x/ref/services/tidestore/server/interfaces.LogRec", Metadata, Value)
};

YDL_ENUM(SyncgroupStatus, "yx/x/ref/services/tidestore/server/interfaces.SyncgroupStatus",
         PublishPending, PublishRejected, Running);

struct Syncgroup {
  tsapi::Id Id;
  std::string SpecVersion;
  tsapi::SyncgroupSpec Spec;
  std::string Creator;  // sync name of the creating instance
  tsapi::Id DbId;
  SyncgroupStatus Status;
  std::map<std::string, tsapi::SyncgroupMemberInfo> Joiners;  // by sync name
  YDL_RECORD(Syncgroup, "yx/x/ref/services/tidestore/server/interfaces.Syncgroup", Id, SpecVersion,
             Spec, Creator, DbId, Status, Joiners)
};

struct SgDeltaReq {
  tsapi::Id DbId;
  Knowledge Gvs;  // by syncgroup object id
  YDL_RECORD(SgDeltaReq, "yx/x/ref/services/tidestore/server/interfaces.SgDeltaReq", DbId, Gvs)
};

struct DataDeltaReq {
  tsapi::Id DbId;
  std::set<GroupId> SgIds;
  Knowledge Gvs;  // by collection prefix
  YDL_RECORD(DataDeltaReq, "yx/x/ref/services/tidestore/server/interfaces.DataDeltaReq", DbId,
             SgIds, Gvs)
};

YDL_UNION(DeltaReq, "yx/x/ref/services/tidestore/server/interfaces.DeltaReq", (Sgs, SgDeltaReq),
          (Data, DataDeltaReq));

// An item of the GetDeltas stream: records first, then one Gvs.
YDL_UNION(DeltaResp, "yx/x/ref/services/tidestore/server/interfaces.DeltaResp", (Rec, LogRec),
          (Gvs, Knowledge));

struct DeltaFinalResp {
  interfaces::SgPriorities SgPriorities;
  YDL_RECORD(DeltaFinalResp, "yx/x/ref/services/tidestore/server/interfaces.DeltaFinalResp",
             SgPriorities)
};

struct TimeReq {
  base::Time SendTs;  // the initiator's system time, no skew
  YDL_RECORD(TimeReq, "yx/x/ref/services/tidestore/server/interfaces.TimeReq", SendTs)
};

struct TimeResp {
  base::Time OrigTs;
  base::Time RecvTs;  // the responder's virtual times
  base::Time SendTs;
  base::Time LastNtpTs;
  uint16_t NumReboots = 0;
  uint16_t NumHops = 0;
  YDL_RECORD(TimeResp, "yx/x/ref/services/tidestore/server/interfaces.TimeResp", OrigTs, RecvTs,
             SendTs, LastNtpTs, NumReboots, NumHops)
};

// The sync protocol's errors; the comments name the parameters after the
// component and operation.
extern const y42::yerror::ErrorDef<tsapi::Id> ErrDupSyncgroupPublish;  // the syncgroup id
// "couldn't connect to peer", the peer's name and, when they were tried,
// its addresses.
extern const y42::yerror::ErrorDef<y42::yerror::AnyParams> ErrConnFail;
extern const y42::yerror::ErrorDef<> ErrBrokenCrConnection;
extern const y42::yerror::ErrorDef<tsapi::Id> ErrDbOffline;        // the database id
extern const y42::yerror::ErrorDef<base::Error> ErrGetTimeFailed;  // the cause
extern const y42::yerror::ErrorDef<> ErrNotAdmin;

base::Error NewErrDupSyncgroupPublish(const y42::context::Ptr& ctx, const tsapi::Id& sgId);
base::Error NewErrBrokenCrConnection(const y42::context::Ptr& ctx);
base::Error NewErrDbOffline(const y42::context::Ptr& ctx, const tsapi::Id& dbId);
base::Error NewErrNotAdmin(const y42::context::Ptr& ctx);

// The module's schema types, in the order Init registers them.
const std::vector<const y42::ydl::Type*>& SchemaTypes();

}  // namespace x::ref::services::tidestore::server::interfaces

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_INTERFACES_TYPES_H_
