#include "x/ref/services/tidestore/bridge/bridge.h"

#include <fmt/format.h>

#include <mutex>

#include "base/fatal.h"
#include "y42/naming/endpoint.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/principal.h"
#include "y42/yerror/yerror.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::services::tidestore::bridge {

namespace rpc = ::y42::rpc;
namespace security = ::y42::security;
namespace yerror = ::y42::yerror;

security::Blessings fakeServerCall::GrantedBlessings() const { return security::Blessings(); }
y42::naming::Endpoint fakeServerCall::LocalEndpoint() const { return y42::naming::Endpoint(); }
y42::naming::Endpoint fakeServerCall::RemoteEndpoint() const { return y42::naming::Endpoint(); }

const rpc::MethodDesc& MethodDesc(const rpc::InterfaceDesc& desc, std::string_view name) {
  for (const rpc::MethodDesc& m : desc.Methods) {
    if (m.Name == name) return m;
  }
  base::Fatal(fmt::format("unknown method: {}.{}", desc.Name, name));
}

std::pair<y42::context::Ptr, std::shared_ptr<fakeServerCall>> Bridge::NewCtxCall(
    std::string suffix, const rpc::MethodDesc& method) const {
  y42::context::Ptr ctx = y42::ytrace::WithNewTrace(Ctx).ctx;
  security::CallParams p;
  p.Method = method.Name;
  p.MethodTags = method.Tags;
  p.Suffix = suffix;
  p.LocalPrincipal = y42::GetPrincipal(ctx);
  if (p.LocalPrincipal != nullptr) {
    p.LocalBlessings = p.LocalPrincipal->BlessingStore()->Default().first;
    p.RemoteBlessings = p.LocalBlessings;
  }
  auto call =
      std::make_shared<fakeServerCall>(security::NewCall(std::move(p)), srv, std::move(suffix));
  return {std::move(ctx), std::move(call)};
}

base::Result<rpc::Object> Bridge::lookup(const y42::context::Ptr& ctx, const fakeServerCall& call,
                                         const std::string& name) const {
  auto found = disp->Lookup(ctx, name);
  if (!found.ok()) return found.error();
  auto& [obj, auth] = *found;
  if (auth != nullptr) {
    if (base::Error err = auth->Authorize(ctx, *call.sec)) {
      return yerror::New(yerror::ErrNoAccess, ctx, err);
    }
  }
  return std::move(obj);
}

template <typename S, typename M>
base::Result<std::shared_ptr<M>> Bridge::get(const y42::context::Ptr& ctx,
                                             const fakeServerCall& call,
                                             const std::string& name) const {
  base::Result<rpc::Object> obj = lookup(ctx, call, name);
  if (!obj.ok()) return obj.error();
  if (obj->Type != &S::YRPCTypeInfo() || obj->Ptr == nullptr) {
    return yerror::New(yerror::ErrInternal, ctx);
  }
  return std::shared_ptr<M>(std::static_pointer_cast<S>(obj->Ptr));
}

base::Result<std::shared_ptr<tsapi::ServiceServerStubMethods>> Bridge::GetService(
    const y42::context::Ptr& ctx, const fakeServerCall& call) const {
  return get<tsapi::ServiceServerStub, tsapi::ServiceServerStubMethods>(ctx, call, "");
}

base::Result<std::shared_ptr<tsapi::DatabaseServerStubMethods>> Bridge::GetDb(
    const y42::context::Ptr& ctx, const fakeServerCall& call, const std::string& name) const {
  return get<tsapi::DatabaseServerStub, tsapi::DatabaseServerStubMethods>(ctx, call, name);
}

base::Result<std::shared_ptr<tsapi::CollectionServerStubMethods>> Bridge::GetCollection(
    const y42::context::Ptr& ctx, const fakeServerCall& call, const std::string& name) const {
  return get<tsapi::CollectionServerStub, tsapi::CollectionServerStubMethods>(ctx, call, name);
}

base::Result<std::shared_ptr<tsapi::RowServerStubMethods>> Bridge::GetRow(
    const y42::context::Ptr& ctx, const fakeServerCall& call, const std::string& name) const {
  return get<tsapi::RowServerStub, tsapi::RowServerStubMethods>(ctx, call, name);
}

base::Result<std::shared_ptr<rpc::ChildrenGlobber>> Bridge::GetGlobber(
    const y42::context::Ptr& ctx, const fakeServerCall& call, const std::string& name) const {
  base::Result<rpc::Object> obj = lookup(ctx, call, name);
  if (!obj.ok()) return obj.error();
  if (obj->Globber == nullptr) return yerror::New(yerror::ErrInternal, ctx);
  std::shared_ptr<rpc::GlobState> state = obj->Globber->Globber();
  if (state == nullptr || state->ChildrenGlobber == nullptr) {
    return yerror::New(yerror::ErrInternal, ctx);
  }
  return state->ChildrenGlobber;
}

namespace {
std::mutex& installMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Guarded by installMu(); never destroyed, as the host calls until the end.
std::shared_ptr<const Bridge>& installed() {
  static auto* b = new std::shared_ptr<const Bridge>;
  return *b;
}
}  // namespace

std::shared_ptr<const Bridge> Current() {
  std::lock_guard<std::mutex> l(installMu());
  return installed();
}

void Install(std::shared_ptr<const Bridge> b) {
  std::shared_ptr<const Bridge> old;
  {
    std::lock_guard<std::mutex> l(installMu());
    old = std::exchange(installed(), std::move(b));
  }
  // The old record is released outside the lock.
}

}  // namespace x::ref::services::tidestore::bridge
