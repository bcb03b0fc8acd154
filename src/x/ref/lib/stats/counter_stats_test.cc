/*
 * Checks the figures that counters and histograms publish below their own names: which children
 * exist, what they return and how their update times move. The tests read them by name through
 * Value and Glob, or hold the objects from GetStatsObject across clock steps. Time passes only
 * when a test advances the fake clock, so window contents are exact. The statistics live in one
 * tree shared by the tests, so each test works under a root of its own and deletes it.
 */
#include "x/ref/lib/stats/counter_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "x/ref/lib/stats/counter/clock.h"

namespace x::ref::lib::stats {
namespace {

using x::ref::services::stats::HistogramValue;

// Drives the counters and the statistics' own clock from one fake clock.
class CounterStatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  void SetUp() override {
    // The clock is a member of the fixture, so TearDown must put the earlier ones back or both
    // packages would keep a pointer to a destroyed object.
    previous_stats_ = SetClock(&clock_);
    previous_counter_ = counter::SetClock(&clock_);
  }
  void TearDown() override {
    SetClock(previous_stats_);
    counter::SetClock(previous_counter_);
  }

  base::FakeClock clock_{base::Date(2024, 3, 1, 12, 0, 0, 0)};
  base::Clock* previous_stats_ = nullptr;
  base::Clock* previous_counter_ = nullptr;
};

// Lists the direct children in the order the glob yields them. The callers compare with sorted
// lists, so the order is checked too: delta10m comes before delta1h because '0' sorts before 'h'.
std::vector<std::string> ChildKeys(std::string_view root) {
  std::vector<std::string> keys;
  GlobIterator it = Glob(root, "*", base::Time(), false);
  while (it.Advance()) keys.push_back(it.Value().Key);
  EXPECT_TRUE(it.Err().ok());
  return keys;
}

TEST_F(CounterStatsTest, CounterSubtree) {
  auto c = NewCounter("st_cs/rpc/x");
  c->Incr(5);
  EXPECT_EQ(ChildKeys("st_cs/rpc/x"), (std::vector<std::string>{"delta10m", "delta1h", "delta1m",
                                                                "rate10m", "rate1h", "rate1m"}));
  EXPECT_EQ(*Value("st_cs/rpc/x"), StatsValue(int64_t{5}));
  // No time has passed since the Incr, so the minute's window still holds all 5.
  EXPECT_EQ(*Value("st_cs/rpc/x/delta1m"), StatsValue(int64_t{5}));
  base::Result<StatsValue> rate = Value("st_cs/rpc/x/rate1m");
  ASSERT_TRUE(rate.ok());
  EXPECT_EQ(rate->kind(), StatsValue::Kind::kFloat64);

  // Deleting one figure leaves the others and the counter.
  EXPECT_EQ(Delete("st_cs/rpc/x/rate1m"), base::Error());
  EXPECT_EQ(ChildKeys("st_cs/rpc/x"),
            (std::vector<std::string>{"delta10m", "delta1h", "delta1m", "rate10m", "rate1h"}));
  EXPECT_TRUE(Value("st_cs/rpc/x").ok());

  // The suffixes are appended to the name as given; children still land
  // directly below it.
  NewCounter("st_cs/rpc/y/");
  EXPECT_EQ(ChildKeys("st_cs/rpc/y").size(), 6u);

  // The counter keeps working after its subtree is gone.
  EXPECT_EQ(Delete("st_cs"), base::Error());
  c->Incr(1);
  EXPECT_EQ(c->Value(), 6);
}

TEST_F(CounterStatsTest, FigureLastUpdate) {
  auto c = NewCounter("st_cs_lu/c");
  auto figure = GetStatsObject("st_cs_lu/c/delta1m");
  auto node = GetStatsObject("st_cs_lu/c");
  ASSERT_TRUE(figure.ok() && node.ok());
  // Never updated: the zero time plus the period.
  EXPECT_EQ((*figure)->LastUpdate(), base::Time().Add(base::Minute));

  // A figure can change without an Incr while old counts leave its window, so its update time
  // follows the clock until one period after the last Incr and then stays there. For the minute
  // figure that is t+30s, t+60s, then t+60s again when the clock reads t+60s+1ns.
  const base::Time t = clock_.Now();
  c->Incr(1);
  EXPECT_EQ((*node)->LastUpdate(), t);
  clock_.Advance(30 * base::Second);
  EXPECT_EQ((*figure)->LastUpdate(), clock_.Now());
  clock_.Advance(30 * base::Second);
  EXPECT_EQ((*figure)->LastUpdate(), clock_.Now());  // not earlier than now yet
  clock_.Advance(base::Nanosecond);
  EXPECT_EQ((*figure)->LastUpdate(), t.Add(base::Minute));
  EXPECT_EQ((*node)->LastUpdate(), t);

  // Four minutes later an updated-since glob still reports the hour and
  // ten-minute figures, no longer the minute's.
  clock_.Advance(4 * base::Minute);
  std::vector<std::string> keys;
  // The clock reads t+5m+1ns and the limit is t+2m. The minute figures stopped at t+1m and drop
  // out; the longer ones still read as updated now.
  for (auto it = Glob("st_cs_lu/c", "*", t.Add(2 * base::Minute), false); it.Advance();) {
    keys.push_back(it.Value().Key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"delta10m", "delta1h", "rate10m", "rate1h"}));
  EXPECT_EQ(Delete("st_cs_lu"), base::Error());
}

TEST_F(CounterStatsTest, HistogramSubtree) {
  auto h = NewHistogram("st_cs_h/lat", histogram::Options{});
  EXPECT_TRUE(h->Add(3).ok());
  // A histogram publishes deltas only, no rates.
  EXPECT_EQ(ChildKeys("st_cs_h/lat"), (std::vector<std::string>{"delta10m", "delta1h", "delta1m"}));
  base::Result<StatsValue> all = Value("st_cs_h/lat");
  ASSERT_TRUE(all.ok());
  ASSERT_NE(all->Get<HistogramValue>(), nullptr);
  EXPECT_EQ(all->Get<HistogramValue>()->Count, 1);
  EXPECT_EQ(all->Get<HistogramValue>()->Buckets.size(), 32u);

  // Two minutes push the 3 out of the minute's window, so that figure sees only the 4 while the
  // all-time count reaches 2.
  clock_.Advance(2 * base::Minute);
  EXPECT_TRUE(h->Add(4).ok());
  base::Result<StatsValue> minute = Value("st_cs_h/lat/delta1m");
  ASSERT_TRUE(minute.ok());
  // The pointer refers to the value held by minute, which must stay in scope while m is used.
  const HistogramValue* m = minute->Get<HistogramValue>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Count, 1);
  EXPECT_EQ(m->Min, 4);
  EXPECT_EQ(m->Buckets.size(), 32u);
  EXPECT_EQ(Value("st_cs_h/lat")->Get<HistogramValue>()->Count, 2);
  EXPECT_EQ((*GetStatsObject("st_cs_h/lat"))->LastUpdate(), clock_.Now());
  EXPECT_EQ(Delete("st_cs_h"), base::Error());
}

}  // namespace
}  // namespace x::ref::lib::stats
