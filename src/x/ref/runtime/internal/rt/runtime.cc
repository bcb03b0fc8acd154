/*
 * Builds the runtime and the objects it hands out. Init layers a context with settings, logging,
 * tracing, namespace, principal and client, and later calls derive new contexts from it. The
 * settings travel on the context as initData, so the methods read them from there and not from the
 * Runtime. Principals, clients and servers are registered through addChild in one dependency
 * graph, with a task per object that stops it when its context ends. The graph holds back an
 * object until those that depend on it are gone, and shutdown waits for the whole graph.
 */
#include "x/ref/runtime/internal/rt/runtime.h"

#include <errno.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/go.h"
#include "base/path.h"
#include "base/strings.h"
#include "x/lib/metadata/metadata.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/internal/logger/manager.h"
#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/lib/signals/signals.h"
#include "x/ref/lib/stats/func.h"
#include "x/ref/lib/stats/stats.h"
#include "x/ref/runtime/internal/flags_config.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/runtime/internal/rt/internal.h"
#include "x/ref/runtime/internal/ytrace/ytrace.h"
#include "y42/i18n/catalogue.h"
#include "y42/i18n/lang_id.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/routing_id.h"
#include "y42/runtime.h"
#include "y42/ytrace/format.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::rt {

namespace yerror = ::y42::yerror;
namespace yrpc = ::y42::rpc;
namespace ysec = ::y42::security;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace dependency = ::x::ref::runtime::internal::lib::dependency;

constexpr yerror::Package kPkg{"yx/x/ref/option/internal/rt"};
const yerror::ErrorDef<base::Error> errInvalidConfig{
    kPkg, "errInvalidConfig", yerror::NoRetry,
    "{1:}{2:} failed to decode config from the OS environment {:_}"};
const yerror::ErrorDef<std::string> errConfigKeyNotSet{kPkg, "errConfigKeyNotSet", yerror::NoRetry,
                                                       "{1:}{2:} {3} is not set{:_}"};
const yerror::ErrorDef<> errDiscoveryNotInitialized{
    kPkg, "errDiscoveryNotInitialized", yerror::NoRetry, "{1:}{2:} discovery not initialized"};
// The arguments count from {3}: first the credentials directory, then the cause, in the order
// initPrincipal passes them.
const yerror::ErrorDef<std::string, base::Error> errCredentialsInit{
    kPkg, "errCredentialsInit", yerror::NoRetry,
    "failed to initialize credentials, perhaps you need to create them with 'principal create "
    "{3}' (error: {4})"};

const yerror::ErrorDef<> errNoMgmtEndpoint{kPkg, "errNoMgmtEndpoint", yerror::NoRetry,
                                           "{1:}{2:} the management server has no endpoint"};
const yerror::ErrorDef<> errNoAppCycle{kPkg, "errNoAppCycle", yerror::NoRetry,
                                       "{1:}{2:} no application cycle to serve"};

// The default endpoint version of the naming module.
constexpr int kRPCEndpointVersion = 6;

// Does the process-wide registration once, however many runtimes are created. Concurrent callers
// wait until the first has finished, so the errors and statistics are in place when any of them
// returns.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::x::ref::lib::stats::Init();
    rpcimpl::Init();
    naming::namespace_::Init();
    flow::manager::Init();
    yerror::RegisterAll({&errInvalidConfig, &errConfigKeyNotSet, &errDiscoveryNotInitialized,
                         &errCredentialsInit, &errNoMgmtEndpoint, &errNoAppCycle});
    ::x::lib::metadata::Insert("y42.RPCEndpointVersion", std::to_string(kRPCEndpointVersion));
  });
}

