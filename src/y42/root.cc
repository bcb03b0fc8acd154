/*
 * Keeps one process-wide record of the registered factory and the started runtime, and moves it
 * through three states: idle, started with the factory still running, and running. Registration
 * must come first; internalInit then marks the record started, runs the factory without the lock,
 * publishes the runtime and calls its Init. The accessors fetch the runtime through currentRuntime
 * and forward to it. The returned shutdown puts the record back to idle but keeps the factory, so
 * Init can run again. The record's fields are read and written under its mutex, and misuse ends in
 * stop.
 */
#include "y42/root.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/fmt.h"
#include "base/stack.h"
#include "y42/exit.h"

namespace y42 {
namespace {

// The process-wide start record; never destroyed (late callers may still
// look it up while the process ends).
struct initStateData {
  std::shared_mutex mu;
  std::shared_ptr<Runtime> runtime;  // null while the factory runs
  // The call sites are kept unresolved: resolving them reads the debug
  // information, which only a misuse message needs.
  bool runtimeStarted = false;
  base::PCs runtimeStack;
  RuntimeFactory runtimeFactory;
  base::PCs runtimeFactoryStack;
};

// Kept out of line so that the one skipped frame is really the caller's; inlining would shift the
// count and drop the wrong frame. At most 16 frames are kept.
[[gnu::noinline]] base::PCs captureStack() {
  // Skip this function's caller too: the stack begins with whoever called it.
  return base::CaptureStack(1, 16);
}

std::string stackText(const base::PCs& pcs) {
  std::string out;
  for (uintptr_t pc : pcs) {
    base::Frame f = base::ResolvePC(pc);
    out += base::Sprintf("%s:%d: %s\n", f.file, f.line, f.function);
  }
  return out;
}

// Built on first use, so a registration made by a static initializer in another source file finds
// it ready whatever the initialization order.
initStateData& initState() {
  static auto* s = new initStateData;
  return *s;
}

// Misuse of the root API: the message on standard error, then the exit hook.
[[noreturn]] void stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  Exit(2);
}

// Returns a shared pointer of its own, copied under a shared lock: the runtime stays alive for the
// caller's call even if shutdown clears the record meanwhile, and the lock is no longer held when
// the runtime is entered.
std::shared_ptr<Runtime> currentRuntime() {
  initStateData& s = initState();
  std::shared_lock lock(s.mu);
  if (!s.runtimeStarted) {
    stop(
        "Calling y42 method before initializing the runtime with Init().\n"
        "You should call Init from your main or test function before calling\n"
        "other y42 operations.");
  }
  if (!s.runtime) {
    stop(
        "Calling y42 method during runtime initialization.  You cannot\n"
        "call y42 methods until after the runtime has been constructed.  You may\n"
        "be able to move the offending caller to the Runtime.Init() method of your\n"
        "runtime implementation.");
  }
  return s.runtime;
}

struct initResult {
  context::Ptr ctx;
  Shutdown shutdown;
  base::Error err;
};

[[gnu::noinline]] initResult internalInit() {
  initStateData& s = initState();
  RuntimeFactory factory;
  {
    std::unique_lock lock(s.mu);
    if (!s.runtimeFactory) {
      return {nullptr, nullptr,
              base::NewError("No RuntimeFactory has been registered nor specified. This is "
                             "most likely because your main package has not imported a "
                             "RuntimeFactory")};
    }
    // Copied so that the factory can run after the lock is released; an accessor it calls takes
    // the same mutex.
    factory = s.runtimeFactory;
    base::PCs stack = captureStack();
    if (s.runtimeStarted) {
      return {nullptr, nullptr,
              base::NewError(base::Sprintf("A runtime has already been initialized.\""
                                           "\nThe previous initialization was from:\n%s\nThis "
                                           "registration is from:\n%s\n",
                                           stackText(s.runtimeStack), stackText(stack)))};
    }
    // Set before the lock is released, so a concurrent Init fails above instead of running the
    // factory a second time.
    s.runtimeStarted = true;
    s.runtimeStack = std::move(stack);
  }

  auto [root, cancelRoot] = context::RootContext();
  auto [rtCtx, cancelRt] = context::WithCancel(root);

  FactoryResult f = factory(rtCtx);
  if (f.err) {
    // The record stays started: a later Init fails as a second one.
    cancelRt();
    cancelRoot();
    return {nullptr, nullptr, f.err};
  }
  {
    // Published before the runtime's own Init below, which may therefore use the accessors.
    std::unique_lock lock(s.mu);
    s.runtime = f.runtime;
  }

  // The order matters: the runtime's context is cancelled first, then the factory's own shutdown
  // runs while the root context is not yet cancelled and the accessors still work, and the record
  // is cleared last.
  Shutdown shutdown = [cancelRt = cancelRt, factoryShutdown = f.shutdown, cancelRoot = cancelRoot] {
    cancelRt();
    if (factoryShutdown) factoryShutdown();
    cancelRoot();
    initStateData& st = initState();
    std::unique_lock lock(st.mu);
    st.runtime = nullptr;
    st.runtimeStarted = false;
    st.runtimeStack.clear();
  };

  if (base::Error err = f.runtime->Init(f.ctx)) {
    // Unlike a factory failure, this undoes the whole start: the contexts are cancelled, the
    // factory's shutdown runs and the record is idle again.
    shutdown();
    return {nullptr, nullptr, err};
  }
  return {f.ctx, std::move(shutdown), base::Error()};
}

}  // namespace

