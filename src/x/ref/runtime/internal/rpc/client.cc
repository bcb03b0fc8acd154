/*
 * Places calls on servers by name, retrying until a deadline. A call passes through startCall and
 * connectToName to tryConnectToName, which resolves the name, runs one tryConnectToServer per
 * server and takes a flow as soon as one is delivered. The attempts report through one channel
 * with a slot for each, and a cleanup drains it to close the flows that lost. Two retry loops
 * nest: connectToName repeats failed connecting, callWithRetries repeats calls that ran and
 * failed, both against the same absolute deadline. Shutdown starts when ctx_ ends and is carried
 * out by the task that start launches, so start must run before Close.
 */
#include "x/ref/runtime/internal/rpc/client.h"

#include <algorithm>
#include <random>
#include <utility>

#include "base/fmt.h"
#include "base/go.h"
#include "base/select.h"
#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/rpc/client_internal.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/server_authorizer.h"
#include "x/ref/runtime/internal/rpc/server_order.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/endpoint.h"
#include "y42/naming/errors.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/naming.h"
#include "y42/naming/routing_id.h"
#include "y42/options/options.h"
#include "y42/rpc/version/version.h"
#include "y42/runtime.h"
#include "y42/security/pattern.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::rpc {

namespace yerror = ::y42::yerror;
namespace naming = ::y42::naming;
namespace options = ::y42::options;
namespace security = ::y42::security;
namespace ytrace = ::y42::ytrace;
using ::y42::rpc::CallOpts;
using ::y42::ydl::ReflectValue;

namespace {

// The process-wide generator of the back-off's random part, seeded once
// with the time.
int processRandomMillis() {
  // The generator is shared by every client in the process and is not safe for concurrent use,
  // hence the lock. The result lies in 0 to 99, the range backoffDelay expects for r.
  static base::Mutex mu;
  static std::mt19937_64 gen(static_cast<uint64_t>(base::Now().UnixNano()));
  base::MutexLock l(&mu);
  return static_cast<int>(gen() % 100);
}

// The time-out rule: a time-out that ends a series of retries reports the
// failure that caused them.
base::Error timeoutRule(const base::Error& remembered, const base::Error& err) {
  // If the first attempt fails with E and the second one times out, the caller sees E, which says
  // more than the time-out. On a first attempt remembered is empty, so a time-out is reported as
  // itself.
  if (remembered && hasID(err, yerror::ErrTimeout)) return remembered;
  return err;
}

naming::NamespaceOpts getNamespaceOpts(const CallOpts& opts) {
  naming::NamespaceOpts out;
  for (const auto& o : opts) {
    if (auto ns = std::dynamic_pointer_cast<const naming::NamespaceOpt>(o)) out.push_back(ns);
  }
  return out;
}

// Whether the name comes already resolved.
bool getNoNamespaceOpt(const CallOpts& opts) {
  return std::any_of(opts.begin(), opts.end(), [](const auto& o) {
    return dynamic_cast<const options::Preresolved*>(o.get()) != nullptr;
  });
}

// The first match wins. The pointer is borrowed from opts and must not outlive that list.
const options::Preresolved* preresolvedOpt(const CallOpts& opts) {
  for (const auto& o : opts) {
    if (auto* p = dynamic_cast<const options::Preresolved*>(o.get())) return p;
  }
  return nullptr;
}

// Decides for a failed attempt to connect; shouldRetryBackoff does so for a call that ran and
// failed. The two accept different actions, so one error is not retried by both rules.
bool shouldRetry(base::Clock* clock, yerror::ActionCode action, bool requireResolve,
                 const connectionOpts& copts, const CallOpts& opts) {
  if (copts.noRetry || copts.useOnlyCached) return false;
  action = yerror::RetryAction(action);
  if (action != yerror::RetryConnection && action != yerror::RetryRefetch) return false;
  // Exactly at the deadline this still lets a retry through, but backoff then refuses it, because
  // it wants more than 100ms left.
  if (clock->Now() > copts.connDeadline) return false;
  // requireResolve means the server list itself was unusable. A pre-resolved name brings its own
  // list, so another round would meet the same one.
  if (requireResolve && getNoNamespaceOpt(opts)) return false;
  return true;
}

bool shouldRetryBackoff(base::Clock* clock, yerror::ActionCode action,
                        const connectionOpts& copts) {
  if (copts.noRetry) return false;
  if (yerror::RetryAction(action) != yerror::RetryBackoff) return false;
  return clock->Now() <= copts.connDeadline;
}

// Accepts null, since the status of a failed attempt carries no flow.
void closeFlow(const std::shared_ptr<yflow::Flow>& f) {
  if (f) (void)f->Close();
}

// Closes every flow opened by an attempt that did not win: those collected
// and, as they arrive, those of the slots still empty.
void cleanupTryConnectToName(std::shared_ptr<serverStatus> winner,
                             std::vector<std::shared_ptr<serverStatus>> results,
                             base::Chan<std::shared_ptr<serverStatus>> queue) {
  // An empty slot is an attempt that has not delivered yet. Each attempt sends exactly one status,
  // so the number of empty slots is the number of receives still due: with three slots, a winner,
  // a failure and an empty one, the loop below receives once.
  size_t pending = 0;
  for (const auto& r : results) {
    if (!r) {
      pending++;
    } else if (r != winner) {
      closeFlow(r->flow);
    }
  }
  for (; pending > 0; pending--) {
    std::optional<std::shared_ptr<serverStatus>> r = queue.Recv();
    if (!r) return;
    closeFlow((*r)->flow);
  }
}

// Cleans up after a collection: at once when every attempt has delivered
// (nothing is left to wait for), else on a task that waits for the rest.
void startCleanup(std::shared_ptr<serverStatus> winner,
                  std::vector<std::shared_ptr<serverStatus>> results,
                  base::Chan<std::shared_ptr<serverStatus>> queue) {
  // With a single server the slot is filled by the time this runs, so the common case starts no
  // task.
  if (std::find(results.begin(), results.end(), nullptr) == results.end()) {
    cleanupTryConnectToName(std::move(winner), std::move(results), std::move(queue));
    return;
  }
  // Receiving may block for as long as the slowest dial takes, and the caller already has its
  // answer, so the wait moves to a task of its own.
  base::GoDetached("rpc-client-cleanup",
                   [winner = std::move(winner), results = std::move(results),
                    queue = std::move(queue)] { cleanupTryConnectToName(winner, results, queue); });
}

// The options of a call as the API log shows them: their number.
std::string optsText(const CallOpts& opts) { return base::Sprintf("[%d options]", opts.size()); }

std::vector<base::Any> anyArgs(const std::vector<ReflectValue>& args) {
  std::vector<base::Any> out;
  out.reserve(args.size());
  // An invalid value becomes an empty Any instead of being dropped, so that the arguments keep
  // their positions.
  for (const ReflectValue& a : args) out.push_back(a.IsValid() ? a.Interface() : base::Any());
  return out;
}

}  // namespace

