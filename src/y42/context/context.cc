/*
 * Builds contexts as a tree of constant nodes that point to their parents, with cancellation kept
 * in separate states that point the other way, to their children. Lookups of values, deadlines and
 * errors walk up from a node to the nearest one that holds an answer. Cancelling walks down from a
 * state through everything registered below it. Each cancellable node registers its state with one
 * further up when it is made, and its cancel function takes it out again. A deadline is a
 * cancellable node with a second node on top that holds the time and the timer.
 */
#include "y42/context/context.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "base/fatal.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timer.h"

namespace y42::context {

namespace internal {

// The module's own keys. Only the node kinds use them; no value is stored
// under them (the states live in typed fields of the node), but they keep
// the nodes initialised and distinct from every other module's keys.
enum class InternalKey { kRoot = 0, kCancel = 1, kDeadline = 2 };

std::string String(InternalKey k) { return "context.internalKey(" + std::to_string(int(k)) + ")"; }

// Shared by a node and its cancel function, so either may outlive the other. A child stays
// registered, and alive, until its own cancellation or its parent's.
struct CancelState {
  const base::SignalPtr done = std::make_shared<base::Signal>();
  base::Mutex mu;
  // Ok until the state is cancelled, then set once and left unchanged.
  base::Error err GUARDED_BY(mu);
  std::unordered_set<std::shared_ptr<CancelState>> children GUARDED_BY(mu);
};

struct DeadlineState {
  DeadlineState(base::Time d, base::Timer t) : deadline(d), timer(std::move(t)) {}
  const base::Time deadline;
  base::Timer timer;
};

}  // namespace internal

namespace {

using internal::CancelState;
using internal::DeadlineState;
using internal::InternalKey;

// A formattable holder for the internal keys (keys are printable values).
struct Key {
  InternalKey k;
  friend bool operator==(const Key&, const Key&) = default;
  std::string String() const { return internal::String(k); }
};

// Lets the lookups below return a reference even when they find nothing. The pointer is allocated
// and never freed, so it stays valid while the process exits.
const std::shared_ptr<CancelState>& NoState() {
  static const auto* none = new std::shared_ptr<CancelState>();
  return *none;
}

// Cancels `s` and, depth first, everything registered below it, all with
// `err`. The first cancellation of a state wins. Holds one state's mutex at
// a time, never while cancelling another.
void Cancel(const std::shared_ptr<CancelState>& s, const base::Error& err) {
  // An explicit stack instead of recursion, so a long chain of contexts cannot exhaust the call
  // stack.
  std::vector<std::shared_ptr<CancelState>> pending{s};
  while (!pending.empty()) {
    std::shared_ptr<CancelState> cur = std::move(pending.back());
    pending.pop_back();
    std::unordered_set<std::shared_ptr<CancelState>> children;
    {
      base::MutexLock l(&cur->mu);
      // An earlier cancellation has already taken this state's children, so the whole branch is
      // skipped.
      if (!cur->err.ok()) continue;
      cur->err = err;
      // Taking the set out under the lock lets the children be cancelled after it is released, and
      // drops the parent's references to them.
      children.swap(cur->children);
      // The error is set before the signal fires, so a waiter woken by Done
      // always reads it.
      cur->done->Close();
    }
    for (auto& c : children) pending.push_back(c);
  }
}

// Registers `child` with `parent`, or cancels it at once with the parent's
// error when the parent is already cancelled.
void AddChild(CancelState* parent, const std::shared_ptr<CancelState>& child) {
  base::Error perr;
  {
    // The check and the insert share one lock, so a concurrent Cancel either finds the child in
    // the set or has already left its error here. No child slips between the two.
    base::MutexLock l(&parent->mu);
    if (parent->err.ok()) {
      parent->children.insert(child);
      return;
    }
    // Copied out so that the child is cancelled without the parent's lock held.
    perr = parent->err;
  }
  Cancel(child, perr);
}

// Does nothing when the child is absent, as after the parent's cancellation has emptied the set.
void RemoveChild(CancelState* parent, const std::shared_ptr<CancelState>& child) {
  base::MutexLock l(&parent->mu);
  parent->children.erase(child);
}

void CheckDerivable(const Ptr& parent) {
  if (!parent || !parent->Initialized()) {
    base::Fatal("Trying to derive a context from an uninitialized context.");
  }
}

// Returns the cancel function taking an error for a new state registered
// with `parent_state` (may be null).
std::function<void(const base::Error&)> InternalCancel(std::shared_ptr<CancelState> parent_state,
                                                       std::shared_ptr<CancelState> state) {
  return
      [parent_state = std::move(parent_state), state = std::move(state)](const base::Error& err) {
        // Removal comes first so that the parent does not keep a finished child alive. A second
        // call finds nothing to remove and leaves the first error in place.
        if (parent_state) RemoveChild(parent_state.get(), state);
        Cancel(state, err);
      };
}

}  // namespace

// Makes nodes for the module's functions.
struct Access {
  static Ptr Make(Ptr parent, std::shared_ptr<const logging::Logger> logger,
                  std::shared_ptr<const ContextLogger> ctx_logger, base::Any key, base::Any value,
                  std::shared_ptr<CancelState> cancel, std::shared_ptr<DeadlineState> deadline) {
    return std::make_shared<const T>(T::Token(), std::move(parent), std::move(logger),
                                     std::move(ctx_logger), std::move(key), std::move(value),
                                     std::move(cancel), std::move(deadline));
  }

