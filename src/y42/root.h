// The root API: the one place through which a program starts the runtime
// and reaches the services it creates.
//
// A runtime profile registers the process's one runtime factory while the
// library starts (RegisterRuntimeFactory); the program then calls Init once:
//
//   auto [ctx, shutdown] = y42::Init();          // stops the process on failure
//   auto [cctx, client, err] = y42::WithNewClient(ctx, {});
//   auto [sctx, server, serr] = y42::WithNewDispatchingServer(ctx, "", disp, {});
//   ...
//   shutdown();                                  // a later Init is then allowed
//
// The accessors below look the current runtime up and forward to it; called
// before Init (or after shutdown), or while the factory runs, they stop the
// process. The plain context readers of runtime.h (GetPrincipal, GetClient,
// GetNamespace, GetListenSpec) read what the runtime stored and need no
// runtime, so the layers below can be used and tested without one.
//
// Misuse (a second factory, a second Init, an accessor out of turn) ends the
// process through the exit hook (exit.h), which a host may replace.
#ifndef Y42_ROOT_H_
#define Y42_ROOT_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/namespace/namespace.h"
#include "y42/rpc/call_model.h"
#include "y42/rpc/model.h"
#include "y42/security/principal.h"

namespace y42 {

class AppCycle;
namespace discovery {
class T;
}  // namespace discovery
namespace flow {
class Manager;
}  // namespace flow

// A context with a new RPC client; on failure the given context and no client.
struct ClientResult {
  context::Ptr ctx;
  std::shared_ptr<rpc::Client> client;
  base::Error err;
};

// A context with a new namespace client; on failure the given context.
struct NamespaceResult {
  context::Ptr ctx;
  std::shared_ptr<namespace_::T> ns;
  base::Error err;
};

// The server's context and the server; on failure the given context.
struct ServerResult {
  context::Ptr ctx;
  std::shared_ptr<rpc::Server> server;
  base::Error err;
};

// What a runtime implements. Operations in slot order.
class Runtime {
 public:
  virtual ~Runtime() = default;

  virtual std::shared_ptr<AppCycle> GetAppCycle(const context::Ptr& ctx) const = 0;
  virtual context::Ptr GetBackgroundContext(const context::Ptr& ctx) const = 0;
  virtual std::shared_ptr<rpc::Client> GetClient(const context::Ptr& ctx) const = 0;
  virtual rpc::ListenSpec GetListenSpec(const context::Ptr& ctx) const = 0;
  virtual std::shared_ptr<namespace_::T> GetNamespace(const context::Ptr& ctx) const = 0;
  virtual std::shared_ptr<security::Principal> GetPrincipal(const context::Ptr& ctx) const = 0;
  virtual std::shared_ptr<rpc::Dispatcher> GetReservedNameDispatcher(
      const context::Ptr& ctx) const = 0;
  virtual base::Error Init(const context::Ptr& ctx) = 0;
  virtual base::Result<std::shared_ptr<discovery::T>> NewDiscovery(const context::Ptr& ctx) = 0;
  virtual base::Result<std::shared_ptr<flow::Manager>> NewFlowManager(
      const context::Ptr& ctx, base::Duration channelTimeout) = 0;
  virtual context::Ptr WithBackgroundContext(const context::Ptr& ctx) = 0;
  virtual context::Ptr WithListenSpec(const context::Ptr& ctx, const rpc::ListenSpec& spec) = 0;
  virtual ClientResult WithNewClient(const context::Ptr& ctx, const rpc::ClientOpts& opts) = 0;
  virtual ServerResult WithNewDispatchingServer(const context::Ptr& ctx, const std::string& name,
                                                std::shared_ptr<rpc::Dispatcher> disp,
                                                const rpc::ServerOpts& opts) = 0;
  virtual NamespaceResult WithNewNamespace(const context::Ptr& ctx,
                                           const std::vector<std::string>& roots) = 0;
  virtual ServerResult WithNewServer(const context::Ptr& ctx, const std::string& name,
                                     const rpc::Object& object,
                                     std::shared_ptr<security::Authorizer> auth,
                                     const rpc::ServerOpts& opts) = 0;
  virtual base::Result<context::Ptr> WithPrincipal(const context::Ptr& ctx,
                                                   std::shared_ptr<security::Principal> p) = 0;
  virtual context::Ptr WithReservedNameDispatcher(const context::Ptr& ctx,
                                                  std::shared_ptr<rpc::Dispatcher> disp) = 0;
};

// Ends a runtime: no arguments, no result.
using Shutdown = std::function<void()>;

// What a factory returns: the runtime, the context for the program and the
// factory's own shutdown; or an error.
struct FactoryResult {
  std::shared_ptr<Runtime> runtime;
  context::Ptr ctx;
  Shutdown shutdown;
  base::Error err;
};
using RuntimeFactory = std::function<FactoryResult(const context::Ptr& ctx)>;

// Records the process's one factory; a second registration stops the process
// with both registrations' call stacks.
void RegisterRuntimeFactory(RuntimeFactory factory);

// Starts the runtime through the registered factory and returns the
// program's context and the function that ends the runtime. Stops the
// process when there is no factory, when a runtime is already started, or
// when the factory or the runtime's own Init fails.
std::pair<context::Ptr, Shutdown> Init();

// Whether a runtime is running, so that the accessors below may be called;
// a module that can work without one asks first.
bool RuntimeRunning();

// Accessors of the current runtime.
ClientResult WithNewClient(const context::Ptr& ctx, const rpc::ClientOpts& opts);
std::shared_ptr<AppCycle> GetAppCycle(const context::Ptr& ctx);
base::Result<std::shared_ptr<discovery::T>> NewDiscovery(const context::Ptr& ctx);
ServerResult WithNewServer(const context::Ptr& ctx, const std::string& name,
                           const rpc::Object& object, std::shared_ptr<security::Authorizer> auth,
                           const rpc::ServerOpts& opts);
ServerResult WithNewDispatchingServer(const context::Ptr& ctx, const std::string& name,
                                      std::shared_ptr<rpc::Dispatcher> disp,
                                      const rpc::ServerOpts& opts);

namespace root_internal {
// The call-stack text: "<file>:<line>: <function>\n" per frame, at most 16
// frames, from the caller of the function that calls it.
std::string getStack();
// Forgets the factory, for tests that register their own in a fresh process.
void resetForTest();
}  // namespace root_internal

}  // namespace y42

#endif  // Y42_ROOT_H_
