// The sync engine as the database service starts, reaches and stops it:
// the device identity, the sync state of every database, the version graph
// and batches, one store watcher per database, the responder of GetDeltas,
// and the syncer loop (which idles until peers can be picked).
//
//   auto s = ysync::New(ctx, svc, "leveldb", rootDir, clock, /*publishInNh=*/true);
//   auto sdb = ysync::NewSyncDatabase(db);
//   sdb->StartStoreWatcher(ctx);
//   ...
//   ysync::Close(*s);                      // joins every thread
//
// Lock order: nameLock before the member view's lock; syncStateLock before
// sgPublishQueueLock and the member view's lock; the other locks (rngLock,
// batchesLock, watchPrefixesLock, tasksMu, the blob transfers' lock, the
// unapplied-objects log's lock) are leaves.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/go.h"
#include "base/log_limit.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "x/ref/services/tidestore/ysync/blob.h"
#include "x/ref/services/tidestore/ysync/member_view.h"
#include "x/ref/services/tidestore/ysync/neighbourhood.h"
#include "x/ref/services/tidestore/ysync/op_log.h"
#include "x/ref/services/tidestore/ysync/peer_manager.h"
#include "x/ref/services/tidestore/ysync/sync_state.h"
#include "y42/context/context.h"
#include "y42/rpc/model.h"
#include "y42/security/call.h"
#include "y42/services/tidestore/database.h"

namespace x::ref::services::tidestore::store {
class Transaction;
}  // namespace x::ref::services::tidestore::store

namespace y42::discovery {
class T;
}  // namespace y42::discovery

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

struct graftMap;

// The sync engine: also the service's peer-to-peer server methods.
class syncService final : public server::interfaces::SyncServerMethods {
 public:
  syncService(const y42::context::Ptr& ctx, server::interfaces::Service* sv,
              std::shared_ptr<yclock::YClock> clock, bool publishInNh);
  ~syncService() override;

  server::interfaces::Service* Service() const { return sv_; }
  bool PublishInNh() const { return publishInNh_; }
  // Null once closed.
  localblobstore::BlobStore* BlobStore() EXCLUDES(mu_);

  // Identity, set by New: the device id and its "%x" text.
  uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const y42::context::Ptr& ctx() const { return ctx_; }
  const std::shared_ptr<yclock::YClock>& clock() const { return clock_; }
  bool isClosed() const { return closed_->Closed(); }
  const base::SignalPtr& closed() const { return closed_; }

  // A full 64-bit random number; a random integer in [0, n), n > 0.
  uint64_t rand64() EXCLUDES(rngLock_);
  int randIntn(int n) EXCLUDES(rngLock_);

  // Databases: fn(id, store) for each, until it answers true.
  void forEachDatabaseStore(
      const y42::context::Ptr& ctx,
      const std::function<bool(const tsapi::Id&, const std::shared_ptr<store::watchable::Store>&)>&
          fn);
  base::Result<std::shared_ptr<store::watchable::Store>> getDbStore(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall* call, const tsapi::Id& dbId);

  // --- Members (member_view.h): built at start-up, rebuilt by getMembers
  // once expired.
  memberView& allMembers() { return allMembers_; }
  // Every syncgroup of every database, each database read through a
  // snapshot of its own.
  syncgroupVisitor allSyncgroups(const y42::context::Ptr& ctx);
  std::map<std::string, uint32_t> getMembers(const y42::context::Ptr& ctx);
  std::optional<memberInfo> copyMemberInfo(const y42::context::Ptr& ctx, const std::string& member);
  // Keeps in sp only what a requester with these blessing names may learn
  // of this store's syncgroups and their members.
  void filterSignpost(const y42::context::Ptr& ctx, const std::vector<std::string>& names,
                      server::interfaces::Signpost* sp);

