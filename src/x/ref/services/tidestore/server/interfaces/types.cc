/*
 * Implements the comparison of generation vectors, defines the sync protocol's errors and
 * registers the module's schema types. Init does the registering once per process: first the
 * modules this one builds on, then the errors, the types, the English messages and last the Sync
 * description. The type list is filled only inside Init, so SchemaTypes runs Init before handing
 * it out.
 */
#include "x/ref/services/tidestore/server/interfaces/types.h"

#include <mutex>

#include "x/ref/services/tidestore/server/interfaces/collection_perms.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/watchable/sync_ops.h"
#include "y42/i18n/catalogue.h"
#include "y42/rpc/errors.h"
#include "y42/security/access/access.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/time/time_types.h"

namespace x::ref::services::tidestore::server::interfaces {

namespace yerror = ::y42::yerror;
namespace ydl = ::y42::ydl;

// Each type is defined with the same kind of macro that declares it in types.h: named, record,
// enum or union.
YDL_DEFINE_NAMED(GenVector);
YDL_DEFINE_NAMED(Knowledge);
YDL_DEFINE_RECORD(LogRecMetadata);
YDL_DEFINE_RECORD(LogRec);
YDL_DEFINE_ENUM(SyncgroupStatus);
YDL_DEFINE_RECORD(Syncgroup);
YDL_DEFINE_RECORD(SgDeltaReq);
YDL_DEFINE_RECORD(DataDeltaReq);
YDL_DEFINE_UNION(DeltaReq);
YDL_DEFINE_UNION(DeltaResp);
YDL_DEFINE_RECORD(DeltaFinalResp);
YDL_DEFINE_RECORD(TimeReq);
YDL_DEFINE_RECORD(TimeResp);

// Works in two passes: the first judges each device of this vector against b, the second looks for
// devices only b has. With this {1:4} and b {1:3, 2:1}, the first pass gives 1, then device 2 is
// missing here, so the result is 2.
int GenVector::Compare(const GenVector& b) const {
  if (empty() && b.empty()) return 0;
  // Lies outside the four results and is never returned: it survives the first loop only when this
  // vector is empty, and then b has a device that makes the second loop return -1.
  enum { kUnset = 3 };
  int res = kUnset;
  for (const auto& [dev, ga] : *this) {
    auto it = b.find(dev);
    // A device that b lacks counts as ahead even at generation 0.
    int verdict = it == b.end() || ga > it->second ? 1 : ga < it->second ? -1 : 0;
    // Equality so far does not settle the matter, so a later device may replace 0: {1:2, 2:5}
    // against {1:2, 2:4} goes from 0 to 1.
    if (res == kUnset || res == 0) {
      res = verdict;
    } else if (verdict != 0 && verdict != res) {
      // One device is ahead and another behind, which no later device can undo.
      return 2;
    }
  }
  for (const auto& [dev, gb] : b) {
    // A device only b has puts this vector behind, unless it was ahead elsewhere. An equal first
    // pass also ends here as -1: {1:3} against {1:3, 2:0}.
    if (!contains(dev)) return res == 1 ? 2 : -1;
  }
  return res;
}

constexpr yerror::Package kPkg{"yx/x/ref/services/tidestore/server/interfaces"};
const yerror::ErrorDef<tsapi::Id> ErrDupSyncgroupPublish{
    kPkg, "DupSyncgroupPublish", yerror::NoRetry, "{1:}{2:} duplicate publish on syncgroup: {3}"};
const yerror::ErrorDef<yerror::AnyParams> ErrConnFail{kPkg, "ConnFail", yerror::NoRetry,
                                                      "{1:}{2:} connection to peer failed{:_}"};
const yerror::ErrorDef<> ErrBrokenCrConnection{
    kPkg, "BrokenCrConnection", yerror::NoRetry,
    "{1:}{2:} CrConnection stream to client does not exist or is broken"};
const yerror::ErrorDef<tsapi::Id> ErrDbOffline{
    kPkg, "DbOffline", yerror::NoRetry,
    "{1:}{2:} database {3} is offline and cannot be synced{:_}"};
const yerror::ErrorDef<base::Error> ErrGetTimeFailed{kPkg, "GetTimeFailed", yerror::NoRetry,
                                                     "{1:}{2:} GetTime failed{:_}"};
const yerror::ErrorDef<> ErrNotAdmin{kPkg, "NotAdmin", yerror::NoRetry,
                                     "{1:}{2:} not an admin of the syncgroup"};

// The id fills {3} in the message, as positions 1 and 2 belong to the component and the operation.
base::Error NewErrDupSyncgroupPublish(const y42::context::Ptr& ctx, const tsapi::Id& sgId) {
  return ErrDupSyncgroupPublish.New(ctx, sgId);
}
base::Error NewErrBrokenCrConnection(const y42::context::Ptr& ctx) {
  return ErrBrokenCrConnection.New(ctx);
}
base::Error NewErrDbOffline(const y42::context::Ptr& ctx, const tsapi::Id& dbId) {
  return ErrDbOffline.New(ctx, dbId);
}
base::Error NewErrNotAdmin(const y42::context::Ptr& ctx) { return ErrNotAdmin.New(ctx); }

namespace {

// Init walks this table both to register the errors and to store their messages, so a new error
// must be listed here to get either.
const yerror::ErrorDefBase* const kErrors[] = {
    &ErrDupSyncgroupPublish, &ErrConnFail,      &ErrBrokenCrConnection,
    &ErrDbOffline,           &ErrGetTimeFailed, &ErrNotAdmin,
};

// Registers T and keeps its type, in order.
template <typename T>
void add(std::vector<const ydl::Type*>* types) {
  ydl::Register<T>();
  types->push_back(ydl::TypeOf<T>());
}

std::vector<const ydl::Type*>& schemaTypes() {
  // Never destroyed: readers may run while the process exits.
  static auto* types = new std::vector<const ydl::Type*>();
  return *types;
}

}  // namespace

// Init itself must use schemaTypes instead: calling this function from inside its call_once would
// enter the same once_flag again and deadlock.
const std::vector<const ydl::Type*>& SchemaTypes() {
  Init();
  return schemaTypes();
}

void Init() {
  static std::once_flag once;
  // Callers that arrive while the first is still registering wait for it, so on return the type
  // list is complete and is not changed again.
  std::call_once(once, [] {
    ydl::NativeInit();
    y42::ydlroot::time::Init();
    yerror::Init();
    y42::security::access::Init();
    tsapi::Init();
    watchable::Init();
    yerror::RegisterAll(kErrors);
    std::vector<const ydl::Type*>& t = schemaTypes();
    // Types are listed after the module types they are built from, for example LogRecMetadata
    // before LogRec. SchemaTypes exposes this order to its callers.
    add<GenVector>(&t);
    add<Knowledge>(&t);
    add<LogRecMetadata>(&t);
    add<LogRec>(&t);
    add<GroupId>(&t);
    add<SyncgroupStatus>(&t);
    add<Syncgroup>(&t);
    add<CollectionPerms>(&t);
    add<SgDeltaReq>(&t);
    add<DataDeltaReq>(&t);
    add<DeltaReq>(&t);
    add<DeltaResp>(&t);
    add<SgPriority>(&t);
    add<SgPriorities>(&t);
    add<DeltaFinalResp>(&t);
    add<ChunkHash>(&t);
    add<ChunkData>(&t);
    add<TimeReq>(&t);
    add<TimeResp>(&t);
    add<BlobSharesBySyncgroup>(&t);
    add<LocationData>(&t);
    add<PeerToLocationDataMap>(&t);
    add<Signpost>(&t);
    for (const yerror::ErrorDefBase* e : kErrors) {
      y42::i18n::Cat().SetWithBase("en", e->ID, e->EnglishFormat);
    }
    y42::rpc::Init();
    (void)SyncDesc();  // its tags, made once
  });
}

}  // namespace x::ref::services::tidestore::server::interfaces
