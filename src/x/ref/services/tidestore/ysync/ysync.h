// The sync engine as the database service starts, reaches and stops it.
//
// This is a stand-in until the replication engine lands: it opens the local
// blob store (under the root directory's "blobs") and keeps it for its life,
// but replicates nothing. It has no threads, its store watchers watch
// nothing, AddNames publishes nothing, and every blob and syncgroup
// operation and every peer-to-peer method answers as an absent engine would:
// NotImplemented, or an empty result where one is expected (ListSyncgroups). Its interface is the
// one the real engine keeps, so the service does not change when it lands.
//
//   auto s = ysync::New(ctx, svc, "leveldb", rootDir, clock, /*publishInNh=*/true);
//   auto sdb = ysync::NewSyncDatabase(db);
//   sdb->StartStoreWatcher(ctx);
//   ...
//   ysync::Close(*s);
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/server/interfaces/interfaces.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/yclock/yclock.h"
#include "y42/context/context.h"
#include "y42/rpc/model.h"
#include "y42/services/tidestore/database.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

// The sync engine: also the service's peer-to-peer server methods.
class syncService final : public server::interfaces::SyncServerMethods {
 public:
  syncService(server::interfaces::Service* sv, std::shared_ptr<yclock::YClock> clock,
              std::unique_ptr<localblobstore::BlobStore> bst, bool publishInNh);
  ~syncService() override;

  server::interfaces::Service* Service() const { return sv_; }
  bool PublishInNh() const { return publishInNh_; }
  // Null once closed.
  localblobstore::BlobStore* BlobStore() EXCLUDES(mu_);

  // The peer-to-peer methods: none is built yet, so each answers
  // NotImplemented, as FetchBlobRecipe, FetchChunks and RequestTakeBlob
  // always will.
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

  server::interfaces::Service* const sv_;
  const std::shared_ptr<yclock::YClock> clock_;
  const bool publishInNh_;
  base::Mutex mu_;
  std::unique_ptr<localblobstore::BlobStore> bst_ GUARDED_BY(mu_);
};

// Creates the engine for the service: opens the blob store with the engine
// name at rootDir/blobs (its failure fails New).
base::Result<std::shared_ptr<syncService>> New(
    const y42::context::Ptr& ctx, server::interfaces::Service* sv, const std::string& blobStEngine,
    const std::string& blobRootDir, std::shared_ptr<yclock::YClock> clock, bool publishInNh);
// Stops the engine and closes its blob store. Later calls do nothing.
void Close(syncService& s);
// Makes the engine reachable under the server's names: nothing to publish yet.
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

// Starts the modules the engine uses. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_YSYNC_H_