namespace {

// The runtime's own context keys; other modules cannot name them.
struct backgroundKey {
  // The keys carry no data, so all values of a key type are equal. That is how a freshly made key
  // finds what was stored under another one; the type alone tells the keys apart.
  friend bool operator==(backgroundKey, backgroundKey) { return true; }
};
struct reservedDispatcherKey {
  friend bool operator==(reservedDispatcherKey, reservedDispatcherKey) { return true; }
};
struct initDataKey {
  friend bool operator==(initDataKey, initDataKey) { return true; }
};

// The values fixed at initialisation.
struct initData {
  std::shared_ptr<::y42::AppCycle> appCycle;
  DiscoveryFactory discoveryFactory;
  naming::namespace_::Factory namespaceFactory;
  std::vector<std::string> protocols;
  std::shared_ptr<::x::ref::lib::pubsub::Publisher> settingsPublisher;
  base::Duration connIdleExpiry;
};

// Returns empty settings when the context has none, so callers can use the result without a null
// check. Empty protocols and a zero expiry then simply add no options.
std::shared_ptr<const initData> getInitData(const context::Ptr& ctx) {
  base::Any v = context::Value(ctx, initDataKey{});
  const auto* d = v.Get<std::shared_ptr<const initData>>();
  return d ? *d : std::make_shared<const initData>();
}

// The identity under which the trace dump is registered; every client the
// runtime makes depends on it.
const char ytraceDependency = 0;

// Starts at -1 because it is incremented before use, which makes the first number 0.
std::atomic<int32_t> setPrincipalCounter{-1};

// The program path, as the process was started.
std::string programPath() {
  std::vector<std::string> args = ::x::ref::lib::flags::ProcessArgs();
  return args.empty() ? std::string() : args[0];
}

}  // namespace

Runtime::Runtime() = default;

// Registers obj as depending on the objects in `on` and starts the task that stops it when ctx
// ends. The address is the object's identity in the graph, so stop should own the object to keep
// that address from being reused too early. stop must be callable, as it is invoked without a
// check.
base::Error Runtime::addChild(const context::Ptr& ctx, const void* obj, std::function<void()> stop,
                              const std::vector<const void*>& on) {
  // On failure stop runs at once, so the caller has nothing left to release.
  if (base::Error err = deps_.Depend(obj, on)) {
    stop();
    return err;
  }
  base::SignalPtr done = context::Done(ctx);
  if (done == nullptr) return base::Error();  // never cancelled: nothing closes it
  // The task ends once the object has stopped; shutdown waits for that
  // through the graph, so it never outlives the runtime's use of it.
  base::Go("rt.addChild", [self = shared_from_this(), done, obj, stop = std::move(stop)] {
    done->Wait();
    Runtime* rt = self.get();
    // The order matters: first wait for whatever depends on obj, then stop it, and only then
    // release what it depends on. A client is therefore closed before its principal's stop
    // function runs, even if both contexts end together.
    std::function<void()> release = rt->deps_.CloseAndWait(obj);
    stop();
    release();
  }).Detach();
  return base::Error();
}

// Only waits: the stop functions run in the tasks of addChild, once their contexts end. The log is
// flushed last, so that it includes what those functions wrote. ctx_ is still null if Init did not
// get to its end.
void Runtime::shutdown() {
  deps_.CloseAndWaitForAll();
  if (ctx_) ctx_->FlushLog();
}

// ---- readers ---------------------------------------------------------------

std::shared_ptr<::y42::AppCycle> Runtime::GetAppCycle(const context::Ptr& ctx) const {
  return getInitData(ctx)->appCycle;
}

context::Ptr Runtime::GetBackgroundContext(const context::Ptr& ctx) const {
  base::Any v = context::Value(ctx, backgroundKey{});
  const auto* b = v.Get<context::Ptr>();
  // The second test is needed because WithBackgroundContext stores a null pointer on purpose; such
  // a context counts as its own background.
  return b && *b ? *b : ctx;
}

std::shared_ptr<yrpc::Client> Runtime::GetClient(const context::Ptr& ctx) const {
  return ::y42::GetClient(ctx);
}

yrpc::ListenSpec Runtime::GetListenSpec(const context::Ptr& ctx) const {
  return ::y42::GetListenSpec(ctx);
}

