/*
 * Drives a publisher with a fake clock and a fake namespace that records calls, can fail them and
 * can hold them. Time moves only when a test advances it, so recorded times can be compared
 * exactly. Tests wait for the background task through the dirty signal from Status, through the
 * call that enters a held namespace, or through Closed(). They then compare the recorded calls,
 * log lines and entries. The state computation is also tested alone, from a table of times.
 */
#include "x/ref/lib/publisher/publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/go.h"
#include "base/select.h"
#include "x/ref/lib/publisher/publisher_testutil.h"
#include "y42/logging/logger.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::publisher {
namespace {

namespace context = y42::context;
namespace yerror = y42::yerror;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::fakeNamespace;
using y42::rpc::PublisherEntry;
using y42::rpc::PublisherState;
using Call = fakeNamespace::Call;

constexpr base::Duration kPeriod = 60 * base::Second;
// The period plus the 20 s that the publisher adds to every mount's time-to-live.
constexpr base::Duration kTTL = 80 * base::Second;
// A guard against a hang, not a pause: every wait below ends on an event.
constexpr base::Duration kGuard = 30 * base::Second;

// Records error and informational lines; V(level) holds up to a set level.
class recordingLogger final : public y42::logging::DiscardingLogger {
 public:
  void SetLevel(int v) { level_.store(v); }
  std::vector<std::string> Errors() const {
    base::MutexLock l(&mu_);
    return errors_;
  }
  std::vector<std::string> Infos() const {
    base::MutexLock l(&mu_);
    return infos_;
  }

  // The context formats its lines and hands them on with a depth.
  void DoErrorDepth(const y42::logging::Site&, int, base::FmtArgs args) const override {
    base::MutexLock l(&mu_);
    errors_.push_back(base::SprintArgs(args));
  }
  void DoInfoDepth(const y42::logging::Site&, int, base::FmtArgs args) const override {
    base::MutexLock l(&mu_);
    infos_.push_back(base::SprintArgs(args));
  }
  bool DoV(const y42::logging::Site&, int level) const override { return level <= level_.load(); }
  bool DoVDepth(const y42::logging::Site&, int, int level) const override {
    return level <= level_.load();
  }

 private:
  // Atomic because a test changes the level while the publisher's task may be asking for it.
  std::atomic<int> level_{0};
  mutable base::Mutex mu_;
  // Mutable, like the mutex, because the logging overrides that append here are const. The
  // accessors return copies, so a test can inspect the lines while the task goes on logging.
  mutable std::vector<std::string> errors_ GUARDED_BY(mu_);
  mutable std::vector<std::string> infos_ GUARDED_BY(mu_);
};

// The pointer refers into `entries`, so it is valid only as long as that vector lives unchanged.
// Null when the pair has no entry.
const PublisherEntry* Find(const std::vector<PublisherEntry>& entries, const std::string& name,
                           const std::string& server) {
  for (const PublisherEntry& e : entries) {
    if (e.Name == name && e.Server == server) return &e;
  }
  return nullptr;
}

// The expected mount record. The tests below use flags 2 for a name that serves a mount table, 4
// for a leaf and 0 for neither.
Call MountCall(std::string name, std::string server, uint32_t flags) {
  return {"Mount", std::move(name), std::move(server), kTTL, flags, false};
}
// The expected unmount record. noRetry is false for unmounts made by a pass and true for those
// made while stopping.
Call UnmountCall(std::string name, std::string server, bool noRetry) {
  return {"Unmount", std::move(name), std::move(server), base::Duration(), 0, noRetry};
}

class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest()
      : log_(std::make_shared<recordingLogger>()), ns_(std::make_shared<fakeNamespace>()) {
    auto [root, rootCancel] = context::RootContext();
    rootCancel_ = rootCancel;
    std::tie(ctx_, cancel_) = context::WithCancel(context::WithLogger(root, log_));
    pub_ = New(ctx_, ns_, kPeriod, &clock_);
    // The clock has not moved since the publisher was created, so the first refresh is due at t0_
    // + 60 s.
    t0_ = clock_.Now();
  }
  ~PublisherTest() override {
    // A call still held in the namespace would keep the publisher's task from ending, and the
    // reset below joins that task. Releasing first lets a test that failed halfway still finish.
    ns_->Release();
    pub_.reset();
    rootCancel_();
  }

