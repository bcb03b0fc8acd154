// The database object: one per open database, owning its watchable store
// and the table of the batches clients have open on it; and the routines
// through which every database, collection and row operation runs, in the
// batch its handle names or in a snapshot or transaction of its own.
//
//   // A read: in the caller's batch, or a fresh snapshot.
//   return d->runWithExistingBatchOrNewSnapshot(ctx, call, bh, [&](store::SnapshotOrTransaction&
//   sntx) {
//     return util::GetWithAuth(ctx, call, sntx, key, &perms);
//   });
//   // A write: in the caller's read-write batch, or a transaction retried on conflict.
//   return d->runInExistingBatchOrNewTransaction(ctx, call, bh, [&](transactionState& ts) {
//     ts.MarkDataChanged(collectionId, perms);
//     return ts.tx->Put(key, value);
//   });
//
// Batches. A batch handle is "s" (snapshot) or "t" (transaction) and 16 hex
// digits of a number drawn from the cryptographic random source. A batch
// belongs to the caller that began it (the public key of the call's remote
// blessings): a handle presented by any other caller answers UnknownBatch,
// as if the batch did not exist. At most kMaxOpenBatches are open on one
// database, and at most kMaxBatchesPerCaller of one caller; BeginBatch then
// fails with TooManyBatches until some end. BeginBatch refuses a caller
// that holds no right in the database (no tag of the database's
// permissions, no collection admitting it under any tag): what a batch
// holds open costs the store, and such a caller could do nothing in it.
//
// Lifetime. The object is shared by every request that looked it up. When
// the database is destroyed, or its creation fails, the object is marked
// destroyed: its open batches are aborted, every later use fails with
// NoExist, and its store is closed and its directory removed only when the
// last use that was running ends (never under a running request). Uses are
// counted by dbUse; every support routine below holds one while it runs.
//
// Locking: mu_ guards the batch tables and the lifetime state; it is never
// held while a store commits or aborts. Lock order: the service's mutex,
// then mu_, then the store's locks (beginBatch takes a snapshot or starts a
// transaction under mu_). A transactionState's record of changes has its
// own leaf lock, so requests sharing one batch may record concurrently.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_DATABASE_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_DATABASE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/server/types.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/rpc/model.h"
#include "y42/security/call.h"
#include "y42/services/tidestore/database.h"
#include "y42/yerror/yerror_fwd.h"

namespace x::ref::services::tidestore::server {

class service;

// The most batches open at once on one database.
inline constexpr size_t kMaxOpenBatches = 1024;

// The most batches one caller (one public key) holds open on one database.
inline constexpr size_t kMaxBatchesPerCaller = 64;

// BeginBatch on a database whose batch table is full, or by a caller at its
// own limit; parameters: the database id (text form) and the limit.
extern const y42::yerror::ErrorDef<std::string, int64_t> ErrTooManyBatches;

// What one transaction did to one collection.
struct permissionState {
  bool dataChanged = false;                         // rows written or deleted
  bool permsChanged = false;                        // permissions replaced
  std::optional<access::Permissions> initialPerms;  // as the transaction first saw them
  std::optional<access::Permissions> finalPerms;    // as it last saw or set them
  // The permissions in force at each data write, and just before each
  // permission change (consecutive duplicates kept once): what the same
  // operations made outside a batch would each have been checked against.
  std::vector<access::Permissions> writePerms;
  std::vector<access::Permissions> changePerms;
};

// A watchable transaction and the per-collection record of what it changed.
class transactionState {
 public:
  // recordPerms false: the transaction commits on its own, never through a
  // batch's Commit, so nothing validates what it changed and the Mark
  // calls record nothing.
  explicit transactionState(std::shared_ptr<store::watchable::Transaction> t,
                            bool recordPerms = true);

  const std::shared_ptr<store::watchable::Transaction> tx;

