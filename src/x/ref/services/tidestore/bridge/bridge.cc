/*
 * Lets code in the same process call the store's service methods without an incoming RPC. A caller
 * takes the Bridge from Current, makes a context and a fake call with NewCtxCall, and hands both
 * to one of the Get methods, which looks the name up in the dispatcher, runs the object's
 * authorizer against the fake call and returns the typed stub. The fake call presents the
 * principal and blessings that identity keeps. Install swaps the one shared Bridge under a lock,
 * while earlier holders keep theirs alive through their own pointers.
 */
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
  explicit identity(const y42::context::Ptr& ctx) : principal_(y42::GetPrincipal(ctx)) {
    // Without a principal the answer can never change, so it is built once here. Now then returns
    // it without the lock and never reaches the null principal_.
    if (principal_ == nullptr) {
      none_ = std::make_shared<const callIdentity>(callIdentity{nullptr, {}});
    }
  }

  // The principal and its default blessings now.
  std::shared_ptr<const callIdentity> Now() EXCLUDES(mu_) {
    if (none_ != nullptr) return none_;
    {
      base::MutexLock l(mu_);
      // changed_ is null until a store has given a signal; a closed signal means that known_ is
      // out of date.
      if (changed_ != nullptr && !changed_->Closed()) return known_;
    }
    // Read without the lock, so two threads may both get here and the later one to lock wins. That
    // does no harm: if it stores older blessings, the signal stored with them has already fired,
    // and the next call reads again. This holds only while the two fields are set together.
    auto [b, changed] = principal_->BlessingStore()->Default();
    auto who = std::make_shared<const callIdentity>(callIdentity{principal_, std::move(b)});
    if (changed != nullptr) {
      base::MutexLock l(mu_);
      known_ = who;
      changed_ = std::move(changed);
    }
    return who;
  }

 private:
  const std::shared_ptr<security::Principal> principal_;
  std::shared_ptr<const callIdentity> none_;  // set only without a principal; constant
  base::Mutex mu_;
  std::shared_ptr<const callIdentity> known_ GUARDED_BY(mu_);
  base::SignalPtr changed_ GUARDED_BY(mu_);
};

// The parameter disp has been moved from by the time rows is built, hence this->disp. It and Ctx
// must be declared before rows and id in the class, since members are initialised in the order of
// declaration.
Bridge::Bridge(y42::context::Ptr ctx, std::shared_ptr<rpc::Server> srv,
               std::shared_ptr<rpc::Dispatcher> disp)
    : Ctx(std::move(ctx)),
      srv(std::move(srv)),
      disp(std::move(disp)),
      rows(std::make_unique<const rowLookup>(this->disp.get())),
      id(std::make_unique<identity>(Ctx)) {}

// Defined here, where identity is a complete type, as the unique_ptr member needs that to delete
// it.
Bridge::~Bridge() = default;

namespace {
// Never destroyed, so the references handed out stay valid even while the process exits.
const security::DischargeMap& noDischarges() {
  static const auto* none = new security::DischargeMap;
  return *none;
}
}  // namespace

// The time is taken once, when the call is made, and not each time it is asked for.
fakeServerCall::securityCall::securityCall(const rpc::MethodDesc& method, std::string suffix,
                                           std::shared_ptr<const callIdentity> who)
    : method(method), suffix(std::move(suffix)), who(std::move(who)), timestamp(base::Now()) {}

// No connection lies behind the call, so there are no discharges for either side, and both
// endpoints below are empty.
const security::DischargeMap& fakeServerCall::securityCall::LocalDischarges() const {
  return noDischarges();
}
const security::DischargeMap& fakeServerCall::securityCall::RemoteDischarges() const {
  return noDischarges();
}
y42::naming::Endpoint fakeServerCall::securityCall::LocalEndpoint() const {
  return y42::naming::Endpoint();
}
y42::naming::Endpoint fakeServerCall::securityCall::RemoteEndpoint() const {
  return y42::naming::Endpoint();
}

fakeServerCall::fakeServerCall(const rpc::MethodDesc& method, std::string suffix,
                               std::shared_ptr<const callIdentity> who,
                               std::shared_ptr<rpc::Server> srv)
    : sec_(method, std::move(suffix), std::move(who)), srv_(std::move(srv)) {}