  // A node that holds a state under one of the internal keys.
  static Ptr Derive(const Ptr& parent, InternalKey k, std::shared_ptr<CancelState> cancel,
                    std::shared_ptr<DeadlineState> deadline) {
    CheckDerivable(parent);
    return Make(parent, parent->logger_, parent->ctx_logger_, base::Any(Key{k}), base::Any(),
                std::move(cancel), std::move(deadline));
  }

  static const std::shared_ptr<const ContextLogger>& ContextLoggerOf(const Ptr& ctx) {
    return ctx->ctx_logger_;
  }

  // Makes a replacement for ctx, not a child: it has the same parent, key and value and shares the
  // same states, so ctx's cancel function cancels the copy too.
  static Ptr Copy(const Ptr& ctx, std::shared_ptr<const logging::Logger> logger,
                  std::shared_ptr<const ContextLogger> ctx_logger) {
    return Make(ctx->parent_, std::move(logger), std::move(ctx_logger), ctx->key_, ctx->value_,
                ctx->cancel_, ctx->deadline_);
  }

  // Starts at ctx itself. The reference points into a node or to NoState, so it is valid only
  // while the chain is alive.
  static const std::shared_ptr<CancelState>& NearestCancel(const T* ctx) {
    for (const T* n = ctx; n != nullptr; n = n->parent_.get()) {
      if (n->cancel_) return n->cancel_;
    }
    return NoState();
  }

  // Does not stop at the first match: with cancellable nodes R, A below it and B below A, starting
  // from B passes B and A and returns R's state.
  static const std::shared_ptr<CancelState>& OutermostCancel(const T* ctx) {
    const std::shared_ptr<CancelState>* found = &NoState();
    for (const T* n = ctx; n != nullptr; n = n->parent_.get()) {
      if (n->cancel_) found = &n->cancel_;
    }
    return *found;
  }

  // The nearest deadline wins, even over an earlier one further up; that one's timer still cancels
  // through the registered states.
  static const DeadlineState* NearestDeadline(const T* ctx) {
    for (const T* n = ctx; n != nullptr; n = n->parent_.get()) {
      if (n->deadline_) return n->deadline_.get();
    }
    return nullptr;
  }

  // A cancellable child of `parent` and its internal cancel function.
  static std::pair<Ptr, std::function<void(const base::Error&)>> WithCancelState(
      const Ptr& parent) {
    CheckDerivable(parent);
    auto state = std::make_shared<CancelState>();
    const std::shared_ptr<CancelState>& ps = NearestCancel(parent.get());
    // If the parent is already cancelled, the new state is cancelled here and the caller receives
    // a node that is already done.
    if (ps) AddChild(ps.get(), state);
    Ptr node = Derive(parent, InternalKey::kCancel, state, nullptr);
    return {std::move(node), InternalCancel(ps, std::move(state))};
  }

