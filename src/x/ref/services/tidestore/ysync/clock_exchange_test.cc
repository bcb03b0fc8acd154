/*
 * Checks both ends of the clock exchange against system clocks the tests control, and the
 * syncgroup rule that decides which peers may be asked. The exchange tests build a virtual clock
 * over a fresh store with a chosen record, so the expected times follow from T, E and the skew.
 * The peer tests commit syncgroups into an engine's store and then call checkClockPeer, syncYClock
 * and GetTime on that engine.
 */
#include "x/ref/services/tidestore/ysync/clock_exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "x/ref/services/tidestore/server/interfaces/types.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"
#include "x/ref/services/tidestore/ysync/dag.h"
#include "x/ref/services/tidestore/ysync/keys.h"
#include "x/ref/services/tidestore/ysync/ysync_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {
namespace {

using testing::Ctx;
namespace ifc = server::interfaces;
namespace yerror = ::y42::yerror;

// Clock readings and expected values are offsets from this instant, so results do not depend on
// the machine's clock.
const base::Time T = base::FromUnix(1'700'000'000, 0);
const base::Duration E = 1000 * base::Second;  // elapsed since boot

base::Duration ms(int64_t n) { return n * base::Millisecond; }

// Shows t until armed; then t at the next reading and t + jump after it.
class jumpingClock final : public yclock::SystemClock {
 public:
  jumpingClock(base::Time t, base::Duration jump) : t_(t), jump_(jump) {}
  // Stays at E even when Now jumps, so the wall clock moves with no elapsed time to account for
  // it.
  base::Result<base::Duration> ElapsedTime() override { return E; }
  base::Time Now() override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    // The short circuit leaves reads_ alone until the clock is armed. The first armed reading
    // finds 0 and shows t_; the next finds 1 and shows t_ + jump_.
    if (armed_ && reads_++ > 0) return t_.Add(jump_);
    return t_;
  }
  // To be called once the virtual clock is built, or readings made while building it could use up
  // the one that comes before the jump.
  void Arm() EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    armed_ = true;
  }

 private:
  const base::Time t_;
  const base::Duration jump_;
  base::Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  int reads_ GUARDED_BY(mu_) = 0;
};

// A clock over a fresh store with the record given.
std::shared_ptr<yclock::YClock> newClock(std::shared_ptr<yclock::SystemClock> sys,
                                         yclock::YClockData data) {
  auto clock = std::make_shared<yclock::YClock>(yclock::testutil::NewTopStore(), std::move(sys));
  // A base::Error is true when it holds an error, so EXPECT_FALSE asserts success here and below.
  EXPECT_FALSE(clock->InitYClockData());
  // Ignores the record that initialization wrote and replaces it whole.
  EXPECT_FALSE(clock->UpdateYClockData(
      [&](const yclock::YClockData&) { return base::Result<yclock::YClockData>(data); }));
  return clock;
}

// A record that agrees with a system clock showing T at E: boot is placed at T - 1000 s, so boot
// time plus elapsed time gives T again. By default the clock has no NTP time and zero hops.
yclock::YClockData record(base::Duration skew, base::Time lastNtp = {}, uint16_t hops = 0) {
  yclock::YClockData d;
  d.SystemTimeAtBoot = T.Add(-E);
  d.ElapsedTimeSinceBoot = E;
  d.Skew = skew;
  d.LastNtpTs = lastNtp;
  d.NumHops = hops;
  return d;
}