std::shared_ptr<::y42::namespace_::T> Runtime::GetNamespace(const context::Ptr& ctx) const {
  return ::y42::GetNamespace(ctx);
}

std::shared_ptr<ysec::Principal> Runtime::GetPrincipal(const context::Ptr& ctx) const {
  return ::y42::GetPrincipal(ctx);
}

std::shared_ptr<yrpc::Dispatcher> Runtime::GetReservedNameDispatcher(
    const context::Ptr& ctx) const {
  base::Any v = context::Value(ctx, reservedDispatcherKey{});
  const auto* d = v.Get<std::shared_ptr<yrpc::Dispatcher>>();
  // Null when none was set, which commonServerOpts takes as a reason to add no option.
  return d ? *d : nullptr;
}

// ---- deriving and creating ---------------------------------------------------

Runtime::setResult Runtime::setPrincipal(const context::Ptr& ctx,
                                         std::shared_ptr<ysec::Principal> p,
                                         std::function<void()> stop) {
  if (p) {
    // The number keeps the statistics of one principal apart when it is set more than once: the
    // same key gives names ending in blessingstore/0 and then, say, blessingstore/3.
    int32_t n = ++setPrincipalCounter;
    std::string prefix = "security/principal/" + p->PublicKey()->String();
    std::string storeName = base::Sprintf("%s/blessingstore/%d", prefix, n);
    std::string rootsName = base::Sprintf("%s/blessingroots/%d", prefix, n);
    // The statistics hold the principal weakly, so that being listed does not keep it alive. Once
    // it is gone they read as empty strings.
    std::weak_ptr<ysec::Principal> weak = p;
    ::x::ref::lib::stats::NewStringFunc(storeName, [weak] {
      auto sp = weak.lock();
      return sp ? sp->BlessingStore()->DebugString() : std::string();
    });
    ::x::ref::lib::stats::NewStringFunc(rootsName, [weak] {
      auto sp = weak.lock();
      return sp ? sp->Roots()->DebugString() : std::string();
    });
    // Wraps the caller's function so that the two statistics are removed after the principal has
    // stopped. Without this they would stay registered under names nobody else knows.
    stop = [stop = std::move(stop), storeName, rootsName] {
      if (stop) stop();
      ::x::ref::lib::stats::Delete(storeName).IgnoreError();
      ::x::ref::lib::stats::Delete(rootsName).IgnoreError();
    };
  }
  // addChild calls stop unconditionally, and calling an empty std::function throws.
  if (!stop) stop = [] {};
  context::Ptr out = ::y42::WithPrincipal(ctx, p);
  // Registered under the raw address of the principal, which is what WithNewClient names as a
  // dependency.
  base::Error err = addChild(out, p.get(), std::move(stop), {});
  return {out, err};
}

::y42::NamespaceResult Runtime::setNewNamespace(const context::Ptr& ctx,
                                                const std::vector<std::string>& roots) {
  std::shared_ptr<const initData> id = getInitData(ctx);
  auto created = naming::namespace_::Namespace::New(roots);
  if (!created.ok()) return {nullptr, nullptr, created.error()};
  std::shared_ptr<::y42::namespace_::T> ns = *created;
  // The factory receives the plain namespace and decides what is used in its place, so it can wrap
  // it or return another.
  if (id->namespaceFactory) {
    auto made = id->namespaceFactory(ctx, ns, roots);
    if (!made.ok()) return {nullptr, nullptr, made.error()};
    ns = *made;
  }
  // A disabled cache stays disabled in the new client.
  if (std::shared_ptr<::y42::namespace_::T> old = ::y42::GetNamespace(ctx)) {
    ns->CacheCtl(old->CacheCtl({}));
  }
  return {::y42::WithNamespace(ctx, ns), ns, base::Error()};
}

