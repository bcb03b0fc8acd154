// test_mount_table: the tests' mount table in a process of its own, served
// as a mount table through the runtime (its credentials and listen flags).
// It prints "ENDPOINT=<name>" on standard output, then one line per change
// of the table ("MOUNT <name> <server>", "UNMOUNT <name> <server>"), so that
// a test waits for a mount by reading, and serves until its standard input
// ends.
//
//   test_mount_table --admit=root --y42.credentials=/creds/mt
//                    --y42.tcp.protocol=tcp --y42.tcp.address=127.0.0.1:0
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/flag.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/services/tidestore/server/e2e/mount_table_testutil.h"
#include "y42/context/context.h"
#include "y42/options/options.h"
#include "y42/root.h"

namespace e2e = ::x::ref::services::tidestore::server::e2e;

int main(int, char**) {
  std::string admit;
  base::CommandLine().StringVar(&admit, "admit", "",
                                "blessing pattern of the callers that may mount; empty: the "
                                "callers related to this server's blessings");
  x::ref::runtime::internal::InitModules();
  auto [ctx, shutdown] = y42::Init();

  std::mutex outMu;
  auto print = [&outMu](const std::string& line) {
    std::lock_guard<std::mutex> l(outMu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto [sctx, cancel] = y42::context::WithCancel(ctx);
  y42::ServerResult s =
      y42::WithNewDispatchingServer(sctx, "", e2e::NewMountTableDispatcher(admit, print),
                                    {std::make_shared<y42::options::ServesMountTable>(true)});
  if (s.err) {
    std::fprintf(stderr, "test_mount_table: cannot serve: %s\n", s.err.ToString().c_str());
    return 1;
  }
  y42::rpc::ServerStatus st = s.server->Status();
  if (st.Endpoints.empty()) {
    std::fprintf(stderr, "test_mount_table: no endpoint\n");
    return 1;
  }
  print("ENDPOINT=" + st.Endpoints[0].Name());

  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  cancel();
  s.server->Closed()->Wait();
  shutdown();
  return 0;
}
