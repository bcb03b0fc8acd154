// A proxy for the manager's tests: it listens on loopback tcp, accepts
// connections like any server, and plays the proxy's side of proxy
// listening. A flow whose first message is a ProxyServerRequest registers a
// server: the proxy answers it as told (endpoints, an error response, or a
// message that is no answer) and keeps the flow. Any other flow is a client
// that dialed a server through the proxy: its first message (the client's
// Setup) and everything after it are forwarded, both ways, over a new flow
// that the proxy opens on the server's connection.
//
//   testProxy proxy(WithPrincipalNamed(ctx, "proxy"));
//   auto done = mgr->ProxyListen(ctx, "p", proxy.Endpoint());
//   // mgr->Status().Endpoints now holds proxy.EndpointFor(mgr->RoutingID())
//   client->Dial(ctx, proxy.EndpointFor(mgr->RoutingID()), auth, 0);
//
// Every task is joined by the destructor, which closes the listener, the
// connections and the flows first.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_TESTPROXY_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_TESTPROXY_TESTUTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "y42/context/context.h"
#include "y42/flow/message/message.h"
#include "y42/flow/model.h"
#include "y42/naming/endpoint.h"

namespace x::ref::runtime::internal::flow::manager::testing {

// A context carrying a new principal whose default blessings are name.
::y42::context::Ptr WithPrincipalNamed(const ::y42::context::Ptr& ctx, const std::string& name);
// Makes the principal of ctx recognise the root of the default blessings
// of the principal of other.
void Trust(const ::y42::context::Ptr& ctx, const ::y42::context::Ptr& other);
// The default blessing names of the principal of ctx.
std::vector<std::string> DefaultNames(const ::y42::context::Ptr& ctx);

// The identifier of the error an identified error wraps (its last
// parameter); "" when it wraps none.
std::string CauseID(const base::Error& err);

// Accepts every peer, naming it by its blessings; presents the default
// blessings.
class acceptAll final : public ::y42::flow::PeerAuthorizer {
 public:
  base::Result<::y42::flow::PeerAuthorization> AuthorizePeer(
      const ::y42::context::Ptr&, const ::y42::naming::Endpoint&, const ::y42::naming::Endpoint&,
      const ::y42::security::Blessings& remote, const ::y42::flow::Discharges&) override {
    return ::y42::flow::PeerAuthorization{{remote.String()}, {}};
  }
  base::Result<::y42::flow::PeerBlessings> BlessingsForPeer(
      const ::y42::context::Ptr&, const std::vector<std::string>&) override {
    return ::y42::flow::PeerBlessings{};
  }
};

class testProxy {
 public:
  // How the proxy answers a server's request.
  enum class Answer {
    Endpoints,  // a ProxyResponse with EndpointFor(the server's routing id)
    Error,      // a ProxyErrorResponse with errorText
    Wrong,      // a HealthCheckRequest, which is no answer
  };

  explicit testProxy(const ::y42::context::Ptr& ctx, Answer answer = Answer::Endpoints,
                     std::string errorText = "");
  ~testProxy();
  testProxy(const testProxy&) = delete;
  testProxy& operator=(const testProxy&) = delete;

  // The proxy's own endpoint (its routing id, no blessing names).
  ::y42::naming::Endpoint Endpoint() const { return ep_; }
  // Where a client reaches the server of routing id rid through the proxy.
  ::y42::naming::Endpoint EndpointFor(const ::y42::naming::RoutingID& rid) const;

  // Waits for the next server request and returns the server's routing id.
  ::y42::naming::RoutingID NextRequest();
  // Sends one more message on the flow of the latest server.
  base::Error Send(const ::y42::flow::message::Message& m) EXCLUDES(mu_);
  // Closes the flow of the latest server.
  void CloseServerFlow() EXCLUDES(mu_);

  // Clients forwarded so far.
  int forwarded() const EXCLUDES(mu_);
  // Server requests received so far.
  int requests() const EXCLUDES(mu_);

 private:
  class handler;
  void acceptLoop();
  void serveFlow(std::shared_ptr<::y42::flow::Flow> f) EXCLUDES(mu_);
  void forward(std::shared_ptr<::y42::flow::Flow> client, std::string first) EXCLUDES(mu_);
  void start(std::string name, std::function<void()> fn) EXCLUDES(mu_);

  ::y42::context::Ptr ctx_;  // constant after construction
  ::y42::context::CancelFunc cancel_;
  const Answer answer_;
  const std::string errorText_;
  const std::shared_ptr<handler> handler_;
  std::shared_ptr<::y42::flow::Listener> ln_;
  ::y42::naming::Endpoint ep_;
  base::Chan<::y42::naming::RoutingID> requests_{16};

  mutable base::Mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<base::Task> tasks_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<conn::Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<::y42::flow::Flow>> flows_ GUARDED_BY(mu_);
  std::shared_ptr<::y42::flow::Flow> serverFlow_ GUARDED_BY(mu_);
  std::shared_ptr<conn::Conn> serverConn_ GUARDED_BY(mu_);
  int forwarded_ GUARDED_BY(mu_) = 0;
  int requestCount_ GUARDED_BY(mu_) = 0;
};

}  // namespace x::ref::runtime::internal::flow::manager::testing

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_TESTPROXY_TESTUTIL_H_