// Labels a sub-error with where it came from: server "s", name "n" and method "M" give "s:n.M",
// while server and name both "s" give just "s.M".
std::string suberrName(const std::string& server, const std::string& name,
                       const std::string& method) {
  if (server == name) return base::Sprintf("%s.%s", server, method);
  return base::Sprintf("%s:%s.%s", server, name, method);
}

// ---------------------------------------------------------------------------
// Creation and closing.

client::client(const context::Ptr& ctx, const ::y42::rpc::ClientOpts& opts) {
  // ctx_ is a child of the given context: stop_ ends this client without cancelling the caller's
  // context, while the end of the caller's context also ends the client.
  std::tie(ctx_, stop_) = context::WithCancel(ctx);
  // Used only when the flow manager is created below; with a clientFlowManagerOpt the idle expiry
  // has no effect.
  base::Duration idleExpiry;
  for (const auto& o : opts) {
    if (auto* v = dynamic_cast<const IdleConnectionExpiry*>(o.get())) idleExpiry = v->Value;
    if (auto* v = dynamic_cast<const PreferredProtocols*>(o.get()))
      preferredProtocols_ = v->Protocols;
    if (auto* v = dynamic_cast<const clientFlowManagerOpt*>(o.get())) flowMgr_ = v->mgr;
    if (auto* v = dynamic_cast<const clientClockOpt*>(o.get())) clock_ = v->clock;
  }
  if (!clock_) clock_ = base::SystemClock();
  // A manager made here lives under ctx_, the context that stop_ cancels.
  if (!flowMgr_) {
    flowMgr_ =
        flow::manager::New(ctx_, naming::NullRoutingID, nullptr, base::Duration(), idleExpiry, {});
  }
}

