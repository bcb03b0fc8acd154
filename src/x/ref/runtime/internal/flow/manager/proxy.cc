// Listening through a proxy. Minimal bodies: ProxyListen is refused and
// forwarded flows are closed.
#include <utility>

#include "base/go.h"
#include "x/ref/lib/security/prepare_discharges.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager_internal.h"
#include "y42/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/principal.h"

namespace x::ref::runtime::internal::flow::manager {

namespace yflow = ::y42::flow;
namespace naming = ::y42::naming;
namespace security = ::y42::security;

base::Result<base::SignalPtr> manager::ProxyListen(const ::y42::context::Ptr& ctx,
                                                   const std::string&, const naming::Endpoint&) {
  if (ls_ == nullptr) return NewErrListeningWithNullRid(ctx);
  return yflow::NewErrBadState(ctx, NewErrManagerClosed(ctx));
}

base::Result<std::vector<naming::Endpoint>> manager::readProxyResponse(
    const ::y42::context::Ptr& ctx, const std::shared_ptr<yflow::Flow>& f) {
  f->Close().IgnoreError();
  return NewErrInvalidProxyResponse(ctx, "");
}

base::Error manager::readAndUpdateProxyEndpoints(const ::y42::context::Ptr& ctx,
                                                 const std::string& name,
                                                 const std::shared_ptr<yflow::Flow>& f,
                                                 const std::string& key,
                                                 const std::vector<std::string>&) {
  base::Result<std::vector<naming::Endpoint>> eps = readProxyResponse(ctx, f);
  if (!eps.ok()) {
    updateProxyEndpoints({}, name, eps.error(), key);
    return eps.error();
  }
  updateProxyEndpoints(std::move(*eps), name, base::Error(), key);
  return base::Error();
}

void manager::updateProxyEndpoints(std::vector<naming::Endpoint> eps, const std::string& name,
                                   const base::Error& err, const std::string& key) {
  base::MutexLock l(&ls_->mu);
  if (err) ls_->proxyFlows.erase(key);
  ls_->proxyEndpoints = std::move(eps);
  ls_->proxyErrors[name] = err;
  ls_->fireDirtyLocked();
}

bool manager::endpointsEqual(const std::vector<naming::Endpoint>& a,
                             const std::vector<naming::Endpoint>& b) {
  return a.size() == b.size() && a == b;
}

void manager::acceptProxiedFlow(std::shared_ptr<yflow::Flow> f) { f->Close().IgnoreError(); }

base::Error proxyFlowHandler::HandleFlow(std::shared_ptr<yflow::Flow> f) {
  std::shared_ptr<manager> m = m_.lock();
  if (m == nullptr) return f->Close();
  base::Go("mgr-proxied", [m, f] { m->acceptProxiedFlow(f); }).Detach();
  return base::Error();
}

base::Result<yflow::PeerAuthorization> proxyAuthorizer::AuthorizePeer(const ::y42::context::Ptr&,
                                                                      const naming::Endpoint&,
                                                                      const naming::Endpoint&,
                                                                      const security::Blessings&,
                                                                      const yflow::Discharges&) {
  return yflow::PeerAuthorization{};
}

base::Result<yflow::PeerBlessings> proxyAuthorizer::BlessingsForPeer(
    const ::y42::context::Ptr& ctx, const std::vector<std::string>& peerNames) {
  yflow::PeerBlessings out;
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx);
  if (p == nullptr) return out;
  out.Blessings = p->BlessingStore()->ForPeer(peerNames);
  out.Discharges =
      ::x::ref::lib::security::PrepareDischarges(ctx, out.Blessings, peerNames, "", {}).first;
  return out;
}

}  // namespace x::ref::runtime::internal::flow::manager