::y42::NamespaceResult Runtime::WithNewNamespace(const context::Ptr& ctx,
                                                 const std::vector<std::string>& roots) {
  // Creates the namespace and then a client on its context, so the returned context carries a
  // matching pair. On failure the caller gets its own context back with the error. `done` has to
  // be called on each path out, or the logged call has no end.
  auto done = ::x::ref::lib::apilog::LogCallf(ctx, "roots...=%v", roots);
  ::y42::NamespaceResult r = setNewNamespace(ctx, roots);
  if (r.err) {
    done(ctx, "");
    return {ctx, nullptr, r.err};
  }
  ::y42::ClientResult c = WithNewClient(r.ctx, {});
  done(ctx, "");
  if (c.err) return {ctx, nullptr, c.err};
  return {c.ctx, r.ns, base::Error()};
}

// Replaces the principal, then the namespace, then the client. Each step works on the context of
// the one before, since the client picks up both of the others from there. No stop function is
// passed, so the runtime removes its statistics at the end but leaves closing the principal to the
// caller.
base::Result<context::Ptr> Runtime::WithPrincipal(const context::Ptr& ctx,
                                                  std::shared_ptr<ysec::Principal> p) {
  auto done =
      ::x::ref::lib::apilog::LogCallf(ctx, "principal=%v", p ? p->PublicKey()->String() : "<nil>");
  auto fail = [&](base::Error err) -> base::Result<context::Ptr> {
    done(ctx, "");
    return err;
  };
  setResult s = setPrincipal(ctx, std::move(p), nullptr);
  if (s.err) return fail(s.err);
  std::vector<std::string> roots;
  // The new namespace keeps the roots of the caller's current one, or has none if there is no
  // namespace.
  if (auto ns = ::y42::GetNamespace(ctx)) roots = ns->Roots();
  ::y42::NamespaceResult n = setNewNamespace(s.ctx, roots);
  if (n.err) return fail(n.err);
  ::y42::ClientResult c = WithNewClient(n.ctx, {});
  if (c.err) return fail(c.err);
  done(ctx, "");
  return c.ctx;
}

::y42::ClientResult Runtime::WithNewClient(const context::Ptr& ctx, const yrpc::ClientOpts& opts) {
  auto done = ::x::ref::lib::apilog::LogCallf(ctx, "opts...=%v", opts.size());
  // Works on a copy; the runtime's options go after the caller's.
  yrpc::ClientOpts all = opts;
  std::shared_ptr<ysec::Principal> p = ::y42::GetPrincipal(ctx);
  std::shared_ptr<const initData> id = getInitData(ctx);
  if (!id->protocols.empty()) {
    all.push_back(std::make_shared<rpcimpl::PreferredProtocols>(id->protocols));
  }
  // A zero expiry means that none was configured, so no option is added.
  if (id->connIdleExpiry > base::Duration()) {
    all.push_back(std::make_shared<rpcimpl::IdleConnectionExpiry>(id->connIdleExpiry));
  }
  std::shared_ptr<yrpc::Client> client = rpcimpl::NewClient(ctx, all);
  context::Ptr out = ::y42::WithClient(ctx, client);
  // The client depends on the trace dump and on its principal, so both outlast it: closing it may
  // still need the principal, and its last traces can still be dumped.
  std::vector<const void*> on{&ytraceDependency};
  if (p) on.push_back(p.get());
  // The client is closed when the context passed in ends. The lambda shares ownership, which keeps
  // the client and its address valid until then.
  if (base::Error err = addChild(
          ctx, client.get(), [client] { client->Close(); }, on)) {
    done(ctx, "");
    return {ctx, nullptr, err};
  }
  done(ctx, "");
  return {out, client, base::Error()};
}

context::Ptr Runtime::WithListenSpec(const context::Ptr& ctx, const yrpc::ListenSpec& spec) {
  auto done = ::x::ref::lib::apilog::LogCall(ctx);
  context::Ptr out = ::y42::WithListenSpec(ctx, spec);
  done(ctx);
  return out;
}