security::Blessings fakeServerCall::GrantedBlessings() const { return security::Blessings(); }
y42::naming::Endpoint fakeServerCall::LocalEndpoint() const { return y42::naming::Endpoint(); }
y42::naming::Endpoint fakeServerCall::RemoteEndpoint() const { return y42::naming::Endpoint(); }

// The pointer refers to sec_ but shares ownership of the whole call, so the security part cannot
// outlive the object it sits in. shared_from_this needs the call to be owned by a shared_ptr
// already, which NewCtxCall sees to.
std::shared_ptr<const security::Call> fakeServerCall::Security() const {
  return std::shared_ptr<const security::Call>(shared_from_this(), &sec_);
}

// The result refers into desc, which must outlive its use. An unknown name ends the process, so
// names must come from the program and not from input.
const rpc::MethodDesc& MethodDesc(const rpc::InterfaceDesc& desc, std::string_view name) {
  for (const rpc::MethodDesc& m : desc.Methods) {
    if (m.Name == name) return m;
  }
  base::Fatal(fmt::format("unknown method: {}.{}", desc.Name, name));
}

std::pair<y42::context::Ptr, std::shared_ptr<fakeServerCall>> Bridge::NewCtxCall(
    std::string suffix, const rpc::MethodDesc& method) const {
  // Each call gets a trace of its own. The blessings are read at this moment too, so a login
  // changes the calls made after it and not one already made.
  y42::context::Ptr ctx = y42::ytrace::WithNewTrace(Ctx).ctx;
  // The new trace's context has Ctx's principal.
  return {std::move(ctx),
          std::make_shared<fakeServerCall>(method, std::move(suffix), id->Now(), srv)};
}

base::Result<rpc::Object> Bridge::lookup(const y42::context::Ptr& ctx, const fakeServerCall& call,
                                         const std::string& name) const {
  auto found = disp->Lookup(ctx, name);
  if (!found.ok()) return found.error();
  auto& [obj, auth] = *found;
  if (auth != nullptr) {
    if (base::Error err = auth->Authorize(ctx, call.SecurityCall())) {
      // Whatever the authorizer's reason, the caller sees ErrNoAccess with that reason attached,
      // and the object is not returned.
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
  // obj->Ptr does not carry its type, and the cast below checks nothing, so the type information's
  // address is compared first. A name that leads to another kind of object, such as a row's name
  // given to GetDb, ends here as ErrInternal.
  if (obj->Type != &S::YRPCTypeInfo() || obj->Ptr == nullptr) {
    return yerror::New(yerror::ErrInternal, ctx);
  }
  // The cast goes to S, the type just checked, and from there to its base M; casting straight to M
  // could give a wrong address.
  return std::shared_ptr<M>(std::static_pointer_cast<S>(obj->Ptr));
}

base::Result<std::shared_ptr<tsapi::ServiceServerStubMethods>> Bridge::GetService(
    const y42::context::Ptr& ctx, const fakeServerCall& call) const {
  // The empty name stands for the service itself, at the root of the dispatcher's names.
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
  // Only an object that lists its children will do; one that globs in another way gives
  // ErrInternal.
  if (state == nullptr || state->ChildrenGlobber == nullptr) {
    return yerror::New(yerror::ErrInternal, ctx);
  }
  return state->ChildrenGlobber;
}

namespace {
// Created on first use, so Current and Install work even during static initialisation.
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

// Returns a copy of the pointer, so the caller's Bridge stays alive if Install replaces it
// meanwhile. It is null until the first Install, and after one that passes null.
std::shared_ptr<const Bridge> Current() {
  std::lock_guard<std::mutex> l(installMu());
  return installed();
}

void Install(std::shared_ptr<const Bridge> b) {
  // Declared outside the block so that it is destroyed after the lock is released. This may be the
  // last owner, and a Bridge's destruction that reached Current with the lock held would deadlock,
  // as std::mutex is not recursive.
  std::shared_ptr<const Bridge> old;
  {
    std::lock_guard<std::mutex> l(installMu());
    old = std::exchange(installed(), std::move(b));
  }
  // The old record is released outside the lock.
}

}  // namespace x::ref::services::tidestore::bridge
