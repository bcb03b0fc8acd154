/*
 * Exercises context chains through their public functions: value lookup, cancellation, deadlines,
 * detached contexts and logger copies. Most tests build a small tree from a root context, cancel
 * one node or let its deadline pass, and then read the error and the done signal at several nodes
 * to see how far the change went. Deadline tests mostly drive a fake clock by hand, so timers fire
 * only when the test advances it; the expired-timeout test uses the system clock and waits with a
 * generous bound. The last test has several threads derive and cancel children while their common
 * parent is cancelled.
 */
#include "y42/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "base/time.h"

namespace y42::context {
namespace {

// Two key types with the same representation: they must never match.
struct KeyA {
  int v;
  // Lookup compares a stored key with the requested one through this operator, so a key type
  // without it could not be used.
  friend bool operator==(const KeyA&, const KeyA&) = default;
  std::string String() const { return "KeyA"; }
};
struct KeyB {
  int v;
  friend bool operator==(const KeyB&, const KeyB&) = default;
  std::string String() const { return "KeyB"; }
};

// Keeps three outcomes apart: no value, a text value, and a value of some other type. A wrongly
// typed result therefore cannot pass for a missing one.
std::string Str(const base::Any& a) {
  if (a.Empty()) return "<empty>";
  const std::string* s = a.Get<std::string>();
  return s ? *s : "<not a string>";
}

// Drops the cancel function, so this suits only tests that have no need to cancel the root.
Ptr Root() {
  auto [ctx, cancel] = RootContext();
  return ctx;
}

// A null signal, from a chain without a cancel state, counts as not fired.
bool Fired(const Ptr& ctx) { return ctx->Done() && ctx->Done()->Closed(); }

// The chain from the root down is KeyA "outer", KeyB "b", KeyA "inner", then KeyA with an empty
// value. A lookup starts at the node it is called on and walks towards the root, so every node
// gives its own answer.
TEST(ContextValueTest, NearestNodeWins) {
  Ptr root = Root();
  Ptr outer = WithValue(root, base::Any(KeyA{1}), base::Any(std::string("outer")));
  Ptr mid = WithValue(outer, base::Any(KeyB{1}), base::Any(std::string("b")));
  Ptr inner = WithValue(mid, base::Any(KeyA{1}), base::Any(std::string("inner")));
  Ptr emptied = WithValue(inner, base::Any(KeyA{1}), base::Any());

  EXPECT_EQ(Str(inner->Value(KeyA{1})), "inner");
  // Takes the overload for a wrapped key, while the line above takes the template; both must find
  // the same node.
  EXPECT_EQ(Str(inner->Value(base::Any(KeyA{1}))), "inner");
  EXPECT_EQ(Str(mid->Value(KeyA{1})), "outer");
  // Deriving further nodes leaves this one as it was.
  EXPECT_EQ(Str(outer->Value(KeyA{1})), "outer");
  EXPECT_EQ(Str(inner->Value(KeyB{1})), "b");
  EXPECT_EQ(Str(inner->Value(KeyA{2})), "<empty>");
  EXPECT_EQ(Str(root->Value(KeyA{1})), "<empty>");
  // A value stored as empty reads like a missing key, and shadows.
  EXPECT_EQ(Str(emptied->Value(KeyA{1})), "<empty>");
  // The empty value hides KeyA only. A search for KeyB goes past it and past "inner" and finds
  // "b".
  EXPECT_EQ(Str(Value(emptied, base::Any(KeyB{1}))), "b");
}

// Wrapping 1 stores an int, so asking for the same number as long or unsigned finds nothing.
TEST(ContextValueTest, KeysOfDifferentTypesNeverMatch) {
  auto [root, cancel] = RootContext();
  Ptr a = WithValue(root, base::Any(KeyA{1}), base::Any(std::string("a")));
  Ptr i = WithValue(a, base::Any(1), base::Any(std::string("int")));
  EXPECT_EQ(Str(i->Value(KeyB{1})), "<empty>");
  EXPECT_EQ(Str(i->Value(1L)), "<empty>");
  EXPECT_EQ(Str(i->Value(1u)), "<empty>");
  EXPECT_EQ(Str(i->Value(1)), "int");
  EXPECT_EQ(Str(i->Value(KeyA{1})), "a");
  // Text keys are held as std::string, however they are spelt.
  Ptr t = WithValue(i, base::Any("k"), base::Any(std::string("text")));
  // The literal is an array of characters, which converts to a string_view, so the lookup compares
  // it with the stored std::string.
  EXPECT_EQ(Str(t->Value("k")), "text");
  EXPECT_EQ(Str(t->Value(std::string_view("k"))), "text");
  EXPECT_EQ(Str(t->Value(base::Any(std::string("k")))), "text");
  // The module's own nodes use internal keys 0, 1 and 2: integers of other
  // types with those values find nothing.
  auto [d, cancel_d] = WithTimeout(root, base::Hour);
  // Both lookup overloads are tried, because a match on an internal key would expose the module's
  // own state to an unrelated caller.
  for (int k : {0, 1, 2}) {
    EXPECT_TRUE(d->Value(k).Empty()) << k;
    EXPECT_TRUE(d->Value(base::Any(k)).Empty()) << k;
  }
  cancel_d();
  cancel();
}

// A default-constructed node has an empty key, which is what Initialized tests, so it counts as
// uninitialised just as a null pointer does.
TEST(ContextValueTest, NullAndUninitialisedContexts) {
  Ptr null;
  EXPECT_TRUE(Value(null, KeyA{1}).Empty());
  EXPECT_TRUE(Value(null, base::Any(KeyA{1})).Empty());
  EXPECT_FALSE(Deadline(null).has_value());
  EXPECT_TRUE(Err(null).ok());
  EXPECT_EQ(Done(null), nullptr);
  EXPECT_FALSE(Initialized(null));
  EXPECT_FALSE(Initialized(std::make_shared<const T>()));
  EXPECT_TRUE(Initialized(Root()));
  EXPECT_TRUE(Initialized(internal::RootNodeForTest()));
}

TEST(ContextDeathTest, DerivingFromNullOrUninitialisedStops) {
  // In this style GoogleTest runs the test binary again for each death check instead of only
  // forking, which is the more reliable way when threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message is matched as a regular expression, hence the escaped full stop.
  const char* msg = "Trying to derive a context from an uninitialized context\\.";
  for (Ptr bad : {Ptr(), Ptr(std::make_shared<const T>())}) {
    EXPECT_DEATH(WithValue(bad, base::Any(KeyA{1}), base::Any(1)), msg);
    EXPECT_DEATH(WithCancel(bad), msg);
    EXPECT_DEATH(WithTimeout(bad, base::Second), msg);
    EXPECT_DEATH(WithDeadline(bad, base::Now()), msg);
    EXPECT_DEATH(WithRootCancel(bad), msg);
    EXPECT_DEATH(WithLogger(bad, logging::Discard()), msg);
  }
  // The parent is checked before the key.
  EXPECT_DEATH(WithValue(Ptr(), base::Any(), base::Any(1)), msg);
  // The root is valid here, so the stop comes from the null logger and not from the parent check.
  EXPECT_DEATH(WithLogger(Root(), nullptr), "WithLogger given a null logger");
}

TEST(ContextDeathTest, EmptyKeyStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(WithValue(Root(), base::Any(), base::Any(1)),
               "Attempting to store a context value with an untyped nil key\\.");
}

TEST(ContextCancelTest, CancelReachesEveryDescendant) {
  // Declared before the contexts so that it is destroyed after them, as the deadline below holds a
  // pointer to it. It is never advanced, so the one-hour timeout cannot be the cause of any
  // cancellation here.
  base::FakeClock clock;
  auto [root, cancel_root] = RootContext();
  auto [a, cancel_a] = WithCancel(root);
  Ptr b = WithValue(a, base::Any(KeyA{1}), base::Any(1));
  auto [c, cancel_c] = WithCancel(b);
  auto [d, cancel_d] = WithTimeout(c, base::Hour, &clock);
  auto [sibling, cancel_sibling] = WithCancel(root);

  EXPECT_TRUE(a->Err().ok());
  EXPECT_FALSE(Fired(d));
  cancel_a();
  // The value node b has no cancel state of its own and reports that of a, while c and d have
  // their own states and are reached through the tree.
  for (const Ptr& ctx : {a, b, c, d}) {
    EXPECT_EQ(ctx->Err(), Canceled());
    EXPECT_TRUE(Fired(ctx));
  }
  EXPECT_EQ(Canceled().ToString(), "context canceled");
  EXPECT_TRUE(root->Err().ok());
  EXPECT_TRUE(sibling->Err().ok());
  // Cancelling again, or a descendant, changes nothing.
  cancel_a();
  cancel_c();
  cancel_d();
  EXPECT_EQ(d->Err(), Canceled());
  cancel_sibling();
  cancel_root();
}

// Cancellation runs downwards only, and the first error a context receives stays with it.
TEST(ContextCancelTest, CancellingAChildLeavesTheParentLive) {
  auto [root, cancel_root] = RootContext();
  auto [parent, cancel_parent] = WithCancel(root);
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_EQ(child->Err(), Canceled());
  EXPECT_TRUE(parent->Err().ok());
  EXPECT_FALSE(Fired(parent));
  // The parent's later cancellation does not touch the cancelled child's error.
  cancel_parent();
  EXPECT_EQ(child->Err(), Canceled());
  cancel_root();
}

TEST(ContextCancelTest, DerivedFromACancelledContextIsBornCancelled) {
  base::FakeClock clock;
  auto [root, cancel_root] = RootContext();
  auto [by_cancel, cancel] = WithCancel(root);
  cancel();
  auto [by_deadline, cancel_deadline] = WithTimeout(root, base::Second, &clock);
  // Moves exactly onto the deadline, which is enough to fire the timer.
  clock.Advance(base::Second);
  // The second case below relies on this parent having ended by its deadline, so the test stops
  // here if it has not.
  ASSERT_EQ(by_deadline->Err(), DeadlineExceeded());

  struct Case {
    Ptr parent;
    base::Error want;
  };
  for (const Case& c : {Case{by_cancel, Canceled()}, Case{by_deadline, DeadlineExceeded()}}) {
    auto [child, cc] = WithCancel(c.parent);
    // The child's own deadline is an hour away on a clock that is not advanced again, so its error
    // can only come from the parent.
    auto [timed, ct] = WithTimeout(c.parent, base::Hour, &clock);
    Ptr valued = WithValue(c.parent, base::Any(KeyA{1}), base::Any(1));
    for (const Ptr& ctx : {child, timed, valued}) {
      EXPECT_EQ(ctx->Err(), c.want) << c.want.ToString();
      EXPECT_TRUE(Fired(ctx));
    }
    cc();
    ct();
  }
  cancel_deadline();
  cancel_root();
}

TEST(ContextDeadlineTest, DeadlineCancelsDescendantsWithDeadlineExceeded) {
  base::FakeClock clock;
  const base::Time start = clock.Now();
  auto [root, cancel_root] = RootContext();
  auto [d, cancel_d] = WithTimeout(root, 10 * base::Second, &clock);
  auto [c, cancel_c] = WithCancel(d);
  Ptr v = WithValue(c, base::Any(KeyA{1}), base::Any(1));

  // Stops the test before an empty optional is dereferenced on the next line.
  ASSERT_TRUE(v->Deadline().has_value());
  EXPECT_EQ(*v->Deadline(), start.Add(10 * base::Second));
  EXPECT_FALSE(root->Deadline().has_value());
  // At 9 of 10 seconds nothing has ended; the one further second below reaches the deadline
  // exactly.
  clock.Advance(9 * base::Second);
  EXPECT_TRUE(v->Err().ok());
  clock.Advance(base::Second);
  for (const Ptr& ctx : {d, c, v}) {
    EXPECT_EQ(ctx->Err(), DeadlineExceeded());
    // The two errors are told apart by identity, so a deadline is never mistaken for a
    // cancellation.
    EXPECT_NE(ctx->Err(), Canceled());
    EXPECT_TRUE(Fired(ctx));
  }
  EXPECT_EQ(DeadlineExceeded().ToString(), "context deadline exceeded");
  EXPECT_TRUE(root->Err().ok());
  // Cancelling after the deadline, twice, leaves the first error.
  cancel_d();
  cancel_d();
  cancel_c();
  EXPECT_EQ(d->Err(), DeadlineExceeded());
  EXPECT_EQ(v->Err(), DeadlineExceeded());
  cancel_root();
}

// A child's deadline is not shortened to its parent's. The child reports 10 seconds although it
// ends at 5, when the parent's timer cancels it, so Deadline is no promise that a context lives
// that long.
TEST(ContextDeadlineTest, ChildWithLaterDeadlineReportsItsOwnButEndsWithTheParent) {
  base::FakeClock clock;
  const base::Time start = clock.Now();
  auto [root, cancel_root] = RootContext();
  auto [parent, cancel_parent] = WithTimeout(root, 5 * base::Second, &clock);
  auto [child, cancel_child] = WithDeadline(parent, start.Add(10 * base::Second), &clock);
  EXPECT_EQ(*child->Deadline(), start.Add(10 * base::Second));
  EXPECT_EQ(*parent->Deadline(), start.Add(5 * base::Second));
  clock.Advance(5 * base::Second);
  EXPECT_EQ(child->Err(), DeadlineExceeded());
  cancel_child();
  cancel_parent();
  cancel_root();
}

TEST(ContextDeadlineTest, CancelBeforeTheDeadlineStopsTheTimer) {
  base::FakeClock clock;
  auto [root, cancel_root] = RootContext();
  auto [d, cancel_d] = WithTimeout(root, base::Second, &clock);
  cancel_d();
  EXPECT_EQ(d->Err(), Canceled());
  // The timer is gone from the clock at once, not merely ignored when it fires later.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(base::Second);
  EXPECT_EQ(d->Err(), Canceled());
  cancel_root();
}

TEST(ContextDeadlineTest, ExpiredTimeoutEndsSoonFromTheTimerThread) {
  auto [root, cancel_root] = RootContext();
  // A zero and a negative timeout both give a context that ends by its deadline and not by an
  // error at creation.
  for (base::Duration timeout : {base::Duration(), -base::Second}) {
    auto [d, cancel_d] = WithTimeout(root, timeout);
    // Generous bound: only guards against a hang.
    ASSERT_TRUE(d->Done()->WaitFor(30 * base::Second));
    EXPECT_EQ(d->Err(), DeadlineExceeded());
    cancel_d();
    EXPECT_EQ(d->Err(), DeadlineExceeded());
  }
  auto [past, cancel_past] = WithDeadline(root, base::Now().Add(-base::Hour));
  ASSERT_TRUE(past->Done()->WaitFor(30 * base::Second));
  EXPECT_EQ(past->Err(), DeadlineExceeded());
  cancel_past();
  cancel_root();
}

TEST(ContextRootCancelTest, SurvivesParentCancelAndDeadlineButNotTheRoot) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "parent deadline" : "parent cancel");
    base::FakeClock clock;
    auto [root, cancel_root] = RootContext();
    auto [parent, cancel_parent] = WithTimeout(root, base::Second, &clock);
    Ptr valued = WithValue(parent, base::Any(KeyA{1}), base::Any(std::string("v")));
    // Derived from the value node, so the test also shows that values from further up the chain
    // stay visible after detaching.
    auto [detached, cancel_detached] = WithRootCancel(valued);
    auto [below, cancel_below] = WithCancel(detached);