context::Ptr Runtime::WithBackgroundContext(const context::Ptr& ctx) {
  auto done = ::x::ref::lib::apilog::LogCall(ctx);
  // The marker hides every earlier background context: a background context
  // is its own background.
  context::Ptr marker =
      context::WithValue(ctx, base::Any(backgroundKey{}), base::Any(context::Ptr()));
  // Two layers are needed: from the returned context, GetBackgroundContext finds `marker`; from
  // `marker` it finds the null pointer and returns `marker` itself. Looking up the background
  // repeatedly therefore stays at the same context.
  context::Ptr out = context::WithValue(marker, base::Any(backgroundKey{}), base::Any(marker));
  done(ctx);
  return out;
}

context::Ptr Runtime::WithReservedNameDispatcher(const context::Ptr& ctx,
                                                 std::shared_ptr<yrpc::Dispatcher> disp) {
  auto done = ::x::ref::lib::apilog::LogCall(ctx);
  context::Ptr out =
      context::WithValue(ctx, base::Any(reservedDispatcherKey{}), base::Any(std::move(disp)));
  done(ctx);
  return out;
}

base::Result<std::shared_ptr<::y42::flow::Manager>> Runtime::NewFlowManager(
    const context::Ptr& ctx, base::Duration channelTimeout) {
  auto done = ::x::ref::lib::apilog::LogCall(ctx);
  // Each manager gets a new routing ID, and without one none is created. Unlike clients and
  // servers, the manager is not passed to addChild here.
  auto rid = ::y42::naming::NewRoutingID();
  if (!rid.ok()) {
    done(ctx);
    return rid.error();
  }
  std::shared_ptr<const initData> id = getInitData(ctx);
  std::shared_ptr<::y42::flow::Manager> m =
      flow::manager::New(ctx, *rid, id->settingsPublisher, channelTimeout, id->connIdleExpiry, {});
  done(ctx);
  return m;
}

base::Result<std::shared_ptr<::y42::discovery::T>> Runtime::NewDiscovery(const context::Ptr& ctx) {
  std::shared_ptr<const initData> id = getInitData(ctx);
  // The factory builds its plugins and directory at the first request: under
  // the background context, so that the first caller's end stops nothing
  // that later sessions use.
  if (id->discoveryFactory) return id->discoveryFactory(GetBackgroundContext(ctx));
  return errDiscoveryNotInitialized.New(ctx);
}

namespace {

// The options the runtime adds for every server.
yrpc::ServerOpts commonServerOpts(const Runtime& rt, const context::Ptr& ctx, const initData& id,
                                  const yrpc::ServerOpts& opts) {
  // The caller's options come first, followed by those that follow from the context and the
  // settings. Both ways of creating a server use this, so an option added here reaches both.
  yrpc::ServerOpts all = opts;
  if (std::shared_ptr<yrpc::Dispatcher> d = rt.GetReservedNameDispatcher(ctx)) {
    all.push_back(std::make_shared<rpcimpl::ReservedNameDispatcher>(d));
  }
  if (!id.protocols.empty()) {
    all.push_back(std::make_shared<rpcimpl::PreferredServerResolveProtocols>(id.protocols));
  }
  if (id.connIdleExpiry > base::Duration()) {
    all.push_back(std::make_shared<rpcimpl::IdleConnectionExpiry>(id.connIdleExpiry));
  }
  return all;
}

}  // namespace

::y42::ServerResult Runtime::registerServer(const context::Ptr& ctx,
                                            const rpcimpl::NewServerResult& r) {
  // Takes the result of either way of creating a server, so a failed creation is passed on here
  // and nothing is registered. On success the server is tied to the caller's context, while the
  // returned context is the one made with the server.
  if (r.err) return {ctx, nullptr, r.err};
  std::shared_ptr<yrpc::Server> srv = r.server;
  // The server stops itself when its context ends; closing waits for that.
  if (base::Error err = addChild(ctx, srv.get(), [srv] { srv->Closed()->Wait(); }, {})) {
    return {ctx, nullptr, err};
  }
  return {r.ctx, srv, base::Error()};
}

