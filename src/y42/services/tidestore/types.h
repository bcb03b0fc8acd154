// The store's public schema: the records, enums and unions that its RPC
// interfaces take and return, the conflict-resolution records and policy,
// and the store's identified errors. Init registers them all; it must run
// before any of them is read from or written to a stream.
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
#include "y42/security/access/access.h"
#include "y42/ydl/record.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace y42::services::tidestore {

using Permissions = security::access::Permissions;

// The name of a database, collection or syncgroup; its text form and rules
// are in y42/tidestore/util.
struct Id {
  std::string Blessing;
  std::string Name;
  YDL_RECORD(Id, "yx/y42/services/tidestore.Id", Blessing, Name)
};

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

// Conflict resolution: which resolver decides a row's conflicts.
YDL_ENUM(ResolverType, "yx/y42/services/tidestore.ResolverType", LastWins, AppResolves, Defer);
// Which side of a conflict a batch wrote.
YDL_ENUM(BatchSource, "yx/y42/services/tidestore.BatchSource", Local, Remote);

// One batch taking part in a conflict.
struct BatchInfo {
  uint64_t Id = 0;
  std::string Hint;  // always empty from the service
  BatchSource Source;
  YDL_RECORD(BatchInfo, "yx/y42/services/tidestore.BatchInfo", Id, Hint, Source)
};

// The state of a row at one version.
YDL_ENUM(ValueState, "yx/y42/services/tidestore.ValueState", Exists, NoExists, Deleted, Unknown);

// A row's value at one version. Read from a stream, Bytes always holds a
// value (the nil any when the field was not sent).
struct Value {
  ValueState State;
  yom::RawBytes Bytes;
  base::Time WriteTs;  // zero only at 0001-01-01T00:00:00Z
  YDL_RECORD(Value, "yx/y42/services/tidestore.Value", State, Bytes, WriteTs)
};

// One row of a conflict: Key is the encoded collection id, 0xFE and the row
// key; the service sends all three values present.
struct RowOp {
  std::string Key;
  std::optional<tidestore::Value> LocalValue;
  std::optional<tidestore::Value> RemoteValue;
  std::optional<tidestore::Value> AncestorValue;
  YDL_RECORD(RowOp, "yx/y42/services/tidestore.RowOp", Key, LocalValue, RemoteValue, AncestorValue)
};

struct ScanOp {
  std::string Start;
  std::string Limit;
  YDL_RECORD(ScanOp, "yx/y42/services/tidestore.ScanOp", Start, Limit)
};

YDL_UNION(Operation, "yx/y42/services/tidestore.Operation", (Read, RowOp), (Write, RowOp),
          (Scan, ScanOp));

struct RowInfo {
  Operation Op;
  std::vector<uint64_t> BatchIds;
  YDL_RECORD(RowInfo, "yx/y42/services/tidestore.RowInfo", Op, BatchIds)
};

YDL_UNION(ConflictData, "yx/y42/services/tidestore.ConflictData", (Batch, BatchInfo),
          (Row, RowInfo));

// One record of the conflict-resolver stream from the service; Continued is
// false on the last record of a conflict group.
struct ConflictInfo {
  ConflictData Data;
  bool Continued = false;
  YDL_RECORD(ConflictInfo, "yx/y42/services/tidestore.ConflictInfo", Data, Continued)
};

YDL_ENUM(ValueSelection, "yx/y42/services/tidestore.ValueSelection", Local, Remote, Other);

// One answer of the application: keep a side, or store Result's Bytes
// (Selection Other).
struct ResolutionInfo {
  std::string Key;
  ValueSelection Selection;
  std::optional<tidestore::Value> Result;
  bool Continued = false;
  YDL_RECORD(ResolutionInfo, "yx/y42/services/tidestore.ResolutionInfo", Key, Selection, Result,
             Continued)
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

// The name of a blob of a database.
class BlobRef : public std::string {
 public:
  using std::string::string;
  BlobRef(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit
  YDL_NAMED(BlobRef, "yx/y42/services/tidestore.BlobRef", std::string)
};

YDL_ENUM(BlobFetchState, "yx/y42/services/tidestore.BlobFetchState", Pending, Locating, Fetching,
         Done);

// One progress report of a blob fetch.
struct BlobFetchStatus {
  BlobFetchState State;
  int64_t Received = 0;
  int64_t Total = 0;
  YDL_RECORD(BlobFetchStatus, "yx/y42/services/tidestore.BlobFetchStatus", State, Received, Total)
};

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

inline base::Error NewErrNotInDevMode(const context::Ptr& ctx) { return ErrNotInDevMode.New(ctx); }
inline base::Error NewErrCorruptDatabase(const context::Ptr& ctx, const std::string& path) {
  return ErrCorruptDatabase.New(ctx, path);
}
inline base::Error NewErrUnknownBatch(const context::Ptr& ctx) { return ErrUnknownBatch.New(ctx); }
inline base::Error NewErrNotBoundToBatch(const context::Ptr& ctx) {
  return ErrNotBoundToBatch.New(ctx);
}
inline base::Error NewErrReadOnlyBatch(const context::Ptr& ctx) {
  return ErrReadOnlyBatch.New(ctx);
}
inline base::Error NewErrBlobNotCommitted(const context::Ptr& ctx) {
  return ErrBlobNotCommitted.New(ctx);
}
inline base::Error NewErrInvalidPermissionsChange(const context::Ptr& ctx) {
  return ErrInvalidPermissionsChange.New(ctx);
}

// Registers the errors, then the 28 schema types, then builds the tables of
// the interfaces of service.h and database.h (after the permissions and watch
// modules'); idempotent.
void Init();

}  // namespace y42::services::tidestore

#endif  // Y42_SERVICES_TIDESTORE_TYPES_H_