  // Waits, pass by pass, until pred holds for the status; returns it.
  std::vector<PublisherEntry> WaitUntil(
      const std::function<bool(const std::vector<PublisherEntry>&)>& pred) {
    base::SignalPtr last;
    for (;;) {
      // Entries and signal come from one call. If the entries do not satisfy pred yet, this very
      // signal closes when the next pass has recorded its results, so no pass slips by between the
      // check and the wait.
      auto [entries, dirty] = pub_->Status();
      if (pred(entries)) return entries;
      // A pass replaces the signal it closes. Getting the same one again after it closed means
      // that the publisher stopped and no further pass will come.
      if (dirty == last) {
        ADD_FAILURE() << "the publisher has stopped";
        return entries;
      }
      if (!dirty->WaitFor(kGuard)) {
        ADD_FAILURE() << "no pass recorded its results";
        return entries;
      }
      last = dirty;
    }
  }
  // Waits until the pair's last mount (or unmount) was made at t.
  PublisherEntry WaitMountedAt(const std::string& name, const std::string& server, base::Time t) {
    // Compares for equality, which the fake clock makes possible. LastMount is also set by a
    // failed attempt, so this works for tests that make mounts fail.
    auto entries = WaitUntil([&](const auto& es) {
      const PublisherEntry* e = Find(es, name, server);
      return e != nullptr && e->LastMount == t;
    });
    const PublisherEntry* e = Find(entries, name, server);
    return e != nullptr ? *e : PublisherEntry{};
  }
  // The next call that arrives at the held namespace.
  Call Entered() {
    Call got;
    bool ok = false;
    // Receiving a call proves that the task is inside the namespace. The publisher has by then
    // read the clock for this operation, so advancing the clock afterwards cannot change the time
    // it records.
    base::Select()
        .Recv(ns_->Entered(),
              [&](std::optional<Call> c) {
                ok = c.has_value();
                if (ok) got = *c;
              })
        .After(kGuard)
        .Run();
    EXPECT_TRUE(ok) << "no call reached the namespace";
    return got;
  }
  PublisherState StateOf(const std::string& name, const std::string& server) {
    auto [entries, dirty] = pub_->Status();
    const PublisherEntry* e = Find(entries, name, server);
    // A missing entry gives a value outside the states the tests expect, so the comparison fails
    // instead of passing by accident.
    return e != nullptr ? e->LastState : PublisherState(-1);
  }

  base::FakeClock clock_;
  std::shared_ptr<recordingLogger> log_;
  std::shared_ptr<fakeNamespace> ns_;
  context::CancelFunc rootCancel_;
  context::Ptr ctx_;
  context::CancelFunc cancel_;
  std::unique_ptr<T> pub_;
  base::Time t0_;
};