TEST(ClockExchange, GetTimeAnswersInVirtualTime) {
  auto sys = std::make_shared<yclock::testutil::ManualClock>(T, E);
  auto clock = newClock(sys, record(5 * base::Second, T.Add(-base::Second * 60), 2));
  ifc::TimeReq req;
  req.SendTs = T.Add(-ms(30));
  base::Result<ifc::TimeResp> resp = answerGetTime(Ctx(), *clock, req);
  ASSERT_TRUE(resp.ok()) << resp.error().ToString();
  EXPECT_EQ(resp->OrigTs, req.SendTs);
  // The manual clock stands still, so receipt and answer are both T plus the skew of 5 s.
  EXPECT_EQ(resp->RecvTs, T.Add(5 * base::Second));
  EXPECT_EQ(resp->SendTs, T.Add(5 * base::Second));
  EXPECT_EQ(resp->LastNtpTs, T.Add(-base::Second * 60));
  EXPECT_EQ(resp->NumHops, 2);

  // The system clock jumps between receipt and answer: no times at all.
  auto jumps = std::make_shared<jumpingClock>(T, 3600 * base::Second);
  auto jumpy = newClock(jumps, record({}));
  jumps->Arm();
  // Receipt is read as T and the answer as T + 3600 s, while elapsed time remains 1000 s; the
  // mismatch fails the request.
  resp = answerGetTime(Ctx(), *jumpy, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(yerror::IDOf(resp.error()), ifc::ErrGetTimeFailed.ID);
}

// Each case runs one exchange with a scripted peer and then reads the record back. For a peer 5 s
// ahead, the differences are 5.04 s on the way out and 5.06 - 0.1 = 4.96 s on the way back, which
// average to 5 s. With a local skew of 1 s and a peer 6 s ahead the average is again 5 s, and
// adding it to the local skew gives 6 s.
TEST(ClockExchange, InitiatorFollowsABetterPeer) {
  const base::Time ntp = T.Add(-60 * base::Second);
  struct {
    const char* name;
    base::Duration localSkew;
    base::Duration peerAhead;  // the peer's virtual clock ahead of this system clock
    base::Time peerNtp;
    bool jumpDuringCall;
    base::Duration wantSkew;
    bool wantNoUpdate;
  } cases[] = {
      // Sent at T, answered at T+100ms; the peer's times 40 and 60 ms into
      // the round trip: the estimate is peerAhead exactly.
      {"five seconds ahead", {}, 5 * base::Second, ntp, false, 5 * base::Second, false},
      {"on top of the local skew", base::Second, 6 * base::Second, ntp, false, 6 * base::Second,
       false},
      {"within the threshold", {}, base::Second, ntp, false, {}, true},
      {"peer never synced", {}, 5 * base::Second, {}, false, {}, true},
      {"local clock changed meanwhile", {}, 5 * base::Second, ntp, true, {}, false},
  };
  for (const auto& c : cases) {
    // A new clock and store for each case, so that no skew carries over from the one before.
    auto sys = std::make_shared<yclock::testutil::ManualClock>(T, E);
    auto clock = newClock(sys, record(c.localSkew));
    base::Time sent;
    // Plays the peer and also moves the local clock, so the reading that exchangeClock takes after
    // the call sees the end of the round trip.
    timeCaller call = [&](const y42::context::Ptr&, const ifc::TimeReq& req) {
      sent = req.SendTs;
      if (c.jumpDuringCall) {
        // The wall clock gains an hour while elapsed time gains 100 ms, which counts as a changed
        // clock; in the other branch both gain 100 ms and the readings agree.
        sys->Set(T.Add(3600 * base::Second), E + ms(100));
      } else {
        sys->Set(T.Add(ms(100)), E + ms(100));
      }
      ifc::TimeResp resp;
      resp.OrigTs = req.SendTs;
      resp.RecvTs = T.Add(c.peerAhead).Add(ms(40));
      resp.SendTs = T.Add(c.peerAhead).Add(ms(60));
      resp.LastNtpTs = c.peerNtp;
      return base::Result<ifc::TimeResp>(resp);
    };
    base::Error err = exchangeClock(Ctx(), *clock, call);
    EXPECT_EQ(sent, T) << c.name;  // system time, without skew
    yclock::YClockData after;
    ASSERT_FALSE(clock->GetYClockData(&after)) << c.name;
    if (c.wantNoUpdate) {
      EXPECT_TRUE(yclock::IsNoUpdateErr(err)) << c.name << ": " << err.ToString();
      EXPECT_EQ(after.Skew, c.localSkew) << c.name;
    } else if (c.jumpDuringCall) {
      // The exchange stops at the reading after the call, before the update starts, so the record
      // must keep its skew.
      EXPECT_TRUE(err) << c.name;
      EXPECT_EQ(after.Skew, c.localSkew) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.ToString();
      EXPECT_EQ(after.Skew, c.wantSkew) << c.name;
      EXPECT_EQ(after.LastNtpTs, c.peerNtp) << c.name;
      // The answer leaves NumHops unset, and following the peer counts one hop more.
      EXPECT_EQ(after.NumHops, 1) << c.name;
    }
  }
}

// Adds committed syncgroups to the engine fixture, so that the peer check can find them in a
// database store.
class ClockPeerTest : public testing::EngineTest {
 protected:
  // A syncgroup listing joiners, whose Read admits readers.
  void AddGroup(const std::string& name, std::vector<std::string> joiners,
                std::vector<std::string> readers) {
    GroupId gid(name + "-gid");
    ifc::Syncgroup sg;
    sg.Id = {"root:app", name};
    sg.DbId = dbId;
    sg.SpecVersion = "sv1";
    for (const std::string& r : readers) sg.Spec.Perms.Add(r, {"Read"});
    // The member details stay empty because checkClockPeer looks only for the name.
    for (const std::string& j : joiners) sg.Joiners[j] = {};
    // One transaction writes the id entry, the data at version v1 and the head naming v1, so the
    // syncgroup appears complete or not at all.
    Commit([&](store::watchable::Transaction& tx) -> base::Error {
      if (base::Error err = setSGIdEntry(Ctx(), tx, gid, SgLocalState{})) return err;
      if (base::Error err = setSGDataEntryByOID(Ctx(), tx, sgOID(gid), "v1", sg)) return err;
      return setHead(Ctx(), tx, sgOID(gid), "v1");
    });
  }
};

TEST_F(ClockPeerTest, OnlyReadersOfASharedSyncgroup) {
  AddGroup("sg1", {"self", "b"}, {"root:b"});
  // Lists c as a member but gives Read to another name, so c fails on permission alone.
  AddGroup("sg2", {"self", "c"}, {"root:other"});
  // The refusals fail on different conditions: c is a member whose name lacks Read, d presents a
  // name with Read but is no member, and b without names has nothing for Read to admit.
  struct {
    const char* name;
    std::string peer;
    std::vector<std::string> names;
    bool admitted;
  } cases[] = {
      {"member with Read", "b", {"root:b"}, true},
      {"member among other names", "b", {"root:x", "root:b"}, true},
      {"member without Read", "c", {"root:c"}, false},
      {"names of a member, another peer", "d", {"root:b"}, false},
      {"no names", "b", {}, false},
  };
  for (const auto& c : cases) {
    base::Error err = checkClockPeer(Ctx(), *s, c.peer, c.names);
    if (c.admitted) {
      EXPECT_FALSE(err) << c.name << ": " << err.ToString();
    } else {
      EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoAccess.ID) << c.name;
    }
  }
  // A refused peer is never asked.
  bool asked = false;
  // Answers with an error other than NoAccess, so a call made by mistake would show in the
  // returned error as well as in the flag.
  timeCaller call = [&](const y42::context::Ptr& ctx, const ifc::TimeReq&) {
    asked = true;
    return base::Result<ifc::TimeResp>(yerror::ErrInternal.New(ctx));
  };
  base::Error err = syncYClock(Ctx(), *s, "c", {"root:c"}, call);
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoAccess.ID);
  EXPECT_FALSE(asked);
}

// The fixture's engine has no virtual clock. GetTime wraps that internal error, so the caller sees
// the same ErrGetTimeFailed as for a failed clock reading.
TEST_F(ClockPeerTest, EngineWithoutClockFailsGetTime) {
  y42::rpc::testing::NullCall<y42::rpc::ServerCall> call;
  base::Result<ifc::TimeResp> resp = s->GetTime(Ctx(), call, {}, "peer");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(yerror::IDOf(resp.error()), ifc::ErrGetTimeFailed.ID);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