    // The deadline is still reported although it no longer ends the detached context, as the
    // by_deadline round shows.
    EXPECT_EQ(*detached->Deadline(), *parent->Deadline());
    EXPECT_EQ(Str(detached->Value(KeyA{1})), "v");
    if (by_deadline) {
      clock.Advance(base::Second);
    } else {
      cancel_parent();
    }
    EXPECT_FALSE(parent->Err().ok());
    EXPECT_TRUE(detached->Err().ok());
    EXPECT_FALSE(Fired(detached));
    // A child of the detached context follows the detached one and is likewise untouched by the
    // original parent.
    EXPECT_TRUE(below->Err().ok());

    // The root is the one ancestor whose cancellation still reaches the detached context, and
    // through it the child below.
    cancel_root();
    EXPECT_EQ(detached->Err(), Canceled());
    EXPECT_EQ(below->Err(), Canceled());
    cancel_detached();
    cancel_below();
    cancel_parent();
  }
}

TEST(ContextRootCancelTest, OwnCancelLeavesTheRootLive) {
  auto [root, cancel_root] = RootContext();
  auto [detached, cancel_detached] = WithRootCancel(root);
  cancel_detached();
  EXPECT_EQ(detached->Err(), Canceled());
  EXPECT_TRUE(root->Err().ok());
  cancel_root();
}

