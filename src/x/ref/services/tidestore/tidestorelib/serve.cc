#include "x/ref/services/tidestore/tidestorelib/serve.h"

#include <mutex>

#include "base/fatal.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/service.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::tidestorelib {

base::Result<Served> ServeInProcess(const y42::context::Ptr& ctx, const Opts& opts) {
  if (!opts.CpuProfile.empty()) {
    return y42::yerror::New(y42::yerror::ErrNotImplemented, ctx, "CpuProfile");
  }
  server::ServiceOptions so;
  so.RootDir = opts.RootDir;
  so.Engine = opts.Engine.empty() ? "leveldb" : opts.Engine;
  so.SkipPublishInNh = opts.SkipPublishInNh;
  so.DevMode = opts.DevMode;
  base::Result<std::shared_ptr<server::service>> svc = server::NewService(ctx, so);
  if (!svc.ok()) return svc.error();
  auto disp = std::make_shared<server::dispatcher>(*svc);
  Served out;
  out.Service = *svc;
  out.Bridge = std::make_shared<bridge::Bridge>(ctx, nullptr, std::move(disp));
  return out;
}

}  // namespace x::ref::services::tidestore::tidestorelib

namespace {

[[noreturn]] void fatal(const char* what, const base::Error& err) {
  base::Fatal(std::string(what) + err.ToString());
}

void start() {
  namespace lib = ::x::ref::services::tidestore::tidestorelib;
  namespace bridge = ::x::ref::services::tidestore::bridge;
  x::ref::runtime::internal::InitModules();
  // The runtime's start-up (principal from the credentials, RPC server) is
  // not there yet: the library runs on a fresh in-memory principal blessed
  // by itself, so that its own default blessings pass every check.
  auto p = x::ref::lib::security::NewPrincipal();
  if (!p.ok()) fatal("NewPrincipal failed: ", p.error());
  base::Result<y42::security::Blessings> self = (*p)->BlessSelf("tidestore");
  if (!self.ok()) fatal("BlessSelf failed: ", self.error());
  if (base::Error err = (*p)->BlessingStore()->SetDefault(*self)) fatal("SetDefault failed: ", err);
  if (base::Error err = y42::security::AddToRoots(**p, *self)) fatal("AddToRoots failed: ", err);
  auto [root, cancel] = y42::context::RootContext();
  (void)cancel;  // the library lives as long as the process
  y42::context::Ptr ctx = y42::WithPrincipal(root, *p);
  base::Result<lib::Served> served = lib::ServeInProcess(ctx, lib::Opts());
  if (!served.ok()) fatal("server.NewService() failed: ", served.error());
  bridge::Install(served->Bridge);
}

}  // namespace

// The library has one life per process: a second call finds it started.
extern "C" void y42_tidestore_Init(void) {
  static std::once_flag once;
  std::call_once(once, start);
}