TEST(CurrentStateTest, FromTheTimes) {
  const base::Time m = base::FakeClock().Now();
  const base::Error failed = yerror::ErrNoExist.New(nullptr);
  struct Case {
    const char* what;
    base::Time lastMount, lastUnmount;
    base::Error unmountErr;
    base::Duration since;  // now - lastMount
    PublisherState want;
  };
  // Five seconds after the mount, so the two times have a clear order. Rows that swap them
  // describe a mount that followed an unmount.
  const base::Time later = m.Add(5 * base::Second);
  const Case cases[] = {
      {"never mounted nor unmounted", {}, {}, {}, base::Duration(), PublisherState::Unmounted},
      {"unmounted last", m, later, {}, 10 * base::Second, PublisherState::Unmounted},
      {"mounted 30s ago", m, {}, {}, 30 * base::Second, PublisherState::Mounted},
      {"mounted just under a period ago",
       m,
       {},
       {},
       kPeriod - base::Nanosecond,
       PublisherState::Mounted},
      {"refresh due at one period", m, {}, {}, kPeriod, PublisherState::Mounting},
      {"mounted 70s ago", m, {}, {}, 70 * base::Second, PublisherState::Mounting},
      {"still Mounting at period+40s",
       m,
       {},
       {},
       kPeriod + 40 * base::Second,
       PublisherState::Mounting},
      {"expired past period+40s",
       m,
       {},
       {},
       kPeriod + 40 * base::Second + base::Nanosecond,
       PublisherState::Unmounted},
      {"mounted 101s ago", m, {}, {}, 101 * base::Second, PublisherState::Unmounted},
      {"failed unmount, young mount", m, later, failed, 10 * base::Second, PublisherState::Mounted},
      {"failed unmount, refresh due", m, later, failed, 70 * base::Second,
       PublisherState::Unmounting},
      {"failed unmount, expired", m, later, failed, 101 * base::Second, PublisherState::Unmounted},
      {"mounted after an unmount", later, m, {}, 10 * base::Second, PublisherState::Mounted},
  };
  for (const Case& c : cases) {
    PublisherEntry e;
    e.LastMount = c.lastMount;
    e.LastUnmount = c.lastUnmount;
    e.LastUnmountErr = c.unmountErr;
    e.LastState = PublisherState::Mounted;  // ignored: the times decide
    // `now` is built from lastMount, so `since` is the age of the mount and not of the unmount. In
    // the row "failed unmount, young mount" the mount is 10 s old and the failed unmount 5 s, and
    // the result is still Mounted.
    EXPECT_EQ(internal::currentState(e, c.lastMount.Add(c.since), kPeriod).String(),
              c.want.String())
        << c.what;
  }
}

// Mounted 30 s after the mount, Mounting at 70 s (the refresh is due but
// has not been recorded), Unmounted at 101 s (the mount has expired).
TEST_F(PublisherTest, StateFollowsTheClock) {
  // A server without a name makes no pair, so the first mount comes only after the next line.
  pub_->AddServer("/s1");
  pub_->AddName("a", false, false);
  PublisherEntry e = WaitMountedAt("a", "/s1", t0_);
  EXPECT_EQ(e.TTL, kTTL);
  EXPECT_FALSE(e.LastMountErr);
  EXPECT_EQ(e.LastState, PublisherState::Mounted);
  EXPECT_EQ(e.DesiredState, PublisherState::Mounted);

  clock_.Advance(30 * base::Second);
  EXPECT_EQ(StateOf("a", "/s1").String(), "Mounted");

  // The refresh at 60 s waits in the namespace, so nothing new is recorded.
  ns_->Hold();
  // The clock is now at t0 + 70 s. The timer due at 60 s fires and the held mount takes 70 s as
  // its time, but the entry still shows t0. Its age of 70 s lies between 60 s and 100 s, hence
  // Mounting.
  clock_.Advance(40 * base::Second);
  EXPECT_EQ(Entered(), MountCall("a", "/s1", 0));
  EXPECT_EQ(StateOf("a", "/s1").String(), "Mounting");
  // At t0 + 101 s the recorded mount is older than 100 s. The refresh in progress does not count
  // until its result is recorded.
  clock_.Advance(31 * base::Second);
  EXPECT_EQ(StateOf("a", "/s1").String(), "Unmounted");

  ns_->Release();
  // Once released, the mount is recorded with the time it started, t0 + 70 s. Its age at t0 + 101
  // s is 31 s, so the pair is Mounted again.
  WaitMountedAt("a", "/s1", t0_.Add(70 * base::Second));
  EXPECT_EQ(StateOf("a", "/s1").String(), "Mounted");
}