// Cancels without waiting. Once start has run, its task holds a reference until shutdown is
// complete, so dropping the last outside reference does not get here: ctx_ has to end first,
// through Close or the parent context.
client::~client() { stop_(); }

// Needs the client to be owned by a shared_ptr already, because of shared_from_this; that is why
// the constructor does not do this itself.
void client::start() {
  // The task holds the client until it has shut down, so the signal it
  // closes outlives every counted task.
  std::shared_ptr<client> self = shared_from_this();
  base::Go("rpc-client-close", [self] {
    context::Done(self->ctx_)->Wait();
    {
      // addTask checks closing_ and adds to wg_ under this same lock. After this block the count
      // can only fall, so the Wait below cannot miss an attempt that starts late.
      base::MutexLock l(&self->mu_);
      self->closing_ = true;
    }
    if (base::SignalPtr mgrClosed = self->flowMgr_->Closed()) mgrClosed->Wait();
    self->wg_.Wait();
    // Its connections' contexts may hold the client (the runtime's
    // contexts do): the entries that hold the connections go.
    self->typeCache_.Close();
    // Comes last, as it releases the callers of Close, who may then rely on all the steps above
    // being done.
    self->closed_->Close();
  }).Detach();
}

std::shared_ptr<::y42::rpc::Client> NewClient(const context::Ptr& ctx,
                                              const ::y42::rpc::ClientOpts& opts) {
  auto c = std::make_shared<client>(ctx, opts);
  c->start();
  return c;
}

// Blocks until the task from start has finished, so it hangs on a client that was never started.
// It must not be called from within a connection attempt, since that task waits for every counted
// attempt to end.
void client::Close() {
  stop_();
  closed_->Wait();
}

// A true result obliges the caller to see that doneTask is called once; tryConnectToServer does
// this at its end. After false nothing is counted and no attempt may start.
bool client::addTask() {
  base::MutexLock l(&mu_);
  if (closing_) return false;
  wg_.Add(1);
  return true;
}

int client::randomMillis() { return processRandomMillis(); }

// ---------------------------------------------------------------------------
// Options and back-off.

connectionOpts client::getConnectionOptions(const context::Ptr& ctx, const CallOpts& opts) const {
  // The clock is read once, so that all relative time-outs count from the same instant.
  base::Time now = clock_->Now();
  connectionOpts c;
  for (const auto& o : opts) {
    if (auto* t = dynamic_cast<const options::ConnectionTimeout*>(o.get())) {
      // A zero ConnectionTimeout sets no deadline. It limits the call to connections already open,
      // and the deadline then comes from the context or the default.
      if (t->Value == base::Duration()) {
        c.useOnlyCached = true;
      } else {
        base::Time d = now.Add(t->Value);
        // The earliest deadline wins, here and against the context below: a time-out of 10s under
        // a context with 3s left gives 3s. A zero time stands for none chosen so far.
        if (c.connDeadline.IsZero() || d < c.connDeadline) c.connDeadline = d;
      }
    } else if (auto* t = dynamic_cast<const options::ChannelTimeout*>(o.get())) {
      if (c.channelTimeout == base::Duration() || c.channelTimeout > t->Value)
        c.channelTimeout = t->Value;
    } else if (dynamic_cast<const options::NoRetry*>(o.get())) {
      c.noRetry = true;
    }
  }
  if (std::optional<base::Time> d = context::Deadline(ctx)) {
    if (c.connDeadline.IsZero() || *d < c.connDeadline) c.connDeadline = *d;
  }
  // The default applies only when neither an option nor the context set a deadline, so
  // connDeadline is always set on return and the retry rules can compare with it directly.
  if (c.connDeadline.IsZero()) c.connDeadline = now.Add(kDefaultConnDeadline);
  return c;
}

// Doubles a base of 100+r ms n times, up to kMaxBackoff: r=50 and n=2 give 150, 300, then 600ms if
// the cap allows. The loop stops once the cap is reached, so a large n cannot overflow the
// duration.
base::Duration client::backoffDelay(int n, int r) {
  base::Duration d = (100 + r) * base::Millisecond;
  for (int i = 0; i < n && d < kMaxBackoff; i++) d = d * 2;
  return std::min(d, kMaxBackoff);
}