  static std::pair<Ptr, CancelFunc> WithDeadlineState(const Ptr& parent, base::Time deadline,
                                                      base::Duration d, base::Clock* clock) {
    auto [node, cancel] = WithCancelState(parent);
    // The callback may run before this function returns, which is fine because the state it
    // cancels already exists. It captures only the cancel function, not the DeadlineState, which
    // would form a cycle through the timer.
    base::Timer timer = base::AfterFunc(
        d, [cancel = cancel] { cancel(DeadlineExceeded()); }, clock);
    auto ds = std::make_shared<DeadlineState>(deadline, std::move(timer));
    Ptr result = Derive(node, InternalKey::kDeadline, nullptr, ds);
    // Holding ds keeps the timer reachable after the context is dropped. If the timer fires first,
    // its DeadlineExceeded stays and Canceled is ignored.
    return {std::move(result), [ds, cancel = std::move(cancel)] {
              ds->timer.Stop();
              cancel(Canceled());
            }};
  }
};

T::T() : logger_(logging::Discard()) {}

T::T(Token, Ptr parent, std::shared_ptr<const logging::Logger> logger,
     std::shared_ptr<const ContextLogger> ctx_logger, base::Any key, base::Any value,
     std::shared_ptr<internal::CancelState> cancel,
     std::shared_ptr<internal::DeadlineState> deadline)
    : parent_(std::move(parent)),
      logger_(std::move(logger)),
      ctx_logger_(std::move(ctx_logger)),
      key_(std::move(key)),
      value_(std::move(value)),
      cancel_(std::move(cancel)),
      deadline_(std::move(deadline)) {}

T::~T() = default;

// The nearest node with the key hides those above it. A missing key and a stored empty value both
// give an empty Any.
base::Any T::Value(const base::Any& key) const {
  for (const T* n = this; n != nullptr; n = n->parent_.get()) {
    if (n->key_ == key) return n->value_;
  }
  return base::Any();
}

std::optional<base::Time> T::Deadline() const {
  const DeadlineState* ds = Access::NearestDeadline(this);
  if (ds == nullptr) return std::nullopt;
  return ds->deadline;
}

base::Error T::Err() const {
  const std::shared_ptr<CancelState>& s = Access::NearestCancel(this);
  if (!s) return base::Error();
  // Another thread may be cancelling the state, so the error is copied under its lock.
  base::MutexLock l(&s->mu);
  return s->err;
}

base::SignalPtr T::Done() const {
  const std::shared_ptr<CancelState>& s = Access::NearestCancel(this);
  if (!s) return nullptr;
  // Needs no lock, since the pointer is fixed when the state is made.
  return s->done;
}

// Deriving.

Ptr internal::RootNodeForTest() {
  return Access::Make(nullptr, logging::Discard(), nullptr, base::Any(Key{InternalKey::kRoot}),
                      base::Any(), nullptr, nullptr);
}

// The bare root has no cancel state. This adds one, which becomes the outermost state that
// WithRootCancel finds from contexts below.
std::pair<Ptr, CancelFunc> RootContext() { return WithCancel(internal::RootNodeForTest()); }

Ptr WithValue(const Ptr& parent, base::Any key, base::Any value) {
  CheckDerivable(parent);
  if (key.Empty()) base::Fatal("Attempting to store a context value with an untyped nil key.");
  // The node has no state of its own; it is cancelled with its ancestors because Err and Done walk
  // up.
  return Access::Make(parent, parent->LoggerImplementation(), Access::ContextLoggerOf(parent),
                      std::move(key), std::move(value), nullptr, nullptr);
}

std::pair<Ptr, CancelFunc> WithCancel(const Ptr& parent) {
  auto [node, cancel] = Access::WithCancelState(parent);
  return {std::move(node), [cancel = std::move(cancel)] { cancel(Canceled()); }};
}

std::pair<Ptr, CancelFunc> WithDeadline(const Ptr& parent, base::Time deadline,
                                        base::Clock* clock) {
  // Read from the clock that also runs the timer, so the two agree under a test clock: at 10s, a
  // deadline of 15s gives a 5s timer. A deadline already past gives a negative duration.
  base::Time now = clock ? clock->Now() : base::Now();
  return Access::WithDeadlineState(parent, deadline, deadline.Sub(now), clock);
}

std::pair<Ptr, CancelFunc> WithTimeout(const Ptr& parent, base::Duration timeout,
                                       base::Clock* clock) {
  base::Time now = clock ? clock->Now() : base::Now();
  return Access::WithDeadlineState(parent, now.Add(timeout), timeout, clock);
}

std::pair<Ptr, CancelFunc> WithRootCancel(const Ptr& parent) {
  CheckDerivable(parent);
  auto state = std::make_shared<CancelState>();
  // Registering with the outermost state detaches the node from cancellations in between: below R
  // and A, cancelling A leaves it running and cancelling R ends it. Values and loggers still come
  // from the parent.
  const std::shared_ptr<CancelState>& outer = Access::OutermostCancel(parent.get());
  if (outer) AddChild(outer.get(), state);
  Ptr node = Access::Derive(parent, InternalKey::kCancel, state, nullptr);
  auto cancel = InternalCancel(outer, std::move(state));
  return {std::move(node), [cancel = std::move(cancel)] { cancel(Canceled()); }};
}

Ptr WithLogger(const Ptr& ctx, std::shared_ptr<const logging::Logger> logger) {
  CheckDerivable(ctx);
  // Every node logs through its logger; none may lack one.
  if (!logger) base::Fatal("context: WithLogger given a null logger");
  return Access::Copy(ctx, std::move(logger), Access::ContextLoggerOf(ctx));
}

Ptr WithContextLogger(const Ptr& ctx, std::shared_ptr<const ContextLogger> ctx_logger) {
  CheckDerivable(ctx);
  // Null is accepted here, unlike in WithLogger, as the root node also starts without a context
  // logger.
  return Access::Copy(ctx, ctx->LoggerImplementation(), std::move(ctx_logger));
}

// Lookups on possibly null contexts.

base::Any Value(const Ptr& ctx, const base::Any& key) {
  // A null context answers like one with nothing set: an empty value here, and below no deadline,
  // no error and a null signal.
  return ctx ? ctx->Value(key) : base::Any();
}
std::optional<base::Time> Deadline(const Ptr& ctx) { return ctx ? ctx->Deadline() : std::nullopt; }
base::Error Err(const Ptr& ctx) { return ctx ? ctx->Err() : base::Error(); }
base::SignalPtr Done(const Ptr& ctx) { return ctx ? ctx->Done() : nullptr; }
bool Initialized(const Ptr& ctx) { return ctx && ctx->Initialized(); }

}  // namespace y42::context
