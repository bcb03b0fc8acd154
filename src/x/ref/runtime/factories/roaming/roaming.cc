/*
 * Builds the process's runtime from command-line flags and a set of services. Init registers the
 * factory and the flag groups once; NewRuntime calls it again, then parses the flags before
 * reading any of them. It next creates the application cycle, discovery, listen spec and debug
 * dispatcher, and passes them to the runtime's own initialisation. Each failure after the cycle
 * exists shuts down what was already started, and success returns one function that stops
 * everything.
 */
#include "x/ref/runtime/factories/roaming/roaming.h"

#include <memory>
#include <mutex>
#include <optional>

#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/discovery/factory/factory.h"
#include "x/ref/lib/flags/flags.h"
#include "x/ref/lib/pubsub/pubsub.h"
#include "x/ref/lib/security/securityflag/securityflag.h"
#include "x/ref/runtime/internal/flags_config.h"
#include "x/ref/runtime/internal/lib/appcycle/appcycle.h"
#include "x/ref/runtime/internal/rt/runtime.h"
#include "x/ref/runtime/protocols/wsh/wsh.h"
#include "x/ref/services/debug/debuglib/dispatcher.h"
#include "y42/flow/flow.h"

namespace x::ref::runtime::factories::roaming {

namespace lflags = ::x::ref::lib::flags;
namespace rtinternal = ::x::ref::runtime::internal;

namespace {

// The runtime and listen groups, from start-up to the end of the process.
lflags::Flags* commonFlags = nullptr;

std::mutex argsMu;
// Unset means the process's own arguments are parsed; an empty vector means none are. UseArgs({})
// therefore differs from never calling UseArgs.
std::optional<std::vector<std::string>> givenArgs;  // guarded by argsMu

base::Error parseFlags() {
  std::optional<std::vector<std::string>> args;
  {
    std::lock_guard<std::mutex> l(argsMu);
    // Copied so that the lock is not held while flags are parsed.
    args = givenArgs;
  }
  if (!args) return rtinternal::ParseFlagsAndSetUpLogger(*commonFlags);
  if (base::Error err = rtinternal::ParseFlagsFrom(*commonFlags, *args)) return err;
  return rtinternal::SetUpLoggerFromFlags();
}

}  // namespace

void Init() {
  static std::once_flag once;
  // Also orders the write of commonFlags before its use: NewRuntime passes through here first, so
  // it sees the pointer set whichever thread ran the body.
  std::call_once(once, [] {
    protocols::wsh::Init();
    services::debug::debuglib::Init();
    ::x::ref::lib::security::securityflag::Init();
    rtinternal::rt::Init();
    ::y42::RegisterRuntimeFactory(NewRuntime);
    ::y42::flow::RegisterUnknownProtocol("wsh", ::y42::flow::RegisteredProtocol("wsh").Protocol);
    // Only registers the flags; their values are parsed later, in NewRuntime. The released object
    // is never freed.
    commonFlags = lflags::CreateAndRegister(base::CommandLine(),
                                            {lflags::FlagGroup::Runtime, lflags::FlagGroup::Listen})
                      .release();
  });
}

void UseArgs(std::vector<std::string> args) {
  std::lock_guard<std::mutex> l(argsMu);
  givenArgs = std::move(args);
}

::y42::FactoryResult NewRuntime(const ::y42::context::Ptr& ctx) {
  Init();
  if (base::Error err = parseFlags()) {
    return {nullptr, nullptr, nullptr, err};
  }
  auto cloud = rtinternal::InitCloudVM();
  // Nothing has been started yet, so this return needs no clean-up.
  if (!cloud.ok()) return {nullptr, nullptr, nullptr, cloud.error()};
  std::function<void()> cloudCleanup = *cloud;

  std::shared_ptr<rtinternal::lib::appcycle::AppCycle> cycle = rtinternal::lib::appcycle::New();

  // Every protocol of the plugin table; nothing is built before the first
  // request for a discovery object.
  namespace dfactory = ::x::ref::lib::discovery::factory;
  base::Result<std::shared_ptr<::x::ref::lib::discovery::Factory>> disc = dfactory::New(ctx, {});
  // The cycle and the cloud set-up precede discovery, so they are undone by hand here; ownShutdown
  // does not exist yet.
  if (!disc.ok()) {
    cycle->Shutdown();
    if (cloudCleanup) cloudCleanup();
    return {nullptr, nullptr, nullptr, disc.error()};
  }
  std::shared_ptr<::x::ref::lib::discovery::Factory> discovery = *disc;
  // Without any plugin there is no discovery to give: the runtime answers
  // errDiscoveryNotInitialized, as it does without a factory.
  const bool withDiscovery = !dfactory::Protocols().empty();

  lflags::ListenFlags lf = commonFlags->ListenFlags();
  ::y42::rpc::ListenSpec spec;
  for (const lflags::ListenAddress& a : lf.Addrs) spec.Addrs.push_back({a.Protocol, a.Address});
  spec.Proxy = lf.Proxy;
  spec.AddressChooser = rtinternal::NewAddressChooser(::x::lib::ylog::Log());

  // Stops the process when the permissions flags cannot be read.
  std::shared_ptr<const ::y42::security::Authorizer> authz =
      ::x::ref::lib::security::securityflag::NewAuthorizerOrDie();
  std::shared_ptr<::y42::rpc::Dispatcher> debug = services::debug::debuglib::NewDispatcher(
      std::const_pointer_cast<::y42::security::Authorizer>(authz));

  // Captures by value, so each copy of this closure keeps the cycle and discovery alive. The
  // runtime's objects can go only once the returned shutdown function is released too.
  auto ownShutdown = [cycle, cloudCleanup, discovery] {
    cycle->Shutdown();
    if (cloudCleanup) cloudCleanup();
    discovery->Shutdown();
  };

  rtinternal::rt::InitOptions o;
  o.appCycle = cycle;
  if (withDiscovery) {
    // Calls New on the shared discovery factory for each request, so sessions share one factory
    // rather than building their own.
    o.discoveryFactory = [discovery](const ::y42::context::Ptr& c) { return discovery->New(c); };
  }
  o.listenSpec = spec;
  o.settingsPublisher = std::make_shared<::x::ref::lib::pubsub::Publisher>();
  o.flags = commonFlags->RuntimeFlags();
  o.reservedDispatcher = debug;
  rtinternal::rt::InitResult r = rtinternal::rt::Init(ctx, std::move(o));
  // A failed initialisation leaves only this function's own services to stop; the runtime's
  // shutdown is not called.
  if (r.err) {
    ownShutdown();
    return {nullptr, nullptr, nullptr, r.err};
  }
  return {r.runtime, r.ctx,
          [ownShutdown, rtShutdown = r.shutdown] {
            // Own services stop before the runtime they were handed to.
            ownShutdown();
            rtShutdown();
          },
          base::Error()};
}

}  // namespace x::ref::runtime::factories::roaming
