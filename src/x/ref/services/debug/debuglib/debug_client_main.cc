// The second process of the debug tree's test: run with a credentials
// directory (blessed by the server) and the server's object name, it reads
// statistics through the debug tree over the RPC client and prints one line
// per read: "pid <value>", "hostname <value>", "num-cpu <value>", and
// "system <error identifier> <message>" for the inner node "system". A
// read that fails prints "FAIL <name>: <error>".
#include <cstdio>
#include <string>

#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "x/ref/services/debug/debuglib/dispatcher.h"
#include "y42/context/context.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/stats/stats.h"
#include "y42/yerror/yerror.h"

namespace {

namespace context = ::y42::context;
namespace sstats = ::y42::services::stats;

// Returns the raw value so that callers choose the type to decode it to, or look at the error
// itself as main does for "system".
base::Result<y42::yom::RawBytes> value(const context::Ptr& ctx, const std::string& server,
                                       const std::string& name) {
  return sstats::StatsClientStub(y42::GetClient(ctx),
                                 y42::naming::Join(server, "__debug/stats/" + name))
      .Value(ctx);
}

template <typename T>
int print(const context::Ptr& ctx, const std::string& server, const std::string& label,
          const std::string& name) {
  base::Result<y42::yom::RawBytes> r = value(ctx, server, name);
  T v{};
  // A failed call and a value of the wrong type end in the same error, so both print a FAIL line.
  base::Error err = r.ok() ? r->ToValue(&v) : r.error();
  if (err) {
    std::printf("FAIL %s: %s\n", label.c_str(), err.ToString().c_str());
    return 1;
  }
  // The branch is chosen at compile time, because a string cannot be cast to long long; the cast
  // makes the argument match %lld for the integer types.
  if constexpr (std::is_same_v<T, std::string>) {
    std::printf("%s %s\n", label.c_str(), v.c_str());
  } else {
    std::printf("%s %lld\n", label.c_str(), static_cast<long long>(v));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 marks wrong usage, while 1 marks failed credentials or a failed read.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <credentials dir> <server name>\n", argv[0]);
    return 2;
  }
  // These run before the principal, the namespace and the client below are created.
  x::ref::lib::security::Init();
  x::ref::runtime::internal::flow::conn::Init();
  x::ref::runtime::protocols::tcp::Init();
  x::ref::runtime::internal::flow::manager::Init();
  x::ref::runtime::internal::naming::namespace_::Init();
  x::ref::runtime::internal::rpc::Init();
  x::ref::services::debug::debuglib::Init();
  auto p = x::ref::lib::security::LoadPersistentPrincipal(argv[1], "");
  if (!p.ok()) {
    std::printf("FAIL credentials: %s\n", p.error().ToString().c_str());
    return 1;
  }
  auto [root, shutdown] = context::RootContext();
  // The context is built in layers: NewClient gets one that already carries the principal and the
  // namespace, and the client is attached last so that GetClient in value finds it.
  context::Ptr ctx = y42::WithPrincipal(root, *p);
  ctx = y42::WithNamespace(
      ctx, x::ref::runtime::internal::naming::namespace_::Namespace::New({}).value());
  std::shared_ptr<y42::rpc::Client> client = x::ref::runtime::internal::rpc::NewClient(ctx, {});
  ctx = y42::WithClient(ctx, client);

  const std::string server = argv[2];
  int status = print<int64_t>(ctx, server, "pid", "system/pid");
  // The |= runs the remaining reads after a failure, so the output still has a line for each, and
  // keeps the status at 1 once one has failed.
  status |= print<std::string>(ctx, server, "hostname", "system/hostname");
  status |= print<int64_t>(ctx, server, "num-cpu", "system/num-cpu");
  base::Result<y42::yom::RawBytes> inner = value(ctx, server, "system");
  // Here success is the failure: "system" is an inner node without a value, so an error is what
  // the caller expects to see printed.
  if (inner.ok()) {
    std::printf("FAIL system: a value\n");
    status = 1;
  } else {
    std::printf("system %s %s\n", y42::yerror::IDOf(inner.error()).c_str(),
                inner.error().ToString().c_str());
  }
  // Output to a pipe is buffered, so it is pushed out before the teardown, which could otherwise
  // delay or lose it.
  std::fflush(stdout);
  // The client is closed while its context is still live; the root context is shut down last.
  client->Close();
  shutdown();
  return status;
}
