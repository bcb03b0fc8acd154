// The turn of a store: the way through for a retry loop whose commits keep
// losing to shorter transactions on the same keys.
//
// Optimistic commits favour the transaction with the shortest path from its
// reads to its commit: one that does more work, writes more records or runs
// on a slower thread can lose every attempt it is given. A retry loop
// (retryLoop, store.h) that lost kLossesBeforeTurn commits in a row claims
// its store's turn; while a loop holds it, every other commit of the store
// that writes, and every other retry loop's attempt after a loss, waits
// before it goes in, so that the holder's next attempt meets no concurrent
// commit (a commit that writes nothing cannot make it lose, and goes in).
// One loop holds the turn at a time; loops that claim it meanwhile get it in
// the order they asked. A holder whose attempt loses all the same (it
// outlasted its lease, or its own thread wrote what it read) gives the turn
// back and claims it again behind the others, at most kMaxClaims times in
// all: past that the turn cannot help it, and it retries as the others do.
//
// Nothing waits unbounded:
// - the turn lapses kLeaseFactor times the holder's last losing attempt
//   after the holder's attempt began (within [kMinLease, kMaxLease]): a
//   holder that stalls or never commits holds the others up at most that
//   long, and the next claimant takes the turn over. The attempt's time
//   leaves out what its thread waited for other loops' turns meanwhile, so
//   that queued loops do not lease ever longer turns;
// - a commit waits for one holder's turn at most: when that ends, the
//   commits that waited for it go in before the next holder's attempt
//   begins, however many loops claimed the turn meanwhile (a retry loop's
//   attempt after a loss waits for one turn, and its commit for one more);
// - the holder's loop gives the turn back when it ends, whatever the outcome
//   (committed, its function failed, attempts exhausted), and a loop holds
//   it for at most kMaxClaims attempts;
// - closing the store ends every wait; a retry loop's waits also end with
//   its context.
// The holder is known by its thread: its own commits, and those of
// transactions nested on its thread, go in.
//
// Cost when no loop claims the turn: two atomic increments and a load per
// commit; nothing waits.
//
// Locks: the turn's mutex is a leaf, never held while another lock is
// taken (a context's end wakes the waiters under the context's locks, so a
// context is looked at under the turn's mutex only through its done
// signal's flag). A commit that writes holds a pass (a count, not a lock)
// from before it takes the store's locks until it returns; the holder waits
// for the passes under way to end before its attempt begins, holding no
// lock of the store.
#ifndef X_REF_SERVICES_TIDESTORE_STORE_TURN_H_
#define X_REF_SERVICES_TIDESTORE_STORE_TURN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::store::internal {

class turn : public std::enable_shared_from_this<turn> {
 public:
  using clock = std::chrono::steady_clock;

  // A loop claims the turn from this many losses in a row on, for one
  // attempt at a time, at most kMaxClaims times.
  static constexpr int64_t kLossesBeforeTurn = 8;
  static constexpr int64_t kMaxClaims = 3;
  // The holder's lease on each attempt: this many times its last losing
  // attempt, within the bounds.
  static constexpr int64_t kLeaseFactor = 4;
  static constexpr base::Duration kMinLease = 20 * base::Millisecond;
  static constexpr base::Duration kMaxLease = 2 * base::Second;

  // Made shared (the waits' wake-ups hold it weakly).
  static std::shared_ptr<turn> New() { return std::shared_ptr<turn>(new turn()); }
  turn(const turn&) = delete;
  turn& operator=(const turn&) = delete;

  // Held by a commit from before it takes the store's locks until it
  // returns: waits first while another thread's turn is in force. Nested
  // passes of one thread on one turn count once. A null turn does nothing.
  class pass {
   public:
    explicit pass(turn* t);
    ~pass();
    pass(const pass&) = delete;
    pass& operator=(const pass&) = delete;

   private:
    turn* t_ = nullptr;  // null: nothing held
    turn* outer_ = nullptr;
  };

