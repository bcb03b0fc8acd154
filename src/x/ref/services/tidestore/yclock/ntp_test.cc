/*
 * Tests the NTP client against fake servers on the local host, plus the timestamp conversions on
 * their own. The fixture makes a store for each test, and Sync builds a fresh source around it and
 * runs one query. Where exact delays matter, scriptedClock replaces the system clock, so T1 and T4
 * are fixed while the fake server chooses its own times. Other tests spoil replies, withhold them
 * or close the daemon during a query, and count requests to show how many samples were tried.
 */
#include "x/ref/services/tidestore/yclock/ntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/child_testutil.h"
#include "base/mutex.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/yclock/yclock_testutil.h"

namespace x::ref::services::tidestore::yclock::internal {
namespace {

using testutil::ahead;
using testutil::fakeNtpServer;
using testutil::replyAt;

// A system clock that shows the given times one after the other, its
// elapsed time keeping step with the last time shown.
class scriptedClock final : public SystemClock {
 public:
  explicit scriptedClock(std::deque<base::Time> times) : times_(std::move(times)) {}
  base::Result<base::Duration> ElapsedTime() override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    // Before the first Now this peeks at the front entry without using it up, since SysClockVals
    // asks for the elapsed time before the time.
    return (last_ ? *last_ : times_.front()).Sub(kBoot);
  }
  base::Time Now() override EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    last_ = times_.front();
    // The last entry is kept and repeats, so the queue does not run empty; the script must start
    // with at least one time.
    if (times_.size() > 1) times_.pop_front();
    return *last_;
  }

 private:
  const base::Time kBoot = base::FromUnix(1600000000, 0);
  base::Mutex mu_;
  std::deque<base::Time> times_ GUARDED_BY(mu_);
  std::optional<base::Time> last_ GUARDED_BY(mu_);
};

class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = testutil::NewTopStore();
    ASSERT_NE(st_, nullptr);
  }
  std::shared_ptr<YClock> Clock(std::shared_ptr<SystemClock> sys = newRealSystemClock()) {
    return std::make_shared<YClock>(st_, std::move(sys));
  }
  base::Result<NtpData> Sync(const std::string& host, int64_t n,
                             base::Duration timeout = ntpSourceImpl::kReplyTimeout,
                             std::shared_ptr<YClock> clock = nullptr) {
    // The signal made here is not closed by anyone, so such a query ends by replies, errors or
    // timeouts.
    ntpSourceImpl src(host, clock ? clock : Clock(), std::make_shared<Wakeup>(), base::NewSignal(),
                      timeout);
    return src.NtpSync(n);
  }

  std::shared_ptr<store::Store> st_;
};

TEST(NtpTimestamps, EncodeAndExtract) {
  const base::Time unix0 = base::FromUnix(0, 0);
  NtpTimestamp e = encodeTime(unix0.Add(base::Second / 2));
  // The first four bytes are 0x83aa7e80, the epoch offset; half a second is 0x80000000 in units of
  // 2^-32 s.
  EXPECT_EQ(e, (NtpTimestamp{0x83, 0xaa, 0x7e, 0x80, 0x80, 0x00, 0x00, 0x00}));  // 2208988800
  EXPECT_EQ(extractTime(e.data(), unix0), unix0.Add(base::Second / 2));

  struct Case {
    base::Time t, near;
  } cases[] = {
      {base::FromUnix(1700000000, 123456789), base::FromUnix(1700000000, 0)},
      // After 2036-02-07 the seconds wrap (era 1); read near the local clock.
      {base::FromUnix(2085978496 + 86400, 5), base::FromUnix(2085978496 - 86400, 0)},
      {base::FromUnix(2085978496 - 86400, 5), base::FromUnix(2085978496 + 86400, 0)},
      {base::FromUnix(2200000000, 999999999), base::FromUnix(1800000000, 0)},
  };
  for (const Case& c : cases) {
    NtpTimestamp b = encodeTime(c.t);
    base::Duration off = extractTime(b.data(), c.near).Sub(c.t);
    // Both conversions round down, so the result may be one nanosecond short.
    EXPECT_LE(off.Abs(), base::Nanosecond) << c.t.String();
  }
  // 2036-02-07T06:28:16Z is 2^32 seconds after 1900: seconds 0 again.
  NtpTimestamp wrap = encodeTime(base::FromUnix(2085978496, 0));
  EXPECT_EQ(wrap, NtpTimestamp{});
}

