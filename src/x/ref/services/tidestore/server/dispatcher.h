// The dispatcher: maps the object-name suffix of every request to the object
// that serves it, wrapped in its interface's server stub:
//
//   ""                the service
//   "%%sync"[/...]    the sync engine's peer-to-peer interface
//   D                 the database whose encoded Id is D
//   D/C               collection C of database D
//   D/C/K             row K of collection C (K escaped as one name element;
//                     everything after the second "/" belongs to K)
//
// Every part is decoded and validated before anything is looked up, so a
// malformed name is InvalidName (with the whole suffix and the cause) even
// under a missing database. A missing database still yields a database
// object, in the absent state, so that Exists and Create can be called on
// it; a collection or row under it is NoExist naming the database Id.
//
// Objects check permissions themselves against their own records, so the
// authorizer returned with every object admits every caller.
//
//   dispatcher disp(svc);
//   auto found = disp.Lookup(ctx, "app%2Cdb/app%2Cusers/alice");   // a row stub
//
// The dispatcher holds only the service and never changes: any number of
// threads may call Lookup at once.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_DISPATCHER_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_DISPATCHER_H_

#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "y42/rpc/model.h"

namespace x::ref::services::tidestore::server {

class service;
class rowReq;
namespace interfaces {
class SyncServerMethods;
}  // namespace interfaces

class dispatcher final : public y42::rpc::Dispatcher {
 public:
  // sync, when given, answers under "%%sync" in place of the service's own
  // engine (a test's stand-in peer).
  explicit dispatcher(std::shared_ptr<service> s,
                      std::shared_ptr<interfaces::SyncServerMethods> sync = nullptr)
      : s(std::move(s)), sync_(std::move(sync)) {}

  base::Result<std::pair<y42::rpc::Object, std::shared_ptr<y42::security::Authorizer>>> Lookup(
      const y42::context::Ptr& ctx, const std::string& suffix) const override;

  // The row object Lookup wraps for a row's name, unwrapped, for an
  // in-process caller that calls its methods directly: the same errors, and
  // Internal for a name of anything else. The authorizer Lookup gives a row
  // admits every caller (the row checks its collection's permissions), so
  // there is none to call.
  base::Result<std::shared_ptr<rowReq>> LookupRow(const y42::context::Ptr& ctx,
                                                  const std::string& suffix) const;

  const std::shared_ptr<service> s;

 private:
  const std::shared_ptr<interfaces::SyncServerMethods> sync_;
};

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_DISPATCHER_H_