  // --- Names and neighbourhood advertisements (advertise.cc).
  base::Mutex& nameLock() RETURN_CAPABILITY(nameLock_) { return nameLock_; }
  // Starts this store's advertisement once.
  base::Error advertiseTidestoreInNeighborhood() REQUIRES(nameLock_);
  // Starts the syncgroup's advertisement while this store administers it,
  // stops it otherwise.
  base::Error advertiseSyncgroupInNeighborhood(const server::interfaces::Syncgroup& sg)
      REQUIRES(nameLock_);
  // The neighbourhood handle; New takes the runtime's. Null: no neighbourhood.
  // The neighbourhood scan starts with the first handle set.
  void setDiscovery(std::shared_ptr<y42::discovery::T> d) EXCLUDES(nameLock_);

  // --- The neighbourhood as the scan shows it (neighbourhood.h).
  // The members nearby, with their advertisements; none before the first
  // scan update.
  std::map<std::string, y42::discovery::Advertisement> filterDiscoveryPeers(
      const std::map<std::string, uint32_t>& members) {
    return nh_.filterDiscoveryPeers(members);
  }
  // The advertisements of the syncgroup's admins nearby.
  std::vector<y42::discovery::Advertisement> filterSyncgroupAdmins(const tsapi::Id& dbId,
                                                                   const tsapi::Id& sgId) {
    return nh_.filterSyncgroupAdmins(dbId, sgId);
  }
  neighbourhood& nh() { return nh_; }

  // --- Sync state (sync_state.cc). An empty sgoid names the data log.
  base::Error initSync(const y42::context::Ptr& ctx) EXCLUDES(syncStateLock_);
  // The next generation and position of one log, from its stored records.
  base::Result<std::pair<uint64_t, uint64_t>> computeCurGenAndPos(
      const y42::context::Ptr& ctx, store::StoreReader& st, std::string_view prefix,
      const server::interfaces::GenVector& gv);
  // Reserves count generations and positions; returns the first of each.
  std::pair<uint64_t, uint64_t> reserveGenAndPosInDbLog(const y42::context::Ptr& ctx,
                                                        const tsapi::Id& dbId,
                                                        std::string_view sgoid, uint64_t count)
      EXCLUDES(syncStateLock_);
  uint64_t reservePosInDbLog(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                             std::string_view sgoid, uint64_t count) EXCLUDES(syncStateLock_);
  // A hold for the data log generations that one transaction reserves, and
  // such a reservation: count generations and positions, the first of each.
  genHold holdDataGens(const tsapi::Id& dbId);
  std::pair<uint64_t, uint64_t> reserveHeldGenAndPos(genHold& hold, uint64_t count)
      EXCLUDES(syncStateLock_);
  // Cuts a generation of the data log (no gids) or of each syncgroup log;
  // the data log's cut stays below its held generations.
  base::Error checkptLocalGen(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                              const sgSet& gids) EXCLUDES(syncStateLock_);
  void initSyncStateInMem(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                          std::string_view sgoid) EXCLUDES(syncStateLock_);
  base::Result<dbSyncStateInMem> copyDbSyncStateInMem(const y42::context::Ptr& ctx,
                                                      const tsapi::Id& dbId)
      EXCLUDES(syncStateLock_);
  // The knowledge to send: per prefix (no gids) or syncgroup object id, with
  // this device at its cut generation; and that generation (0 for gids).
  base::Result<std::pair<server::interfaces::Knowledge, uint64_t>> copyDbGenInfo(
      const y42::context::Ptr& ctx, const tsapi::Id& dbId, const sgSet& gids)
      EXCLUDES(syncStateLock_);
  // Installs the knowledge an exchange merged. With settle, the hold of
  // that exchange's committed transaction, also releases it and cuts a
  // generation of the data log (unless paused), in the same step: a
  // responder tells of the records the exchange brought only together with
  // the links that resolved them, else its peer would find them unjoined.
  base::Error putDbGenInfoRemote(const y42::context::Ptr& ctx, const tsapi::Id& dbId, bool sg,
                                 const server::interfaces::Knowledge& gv, genHold* settle = nullptr)
      EXCLUDES(syncStateLock_);
  bool isDbSyncable(const y42::context::Ptr& ctx, const tsapi::Id& dbId) EXCLUDES(syncStateLock_);
  void updateInMemoryPauseSt(const y42::context::Ptr& ctx, const tsapi::Id& dbId, bool paused)
      EXCLUDES(syncStateLock_);
  base::Error updateDbPauseSt(const y42::context::Ptr& ctx, store::Transaction& tx,
                              const tsapi::Id& dbId, bool paused);
  // Queues the syncgroup for publishing; one entry per syncgroup (a second
  // call refreshes it).
  void enqueuePublishSyncgroup(const tsapi::Id& sgId, const tsapi::Id& dbId, bool attempted)
      EXCLUDES(sgPublishQueueLock_);
  std::list<sgPublishInfo> publishQueue() EXCLUDES(sgPublishQueueLock_);
  // One look at the publish queue (the publish worker's, every second):
  // publishes each entry that is due, its retries backing off, and drops
  // each whose syncgroup no longer waits for a publish.
  void retryPublishes(const y42::context::Ptr& ctx, base::Time now) EXCLUDES(sgPublishQueueLock_);

