/*
 * Checks the virtual clock, its daemon and the peer decision against an in-memory store and, save
 * where a clock must run on, a system clock that moves only when a test sets it, so expected times
 * are exact to the nanosecond. A test typically creates the record, moves the system clock or
 * rewrites the record through the clock, takes one step, and compares the record or the next
 * virtual time. A write made straight to the store bypasses the copy the clock keeps, so a test
 * that deletes the record must create it anew through the clock before reading the time.
 */
#include "x/ref/services/tidestore/yclock/yclock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/signal.h"
#include "x/ref/services/tidestore/store/turn.h"
#include "x/ref/services/tidestore/store/turn_testutil.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"
#include "y42/services/tidestore/types_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::yclock {
namespace {

namespace yerror = ::y42::yerror;
using testutil::ManualClock;

const base::Time kT0 = base::FromUnix(1700000000, 0);

class YClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = testutil::NewTopStore();
    ASSERT_NE(st_, nullptr);
    // An hour of uptime puts the boot time at kT0 - 1h and leaves room for a test to move the
    // elapsed time backwards, as a reboot does.
    sys_ = std::make_shared<ManualClock>(kT0, base::Hour);
    clock_ = std::make_shared<YClock>(st_, sys_);
  }

  YClockData Record() {
    YClockData d;
    // A base::Error converts to true when it holds an error, so EXPECT_FALSE asserts success
    // throughout. This reads the store and not the copy kept for Now, so it shows what was really
    // committed.
    EXPECT_FALSE(clock_->GetYClockData(&d));
    return d;
  }
  // Through the clock, which keeps what it commits for the next Now.
  void SetRecord(const YClockData& d) {
    // Needs an existing record, since an update without one fails with NoExist. A failed ASSERT
    // returns from this helper alone; the calling test runs on.
    ASSERT_FALSE(
        clock_->UpdateYClockData([&](const YClockData&) -> base::Result<YClockData> { return d; }));
  }

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<ManualClock> sys_;
  std::shared_ptr<YClock> clock_;
};

TEST(YClockData, RoundTripAndZeroFields) {
  // The record must be registered before it is encoded; the fixture's tests get this through
  // NewTopStore.
  Init();
  // No field is zero, so one lost in the round trip makes the comparison fail. The negative skew
  // also covers the sign.
  YClockData full{kT0, -3 * base::Second, base::Hour, kT0, 2, 1};
  EXPECT_EQ(y42::services::tidestore::testutil::YomRoundTrip(full), full);
  YClockData some;
  some.NumHops = 1;
  EXPECT_EQ(y42::services::tidestore::testutil::Fields(some), std::vector<std::string>{"NumHops"});
  EXPECT_TRUE(y42::services::tidestore::testutil::YomRoundTrip(YClockData{}).YDLIsZero());
}

TEST(YClock, HasSysClockChanged) {
  const base::Duration e = base::Hour;
  struct Case {
    // The first two cases go back by 1ns and count as a change whatever the elapsed time did. The
    // others test the gap |dt - de|: 5s against 3s or 7s is exactly the 2s tolerance and passes,
    // and one nanosecond more is a change.
    base::Duration dt, de;  // t2 - t1, e2 - e1
    bool want;
  } cases[] = {
      {-base::Nanosecond, -base::Nanosecond, true},
      {-base::Nanosecond, 10 * base::Second, true},
      {5 * base::Second, 5 * base::Second, false},
      {base::Duration(), base::Duration(), false},
      {5 * base::Second, 3 * base::Second, false},
      {5 * base::Second, 7 * base::Second, false},
      {5 * base::Second, 3 * base::Second - base::Nanosecond, true},
      {5 * base::Second, 7 * base::Second + base::Nanosecond, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasSysClockChanged(kT0, kT0.Add(c.dt), e, e + c.de), c.want)
        << base::Sprintf("dt %v de %v", c.dt, c.de);
  }
}

