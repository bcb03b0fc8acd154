// The runtime behind the root API (y42/root.h): it keeps everything it
// creates in the request context and registers every long-lived object (its
// clients, servers, principals, the trace dump and its signal handling) in a
// dependency graph, so that shutdown stops each object only after the objects
// that depend on it.
//
//   rt::InitOptions o;                 // what the profile built
//   o.flags = flags->RuntimeFlags();
//   rt::InitResult r = rt::Init(ctx, std::move(o));
//   if (r.err) return r.err;
//   ... r.ctx holds the principal, the namespace client and the RPC client ...
//   cancel(ctx); r.shutdown();         // cancel first: that starts the closing
//
// The principal is, in this order: one already in the context; the
// credentials directory of the flags (through the security agent client,
// else loaded in-process); the principal of the agent socket named by the
// launch configuration ("MGMT_SECURITY_AGENT_PATH") or, without one, by
// "Y42_AGENT_PATH"; else a new in-memory principal blessed by itself as
// "anonymous-<fruit>-<pid>[@<host>]". No agent configured falls through.
//
// Shutdown order: the runtime's context is cancelled, which starts one
// closing task per registered object; each object stops after every object
// registered as depending on it (every client before the trace dump and
// before its principal); the shutdown function waits for all of them and
// flushes the log.
#ifndef X_REF_RUNTIME_INTERNAL_RT_RUNTIME_H_
#define X_REF_RUNTIME_INTERNAL_RT_RUNTIME_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "x/ref/lib/flags/flags.h"
#include "x/ref/runtime/internal/lib/dependency/dependency.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "y42/root.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::pubsub {
class Publisher;
}  // namespace x::ref::lib::pubsub

namespace x::ref::runtime::internal::rt {

namespace context = ::y42::context;

// Errors of the runtime. Their identifiers keep the path
// "yx/x/ref/option/internal/rt", which peers and tools know them by.
extern const ::y42::yerror::ErrorDef<base::Error> errInvalidConfig;
extern const ::y42::yerror::ErrorDef<std::string> errConfigKeyNotSet;
extern const ::y42::yerror::ErrorDef<> errDiscoveryNotInitialized;
extern const ::y42::yerror::ErrorDef<std::string, base::Error> errCredentialsInit;
// The management start-up's server has no endpoint to give the parent.
extern const ::y42::yerror::ErrorDef<> errNoMgmtEndpoint;
// The runtime was built without an application cycle to serve.
extern const ::y42::yerror::ErrorDef<> errNoAppCycle;

// Module start-up: the modules used, the errors, and the metadata entry
// "y42.RPCEndpointVersion". Idempotent.
void Init();

using DiscoveryFactory =
    std::function<base::Result<std::shared_ptr<::y42::discovery::T>>(const context::Ptr& ctx)>;

// What a profile gives the runtime.
struct InitOptions {
  std::shared_ptr<::y42::AppCycle> appCycle;
  DiscoveryFactory discoveryFactory;                 // empty: none
  naming::namespace_::Factory namespaceFactory;      // empty: none
  std::vector<std::string> protocols;                // empty: none
  std::optional<::y42::rpc::ListenSpec> listenSpec;  // none: not stored
  std::shared_ptr<::x::ref::lib::pubsub::Publisher> settingsPublisher;
  ::x::ref::lib::flags::RuntimeFlags flags;
  std::shared_ptr<::y42::rpc::Dispatcher> reservedDispatcher;  // null: none
  base::Duration connIdleExpiry;                               // 0: none
};

class Runtime;

struct InitResult {
  std::shared_ptr<Runtime> runtime;
  context::Ptr ctx;  // the program's context (the background marker set)
  ::y42::Shutdown shutdown;
  base::Error err;
};

// Builds the runtime on ctx, which must be cancellable: cancelling it starts
// the closing of every registered object. A failing step returns its error
// and undoes nothing (what was registered closes when ctx is cancelled).
InitResult Init(const context::Ptr& ctx, InitOptions options);

// A security agent client: the principal of a credentials directory, and the
// principal served by the agent listening on a socket.
class AgentClient {
 public:
  virtual ~AgentClient() = default;
  // A principal to use for dir, and the operation that releases it.
  struct Loaded {
    std::shared_ptr<::y42::security::Principal> principal;
    std::function<void()> close;
  };
  virtual base::Result<Loaded> LoadPrincipal(const context::Ptr& ctx, const std::string& dir) = 0;
  virtual base::Result<Loaded> NewAgentPrincipal(const context::Ptr& ctx,
                                                 const std::string& socketPath) = 0;
};

// Replaces the process's agent client, which at start is the security agent
// client (x/ref/services/agent/agentlib). Null gives the built-in one, which
// loads a credentials directory in-process without locks and reaches no
// agent (a named agent socket is then not used). Returns the previous one.
// For hosts and tests.
std::shared_ptr<AgentClient> SetAgentClient(std::shared_ptr<AgentClient> agent);

class Runtime final : public ::y42::Runtime, public std::enable_shared_from_this<Runtime> {
 public:
  Runtime();

