// y42::context: the request context. Every operation of the library takes
// one as its first argument.
//
//   auto [root, shutdown] = context::RootContext();
//   auto [ctx, cancel] = context::WithTimeout(root, 5 * base::Second);
//   ctx = context::WithValue(ctx, base::Any(myKey{}), base::Any(value));
//   ...
//   if (base::Error err = context::Err(ctx)) return err;  // Canceled()...
//   cancel();
//
// A context is an immutable chain of nodes shared as std::shared_ptr<const T>
// (context::Ptr). Each node adds one key and its value to what its parent
// carries, and holds the logger and the optional context logger through which
// the context logs (a context is itself a logging::Logger). On the chain the
// module builds values, cancellation (a tree of cancel states: cancelling a
// context cancels everything derived from it), deadlines (a one-shot timer on
// the timer thread per deadline) and detached contexts (WithRootCancel).
//
// Keys are typed values: two keys match when they have the same type and
// equal values, so values of different types never match whatever their
// representation. Each module declares a private key type of its own (often
// an empty struct with a defaulted operator==), so no module reads another's
// values except through that module's operations.
//
// A null Ptr is valid for the lookups (the free functions Value, Deadline,
// Err, Done and Initialized below) and a programming error for every deriving
// operation, which stops the process.
//
// Threads and locks: contexts are immutable and may be read, derived from and
// logged through by any number of threads at once; lookups take no lock. Each
// cancel state has one mutex guarding its error and its set of children. No
// thread ever holds two of these mutexes at once: registering a child with a
// cancelled parent unlocks the parent before cancelling the child, cancelling
// unlocks before cancelling the children, and removing a child takes only the
// parent's mutex. Cancel functions may therefore be called any number of
// times, from any thread, also while an ancestor is being cancelled.
// Deadline timers cancel from the timer thread; descendants are cancelled on
// the thread that cancels.
#ifndef Y42_CONTEXT_CONTEXT_H_
#define Y42_CONTEXT_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/any.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/signal.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/logging/logger.h"

namespace y42::context {

// Cancels the context it was returned with and everything derived from it.
// Callable any number of times, from any thread.
using CancelFunc = std::function<void()>;

namespace internal {
struct CancelState;
struct DeadlineState;
}  // namespace internal

// The per-context logger interface that the tracing logger implements. One
// object serves every context; each operation receives the context it logs
// for. The operations are called only by the context's own logging
// operations, with the call site and depth those were given (see
// logging::Logger).
class ContextLogger {
 public:
  virtual ~ContextLogger() = default;

  // Write an informational line.
  virtual void InfoDepth(const Ptr& ctx, const logging::Site& site, int depth,
                         base::FmtArgs args) const = 0;
  // Write the stacks of the current thread, or of every thread when all.
  virtual void InfoStack(const Ptr& ctx, bool all) const = 0;
  // Whether verbose logging at `level` is enabled.
  virtual bool VDepth(const Ptr& ctx, const logging::Site& site, int depth, int level) const = 0;
  // The context logger to use for informational lines at `level`, or null
  // when the level is not enabled.
  virtual std::shared_ptr<const ContextLogger> VIDepth(const Ptr& ctx, const logging::Site& site,
                                                       int depth, int level) const = 0;
};

// The two process-wide errors, told apart by identity (base::Error ==):
// "context canceled" and "context deadline exceeded".
inline const base::SingletonError Canceled{"context canceled"};
inline const base::SingletonError DeadlineExceeded{"context deadline exceeded"};

// A context node. Made only by the functions below (a default-constructed
// node is uninitialised: deriving from it stops the process).
class T final : public logging::Logger, public std::enable_shared_from_this<T> {
  struct Token {
    explicit Token() = default;
  };

 public:
  T();
  T(Token, Ptr parent, std::shared_ptr<const logging::Logger> logger,
    std::shared_ptr<const ContextLogger> ctx_logger, base::Any key, base::Any value,
    std::shared_ptr<internal::CancelState> cancel,
    std::shared_ptr<internal::DeadlineState> deadline);
  ~T() override;

  // The value stored under `key` by the nearest node, or an empty Any.
  base::Any Value(const base::Any& key) const;
  // The same, comparing without wrapping the key in an Any (no allocation).
  // Text keys are held as std::string, as base::Any stores text. (A
  // base::Any key picks the overload above.)
  template <typename K>
  base::Any Value(const K& key) const {
    using Held =
        std::conditional_t<std::is_convertible_v<const K&, std::string_view>, std::string, K>;
    for (const T* n = this; n != nullptr; n = n->parent_.get()) {
      const Held* k = n->key_.template Get<Held>();
      if (k != nullptr && *k == key) return n->value_;
    }
    return base::Any();
  }

  // The deadline of the nearest deadline node, or nullopt when there is none.
  std::optional<base::Time> Deadline() const;
  // Empty while live; Canceled() or DeadlineExceeded() once cancelled; empty
  // when the chain has no cancel state.
  base::Error Err() const;
  // The done signal of the nearest cancel state; null (never fires) when the
  // chain has no cancel state.
  base::SignalPtr Done() const;
  // True for every node made by this module.
  bool Initialized() const { return !key_.Empty(); }
  // The node's logger (Discard until one is installed).
  std::shared_ptr<const logging::Logger> LoggerImplementation() const { return logger_; }