TEST_F(NtpTest, SkewOfAServerAhead) {
  fakeNtpServer srv(ahead(3 * base::Second));
  base::Result<NtpData> d = Sync(srv.Host(), 3);
  ASSERT_TRUE(d.ok()) << d.error().ToString();
  EXPECT_LE((d->skew - 3 * base::Second).Abs(), 100 * base::Millisecond) << d->skew.String();
  EXPECT_GE(d->delay, -base::Millisecond);
  // A good first reply does not end the query: three samples mean three requests.
  EXPECT_EQ(srv.Requests(), 3);
}

// With T1 and T4 scripted, four samples whose delays are 30, 20, 20 and 40
// ms: the first of the two 20 ms samples counts.
TEST_F(NtpTest, LeastDelayWins) {
  const base::Time t0 = base::FromUnix(1700000000, 0);
  const base::Duration delays[] = {30 * base::Millisecond, 20 * base::Millisecond,
                                   20 * base::Millisecond, 40 * base::Millisecond};
  std::deque<base::Time> times;
  for (int i = 0; i < 4; ++i) {
    // Samples start 100 ms apart. From the second one on, the first elapsed reading still belongs
    // to the previous T4, 70 to 80 ms behind T1; errorThreshold has to allow that gap or the
    // sample fails as a clock change.
    base::Time t1 = t0.Add(i * base::Second / 10);
    times.push_back(t1);
    times.push_back(t1.Add(delays[i]));
  }
  // Each reply says the server is an hour and i ms ahead of T1.
  fakeNtpServer srv([](const std::string& req, int n) -> std::optional<std::string> {
    // Bytes 40 to 47 of the request carry the client's transmit time, which is the scripted T1.
    base::Time t1 = extractTime(reinterpret_cast<const uint8_t*>(req.data()) + 40,
                                base::FromUnix(1700000000, 0));
    return replyAt(req, t1.Add(base::Hour + n * base::Millisecond));
  });
  base::Result<NtpData> d = Sync(srv.Host(), 4, ntpSourceImpl::kReplyTimeout,
                                 Clock(std::make_shared<scriptedClock>(std::move(times))));
  ASSERT_TRUE(d.ok()) << d.error().ToString();
  EXPECT_LE((d->delay - 20 * base::Millisecond).Abs(), base::Microsecond) << d->delay.String();
  // The second sample has n = 1: the server is 1 h + 1 ms ahead of T1 and the 20 ms delay takes
  // off half of itself. Had the later 20 ms sample won, the skew would be 1 ms larger.
  base::Duration want = base::Hour + base::Millisecond - 10 * base::Millisecond;
  EXPECT_LE((d->skew - want).Abs(), base::Microsecond) << d->skew.String();
  EXPECT_LE((d->ntpTs.Sub(t0.Add(base::Second / 10 + base::Hour + base::Millisecond))).Abs(),
            base::Microsecond);
}