// With no cancel state above it, the detached context still gets one of its own and can be
// cancelled through its function. The nodes it was derived from stay without a signal.
TEST(ContextRootCancelTest, ChainWithoutCancelState) {
  Ptr bare = internal::RootNodeForTest();
  EXPECT_EQ(bare->Done(), nullptr);
  EXPECT_TRUE(bare->Err().ok());
  Ptr v = WithValue(bare, base::Any(KeyA{1}), base::Any(1));
  EXPECT_EQ(v->Done(), nullptr);
  auto [detached, cancel] = WithRootCancel(v);
  ASSERT_NE(detached->Done(), nullptr);
  EXPECT_TRUE(detached->Err().ok());
  cancel();
  EXPECT_EQ(detached->Err(), Canceled());
  EXPECT_EQ(v->Done(), nullptr);
}

TEST(ContextLoggerCopyTest, CopySharesStateAndValues) {
  auto [root, cancel_root] = RootContext();
  auto [c, cancel] = WithCancel(root);
  Ptr v = WithValue(c, base::Any(KeyA{1}), base::Any(std::string("v")));
  Ptr copy = WithLogger(v, logging::Discard());
  // A null context logger is accepted and means none, whereas WithLogger stops the process on
  // null.
  Ptr copy2 = WithContextLogger(copy, nullptr);
  Ptr below = WithValue(copy2, base::Any(KeyB{1}), base::Any(std::string("b")));
  EXPECT_EQ(Str(copy->Value(KeyA{1})), "v");
  EXPECT_EQ(Str(below->Value(KeyA{1})), "v");
  // Compares the signal pointers: the copy uses the very same signal, so whoever waits on either
  // of them wakes together.
  EXPECT_EQ(copy->Done(), c->Done());
  cancel();
  EXPECT_EQ(copy2->Err(), Canceled());
  EXPECT_EQ(below->Err(), Canceled());
  cancel_root();
}