// Returns true only after a full sleep. False means too little time was left or a context ended;
// afterBackoff tells these apart.
bool client::backoff(const context::Ptr& ctx, int n, base::Time deadline) {
  base::Duration delay = backoffDelay(n, randomMillis());
  base::Duration left = deadline.Sub(clock_->Now());
  // The last 100ms before the deadline are kept for the attempt itself. With 1s left a delay of
  // 1.2s is cut to 900ms, and with 100ms or less there is no retry at all.
  if (left <= 100 * base::Millisecond) return false;
  delay = std::min(delay, left - 100 * base::Millisecond);
  bool slept = false;
  base::Select()
      .After(
          delay, [&] { slept = true; }, clock_)
      .OnSignal(context::Done(ctx))
      .OnSignal(context::Done(ctx_))
      .Run();
  return slept;
}

base::Error client::afterBackoff(const context::Ptr& ctx, const base::Error& last) const {
  // A sleep cut short by the end of the call's or the client's context
  // reports that end rather than the last failure, which it carries.
  if (base::Error cerr = context::Err(ctx)) {
    const auto& def =
        cerr == context::DeadlineExceeded() ? yerror::ErrTimeout : yerror::ErrCanceled;
    return yerror::AddSubErrs(def.New(ctx), ctx, {yerror::SubErr{"", last, yerror::ShowInMessage}});
  }
  // The call's own context is checked first, so when both have ended the caller hears about its
  // own. If neither has, the back-off stopped for lack of time and the last failure stands.
  if (context::Err(ctx_)) return errClientCloseAlreadyCalled.New(ctx);
  return last;
}

// ---------------------------------------------------------------------------
// Calls.

base::Result<std::shared_ptr<::y42::rpc::ClientCall>> client::StartCall(
    const context::Ptr& ctx, const std::string& name, const std::string& method,
    std::vector<ReflectValue> args, const CallOpts& opts) {
  auto done = ::x::ref::lib::apilog::LogCallf(ctx, "name=%.10s...,method=%.10s...,args=,opts...=%v",
                                              name, method, optsText(opts));
  if (!context::Initialized(ctx)) {
    return yerror::ExplicitNew(yerror::ErrBadArg, "en-us", "<rpc.Client>", "StartCall",
                               std::string("context not initialized"));
  }
  // Only connecting is retried on this path. Once the call has started, its failures reach the
  // caller through the returned object and are not repeated.
  auto r = startCall(ctx, name, method, args, getConnectionOptions(ctx, opts), opts);
  done(ctx, "");
  return r;
}

base::Result<std::shared_ptr<::y42::rpc::ClientCall>> client::startCall(
    const context::Ptr& ctx0, const std::string& name, const std::string& method,
    const std::vector<ReflectValue>& args, const connectionOpts& copts, const CallOpts& opts,
    bool closeSend) {
  // The span opened here is the one connectToName finds through GetSpan and annotates.
  context::Ptr ctx =
      ytrace::WithNewSpan(ctx0, base::Sprintf("<rpc.Client>%q.%s", name, method)).ctx;
  base::Result<std::shared_ptr<serverStatus>> r =
      connectToName(ctx, name, method, args, copts, opts);
  if (!r.ok()) return r.error();
  std::shared_ptr<serverStatus> s = *r;
  base::Result<std::shared_ptr<flowClient>> fc =
      flowClient::New(ctx, s->flow, s->typeEnc, s->typeDec);
  if (!fc.ok()) return fc.error();
  if (base::Error err = (*fc)->start(s->suffix, method, args, opts, closeSend)) return err;
  return std::shared_ptr<::y42::rpc::ClientCall>(*fc);
}

base::Error client::Call(const context::Ptr& ctx, const std::string& name,
                         const std::string& method, std::vector<ReflectValue> in,
                         std::vector<ReflectValue> results, const CallOpts& opts) {
  auto done = ::x::ref::lib::apilog::LogCallf(
      ctx, "name=%.10s...,method=%.10s...,inArgs=,outArgs=,opts...=%v", name, method,
      optsText(opts));
  base::Error err = callWithRetries(ctx, name, method, in, results, opts);
  done(ctx, "");
  return err;
}

