// The per-call pattern every exported data function follows, once:
//
//   1. convert every input (which frees its buffers) before anything fails;
//   2. refuse a call made before start-up or with a null output pointer;
//   3. find the method's description, build the context and the local
//      server call, get the object through the dispatcher and authorizer;
//   4. call the server method; on success write the outputs, on failure
//      fill the error record, never both.
//
//   Serve(cErr, [&](const bridge::Bridge& b) -> base::Error {
//     return OnDb(b, name, tsapi::DatabaseDesc(), "Destroy",
//                 [&](auto& ctx, auto& call, auto& db) { return db->Destroy(ctx, call); });
//   });
//
// Internal to the library's exported functions.
#ifndef X_REF_SERVICES_TIDESTORE_TIDESTORELIB_CALL_H_
#define X_REF_SERVICES_TIDESTORE_TIDESTORELIB_CALL_H_

#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "x/ref/services/tidestore/bridge/bridge.h"
#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"
#include "x/ref/services/tidestore/bridge/rows.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/row.h"
#include "x/ref/services/tidestore/tidestorelib/convert.h"
#include "y42/naming/endpoint.h"
#include "y42/security/blessings.h"

namespace x::ref::services::tidestore::tidestorelib {

// BadState: the library has not been started.
base::Error NotStarted();
// BadArg: an output pointer the caller had to give is null.
base::Error NullOutput(std::string_view function);

// Runs fn with the installed bridge record and fills cErr with its error.
// Before start-up fn is not run and cErr gets NotStarted. An exception that
// escapes fn becomes an error: nothing is thrown across the C boundary.
template <typename Fn>
void Serve(y42_tidestore_YError* cErr, Fn&& fn) {
  base::Error err;
  try {
    std::shared_ptr<const bridge::Bridge> b = bridge::Current();
    err = b == nullptr ? NotStarted() : fn(*b);
  } catch (const std::exception& e) {
    err = base::NewError(std::string("tidestorelib: ") + e.what());
  } catch (...) {
    err = base::NewError("tidestorelib: unknown exception");
  }
  FillError(err, cErr);
}

// A server call of kind Base (a glob call, a streaming call) whose
// server-call operations the local server call answers.
template <typename Base>
class LocalCall : public Base {
 public:
  explicit LocalCall(std::shared_ptr<bridge::fakeServerCall> call) : call_(std::move(call)) {}

  y42::security::Blessings GrantedBlessings() const override { return call_->GrantedBlessings(); }
  y42::naming::Endpoint LocalEndpoint() const override { return call_->LocalEndpoint(); }
  y42::naming::Endpoint RemoteEndpoint() const override { return call_->RemoteEndpoint(); }
  std::shared_ptr<const y42::security::Call> Security() const override { return call_->Security(); }
  std::shared_ptr<y42::rpc::Server> Server() const override { return call_->Server(); }
  std::string Suffix() const override { return call_->Suffix(); }

 private:
  std::shared_ptr<bridge::fakeServerCall> call_;
};

// NullOutput when any of the pointers is null, else none.
base::Error CheckOutputs(std::string_view function, std::initializer_list<const void*> outs);

// Steps 3 and 4 on the object named `name`, got with `get`: fn(ctx, call,
// object) gives the method's error.
template <typename Get, typename Fn>
base::Error On(const bridge::Bridge& b, const std::string& name,
               const y42::rpc::InterfaceDesc& desc, std::string_view method, Get get, Fn&& fn) {
  auto [ctx, call] = b.NewCtxCall(name, bridge::MethodDesc(desc, method));
  auto obj = (b.*get)(ctx, *call, name);
  if (!obj.ok()) return obj.error();
  return fn(ctx, *call, *obj);
}

template <typename Fn>
base::Error OnDb(const bridge::Bridge& b, const std::string& name,
                 const y42::rpc::InterfaceDesc& desc, std::string_view method, Fn&& fn) {
  return On(b, name, desc, method, &bridge::Bridge::GetDb, std::forward<Fn>(fn));
}
template <typename Fn>
base::Error OnCollection(const bridge::Bridge& b, const std::string& name, std::string_view method,
                         Fn&& fn) {
  return On(b, name, tsapi::CollectionDesc(), method, &bridge::Bridge::GetCollection,
            std::forward<Fn>(fn));
}
// fn(ctx, call, row) on the row named `name`: the row object itself when the
// service's dispatcher is behind the bridge (the same lookup, without the
// stub, through the record's cache of collections; the same errors), else
// its stub.
template <typename Fn>
base::Error OnRow(const bridge::Bridge& b, const std::string& name, std::string_view method,
                  Fn&& fn) {
  if (b.Rows().Service() != nullptr) {
    auto [ctx, call] = b.NewCtxCall(name, bridge::MethodDesc(tsapi::RowDesc(), method));
    base::Result<std::shared_ptr<server::rowReq>> row = b.Rows().LookupRow(ctx, name);
    if (!row.ok()) return row.error();
    return fn(ctx, *call, *row);
  }
  return On(b, name, tsapi::RowDesc(), method, &bridge::Bridge::GetRow, std::forward<Fn>(fn));
}

}  // namespace x::ref::services::tidestore::tidestorelib

#endif  // X_REF_SERVICES_TIDESTORE_TIDESTORELIB_CALL_H_