  // Waits while another thread's turn is in force (bounded by its lease),
  // until ctx ends (its error is returned) or the turn closes.
  base::Error waitForOthers(const y42::context::Ptr& ctx) EXCLUDES(mu_);
  // Claims the turn with the lease: waits for the claims made before and
  // for the holder's end or lapse, then for the passes under way. Returns
  // the holder's ticket, or 0 when the caller's thread holds the turn
  // already (a nested loop), when the turn closed, or when ctx ended (*err
  // is then its error).
  uint64_t claim(base::Duration lease, const y42::context::Ptr& ctx, base::Error* err)
      EXCLUDES(mu_);
  // Renews the holder's lease from now, before its next attempt, and waits
  // for the passes under way; false when the turn lapsed and was dropped
  // (the ticket no longer holds it).
  bool renew(uint64_t ticket, base::Duration lease) EXCLUDES(mu_);
  // Gives the turn back, if the ticket still holds it.
  void release(uint64_t ticket) EXCLUDES(mu_);
  // Ends every wait, now and later.
  void close() EXCLUDES(mu_);

  // The time the calling thread has waited, in all, for other loops' turns
  // (of any store): a retry loop leaves what its attempt waited out of its
  // lease.
  static base::Duration waitedOnThisThread();

  // For tests: whether some loop holds the turn (lapsed or not); a wait of
  // at most the timeout until n waits for the turn are under way, true when
  // they are; lease bounds in place of kMinLease and kMaxLease.
  bool heldForTest() EXCLUDES(mu_);
  bool awaitWaitersForTest(int n, base::Duration timeout) EXCLUDES(mu_);
  void setLeaseBoundsForTest(base::Duration min, base::Duration max) EXCLUDES(mu_);

 private:
  class ctxWake;

  turn() = default;

  // Whether the caller must wait: a turn of another thread is in force.
  // Drops a lapsed turn.
  bool blocks(std::thread::id me, clock::time_point now) REQUIRES(mu_);
  // Ends the holder's turn: the passes that stepped aside for it are
  // counted in again, before any next holder waits for the passes under
  // way, and go in.
  void drop() REQUIRES(mu_);
  // One wait for a change, bounded by the holder's deadline, counted in
  // waiters_ and timed in the thread's waitedOnThisThread.
  void waitStep() REQUIRES(mu_);
  // Waits until no pass but the caller's own is under way, or the lease
  // ends.
  void drain() REQUIRES(mu_);
  clock::time_point deadlineFrom(base::Duration lease) REQUIRES(mu_);
  void endPass() EXCLUDES(mu_);
  void wakeAll() EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  // Whether a loop holds the turn: read without the mutex by every pass.
  std::atomic<bool> held_{false};
  // Passes under way.
  std::atomic<int64_t> passes_{0};
  uint64_t holder_ GUARDED_BY(mu_) = 0;  // the holder's ticket; 0: none
  std::thread::id holderThread_ GUARDED_BY(mu_);
  clock::time_point deadline_ GUARDED_BY(mu_);   // the holder's turn lapses then
  std::deque<uint64_t> claims_ GUARDED_BY(mu_);  // waiting, in order
  uint64_t nextTicket_ GUARDED_BY(mu_) = 1;
  uint64_t drops_ GUARDED_BY(mu_) = 0;  // turns ended (released, lapsed, closed)
  int64_t aside_ GUARDED_BY(mu_) = 0;   // passes stepped aside for the holder
  bool closed_ GUARDED_BY(mu_) = false;
  int waiters_ GUARDED_BY(mu_) = 0;  // waits under way, for tests
  base::CondVar waitersCv_;          // signalled as one begins
  base::Duration minLease_ GUARDED_BY(mu_) = kMinLease;
  base::Duration maxLease_ GUARDED_BY(mu_) = kMaxLease;
};

}  // namespace x::ref::services::tidestore::store::internal

#endif  // X_REF_SERVICES_TIDESTORE_STORE_TURN_H_
