// The store's public schema: the records, enums and unions that its RPC
// interfaces take and return, the conflict-resolution records and policy,
// and the store's identified errors. The name record (id.h), the conflict
// records (conflict_types.h) and the blob records (blob_types.h) have
// headers of their own, which this one includes, for the layers that need
// only those. Init registers them all; it must run before any of them is
// read from or written to a stream.
//
//   services::tidestore::Init();
//   tidestore::BatchOptions opts{.Hint = "sync", .ReadOnly = true};
//   base::Result<std::string> bytes = yom::Encode(opts);
//
//   tidestore::ResolverType r = tidestore::ResolverFor(meta, collection, "user/1");
//
//   return yerror::New(tidestore::ErrInvalidName, ctx, part, cause);
//
// Every type here is a plain value: one thread changes it at a time.
#ifndef Y42_SERVICES_TIDESTORE_TYPES_H_
#define Y42_SERVICES_TIDESTORE_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/security/access/types.h"
#include "y42/services/tidestore/blob_types.h"
#include "y42/services/tidestore/conflict_types.h"
#include "y42/services/tidestore/id.h"
#include "y42/ydl/record.h"
#include "y42/yerror/yerror_fwd.h"
#include "y42/yom/raw_bytes.h"

namespace y42::services::tidestore {

using Permissions = security::access::Permissions;

// The development-mode control of the virtual clock.
struct DevModeUpdateYClockOpts {
  std::string NtpHost;
  base::Time Now;  // the zero instant: no fake clock
  base::Duration ElapsedTime;
  bool DoNtpUpdate = false;
  bool DoLocalUpdate = false;
  YDL_RECORD(DevModeUpdateYClockOpts, "yx/y42/services/tidestore.DevModeUpdateYClockOpts", NtpHost,
             Now, ElapsedTime, DoNtpUpdate, DoLocalUpdate)
};

struct BatchOptions {
  std::string Hint;
  bool ReadOnly = false;
  YDL_RECORD(BatchOptions, "yx/y42/services/tidestore.BatchOptions", Hint, ReadOnly)
};

// The handle of an open batch; empty means no batch.
class BatchHandle : public std::string {
 public:
  using std::string::string;
  BatchHandle(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit
  YDL_NAMED(BatchHandle, "yx/y42/services/tidestore.BatchHandle", std::string)
};

// One row of a scan stream.
struct KeyValue {
  std::string Key;
  yom::RawBytes Value;
  YDL_RECORD(KeyValue, "yx/y42/services/tidestore.KeyValue", Key, Value)
};

struct SyncgroupSpec {
  std::string Description;
  std::string PublishTidestoreName;
  Permissions Perms;
  std::vector<Id> Collections;
  std::vector<std::string> MountTables;
  bool IsPrivate = false;
  YDL_RECORD(SyncgroupSpec, "yx/y42/services/tidestore.SyncgroupSpec", Description,
             PublishTidestoreName, Perms, Collections, MountTables, IsPrivate)
};

struct SyncgroupMemberInfo {
  uint8_t SyncPriority = 0;
  uint8_t BlobDevType = 0;
  YDL_RECORD(SyncgroupMemberInfo, "yx/y42/services/tidestore.SyncgroupMemberInfo", SyncPriority,
             BlobDevType)
};

// Covers the rows of CollectionId (every collection when empty) whose key
// begins with KeyPrefix; a prefix without a collection never applies.
struct CrRule {
  Id CollectionId;
  std::string KeyPrefix;
  std::string Type;  // free text, not consulted
  ResolverType Resolver;
  YDL_RECORD(CrRule, "yx/y42/services/tidestore.CrRule", CollectionId, KeyPrefix, Type, Resolver)
};

struct CrPolicy {
  std::vector<CrRule> Rules;
  YDL_RECORD(CrPolicy, "yx/y42/services/tidestore.CrPolicy", Rules)
};

struct SchemaMetadata {
  int32_t Version = 0;  // the application's; the store compares nothing with it
  CrPolicy Policy;
  YDL_RECORD(SchemaMetadata, "yx/y42/services/tidestore.SchemaMetadata", Version, Policy)
};

// The resolver for a conflict on row `key` of `collection` under the
// database's schema metadata: among the rules that apply, one for the
// collection beats one for every collection, then the longer prefix, then
// the later rule; LastWins when no rule applies or there is no metadata.
ResolverType ResolverFor(const std::optional<SchemaMetadata>& meta, const Id& collection,
                         std::string_view key);

// One pattern of a watch request, each field in LIKE syntax.
struct CollectionRowPattern {
  std::string CollectionBlessing;
  std::string CollectionName;
  std::string RowKey;
  YDL_RECORD(CollectionRowPattern, "yx/y42/services/tidestore.CollectionRowPattern",
             CollectionBlessing, CollectionName, RowKey)
};

// The value of every change of a database watch stream: the row's new value
// (the nil any for a delete) and whether the sync engine wrote it.
struct StoreChange {
  yom::RawBytes Value;
  bool FromSync = false;
  YDL_RECORD(StoreChange, "yx/y42/services/tidestore.StoreChange", Value, FromSync)
};

// The store's errors, all NoRetry. Parameters after component and operation:
extern const yerror::ErrorDef<> ErrNotInDevMode;
extern const yerror::ErrorDef<std::string, base::Error>
    ErrInvalidName;                                             // the part refused, the cause
extern const yerror::ErrorDef<std::string> ErrCorruptDatabase;  // the path the store was moved to
extern const yerror::ErrorDef<> ErrUnknownBatch;
extern const yerror::ErrorDef<> ErrNotBoundToBatch;
extern const yerror::ErrorDef<> ErrReadOnlyBatch;
extern const yerror::ErrorDef<base::Error> ErrConcurrentBatch;  // the engine's error, not shown
extern const yerror::ErrorDef<> ErrBlobNotCommitted;
extern const yerror::ErrorDef<> ErrSyncgroupJoinFailed;
extern const yerror::ErrorDef<> ErrBadExecStreamHeader;
extern const yerror::ErrorDef<> ErrInvalidPermissionsChange;

base::Error NewErrNotInDevMode(const context::Ptr& ctx);
base::Error NewErrCorruptDatabase(const context::Ptr& ctx, const std::string& path);
base::Error NewErrUnknownBatch(const context::Ptr& ctx);
base::Error NewErrNotBoundToBatch(const context::Ptr& ctx);
base::Error NewErrReadOnlyBatch(const context::Ptr& ctx);
base::Error NewErrBlobNotCommitted(const context::Ptr& ctx);
base::Error NewErrInvalidPermissionsChange(const context::Ptr& ctx);

// Registers the errors, then the 28 schema types, then builds the tables of
// the interfaces of service.h and database.h (after the permissions and watch
// modules'); idempotent.
void Init();

}  // namespace y42::services::tidestore

#endif  // Y42_SERVICES_TIDESTORE_TYPES_H_