  std::shared_ptr<::y42::AppCycle> GetAppCycle(const context::Ptr& ctx) const override;
  context::Ptr GetBackgroundContext(const context::Ptr& ctx) const override;
  std::shared_ptr<::y42::rpc::Client> GetClient(const context::Ptr& ctx) const override;
  ::y42::rpc::ListenSpec GetListenSpec(const context::Ptr& ctx) const override;
  std::shared_ptr<::y42::namespace_::T> GetNamespace(const context::Ptr& ctx) const override;
  std::shared_ptr<::y42::security::Principal> GetPrincipal(const context::Ptr& ctx) const override;
  std::shared_ptr<::y42::rpc::Dispatcher> GetReservedNameDispatcher(
      const context::Ptr& ctx) const override;
  // The management start-up, when the environment holds a launch
  // configuration.
  base::Error Init(const context::Ptr& ctx) override;
  base::Result<std::shared_ptr<::y42::discovery::T>> NewDiscovery(const context::Ptr& ctx) override;
  base::Result<std::shared_ptr<::y42::flow::Manager>> NewFlowManager(
      const context::Ptr& ctx, base::Duration channelTimeout) override;
  context::Ptr WithBackgroundContext(const context::Ptr& ctx) override;
  context::Ptr WithListenSpec(const context::Ptr& ctx, const ::y42::rpc::ListenSpec& spec) override;
  ::y42::ClientResult WithNewClient(const context::Ptr& ctx,
                                    const ::y42::rpc::ClientOpts& opts) override;
  ::y42::ServerResult WithNewDispatchingServer(const context::Ptr& ctx, const std::string& name,
                                               std::shared_ptr<::y42::rpc::Dispatcher> disp,
                                               const ::y42::rpc::ServerOpts& opts) override;
  ::y42::NamespaceResult WithNewNamespace(const context::Ptr& ctx,
                                          const std::vector<std::string>& roots) override;
  ::y42::ServerResult WithNewServer(const context::Ptr& ctx, const std::string& name,
                                    const ::y42::rpc::Object& object,
                                    std::shared_ptr<::y42::security::Authorizer> auth,
                                    const ::y42::rpc::ServerOpts& opts) override;
  base::Result<context::Ptr> WithPrincipal(const context::Ptr& ctx,
                                           std::shared_ptr<::y42::security::Principal> p) override;
  context::Ptr WithReservedNameDispatcher(const context::Ptr& ctx,
                                          std::shared_ptr<::y42::rpc::Dispatcher> disp) override;

  // Registers obj (an identity) as depending on `on`; when ctx can be
  // cancelled, a task stops it once ctx ends and every dependent has
  // stopped. On failure stop has run and the error is returned.
  base::Error addChild(const context::Ptr& ctx, const void* obj, std::function<void()> stop,
                       const std::vector<const void*>& on);

  // Waits for every registered object to stop, then flushes the log.
  void shutdown();

 private:
  friend InitResult Init(const context::Ptr& ctx, InitOptions options);

  struct setResult {
    context::Ptr ctx;
    base::Error err;
  };
  setResult setPrincipal(const context::Ptr& ctx, std::shared_ptr<::y42::security::Principal> p,
                         std::function<void()> stop);
  ::y42::NamespaceResult setNewNamespace(const context::Ptr& ctx,
                                         const std::vector<std::string>& roots);
  base::Error initMgmt(const context::Ptr& ctx);
  // Registers a server just created (or passes its error on).
  ::y42::ServerResult registerServer(const context::Ptr& ctx, const rpc::NewServerResult& r);

  ::x::ref::runtime::internal::lib::dependency::Graph deps_;
  context::Ptr ctx_;  // set once at the end of rt::Init
};

namespace internal {
// The self-made blessing name: "anonymous-<fruit>-<pid>", then "@<host>"
// unless the host name is empty or "(none)".
std::string defaultBlessingName(const std::string& host);
}  // namespace internal

}  // namespace x::ref::runtime::internal::rt

#endif  // X_REF_RUNTIME_INTERNAL_RT_RUNTIME_H_
