// The database methods that are not built yet answer as a database whose
// engine lacks them: NoExist on an absent or destroyed database, else
// NotImplemented (an empty list for ListSyncgroups, as the sync engine has
// joined nothing).
//
// The permission, listing and sync-control methods are in database_perms.cc.
#include "x/ref/services/tidestore/server/database.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {

namespace yerror = ::y42::yerror;
using y42::context::Ptr;
using y42::rpc::ServerCall;

namespace {

// NoExist for an absent or destroyed database, else NotImplemented.
base::Error pending(database& d, const Ptr& ctx) {
  auto use = d.acquire(ctx);
  if (!use.ok()) return use.error();
  return yerror::NewErrNotImplemented(ctx);
}

}  // namespace

// --- Query.

base::Error database::Exec(const Ptr& ctx, tsapi::DatabaseExecServerCall&,
                           const tsapi::BatchHandle&, const std::string&, const tsapi::RawValues&) {
  return pending(*this, ctx);
}

// --- Syncgroups.

base::Result<tsapi::Ids> database::ListSyncgroups(const Ptr& ctx, const ServerCall&) {
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  return tsapi::Ids{};
}
base::Error database::CreateSyncgroup(const Ptr& ctx, const ServerCall&, const tsapi::Id&,
                                      const tsapi::SyncgroupSpec&,
                                      const tsapi::SyncgroupMemberInfo&) {
  return pending(*this, ctx);
}
base::Result<tsapi::SyncgroupSpec> database::JoinSyncgroup(const Ptr& ctx, const ServerCall&,
                                                           const std::string&,
                                                           const std::vector<std::string>&,
                                                           const tsapi::Id&,
                                                           const tsapi::SyncgroupMemberInfo&) {
  return pending(*this, ctx);
}
base::Error database::LeaveSyncgroup(const Ptr& ctx, const ServerCall&, const tsapi::Id&) {
  return pending(*this, ctx);
}
base::Error database::DestroySyncgroup(const Ptr& ctx, const ServerCall&, const tsapi::Id&) {
  return pending(*this, ctx);
}
base::Error database::EjectFromSyncgroup(const Ptr& ctx, const ServerCall&, const tsapi::Id&,
                                         const std::string&) {
  return pending(*this, ctx);
}
base::Result<std::tuple<tsapi::SyncgroupSpec, std::string>> database::GetSyncgroupSpec(
    const Ptr& ctx, const ServerCall&, const tsapi::Id&) {
  return pending(*this, ctx);
}
base::Error database::SetSyncgroupSpec(const Ptr& ctx, const ServerCall&, const tsapi::Id&,
                                       const tsapi::SyncgroupSpec&, const std::string&) {
  return pending(*this, ctx);
}
base::Result<tsapi::SyncgroupMembers> database::GetSyncgroupMembers(const Ptr& ctx,
                                                                    const ServerCall&,
                                                                    const tsapi::Id&) {
  return pending(*this, ctx);
}

// --- Blobs.

base::Result<tsapi::BlobRef> database::CreateBlob(const Ptr& ctx, const ServerCall&) {
  return pending(*this, ctx);
}
base::Error database::PutBlob(const Ptr& ctx, tsapi::BlobManagerPutBlobServerCall&,
                              const tsapi::BlobRef&) {
  return pending(*this, ctx);
}
base::Error database::CommitBlob(const Ptr& ctx, const ServerCall&, const tsapi::BlobRef&) {
  return pending(*this, ctx);
}
base::Result<int64_t> database::GetBlobSize(const Ptr& ctx, const ServerCall&,
                                            const tsapi::BlobRef&) {
  return pending(*this, ctx);
}
base::Error database::DeleteBlob(const Ptr& ctx, const ServerCall&, const tsapi::BlobRef&) {
  return pending(*this, ctx);
}
base::Error database::GetBlob(const Ptr& ctx, tsapi::BlobManagerGetBlobServerCall&,
                              const tsapi::BlobRef&, const int64_t&) {
  return pending(*this, ctx);
}
base::Error database::FetchBlob(const Ptr& ctx, tsapi::BlobManagerFetchBlobServerCall&,
                                const tsapi::BlobRef&, const uint64_t&) {
  return pending(*this, ctx);
}
base::Error database::PinBlob(const Ptr& ctx, const ServerCall&, const tsapi::BlobRef&) {
  return pending(*this, ctx);
}
base::Error database::UnpinBlob(const Ptr& ctx, const ServerCall&, const tsapi::BlobRef&) {
  return pending(*this, ctx);
}
base::Error database::KeepBlob(const Ptr& ctx, const ServerCall&, const tsapi::BlobRef&,
                               const uint64_t&) {
  return pending(*this, ctx);
}

// --- Schema metadata and conflict resolution.

base::Result<tsapi::SchemaMetadata> database::GetSchemaMetadata(const Ptr& ctx, const ServerCall&) {
  return pending(*this, ctx);
}
base::Error database::SetSchemaMetadata(const Ptr& ctx, const ServerCall&,
                                        const tsapi::SchemaMetadata&) {
  return pending(*this, ctx);
}
base::Error database::StartConflictResolver(
    const Ptr& ctx, tsapi::ConflictManagerStartConflictResolverServerCall&) {
  return pending(*this, ctx);
}
base::Result<tsapi::SchemaMetadata> database::GetSchemaMetadataInternal(const Ptr& ctx) {
  return pending(*this, ctx);
}

}  // namespace x::ref::services::tidestore::server
