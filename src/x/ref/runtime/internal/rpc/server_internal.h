// The server's record and the serving of one call flow (server.h is the
// public side). Only the server's own files and their tests include this.
//
// Lock order: server::mu_ before the publisher's and the manager's locks
// (Status asks both while holding it); rpcStats::mu_ and the statistics
// tree's locks are never taken while mu_ is held, except by the statistic
// functions of the status entries, which take mu_ under the tree lock and
// so must never be read while mu_ is held.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_SERVER_INTERNAL_H_
#define X_REF_RUNTIME_INTERNAL_RPC_SERVER_INTERNAL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/waitgroup.h"
#include "x/ref/runtime/internal/rpc/reserved.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/rpc/server_stats.h"
#include "x/ref/runtime/internal/rpc/type_cache.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/call_model.h"
#include "y42/rpc/model.h"
#include "y42/rpc/wire.h"
#include "y42/security/call.h"
#include "y42/ydl/value.h"

namespace x::ref::lib::publisher {
class T;
}  // namespace x::ref::lib::publisher

namespace x::ref::lib::stats {
class String;
}  // namespace x::ref::lib::stats

namespace y42::yom {
class Encoder;
class Decoder;
}  // namespace y42::yom

namespace x::ref::runtime::internal::flow::conn {
class BufferingFlow;
}  // namespace x::ref::runtime::internal::flow::conn

namespace x::ref::runtime::internal::rpc {

class arrivingFlow;
class headerWait;

namespace yrpc = ::y42::rpc;
namespace security = ::y42::security;

inline constexpr base::Duration kDefaultLameDuckTimeout = 5 * base::Second;
inline constexpr base::Duration kPublishPeriod = 60 * base::Second;

// What a flow server needs of its server: set at creation, constant after.
struct serveState {
  context::Ptr ctx;  // every call is served under a context derived from it
  std::shared_ptr<yrpc::Dispatcher> disp;
  std::shared_ptr<yrpc::Dispatcher> dispReserved;  // null: none
  bool isLeaf = false;
  std::shared_ptr<typeCache> types;
  std::shared_ptr<rpcStats> stats;
  std::weak_ptr<yrpc::Server> self;  // what ServerCall::Server answers
  CallBudget budget;
};

// The dispatcher of a server made by WithNewServer: the one object at the
// empty suffix.
class leafDispatcher final : public yrpc::Dispatcher {
 public:
  leafDispatcher(yrpc::Object invoker, std::shared_ptr<security::Authorizer> auth)
      : invoker_(std::move(invoker)), auth_(std::move(auth)) {}
  base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
      const context::Ptr& ctx, const std::string& suffix) const override;

 private:
  const yrpc::Object invoker_;
  const std::shared_ptr<security::Authorizer> auth_;
};

// One call flow: reads the request, finds and authorizes the object, runs
// the method and writes the answer. It is the method's StreamServerCall and
// the authorizers' security::Call. Used by one thread at a time: the method
// during Invoke, serve before and after it.
class flowServer final : public yrpc::StreamServerCall,
                         public security::Call,
                         public std::enable_shared_from_this<flowServer> {
 public:
  flowServer(std::shared_ptr<::y42::flow::Flow> f, std::shared_ptr<const serveState> server);
  ~flowServer() override;

  // Serves the call and closes the flow.
  base::Error serve();

  // StreamServerCall.
  security::Blessings GrantedBlessings() const override { return grantedBlessings_; }
  ::y42::naming::Endpoint LocalEndpoint() const override;
  ::y42::naming::Endpoint RemoteEndpoint() const override;
  std::shared_ptr<const security::Call> Security() const override;
  std::shared_ptr<yrpc::Server> Server() const override { return server_->self.lock(); }
  std::string Suffix() const override { return suffix_; }
  base::Error Send(::y42::ydl::ReflectValue item) override;
  base::Error Recv(::y42::ydl::ReflectValue item) override;

  // security::Call.
  security::Blessings LocalBlessings() const override;
  const security::DischargeMap& LocalDischarges() const override { return localDischarges_; }
  std::shared_ptr<security::Principal> LocalPrincipal() const override;
  std::string Method() const override { return method_; }
  const std::vector<::y42::ydl::Value>& MethodTags() const override { return tags_; }
  security::Blessings RemoteBlessings() const override;
  const security::DischargeMap& RemoteDischarges() const override { return remoteDischarges_; }
  base::Time Timestamp() const override { return starttime_; }

 private:
  struct processed {
    context::Ptr ctx;
    std::vector<base::Any> results;
    base::Error err;
  };
  processed processRequest();
  base::Result<yrpc::Request> readRPCRequest(const context::Ptr& ctx);
  base::Error readGrantedBlessings(const context::Ptr& ctx, const yrpc::Request& req);
  base::Result<std::pair<std::shared_ptr<yrpc::Invoker>, std::shared_ptr<security::Authorizer>>>
  lookup(const context::Ptr& ctx, const std::string& suffix, const std::string& method);
  base::Error authorizeYtrace(const context::Ptr& ctx);

  const std::shared_ptr<const serveState> server_;
  const std::shared_ptr<::x::ref::runtime::internal::flow::conn::BufferingFlow> flow_;
  const security::DischargeMap localDischarges_;
  const security::DischargeMap remoteDischarges_;
  std::unique_ptr<::y42::yom::Decoder> dec_;
  std::unique_ptr<::y42::yom::Encoder> enc_;
  security::Blessings grantedBlessings_;
  std::string method_;
  std::string suffix_;
  std::vector<::y42::ydl::Value> tags_;
  base::Time starttime_;
  bool endStreamArgs_ = false;
};

