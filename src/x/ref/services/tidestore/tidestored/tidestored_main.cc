// tidestored: the database service in a process of its own, started
// through the runtime and served as the library serves it (no mount name),
// which prints "ENDPOINT=<name>" on standard output. It serves until its
// standard input ends or its application cycle is asked to stop; then it
// stops the server, closes the service and shuts the runtime down.
//
//   tidestored --root-dir=/data/ts --y42.tcp.protocol=tcp --y42.tcp.address=127.0.0.1:0
//              --y42.credentials=/creds --y42.permissions.literal='{"Admin":{"In":["..."]}}'
#include <unistd.h>

#include <string>

#include "base/chan.h"
#include "base/flag.h"
#include "base/go.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/services/tidestore/tidestorelib/serve.h"
#include "y42/appcycle.h"
#include "y42/root.h"

namespace lib = ::x::ref::services::tidestore::tidestorelib;

int main() {
  lib::Opts opts;
  base::CommandLine().StringVar(&opts.RootDir, "root-dir", "",
                                "directory of the stored databases; empty: a fresh one");
  base::CommandLine().BoolVar(&opts.DevMode, "dev-mode", true,
                              "keep the virtual clock off the network");
  x::ref::runtime::internal::InitModules();
  auto [ctx, shutdown] = y42::Init();
  lib::Served s = lib::Serve(ctx, opts);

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

  s.Cleanup();
  shutdown();
  return 0;
}