// Threads derive, cancel and wait while an ancestor is cancelled.
TEST(ContextConcurrencyTest, CancelWhileDerivingAndCancellingChildren) {
  auto [root, cancel_root] = RootContext();
  auto [parent, cancel_parent] = WithCancel(root);
  std::atomic<int> woke_with_error{0};
  std::vector<std::thread> threads;
  // Eight threads each make 200 children and 200 grandchildren under one parent, so adding and
  // removing children competes with the parent's cancellation.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Ptr> kept;
      for (int i = 0; i < 200; ++i) {
        auto [child, cancel_child] = WithCancel(parent);
        auto [grandchild, cancel_grandchild] = WithCancel(child);
        // Even rounds cancel the child first and the grandchild after it. Odd rounds leave the
        // child uncancelled and keep the grandchild, whose parent pointer keeps the child node
        // alive until the thread ends.
        if (i % 2 == 0) {
          cancel_child();
        } else {
          kept.push_back(grandchild);
        }
        cancel_grandchild();
        (void)grandchild->Err();
      }
      // One thread also waits on a fresh child. It wakes whether the parent is cancelled before or
      // after the child is derived, since a child of a cancelled parent is born cancelled.
      if (t == 0) {
        auto [w, cancel_w] = WithCancel(parent);
        ASSERT_TRUE(w->Done()->WaitFor(60 * base::Second));
        if (!w->Err().ok()) woke_with_error++;
        cancel_w();
      }
    });
  }
  // Runs without waiting for the threads, so the cancellation can land at any point of their
  // loops.
  cancel_parent();
  // The threads use this function's locals by reference, so they must finish before the counter is
  // read and the locals go away.
  for (auto& th : threads) th.join();
  // Also catches a failed wait: the ASSERT only leaves that thread's function, which keeps the
  // count at 0.
  EXPECT_EQ(woke_with_error.load(), 1);
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late->Err(), Canceled());
  cancel_late();
  cancel_root();
}

}  // namespace
}  // namespace y42::context
