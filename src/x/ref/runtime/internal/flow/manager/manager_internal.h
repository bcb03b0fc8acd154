// The manager record, its listening state and its flow handlers, shared by
// the files of the manager: manager.cc (creation, maintenance, dialing,
// accepting), listen.cc (listening, endpoints, roaming) and proxy.cc
// (listening through a proxy).
//
// Tasks per manager: the maintenance task (blessings changes, the cache
// ticker, shutdown when the creation context ends); one short task per
// transport dial; one accept loop per listener, one waiting task that holds
// the accepted connections whose peer has not spoken yet, and one handshake
// task per accepted connection once its peer speaks (all counted in
// listenLoops); one task per flow a proxy forwards; one reader of proxy
// responses per proxy listen; at most one network-change monitor. The peer
// budget (budget.h) bounds the handshakes in progress per listener and per
// remote host.
//
// Lock order: the listening lock (listenState::mu) is never held together
// with the connection cache's mutex, nor across a transport operation or a
// handshake. No lock of the manager is held while a transport dials.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_MANAGER_INTERNAL_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_MANAGER_INTERNAL_H_

#include <unistd.h>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log_limit.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/timer.h"
#include "base/waitgroup.h"
#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/lib/upcqueue/upcqueue.h"
#include "y42/context/context.h"
#include "y42/flow/model.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/routing_id.h"
#include "y42/rpc/model.h"
#include "y42/security/blessing_pattern.h"
#include "y42/security/blessings.h"

namespace x::ref::lib::pubsub {
class Publisher;
}

namespace x::ref::runtime::internal::flow::manager {

class ConnCache;  // conncache.h
class manager;

// The endpoints published for one listener.
struct endpointState {
  std::vector<::y42::naming::Endpoint> leps;  // published
  ::y42::naming::Endpoint tmplEndpoint;       // the listener's own endpoint
  bool roaming = false;                       // the host was unspecified: leps follow the network
};

// The listening state of a manager with a routing id.
struct listenState {
  listenState(std::shared_ptr<::x::ref::lib::pubsub::Publisher> publisher,
              std::vector<::y42::security::BlessingPattern> peers)
      : dhcpPublisher(std::move(publisher)), serverAuthorizedPeers(std::move(peers)) {}
  ~listenState() NO_THREAD_SAFETY_ANALYSIS {
    if (wakeFd >= 0) close(wakeFd);
  }

  // The accept queue.
  lib::upcqueue::T<std::shared_ptr<::y42::flow::Flow>> q;
  // Takes accepted flows in place of q while set (HandOverFlows); held
  // shared for each call of it.
  base::SharedMutex takeMu;
  std::shared_ptr<const TakeFlow> take GUARDED_BY(takeMu);
  // Of the lines logged about accepted peers.
  base::LogLimit peerLogs;
  // Accept loops and accepted-connection handshake tasks.
  base::WaitGroup listenLoops;
  // Its presence allows roaming; constant.
  const std::shared_ptr<::x::ref::lib::pubsub::Publisher> dhcpPublisher;
  // Handed to every accepted connection; required of dialed peers when not
  // empty. Constant.
  const std::vector<::y42::security::BlessingPattern> serverAuthorizedPeers;

  // The listening lock.
  base::Mutex mu;
  ::y42::security::Blessings serverBlessings GUARDED_BY(mu);
  std::vector<std::string> serverNames GUARDED_BY(mu);
  // Closed when the default blessings change; read by the maintenance task.
  base::SignalPtr blessingsChanged GUARDED_BY(mu);
  // Absent once listening has stopped: the "stopped" mark.
  std::optional<std::map<std::shared_ptr<::y42::flow::Listener>, endpointState>> listeners
      GUARDED_BY(mu){std::in_place};
  std::vector<::y42::naming::Endpoint> proxyEndpoints GUARDED_BY(mu);
  std::map<std::string, base::Error> proxyErrors GUARDED_BY(mu);  // by proxy name
  std::map<::y42::rpc::ListenAddr, base::Error> listenErrors GUARDED_BY(mu);
  // Closed and replaced at every change visible in Status; null once
  // listening has stopped.
  base::SignalPtr dirty GUARDED_BY(mu) = base::NewSignal();
  // Stops the network-change monitor and waits for it; empty: none runs.
  std::function<void()> stopRoaming GUARDED_BY(mu);
  // The open flow of each proxy listen, by the proxy endpoint's text.
  std::map<std::string, std::shared_ptr<::y42::flow::Flow>> proxyFlows GUARDED_BY(mu);
  // Network-change monitors started: at most one per manager.
  int monitorsStarted GUARDED_BY(mu) = 0;
  // The handshakes in progress on accepted connections, oldest first: what
  // the peer budget's handshake figures count.
  struct handshake {
    uint64_t id;
    const ::y42::flow::Listener* ln;
    std::string host;  // the remote host; empty when unknown
    std::shared_ptr<::y42::flow::Conn> c;
  };
  std::list<handshake> handshakes GUARDED_BY(mu);
  uint64_t nextHandshake GUARDED_BY(mu) = 0;
  // Accepted connections whose peer has not sent a byte yet: they wait, on
  // the one waiting task of the manager, for their first bytes, and only
  // then get a handshake task.
  struct silent {
    uint64_t id;  // of the handshake
    int fd;
    std::shared_ptr<::y42::flow::Conn> c;
    ::y42::naming::Endpoint localEP;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<silent> waiting GUARDED_BY(mu);
  bool waitingTaskRuns GUARDED_BY(mu) = false;
  // Wakes the waiting task (an eventfd; -1 until the task first starts).
  int wakeFd GUARDED_BY(mu) = -1;