  // --- Version graph changes and batches (dag.cc).
  base::Error addNode(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                      std::string_view version, std::string_view logrec, bool deleted,
                      const std::vector<std::string>& parents, uint64_t btid, graftMap* graft);
  base::Error addParent(const y42::context::Ptr& ctx, store::Transaction& tx, std::string_view oid,
                        std::string_view version, std::string_view parent, uint64_t btid,
                        graftMap* graft);
  // Opens a batch: 0 asks for a fresh id; another id reopens its stored
  // record (or an empty one).
  uint64_t startBatch(const y42::context::Ptr& ctx, store::StoreReader& st, uint64_t btid)
      EXCLUDES(batchesLock_);
  base::Error addNodeToBatch(const y42::context::Ptr& ctx, uint64_t btid, std::string_view oid,
                             std::string_view version) EXCLUDES(batchesLock_);
  base::Error addLinkToBatch(const y42::context::Ptr& ctx, uint64_t btid, std::string_view oid,
                             std::string_view version) EXCLUDES(batchesLock_);
  base::Error endBatch(const y42::context::Ptr& ctx, store::Transaction& tx, uint64_t btid,
                       uint64_t count) EXCLUDES(batchesLock_);
  // Forgets an open batch whose transaction did not commit.
  void dropBatch(uint64_t btid) EXCLUDES(batchesLock_);
  size_t openBatches() EXCLUDES(batchesLock_);

  // --- Watched prefixes (watcher.cc).
  void addWatchPrefix(const tsapi::Id& dbId, const std::string& prefix,
                      const server::interfaces::GroupId& gid) EXCLUDES(watchPrefixesLock_);
  void rmWatchPrefix(const tsapi::Id& dbId, const std::string& prefix,
                     const server::interfaces::GroupId& gid) EXCLUDES(watchPrefixesLock_);
  sgPrefixes watchedPrefixes(const tsapi::Id& dbId) EXCLUDES(watchPrefixesLock_);
  // Whether the object id (its key after the first part) lies under a
  // watched prefix of the database.
  bool syncable(const tsapi::Id& dbId, std::string_view oid) EXCLUDES(watchPrefixesLock_);
  // Starts the database's store watcher under the engine's context; does
  // nothing once closed.
  void startStoreWatcher(const tsapi::Id& dbId, std::shared_ptr<store::watchable::Store> st)
      EXCLUDES(tasksMu_);

  // The peer manager's choice of the next peer: a healthy one, with its
  // pinned connection; Internal "no usable peer" when there is none.
  base::Result<connInfo> pickPeer(const y42::context::Ptr& ctx);
  // The peer manager; set by New.
  const std::shared_ptr<peerManager>& pm() const { return pm_; }
  // One pass of the syncer (syncerPass, initiator.h): the clock exchange
  // with the picked peer, then its deltas; the peer manager hears how it
  // went.
  void syncerWork(const y42::context::Ptr& ctx);

