// The blob and syncgroup methods, handed unchanged to the sync engine's
// facade for the database (which authorizes them itself), and the schema
// metadata and conflict-resolution methods, answered here.
#include <utility>

#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/server/util/util.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {

namespace yerror = ::y42::yerror;
using y42::context::Ptr;
using y42::rpc::ServerCall;

namespace {

// fn on a new facade over d, while a use of d is held; NoExist for an
// absent or destroyed database.
template <typename Fn>
auto forward(database& d, const Ptr& ctx, Fn&& fn)
    -> decltype(fn(std::declval<ysync::syncDatabase&>())) {
  auto use = d.acquire(ctx);
  if (!use.ok()) return use.error();
  return fn(*ysync::NewSyncDatabase(d.shared_from_this(), d.svc()->syncEngine()));
}

}  // namespace

// --- Syncgroups.

base::Result<tsapi::Ids> database::ListSyncgroups(const Ptr& ctx, const ServerCall& call) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) { return s.ListSyncgroups(ctx, call); });
}
base::Error database::CreateSyncgroup(const Ptr& ctx, const ServerCall& call, const tsapi::Id& sgId,
                                      const tsapi::SyncgroupSpec& spec,
                                      const tsapi::SyncgroupMemberInfo& myInfo) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) {
    return s.CreateSyncgroup(ctx, call, sgId, spec, myInfo);
  });
}
base::Result<tsapi::SyncgroupSpec> database::JoinSyncgroup(
    const Ptr& ctx, const ServerCall& call, const std::string& remoteTidestoreName,
    const std::vector<std::string>& expectedTidestoreBlessings, const tsapi::Id& sgId,
    const tsapi::SyncgroupMemberInfo& myInfo) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) {
    return s.JoinSyncgroup(ctx, call, remoteTidestoreName, expectedTidestoreBlessings, sgId,
                           myInfo);
  });
}

// Leave, destroy and eject are not offered: NotImplemented on an existing
// database, whoever asks.
base::Error database::LeaveSyncgroup(const Ptr& ctx, const ServerCall&, const tsapi::Id&) {
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  return yerror::NewErrNotImplemented(ctx);
}
base::Error database::DestroySyncgroup(const Ptr& ctx, const ServerCall& call,
                                       const tsapi::Id& sgId) {
  return LeaveSyncgroup(ctx, call, sgId);
}
base::Error database::EjectFromSyncgroup(const Ptr& ctx, const ServerCall& call,
                                         const tsapi::Id& sgId, const std::string&) {
  return LeaveSyncgroup(ctx, call, sgId);
}

base::Result<std::tuple<tsapi::SyncgroupSpec, std::string>> database::GetSyncgroupSpec(
    const Ptr& ctx, const ServerCall& call, const tsapi::Id& sgId) {
  return forward(*this, ctx,
                 [&](ysync::syncDatabase& s) { return s.GetSyncgroupSpec(ctx, call, sgId); });
}
base::Error database::SetSyncgroupSpec(const Ptr& ctx, const ServerCall& call,
                                       const tsapi::Id& sgId, const tsapi::SyncgroupSpec& spec,
                                       const std::string& version) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) {
    return s.SetSyncgroupSpec(ctx, call, sgId, spec, version);
  });
}
base::Result<tsapi::SyncgroupMembers> database::GetSyncgroupMembers(const Ptr& ctx,
                                                                    const ServerCall& call,
                                                                    const tsapi::Id& sgId) {
  return forward(*this, ctx,
                 [&](ysync::syncDatabase& s) { return s.GetSyncgroupMembers(ctx, call, sgId); });
}

// --- Blobs.