// Serves the flows a manager accepts on a pool within the server's
// CallBudget, until Accept fails; returns once every flow it took has been
// served or refused.
base::Error acceptLoop(const context::Ptr& ctx, ::y42::flow::Manager& mgr,
                       const std::shared_ptr<const serveState>& state);

// Serves an accepted flow once its request header is in; until then parks
// it in arrivals, reading only what has come. A flow that ends first is
// closed unserved.
void serveArriving(std::shared_ptr<arrivingFlow> f, const std::shared_ptr<const serveState>& state,
                   headerWait& arrivals);

// Serves one accepted flow: a call flow, a type flow, or one of unknown kind
// (left alone). Its first byte and a call's request header must come within
// the budget's RequestTimeout.
void serveFlow(std::shared_ptr<::y42::flow::Flow> f,
               const std::shared_ptr<const serveState>& state);

// Refuses a flow beyond the budget, briefly: a call flow is answered with
// errTooManyCalls and closed; a type flow is still taken, so that the
// connection's other calls can be served.
void refuseFlow(std::shared_ptr<::y42::flow::Flow> f,
                const std::shared_ptr<const serveState>& state);

// The server record.
class server final : public yrpc::Server, public std::enable_shared_from_this<server> {
 public:
  server() = default;
  ~server() override;

  base::Error AddName(const std::string& name) override EXCLUDES(mu_);
  base::SignalPtr Closed() const override { return closed_; }
  void RemoveName(const std::string& name) override EXCLUDES(mu_);
  yrpc::ServerStatus Status() const override EXCLUDES(mu_);

 private:
  friend NewServerResult WithNewDispatchingServer(
      const context::Ptr& ctx, const std::string& name, std::shared_ptr<yrpc::Dispatcher> disp,
      std::shared_ptr<lib::pubsub::Publisher> settingsPublisher, const yrpc::ServerOpts& opts);

  // Starts the listening tasks; the error of a task that found no thread.
  base::Error listen(const context::Ptr& ctx, const yrpc::ListenSpec& spec) EXCLUDES(mu_);
  void relisten(context::Ptr ctx, std::string protocol, std::string address, base::SignalPtr done,
                base::Error err);
  void connectToProxy(context::Ptr ctx, std::string name);
  base::Result<base::SignalPtr> tryProxyEndpoints(const context::Ptr& ctx, const std::string& name,
                                                  const std::vector<::y42::naming::Endpoint>& eps);
  base::Result<std::vector<::y42::naming::Endpoint>> resolveToEndpoint(const context::Ptr& ctx,
                                                                       const std::string& address);
  void updateEndpointsLoop(context::Ptr ctx, base::SignalPtr dirty);
  void updateEndpointsLocked(const std::vector<::y42::naming::Endpoint>& eps) REQUIRES(mu_);
  void updateDirtyLocked() REQUIRES(mu_);
  void monitorPubStatus(context::Ptr ctx1);
  void stopTask(context::Ptr ctx1, context::CancelFunc publisherCancel,
                std::shared_ptr<lib::stats::String> blessings);
  void exportStatus();
  // Runs fn as a task of active_; the error when no thread could start.
  base::Error startActive(std::string name, std::function<void()> fn);

  // Constant after creation.
  context::Ptr ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<::y42::flow::Manager> flowMgr_;
  std::shared_ptr<serveState> serving_;  // dropped by the stop task at the very end
  std::shared_ptr<rpcStats> stats_;
  bool isLeaf_ = false;
  std::shared_ptr<lib::publisher::T> publisher_;
  base::SignalPtr closed_ = base::NewSignal();
  std::vector<std::string> preferredProtocols_;
  bool servesMountTable_ = false;
  base::Duration lameDuckTimeout_ = kDefaultLameDuckTimeout;
  context::CancelFunc stopListens_;  // set by listen, before any task reads it

  // Long-lived tasks; joined by the stop sequence.
  base::WaitGroup active_;

  mutable base::Mutex mu_;
  base::SignalPtr dirty_ GUARDED_BY(mu_) = base::NewSignal();
  yrpc::ServerState state_ GUARDED_BY(mu_) = yrpc::ServerState::Active;
  std::map<std::string, ::y42::naming::Endpoint> endpoints_ GUARDED_BY(mu_);
};

// True when the endpoint's address is an IPv6 one (not an IPv4 or
// IPv4-mapped address); false when it does not parse.
bool mayBeIPv6(const ::y42::naming::Endpoint& ep);

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_SERVER_INTERNAL_H_