  // Set before the first Listen and constant after: what the accept loops
  // use to free file descriptors (null: the cache's KillConnections) and
  // the clock of their pause after a temporary failure (null: the system
  // clock).
  std::function<base::Error(const ::y42::context::Ptr&, int)> killConnections;
  base::Clock* clock = nullptr;

  // Closes dirty and puts a new open signal in its place (nothing once
  // listening has stopped).
  void fireDirtyLocked() REQUIRES(mu) {
    if (dirty == nullptr) return;
    dirty->Close();
    dirty = base::NewSignal();
  }
};

// Puts every flow the peer opens into the accept queue; with a cached
// signal, only once it is closed (the connection is in the cache, or has
// failed), so that Accept never yields a flow whose connection the cache
// cannot find yet.
class flowHandler final : public conn::FlowHandler {
 public:
  flowHandler(std::weak_ptr<manager> m, base::SignalPtr cached)
      : m_(std::move(m)), cached_(std::move(cached)) {}
  base::Error HandleFlow(std::shared_ptr<::y42::flow::Flow> f) override;
  // Null: no wait.
  const base::SignalPtr& cached() const { return cached_; }

 private:
  const std::weak_ptr<manager> m_;
  const base::SignalPtr cached_;
};

// The handler of a connection this manager dials: holds every incoming flow
// until the connection is cached and its real handler installed
// (handlerReady). A flow whose connection closes meanwhile is dropped, so
// the connection's read loop never waits for a handler that will not come.
class hybridHandler final : public conn::FlowHandler {
 public:
  base::Error HandleFlow(std::shared_ptr<::y42::flow::Flow> f) override;
  // Installs h (null: incoming flows are closed) and releases the held
  // flows. Only the first call counts.
  void setReady(std::shared_ptr<conn::FlowHandler> h);
  const base::SignalPtr& ready() const { return ready_; }

 private:
  base::Mutex mu_;
  std::shared_ptr<conn::FlowHandler> handler_ GUARDED_BY(mu_);
  bool set_ GUARDED_BY(mu_) = false;
  const base::SignalPtr ready_ = base::NewSignal();
};

// The handler of a connection to a proxy this manager listens through:
// every flow the proxy forwards becomes a connection of its own, on a task
// of its own.
class proxyFlowHandler final : public conn::FlowHandler {
 public:
  explicit proxyFlowHandler(std::weak_ptr<manager> m) : m_(std::move(m)) {}
  base::Error HandleFlow(std::shared_ptr<::y42::flow::Flow> f) override;

 private:
  const std::weak_ptr<manager> m_;
};

// Vets a proxy this manager listens through by the blessing names of its
// endpoint; presents the blessings the principal's store offers to it.
class proxyAuthorizer final : public ::y42::flow::PeerAuthorizer {
 public:
  proxyAuthorizer() = default;
  // A proxy whose endpoint names no blessings must match one of patterns;
  // with none either, it must share a blessing name with this principal.
  explicit proxyAuthorizer(std::vector<::y42::security::BlessingPattern> patterns)
      : patterns_(std::move(patterns)) {}
  base::Result<::y42::flow::PeerAuthorization> AuthorizePeer(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& localEndpoint,
      const ::y42::naming::Endpoint& remoteEndpoint,
      const ::y42::security::Blessings& remoteBlessings,
      const ::y42::flow::Discharges& remoteDischarges) override;
  base::Result<::y42::flow::PeerBlessings> BlessingsForPeer(
      const ::y42::context::Ptr& ctx, const std::vector<std::string>& peerNames) override;