base::Error client::callWithRetries(const context::Ptr& ctx, const std::string& name,
                                    const std::string& method, const std::vector<ReflectValue>& in,
                                    const std::vector<ReflectValue>& results,
                                    const CallOpts& opts) {
  if (!context::Initialized(ctx)) {
    return yerror::ExplicitNew(yerror::ErrBadArg, "en-us", "<rpc.Client>", "Call",
                               std::string("context not initialized"));
  }
  // Computed once before the loop, so every attempt shares one absolute deadline instead of
  // getting a fresh time-out.
  connectionOpts copts = getConnectionOptions(ctx, opts);
  base::Error remembered;
  for (int attempt = 0;; attempt++) {
    // All arguments are known up front, so the sending side can be closed along with the request.
    base::Result<std::shared_ptr<::y42::rpc::ClientCall>> call =
        startCall(ctx, name, method, in, copts, opts, /*closeSend=*/true);
    // Not retried here, because connectToName has already retried as far as its rules allow. If an
    // earlier round failed with E and this one timed out, E is reported.
    if (!call.ok()) return timeoutRule(remembered, call.error());
    base::Error err = (*call)->Finish(results);
    if (!err) return base::Error();
    if (!shouldRetryBackoff(clock_, yerror::ActionOf(err), copts)) {
      ctx->VI(4)->Infof("Cannot retry after error: %s", err);
      return timeoutRule(remembered, err);
    }
    if (!backoff(ctx, attempt, copts.connDeadline)) return afterBackoff(ctx, err);
    ctx->VI(4)->Infof("Retrying due to error: %s", err);
    remembered = err;
  }
}

// ---------------------------------------------------------------------------
// Connecting.

base::Result<std::shared_ptr<serverStatus>> client::connectToName(
    const context::Ptr& ctx, const std::string& name, const std::string& method,
    const std::vector<ReflectValue>& args, const connectionOpts& copts, const CallOpts& opts) {
  ytrace::SpanPtr span = ytrace::GetSpan(ctx);
  auto annotate = [&](const std::string& text) {
    if (span) span->Annotate(text);
  };
  auto finish = [&] {
    if (span) span->Finish();
  };
  base::Error remembered;
  for (int attempt = 0;; attempt++) {
    // Every round resolves the name again. When the servers could not be reached, the failed round
    // has flushed the name's cache entry, so this one can see a changed list.
    connectOutcome o = tryConnectToName(ctx, name, method, args, copts, opts);
    if (!o.err) return o.status;
    if (!shouldRetry(clock_, o.action, o.requireResolve, copts, opts)) {
      annotate(base::Sprintf("Cannot retry after error: %s", o.err));
      finish();
      return timeoutRule(remembered, o.err);
    }
    // The attempt number starts at zero for each connectToName, so delays grow within one series
    // of connecting and not across the rounds of callWithRetries.
    if (!backoff(ctx, attempt, copts.connDeadline)) {
      annotate("Retries exhausted");
      finish();
      return afterBackoff(ctx, o.err);
    }
    std::string text = base::Sprintf("Retrying due to error: %s", o.err);
    annotate(text);
    ctx->VI(2)->Info(text);
    remembered = o.err;
  }
}

