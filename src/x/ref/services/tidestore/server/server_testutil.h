// Test helpers of the database service: server calls made by given
// callers, as the RPC server would hand them to the objects.
//
//   testutil::Callers who;                     // a server and the root "org"
//   auto call = who.CallAs("alice", access::Write);   // remote "org:alice"
//   d->Create(ctx, *call, std::nullopt, perms);
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_SERVER_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_SERVER_TESTUTIL_H_

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "y42/context/context.h"
#include "y42/rpc/model.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/security/access/types.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/principal.h"

namespace x::ref::services::tidestore::server::testutil {

// Permissions granting each blessing pattern its tags:
// Grant({{"org:alice", {"Read", "Write"}}}).
y42::security::access::Permissions Grant(
    std::initializer_list<std::pair<const char*, std::vector<std::string>>> grants);

// A server call whose security view is `sec` (null: none).
class FakeCall : public y42::rpc::testing::NullCall<y42::rpc::ServerCall> {
 public:
  std::shared_ptr<const y42::security::Call> Security() const override { return sec; }
  std::shared_ptr<const y42::security::Call> sec;
};

// A server principal that trusts the root "org", and clients blessed by it.
class Callers {
 public:
  Callers();
  // The blessings "org:<name>", on a key of the client's own (one per name).
  y42::security::Blessings Client(const std::string& name);
  // A call of method with the one tag, made by client name to the server.
  std::shared_ptr<FakeCall> CallAs(const std::string& name, const y42::security::access::Tag& tag,
                                   const std::string& method = "Op");
  // A context that carries the server principal, whose default blessings
  // are "org:server".
  y42::context::Ptr Ctx() const;
  // The same call made by the server's process itself (local and remote
  // blessings of one key), as every call of the native bridge is.
  std::shared_ptr<FakeCall> SelfCall(const y42::security::access::Tag& tag);

  std::shared_ptr<y42::security::Principal> server;
  std::shared_ptr<y42::security::Principal> root;
  y42::security::Blessings org;
  y42::security::Blessings serverBlessings;  // "org:server"

 private:
  std::map<std::string, y42::security::Blessings> clients_;
};

}  // namespace x::ref::services::tidestore::server::testutil

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_SERVER_TESTUTIL_H_
