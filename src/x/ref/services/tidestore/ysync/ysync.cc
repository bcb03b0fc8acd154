#include "x/ref/services/tidestore/ysync/ysync.h"

#include <mutex>
#include <utility>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {

namespace yerror = ::y42::yerror;
namespace ifc = server::interfaces;

syncService::syncService(server::interfaces::Service* sv, std::shared_ptr<yclock::YClock> clock,
                         std::unique_ptr<localblobstore::BlobStore> bst, bool publishInNh)
    : sv_(sv), clock_(std::move(clock)), publishInNh_(publishInNh), bst_(std::move(bst)) {}

syncService::~syncService() { Close(*this); }

localblobstore::BlobStore* syncService::BlobStore() {
  base::MutexLock l(mu_);
  return bst_.get();
}

base::Result<ifc::TimeResp> syncService::GetTime(const y42::context::Ptr& ctx,
                                                 const y42::rpc::ServerCall&, const ifc::TimeReq&,
                                                 const std::string&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<ifc::DeltaFinalResp> syncService::GetDeltas(const y42::context::Ptr& ctx,
                                                         ifc::SyncGetDeltasServerCall&,
                                                         const ifc::DeltaReq&, const std::string&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<std::string> syncService::PublishSyncgroup(const y42::context::Ptr& ctx,
                                                        const y42::rpc::ServerCall&,
                                                        const std::string&, const ifc::Syncgroup&,
                                                        const std::string&, const ifc::GenVector&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<std::tuple<ifc::Syncgroup, std::string, ifc::GenVector>>
syncService::JoinSyncgroupAtAdmin(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                  const tsapi::Id&, const tsapi::Id&, const std::string&,
                                  const tsapi::SyncgroupMemberInfo&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<std::tuple<int64_t, ifc::Signpost>> syncService::HaveBlob(const y42::context::Ptr& ctx,
                                                                       const y42::rpc::ServerCall&,
                                                                       const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<ifc::BlobSharesBySyncgroup> syncService::FetchBlob(const y42::context::Ptr& ctx,
                                                                ifc::SyncFetchBlobServerCall&,
                                                                const tsapi::BlobRef&,
                                                                const ifc::SgPriorities&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<ifc::BlobSharesBySyncgroup> syncService::FetchBlobRecipe(
    const y42::context::Ptr& ctx, ifc::SyncFetchBlobRecipeServerCall&, const tsapi::BlobRef&,
    const std::string&, const ifc::SgPriorities&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncService::FetchChunks(const y42::context::Ptr& ctx,
                                     ifc::SyncFetchChunksServerCall&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncService::RequestTakeBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                         const tsapi::BlobRef&, const std::string&,
                                         const ifc::BlobSharesBySyncgroup&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<std::tuple<std::string, bool>> syncService::AcceptedBlobOwnership(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall&, const tsapi::BlobRef&,
    const std::string&, const ifc::BlobSharesBySyncgroup&) {
  return yerror::NewErrNotImplemented(ctx);
}

base::Result<std::shared_ptr<syncService>> New(
    const y42::context::Ptr& ctx, server::interfaces::Service* sv, const std::string& blobStEngine,
    const std::string& blobRootDir, std::shared_ptr<yclock::YClock> clock, bool publishInNh) {
  auto bst = localblobstore::fs_cablobstore::Create(ctx, blobStEngine, blobRootDir + "/blobs");
  if (!bst.ok()) return bst.error();
  return std::make_shared<syncService>(sv, std::move(clock), std::move(*bst), publishInNh);
}

void Close(syncService& s) {
  std::unique_ptr<localblobstore::BlobStore> bst;
  {
    base::MutexLock l(s.mu_);
    bst = std::move(s.bst_);
  }
  if (bst) bst->Close().IgnoreError();
}

base::Error AddNames(const y42::context::Ptr&, syncService&, y42::rpc::Server*) {
  return base::Error();
}

syncDatabase::syncDatabase(std::shared_ptr<server::interfaces::Database> db,
                           std::shared_ptr<server::interfaces::SyncServerMethods> sync)
    : db_(std::move(db)), sync_(std::move(sync)) {}

std::shared_ptr<syncDatabase> NewSyncDatabase(std::shared_ptr<server::interfaces::Database> db) {
  std::shared_ptr<server::interfaces::SyncServerMethods> sync = db->Service()->Sync();
  return std::make_shared<syncDatabase>(std::move(db), std::move(sync));
}

void syncDatabase::StartStoreWatcher(const y42::context::Ptr&) {}

base::Result<tsapi::BlobRef> syncDatabase::CreateBlob(const y42::context::Ptr& ctx,
                                                      const y42::rpc::ServerCall&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::PutBlob(const y42::context::Ptr& ctx,
                                  tsapi::BlobManagerPutBlobServerCall&, const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::CommitBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                     const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<int64_t> syncDatabase::GetBlobSize(const y42::context::Ptr& ctx,
                                                const y42::rpc::ServerCall&,
                                                const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::DeleteBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                     const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::GetBlob(const y42::context::Ptr& ctx,
                                  tsapi::BlobManagerGetBlobServerCall&, const tsapi::BlobRef&,
                                  int64_t) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::FetchBlob(const y42::context::Ptr& ctx,
                                    tsapi::BlobManagerFetchBlobServerCall&, const tsapi::BlobRef&,
                                    uint64_t) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::PinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                  const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::UnpinBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                    const tsapi::BlobRef&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::KeepBlob(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                   const tsapi::BlobRef&, uint64_t) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<tsapi::Ids> syncDatabase::ListSyncgroups(const y42::context::Ptr&,
                                                      const y42::rpc::ServerCall&) {
  return tsapi::Ids{};  // an engine that has joined nothing
}
base::Error syncDatabase::CreateSyncgroup(const y42::context::Ptr& ctx, const y42::rpc::ServerCall&,
                                          const tsapi::Id&, const tsapi::SyncgroupSpec&,
                                          const tsapi::SyncgroupMemberInfo&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<tsapi::SyncgroupSpec> syncDatabase::JoinSyncgroup(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall&, const std::string&,
    const std::vector<std::string>&, const tsapi::Id&, const tsapi::SyncgroupMemberInfo&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<std::tuple<tsapi::SyncgroupSpec, std::string>> syncDatabase::GetSyncgroupSpec(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall&, const tsapi::Id&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Error syncDatabase::SetSyncgroupSpec(const y42::context::Ptr& ctx,
                                           const y42::rpc::ServerCall&, const tsapi::Id&,
                                           const tsapi::SyncgroupSpec&, const std::string&) {
  return yerror::NewErrNotImplemented(ctx);
}
base::Result<tsapi::SyncgroupMembers> syncDatabase::GetSyncgroupMembers(
    const y42::context::Ptr& ctx, const y42::rpc::ServerCall&, const tsapi::Id&) {
  return yerror::NewErrNotImplemented(ctx);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    localblobstore::fs_cablobstore::Init();
    server::interfaces::Init();
    yclock::Init();
  });
}

}  // namespace x::ref::services::tidestore::ysync
