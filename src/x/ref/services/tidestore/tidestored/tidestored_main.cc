// tidestored: the database service in a process of its own, started
// through the runtime. It serves the service under no mount name, prints
// "ENDPOINT=<name>" on standard output, and serves until its standard input
// ends or its application cycle is asked to stop; then it stops the server,
// closes the service and shuts the runtime down.
//
//   tidestored --root-dir=/data/ts --y42.tcp.protocol=tcp --y42.tcp.address=127.0.0.1:0
//              --y42.credentials=/creds --y42.permissions.literal='{"Admin":{"In":["..."]}}'
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/chan.h"
#include "base/flag.h"
#include "base/go.h"
#include "x/ref/lib/security/securityflag/securityflag.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/service.h"
#include "y42/appcycle.h"
#include "y42/naming/endpoint.h"
#include "y42/root.h"
#include "y42/runtime.h"

namespace {

namespace server = ::x::ref::services::tidestore::server;
namespace context = ::y42::context;

int fail(const char* step, const base::Error& err) {
  std::fprintf(stderr, "tidestored: %s failed: %s\n", step, err.ToString().c_str());
  return 1;
}

}  // namespace

int main() {
  std::string rootDir;
  bool devMode = true;
  base::CommandLine().StringVar(&rootDir, "root-dir", "",
                                "directory of the stored databases; empty: a fresh one");
  base::CommandLine().BoolVar(&devMode, "dev-mode", true, "keep the virtual clock off the network");
  x::ref::runtime::internal::InitModules();
  auto [ctx, shutdown] = y42::Init();

  server::ServiceOptions o;
  o.RootDir = rootDir;
  o.DevMode = devMode;
  auto perms = x::ref::lib::security::securityflag::PermissionsFromFlag();
  if (!perms.ok()) return fail("reading the permissions flags", perms.error());
  if (*perms) o.Perms = **perms;
  auto svc = server::NewService(ctx, o);
  if (!svc.ok()) return fail("server.NewService()", svc.error());

  auto [sctx, stopServer] = context::WithCancel(ctx);
  y42::ServerResult s =
      y42::WithNewDispatchingServer(sctx, "", std::make_shared<server::dispatcher>(*svc), {});
  if (s.err) return fail("creating the server", s.err);
  y42::rpc::ServerStatus st = s.server->Status();
  if (!st.Endpoints.empty()) {
    std::printf("ENDPOINT=%s\n", st.Endpoints[0].Name().c_str());
    std::fflush(stdout);
  }

  // Stop when standard input ends or when the application cycle says so.
  base::Chan<std::string> stop(2);
  y42::GetAppCycle(ctx)->WaitForStop(ctx, stop);
  base::Go("stdin", [stop] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    stop.TrySend("stdin");
  }).Detach();
  stop.Recv();

  stopServer();
  s.server->Closed()->Wait();
  (*svc)->Close();
  shutdown();
  return 0;
}
