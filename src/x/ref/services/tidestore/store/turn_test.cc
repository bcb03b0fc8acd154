#include "x/ref/services/tidestore/store/turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/go.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/store/memstore/memstore.h"
#include "x/ref/services/tidestore/store/store.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"
#include "x/ref/services/tidestore/store/turn_testutil.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::store::internal {
namespace {

namespace yerror = ::y42::yerror;
using testutil::ExpectErr;

// Far beyond any wait the tests expect: a wait that ends only with the
// lease fails them.
constexpr base::Duration kLongLease = 60 * base::Second;
constexpr base::Duration kBound = 10 * base::Second;

// A store over the in-memory engine whose turn the test's thread can hold
// through a retry loop, as one that lost turn::kLossesBeforeTurn commits in
// a row would.
class TurnTest : public ::testing::Test {
 public:
  void SetUp() override {
    Init();
    Fresh();
  }
  void TearDown() override { End(); }

  void Fresh() {
    st_ = transactions::Wrap(memstore::New());
    turn_ = st_->commitTurn();
    ASSERT_NE(turn_, nullptr);
  }
  void End() {
    holder_.reset();
    st_->Close().IgnoreError();
  }

  void Hold() {
    holder_ = testutil::HoldTurn(*st_);
    ASSERT_NE(holder_, nullptr);
  }