base::Result<tsapi::BlobRef> database::CreateBlob(const Ptr& ctx, const ServerCall& call) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) { return s.CreateBlob(ctx, call); });
}
base::Error database::PutBlob(const Ptr& ctx, tsapi::BlobManagerPutBlobServerCall& call,
                              const tsapi::BlobRef& br) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) { return s.PutBlob(ctx, call, br); });
}
base::Error database::CommitBlob(const Ptr& ctx, const ServerCall& call, const tsapi::BlobRef& br) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) { return s.CommitBlob(ctx, call, br); });
}
base::Result<int64_t> database::GetBlobSize(const Ptr& ctx, const ServerCall& call,
                                            const tsapi::BlobRef& br) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) { return s.GetBlobSize(ctx, call, br); });
}
base::Error database::DeleteBlob(const Ptr& ctx, const ServerCall& call, const tsapi::BlobRef& br) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) { return s.DeleteBlob(ctx, call, br); });
}
base::Error database::GetBlob(const Ptr& ctx, tsapi::BlobManagerGetBlobServerCall& call,
                              const tsapi::BlobRef& br, const int64_t& offset) {
  return forward(*this, ctx,
                 [&](ysync::syncDatabase& s) { return s.GetBlob(ctx, call, br, offset); });
}
base::Error database::FetchBlob(const Ptr& ctx, tsapi::BlobManagerFetchBlobServerCall& call,
                                const tsapi::BlobRef& br, const uint64_t& priority) {
  return forward(*this, ctx,
                 [&](ysync::syncDatabase& s) { return s.FetchBlob(ctx, call, br, priority); });
}
base::Error database::PinBlob(const Ptr& ctx, const ServerCall& call, const tsapi::BlobRef& br) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) { return s.PinBlob(ctx, call, br); });
}
base::Error database::UnpinBlob(const Ptr& ctx, const ServerCall& call, const tsapi::BlobRef& br) {
  return forward(*this, ctx, [&](ysync::syncDatabase& s) { return s.UnpinBlob(ctx, call, br); });
}
base::Error database::KeepBlob(const Ptr& ctx, const ServerCall& call, const tsapi::BlobRef& br,
                               const uint64_t& rank) {
  return forward(*this, ctx,
                 [&](ysync::syncDatabase& s) { return s.KeepBlob(ctx, call, br, rank); });
}

// --- Schema metadata. It lives in the database record, outside the
// versioned prefixes: its writes reach neither watchers nor sync.

base::Result<tsapi::SchemaMetadata> database::GetSchemaMetadata(const Ptr& ctx,
                                                                const ServerCall& call) {
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  DatabaseData data;
  if (base::Error err = util::GetWithAuth(ctx, call, *st_, stKey(), &data)) return err;
  if (!data.SchemaMetadata) {
    return yerror::New(yerror::ErrNoExist, ctx, "Schema does not exist for the db");
  }
  return *data.SchemaMetadata;
}

base::Error database::SetSchemaMetadata(const Ptr& ctx, const ServerCall& call,
                                        const tsapi::SchemaMetadata& metadata) {
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  // Replaced as a whole; the version is the application's to order.
  return store::RunInTransaction(st_, [&](store::Transaction& tx) {
    DatabaseData data;
    return util::UpdateWithAuth(ctx, call, tx, stKey(), &data, [&] {
      data.SchemaMetadata = metadata;
      return base::Error();
    });
  });
}

base::Result<tsapi::SchemaMetadata> database::GetSchemaMetadataInternal(const Ptr& ctx) {
  auto use = acquire(ctx);
  if (!use.ok()) return use.error();
  DatabaseData data;
  if (base::Error err = store::Get(ctx, *st_, stKey(), &data)) return err;
  if (!data.SchemaMetadata) return yerror::New(yerror::ErrNoExist, ctx);
  return *data.SchemaMetadata;
}

// --- Conflict resolution.

base::Error database::StartConflictResolver(
    const Ptr& ctx, tsapi::ConflictManagerStartConflictResolverServerCall& call) {
  {
    // The use covers the check only: the call may stay open for long, and
    // must not hold the database's store open past its destruction.
    auto use = acquire(ctx);
    if (!use.ok()) return use.error();
    // The resolver is handed the database's conflicting data: the caller
    // needs the method's right on the database before it is registered.
    DatabaseData data;
    if (base::Error err = util::GetWithAuth(ctx, call, *st_, stKey(), &data)) return err;
  }
  base::SignalPtr done = y42::context::Done(ctx);
  // A context that can never end would keep the registration for good.
  if (!done) return yerror::New(yerror::ErrBadState, ctx, "call context cannot end");
  ctx->VI(2)->Infof("cr: StartConflictResolver: resolution stream established");
  auto self = std::make_shared<interfaces::CrStream>(call);
  {
    base::MutexLock l(crMu_);
    crStream_ = self;
  }
  done->Wait();
  {
    // A later call may have replaced this one meanwhile: clear only our own
    // registration.
    base::MutexLock l(crMu_);
    if (crStream_ == self) crStream_ = nullptr;
  }
  // The sync engine may still hold self, but call's streams end with this
  // return: refuse further use and wait out the sends and reads under way.
  // A read under way ends with ctx, which the server stream's reads wait on.
  self->Close();
  return base::Error();
}

}  // namespace x::ref::services::tidestore::server
