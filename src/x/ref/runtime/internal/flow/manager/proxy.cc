// Listening through a proxy: the manager dials the proxy, asks it on a flow
// to serve on its behalf, and publishes the endpoints the proxy answers
// with. Every client connection the proxy forwards arrives as a flow on the
// connection to the proxy and becomes an accepted connection of its own.
#include <set>
#include <utility>

#include "base/go.h"
#include "base/shared_bytes.h"
#include "x/ref/lib/security/prepare_discharges.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "x/ref/runtime/internal/flow/manager/conncache.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager_internal.h"
#include "y42/flow/flow.h"
#include "y42/flow/message/message.h"
#include "y42/runtime.h"
#include "y42/security/authorizer.h"
#include "y42/security/call.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"

namespace x::ref::runtime::internal::flow::manager {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace yflow = ::y42::flow;
namespace naming = ::y42::naming;
namespace security = ::y42::security;

namespace {

// Forgets the flow of a proxy listen that ended, unless a newer listen of
// the same proxy has taken its place.
void forgetProxyFlow(listenState* ls, const std::string& key,
                     const std::shared_ptr<yflow::Flow>& f) {
  base::MutexLock l(&ls->mu);
  auto it = ls->proxyFlows.find(key);
  if (it != ls->proxyFlows.end() && it->second == f) ls->proxyFlows.erase(it);
}

}  // namespace

base::Result<base::SignalPtr> manager::ProxyListen(const context::Ptr& ctx, const std::string& name,
                                                   const naming::Endpoint& ep) {
  if (ls_ == nullptr) return NewErrListeningWithNullRid(ctx);
  base::Result<std::shared_ptr<yflow::Flow>> dialed =
      internalDial(ctx, ep, std::make_shared<proxyAuthorizer>(ls_->serverAuthorizedPeers),
                   acceptChannelTimeout_, true, false);
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<yflow::Flow> f = *dialed;

  const std::string key = ep.String();
  std::vector<std::string> serverNames;
  {
    base::MutexLock l(&ls_->mu);
    if (!ls_->listeners.has_value()) {
      // Stopping would not close this flow: its reader would wait forever.
      f->Close().IgnoreError();
      return yflow::NewErrBadState(ctx, NewErrManagerClosed(ctx));
    }
    ls_->proxyFlows[key] = f;
    serverNames = ls_->serverNames;
  }

  std::string request;
  message::Append(message::ProxyServerRequest{}, request);
  std::string_view part = request;
  if (base::Error err = f->WriteMsg({&part, 1}).err) {
    forgetProxyFlow(ls_.get(), key, f);
    updateProxyEndpoints({}, name, err, key);
    return err;
  }
  if (base::Error err = readAndUpdateProxyEndpoints(ctx, name, f, key, serverNames)) return err;

  base::SignalPtr done = base::NewSignal();
  std::shared_ptr<manager> self = shared_from_this();
  base::Task t = base::Go("mgr-proxy-reader", [self, ctx, name, f, key, serverNames, done] {
    base::Error err;
    while (!(err = self->readAndUpdateProxyEndpoints(ctx, name, f, key, serverNames))) {
    }
    ctx->VI(2)->Infof("proxy listen through %v ended: %v", key, err.ToString());
    done->Close();
  });
  if (!t.started()) {
    f->Close().IgnoreError();
    forgetProxyFlow(ls_.get(), key, f);
    updateProxyEndpoints({}, name, t.err(), key);
    return t.err();
  }
  t.Detach();
  return done;
}

base::Result<std::vector<naming::Endpoint>> manager::readProxyResponse(
    const context::Ptr& ctx, const std::shared_ptr<yflow::Flow>& f) {
  base::Result<std::string> raw = f->ReadMsg();
  if (!raw.ok()) {
    f->Close().IgnoreError();
    return raw.error();
  }
  base::Result<message::Message> m = message::Read(ctx, base::SharedBytes(std::move(*raw)));
  if (!m.ok()) {
    f->Close().IgnoreError();
    return MaybeWrapError(yflow::ErrBadArg, ctx, m.error());
  }
  if (auto* resp = std::get_if<message::ProxyResponse>(&*m)) return std::move(resp->Endpoints);
  f->Close().IgnoreError();
  if (auto* resp = std::get_if<message::ProxyErrorResponse>(&*m)) {
    return NewErrProxyResponse(ctx, resp->Error);
  }
  return yflow::NewErrBadArg(ctx, NewErrInvalidProxyResponse(ctx, std::string(message::Name(*m))));
}

base::Error manager::readAndUpdateProxyEndpoints(const context::Ptr& ctx, const std::string& name,
                                                 const std::shared_ptr<yflow::Flow>& f,
                                                 const std::string& key,
                                                 const std::vector<std::string>& serverNames) {
  base::Result<std::vector<naming::Endpoint>> eps = readProxyResponse(ctx, f);
  if (!eps.ok()) {
    forgetProxyFlow(ls_.get(), key, f);
    updateProxyEndpoints({}, name, eps.error(), key);
    return eps.error();
  }
  for (naming::Endpoint& ep : *eps) ep = ep.WithBlessingNames(serverNames);
  updateProxyEndpoints(std::move(*eps), name, base::Error(), key);
  return base::Error();
}

// The caller has already forgotten the flow of a failed listen (only if it
// still is the one under the key).
void manager::updateProxyEndpoints(std::vector<naming::Endpoint> eps, const std::string& name,
                                   const base::Error& err, const std::string&) {
  base::MutexLock l(&ls_->mu);
  std::string newText = err ? err.ToString() : "";
  std::string oldText;
  if (auto it = ls_->proxyErrors.find(name); it != ls_->proxyErrors.end() && it->second) {
    oldText = it->second.ToString();
  }
  if (endpointsEqual(ls_->proxyEndpoints, eps) && newText == oldText) return;
  ls_->proxyEndpoints = std::move(eps);
  ls_->proxyErrors[name] = err;
  ls_->fireDirtyLocked();
}

bool manager::endpointsEqual(const std::vector<naming::Endpoint>& a,
                             const std::vector<naming::Endpoint>& b) {
  if (a.size() != b.size()) return false;
  std::set<std::string> texts;
  for (const naming::Endpoint& ep : a) texts.insert(ep.String());
  for (const naming::Endpoint& ep : b) {
    auto it = texts.find(ep.String());
    if (it == texts.end()) return false;
    texts.erase(it);
  }
  return texts.empty();
}

base::Error proxyFlowHandler::HandleFlow(std::shared_ptr<yflow::Flow> f) {
  std::shared_ptr<manager> m = m_.lock();
  if (m == nullptr) return f->Close();
  listenState* ls = m->ls();
  if (ls == nullptr) return f->Close();
  {
    base::MutexLock l(&ls->mu);
    if (!ls->listeners.has_value()) return f->Close();
    // Counted with the accept loops, so that nothing of the listening side
    // runs once stopping has waited for them.
    ls->listenLoops.Add(1);
  }
  base::Task t = base::Go("mgr-proxied", [m, f] { m->acceptProxiedFlow(f); });
  if (!t.started()) {
    ls->listenLoops.Done();
    f->Close().IgnoreError();
    return t.err();
  }
  t.Detach();
  return base::Error();
}

void manager::acceptProxiedFlow(std::shared_ptr<yflow::Flow> f) {
  auto fh = std::make_shared<flowHandler>(weak_from_this(), base::NewSignal());
  base::Result<std::shared_ptr<conn::Conn>> c =
      conn::Conn::NewAccepted(ctx_, ls_->serverAuthorizedPeers, f, f->LocalEndpoint(),
                              kSupportedVersions, kHandshakeTimeout, acceptChannelTimeout_, fh);
  if (!c.ok()) {
    int64_t suppressed = 0;
    if (ls_->peerLogs.allow(base::Now(), &suppressed)) {
      if (suppressed > 0) ctx_->Errorf("%d lines about failed peers suppressed", suppressed);
      ctx_->Errorf("failed to create accepted conn: %v", c.error().ToString());
    }
    f->Close().IgnoreError();
  } else if (base::Error err = cache_->InsertWithRoutingID(NewCachedConn(*c), false)) {
    ctx_->Errorf("failed to create accepted conn: %v", err.ToString());
    (*c)->Close(ctx_, err);
  }
  fh->cached()->Close();
  ls_->listenLoops.Done();
}

namespace {

// Whether one of the proxy's valid names matches one of the patterns; the
// plain error names what was compared.
base::Error matchPatterns(const context::Ptr& ctx, const security::Call& call,
                          const std::vector<security::BlessingPattern>& patterns) {
  auto [names, rejected] = security::RemoteBlessingNames(ctx, &call);
  for (const security::BlessingPattern& p : patterns) {
    if (p.MatchedBy(names)) return base::Error();
  }
  std::vector<std::string> texts(patterns.begin(), patterns.end());
  return base::Errorf("proxy names: %v (rejected: %v) do not match one of the proxy patterns: %v",
                      names, rejected, texts);
}

}  // namespace

// A proxy sees every client of this server, so it is vetted like any peer:
// against the blessing names its endpoint lists, else against the
// configured patterns, else by the default rule that the two ends share a
// blessing name up to extension.
base::Result<yflow::PeerAuthorization> proxyAuthorizer::AuthorizePeer(
    const context::Ptr& ctx, const naming::Endpoint& localEndpoint,
    const naming::Endpoint& remoteEndpoint, const security::Blessings& remoteBlessings,
    const yflow::Discharges& remoteDischarges) {
  security::CallParams params = ::x::ref::runtime::internal::flow::PeerCallParams(
      ctx, localEndpoint, remoteEndpoint, remoteBlessings, remoteDischarges);
  if (params.LocalPrincipal != nullptr)
    params.LocalBlessings = params.LocalPrincipal->BlessingStore()->Default().first;
  std::shared_ptr<const security::Call> call = security::NewCall(std::move(params));
  base::Error err;
  if (!remoteEndpoint.BlessingNames().empty()) {
    err = security::EndpointAuthorizer()->Authorize(ctx, *call);
  } else if (!patterns_.empty()) {
    err = matchPatterns(ctx, *call, patterns_);
  } else {
    err = security::DefaultAuthorizer()->Authorize(ctx, *call);
  }
  if (err) return err;
  return yflow::PeerAuthorization{};
}

base::Result<yflow::PeerBlessings> proxyAuthorizer::BlessingsForPeer(
    const context::Ptr& ctx, const std::vector<std::string>& peerNames) {
  yflow::PeerBlessings out;
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx);
  if (p == nullptr) return out;
  out.Blessings = p->BlessingStore()->ForPeer(peerNames);
  out.Discharges =
      ::x::ref::lib::security::PrepareDischarges(ctx, out.Blessings, peerNames, "", {}).first;
  return out;
}

}  // namespace x::ref::runtime::internal::flow::manager
