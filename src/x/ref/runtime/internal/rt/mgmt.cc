// Management start-up: when a parent process passed a launch configuration,
// serve the application cycle under a principal of its own and tell the
// parent where.
#include <string>

#include "base/base64.h"
#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/lib/exec/config.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/rt/runtime.h"
#include "y42/appcycle.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/errors.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/security/caveat.h"
#include "y42/security/names.h"
#include "y42/ydl/reflect.h"
#include "y42/yom/oneshot.h"

namespace x::ref::runtime::internal::rt {

namespace ysec = ::y42::security;
namespace lsec = ::x::ref::lib::security;

namespace {

// The first three keys must be set and non-empty, while the blessings are optional. The last is
// not read from the configuration: it is the key under which the parent is sent the server's name.
constexpr char kParentName[] = "MGMT_PARENT_PROCESS_NAME";
constexpr char kChildProtocol[] = "MGMT_CHILD_PROCESS_PROTOCOL";
constexpr char kChildAddress[] = "MGMT_CHILD_PROCESS_ADDRESS";
constexpr char kAppCycleBlessings[] = "MGMT_APP_CYCLE_BLESSINGS";
constexpr char kAppCycleManagerName[] = "MGMT_APP_CYCLE_MANAGER_NAME";

// A required, non-empty key of the configuration.
base::Result<std::string> requiredKey(const context::Ptr& ctx,
                                      const ::x::ref::lib::exec::Config& cfg, const char* key) {
  auto v = cfg.Get(key);
  if (!v.ok()) return v.error();
  if (v->empty()) return errConfigKeyNotSet.New(ctx, key);
  return *v;
}

// The blessings of the configuration: base64 (URL-safe alphabet, padded) of
// their binary encoding.
base::Result<ysec::Blessings> decodeBlessings(const std::string& text) {
  auto raw = base::Base64Decode(text, base::Base64Alphabet::kURL);
  if (!raw.ok()) return raw.error();
  ysec::Blessings b;
  if (base::Error err = ::y42::yom::Decode(*raw, &b)) return err;
  return b;
}

// Calls Set on the parent with the manager key and this server's name. The 60 seconds bound the
// whole call, so an unreachable parent delays start-up but cannot block it for good.
base::Error callbackToParent(const context::Ptr& ctx, const std::string& parentName,
                             const std::string& myName) {
  auto [tctx, cancel] =
      context::WithTimeout(ctx, base::Duration::FromChrono(std::chrono::seconds(60)));
  std::string key = kAppCycleManagerName;
  std::string name = myName;
  base::Error err = ::y42::GetClient(tctx)->Call(
      tctx, parentName, "Set",
      {::y42::ydl::ReflectValue::Of(key), ::y42::ydl::ReflectValue::Of(name)}, {}, {});
  cancel();
  return err;
}

}  // namespace

base::Error Runtime::Init(const context::Ptr& ctx) {
  auto done = ::x::ref::lib::apilog::LogCall(ctx);
  base::Error err = initMgmt(ctx);
  done(ctx);
  return err;
}

// Runs in the order its parts depend on: configuration, listen address, a blessed principal, the
// server, and last the call to the parent, which needs the server's endpoint.
base::Error Runtime::initMgmt(const context::Ptr& ctxIn) {
  auto cfgRead = ::x::ref::lib::exec::ReadConfigFromOSEnv();
  if (!cfgRead.ok()) return errInvalidConfig.New(ctxIn, cfgRead.error());
  std::shared_ptr<::x::ref::lib::exec::Config> cfg = *cfgRead;
  // No configuration means that no parent is waiting for an answer, which is a success and not an
  // error.
  if (!cfg) return base::Error();

  // Without the parent's name there is no one to tell where the server is.
  auto parent = requiredKey(ctxIn, *cfg, kParentName);
  if (!parent.ok()) return parent.error();

  auto protocol = requiredKey(ctxIn, *cfg, kChildProtocol);
  if (!protocol.ok()) return protocol.error();
  auto address = requiredKey(ctxIn, *cfg, kChildAddress);
  if (!address.ok()) return address.error();
  ::y42::rpc::ListenSpec spec;
  spec.Addrs.push_back({*protocol, *address});
  context::Ptr ctx = WithListenSpec(ctxIn, spec);

  std::shared_ptr<ysec::Principal> rtPrincipal = GetPrincipal(ctx);
  ysec::Blessings extend;
  // Falls back to the runtime's default blessings only when the key cannot be read. A value that
  // is there but does not decode ends start-up instead.
  if (auto text = cfg->Get(kAppCycleBlessings); text.ok()) {
    auto b = decodeBlessings(*text);
    if (!b.ok()) return b.error();
    extend = *b;
  } else {
    extend = rtPrincipal->BlessingStore()->Default().first;
  }

  auto p = lsec::NewPrincipal();
  if (!p.ok()) return p.error();
  std::shared_ptr<ysec::Principal> mgmt = *p;
  // The runtime's principal signs for the new principal's public key, extending the chosen
  // blessings with "instance". The management server thus has a key of its own, with a name
  // derived from the application's.
  auto blessings =
      rtPrincipal->Bless(mgmt->PublicKey(), extend, "instance", ysec::unconstrainedUseCaveat());
  if (!blessings.ok()) return blessings.error();
  if (base::Error err = ysec::AddToRoots(*mgmt, *blessings)) return err;
  if (base::Error err = mgmt->BlessingStore()->SetDefault(*blessings)) return err;
  if (auto set = mgmt->BlessingStore()->Set(*blessings, ysec::BlessingPattern("...")); !set.ok()) {
    return set.error();
  }

  // This also builds a namespace and a client for the new principal, so the later call to the
  // parent is made as the management principal.
  auto pctx = WithPrincipal(ctx, mgmt);
  if (!pctx.ok()) return pctx.error();
  // The server gets a context that can be cancelled on its own, which lets the failure paths below
  // end it without touching the caller's context.
  auto [sctx, cancel] = context::WithCancel(*pctx);
  std::shared_ptr<::y42::AppCycle> cycle = GetAppCycle(sctx);
  if (!cycle) {
    cancel();
    return errNoAppCycle.New(sctx);
  }
  ::y42::ServerResult s = WithNewServer(sctx, "", cycle->Remote(), nullptr, {});
  if (s.err) {
    cancel();
    return s.err;
  }
  // Cancelling is what makes the server stop; the wait then keeps an error from being returned
  // while it is still running.
  auto stopServer = [&, srv = s.server] {
    cancel();
    srv->Closed()->Wait();
  };
  ::y42::rpc::ServerStatus st = s.server->Status();
  if (st.Endpoints.empty()) {
    stopServer();
    return errNoMgmtEndpoint.New(sctx);
  }
  // The parent gets the first endpoint only. If it cannot be told, the server is stopped, since
  // nobody would know where to find it.
  if (base::Error err = callbackToParent(sctx, *parent, st.Endpoints[0].Name())) {
    stopServer();
    return err;
  }
  return base::Error();
}

}  // namespace x::ref::runtime::internal::rt