  // The fetches from peers running here and the offers made to peers.
  blobTransfers& blobs() { return blobs_; }

  // The reports of received objects that an exchange left unapplied (apply.cc).
  base::LogLimit& unappliedLog() { return unappliedLog_; }
  // Of the lines logged about requests of peers that were refused.
  base::LogLimit& peerLogs() { return peerLogs_; }

  // The peer-to-peer methods. GetDeltas is the responder (responder.cc);
  // the blob methods are in blob.cc, where FetchBlobRecipe, FetchChunks and
  // RequestTakeBlob answer NotImplemented.
  base::Result<server::interfaces::TimeResp> GetTime(const y42::context::Ptr& ctx,
                                                     const y42::rpc::ServerCall& call,
                                                     const server::interfaces::TimeReq& req,
                                                     const std::string& initiator) override;
  base::Result<server::interfaces::DeltaFinalResp> GetDeltas(
      const y42::context::Ptr& ctx, server::interfaces::SyncGetDeltasServerCall& call,
      const server::interfaces::DeltaReq& req, const std::string& initiator) override;
  base::Result<std::string> PublishSyncgroup(const y42::context::Ptr& ctx,
                                             const y42::rpc::ServerCall& call,
                                             const std::string& publisher,
                                             const server::interfaces::Syncgroup& sg,
                                             const std::string& version,
                                             const server::interfaces::GenVector& genvec) override;
  base::Result<
      std::tuple<server::interfaces::Syncgroup, std::string, server::interfaces::GenVector>>
  JoinSyncgroupAtAdmin(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                       const tsapi::Id& dbId, const tsapi::Id& sgId, const std::string& joinerName,
                       const tsapi::SyncgroupMemberInfo& myInfo) override;
  base::Result<std::tuple<int64_t, server::interfaces::Signpost>> HaveBlob(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
      const tsapi::BlobRef& br) override;
  base::Result<server::interfaces::BlobSharesBySyncgroup> FetchBlob(
      const y42::context::Ptr& ctx, server::interfaces::SyncFetchBlobServerCall& call,
      const tsapi::BlobRef& br, const server::interfaces::SgPriorities& mySgPriorities) override;
  base::Result<server::interfaces::BlobSharesBySyncgroup> FetchBlobRecipe(
      const y42::context::Ptr& ctx, server::interfaces::SyncFetchBlobRecipeServerCall& call,
      const tsapi::BlobRef& br, const std::string& callerName,
      const server::interfaces::SgPriorities& mySgPriorities) override;
  base::Error FetchChunks(const y42::context::Ptr& ctx,
                          server::interfaces::SyncFetchChunksServerCall& call) override;
  base::Error RequestTakeBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                              const tsapi::BlobRef& br, const std::string& callerName,
                              const server::interfaces::BlobSharesBySyncgroup& shares) override;
  base::Result<std::tuple<std::string, bool>> AcceptedBlobOwnership(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::BlobRef& br,
      const std::string& callerName,
      const server::interfaces::BlobSharesBySyncgroup& shares) override;

 private:
  friend void Close(syncService& s);
  friend base::Error AddNames(const y42::context::Ptr& ctx, syncService& s,
                              y42::rpc::Server* server);
  friend base::Result<std::shared_ptr<syncService>> New(const y42::context::Ptr& ctx,
                                                        server::interfaces::Service* sv,
                                                        const std::string& blobStEngine,
                                                        const std::string& blobRootDir,
                                                        std::shared_ptr<yclock::YClock> clock,
                                                        bool publishInNh);

  void syncer();
  void managePeers();
  void discoverNeighborhood();
  void publishWorker();
  void notePublishAttempt(const tsapi::Id& sgId, const tsapi::Id& dbId, base::Time at)
      EXCLUDES(sgPublishQueueLock_);
  void dropPublish(const tsapi::Id& sgId, const tsapi::Id& dbId) EXCLUDES(sgPublishQueueLock_);
  void watchStore(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                  const std::shared_ptr<store::watchable::Store>& st);
  // Starts a named thread counted in tasks_; false once closed.
  bool goTask(std::string name, std::function<void()> fn) EXCLUDES(tasksMu_);
  dbSyncStateInMem& getOrCreateSyncStateInternal(const tsapi::Id& dbId) REQUIRES(syncStateLock_);
  std::pair<uint64_t, uint64_t> reserveGenAndPosInternal(const tsapi::Id& dbId,
                                                         std::string_view sgoid, uint64_t genCount,
                                                         uint64_t posCount)
      REQUIRES(syncStateLock_);
  friend class genHold;
  void releaseHeldInternal(genHold& hold) REQUIRES(syncStateLock_);

  // Constant after New.
  server::interfaces::Service* const sv_;
  const y42::context::Ptr ctx_;
  const std::shared_ptr<yclock::YClock> clock_;
  const bool publishInNh_;
  const base::SignalPtr closed_;
  uint64_t id_ = 0;
  std::string name_;

  memberView allMembers_;

  // Publishing names and advertising; held across each whole operation.
  base::Mutex nameLock_;
  std::shared_ptr<y42::discovery::T> discovery_ GUARDED_BY(nameLock_);  // null: no neighbourhood
  y42::rpc::Server* svr_ GUARDED_BY(nameLock_) = nullptr;               // set by AddNames
  // Closed once a handle is set: the neighbourhood scan may start.
  const base::SignalPtr discoverySet_ = base::NewSignal();
  neighbourhood nh_;
  std::function<void()> cancelAdvTidestore_ GUARDED_BY(nameLock_);
  std::map<tsapi::Id, std::function<void()>, idLess> cancelAdvSyncgroups_ GUARDED_BY(nameLock_);
  std::shared_ptr<peerManager> pm_;

  base::Mutex mu_;
  std::unique_ptr<localblobstore::BlobStore> bst_ GUARDED_BY(mu_);
  blobTransfers blobs_;
  base::LogLimit peerLogs_;

  base::Mutex rngLock_;
  std::mt19937_64 rng_ GUARDED_BY(rngLock_);

  base::LogLimit unappliedLog_;

  base::Mutex syncStateLock_;
  std::map<tsapi::Id, dbSyncStateInMem, idLess> syncState_ GUARDED_BY(syncStateLock_);
  base::CondVar heldReleased_;  // on syncStateLock_: a genHold was released

  base::Mutex sgPublishQueueLock_;
  std::list<sgPublishInfo> sgPublishQueue_ GUARDED_BY(sgPublishQueueLock_);

  base::Mutex batchesLock_;
  std::map<uint64_t, BatchInfo> batches_ GUARDED_BY(batchesLock_);

  base::Mutex watchPrefixesLock_;
  std::map<tsapi::Id, sgPrefixes, idLess> watchPrefixes_ GUARDED_BY(watchPrefixesLock_);

  // Every thread of the engine; Close joins them all.
  base::Mutex tasksMu_;
  bool tasksClosed_ GUARDED_BY(tasksMu_) = false;
  std::vector<base::Task> tasks_ GUARDED_BY(tasksMu_);
};

