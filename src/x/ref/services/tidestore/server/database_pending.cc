// The watch methods, not built yet, answer as a database whose engine lacks
// them: NoExist on an absent or destroyed database, else NotImplemented.
//
// The permission, listing and sync-control methods are in database_perms.cc,
// Exec in query.cc, the forwarded methods in database_forward.cc.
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

// --- Watch.

base::Result<y42::services::watch::ResumeMarker> database::GetResumeMarker(
    const Ptr& ctx, const ServerCall&, const tsapi::BatchHandle&) {
  return pending(*this, ctx);
}
base::Error database::WatchPatterns(const Ptr& ctx, tsapi::DatabaseWatcherWatchPatternsServerCall&,
                                    const y42::services::watch::ResumeMarker&,
                                    const tsapi::CollectionRowPatterns&) {
  return pending(*this, ctx);
}
base::Error database::WatchGlob(const Ptr& ctx,
                                y42::services::watch::GlobWatcherWatchGlobServerCall&,
                                const y42::services::watch::GlobRequest&) {
  return pending(*this, ctx);
}

}  // namespace x::ref::services::tidestore::server
