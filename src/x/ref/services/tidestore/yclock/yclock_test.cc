#include "x/ref/services/tidestore/yclock/yclock.h"

#include <gtest/gtest.h>

#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::yclock {
namespace {

std::shared_ptr<store::Store> NewStore() {
  Init();
  auto st = store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
  EXPECT_TRUE(st.ok());
  return *st;
}

TEST(YClock, InitKeepsAnExistingRecord) {
  auto st = NewStore();
  YClock clock(st);
  ASSERT_FALSE(clock.InitYClockData());
  YClockData first;
  ASSERT_FALSE(store::Get(nullptr, *st, kClockKey, &first));
  EXPECT_FALSE(first.SystemTimeAtBoot.IsZero());
  YClockData changed = first;
  changed.Skew = base::Second;
  ASSERT_FALSE(store::Put(nullptr, *st, kClockKey, changed));
  ASSERT_FALSE(clock.InitYClockData());
  YClockData after;
  ASSERT_FALSE(store::Get(nullptr, *st, kClockKey, &after));
  EXPECT_EQ(after, changed);
}

TEST(YClock, NowFollowsTheInjectedClock) {
  YClock clock(NewStore());
  base::Time before = base::Now();
  auto now = clock.Now();
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(now->Before(before));
  base::Time fake = base::FromSecondsSinceZero(63'000'000'000, 0);
  clock.InjectFakeSysClock(fake, base::Minute);
  now = clock.Now();
  ASSERT_TRUE(now.ok());
  EXPECT_TRUE(now->Equal(fake));
}

TEST(YClockD, UpdatesAndLifecycle) {
  auto clock = std::make_shared<YClock>(NewStore());
  YClockD d(clock, "");
  d.Start();
  d.Start();  // once is enough
  base::Error err = d.DoNtpUpdate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "yclock: NtpSync: no NTP server");
  EXPECT_FALSE(d.DoLocalUpdate());
  d.InjectNtpHost("ntp.example:123");
  EXPECT_EQ(d.NtpHost(), "ntp.example:123");
  EXPECT_EQ(y42::yerror::IDOf(d.DoNtpUpdate()), y42::yerror::ErrNotImplemented.ID);
  d.Close();
  d.Close();
  d.Start();  // closed for good: starts nothing
}

}  // namespace
}  // namespace x::ref::services::tidestore::yclock