TEST_F(YClockTest, InitCreatesOnceAndNowAddsSkew) {
  // Missing record: Now fails with NoExist and the zero time.
  base::Result<base::Time> missing = clock_->Now();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(yerror::IDOf(missing.error()), yerror::ErrNoExist.ID);

  ASSERT_FALSE(clock_->InitYClockData());
  YClockData first = Record();
  // The whole record follows from the two readings: boot time kT0 - 1h, elapsed 1h, no skew, and a
  // zero LastNtpTs because NTP was never reached.
  EXPECT_EQ(first, (YClockData{kT0.Add(-base::Hour), base::Duration(), base::Hour, {}, 0, 0}));
  // The failed read above must not stick: once the record exists, the same clock finds it.
  base::Result<base::Time> now = clock_->Now();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, kT0);

  YClockData skewed = first;
  // A nonzero skew makes an overwrite visible, because a fresh record would bring it back to 0.
  skewed.Skew = -7 * base::Second;
  SetRecord(skewed);
  ASSERT_FALSE(clock_->InitYClockData());  // keeps what is there
  EXPECT_EQ(Record(), skewed);
  now = clock_->Now();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, kT0.Add(-7 * base::Second));
  EXPECT_EQ(clock_->ApplySkew(kT0, skewed), kT0.Add(-7 * base::Second));
}

// A write through the clock on one thread is seen by the next Now on
// another; a failed commit leaves what Now sees.
TEST_F(YClockTest, NowSeesEveryWriteThroughTheClock) {
  ASSERT_FALSE(clock_->InitYClockData());
  ASSERT_TRUE(clock_->Now().ok());  // read once
  for (int i = 1; i <= 3; ++i) {
    std::thread writer([&] {
      YClockData d = Record();
      d.Skew = i * base::Second;
      SetRecord(d);
    });
    // Joining first orders the commit before the Now below, so a stale copy of the record cannot
    // be excused by timing.
    writer.join();
    base::Result<base::Time> now = clock_->Now();
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(*now, kT0.Add(i * base::Second));
  }
  base::Error err = clock_->UpdateYClockData([&](const YClockData& d) -> base::Result<YClockData> {
    // This commit lands between the outer transaction's read of the record and its own commit,
    // which makes the outer one fail.
    std::thread other([&] {
      YClockData n = d;
      n.Skew = -base::Second;
      SetRecord(n);
    });
    other.join();
    YClockData n = d;
    n.Skew = base::Minute;
    return n;
  });
  EXPECT_TRUE(err);
  // The skew was 3s before the update. The inner commit's -1s must show, neither the 3s of a stale
  // copy nor the minute of the failed commit.
  EXPECT_EQ(*clock_->Now(), kT0.Add(-base::Second));
}

// A write through the clock whose commit waits (here for a retry loop of
// the test's thread that holds the store's turn) holds up no reader of the
// clock meanwhile: every commit of a database reads it, the holder's own
// included. The write is seen once it lands.
TEST_F(YClockTest, NowDoesNotWaitForACommitUnderWay) {
  constexpr base::Duration kBound = 10 * base::Second;
  ASSERT_FALSE(clock_->InitYClockData());
  ASSERT_TRUE(clock_->Now().ok());
  store::internal::turn* turn = st_->commitTurn();
  ASSERT_NE(turn, nullptr);
  // A minute is well beyond the two waits below, of at most 10s each, so the holder should still
  // have the turn when the reader is judged.
  turn->setLeaseBoundsForTest(base::Minute, base::Minute);
  std::unique_ptr<store::internal::retryLoop> holder = store::testutil::HoldTurn(*st_);
  ASSERT_NE(holder, nullptr);
  base::Error writeErr;
  std::thread writer([&] {
    YClockData d = Record();
    d.Skew = base::Second;
    writeErr =
        clock_->UpdateYClockData([&](const YClockData&) -> base::Result<YClockData> { return d; });
  });
  // The outcome is kept and checked after the joins: an ASSERT that returned here would destroy
  // joinable threads and terminate the program. Waiting for the writer to queue makes sure the
  // reader runs while a commit is really held up.
  bool waiting = turn->awaitWaitersForTest(1, kBound);
  base::SignalPtr read = base::NewSignal();
  base::Result<base::Time> during = base::Time();
  std::thread reader([&] {
    during = clock_->Now();
    read->Close();
  });
  bool readInTime = read->WaitFor(kBound);
  // Must come before the joins, since the writer cannot finish until the turn is given up.
  holder.reset();
  writer.join();
  reader.join();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(readInTime);
  ASSERT_TRUE(during.ok());
  // The writer's 1s skew had not landed when this was read, so the old skew of 0 applies; the
  // reading after the joins has the new one.
  EXPECT_EQ(*during, kT0);
  EXPECT_FALSE(writeErr) << writeErr.ToString();
  EXPECT_EQ(*clock_->Now(), kT0.Add(base::Second));
}

