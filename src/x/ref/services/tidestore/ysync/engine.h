// The sync engine's class, for the engine's own steps and the server that
// owns it: identity, the threads, the blob store and the parts. Everyone
// else starts, reaches and stops the engine through ysync.h.
//
// The engine holds its parts, each with its own lock and header. Lock
// order, one line per part:
//   advertiser (advertise.h)             before the member view's lock
//   member view (member_view.h)          leaf
//   sync state table (sync_state.h)      leaf
//   batch table (dag.h)                  before the engine's rngLock
//   watched prefixes (watcher.h)         leaf
//   publish queue (syncgroup_publish.h)  leaf
//   neighbourhood (neighbourhood.h)      leaf
//   peer manager (peer_manager.h)        before the engine's rngLock
//   blob transfers (blob.h)              leaf
// The engine's own locks (mu, rngLock, tasksMu) and its log limits' are
// leaves.
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_ENGINE_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_ENGINE_H_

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
#include "base/signal_fwd.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/context/context_fwd.h"
#include "y42/services/tidestore/database.h"

namespace base {
class LogLimit;
class Task;
}  // namespace base

namespace x::ref::services::tidestore::localblobstore {
class BlobStore;
}  // namespace x::ref::services::tidestore::localblobstore

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

// The parts (their headers name them) and what the engine hands out.
class batchTable;
class blobTransfers;
class memberView;
class neighbourhood;
class nhAdvertiser;
class peerManager;
class sgPublishQueue;
class syncStateTable;
class watchPrefixTable;
struct connInfo;
struct memberInfo;

// Counts one delta exchange, either side, in kExchangesStat (ysync.h) for
// its life; made before the exchange's state, so it ends after it.
class exchangeUnderWay {
 public:
  exchangeUnderWay();
  ~exchangeUnderWay();
  exchangeUnderWay(const exchangeUnderWay&) = delete;
  exchangeUnderWay& operator=(const exchangeUnderWay&) = delete;
};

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
  bool isClosed() const;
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
  memberView& allMembers() { return *allMembers_; }
  std::map<std::string, uint32_t> getMembers(const y42::context::Ptr& ctx);
  std::optional<memberInfo> copyMemberInfo(const y42::context::Ptr& ctx, const std::string& member);
  // Keeps in sp only what a requester with these blessing names may learn
  // of this store's syncgroups and their members.
  void filterSignpost(const y42::context::Ptr& ctx, const std::vector<std::string>& names,
                      server::interfaces::Signpost* sp);

  // --- Neighbourhood advertisements (advertise.h). Set by New.
  nhAdvertiser& advertiser() { return *advertiser_; }

  // --- The neighbourhood as the scan shows it (neighbourhood.h).
  neighbourhood& nh() { return *nh_; }

  // --- Sync state (sync_state.h): counters, knowledge and pause flags of
  // every database. Set by New.
  syncStateTable& syncState() { return *syncState_; }

  // --- The publishes to retry (syncgroup_publish.h).
  sgPublishQueue& publishQueue() { return *publishQueue_; }

  // --- The batches that transactions under way are building (dag.h).
  batchTable& batches() { return *batches_; }

  // --- The prefixes the store watchers take into the data log (watcher.h).
  watchPrefixTable& watchPrefixes() { return *watchPrefixes_; }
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
  blobTransfers& blobs() { return *blobs_; }

  // The reports of received objects that an exchange left unapplied (apply.cc).
  base::LogLimit& unappliedLog() { return *unappliedLog_; }
  // Held by each exchange for its whole length, and by the store
  // watchers' application of what exchanges left pending
  // (applyPendingRows, initiator.h), which only tries it: they run one at a
  // time, whichever thread starts one. Taken before any other lock of the
  // engine or its stores.
  base::Mutex& exchangeLock() RETURN_CAPABILITY(exchangeMu_) { return exchangeMu_; }
  // Of the lines logged about requests of peers that were refused.
  base::LogLimit& peerLogs() { return *peerLogs_; }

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
  void watchStore(const y42::context::Ptr& ctx, const tsapi::Id& dbId,
                  const std::shared_ptr<store::watchable::Store>& st);
  // Starts a named thread counted in tasks_; false once closed.
  bool goTask(std::string name, std::function<void()> fn) EXCLUDES(tasksMu_);
  // Rebuilds the parts' state from the stores: counters and knowledge,
  // watched prefixes, pending publishes, the member view.
  base::Error initSync(const y42::context::Ptr& ctx);

  // Constant after New.
  server::interfaces::Service* const sv_;
  const y42::context::Ptr ctx_;
  const std::shared_ptr<yclock::YClock> clock_;
  const bool publishInNh_;
  const base::SignalPtr closed_;
  uint64_t id_ = 0;
  std::string name_;

  struct rngState;
  base::Mutex rngLock_;
  const std::unique_ptr<rngState> rng_ PT_GUARDED_BY(rngLock_);

  // The parts, each with its own lock; set by the constructor or by New
  // before any thread starts.
  std::unique_ptr<nhAdvertiser> advertiser_;
  std::unique_ptr<syncStateTable> syncState_;
  std::shared_ptr<peerManager> pm_;
  const std::unique_ptr<memberView> allMembers_;
  const std::unique_ptr<neighbourhood> nh_;
  const std::unique_ptr<batchTable> batches_;
  const std::unique_ptr<watchPrefixTable> watchPrefixes_;
  const std::unique_ptr<sgPublishQueue> publishQueue_;
  const std::unique_ptr<blobTransfers> blobs_;

  base::Mutex mu_;
  std::unique_ptr<localblobstore::BlobStore> bst_ GUARDED_BY(mu_);
  base::Mutex exchangeMu_;

  const std::unique_ptr<base::LogLimit> peerLogs_;
  const std::unique_ptr<base::LogLimit> unappliedLog_;

  // Every thread of the engine; Close joins them all.
  base::Mutex tasksMu_;
  bool tasksClosed_ GUARDED_BY(tasksMu_) = false;
  std::vector<base::Task> tasks_ GUARDED_BY(tasksMu_);
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_ENGINE_H_