  std::shared_ptr<Store> st_;
  turn* turn_ = nullptr;
  std::unique_ptr<retryLoop> holder_;
};

// The holder's own writes, and the retry loops nested on its thread, go in
// at once: none of them waits for the turn to lapse.
TEST_F(TurnTest, HolderAndItsNestedCommitsGoIn) {
  turn_->setLeaseBoundsForTest(kLongLease, kLongLease);
  Hold();
  ASSERT_FALSE(st_->Put("k", "1"));
  ASSERT_FALSE(RunInTransaction(st_, [](Transaction& tx) { return tx.Put("k", "2"); }));
  ASSERT_FALSE(transactions::ApplyBatch(*st_, {{transactions::WritePut, "k", "3"}}));
  // A nested loop that loses as often neither queues behind its own thread
  // nor gives the turn back when it ends.
  {
    retryLoop nested(*st_, nullptr);
    for (int64_t i = 0; i <= turn::kLossesBeforeTurn; ++i) {
      ASSERT_FALSE(nested.beforeAttempt());
      ASSERT_FALSE(nested.afterLoss());
    }
  }
  EXPECT_TRUE(turn_->heldForTest());
  holder_.reset();
  EXPECT_FALSE(turn_->heldForTest());
}

// A loop that keeps losing even with the turn (here its own thread writes
// what it read, which the turn lets in) holds it for turn::kMaxClaims of
// its attempts, not for all that are left: the turn cannot help it, and
// the others are not held up for its whole retry budget.
TEST_F(TurnTest, HolderThatKeepsLosingLetsGo) {
  ASSERT_FALSE(st_->Put("k", "0"));
  constexpr int64_t kAttempts = 30;
  int attempts = 0, held = 0;
  base::Error err = RunInTransactionWithOpts(st_, {kAttempts}, [&](Transaction& tx) -> base::Error {
    ++attempts;
    if (turn_->heldForTest()) ++held;
    std::string v;
    if (base::Error err = tx.Get("k", &v)) return err;
    return st_->Put("k", std::to_string(attempts));
  });
  ExpectErr(err, ErrConcurrentTransaction.ID, "");
  EXPECT_EQ(attempts, kAttempts);
  EXPECT_EQ(held, turn::kMaxClaims);
  EXPECT_FALSE(turn_->heldForTest());
}

// What ends the wait of another thread's commit or retry loop on a turn
// held: each case's end, well before the lease would.
TEST_F(TurnTest, WaitsForTheTurnEnd) {
  struct Case {
    const char* name;
    // Set up as the waiter, on a thread of its own; returns what it got.
    std::function<base::Error(TurnTest&, const y42::context::Ptr&)> wait;
    std::function<void(TurnTest&, const y42::context::CancelFunc&)> end;
    std::string wantID;  // empty: success
    std::string wantText;
  };
  auto put = [](TurnTest& t, const y42::context::Ptr&) { return t.st_->Put("k", "waiter"); };
  // The attempt after a loss.
  auto retryNext = [](TurnTest& t, const y42::context::Ptr& ctx) {
    retryLoop loop(*t.st_, ctx);
    if (base::Error err = loop.beforeAttempt()) return err;
    if (base::Error err = loop.afterLoss()) return err;
    return loop.beforeAttempt();
  };
  // Loses until it claims the turn, which waits for the holder's.
  auto claimTurn = [](TurnTest& t, const y42::context::Ptr& ctx) {
    retryLoop loop(*t.st_, ctx);
    for (int64_t i = 0; i < turn::kLossesBeforeTurn; ++i) {
      if (base::Error err = loop.beforeAttempt()) return err;
      if (base::Error err = loop.afterLoss()) return err;
    }
    return base::Error();
  };
  auto endLoop = [](TurnTest& t, const y42::context::CancelFunc&) { t.holder_.reset(); };
  auto closeStore = [](TurnTest& t, const y42::context::CancelFunc&) {
    ASSERT_FALSE(t.st_->Close());
  };
  auto cancel = [](TurnTest&, const y42::context::CancelFunc& c) { c(); };
  const Case cases[] = {
      {"commit, holder's loop ends", put, endLoop, "", ""},
      {"commit, store closes", put, closeStore, std::string(yerror::ErrCanceled.ID),
       "closed store"},
      {"next attempt, holder's loop ends", retryNext, endLoop, "", ""},
      {"next attempt, context cancelled", retryNext, cancel, "", "context canceled"},
      {"claim, holder's loop ends", claimTurn, endLoop, "", ""},
      {"claim, context cancelled", claimTurn, cancel, "", "context canceled"},
      {"claim, store closes", claimTurn, closeStore, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End();
    Fresh();
    turn_->setLeaseBoundsForTest(kLongLease, kLongLease);
    Hold();
    auto [ctx, cancelCtx] = y42::context::RootContext();
    base::Error got;
    base::SignalPtr done = base::NewSignal();
    base::Task waiter = base::Go("waiter", [&, ctx = ctx] {
      got = c.wait(*this, ctx);
      done->Close();
    });
    ASSERT_TRUE(turn_->awaitWaitersForTest(1, kBound));
    c.end(*this, cancelCtx);
    bool ended = done->WaitFor(kBound);
    holder_.reset();  // lets the waiter end if the case failed
    waiter.Join();
    cancelCtx();
    EXPECT_TRUE(ended);
    if (!ended) continue;
    if (c.wantID.empty() && c.wantText.empty()) {
      EXPECT_FALSE(got) << got.ToString();
    } else {
      ASSERT_TRUE(got);
      if (!c.wantID.empty()) {
        EXPECT_EQ(yerror::IDOf(got), c.wantID);
      }
      EXPECT_NE(got.ToString().find(c.wantText), std::string::npos) << got.ToString();
    }
  }
}

// A holder that stalls, and never commits, holds the others up only as long
// as its lease: a commit of another thread goes in while it still stalls,
// and the turn has lapsed.
TEST_F(TurnTest, StalledHolderLapses) {
  Hold();
  base::SignalPtr done = base::NewSignal();
  base::Error got;
  base::Task writer = base::Go("writer", [&] {
    got = st_->Put("k", "writer");
    done->Close();
  });
  bool ended = done->WaitFor(kBound);
  holder_.reset();
  writer.Join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(got);
}

// A loop's lease follows its own work: what its attempt waited for another
// loop's turn, in its commit or in a retry loop nested in it, does not count.
// Else each of the loops queued behind one another would lease a longer turn
// than the last, and a holder that stalls would hold the others up as long.
TEST_F(TurnTest, LeaseLeavesOutWaitsForOtherHolders) {
  // The other holder stalls: the attempt waits about this long, until its
  // turn lapses. Long beside the attempt's own work, which here is only the
  // time the other loop takes to hold the turn.
  constexpr base::Duration kOtherLease = 1 * base::Second;
  struct Case {
    const char* name;
    std::function<base::Error(TurnTest&)> wait;
  };
  const Case cases[] = {
      {"commit", [](TurnTest& t) { return t.st_->Put("k", "loop"); }},
      {"nested loop's next attempt",
       [](TurnTest& t) {
         retryLoop nested(*t.st_, nullptr);
         if (base::Error err = nested.beforeAttempt()) return err;
         if (base::Error err = nested.afterLoss()) return err;
         return nested.beforeAttempt();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End();
    Fresh();
    base::SignalPtr begun = base::NewSignal(), held = base::NewSignal();
    base::Error got;
    base::Duration waited, lease;
    base::Task loopTask = base::Go("loop", [&] {
      retryLoop loop(*st_, nullptr);
      // The first attempt is not timed; the second is, and begins before
      // the other loop holds the turn.
      loop.beforeAttempt().IgnoreError();
      loop.afterLoss().IgnoreError();
      loop.beforeAttempt().IgnoreError();
      begun->Close();
      held->WaitFor(kBound);
      const turn::clock::time_point start = turn::clock::now();
      got = c.wait(*this);
      waited = base::Duration::FromChrono(turn::clock::now() - start);
      loop.afterLoss().IgnoreError();
      lease = loop.leaseForTest();
    });
    bool begunInTime = begun->WaitFor(kBound);
    if (begunInTime) {
      turn_->setLeaseBoundsForTest(kOtherLease, kOtherLease);
      Hold();
    }
    held->Close();
    loopTask.Join();
    ASSERT_TRUE(begunInTime);
    EXPECT_FALSE(got) << got.ToString();
    // With the wait counted in, the lease is four times the wait or more.
    EXPECT_LT(lease, waited / 2) << "lease " << lease.String() << ", waited " << waited.String();
  }
}

// A transaction that writes nothing cannot make the holder's attempt lose:
// it goes through while another thread holds the turn, by itself or in a
// retry loop.
TEST_F(TurnTest, TransactionsWithoutWritesGoThrough) {
  struct Case {
    const char* name;
    std::function<base::Error(const std::shared_ptr<Store>&)> run;
  };
  auto read = [](Transaction& tx) {
    std::string v;
    return tx.Get("k", &v);
  };
  const Case cases[] = {
      {"commit",
       [&](const std::shared_ptr<Store>& st) {
         std::shared_ptr<Transaction> tx = st->NewTransaction();
         if (base::Error err = read(*tx)) return err;
         return tx->Commit();
       }},
      {"retry loop", [&](const std::shared_ptr<Store>& st) { return RunInTransaction(st, read); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End();
    Fresh();
    ASSERT_FALSE(st_->Put("k", "0"));
    turn_->setLeaseBoundsForTest(kLongLease, kLongLease);
    Hold();
    base::SignalPtr done = base::NewSignal();
    base::Error got;
    base::Task reader = base::Go("reader", [&] {
      got = c.run(st_);
      done->Close();
    });
    bool ended = done->WaitFor(kBound);
    holder_.reset();
    reader.Join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(got) << got.ToString();
  }
}

// Writers that waited for a holder go in when its turn ends, before the
// next claimant's attempt begins: a queue of claimants holds each of them
// up for one turn, not for one turn per claimant. The next holder's attempt
// reads what they wrote. (Whether a writer or the next claimant wakes first
// is up to the scheduler: the rounds repeat the race.)
TEST_F(TurnTest, WritersWaitForOneTurnNotTheQueue) {
  constexpr int kWriters = 16;
  struct Case {
    const char* name;
    base::Duration firstLease;  // the first holder's
    bool release;               // the first holder's loop ends; else its lease lapses
    int rounds;
  };
  const Case cases[] = {
      {"first holder's loop ends", kLongLease, true, 24},
      {"first holder's lease lapses", 2 * base::Second, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds && !HasFailure(); ++round) {
      End();
      Fresh();
      // The next claimant: one loss short of its claim before the first
      // holder takes the turn, it claims the turn behind it; in the attempt
      // it holds the turn for, it reads every writer's key, then waits to be
      // let go.
      base::SignalPtr oneShort = base::NewSignal(), claim = base::NewSignal();
      base::SignalPtr claimed = base::NewSignal(), letGo = base::NewSignal();
      int seen = -1;
      base::Task claimant = base::Go("claimant", [&] {
        retryLoop loop(*st_, nullptr);
        for (int64_t i = 1; i < turn::kLossesBeforeTurn; ++i) {
          loop.beforeAttempt().IgnoreError();
          loop.afterLoss().IgnoreError();
        }
        oneShort->Close();
        claim->WaitFor(kBound);
        loop.afterLoss().IgnoreError();
        loop.beforeAttempt().IgnoreError();
        std::shared_ptr<Transaction> tx = st_->NewTransaction();
        seen = 0;
        for (int i = 0; i < kWriters; ++i) {
          std::string v;
          if (!tx->Get("w" + std::to_string(i), &v)) ++seen;
        }
        tx->Abort().IgnoreError();
        claimed->Close();
        letGo->WaitFor(kBound);
      });
      ASSERT_TRUE(oneShort->WaitFor(kBound));
      turn_->setLeaseBoundsForTest(c.firstLease, c.firstLease);
      Hold();
      turn_->setLeaseBoundsForTest(kLongLease, kLongLease);
      claim->Close();
      ASSERT_TRUE(turn_->awaitWaitersForTest(1, kBound));
      std::atomic<int> writersDone{0};
      base::SignalPtr allDone = base::NewSignal();
      std::vector<base::Task> writers;
      for (int i = 0; i < kWriters; ++i) {
        writers.push_back(base::Go("writer", [&, i] {
          EXPECT_FALSE(st_->Put("w" + std::to_string(i), "x"));
          if (++writersDone == kWriters) allDone->Close();
        }));
      }
      ASSERT_TRUE(turn_->awaitWaitersForTest(kWriters + 1, kBound));
      if (c.release) holder_.reset();
      bool ended = allDone->WaitFor(kBound);
      int done = writersDone.load();
      bool held = claimed->WaitFor(kBound);
      letGo->Close();
      holder_.reset();
      claimant.Join();
      for (base::Task& w : writers) w.Join();
      EXPECT_TRUE(ended) << done << " of " << kWriters << " writers went in, round " << round;
      EXPECT_TRUE(held);
      EXPECT_EQ(seen, kWriters);
    }
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::store::internal