  // Records that the transaction wrote rows of the collection while its
  // permissions were perms.
  void MarkDataChanged(const tsapi::Id& collectionId, const access::Permissions& perms)
      EXCLUDES(mu_);
  // Records that the transaction replaced the collection's permissions
  // `before` by `after`.
  void MarkPermsChanged(const tsapi::Id& collectionId, const access::Permissions& before,
                        const access::Permissions& after) EXCLUDES(mu_);
  // Whether call, committing the batch, may make every recorded change.
  bool validatePermissionChanges(const y42::context::Ptr& ctx, const y42::security::Call& call)
      EXCLUDES(mu_);
  // A copy of the collection's record, empty when nothing was recorded.
  permissionState permsState(const tsapi::Id& collectionId) EXCLUDES(mu_);

 private:
  // Records a data write (seen == now: the permissions in force) or a
  // permission change (seen before, now after).
  void mark(const tsapi::Id& collectionId, bool data, const access::Permissions& seen,
            const access::Permissions& now) EXCLUDES(mu_);

  const bool recordPerms_;
  base::Mutex mu_;
  // By EncodeId of the collection id.
  std::map<std::string, permissionState> permsChanges_ GUARDED_BY(mu_);
};

// Whether call holds tag in perms: the calling process itself (local and
// remote blessings of one public key, as the permissions authorizer admits
// at once) or a caller the tag's access list admits. No list: false.
bool hasPermission(const y42::context::Ptr& ctx, const y42::security::Call& call,
                   const access::Permissions& perms, const access::Tag& tag);
// Whether call holds any tag of perms, as hasPermission judges each.
bool hasAnyPermission(const y42::context::Ptr& ctx, const y42::security::Call& call,
                      const access::Permissions& perms);

class database;
class permsVersions;

// One running use of a database object (see Lifetime above); movable.
class dbUse {
 public:
  dbUse() = default;
  explicit dbUse(std::shared_ptr<database> d) : d_(std::move(d)) {}
  dbUse(dbUse&& o) noexcept = default;
  dbUse& operator=(dbUse&& o) noexcept;
  ~dbUse();

