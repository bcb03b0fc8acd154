// What the runtime would give a process that serves or calls the store:
// the modules started, and a context with a principal, a namespace client
// (no roots) and an RPC client over a connection manager of its own. The
// test process and the client program it starts share these.
//
//   e2e::StartModules();
//   auto [ctx, close] = e2e::WithCallStack(root, principal);
//   tsapi::DatabaseClientStub db(y42::GetClient(ctx), name);
//   ...
//   close();   // closes the client
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_E2E_E2E_TESTUTIL_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_E2E_E2E_TESTUTIL_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/child_testutil.h"
#include "base/error.h"
#include "x/ref/services/tidestore/server/service.h"
#include "y42/context/context.h"
#include "y42/rpc/model.h"
#include "y42/security/access/types.h"
#include "y42/security/principal.h"

namespace x::ref::services::tidestore::server::e2e {

// The blessing extension the server gives the client program, and the
// names the client then has: "<server>:<kClientExtension>".
inline constexpr const char* kClientExtension = "client";

// Starts every module a server or client of the store uses; idempotent.
void StartModules();

// ctx with principal p, a namespace client with the given roots and an RPC
// client; the function closes the client.
std::pair<y42::context::Ptr, std::function<void()>> WithCallStack(
    const y42::context::Ptr& ctx, std::shared_ptr<y42::security::Principal> p,
    const std::vector<std::string>& roots = {});

// Permissions that give every tag to the blessing pattern.
y42::security::access::Permissions AllTo(const std::string& pattern);

// A new in-memory principal whose default blessings are server's default
// blessings extended with kClientExtension.
std::shared_ptr<y42::security::Principal> NewClientOf(y42::security::Principal& server);

// The store's service, in development mode (its clock stays off the
// network) under rootDir with every right for the blessing pattern, served
// by an RPC server on loopback tcp. Close stops the server, waits until it
// has closed and closes the service.
struct servedStore {
  base::Error Start(const y42::context::Ptr& ctx, const std::string& rootDir,
                    const std::string& pattern, const y42::rpc::ServerOpts& opts = {});
  void Close();
  // The object name of the server's first endpoint.
  std::string Name() const;

  y42::context::Ptr ctx;  // the server's creation context; stop cancels it
  y42::context::CancelFunc stop;
  std::shared_ptr<service> svc;
  std::shared_ptr<y42::rpc::Server> server;
};

// The name after "ENDPOINT=" on a server process's standard output (lines
// before it are skipped); empty when the output ends first. A server
// started as a base::testing::Child reads requests on its standard input
// and stops when it closes.
std::string ReadEndpoint(base::testing::Child& server);

// A fresh directory, removed with everything in it when the value goes;
// path is empty when none could be made.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  std::string path;
};

}  // namespace x::ref::services::tidestore::server::e2e

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_E2E_E2E_TESTUTIL_H_