::y42::ServerResult Runtime::WithNewServer(const context::Ptr& ctx, const std::string& name,
                                           const yrpc::Object& object,
                                           std::shared_ptr<ysec::Authorizer> auth,
                                           const yrpc::ServerOpts& opts) {
  auto done = ::x::ref::lib::apilog::LogCall(ctx);
  std::shared_ptr<const initData> id = getInitData(ctx);
  ::y42::ServerResult out = registerServer(
      ctx, rpcimpl::WithNewServer(ctx, name, object, std::move(auth), id->settingsPublisher,
                                  commonServerOpts(*this, ctx, *id, opts)));
  done(ctx);
  return out;
}

::y42::ServerResult Runtime::WithNewDispatchingServer(const context::Ptr& ctx,
                                                      const std::string& name,
                                                      std::shared_ptr<yrpc::Dispatcher> disp,
                                                      const yrpc::ServerOpts& opts) {
  auto done = ::x::ref::lib::apilog::LogCall(ctx);
  std::shared_ptr<const initData> id = getInitData(ctx);
  ::y42::ServerResult out = registerServer(
      ctx, rpcimpl::WithNewDispatchingServer(ctx, name, std::move(disp), id->settingsPublisher,
                                             commonServerOpts(*this, ctx, *id, opts)));
  done(ctx);
  return out;
}

// ---- initialisation ------------------------------------------------------------

namespace {

// Logs every SIGHUP instead of ending the process; registered so that
// shutdown stops delivery and ends the logging task. A SIGHUP that someone
// else already handles or ignores (the program that embeds the runtime, its
// virtual machine) stays theirs.
void initSignalHandling(Runtime& rt, const context::Ptr& ctx) {
  if (!::x::ref::lib::signals::HasDefaultAction(SIGHUP)) return;
  base::Chan<int> q(1);
  // If the signal cannot be subscribed to, the runtime goes on without the logging.
  if (::x::ref::lib::signals::Notify(q, SIGHUP)) return;
  base::Task t = base::Go("rt.signals", [q, ctx] {
    // Recv yields no value once the queue is closed and drained, which ends the task.
    while (std::optional<int> s = q.Recv()) {
      ctx->Infof("Received signal %v", ::x::ref::lib::signals::Name(*s));
    }
  });
  // A std::function must be copyable, so the task is held through a shared pointer that the stop
  // function can capture.
  auto task = std::make_shared<base::Task>(std::move(t));
  // A queue has no address of its own to register, so this allocation stands for it. The stop
  // function captures it too, which keeps the address unique.
  auto key = std::make_shared<char>();  // the queue's identity
  rt.addChild(ctx, key.get(),
              [q, task, key] {
                ::x::ref::lib::signals::Stop(q);
                // Delivery is stopped before this, so that no signal is sent to a closed queue.
                // Closing in turn has to come before the join, because the task would otherwise
                // wait in Recv forever.
                q.Close();
                task->Join();
              },
              {})
      .IgnoreError();
}

// Writes the stored traces to standard error (nothing when there are none).
void dumpTraces(const context::Ptr& ctx) {
  ::y42::ytrace::StorePtr store = ::y42::ytrace::GetStore(ctx);
  if (!store) return;
  std::vector<::y42::ytrace::TraceRecord> records = store->TraceRecords();
  if (records.empty()) return;
  // The text is put together in memory first and reaches standard error in one piece.
  std::ostringstream out;
  ::y42::ytrace::FormatTraces(out, records, nullptr);
  std::cerr << out.str() << std::flush;
}

}  // namespace