 private:
  std::shared_ptr<database> d_;
};

// What batchLookupInternal finds: exactly one of sn and ts is set.
struct batchLookup {
  std::shared_ptr<store::Snapshot> sn;
  std::shared_ptr<transactionState> ts;
  uint64_t id = 0;
};

class database final : public tsapi::DatabaseServerMethods,
                       public interfaces::Database,
                       public y42::rpc::ChildrenGlobber,
                       public std::enable_shared_from_this<database> {
 public:
  // An absent database: the object for the name of a database that does
  // not exist. Exists answers false, Create creates the database, most else
  // NoExist.
  database(service* s, tsapi::Id id);
  // An open database over st, whose commits clock stamps.
  database(service* s, tsapi::Id id, std::shared_ptr<store::watchable::Store> st,
           std::shared_ptr<yclock::YClock> clock);
  ~database() override;

  // --- Database methods built here.
  base::Error Create(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                     const tsapi::OptionalSchemaMetadata& metadata,
                     const access::Permissions& perms) override;
  base::Error Destroy(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call) override;
  base::Result<bool> Exists(const y42::context::Ptr& ctx,
                            const y42::rpc::ServerCall& call) override;
  base::Result<tsapi::BatchHandle> BeginBatch(const y42::context::Ptr& ctx,
                                              const y42::rpc::ServerCall& call,
                                              const tsapi::BatchOptions& bo) override;
  base::Error Commit(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                     const tsapi::BatchHandle& bh) override;
  base::Error Abort(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                    const tsapi::BatchHandle& bh) override;

  // --- Permissions, listing and sync control (database_perms).
  base::Error SetPermissions(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                             const access::Permissions& perms, const std::string& version) override;
  base::Result<std::tuple<access::Permissions, std::string>> GetPermissions(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call) override;
  base::Result<tsapi::Ids> ListCollections(const y42::context::Ptr& ctx,
                                           const y42::rpc::ServerCall& call,
                                           const tsapi::BatchHandle& bh) override;
  base::Error GlobChildren__(const y42::context::Ptr& ctx, y42::rpc::GlobChildrenServerCall& call,
                             const y42::glob::Element* matcher) override;
  base::Error PauseSync(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call) override;
  base::Error ResumeSync(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call) override;
  // Called only by service::setDatabasePerms, under the service mutex.
  base::Error setPermsInternal(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                               const access::Permissions& perms, const std::string& version);

  // --- Query (query.cc), watch (watch.cc), and the methods forwarded to
  // the sync engine (database_forward.cc).
  base::Error Exec(const y42::context::Ptr& ctx, tsapi::DatabaseExecServerCall& call,
                   const tsapi::BatchHandle& bh, const std::string& query,
                   const tsapi::RawValues& params) override;
  base::Result<y42::services::watch::ResumeMarker> GetResumeMarker(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
      const tsapi::BatchHandle& bh) override;
  base::Error WatchPatterns(const y42::context::Ptr& ctx,
                            tsapi::DatabaseWatcherWatchPatternsServerCall& call,
                            const y42::services::watch::ResumeMarker& resumeMarker,
                            const tsapi::CollectionRowPatterns& patterns) override;
  base::Error WatchGlob(const y42::context::Ptr& ctx,
                        y42::services::watch::GlobWatcherWatchGlobServerCall& call,
                        const y42::services::watch::GlobRequest& req) override;
  base::Result<tsapi::Ids> ListSyncgroups(const y42::context::Ptr& ctx,
                                          const y42::rpc::ServerCall& call) override;
  base::Error CreateSyncgroup(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                              const tsapi::Id& sgId, const tsapi::SyncgroupSpec& spec,
                              const tsapi::SyncgroupMemberInfo& myInfo) override;
  base::Result<tsapi::SyncgroupSpec> JoinSyncgroup(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
      const std::string& remoteTidestoreName,
      const std::vector<std::string>& expectedTidestoreBlessings, const tsapi::Id& sgId,
      const tsapi::SyncgroupMemberInfo& myInfo) override;
  base::Error LeaveSyncgroup(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                             const tsapi::Id& sgId) override;
  base::Error DestroySyncgroup(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                               const tsapi::Id& sgId) override;
  base::Error EjectFromSyncgroup(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                 const tsapi::Id& sgId, const std::string& member) override;
  base::Result<std::tuple<tsapi::SyncgroupSpec, std::string>> GetSyncgroupSpec(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
      const tsapi::Id& sgId) override;
  base::Error SetSyncgroupSpec(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                               const tsapi::Id& sgId, const tsapi::SyncgroupSpec& spec,
                               const std::string& version) override;
  base::Result<tsapi::SyncgroupMembers> GetSyncgroupMembers(const y42::context::Ptr& ctx,
                                                            const y42::rpc::ServerCall& call,
                                                            const tsapi::Id& sgId) override;
  base::Result<tsapi::BlobRef> CreateBlob(const y42::context::Ptr& ctx,
                                          const y42::rpc::ServerCall& call) override;
  base::Error PutBlob(const y42::context::Ptr& ctx, tsapi::BlobManagerPutBlobServerCall& call,
                      const tsapi::BlobRef& br) override;
  base::Error CommitBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                         const tsapi::BlobRef& br) override;
  base::Result<int64_t> GetBlobSize(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                    const tsapi::BlobRef& br) override;
  base::Error DeleteBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                         const tsapi::BlobRef& br) override;
  base::Error GetBlob(const y42::context::Ptr& ctx, tsapi::BlobManagerGetBlobServerCall& call,
                      const tsapi::BlobRef& br, const int64_t& offset) override;
  base::Error FetchBlob(const y42::context::Ptr& ctx, tsapi::BlobManagerFetchBlobServerCall& call,
                        const tsapi::BlobRef& br, const uint64_t& priority) override;
  base::Error PinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                      const tsapi::BlobRef& br) override;
  base::Error UnpinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                        const tsapi::BlobRef& br) override;
  base::Error KeepBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                       const tsapi::BlobRef& br, const uint64_t& rank) override;
  base::Result<tsapi::SchemaMetadata> GetSchemaMetadata(const y42::context::Ptr& ctx,
                                                        const y42::rpc::ServerCall& call) override;
  base::Error SetSchemaMetadata(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                const tsapi::SchemaMetadata& metadata) override;
  base::Error StartConflictResolver(
      const y42::context::Ptr& ctx,
      tsapi::ConflictManagerStartConflictResolverServerCall& call) override;

  // --- The sync engine's view (interfaces::Database).
  base::Error CheckPermsInternal(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                 store::StoreReader& st) override;
  std::shared_ptr<interfaces::CrStream> CrConnectionStream() override EXCLUDES(crMu_);
  base::Result<tsapi::SchemaMetadata> GetSchemaMetadataInternal(
      const y42::context::Ptr& ctx) override;
  tsapi::Id Id() const override { return id_; }
  void ResetCrConnectionStream() override EXCLUDES(crMu_);
  interfaces::Service* Service() override;
  base::Result<std::shared_ptr<store::watchable::Store>> St() override;
  std::shared_ptr<store::watchable::Store> StWithoutUse() override;

  // --- Batches and the support routines of the other database, collection
  // and row operations. Each fails with NoExist on an absent or destroyed
  // database, and holds a use while it runs.
  base::Result<tsapi::BatchHandle> beginBatch(const y42::context::Ptr& ctx,
                                              const y42::rpc::ServerCall& call,
                                              const tsapi::BatchOptions& bo) EXCLUDES(mu_);
  // The open batch bh names for call's caller: Internal for an empty
  // handle, BadArg for a malformed one, UnknownBatch when no batch of this
  // database has that handle and caller.
  base::Result<batchLookup> batchLookupInternal(const y42::context::Ptr& ctx,
                                                const y42::rpc::ServerCall& call,
                                                const tsapi::BatchHandle& bh) EXCLUDES(mu_);
  // The batch's snapshot, or its transaction.
  base::Result<std::shared_ptr<store::SnapshotOrTransaction>> batchReader(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BatchHandle& bh);
  // The batch's transaction state; ReadOnlyBatch for a snapshot batch.
  base::Result<std::shared_ptr<transactionState>> batchTransaction(const y42::context::Ptr& ctx,
                                                                   const y42::rpc::ServerCall& call,
                                                                   const tsapi::BatchHandle& bh);
  // fn in the batch bh names, or without a handle in a new snapshot that
  // is released afterwards; fn's error.
  base::Error runWithExistingBatchOrNewSnapshot(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BatchHandle& bh,
      const std::function<base::Error(store::SnapshotOrTransaction&)>& fn);
  // fn in the read-write batch bh names (neither committed nor retried
  // here), or without a handle runInTransaction.
  base::Error runInExistingBatchOrNewTransaction(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BatchHandle& bh,
      const std::function<base::Error(transactionState&)>& fn);
  // fn in a new transaction, committed; attempted again, up to 100 times in
  // all, only while the commit meets a concurrent transaction, as
  // store::RunInTransaction retries (store/turn.h). A failing fn aborts and
  // is returned at once; so is the error of ctx when it ends while the
  // retries wait. Its transactionState records no permission changes: no
  // batch Commit validates them.
  base::Error runInTransaction(const y42::context::Ptr& ctx,
                               const std::function<base::Error(transactionState&)>& fn);
  base::Error runInTransactionWithOpts(const y42::context::Ptr& ctx,
                                       const store::TransactionOptions& opts,
                                       const std::function<base::Error(transactionState&)>& fn);

  // A use of the database (see Lifetime): NoExist with the id when absent
  // or destroyed.
  base::Result<dbUse> acquire(const y42::context::Ptr& ctx) EXCLUDES(mu_);
  bool exists() const { return exists_; }
  // True once destroyed (or once its creation failed).
  bool destroyed() const EXCLUDES(mu_);
  // Fires when the database is marked destroyed: a long-running use (a
  // watch) waits on it so that it ends and lets the store go.
  const base::SignalPtr& destroyedSignal() const { return destroyedSig_; }
  service* svc() const { return s_; }
  // The store of an open database (null when absent), whatever its state.
  const std::shared_ptr<store::watchable::Store>& st() const { return st_; }
  // What the latest commits left in the collections' permission records
  // (null while absent).
  const std::shared_ptr<permsVersions>& permsCache() const { return permsVersions_; }

  // The key of the database record.
  static std::string stKey() { return "d"; }

  // Marks the database destroyed and aborts its open batches; finalize (the
  // store's close and removal) runs now when no use is running, else when
  // the last one ends. Only the first call acts.
  void markDestroyed(std::function<void()> finalize) EXCLUDES(mu_);
  // Test hook: open batches, of both kinds.
  size_t openBatches() const EXCLUDES(mu_);

 private:
  friend class dbUse;
  struct snEntry {
    std::shared_ptr<store::Snapshot> sn;
    std::string owner;
  };
  struct txEntry {
    std::shared_ptr<transactionState> ts;
    std::string owner;
  };

  base::Error noExist(const y42::context::Ptr& ctx) const;
  // NoAccess unless call holds some right in the database (see Batches).
  base::Error checkHoldsAnyRight(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call);
  // The batch a Commit or Abort names, with a use of the database in *use:
  // NoExist, NotBoundToBatch for an empty handle, or the lookup's error.
  base::Result<batchLookup> endingBatch(const y42::context::Ptr& ctx,
                                        const y42::rpc::ServerCall& call,
                                        const tsapi::BatchHandle& bh, dbUse* use);
  // Removes the batch found by a lookup from its table.
  void forgetBatch(const batchLookup& b) EXCLUDES(mu_);
  void release() EXCLUDES(mu_);

  const tsapi::Id id_;
  service* const s_;
  const bool exists_;
  // The clock that stamps st_'s commits; declared first, so it outlives st_.
  const std::shared_ptr<yclock::YClock> clock_;
  const std::shared_ptr<store::watchable::Store> st_;   // null while absent
  const std::shared_ptr<permsVersions> permsVersions_;  // told of st_'s commits

  mutable base::Mutex mu_;
  std::map<uint64_t, snEntry> sns_ GUARDED_BY(mu_);
  std::map<uint64_t, txEntry> txs_ GUARDED_BY(mu_);
  bool destroyed_ GUARDED_BY(mu_) = false;
  int64_t uses_ GUARDED_BY(mu_) = 0;
  std::function<void()> finalize_ GUARDED_BY(mu_);  // pending until uses_ is 0
  // Closed when destroyed_ is set.
  const base::SignalPtr destroyedSig_ = base::NewSignal();

  base::Mutex crMu_;
  std::shared_ptr<interfaces::CrStream> crStream_ GUARDED_BY(crMu_);
};

// Opens the store of database id at opts.RootDir/opts.Engine and wraps it
// as a watchable store managing "c" and "r", stamped by the service's clock.
base::Result<std::shared_ptr<database>> openDatabase(const y42::context::Ptr& ctx, service* s,
                                                     const tsapi::Id& id,
                                                     const DatabaseOptions& opts,
                                                     const store::util::OpenOptions& openOpts);
// Creates database id: a new store (which must not exist), its database
// record {id, 0, opts.Perms, metadata} and the sync engine's store watcher.
// opts.Perms absent: Internal "perms must be specified". On a failure after
// the store exists, the store stays open for the caller to clean up: the
// object comes back with the error.
std::tuple<std::shared_ptr<database>, base::Error> newDatabase(
    const y42::context::Ptr& ctx, service* s, const tsapi::Id& id,
    const std::optional<tsapi::SchemaMetadata>& metadata, const DatabaseOptions& opts);

// The public key (its DER form) that identifies call's caller: its remote
// blessings'; empty without a security view or blessings.
std::string callerKey(const y42::rpc::ServerCall& call);

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_DATABASE_H_