 private:
  const std::vector<::y42::security::BlessingPattern> patterns_;
};

// The protocol versions this manager speaks.
inline constexpr ::y42::rpc::version::RPCVersionRange kSupportedVersions{10, 14};
// The time limit of every handshake the manager runs.
inline constexpr base::Duration kHandshakeTimeout = 60 * base::Second;

// How long a task that must run (the maintenance task) waits to try again
// when no thread could be had.
inline constexpr base::Duration kRetryPause = 10 * base::Millisecond;

// How often the maintenance task asks the cache to retire connections: 5
// minutes, or half the idle expiry when that is shorter, but at least 10ms.
base::Duration maintenancePeriod(base::Duration idleExpiry);

// The manager. Everything but the listening state is constant after
// construction (the cache and the ticker guard themselves).
class manager final : public ::y42::flow::Manager, public std::enable_shared_from_this<manager> {
 private:
  struct Token {};

 public:
  manager(Token, const ::y42::context::Ptr& ctx, ::y42::naming::RoutingID rid,
          std::shared_ptr<::x::ref::lib::pubsub::Publisher> dhcpPublisher,
          base::Duration channelTimeout, base::Duration idleExpiry,
          std::vector<::y42::security::BlessingPattern> authorizedPeers);
  ~manager() override;

  static std::shared_ptr<manager> create(
      const ::y42::context::Ptr& ctx, ::y42::naming::RoutingID rid,
      std::shared_ptr<::x::ref::lib::pubsub::Publisher> dhcpPublisher,
      base::Duration channelTimeout, base::Duration idleExpiry,
      std::vector<::y42::security::BlessingPattern> authorizedPeers);

  // y42::flow::Manager (manager.cc).
  base::Result<std::shared_ptr<::y42::flow::Flow>> Accept(const ::y42::context::Ptr& ctx) override;
  base::SignalPtr Closed() const override { return closed_; }
  base::Result<std::shared_ptr<::y42::flow::Flow>> Dial(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& remote,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration channelTimeout) override;
  base::Result<std::shared_ptr<::y42::flow::Flow>> DialCached(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& remote,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration channelTimeout) override;
  base::Result<std::shared_ptr<::y42::flow::Flow>> DialSideChannel(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& remote,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration channelTimeout) override;
  ::y42::naming::RoutingID RoutingID() const override { return rid_; }

  // Listening (listen.cc).
  base::Result<base::SignalPtr> Listen(const ::y42::context::Ptr& ctx, const std::string& protocol,
                                       const std::string& address) override;
  void StopListening(const ::y42::context::Ptr& ctx) override;
  ::y42::flow::ListenStatus Status() const override;

  // Listening through a proxy (proxy.cc).
  base::Result<base::SignalPtr> ProxyListen(const ::y42::context::Ptr& ctx, const std::string& name,
                                            const ::y42::naming::Endpoint& proxy) override;

  // Dialing (manager.cc). proxy: the remote is a proxy this manager
  // listens through; sideChannel: the flow does not keep its connection
  // busy.
  base::Result<std::shared_ptr<::y42::flow::Flow>> internalDial(
      const ::y42::context::Ptr& ctx, const ::y42::naming::Endpoint& remote,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration channelTimeout, bool proxy,
      bool sideChannel);
  // Opens a flow on c with the blessings auth chooses for the peer's names.
  base::Result<std::shared_ptr<::y42::flow::Flow>> dialFlow(
      const ::y42::context::Ptr& ctx, const std::shared_ptr<conn::Conn>& c,
      const ::y42::naming::Endpoint& remote, const std::vector<std::string>& names,
      const std::vector<::y42::security::RejectedBlessing>& rejected, base::Duration channelTimeout,
      const std::shared_ptr<::y42::flow::PeerAuthorizer>& auth, bool sideChannel);
  // The transport dial, on a task of its own; the end of ctx wins.
  base::Result<std::shared_ptr<::y42::flow::Conn>> dial(
      const ::y42::context::Ptr& ctx, const std::shared_ptr<::y42::flow::Protocol>& p,
      const std::string& protocol, const std::string& address);
  // Protocol and address of c's local address, with rid.
  static ::y42::naming::Endpoint localEndpoint(const ::y42::flow::Conn& c,
                                               ::y42::naming::RoutingID rid);
  // Installs the real handler of a dialed connection and releases its held
  // flows.
  void handlerReady(const std::shared_ptr<hybridHandler>& fh, bool proxy);