  // logging::Logger: each operation forwards to the node's logger and, for
  // the informational, error and verbosity operations, to its context logger.
  void DoError(const logging::Site& site, base::FmtArgs args) const override;
  void DoErrorDepth(const logging::Site& site, int depth, base::FmtArgs args) const override;
  void DoErrorf(const logging::Site& site, std::string_view format,
                base::FmtArgs args) const override;
  void DoFatal(const logging::Site& site, base::FmtArgs args) const override;
  void DoFatalDepth(const logging::Site& site, int depth, base::FmtArgs args) const override;
  void DoFatalf(const logging::Site& site, std::string_view format,
                base::FmtArgs args) const override;
  void DoFlushLog() const override;
  void DoInfo(const logging::Site& site, base::FmtArgs args) const override;
  void DoInfoDepth(const logging::Site& site, int depth, base::FmtArgs args) const override;
  void DoInfoStack(const logging::Site& site, bool all) const override;
  void DoInfof(const logging::Site& site, std::string_view format,
               base::FmtArgs args) const override;
  void DoPanic(const logging::Site& site, base::FmtArgs args) const override;
  void DoPanicDepth(const logging::Site& site, int depth, base::FmtArgs args) const override;
  void DoPanicf(const logging::Site& site, std::string_view format,
                base::FmtArgs args) const override;
  bool DoV(const logging::Site& site, int level) const override;
  bool DoVDepth(const logging::Site& site, int depth, int level) const override;
  std::shared_ptr<const logging::InfoLog> DoVI(const logging::Site& site, int level) const override;
  std::shared_ptr<const logging::InfoLog> DoVIDepth(const logging::Site& site, int depth,
                                                    int level) const override;

 private:
  friend struct Access;

  // All constant after construction.
  const Ptr parent_;  // null at the root node
  const std::shared_ptr<const logging::Logger> logger_;
  const std::shared_ptr<const ContextLogger> ctx_logger_;  // may be null
  const base::Any key_;    // empty only in a default-constructed node
  const base::Any value_;  // may be empty
  // Set on the nodes that hold a cancel state or a deadline (and on their
  // WithLogger/WithContextLogger copies).
  const std::shared_ptr<internal::CancelState> cancel_;
  const std::shared_ptr<internal::DeadlineState> deadline_;
};

// Making and deriving contexts. Every deriving operation stops the process
// when `parent` is null or uninitialised.

// A cancellable child of a fresh root node that logs into logging::Discard().
std::pair<Ptr, CancelFunc> RootContext();
// A child carrying `value` under `key`. The key must not be empty.
Ptr WithValue(const Ptr& parent, base::Any key, base::Any value);
// A child cancelled by the returned function (with Canceled()) or with its
// parent. Derived from a cancelled parent, it is cancelled before it is
// returned, with the parent's error.
std::pair<Ptr, CancelFunc> WithCancel(const Ptr& parent);
// A cancellable child that is cancelled with DeadlineExceeded() when
// `deadline` passes (from the timer thread, also for a deadline in the past).
// `clock` drives the timer (null: the system clock).
std::pair<Ptr, CancelFunc> WithDeadline(const Ptr& parent, base::Time deadline,
                                        base::Clock* clock = nullptr);
// WithDeadline at the current time plus `timeout`.
std::pair<Ptr, CancelFunc> WithTimeout(const Ptr& parent, base::Duration timeout,
                                       base::Clock* clock = nullptr);
// A child that keeps the parent's values, loggers and deadline record but
// whose cancellation hangs only off the outermost cancel state of the chain
// (the one RootContext returned): the parent's cancellation and deadline no
// longer reach it, the root's cancellation and its own function do.
std::pair<Ptr, CancelFunc> WithRootCancel(const Ptr& parent);
// A copy of the node (no new level in the chain; the same cancel and deadline
// state) with another logger (not null) / context logger (null for none).
Ptr WithLogger(const Ptr& ctx, std::shared_ptr<const logging::Logger> logger);
Ptr WithContextLogger(const Ptr& ctx, std::shared_ptr<const ContextLogger> ctx_logger);

namespace internal {
// The bare root node that RootContext derives its cancellable child from:
// no cancel state, the discarding logger. For tests of chains without a
// cancel state.
Ptr RootNodeForTest();
}  // namespace internal

// Lookups that accept a null context (and then return empty results).
base::Any Value(const Ptr& ctx, const base::Any& key);
template <typename K>
base::Any Value(const Ptr& ctx, const K& key) {
  return ctx ? ctx->Value(key) : base::Any();
}
std::optional<base::Time> Deadline(const Ptr& ctx);
base::Error Err(const Ptr& ctx);
base::SignalPtr Done(const Ptr& ctx);
bool Initialized(const Ptr& ctx);

}  // namespace y42::context

#endif  // Y42_CONTEXT_CONTEXT_H_
