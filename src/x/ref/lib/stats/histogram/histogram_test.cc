/*
 * Checks the bucket bounds, the choice of bucket, the refusal of low values and the snapshots over
 * all time and over the windows. The histograms are built directly and never enter the statistics
 * tree, so the tests need no names or clean-up there. Two helpers reduce a snapshot to its bounds
 * or to its filled buckets, which keeps the expected values short. Only the window test needs a
 * fake clock.
 */
#include "x/ref/lib/stats/histogram/histogram.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "x/ref/lib/stats/counter/clock.h"

namespace x::ref::lib::stats::histogram {
namespace {

using x::ref::services::stats::HistogramBucket;
using x::ref::services::stats::HistogramValue;

// With nothing added the range reads reversed: the minimum is the largest int64 and the maximum
// the smallest.
constexpr int64_t kNoMin = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoMax = std::numeric_limits<int64_t>::min();

std::vector<int64_t> LowBounds(const Histogram& h) {
  std::vector<int64_t> out;
  // The loop binds to a member of the returned temporary, which keeps the whole snapshot alive
  // until the loop ends.
  for (const HistogramBucket& b : h.Value().Buckets) out.push_back(b.LowBound);
  return out;
}

// The bucket counts that are not zero, as (lower bound, count).
std::vector<HistogramBucket> NonZero(const HistogramValue& v) {
  std::vector<HistogramBucket> out;
  for (const HistogramBucket& b : v.Buckets) {
    if (b.Count != 0) out.push_back(b);
  }
  return out;
}

class HistogramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

TEST_F(HistogramTest, BucketLayout) {
  std::vector<int64_t> linear;
  for (int i = 0; i < 32; i++) linear.push_back(i);
  struct Case {
    Options opts;
    std::vector<int64_t> bounds;
  };
  // The options are given as number of buckets, growth, first width and lowest value. With growth
  // 1 the widths 1, 2, 4 give 0, 1, 3, 7; a width of 2.5 is cut to 2, hence -10, -8, -6, -4.
  const Case cases[] = {
      {{}, linear},
      {{10, 1.0, 1.0, 0}, {0, 1, 3, 7, 15, 31, 63, 127, 255, 511}},
      {{10, 0.5, 1.0, 0}, {0, 1, 2, 4, 7, 12, 19, 30, 47, 72}},
      {{4, 0, 2.5, -10}, {-10, -8, -6, -4}},
      // Widths below 1 truncate to 0: equal bounds.
      {{3, 0, 0.5, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Histogram h(c.opts);
    EXPECT_EQ(LowBounds(h), c.bounds);
  }
  Histogram defaults(Options{});
  EXPECT_EQ(defaults.Opts().NumBuckets, 32);
  EXPECT_EQ(defaults.Opts().SmallestBucketSize, 1.0);
}

TEST_F(HistogramTest, BoundsStayInRange) {
  // The first bound is 5 below the top of the range and the first width is a million, so the
  // second bound already stops at the top. Later widths grow to infinity and must stay clamped as
  // well.
  Histogram h({64, 1e12, 1e6, std::numeric_limits<int64_t>::max() - 5});
  std::vector<int64_t> bounds = LowBounds(h);
  ASSERT_EQ(bounds.size(), 64u);
  for (size_t i = 1; i < bounds.size(); i++) EXPECT_LE(bounds[i - 1], bounds[i]);
  EXPECT_EQ(bounds.back(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(h.Add(std::numeric_limits<int64_t>::max()).ok());
}

TEST_F(HistogramTest, AddFindsBuckets) {
  Histogram h(Options{});
  EXPECT_TRUE(h.Add(0).ok());
  EXPECT_TRUE(h.Add(31).ok());
  EXPECT_TRUE(h.Add(1000000).ok());
  // The last bucket starts at 31 and is open upwards, so it takes both 31 and 1000000.
  EXPECT_EQ(NonZero(h.Value()), (std::vector<HistogramBucket>{{0, 1}, {31, 2}}));

  // Only the last of several equal bounds receives values.
  Histogram flat({3, 0, 0.5, 0});
  EXPECT_TRUE(flat.Add(0).ok());
  EXPECT_EQ(flat.Value().Buckets.back().Count, 1);

  // The zeros select the defaults, 32 buckets of width 1, here starting at -10; -11 is the first
  // value without a bucket.
  Histogram shifted({0, 0, 0, -10});
  EXPECT_TRUE(shifted.Add(-10).ok());
  EXPECT_EQ(shifted.Value().Buckets[0].Count, 1);
  EXPECT_FALSE(shifted.Add(-11).ok());
}

TEST_F(HistogramTest, ValueBelowFirstBucketFails) {
  Histogram h(Options{});
  base::Error err = h.Add(-1);
  ASSERT_TRUE(err);
  EXPECT_EQ(y42::yerror::IDOf(err), "yx/x/ref/lib/stats/histogram.errNoBucketForValue");
  EXPECT_EQ(y42::yerror::ActionOf(err), y42::yerror::NoRetry);
  EXPECT_EQ(err.ToString(), y42::yerror::ProgramName() + ": no bucket for value: -1");
  const auto* e = err.As<y42::yerror::E>();
  ASSERT_NE(e, nullptr);
  // The refused value is the third parameter, after the two that the message starts with, so it
  // sits at index 2.
  ASSERT_EQ(e->ParamList.size(), 3u);
  ASSERT_NE(e->ParamList[2].Get<int64_t>(), nullptr);
  EXPECT_EQ(*e->ParamList[2].Get<int64_t>(), -1);

  // Nothing changed.
  HistogramValue v = h.Value();
  EXPECT_EQ(v.Count, 0);
  EXPECT_EQ(v.Min, kNoMin);
  EXPECT_TRUE(NonZero(v).empty());
  EXPECT_TRUE(h.LastUpdate().IsZero());
}

TEST_F(HistogramTest, Snapshot) {
  Histogram fresh(Options{});
  HistogramValue v = fresh.Value();
  EXPECT_EQ(v.Count, 0);
  EXPECT_EQ(v.Sum, 0);
  EXPECT_EQ(v.Min, kNoMin);
  EXPECT_EQ(v.Max, kNoMax);
  EXPECT_EQ(v.Buckets.size(), 32u);
  EXPECT_TRUE(NonZero(v).empty());

  Histogram h(Options{});
  // The sum is 3 + 5 + 40 = 48. 40 lies beyond the last lower bound and is counted in the bucket
  // at 31.
  for (int64_t x : {3, 5, 40}) EXPECT_TRUE(h.Add(x).ok());
  v = h.Value();
  EXPECT_EQ(v.Count, 3);
  EXPECT_EQ(v.Sum, 48);
  EXPECT_EQ(v.Min, 3);
  EXPECT_EQ(v.Max, 40);
  EXPECT_EQ(NonZero(v), (std::vector<HistogramBucket>{{3, 1}, {5, 1}, {31, 1}}));
}

TEST_F(HistogramTest, WindowsForgetOldValues) {
  base::FakeClock clock(base::Date(2024, 3, 1, 12, 0, 0, 0));
  // Installed before the histogram is built, so its counters and tracker see only fake time. The
  // clock is local and must be replaced again before the test returns.
  base::Clock* previous = counter::SetClock(&clock);
  Histogram h(Options{});
  clock.Advance(10 * base::Second);
  EXPECT_TRUE(h.Add(7).ok());
  EXPECT_EQ(h.LastUpdate(), clock.Now());
  HistogramValue minute = h.Delta1m();
  EXPECT_EQ(minute.Count, 1);
  EXPECT_EQ(minute.Min, 7);
  EXPECT_EQ(minute.Max, 7);
  // The only value is ten seconds into the histogram's life at most, so the hour's snapshot equals
  // the all-time one in every field.
  EXPECT_EQ(h.Delta1h(), h.Value());

  // An hour later the 7 has left the minute and ten-minute windows, while the all-time figures
  // keep it.
  clock.Advance(base::Hour);
  minute = h.Delta1m();
  EXPECT_EQ(minute.Count, 0);
  EXPECT_EQ(minute.Sum, 0);
  EXPECT_EQ(minute.Min, kNoMin);
  EXPECT_EQ(minute.Max, kNoMax);
  EXPECT_EQ(minute.Buckets.size(), 32u);
  EXPECT_TRUE(NonZero(minute).empty());
  EXPECT_EQ(h.Delta10m().Count, 0);
  HistogramValue all = h.Value();
  EXPECT_EQ(all.Count, 1);
  EXPECT_EQ(all.Sum, 7);
  EXPECT_EQ(all.Min, 7);
  counter::SetClock(previous);
}

TEST(HistogramDeathTest, NegativeBucketCount) {
  // Re-run the test in a fresh process rather than fork this threaded one.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Histogram({-1, 0, 0, 0}), "negative number of buckets");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace x::ref::lib::stats::histogram