// Builds the root context step by step, and the order is part of the contract: each step reads
// what earlier ones stored. An error returns null for the runtime, the context and the shutdown
// function.
InitResult Init(const context::Ptr& ctxIn, InitOptions o) {
  Init();
  auto rt = std::make_shared<Runtime>();
  auto id = std::make_shared<initData>();
  id->appCycle = std::move(o.appCycle);
  id->discoveryFactory = std::move(o.discoveryFactory);
  id->namespaceFactory = std::move(o.namespaceFactory);
  id->protocols = std::move(o.protocols);
  id->settingsPublisher = std::move(o.settingsPublisher);
  id->connIdleExpiry = o.connIdleExpiry;
  // Comes first because creating the namespace and the client reads these settings from the
  // context. From here on they are shared as const.
  context::Ptr ctx = context::WithValue(ctxIn, base::Any(initDataKey{}),
                                        base::Any(std::shared_ptr<const initData>(id)));
  if (o.listenSpec) ctx = ::y42::WithListenSpec(ctx, *o.listenSpec);
  if (o.reservedDispatcher) {
    ctx = context::WithValue(ctx, base::Any(reservedDispatcherKey{}),
                             base::Any(std::move(o.reservedDispatcher)));
  }
  // The logger must be on the context before the first Infof below.
  ctx = context::WithLogger(ctx, ::x::lib::ylog::Log());

  // The build metadata, unless the log goes to the temporary directory.
  std::string logDir = ::x::ref::internal::logger::Manager(ctx)->LogDir();
  // With a temporary directory of "/tmp", logging to "/tmp" writes no metadata, while
  // "/var/log/app" does.
  if (logDir != std::filesystem::temp_directory_path().string())
    ctx->Infof(::x::lib::metadata::ToXML());

  auto traced = ytrace::Init(ctx, o.flags.Ytrace);
  if (!traced.ok()) return {nullptr, nullptr, nullptr, traced.error()};
  ctx = ::y42::ytrace::WithNewTrace(*traced).ctx;
  // The dump runs whatever the dump flag says; it closes after every client.
  rt->addChild(ctx, &ytraceDependency, [ctx] { dumpTraces(ctx); }, {}).IgnoreError();
  ctx = context::WithContextLogger(ctx, std::make_shared<ytrace::YTraceLogger>());
  ctx = ::y42::i18n::WithLangID(ctx, ::y42::i18n::LangIDFromEnv());

  if (!o.flags.I18nCatalogue.empty()) {
    // "a.cat,b.cat" merges both files in that order. A file that cannot be read is reported on
    // standard error, as are the others after it, but does not stop start-up.
    for (std::string_view piece : base::Split(o.flags.I18nCatalogue, ',')) {
      if (base::Error err = ::y42::i18n::Cat().MergeFromFile(std::string(piece))) {
        std::cerr << base::Sprintf("%s: i18n: error reading i18n catalogue file %q: %s\n",
                                   programPath(), piece, err.ToString());
      }
    }
  }
  // Uses the last part of the program path: "/usr/bin/echod" gives "echod".
  ctx = yerror::WithComponentName(ctx, std::string(base::BaseName(programPath())));
  initSignalHandling(*rt, ctx);

  ::y42::NamespaceResult ns = rt->setNewNamespace(ctx, o.flags.NamespaceRoots);
  if (ns.err) return {nullptr, nullptr, nullptr, ns.err};
  ctx = ns.ctx;

  // The namespace is already on the context here, and the principal is needed before the client,
  // which registers it as a dependency.
  principalChoice pc = initPrincipal(ctx, o.flags.Credentials);
  if (pc.err) return {nullptr, nullptr, nullptr, pc.err};
  // Uses setPrincipal and not WithPrincipal, both to hand over the stop function of the choice and
  // because the namespace exists already and the client follows below.
  Runtime::setResult sp = rt->setPrincipal(ctx, pc.principal, pc.stop);
  if (sp.err) return {nullptr, nullptr, nullptr, sp.err};
  ctx = sp.ctx;

  ::y42::ClientResult c = rt->WithNewClient(ctx, {});
  if (c.err) return {nullptr, nullptr, nullptr, c.err};
  ctx = c.ctx;

  // Kept for shutdown, which flushes the log through it.
  rt->ctx_ = ctx;
  context::Ptr out = rt->WithBackgroundContext(ctx);
  // The shutdown function shares ownership of the runtime, so the runtime lives at least as long
  // as the caller keeps that function.
  return {rt, out, [rt] { rt->shutdown(); }, base::Error()};
}

}  // namespace x::ref::runtime::internal::rt
