// The bridge core: what makes a call of the exported C interface look like
// an RPC to the database service's object tree. One process-wide bridge
// record (root context, server, dispatcher) is installed by start-up; every
// exported call then gets its own context with a new trace and a local
// server call whose local and remote blessings are both the library
// principal's default blessings, so every permission check sees the
// application itself as the caller.
//
//   std::shared_ptr<const bridge::Bridge> b = bridge::Current();
//   if (b == nullptr) return NotStarted();
//   const rpc::MethodDesc& m = bridge::MethodDesc(tsapi::RowDesc(), "Put");
//   auto [ctx, call] = b->NewCtxCall(name, m);
//   base::Result<std::shared_ptr<tsapi::RowServerStubMethods>> row = b->GetRow(ctx, *call, name);
//   if (!row.ok()) return row.error();
//   return (*row)->Put(ctx, *call, bh, value);
//
// The record never changes once installed; Install replaces it as a whole
// (start-up once, tests more often), and calls already running keep the one
// they read. Everything here may be called from any number of threads.
#ifndef X_REF_SERVICES_TIDESTORE_BRIDGE_BRIDGE_H_
#define X_REF_SERVICES_TIDESTORE_BRIDGE_BRIDGE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/rpc/call_model.h"
#include "y42/rpc/desc.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/service.h"

namespace x::ref::services::tidestore::bridge {

namespace tsapi = ::y42::services::tidestore;

class rowLookup;  // rows.h
class identity;   // bridge.cc

// Who every exported call is: the record's principal and its default
// blessings at the time of the call, shared by the calls that see them.
struct callIdentity {
  std::shared_ptr<y42::security::Principal> principal;  // may be null
  y42::security::Blessings blessings;                   // zero without a principal
};

// The local server call of one exported call: the RPC framework's
// per-request call, answered from the bridge's own values, and its security
// view, made in one allocation. The method's description is read, not
// copied: it must outlive the call (the interface tables live as long as
// the process). Made only by Bridge::NewCtxCall.
class fakeServerCall final : public y42::rpc::ServerCall,
                             public std::enable_shared_from_this<fakeServerCall> {
 public:
  fakeServerCall(const y42::rpc::MethodDesc& method, std::string suffix,
                 std::shared_ptr<const callIdentity> who, std::shared_ptr<y42::rpc::Server> srv);

  y42::security::Blessings GrantedBlessings() const override;  // none
  y42::naming::Endpoint LocalEndpoint() const override;        // the zero endpoint
  y42::naming::Endpoint RemoteEndpoint() const override;       // the zero endpoint
  // Shares the call's ownership.
  std::shared_ptr<const y42::security::Call> Security() const override;
  std::shared_ptr<y42::rpc::Server> Server() const override { return srv_; }
  std::string Suffix() const override { return sec_.suffix; }

  // The security view, for as long as the call lives.
  const y42::security::Call& SecurityCall() const { return sec_; }

 private:
  // The application calling itself: both ends have the identity's
  // blessings; no discharges, zero endpoints.
  class securityCall final : public y42::security::Call {
   public:
    securityCall(const y42::rpc::MethodDesc& method, std::string suffix,
                 std::shared_ptr<const callIdentity> who);
    y42::security::Blessings LocalBlessings() const override { return who->blessings; }
    const y42::security::DischargeMap& LocalDischarges() const override;
    y42::naming::Endpoint LocalEndpoint() const override;
    std::shared_ptr<y42::security::Principal> LocalPrincipal() const override {
      return who->principal;
    }
    std::string Method() const override { return method.Name; }
    const std::vector<y42::ydl::Value>& MethodTags() const override { return method.Tags; }
    y42::security::Blessings RemoteBlessings() const override { return who->blessings; }
    const y42::security::DischargeMap& RemoteDischarges() const override;
    y42::naming::Endpoint RemoteEndpoint() const override;
    std::string Suffix() const override { return suffix; }
    base::Time Timestamp() const override { return timestamp; }

    const y42::rpc::MethodDesc& method;
    const std::string suffix;
    const std::shared_ptr<const callIdentity> who;
    const base::Time timestamp;  // when the call was made
  };

  const securityCall sec_;
  const std::shared_ptr<y42::rpc::Server> srv_;
};

// The bridge record. srv is null only in tests that reach a service in
// process, with no RPC server in front of it.
class Bridge {
 public:
  Bridge(y42::context::Ptr ctx, std::shared_ptr<y42::rpc::Server> srv,
         std::shared_ptr<y42::rpc::Dispatcher> disp);
  ~Bridge();

  // A context with a new trace below Ctx, and the local server call for the
  // object name `suffix` and the method (whose description must outlive the
  // call).
  std::pair<y42::context::Ptr, std::shared_ptr<fakeServerCall>> NewCtxCall(
      std::string suffix, const y42::rpc::MethodDesc& method) const;

  // The object's server stub, looked up through the dispatcher and cleared
  // by its authorizer: the lookup's error unchanged, NoAccess for a refusal,
  // Internal for an object of another kind.
  base::Result<std::shared_ptr<tsapi::ServiceServerStubMethods>> GetService(
      const y42::context::Ptr& ctx, const fakeServerCall& call) const;
  base::Result<std::shared_ptr<tsapi::DatabaseServerStubMethods>> GetDb(
      const y42::context::Ptr& ctx, const fakeServerCall& call, const std::string& name) const;
  base::Result<std::shared_ptr<tsapi::CollectionServerStubMethods>> GetCollection(
      const y42::context::Ptr& ctx, const fakeServerCall& call, const std::string& name) const;
  base::Result<std::shared_ptr<tsapi::RowServerStubMethods>> GetRow(const y42::context::Ptr& ctx,
                                                                    const fakeServerCall& call,
                                                                    const std::string& name) const;
  // The named object's children globber.
  base::Result<std::shared_ptr<y42::rpc::ChildrenGlobber>> GetGlobber(
      const y42::context::Ptr& ctx, const fakeServerCall& call, const std::string& name) const;

  const y42::context::Ptr Ctx;
  const std::shared_ptr<y42::rpc::Dispatcher>& Dispatcher() const { return disp; }
  // The rows of the database service when its dispatcher is the record's.
  const rowLookup& Rows() const { return *rows; }

 private:
  // The object as the stub S (whose methods are M), or Internal.
  template <typename S, typename M>
  base::Result<std::shared_ptr<M>> get(const y42::context::Ptr& ctx, const fakeServerCall& call,
                                       const std::string& name) const;
  base::Result<y42::rpc::Object> lookup(const y42::context::Ptr& ctx, const fakeServerCall& call,
                                        const std::string& name) const;

  const std::shared_ptr<y42::rpc::Server> srv;
  const std::shared_ptr<y42::rpc::Dispatcher> disp;
  const std::unique_ptr<const rowLookup> rows;  // over disp
  const std::unique_ptr<identity> id;           // Ctx's principal and its blessings
};

// The method's description in the table; a name the table lacks is a
// programming error of the bridge that stops the process.
const y42::rpc::MethodDesc& MethodDesc(const y42::rpc::InterfaceDesc& desc, std::string_view name);

// The installed bridge record; null before start-up.
std::shared_ptr<const Bridge> Current();
// Installs the record (null uninstalls it).
void Install(std::shared_ptr<const Bridge> b);

}  // namespace x::ref::services::tidestore::bridge

#endif  // X_REF_SERVICES_TIDESTORE_BRIDGE_BRIDGE_H_