connectOutcome client::tryConnectToName(const context::Ptr& ctx, const std::string& name0,
                                        const std::string& method,
                                        const std::vector<ReflectValue>& args,
                                        const connectionOpts& copts, const CallOpts& opts) {
  // The name may carry a pattern in front. It goes to the server authorizer, and only the rest is
  // resolved, reported and flushed.
  auto [pattern, name] = security::SplitPatternName(name0);
  connectOutcome out;
  base::Result<naming::MountEntry> resolved = [&]() -> base::Result<naming::MountEntry> {
    // A namespace client takes precedence even when the name is pre-resolved; the Preresolved
    // option is read directly only when there is none.
    if (std::shared_ptr<::y42::namespace_::T> ns = ::y42::GetNamespace(ctx)) {
      return ns->Resolve(ctx, name, getNamespaceOpts(opts));
    }
    if (const options::Preresolved* p = preresolvedOpt(opts)) return p->Resolution;
    // Without a namespace client only pre-resolved names can be called.
    return yerror::ErrNoServers.New(ctx, name, std::string("no namespace client"));
  }();
  if (!resolved.ok()) {
    const base::Error& e = resolved.error();
    // Only an unknown name asks for a refetch. The other resolve failures keep the default action,
    // and those that are neither ErrNoServers nor ErrTimeout are wrapped in ErrNoServers so that
    // callers meet few kinds.
    if (hasID(e, naming::ErrNoSuchName)) {
      out.err = yerror::ErrNoServers.New(ctx, name, e);
      out.action = yerror::RetryRefetch;
    } else if (hasID(e, yerror::ErrNoServers) || hasID(e, yerror::ErrTimeout)) {
      out.err = e;
    } else {
      out.err = yerror::ErrNoServers.New(ctx, name, e);
    }
    return out;
  }
  naming::MountEntry entry = std::move(*resolved);
  if (entry.Servers.empty()) {
    out.err = yerror::ErrInternal.New(ctx, name);
    out.requireResolve = true;
    return out;
  }
  base::Result<std::vector<naming::MountedServer>> ordered =
      filterAndOrderServers(entry.Servers, preferredProtocols_);
  if (!ordered.ok()) {
    out.err = yerror::ErrNoServers.New(ctx, name, ordered.error());
    out.action = yerror::RetryRefetch;
    out.requireResolve = true;
    return out;
  }
  entry.Servers = std::move(*ordered);

  const std::vector<std::string> names = entry.Names();
  const size_t n = names.size();
  std::vector<std::shared_ptr<serverStatus>> results(n);
  // One place per attempt, and each attempt sends once, so Send never blocks, even after this
  // method has returned with a winner and nobody is collecting.
  base::Chan<std::shared_ptr<serverStatus>> queue(n);
  auto auth =
      std::make_shared<peerAuthorizer>(newServerAuthorizer(pattern, opts), method, anyArgs(args));
  for (size_t i = 0; i < n; i++) {
    // The client is closing. Cutting results to i leaves one empty slot per attempt really
    // started; with all n slots the cleanup would wait for statuses that nobody sends.
    if (!addTask()) {
      // The attempts already started deliver into the queue; close what
      // they open.
      results.resize(i);
      startCleanup(nullptr, results, queue);
      out.err = errClientCloseAlreadyCalled.New(ctx);
      return out;
    }
    std::string server = names[i];
    if (n == 1) {
      // Nothing to race: the one attempt runs on the caller's thread, which
      // saves a hand-off per call. Its dial ends with the context, as the
      // collection below would.
      tryConnectToServer(ctx, i, server, name, method, auth, copts, queue);
      // The status is already in the queue, so the collection below gets it without waiting.
      break;
    }
    std::shared_ptr<client> self = shared_from_this();
    base::GoDetached("rpc-client-connect",
                     [self, ctx, i, server, name, method, auth, copts, queue] {
                       self->tryConnectToServer(ctx, i, server, name, method, auth, copts, queue);
                     });
  }

  for (;;) {
    bool ended = false;
    std::optional<std::shared_ptr<serverStatus>> got;
    base::Select()
        .Recv(queue, [&](std::optional<std::shared_ptr<serverStatus>> r) { got = std::move(r); })
        .OnSignal(context::Done(ctx), [&] { ended = true; })
        .Run();
    if (got && *got) results[(*got)->index] = *got;
    // Whatever else has arrived counts too, also when the context has
    // ended: the failures so far are reported with it.
    while (std::optional<std::shared_ptr<serverStatus>> more = queue.TryRecv()) {
      results[(*more)->index] = *more;
    }
    // An ended context fails the attempt even if a flow has just arrived; the cleanup, given no
    // winner, closes that flow.
    if (ended) return failedTryConnectToName(ctx, name, results, queue);
    size_t filled = 0;
    // Slots follow the order from filterAndOrderServers, so when several flows are in hand the
    // server ordered first wins, whichever arrived first.
    for (const auto& r : results) {
      if (!r) continue;
      filled++;
      if (r->flow) {
        std::shared_ptr<serverStatus> winner = r;
        startCleanup(winner, results, queue);
        out.status = winner;
        return out;
      }
    }
    // Every attempt has delivered and none has a flow. With fewer slots filled the loop waits for
    // the next status.
    if (filled == n) return failedTryConnectToName(ctx, name, results, queue);
  }
}

