#include "x/ref/runtime/internal/flow/manager/conncache.h"

#include <utility>

#include "x/ref/runtime/internal/flow/manager/errors.h"

namespace x::ref::runtime::internal::flow::manager {

ConnCache::ConnCache(base::Duration idleExpiry) : idleExpiry_(idleExpiry) {}
ConnCache::~ConnCache() = default;

std::shared_ptr<cachedConn> NewCachedConn(std::shared_ptr<conn::Conn>) { return nullptr; }
std::shared_ptr<conn::Conn> ConnOf(const std::shared_ptr<cachedConn>&) { return nullptr; }

base::Error ConnCache::Insert(std::shared_ptr<cachedConn>, bool) { return base::Error(); }
base::Error ConnCache::InsertWithRoutingID(std::shared_ptr<cachedConn>, bool) {
  return base::Error();
}
base::Result<FindResult> ConnCache::Find(const ::y42::context::Ptr&, const ::y42::naming::Endpoint&,
                                         const std::string&, const std::string&,
                                         std::shared_ptr<::y42::flow::PeerAuthorizer>,
                                         std::shared_ptr<::y42::flow::Protocol>) {
  return FindResult{};
}
base::Result<FindResult> ConnCache::FindWithRoutingID(
    const ::y42::context::Ptr&, const ::y42::naming::Endpoint&,
    std::shared_ptr<::y42::flow::PeerAuthorizer>) {
  return FindResult{};
}
void ConnCache::Unreserve(const Reservation&) {}
base::Error ConnCache::KillConnections(const ::y42::context::Ptr&, int) { return base::Error(); }
void ConnCache::EnterLameDuckMode(const ::y42::context::Ptr&) {}
void ConnCache::Close(const ::y42::context::Ptr&) {}
std::string ConnCache::String() const { return ""; }
void ConnCache::ExportStats(const std::string&) {}

}  // namespace x::ref::runtime::internal::flow::manager
