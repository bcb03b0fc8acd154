// The per-database facade of the sync engine: what a database's RPC
// methods forward to it (its blobs and syncgroups), and its store watcher.
//
//   ysync::NewSyncDatabase(db, svc->syncEngine())->ListSyncgroups(ctx, call);
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_DATABASE_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_DATABASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/context/context_fwd.h"
#include "y42/services/tidestore/database.h"

namespace x::ref::services::tidestore::ysync {

namespace tsapi = ::y42::services::tidestore;

// The per-database facade of the engine.
class syncDatabase {
 public:
  // Both pointers are shared, so the database and the engine live at least as long as this object
  // holds them. sync may be null, see sync_.
  syncDatabase(std::shared_ptr<server::interfaces::Database> db, std::shared_ptr<syncService> sync);

  // Starts the database's store watcher; returns at once.
  void StartStoreWatcher(const y42::context::Ptr& ctx);

  // The forwarded blob and syncgroup operations.
  base::Result<tsapi::BlobRef> CreateBlob(const y42::context::Ptr& ctx,
                                          const y42::rpc::ServerCall& call);
  // Takes a call type of its own by non-const reference, as GetBlob and FetchBlob do with theirs;
  // the other forwarded operations take a const ServerCall.
  base::Error PutBlob(const y42::context::Ptr& ctx, tsapi::BlobManagerPutBlobServerCall& call,
                      const tsapi::BlobRef& br);
  // The reference is passed in again rather than returned: CreateBlob is the one method here that
  // hands one out.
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
  // PinBlob returns no handle, so the blob's reference is what tells this call which pin is meant.
  base::Error UnpinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                        const tsapi::BlobRef& br);
  base::Error KeepBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                       const tsapi::BlobRef& br, uint64_t rank);
  base::Result<tsapi::Ids> ListSyncgroups(const y42::context::Ptr& ctx,
                                          const y42::rpc::ServerCall& call);
  // The caller supplies the spec, so success has nothing to return; JoinSyncgroup takes no spec
  // and returns one instead.
  base::Error CreateSyncgroup(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                              const tsapi::Id& sgId, const tsapi::SyncgroupSpec& spec,
                              const tsapi::SyncgroupMemberInfo& myInfo);
  base::Result<tsapi::SyncgroupSpec> JoinSyncgroup(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
      const std::string& remoteTidestoreName,
      const std::vector<std::string>& expectedTidestoreBlessings, const tsapi::Id& sgId,
      const tsapi::SyncgroupMemberInfo& myInfo);
  // Both results come back in one tuple, so the spec and the string belong to the same successful
  // call.
  base::Result<std::tuple<tsapi::SyncgroupSpec, std::string>> GetSyncgroupSpec(
      const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call, const tsapi::Id& sgId);
  // Takes a whole spec, not a change to one, so a caller altering a single field starts from the
  // spec that GetSyncgroupSpec returned.
  base::Error SetSyncgroupSpec(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call,
                               const tsapi::Id& sgId, const tsapi::SyncgroupSpec& spec,
                               const std::string& version);
  base::Result<tsapi::SyncgroupMembers> GetSyncgroupMembers(const y42::context::Ptr& ctx,
                                                            const y42::rpc::ServerCall& call,
                                                            const tsapi::Id& sgId);

 private:
  // The pointer is const, not the database: it cannot be pointed elsewhere, and assigning one
  // facade to another does not compile.
  const std::shared_ptr<server::interfaces::Database> db_;
  // As the pointer is const, a facade made while it is null stays that way; reaching the engine
  // takes a new facade, made after the engine starts. Code that uses it must check for null first.
  const std::shared_ptr<syncService> sync_;  // null before the engine starts
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_SYNC_DATABASE_H_