TEST_F(YClockTest, SysClockReadings) {
  base::Result<SysVals> v = clock_->SysClockVals();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Now, kT0);
  EXPECT_EQ(v->Elapsed, base::Hour);
  // Both readings advance by 3s, so they agree. In the next step the system time is 5s behind the
  // first reading while the elapsed time has grown, which must be refused.
  sys_->Set(kT0.Add(3 * base::Second), base::Hour + 3 * base::Second);
  EXPECT_TRUE(clock_->SysClockValsIfNotChanged(kT0, base::Hour).ok());
  sys_->Set(kT0.Add(-5 * base::Second), base::Hour + 3 * base::Second);  // set back
  base::Result<SysVals> changed = clock_->SysClockValsIfNotChanged(kT0, base::Hour);
  EXPECT_FALSE(changed.ok());
  sys_->FailElapsed(true);
  EXPECT_FALSE(clock_->SysClockVals().ok());
  EXPECT_TRUE(clock_->InitYClockData());  // nothing to make the record from
}

TEST_F(YClockTest, InjectedClockRunsOn) {
  ASSERT_FALSE(clock_->InitYClockData());
  YClockData d = Record();
  d.Skew = base::Second;
  SetRecord(d);
  const base::Time fake = base::FromUnix(2000000000, 0);
  // Taken before the injection, and the matching reading after both queries, so that passed bounds
  // how far the fake clock can have run. If passed is 3ms, the system time lies in [fake, fake +
  // 3ms] and the virtual time one second of skew later.
  base::Time before = base::Now();
  clock_->InjectFakeSysClock(fake, base::Minute);
  base::Result<SysVals> v = clock_->SysClockVals();
  base::Result<base::Time> now = clock_->Now();
  base::Duration passed = base::Now().Sub(before);
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(v->Now.Before(fake));
  EXPECT_FALSE(v->Now.After(fake.Add(passed)));
  EXPECT_GE(v->Elapsed - base::Minute, base::Duration());  // both run at the real speed
  EXPECT_LE(v->Elapsed - base::Minute, passed);
  EXPECT_FALSE(now->Before(fake.Add(base::Second)));
  EXPECT_FALSE(now->After(fake.Add(base::Second + passed)));
}

TEST_F(YClockTest, UpdateFailuresLeaveTheRecord) {
  ASSERT_FALSE(clock_->InitYClockData());
  YClockData before = Record();
  base::Error mine = base::NewError("no");
  base::Error err =
      clock_->UpdateYClockData([&](const YClockData&) -> base::Result<YClockData> { return mine; });
  // The callback's error comes back as it is, not wrapped, so callers can compare it or test its
  // ID.
  EXPECT_EQ(err, mine);
  EXPECT_EQ(Record(), before);

  // Of two concurrent updates exactly one commits.
  err = clock_->UpdateYClockData([&](const YClockData& d) -> base::Result<YClockData> {
    // Runs a full update while the outer callback is still executing, so both started from the
    // same record and the outer commit must find a conflict.
    std::thread other([&] {
      EXPECT_FALSE(clock_->UpdateYClockData([](const YClockData& d2) -> base::Result<YClockData> {
        YClockData n = d2;
        n.NumHops = 2;
        return n;
      }));
    });
    other.join();
    YClockData n = d;
    n.NumHops = 1;
    return n;
  });
  EXPECT_EQ(yerror::IDOf(err), store::ErrConcurrentTransaction.ID) << err.ToString();
  // The inner update's 2 stands; the outer 1 is dropped and not retried.
  EXPECT_EQ(Record().NumHops, 2);

  // Without a record, an update fails with NoExist.
  ASSERT_FALSE(store::Delete(nullptr, *st_, kClockKey));
  err = clock_->UpdateYClockData([](const YClockData& d) -> base::Result<YClockData> { return d; });
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoExist.ID);
}