// Creates and starts the engine: reads or creates the device id in the
// top-level store, rebuilds the sync state, opens the blob store at
// rootDir/blobs and starts the peer manager, the syncer and the
// neighbourhood scan. Any failure fails New with nothing left running.
base::Result<std::shared_ptr<syncService>> New(
    const y42::context::Ptr& ctx, server::interfaces::Service* sv, const std::string& blobStEngine,
    const std::string& blobRootDir, std::shared_ptr<yclock::YClock> clock, bool publishInNh);
// Stops the engine: joins every thread, then closes the blob store. Later
// calls do nothing.
void Close(syncService& s);
// Records the server and makes the engine reachable on it: its sync name
// under the mount tables of its syncgroups, and its advertisements.
base::Error AddNames(const y42::context::Ptr& ctx, syncService& s, y42::rpc::Server* server);

// The per-database facade of the engine.
class syncDatabase {
 public:
  syncDatabase(std::shared_ptr<server::interfaces::Database> db,
               std::shared_ptr<server::interfaces::SyncServerMethods> sync);

  // Starts the database's store watcher; returns at once.
  void StartStoreWatcher(const y42::context::Ptr& ctx);

  // The forwarded blob and syncgroup operations.
  base::Result<tsapi::BlobRef> CreateBlob(const y42::context::Ptr& ctx,
                                          const y42::rpc::ServerCall& call);
  base::Error PutBlob(const y42::context::Ptr& ctx, tsapi::BlobManagerPutBlobServerCall& call,
                      const tsapi::BlobRef& br);
  base::Error CommitBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                         const tsapi::BlobRef& br);
  base::Result<int64_t> GetBlobSize(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                                    const tsapi::BlobRef& br);
  base::Error DeleteBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                         const tsapi::BlobRef& br);
  base::Error GetBlob(const y42::context::Ptr& ctx, tsapi::BlobManagerGetBlobServerCall& call,
                      const tsapi::BlobRef& br, int64_t offset);
  base::Error FetchBlob(const y42::context::Ptr& ctx, tsapi::BlobManagerFetchBlobServerCall& call,
                        const tsapi::BlobRef& br, uint64_t priority);
  base::Error PinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                      const tsapi::BlobRef& br);
  base::Error UnpinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                        const tsapi::BlobRef& br);
  base::Error KeepBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                       const tsapi::BlobRef& br, uint64_t rank);
  base::Result<tsapi::Ids> ListSyncgroups(const y42::context::Ptr& ctx,
                                          const y42::rpc::ServerCall& call);
  base::Error CreateSyncgroup(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                              const tsapi::Id& sgId, const tsapi::SyncgroupSpec& spec,
                              const tsapi::SyncgroupMemberInfo& myInfo);
  base::Result<tsapi::SyncgroupSpec> JoinSyncgroup(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
      const std::string& remoteTidestoreName,
      const std::vector<std::string>& expectedTidestoreBlessings, const tsapi::Id& sgId,
      const tsapi::SyncgroupMemberInfo& myInfo);
  base::Result<std::tuple<tsapi::SyncgroupSpec, std::string>> GetSyncgroupSpec(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::Id& sgId);
  base::Error SetSyncgroupSpec(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                               const tsapi::Id& sgId, const tsapi::SyncgroupSpec& spec,
                               const std::string& version);
  base::Result<tsapi::SyncgroupMembers> GetSyncgroupMembers(const y42::context::Ptr& ctx,
                                                            const y42::rpc::ServerCall& call,
                                                            const tsapi::Id& sgId);

 private:
  const std::shared_ptr<server::interfaces::Database> db_;
  const std::shared_ptr<server::interfaces::SyncServerMethods> sync_;
};

// The facade over db and its service's engine.
std::shared_ptr<syncDatabase> NewSyncDatabase(std::shared_ptr<server::interfaces::Database> db);

// Admits a peer only when it presents every expected blessing name (an
// empty list admits every peer); otherwise Internal "server blessings
// changed".
class namesAuthorizer final : public y42::security::Authorizer {
 public:
  explicit namesAuthorizer(std::vector<std::string> expNames) : expNames_(std::move(expNames)) {}
  base::Error Authorize(const y42::context::Ptr& ctx,
                        const y42::security::Call& call) const override;

 private:
  const std::vector<std::string> expNames_;
};

// "%x" of a device id.
std::string tidestoreIdToName(uint64_t id);
// Unix nanoseconds as a time; a negative stamp gives that instant.
base::Time unixNanoToTime(int64_t timestamp);

// Starts the modules the engine uses. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_