  // Listening helpers (listen.cc).
  // True without listening state or once listening has stopped.
  bool listeningStopped() const;
  base::Result<std::shared_ptr<::y42::flow::Listener>> listen(const ::y42::context::Ptr& ctx,
                                                              const std::string& protocol,
                                                              const std::string& address);
  struct createdEndpoints {
    std::vector<::y42::naming::Endpoint> eps;
    bool roaming = false;
  };
  base::Result<createdEndpoints> createEndpoints(const ::y42::context::Ptr& ctx,
                                                 const ::y42::naming::Endpoint& ep);
  void updateEndpointBlessingsLocked(const std::vector<std::string>& names) REQUIRES(ls_->mu);
  void lnAcceptLoop(const ::y42::context::Ptr& ctx, std::shared_ptr<::y42::flow::Listener> ln,
                    ::y42::naming::Endpoint localEP, ::y42::rpc::ListenAddr errKey,
                    base::SignalPtr acceptFailed, PeerBudget budget);
  // Counts the handshake of c, accepted on ln, and returns its id; gives up
  // (closes) the oldest handshake of the same host, or else of ln, that the
  // budget has no room for.
  uint64_t startHandshake(const ::y42::flow::Listener* ln, std::shared_ptr<::y42::flow::Conn> c,
                          const PeerBudget& budget) EXCLUDES(ls_->mu);
  void endHandshake(uint64_t id) EXCLUDES(ls_->mu);
  // Gives up (closes) the n oldest handshakes of every listener, or all
  // there are when fewer; how many.
  int giveUpOldestHandshakes(int n) EXCLUDES(ls_->mu);
  // Starts the handshake task of c (counted as id), or makes it wait for its
  // peer's first bytes when its descriptor can be watched.
  void handshakeWhenSpoken(uint64_t id, std::shared_ptr<::y42::flow::Conn> c,
                           ::y42::naming::Endpoint localEP) EXCLUDES(ls_->mu);
  void startHandshakeTask(uint64_t id, std::shared_ptr<::y42::flow::Conn> c,
                          ::y42::naming::Endpoint localEP) EXCLUDES(ls_->mu);
  // The waiting task: polls the silent connections until each speaks, is
  // given up or outstays the handshake time-out, and ends with listening.
  void waitForSilentPeers() EXCLUDES(ls_->mu);
  // The handshake task of one accepted transport connection (counted as id).
  void acceptConn(std::shared_ptr<::y42::flow::Conn> c, ::y42::naming::Endpoint localEP,
                  std::shared_ptr<flowHandler> fh, uint64_t id);
  void monitorNetworkChanges(const ::y42::context::Ptr& ctx, base::SignalPtr done);
  void updateRoamingEndpoints(const ::y42::context::Ptr& ctx);
  // Stops listeners, proxy flows, roaming and the cache ticker, and waits
  // for the accept loops and handshake tasks.
  void stopListening();
  // Reads the principal's new default blessings into the listening state and
  // the published endpoints; returns the store's new change signal.
  base::SignalPtr refreshServerBlessings();
  static bool isTemporaryError(const base::Error& err);
  static bool isTooManyOpenFiles(const base::Error& err);

  // Proxy helpers (proxy.cc).
  base::Result<std::vector<::y42::naming::Endpoint>> readProxyResponse(
      const ::y42::context::Ptr& ctx, const std::shared_ptr<::y42::flow::Flow>& f);
  base::Error readAndUpdateProxyEndpoints(const ::y42::context::Ptr& ctx, const std::string& name,
                                          const std::shared_ptr<::y42::flow::Flow>& f,
                                          const std::string& key,
                                          const std::vector<std::string>& serverNames);
  void updateProxyEndpoints(std::vector<::y42::naming::Endpoint> eps, const std::string& name,
                            const base::Error& err, const std::string& key);
  static bool endpointsEqual(const std::vector<::y42::naming::Endpoint>& a,
                             const std::vector<::y42::naming::Endpoint>& b);
  // The task of one flow a proxy forwards: it becomes an accepted connection.
  void acceptProxiedFlow(std::shared_ptr<::y42::flow::Flow> f);

  // The maintenance task (manager.cc), and its start.
  void maintenance(base::SignalPtr blessingsChanged);
  static void startMaintenance(std::shared_ptr<manager> m, base::SignalPtr blessingsChanged);

  // The statistics name prefix: "rpc/flow/<routing id>".
  const std::string& statsPrefix() const { return statsPrefix_; }
  const std::shared_ptr<ConnCache>& cache() const { return cache_; }
  listenState* ls() const { return ls_.get(); }
  const ::y42::context::Ptr& ctx() const { return ctx_; }
  base::Duration acceptChannelTimeout() const { return acceptChannelTimeout_; }

 private:
  const ::y42::naming::RoutingID rid_;
  const base::SignalPtr closed_ = base::NewSignal();
  const std::shared_ptr<ConnCache> cache_;
  // Present exactly when rid_ is not the null routing id.
  const std::unique_ptr<listenState> ls_;
  const ::y42::context::Ptr ctx_;
  const base::Duration acceptChannelTimeout_;
  const base::Duration idleExpiry_;
  base::Ticker cacheTicker_;  // Stop is safe from any task
  const std::string statsPrefix_;
};

}  // namespace x::ref::runtime::internal::flow::manager

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_MANAGER_MANAGER_INTERNAL_H_
