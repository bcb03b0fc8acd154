/*
 * Builds what a store test needs inside its own process: client contexts, principals, permissions,
 * a served store and a scratch directory. WithCallStack layers a principal, a namespace and a
 * client onto a context, each step starting from the context the last one returned.
 * servedStore::Start creates the service and then a server whose dispatcher shares it, and Close
 * takes them down in the reverse order. ReadEndpoint is for servers that run as child processes
 * instead.
 */
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/child_testutil.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/types.h"
#include "y42/runtime.h"
#include "y42/security/caveat.h"
#include "y42/tidestore/tidestore.h"

namespace x::ref::services::tidestore::server::e2e {

void StartModules() {
  y42::tidestore::Init();
  x::ref::lib::security::Init();
  x::ref::runtime::internal::flow::conn::Init();
  x::ref::runtime::protocols::tcp::Init();
  x::ref::runtime::internal::flow::manager::Init();
  x::ref::runtime::internal::naming::namespace_::Init();
  x::ref::runtime::internal::rpc::Init();
  server::Init();
}

std::pair<y42::context::Ptr, std::function<void()>> WithCallStack(
    const y42::context::Ptr& ctx, std::shared_ptr<y42::security::Principal> p,
    const std::vector<std::string>& roots) {
  y42::context::Ptr out = y42::WithPrincipal(ctx, std::move(p));
  out = y42::WithNamespace(
      out, x::ref::runtime::internal::naming::namespace_::Namespace::New(roots).value());
  // The client is made from out only after the principal and namespace are in it. The returned
  // function holds a reference too, so the client outlives the context if the caller drops that
  // first.
  std::shared_ptr<y42::rpc::Client> client = x::ref::runtime::internal::rpc::NewClient(out, {});
  out = y42::WithClient(out, client);
  return {out, [client] { client->Close(); }};
}

y42::security::access::Permissions AllTo(const std::string& pattern) {
  y42::security::access::Permissions perms;
  perms.Add(y42::security::BlessingPattern(pattern),
            {"Admin", "Read", "Write", "Resolve", "Debug"});
  return perms;
}

std::shared_ptr<y42::security::Principal> NewClientOf(y42::security::Principal& server) {
  std::shared_ptr<y42::security::Principal> p = x::ref::lib::security::NewPrincipal().value();
  // A server whose default blessing is root:i1 yields a client named root:i1:client. If blessing
  // or storing fails the result is null, which callers have to check.
  auto b = server.Bless(p->PublicKey(), server.BlessingStore()->Default().first, kClientExtension,
                        y42::security::unconstrainedUseCaveat());
  if (!b.ok() || x::ref::lib::security::SetDefaultBlessings(*p, *b)) return nullptr;
  return p;
}

base::Error servedStore::Start(const y42::context::Ptr& root, const std::string& rootDir,
                               const std::string& pattern, const y42::rpc::ServerOpts& opts) {
  ServiceOptions o;
  o.Perms = AllTo(pattern);
  o.RootDir = rootDir;
  o.DevMode = true;
  base::Result<std::shared_ptr<service>> s = NewService(root, o);
  if (!s.ok()) return s.error();
  svc = *s;
  y42::rpc::ListenSpec spec;
  // Port 0 lets the system pick a free port, so several stores can be served at once; Name() tells
  // which endpoint came out.
  spec.Addrs.push_back({"tcp", "127.0.0.1:0"});
  std::tie(ctx, stop) = y42::context::WithCancel(y42::WithListenSpec(root, spec));
  x::ref::runtime::internal::rpc::NewServerResult r =
      x::ref::runtime::internal::rpc::WithNewDispatchingServer(
          ctx, "", std::make_shared<dispatcher>(svc), nullptr, opts);
  // svc and stop are already set at this point, so Close is still needed after this failure; it
  // checks each member before using it.
  if (r.err) return r.err;
  server = r.server;
  return base::Error();
}

void servedStore::Close() {
  // The order matters: cancelling ctx starts the server's shutdown, and the wait lets it finish
  // before the service its dispatcher uses is closed. Resetting svc keeps a second Close from
  // closing the service again.
  if (stop) stop();
  if (server) server->Closed()->Wait();
  if (svc) svc->Close();
  svc.reset();
}

std::string servedStore::Name() const {
  y42::rpc::ServerStatus st = server->Status();
  return st.Endpoints.empty() ? "" : st.Endpoints[0].Name();
}

tempDir::tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in tmpl's own buffer, so tmpl holds the real path once the
  // call succeeds.
  path = mkdtemp(tmpl.data()) ? tmpl : "";
}

tempDir::~tempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do; the result is ignored.
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string ReadEndpoint(base::testing::Child& server) {
  while (std::optional<std::string> line = server.ReadLine()) {
    // The prefix is 9 characters long, so "ENDPOINT=abc" gives "abc".
    if (line->starts_with("ENDPOINT=")) return line->substr(9);
  }
  return "";
}

}  // namespace x::ref::services::tidestore::server::e2e
