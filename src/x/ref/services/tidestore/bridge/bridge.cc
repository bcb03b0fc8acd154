#include "x/ref/services/tidestore/bridge/bridge.h"

#include <fmt/format.h>

#include <mutex>

#include "base/fatal.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/bridge/rows.h"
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

// The principal of the record's context (which never changes), and its
// default blessings as last read, kept until the store's signal for them
// fires (a change of the default: a login). A store that gives no signal is
// read on every call.
class identity {
 public:
  explicit identity(const y42::context::Ptr& ctx) : principal(y42::GetPrincipal(ctx)) {}

  // The default blessings now; only for a record with a principal.
  security::Blessings Blessings() EXCLUDES(mu_) {
    {
      base::MutexLock l(mu_);
      if (changed_ != nullptr && !changed_->Closed()) return blessings_;
    }
    auto [b, changed] = principal->BlessingStore()->Default();
    if (changed != nullptr) {
      base::MutexLock l(mu_);
      blessings_ = b;
      changed_ = std::move(changed);
    }
    return b;
  }

  const std::shared_ptr<security::Principal> principal;

 private:
  base::Mutex mu_;
  security::Blessings blessings_ GUARDED_BY(mu_);
  base::SignalPtr changed_ GUARDED_BY(mu_);
};

Bridge::Bridge(y42::context::Ptr ctx, std::shared_ptr<rpc::Server> srv,
               std::shared_ptr<rpc::Dispatcher> disp)
    : Ctx(std::move(ctx)),
      srv(std::move(srv)),
      disp(std::move(disp)),
      rows(std::make_unique<const rowLookup>(this->disp.get())),
      id(std::make_unique<identity>(Ctx)) {}

Bridge::~Bridge() = default;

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
  // The new trace's context has Ctx's principal.
  p.LocalPrincipal = id->principal;
  if (p.LocalPrincipal != nullptr) {
    p.LocalBlessings = id->Blessings();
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
