// The definitions of the store's schema types and errors, and their
// registration.
#include "y42/services/tidestore/types.h"

#include <mutex>

#include "y42/security/init.h"
#include "y42/services/permissions/permissions.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"
#include "y42/services/watch/watch.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/init.h"

namespace y42::services::tidestore {

// The macro used for a type must match its kind: record, named type, enum or union. Each type
// defined in this block also has a Register line in Init, in the same order, so a new type needs
// both.
YDL_DEFINE_RECORD(Id);
YDL_DEFINE_RECORD(DevModeUpdateYClockOpts);
YDL_DEFINE_RECORD(BatchOptions);
YDL_DEFINE_NAMED(BatchHandle);
YDL_DEFINE_RECORD(KeyValue);
YDL_DEFINE_RECORD(SyncgroupSpec);
YDL_DEFINE_RECORD(SyncgroupMemberInfo);
YDL_DEFINE_ENUM(ResolverType);
YDL_DEFINE_ENUM(BatchSource);
YDL_DEFINE_RECORD(BatchInfo);
YDL_DEFINE_ENUM(ValueState);
YDL_DEFINE_RECORD(Value);
YDL_DEFINE_RECORD(RowOp);
YDL_DEFINE_RECORD(ScanOp);
YDL_DEFINE_UNION(Operation);
YDL_DEFINE_RECORD(RowInfo);
YDL_DEFINE_UNION(ConflictData);
YDL_DEFINE_RECORD(ConflictInfo);
YDL_DEFINE_ENUM(ValueSelection);
YDL_DEFINE_RECORD(ResolutionInfo);
YDL_DEFINE_RECORD(CrRule);
YDL_DEFINE_RECORD(CrPolicy);
YDL_DEFINE_RECORD(SchemaMetadata);
YDL_DEFINE_NAMED(BlobRef);
YDL_DEFINE_ENUM(BlobFetchState);
YDL_DEFINE_RECORD(BlobFetchStatus);
YDL_DEFINE_RECORD(CollectionRowPattern);
YDL_DEFINE_RECORD(StoreChange);

// Being constexpr, kPkg is initialised at compile time, so it is ready before the error
// definitions below are constructed from it.
constexpr yerror::Package kPkg{"yx/y42/services/tidestore"};
// A namespace-scope const is private to its file by default; the extern declarations in types.h,
// seen first, give these definitions external linkage. In the formats {1:} and {2:} stand for
// component and operation, so an error's own parameters start at {3}.
const yerror::ErrorDef<> ErrNotInDevMode{kPkg, "NotInDevMode", yerror::NoRetry,
                                         "{1:}{2:} not running with --dev=true"};
// The refused part fills {3} and the cause is appended by {:_}: part "a%4" with cause "bad" ends
// the message with "invalid name: 'a%4': bad".
const yerror::ErrorDef<std::string, base::Error> ErrInvalidName{
    kPkg, "InvalidName", yerror::NoRetry, "{1:}{2:} invalid name: '{3}'{:_}"};
const yerror::ErrorDef<std::string> ErrCorruptDatabase{
    kPkg, "CorruptDatabase", yerror::NoRetry,
    "{1:}{2:} database corrupt, moved to '{3}'; client must create a new database"};
const yerror::ErrorDef<> ErrUnknownBatch{kPkg, "UnknownBatch", yerror::NoRetry,
                                         "{1:}{2:} unknown batch, perhaps the server restarted"};
const yerror::ErrorDef<> ErrNotBoundToBatch{kPkg, "NotBoundToBatch", yerror::NoRetry,
                                            "{1:}{2:} not bound to batch"};
const yerror::ErrorDef<> ErrReadOnlyBatch{kPkg, "ReadOnlyBatch", yerror::NoRetry,
                                          "{1:}{2:} batch is read-only"};
// The engine's error is a parameter, but the format has neither {3} nor {:_}, so its text stays
// out of the message.
const yerror::ErrorDef<base::Error> ErrConcurrentBatch{kPkg, "ConcurrentBatch", yerror::NoRetry,
                                                       "{1:}{2:} concurrent batch"};
const yerror::ErrorDef<> ErrBlobNotCommitted{kPkg, "BlobNotCommitted", yerror::NoRetry,
                                             "{1:}{2:} blob is not yet committed"};
const yerror::ErrorDef<> ErrSyncgroupJoinFailed{kPkg, "SyncgroupJoinFailed", yerror::NoRetry,
                                                "{1:}{2:} syncgroup join failed{:_}"};
const yerror::ErrorDef<> ErrBadExecStreamHeader{kPkg, "BadExecStreamHeader", yerror::NoRetry,
                                                "{1:}{2:} Exec stream header improperly formatted"};
const yerror::ErrorDef<> ErrInvalidPermissionsChange{
    kPkg, "InvalidPermissionsChange", yerror::NoRetry,
    "{1:}{2:} the sequence of permission changes is invalid"};

// One pass over the rules keeps the best match so far in choice, which points into meta and is
// read before returning, so no rule is copied.
ResolverType ResolverFor(const std::optional<SchemaMetadata>& meta, const Id& collection,
                         std::string_view key) {
  if (!meta) return ResolverType::LastWins;
  const Id kEvery;
  const CrRule* choice = nullptr;
  for (const CrRule& rule : meta->Policy.Rules) {
    bool every = rule.CollectionId == kEvery;
    // After this check a surviving rule for every collection has an empty prefix, so two such
    // rules tie and the comparison below needs no prefix test for them.
    if (every && !rule.KeyPrefix.empty()) continue;  // illegal, never applies
    if (!every && !(rule.CollectionId == collection)) continue;
    // An empty KeyPrefix passes for any key, which makes it the collection's fallback rule.
    if (!key.starts_with(rule.KeyPrefix)) continue;
    // A rule for every collection gives way to whatever applicable rule comes later, while a
    // collection's own rule yields only to one of the same collection. Both prefixes begin the
    // same key, so starts_with amounts to "at least as long": for key "abc", "ab" replaces "a",
    // but "a" does not replace "ab". Equal prefixes also pass, which lets the later rule win.
    if (choice == nullptr || choice->CollectionId == kEvery ||
        (rule.CollectionId == choice->CollectionId &&
         std::string_view(rule.KeyPrefix).starts_with(choice->KeyPrefix))) {
      choice = &rule;
    }
  }
  return choice ? choice->Resolver : ResolverType(ResolverType::LastWins);
}

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the first run has finished, so none returns while
  // registration is half done. Nothing called inside may call this Init again, because re-entering
  // call_once on the same flag deadlocks.
  std::call_once(once, [] {
    // Modules whose types are used as fields start before the records are registered: KeyValue
    // holds a RawBytes, DevModeUpdateYClockOpts a Time and a Duration.
    yerror::Init();
    yom::Init();
    ydlroot::time::Init();
    security::Init();  // registers Permissions, which SyncgroupSpec holds
    // The list takes addresses of namespace-scope objects, which stay valid for the whole run. An
    // error defined above must be added here by hand.
    yerror::RegisterAll({&ErrNotInDevMode, &ErrInvalidName, &ErrCorruptDatabase, &ErrUnknownBatch,
                         &ErrNotBoundToBatch, &ErrReadOnlyBatch, &ErrConcurrentBatch,
                         &ErrBlobNotCommitted, &ErrSyncgroupJoinFailed, &ErrBadExecStreamHeader,
                         &ErrInvalidPermissionsChange});
    ydl::Register<Id>();
    ydl::Register<DevModeUpdateYClockOpts>();
    ydl::Register<BatchOptions>();
    ydl::Register<BatchHandle>();
    ydl::Register<KeyValue>();
    ydl::Register<SyncgroupSpec>();
    ydl::Register<SyncgroupMemberInfo>();
    ydl::Register<ResolverType>();
    ydl::Register<BatchSource>();
    ydl::Register<BatchInfo>();
    ydl::Register<ValueState>();
    ydl::Register<Value>();
    ydl::Register<RowOp>();
    ydl::Register<ScanOp>();
    ydl::Register<Operation>();
    ydl::Register<RowInfo>();
    ydl::Register<ConflictData>();
    ydl::Register<ConflictInfo>();
    ydl::Register<ValueSelection>();
    ydl::Register<ResolutionInfo>();
    ydl::Register<CrRule>();
    ydl::Register<CrPolicy>();
    ydl::Register<SchemaMetadata>();
    ydl::Register<BlobRef>();
    ydl::Register<BlobFetchState>();
    ydl::Register<BlobFetchStatus>();
    ydl::Register<CollectionRowPattern>();
    ydl::Register<StoreChange>();
    // The interface tables embed the permissions and watch tables, and their
    // tags are typed values: both modules start first.
    permissions::Init();
    // The descriptor calls that follow are made for their effect of building the tables, hence the
    // discarded results.
    watch::Init();
    (void)ServiceDesc();
    (void)DatabaseWatcherDesc();
    (void)SyncgroupManagerDesc();
    (void)BlobManagerDesc();
    (void)SchemaManagerDesc();
    (void)ConflictManagerDesc();
    (void)DatabaseDesc();
    (void)CollectionDesc();
    (void)RowDesc();
  });
}

// The wrappers cover the errors that need at most a path. The others, such as ErrInvalidName, are
// built with yerror::New and the definition itself.
base::Error NewErrNotInDevMode(const context::Ptr& ctx) { return ErrNotInDevMode.New(ctx); }

base::Error NewErrCorruptDatabase(const context::Ptr& ctx, const std::string& path) {
  return ErrCorruptDatabase.New(ctx, path);
}

base::Error NewErrUnknownBatch(const context::Ptr& ctx) { return ErrUnknownBatch.New(ctx); }

base::Error NewErrNotBoundToBatch(const context::Ptr& ctx) { return ErrNotBoundToBatch.New(ctx); }

base::Error NewErrReadOnlyBatch(const context::Ptr& ctx) { return ErrReadOnlyBatch.New(ctx); }

base::Error NewErrBlobNotCommitted(const context::Ptr& ctx) { return ErrBlobNotCommitted.New(ctx); }

base::Error NewErrInvalidPermissionsChange(const context::Ptr& ctx) {
  return ErrInvalidPermissionsChange.New(ctx);
}

}  // namespace y42::services::tidestore