TEST_F(PublisherTest, PairsFlagsAndRemoval) {
  pub_->AddName("a", true, false);
  pub_->AddName("b", false, true);
  pub_->AddServer("/s1");
  pub_->AddServer("/s2");
  WaitUntil([](const auto& es) {
    if (es.size() != 4) return false;
    for (const PublisherEntry& e : es) {
      if (e.LastMount.IsZero()) return false;
    }
    return true;
  });
  // Compared in sorted order, because the four changes may fall into one pass or several,
  // depending on when the task wakes.
  EXPECT_EQ(ns_->Sorted("Mount"),
            (std::vector<Call>{MountCall("a", "/s1", 2), MountCall("a", "/s2", 2),
                               MountCall("b", "/s1", 4), MountCall("b", "/s2", 4)}));

  pub_->RemoveServer("/s2");
  // An entry disappears only after its unmount succeeded, so two remaining entries mean that both
  // unmounts are over.
  auto entries = WaitUntil([](const auto& es) { return es.size() == 2; });
  EXPECT_NE(Find(entries, "a", "/s1"), nullptr);
  EXPECT_NE(Find(entries, "b", "/s1"), nullptr);
  // An ordinary unmount may be retried by the namespace.
  EXPECT_EQ(ns_->Sorted("Unmount"),
            (std::vector<Call>{UnmountCall("a", "/s2", false), UnmountCall("b", "/s2", false)}));

  // The same attributes change nothing; new ones reach the namespace at
  // the next refresh, not before.
  pub_->AddName("a", true, false);
  pub_->AddName("a", false, false);
  pub_->AddServer("/s1");
  clock_.Advance(kPeriod);
  WaitMountedAt("a", "/s1", t0_.Add(kPeriod));
  WaitMountedAt("b", "/s1", t0_.Add(kPeriod));
  std::vector<Call> calls = ns_->Calls();
  // Four mounts, two unmounts and the two mounts of the refresh. The last two need no sorting: one
  // pass walks the entries in order of name and server.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(std::vector<Call>(calls.begin() + 6, calls.end()),
            (std::vector<Call>{MountCall("a", "/s1", 0), MountCall("b", "/s1", 4)}));
}

// Changes made while a pass waits in the namespace survive its results.
TEST_F(PublisherTest, ChangesDuringAPass) {
  // Held before the first change, so the first mount is sure to stop in the namespace and the
  // changes below fall inside its pass.
  ns_->Hold();
  pub_->AddServer("/s1");
  pub_->AddName("a", false, false);
  EXPECT_EQ(Entered(), MountCall("a", "/s1", 0));

  // Added and removed before any mount: deleted without a namespace call.
  pub_->AddName("b", false, false);
  pub_->RemoveName("b");
  // Removed while its mount is in progress: unmounted by the next pass.
  pub_->RemoveName("a");
  ns_->Release();

  // The notices posted during the held pass start the next one, so the clock need not move.
  WaitUntil([](const auto& es) { return es.empty(); });
  EXPECT_EQ(ns_->Calls(),
            (std::vector<Call>{MountCall("a", "/s1", 0), UnmountCall("a", "/s1", false)}));
}

TEST_F(PublisherTest, RepeatedMountFailureIsLoggedOnce) {
  ns_->FailMount(yerror::ErrNoExist.New(nullptr));
  pub_->AddServer("/s1");
  pub_->AddName("a", false, false);
  PublisherEntry e = WaitMountedAt("a", "/s1", t0_);
  EXPECT_EQ(yerror::IDOf(e.LastMountErr), yerror::ErrNoExist.ID);
  // Status goes by the times: a failed mount counts as mounted for a period.
  EXPECT_EQ(e.LastState, PublisherState::Mounted);
  // The line is logged before the pass records its result, so it is there once the wait above has
  // returned.
  ASSERT_EQ(log_->Errors().size(), 1u);
  EXPECT_THAT(log_->Errors()[0], StartsWith("rpc pub: couldn't mount(a, /s1, 1m20s): "));

  base::Time t = t0_;
  // Each step waits for its own pass. The timer is rearmed before the pass mounts anything, so the
  // next advance of one period reaches it again.
  auto refresh = [&] {
    t = t.Add(kPeriod);
    clock_.Advance(kPeriod);
    return WaitMountedAt("a", "/s1", t);
  };
  refresh();  // the same identifier again: silent
  refresh();
  EXPECT_EQ(log_->Errors().size(), 1u);

  ns_->FailMount(yerror::ErrNoAccess.New(nullptr));  // another identifier
  refresh();
  EXPECT_EQ(log_->Errors().size(), 2u);
  log_->SetLevel(2);  // verbose: every failure
  refresh();
  EXPECT_EQ(log_->Errors().size(), 3u);
  log_->SetLevel(0);

  ns_->FailMount({});
  // Nothing has succeeded so far, so the success below is both the first one and a recovery, and
  // is logged even at level 0.
  EXPECT_TRUE(log_->Infos().empty());
  e = refresh();
  EXPECT_FALSE(e.LastMountErr);
  EXPECT_EQ(log_->Infos(), std::vector<std::string>{"rpc pub: mount(a, /s1, 1m20s)"});
  refresh();  // a refresh that succeeds again is not logged
  EXPECT_EQ(log_->Infos().size(), 1u);
  EXPECT_EQ(log_->Errors().size(), 3u);
}