// A local pass after the system clock moved from (kT0, 1h).
TEST_F(YClockTest, LocalUpdate) {
  struct Case {
    std::string name;
    // Both are relative to the state at Init, (kT0, 1h). The reboot case moves elapsed by -1h +
    // 1min, leaving 1min of uptime, less than the stored hour.
    base::Duration dt, de;  // how the system clock and elapsed time moved
    // The skew absorbs what the system clock moved beyond the elapsed time, with opposite sign:
    // forward 10s while nothing elapsed gives -10s. A gap of up to 1s is left as drift.
    base::Duration wantSkew;
    uint16_t wantReboots;
  } cases[] = {
      {"no change", 10 * base::Second, 10 * base::Second, base::Duration(), 0},
      {"drift of exactly 1s", 11 * base::Second, 10 * base::Second, base::Duration(), 0},
      {"drift of 1s and 1ns", 11 * base::Second + base::Nanosecond, 10 * base::Second,
       -base::Second - base::Nanosecond, 0},
      {"set back 5s", -5 * base::Second, base::Duration(), 5 * base::Second, 0},
      {"set forward 10s", 10 * base::Second, base::Duration(), -10 * base::Second, 0},
      {"reboot", 10 * base::Second, -base::Hour + base::Minute, base::Duration(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys_->Set(kT0, base::Hour);
    ASSERT_FALSE(store::Delete(nullptr, *st_, kClockKey));
    // Creating the record through the clock also drops the copy kept from the previous case, which
    // the direct delete did not touch.
    ASSERT_FALSE(clock_->InitYClockData());
    YClockD d(clock_, "");
    sys_->Set(kT0.Add(c.dt), base::Hour + c.de);
    ASSERT_FALSE(d.DoLocalUpdate());
    YClockData got = Record();
    EXPECT_EQ(got.Skew, c.wantSkew);
    EXPECT_EQ(got.NumReboots, c.wantReboots);
    EXPECT_EQ(got.ElapsedTimeSinceBoot, base::Hour + c.de);
    // The boot time is renewed even when the skew stays. With a drift of exactly 1s it becomes kT0
    // + 11s - (1h + 10s), one second later than before.
    EXPECT_EQ(got.SystemTimeAtBoot, kT0.Add(c.dt).Add(-(base::Hour + c.de)));
    // Virtual time never jumps with the system clock.
    if (c.wantReboots == 0) {
      base::Result<base::Time> now = clock_->Now();
      ASSERT_TRUE(now.ok());
      // Virtual time should have advanced by the elapsed time, give or take the tolerated drift:
      // in the 1s drift case it reads kT0 + 11s against kT0 + 10s, right at the limit. A reboot is
      // left out because its elapsed time starts over.
      EXPECT_LE(now->Sub(kT0.Add(c.de)).Abs(), base::Second);
    }
  }
  // A pass that cannot read the system clock fails and changes nothing.
  YClockData before = Record();
  sys_->FailElapsed(true);
  YClockD d(clock_, "");
  EXPECT_TRUE(d.DoLocalUpdate());
  EXPECT_EQ(Record(), before);
}

// An NTP pass with a source that gives a fixed sample.
TEST_F(YClockTest, NtpUpdate) {
  const base::Time ntpTs = kT0.Add(base::Minute);
  struct Case {
    // The sampled skew replaces the stored one only when they differ by more than 2s in either
    // direction; -1s - 1ns against 1s is 2s + 1ns apart.
    base::Duration stored, sampled, want;
  } cases[] = {
      {base::Second, 3 * base::Second, base::Second},  // exactly 2 s apart: kept
      {base::Second, 3 * base::Second + base::Nanosecond, 3 * base::Second + base::Nanosecond},
      {base::Second, -base::Second - base::Nanosecond, -base::Second - base::Nanosecond},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(store::Delete(nullptr, *st_, kClockKey));
    ASSERT_FALSE(clock_->InitYClockData());
    YClockData d = Record();
    d.Skew = c.stored;
    // Starting from nonzero counts shows that an NTP pass resets them, even in the case where the
    // skew is kept.
    d.NumReboots = 3;
    d.NumHops = 1;
    SetRecord(d);
    YClockD daemon(clock_, "");
    daemon.InjectNtpSource(
        std::make_shared<testutil::FixedNtpSource>(NtpData{c.sampled, base::Millisecond, ntpTs}));
    ASSERT_FALSE(daemon.DoNtpUpdate());
    YClockData got = Record();
    EXPECT_EQ(got.Skew, c.want) << c.sampled.String();
    EXPECT_EQ(got.LastNtpTs, ntpTs);
    EXPECT_EQ(got.NumReboots, 0);
    EXPECT_EQ(got.NumHops, 0);
  }
  // A failing source leaves the record alone; no host fails at once.
  YClockData before = Record();
  YClockD daemon(clock_, "");
  base::Error err = daemon.DoNtpUpdate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "yclock: NtpSync: no NTP server");
  EXPECT_EQ(Record(), before);
}

TEST_F(YClockTest, PeerDecision) {
  const base::Time localNtp = kT0.Add(-base::Hour);
  // The 5 reboots and 1 hop differ from what an adopted record should hold, so counts wrongly
  // carried over from the local record would show.
  YClockData local{kT0.Add(-base::Hour), base::Second, base::Hour, localNtp, 5, 1};
  // The peer is `skew` ahead: its times are ours plus skew.
  auto peer = [&](base::Duration skew, uint16_t reboots, uint16_t hops, base::Time lastNtp) {
    PeerSyncData p;
    p.MySendTs = kT0;
    // The request takes 10ms, the peer 1ms and the answer 10ms. The offsets seen are skew + 10ms
    // and skew - 10ms, whose mean is exactly skew, so equal travel times cancel out.
    p.RecvTs = kT0.Add(skew).Add(10 * base::Millisecond);
    p.SendTs = p.RecvTs.Add(base::Millisecond);
    p.MyRecvTs = kT0.Add(21 * base::Millisecond);
    p.LastNtpTs = lastNtp;
    p.NumReboots = reboots;
    p.NumHops = hops;
    return p;
  };
  struct Case {
    std::string name;
    // Each case is built to meet one outcome. With 65535 hops, adding one in uint16_t would wrap
    // to 0, so the limit must hold before the count is stored. The 1970 case puts the peer about
    // an hour before the epoch, where no commit can be stamped.
    PeerSyncData p;
    std::string refusal;  // empty: adopted
  } cases[] = {
      {"small skew", peer(base::Second * 19 / 10, 0, 0, localNtp),
       "abs(skew) is less than PeerSyncSkewThreshold"},
      {"never synced", peer(3 * base::Second, 0, 0, {}), "peer's clock has not synced to NTP"},
      {"older NTP", peer(3 * base::Second, 0, 0, localNtp.Add(-base::Nanosecond)),
       "peer's NTP is less recent than local"},
      {"same NTP", peer(3 * base::Second, 0, 0, localNtp), ""},
      {"rebooted, -3s", peer(-3 * base::Second, 1, 0, localNtp), ""},
      {"rebooted, 61s", peer(61 * base::Second, 1, 0, localNtp),
       "peer's yclock exceeds reboot tolerance"},
      {"one hop", peer(3 * base::Second, 0, 1, localNtp), ""},
      {"two hops", peer(3 * base::Second, 0, 2, localNtp), "peer's NTP is from too many hops away"},
      {"max hops", peer(3 * base::Second, 0, 65535, localNtp),
       "peer's NTP is from too many hops away"},
      {"before 1970", peer(-kT0.Sub(base::FromUnix(0, 0)) - base::Hour, 0, 0, localNtp),
       "peer's yclock is outside the range of commit times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<YClockData> got = MaybeUpdateFromPeerData(*clock_, local, c.p);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(IsNoUpdateErr(got.error()));
      EXPECT_EQ(got.error().ToString(), c.refusal);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    base::Duration skew = (c.p.RecvTs.Sub(c.p.MySendTs) + c.p.SendTs.Sub(c.p.MyRecvTs)) / 2;
    // Boot time and elapsed time come from this device's clock, the NTP time and reboots from the
    // peer. The measured skew adds to the local one, as the exchange compared virtual times: 3s on
    // top of 1s gives 4s. The cast is needed because uint16_t plus 1 is an int.
    EXPECT_EQ(*got, (YClockData{kT0.Add(-base::Hour), local.Skew + skew, base::Hour, c.p.LastNtpTs,
                                c.p.NumReboots, static_cast<uint16_t>(c.p.NumHops + 1)}));
  }
  sys_->FailElapsed(true);
  base::Result<YClockData> failed =
      MaybeUpdateFromPeerData(*clock_, local, peer(3 * base::Second, 0, 0, localNtp));
  ASSERT_FALSE(failed.ok());
  // The peer's data would be adopted here, so the failure is the unreadable system clock, which
  // callers must be able to tell from a refusal.
  EXPECT_FALSE(IsNoUpdateErr(failed.error()));
}

TEST_F(YClockTest, DaemonRunsUntilClosed) {
  ASSERT_FALSE(clock_->InitYClockData());
  auto src =
      std::make_shared<testutil::FixedNtpSource>(NtpData{5 * base::Second, base::Millisecond, kT0});
  YClockD d(clock_, "");
  d.InjectNtpSource(src);
  d.Start();
  d.Start();  // once is enough
  src->WaitCalls(1);
  // WaitCalls returns once the query is counted, which may be before its result is stored. Close
  // waits for the loop to end, so the checks below see a finished pass.
  d.Close();
  d.Close();
  EXPECT_GE(d.Passes(), 1);
  EXPECT_EQ(src->Calls(), 1);  // NTP only on the first of 3600 passes
  // The sample is 5s away from the stored skew of 0, beyond the 2s tolerance, so the first pass
  // must have written it.
  EXPECT_EQ(Record().Skew, 5 * base::Second);
  d.Start();  // closed for good: starts nothing
}

}  // namespace
}  // namespace x::ref::services::tidestore::yclock