void client::tryConnectToServer(const context::Ptr& ctx0, size_t index, const std::string& server,
                                const std::string& name, const std::string& method,
                                std::shared_ptr<yflow::PeerAuthorizer> auth,
                                const connectionOpts& copts,
                                base::Chan<std::shared_ptr<serverStatus>> queue) {
  auto status = std::make_shared<serverStatus>();
  status->index = index;
  status->server = server;
  auto [ctx, span] = ytrace::WithNewSpan(ctx0, "<client>tryConnectToServer " + server);
  auto fail = [&](const base::Error& err) {
    status->serverErr =
        yerror::SubErr{suberrName(server, name, method), err, yerror::ShowInMessage};
  };
  // The work sits in a lambda so that each early return still reaches the Send below. An attempt
  // that left without sending would keep the collector or the cleanup waiting.
  [&] {
    auto [address, suffix] = naming::SplitAddressName(server);
    // Without an address there is nothing to dial; the suffix is the part later sent to the server
    // as the name within it.
    if (address.empty()) return fail(errNonRootedName.New(ctx, server));
    status->suffix = suffix;
    base::Result<naming::Endpoint> ep = naming::ParseEndpoint(address);
    if (!ep.ok()) return fail(errInvalidEndpoint.New(ctx));
    base::Result<std::shared_ptr<yflow::Flow>> f =
        copts.useOnlyCached ? flowMgr_->DialCached(ctx, *ep, auth, copts.channelTimeout)
                            : flowMgr_->Dial(ctx, *ep, auth, copts.channelTimeout);
    if (!f.ok()) {
      if (copts.useOnlyCached) {
        ctx->VI(2)->Infof("rpc: failed to find cached Conn to %v: %v", server, f.error());
      } else {
        ctx->VI(2)->Infof("rpc: failed to create Flow with %v: %v", server, f.error());
      }
      return fail(f.error());
    }
    std::shared_ptr<yflow::Flow> flow = *f;
    std::shared_ptr<yflow::ManagedConn> conn = flow->Conn();
    // A cached connection may have been found by an attempt that set up no
    // type flow; whichever attempt gets the writer sets it up, on either
    // path, so no call waits for a type flow that nobody opens.
    if (typeFlowWriter write = typeCache_.writer(conn)) {
      openTypeFlow(ctx, *flowMgr_, flow, std::move(write));
    }
    base::Result<typeCoders> types = typeCache_.get(ctx, conn);
    if (!types.ok()) {
      (void)flow->Close();
      return fail(newErrTypeFlowFailure(ctx, types.error()));
    }
    status->typeEnc = types->enc;
    status->typeDec = types->dec;
    // Set last, because a status with a flow counts as a success to the collector. Failures leave
    // it null and fill serverErr instead.
    status->flow = flow;
  }();
  // From here on the status belongs to the receiver and must not be changed.
  queue.Send(status);
  if (span) span->Finish();
  // Must stay the last step: once the count is zero, the task from start may close typeCache_ and
  // release Close, so the attempt may not use the client's state after it.
  doneTask();
}

connectOutcome client::failedTryConnectToName(
    const context::Ptr& ctx, const std::string& name,
    const std::vector<std::shared_ptr<serverStatus>>& results,
    base::Chan<std::shared_ptr<serverStatus>> queue) {
  // There is no winner, so every flow is closed, both those delivered and those still to come.
  startCleanup(nullptr, results, queue);
  if (std::shared_ptr<::y42::namespace_::T> ns = ::y42::GetNamespace(ctx)) {
    ns->FlushCacheEntry(ctx, name);
  }
  // The last result that matches picks the top error, but one untrusted server is enough to rule
  // out a retry: not trusted followed by a time-out reports ErrTimeout with NoRetry.
  const yerror::ErrorDef<yerror::AnyParams>* top = &yerror::ErrNoServers;
  connectOutcome out;
  out.action = yerror::RetryRefetch;
  yerror::SubErrs subs;
  for (const auto& r : results) {
    if (!r || !r->serverErr || !r->serverErr->Err) continue;
    const base::Error& e = r->serverErr->Err;
    if (hasID(e, yerror::ErrNotTrusted) || hasID(e, errPeerAuthorizeFailed)) {
      top = &yerror::ErrNotTrusted;
      out.action = yerror::NoRetry;
    } else if (hasID(e, yerror::ErrTimeout)) {
      top = &yerror::ErrTimeout;
    }
    subs.push_back(*r->serverErr);
  }
  if (subs.empty()) top = &yerror::ErrBadProtocol;
  // The end of the context overrides what the servers reported and rules out a retry. If the
  // deadline passes after one of three servers has failed, the result is ErrTimeout carrying that
  // one failure.
  if (base::Error cerr = context::Err(ctx)) {
    top = cerr == context::DeadlineExceeded() ? &yerror::ErrTimeout : &yerror::ErrCanceled;
    out.action = yerror::NoRetry;
  }
  out.err = top->New(ctx);
  if (!subs.empty()) out.err = yerror::AddSubErrs(out.err, ctx, std::move(subs));
  return out;
}

}  // namespace x::ref::runtime::internal::rpc