TEST_F(PublisherTest, UnmountInTheSameTickComesLater) {
  pub_->AddServer("/s1");
  pub_->AddName("a", false, false);
  WaitMountedAt("a", "/s1", t0_);

  ns_->FailUnmount(yerror::ErrNoAccess.New(nullptr));
  // The clock still stands at t0, the time of the mount, which forces the publisher to set the
  // unmount 1 ns later.
  pub_->RemoveName("a");
  auto entries =
      WaitUntil([](const auto& es) { return es.size() == 1 && !es[0].LastUnmount.IsZero(); });
  PublisherEntry e = entries[0];
  EXPECT_EQ(e.LastUnmount, t0_.Add(base::Nanosecond));
  EXPECT_EQ(yerror::IDOf(e.LastUnmountErr), yerror::ErrNoAccess.ID);
  EXPECT_EQ(e.DesiredState, PublisherState::Unmounted);
  EXPECT_EQ(e.LastState, PublisherState::Mounted);  // a failed unmount, a young mount
  ASSERT_EQ(log_->Errors().size(), 1u);
  EXPECT_THAT(log_->Errors()[0], StartsWith("rpc pub: couldn't unmount(a, /s1): "));

  // Added back before it was deleted: the entry keeps its history, so only
  // the refresh mounts it again.
  ns_->FailUnmount({});
  pub_->AddName("a", false, false);
  clock_.Advance(kPeriod);
  e = WaitMountedAt("a", "/s1", t0_.Add(kPeriod));
  EXPECT_EQ(e.DesiredState, PublisherState::Mounted);
  EXPECT_EQ(e.LastUnmount, t0_.Add(base::Nanosecond));
  // Adding the name back caused no call of its own, and the failed unmount was not retried, since
  // the pair was wanted again by the time of the refresh.
  EXPECT_EQ(ns_->Calls(),
            (std::vector<Call>{MountCall("a", "/s1", 0), UnmountCall("a", "/s1", false),
                               MountCall("a", "/s1", 0)}));
}

TEST_F(PublisherTest, StopUnmountsEveryEntryOnce) {
  pub_->AddName("a", false, false);
  pub_->AddName("b", false, false);
  pub_->AddServer("/s1");
  pub_->AddServer("/s2");
  WaitUntil([](const auto& es) {
    return es.size() == 4 && std::all_of(es.begin(), es.end(), [](const PublisherEntry& e) {
             return !e.LastMount.IsZero();
           });
  });
  // Two entries wait for an unmount that failed; stopping unmounts them too.
  ns_->FailUnmount(yerror::ErrNoAccess.New(nullptr));
  pub_->RemoveServer("/s2");
  // Counts attempts, not successes: the failed unmounts set LastUnmount and leave all four entries
  // in place.
  WaitUntil([](const auto& es) {
    return std::count_if(es.begin(), es.end(),
                         [](const PublisherEntry& e) { return !e.LastUnmount.IsZero(); }) == 2;
  });
  ns_->FailUnmount({});
  // Taken after both failed unmounts, so everything beyond this index belongs to the stop.
  const size_t before = ns_->Calls().size();
  auto [entriesBefore, dirty] = pub_->Status();

  cancel_();
  ASSERT_TRUE(pub_->Closed()->WaitFor(kGuard));
  // The last dirty signal is closed before Closed(), so no further wait is needed.
  EXPECT_TRUE(dirty->Closed());
  std::vector<Call> calls = ns_->Calls();
  ASSERT_EQ(calls.size(), before + 4);
  std::vector<Call> final(calls.begin() + before, calls.end());
  std::sort(final.begin(), final.end(),
            [](const Call& x, const Call& y) { return x.name + x.server < y.name + y.server; });
  EXPECT_EQ(final,
            (std::vector<Call>{UnmountCall("a", "/s1", true), UnmountCall("a", "/s2", true),
                               UnmountCall("b", "/s1", true), UnmountCall("b", "/s2", true)}));

  // The results are not recorded; the stopped publisher ignores changes.
  auto [entriesAfter, dirtyAfter] = pub_->Status();
  EXPECT_EQ(entriesAfter.size(), 4u);
  EXPECT_TRUE(dirtyAfter->Closed());
  pub_->AddName("c", false, false);
  pub_->RemoveName("a");
  pub_->AddServer("/s3");
  EXPECT_EQ(pub_->Status().first.size(), 4u);
  for (const PublisherEntry& e : pub_->Status().first) {
    // RemoveName("a") above would have turned the wish of a wanted entry to Unmounted, had the
    // stopped publisher listened.
    EXPECT_EQ(e.DesiredState, Find(entriesBefore, e.Name, e.Server)->DesiredState);
  }
  EXPECT_EQ(ns_->Calls().size(), before + 4);
}