namespace root_internal {

[[gnu::noinline]] std::string getStack() {
  // Skip this function's caller too, as captureStack does for its own.
  return stackText(base::CaptureStack(1, 16));
}

void resetForTest() {
  initStateData& s = initState();
  std::unique_lock lock(s.mu);
  s.runtimeFactory = nullptr;
  s.runtimeFactoryStack.clear();
}

}  // namespace root_internal

[[gnu::noinline]] void RegisterRuntimeFactory(RuntimeFactory factory) {
  base::PCs stack = captureStack();
  initStateData& s = initState();
  std::unique_lock lock(s.mu);
  if (s.runtimeFactory) {
    std::string previous = stackText(s.runtimeFactoryStack);
    // stop runs the exit hook, so the lock is dropped first; hook code may then take the mutex.
    lock.unlock();
    stop(base::Sprintf(
        "A RuntimeFactory has already been registered.\nThis is most likely because a library "
        "package is\nimporting a RuntimeFactory.  Look for imports of the form\n"
        "'yx/x/ref/runtime/factories/...' and remove them.  RuntimeFactories should\nonly be "
        "imported in your main package.  Previous registration was from:\n%s\nCurrent "
        "registration is from:\n%s\n",
        previous, stackText(stack)));
  }
  s.runtimeFactory = std::move(factory);
  s.runtimeFactoryStack = std::move(stack);
}

std::pair<context::Ptr, Shutdown> Init() {
  initResult r = internalInit();
  if (r.err) stop(r.err.ToString());
  return {r.ctx, r.shutdown};
}

// False while the factory runs, but already true inside the runtime's own Init. The answer holds
// for the moment of the call, as a shutdown may follow at once.
bool RuntimeRunning() {
  initStateData& s = initState();
  std::shared_lock lock(s.mu);
  return s.runtimeStarted && s.runtime != nullptr;
}

ClientResult WithNewClient(const context::Ptr& ctx, const rpc::ClientOpts& opts) {
  return currentRuntime()->WithNewClient(ctx, opts);
}

std::shared_ptr<AppCycle> GetAppCycle(const context::Ptr& ctx) {
  return currentRuntime()->GetAppCycle(ctx);
}

base::Result<std::shared_ptr<discovery::T>> NewDiscovery(const context::Ptr& ctx) {
  return currentRuntime()->NewDiscovery(ctx);
}

ServerResult WithNewServer(const context::Ptr& ctx, const std::string& name,
                           const rpc::Object& object, std::shared_ptr<security::Authorizer> auth,
                           const rpc::ServerOpts& opts) {
  return currentRuntime()->WithNewServer(ctx, name, object, std::move(auth), opts);
}

ServerResult WithNewDispatchingServer(const context::Ptr& ctx, const std::string& name,
                                      std::shared_ptr<rpc::Dispatcher> disp,
                                      const rpc::ServerOpts& opts) {
  return currentRuntime()->WithNewDispatchingServer(ctx, name, std::move(disp), opts);
}

}  // namespace y42
