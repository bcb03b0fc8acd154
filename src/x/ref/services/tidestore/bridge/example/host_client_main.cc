// A second process that reads what the example host serves (the host
// test's, and the README's): with a credentials directory and the object
// name of a row served by the host (its ENDPOINT joined with the row's name
// from its SERVING line), it reads the row through the row interface's
// client stub over the RPC client and prints "VALUE <the string it
// holds>", or "FAIL <why>" with exit status 1. It dials the host's
// endpoint over tcp or over wsh, the library's default protocol.
//
// The host admits its own principal: run it with Y42_CREDENTIALS set to
// the directory the reader uses, which --new-credentials makes (a new
// principal blessed as "tidestore-reader").
//
//   tidestore_host_client --new-credentials <credentials dir>
//   tidestore_host_client <credentials dir> <endpoint>/<row name>
#include <cstdio>
#include <string>

#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/protocols/wsh/wsh.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/service.h"
#include "y42/yom/raw_bytes.h"

namespace {

namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace tsapi = ::y42::services::tidestore;

int fail(const std::string& why) {
  std::printf("FAIL %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: %s <credentials dir> <row name>\n       %s --new-credentials <dir>\n",
                 argv[0], argv[0]);
    return 2;
  }
  e2e::StartModules();
  x::ref::runtime::protocols::wsh::Init();
  if (std::string(argv[1]) == "--new-credentials") {
    auto p = x::ref::lib::security::CreatePersistentPrincipal(argv[2], "");
    if (!p.ok()) return fail("credentials: " + p.error().ToString());
    if (base::Error err = x::ref::lib::security::InitDefaultBlessings(**p, "tidestore-reader")) {
      return fail("blessings: " + err.ToString());
    }
    std::printf("CREDENTIALS %s\n", argv[2]);
    return 0;
  }
  auto p = x::ref::lib::security::LoadPersistentPrincipal(argv[1], "");
  if (!p.ok()) return fail("credentials: " + p.error().ToString());
  auto [root, shutdown] = y42::context::RootContext();
  auto [ctx, closeClient] = e2e::WithCallStack(root, *p);
  int status = 0;
  {
    tsapi::RowClientStub row(y42::GetClient(ctx), argv[2]);
    base::Result<y42::yom::RawBytes> v = row.Get(ctx, tsapi::BatchHandle());
    std::string text;
    if (!v.ok()) {
      status = fail("get: " + v.error().ToString());
    } else if (base::Error err = v->ToValue(&text)) {
      status = fail("value: " + err.ToString());
    } else {
      std::printf("VALUE %s\n", text.c_str());
    }
  }
  std::fflush(stdout);
  closeClient();
  shutdown();
  return status;
}