TEST_F(PublisherTest, DestroyingUnmounts) {
  pub_->AddServer("/s1");
  pub_->AddName("a", false, false);
  WaitMountedAt("a", "/s1", t0_);
  // No cancel comes first: the destructor itself stops the task and joins it, so the calls are
  // complete on the next line.
  pub_.reset();
  EXPECT_EQ(ns_->Calls(),
            (std::vector<Call>{MountCall("a", "/s1", 0), UnmountCall("a", "/s1", true)}));
}

// The final unmounts may each take long; status reads and set changes do
// not wait for them.
TEST_F(PublisherTest, StatusDuringASlowStopIsNotStalled) {
  pub_->AddServer("/s1");
  pub_->AddServer("/s2");
  pub_->AddName("a", false, false);
  WaitMountedAt("a", "/s1", t0_);
  WaitMountedAt("a", "/s2", t0_);

  ns_->Hold();
  cancel_();
  // From here the stop is stuck in its first final unmount, with the second still to come.
  EXPECT_EQ(Entered().op, "Unmount");

  base::SignalPtr answered = base::NewSignal();
  size_t seen = 0;
  std::string text;
  // The calls run on a thread of their own, so that if one of them blocked, the guard below would
  // report it instead of this test hanging.
  base::Task reader = base::Go("reader", [&] {
    seen = pub_->Status().first.size();
    text = pub_->String();
    pub_->AddName("b", false, false);
    answered->Close();
  });
  EXPECT_TRUE(answered->WaitFor(kGuard)) << "Status waited for the final unmounts";
  // Shows that the answers really came during the stop and not after it.
  EXPECT_FALSE(pub_->Closed()->Closed());
  // Before the join: a reader blocked behind the stop could only finish once the namespace lets
  // go.
  ns_->Release();
  reader.Join();
  // Read after the join, so the reader's writes are complete and visible here.
  EXPECT_EQ(seen, 2u);
  EXPECT_THAT(text, HasSubstr("[a,/s1]"));
  ASSERT_TRUE(pub_->Closed()->WaitFor(kGuard));
  EXPECT_EQ(ns_->Sorted("Unmount"),
            (std::vector<Call>{UnmountCall("a", "/s1", true), UnmountCall("a", "/s2", true)}));
}

TEST_F(PublisherTest, String) {
  const std::string head =
      "Publisher period:1m0s\n"
      "==============================Mounts============================================";
  // Without entries the text ends at the rule, with no newline after it; each entry brings its own
  // leading newline.
  EXPECT_EQ(pub_->String(), head);

  ns_->FailMount(yerror::ErrNoExist.New(nullptr));
  pub_->AddServer("/s1");
  pub_->AddName("a", false, false);
  WaitMountedAt("a", "/s1", t0_);
  // The failed mount fills in its time, error and time-to-live, while Last stays Unmounted because
  // no mount succeeded. The unmount part shows a zero time and no error, as none was attempted.
  EXPECT_EQ(pub_->String(),
            head + "\n" +
                base::Sprintf("[a,/s1] mount(%v, %v, 1m20s) unmount(%v, <nil>) Last: Unmounted, "
                              "Desired: Mounted ",
                              t0_, pub_->Status().first[0].LastMountErr, base::Time()));
}

}  // namespace
}  // namespace x::ref::lib::publisher
