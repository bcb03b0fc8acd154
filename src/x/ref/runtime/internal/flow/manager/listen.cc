// Listening, published endpoints and roaming of the manager. Minimal
// bodies: listeners are not yet made, so a manager publishes only its
// proxy endpoints or its "bidi" endpoint.
#include <utility>

#include "x/ref/runtime/internal/flow/manager/conncache.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager_internal.h"
#include "y42/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"

namespace x::ref::runtime::internal::flow::manager {

namespace yflow = ::y42::flow;
namespace naming = ::y42::naming;
namespace security = ::y42::security;

bool manager::listeningStopped() const {
  if (ls_ == nullptr) return true;
  base::MutexLock l(&ls_->mu);
  return !ls_->listeners.has_value();
}

base::Result<base::SignalPtr> manager::Listen(const ::y42::context::Ptr& ctx,
                                              const std::string& protocol,
                                              const std::string& address) {
  if (ls_ == nullptr) return NewErrListeningWithNullRid(ctx);
  (void)address;
  return yflow::ErrNetwork.New(ctx, NewErrUnknownProtocol(ctx, protocol));
}

base::Result<std::shared_ptr<yflow::Listener>> manager::listen(const ::y42::context::Ptr& ctx,
                                                               const std::string& protocol,
                                                               const std::string&) {
  return NewErrUnknownProtocol(ctx, protocol);
}

base::Result<manager::createdEndpoints> manager::createEndpoints(const ::y42::context::Ptr&,
                                                                 const naming::Endpoint& ep) {
  return createdEndpoints{{ep}, false};
}

void manager::updateEndpointBlessingsLocked(const std::vector<std::string>& names) {
  for (auto& [ln, st] : *ls_->listeners) {
    st.tmplEndpoint = st.tmplEndpoint.WithBlessingNames(names);
    for (naming::Endpoint& ep : st.leps) ep = ep.WithBlessingNames(names);
  }
  ls_->fireDirtyLocked();
}

void manager::lnAcceptLoop(const ::y42::context::Ptr&, std::shared_ptr<yflow::Listener>,
                           naming::Endpoint, ::y42::rpc::ListenAddr, base::SignalPtr acceptFailed) {
  acceptFailed->Close();
}

void manager::acceptConn(std::shared_ptr<yflow::Conn> c, naming::Endpoint,
                         std::shared_ptr<flowHandler> fh) {
  c->Close().IgnoreError();
  if (fh->cached() != nullptr) fh->cached()->Close();
}

void manager::monitorNetworkChanges(const ::y42::context::Ptr&, base::SignalPtr done) {
  done->Close();
}

void manager::updateRoamingEndpoints(const ::y42::context::Ptr&) {}

base::SignalPtr manager::refreshServerBlessings() {
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx_);
  if (p == nullptr) return nullptr;
  auto [blessings, changed] = p->BlessingStore()->Default();
  std::vector<std::string> names = security::BlessingNames(*p, blessings);
  base::MutexLock l(&ls_->mu);
  ls_->serverBlessings = blessings;
  ls_->serverNames = names;
  ls_->blessingsChanged = changed;
  if (ls_->listeners.has_value()) updateEndpointBlessingsLocked(names);
  return changed;
}

void manager::stopListening() {
  if (ls_ == nullptr) return;
  cacheTicker_.Stop();
  std::map<std::shared_ptr<yflow::Listener>, endpointState> listeners;
  std::function<void()> stopRoaming;
  {
    base::MutexLock l(&ls_->mu);
    if (ls_->listeners.has_value()) listeners = std::move(*ls_->listeners);
    ls_->listeners.reset();
    if (ls_->dirty != nullptr) ls_->dirty->Close();
    ls_->dirty = nullptr;
    stopRoaming = std::move(ls_->stopRoaming);
    ls_->stopRoaming = nullptr;
    for (auto& [key, f] : ls_->proxyFlows) f->Close().IgnoreError();
  }
  if (stopRoaming) stopRoaming();
  for (auto& [ln, st] : listeners) ln->Close().IgnoreError();
  ls_->listenLoops.Wait();
}

void manager::StopListening(const ::y42::context::Ptr& ctx) {
  if (ls_ == nullptr) return;
  stopListening();
  cache_->EnterLameDuckMode(ctx);
  ls_->q.Close();
}

yflow::ListenStatus manager::Status() const {
  yflow::ListenStatus status;
  if (ls_ == nullptr) return status;
  {
    base::MutexLock l(&ls_->mu);
    status.Endpoints = ls_->proxyEndpoints;
    if (ls_->listeners.has_value()) {
      for (const auto& [ln, st] : *ls_->listeners) {
        status.Endpoints.insert(status.Endpoints.end(), st.leps.begin(), st.leps.end());
      }
    }
    status.ProxyErrors = ls_->proxyErrors;
    status.ListenErrors = ls_->listenErrors;
    status.Dirty = ls_->dirty;
  }
  if (status.Endpoints.empty()) {
    naming::Endpoint ep;
    ep.Protocol = "bidi";
    ep.RoutingID = rid_;
    status.Endpoints.push_back(std::move(ep));
  }
  return status;
}

bool manager::isTemporaryError(const base::Error&) { return false; }
bool manager::isTooManyOpenFiles(const base::Error&) { return false; }

}  // namespace x::ref::runtime::internal::flow::manager