TEST_F(NtpTest, RepliesThatDoNotCount) {
  // Starts from a valid reply and spoils one thing, so that the rest of the reply still passes.
  auto edit = [](std::function<void(std::string&)> f) {
    return [f](const std::string& req, int) -> std::optional<std::string> {
      std::string r = replyAt(req, base::Now());
      f(r);
      return r;
    };
  };
  // The first-byte values change one field each: 0x14 is version 2 with mode 4, 0x2c version 5
  // with mode 4, and 0xe4 leap 3 with version 4 and mode 4. The 60 years of the last case are less
  // than half an era (about 68 years), so extractTime still reads a past time and the commit range
  // rejects it.
  struct Case {
    std::string name;
    fakeNtpServer::Handler h;
  } cases[] = {
      {"47 bytes", edit([](std::string& r) { r.resize(47); })},
      {"client mode", edit([](std::string& r) { r[0] = 0x23; })},
      {"version 2", edit([](std::string& r) { r[0] = 0x14; })},
      {"version 5", edit([](std::string& r) { r[0] = 0x2c; })},
      {"leap 3", edit([](std::string& r) { r[0] = static_cast<char>(0xe4); })},
      {"stratum 0", edit([](std::string& r) { r[1] = 0; })},
      {"stratum 16", edit([](std::string& r) { r[1] = 16; })},
      {"zero transmit", edit([](std::string& r) { std::memset(r.data() + 40, 0, 8); })},
      {"forged originate", edit([](std::string& r) { r[31] ^= 1; })},
      {"before 1970", ahead(-60 * 365 * 24 * base::Hour)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNtpServer srv(c.h);
    base::Result<NtpData> d = Sync(srv.Host(), 2);
    ASSERT_FALSE(d.ok());
    // NtpSync drops the reason of each failed sample, so this text is the same for all cases.
    EXPECT_EQ(d.error().ToString(),
              "yclock: NtpSync: failed to get sample from NTP server: " + srv.Host());
    // A discarded reply uses up its sample; it is not asked for again.
    EXPECT_EQ(srv.Requests(), 2);
  }
  // The same replies, unedited, count; a longer reply too.
  fakeNtpServer good(edit([](std::string& r) { r.resize(60); }));
  EXPECT_TRUE(Sync(good.Host(), 1).ok());
}

TEST_F(NtpTest, SilentServerAndOtherSender) {
  fakeNtpServer silent([](const std::string&, int) { return std::nullopt; });
  base::Time start = base::Now();
  base::Result<NtpData> d = Sync(silent.Host(), 1, 200 * base::Millisecond);
  EXPECT_FALSE(d.ok());
  // The lower bound shows that the source waited for its deadline instead of failing at once.
  EXPECT_GE(base::Now().Sub(start), 200 * base::Millisecond);

  // A reply from another address than the one queried does not count.
  fakeNtpServer other(ahead(base::Duration()), /*replyFromOtherPort=*/true);
  EXPECT_FALSE(Sync(other.Host(), 1, 200 * base::Millisecond).ok());
  EXPECT_EQ(other.Requests(), 1);
  // The port name fails in the lookup, so no request is sent.
  EXPECT_FALSE(Sync("127.0.0.1:notaport", 1, 100 * base::Millisecond).ok());
  EXPECT_FALSE(Sync("127.0.0.1", 1).ok());  // no port
}

TEST_F(NtpTest, EmptyHost) {
  base::Result<NtpData> d = Sync("", 15);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().ToString(), "yclock: NtpSync: no NTP server");
}

// Close of the daemon ends its first NTP pass, waiting on a silent server,
// long before the 15 replies' deadlines.
TEST_F(NtpTest, CloseEndsAQuery) {
  fakeNtpServer silent([](const std::string&, int) { return std::nullopt; });
  auto clock = Clock();
  // The record must exist first, because UpdateYClockData fails when there is nothing to read.
  ASSERT_FALSE(clock->InitYClockData());
  YClockD d(clock, silent.Host());
  d.Start();
  // Waiting for the first request makes Close arrive while the sample is under way.
  ASSERT_TRUE(silent.WaitRequests(1)) << "the daemon asked no NTP server";
  base::Time start = base::Now();
  d.Close();
  // The limit is below the 5 s reply timeout, so even one reply wait that ran to its end would
  // fail the test.
  EXPECT_LT(base::Now().Sub(start), 4 * base::Second);
  EXPECT_EQ(silent.Requests(), 1);
}

// An independent NTP client reads from the fake the offset it was given.
TEST_F(NtpTest, FakeServerSpeaksNtp) {
  fakeNtpServer srv(ahead(3 * base::Second));
  base::testing::ChildResult r = base::testing::RunChild(
      "/usr/bin/python3",
      {"-c",
       "import sys, ntplib\n"
       "r = ntplib.NTPClient().request('127.0.0.1', port=int(sys.argv[1]), version=4, timeout=5)\n"
       "print('%.3f' % r.offset)\n",
       std::to_string(srv.Port())});
  // The script needs the ntplib module; without it Python exits with a non-zero status and the
  // test fails here.
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  double offset = std::stod(r.lines[0]);
  EXPECT_NEAR(offset, 3.0, 0.1);
}

}  // namespace
}  // namespace x::ref::services::tidestore::yclock::internal
