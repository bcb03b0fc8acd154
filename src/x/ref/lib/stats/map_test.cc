/*
 * Writes to map statistics through Set and Incr, then checks the outcome both on the map itself
 * and through the tree, where key nodes are read by full name with Value or listed with Glob. The
 * tree is one for the whole process, so every test registers its map under a top-level name that
 * no other test here uses and deletes that name again at its end.
 */
#include "x/ref/lib/stats/map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "x/ref/lib/stats/stats.h"

namespace x::ref::lib::stats {
namespace {

class MapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

TEST_F(MapTest, SetConvertsValues) {
  auto m = NewMap("st_map_conv");
  // The last argument is in nanoseconds: 250000000 is a quarter of a second and prints as .25
  // without trailing zeros, while t0, with none, prints no fraction.
  const base::Time t = base::Date(2024, 3, 1, 12, 30, 15, 250000000);
  m->Set({{"i8", int8_t{5}},
          {"i16", int16_t{5}},
          {"i32", int32_t{5}},
          {"i64", int64_t{5}},
          {"u8", uint8_t{5}},
          {"u64", uint64_t{5}},
          {"f32", 0.5f},
          {"f64", 0.25},
          {"b", true},
          {"s", "text"},
          {"t", t},
          {"t0", base::Date(2024, 3, 1, 12, 30, 15, 0)}});
  struct Case {
    std::string key;
    StatsValue want;
  };
  const Case cases[] = {
      {"i8", int64_t{5}},
      {"i16", int64_t{5}},
      {"i32", int64_t{5}},
      {"i64", int64_t{5}},
      {"u8", uint64_t{5}},
      {"u64", uint64_t{5}},
      {"f32", 0.5},
      {"f64", 0.25},
      {"b", true},
      {"s", "text"},
      {"t", "2024-03-01 12:30:15.25 +0000 UTC"},
      {"t0", "2024-03-01 12:30:15 +0000 UTC"},
  };
  for (const Case& c : cases) {
    base::Result<StatsValue> v = Value("st_map_conv/" + c.key);
    ASSERT_TRUE(v.ok()) << c.key;
    EXPECT_EQ(*v, c.want) << c.key;
  }
  EXPECT_EQ(Delete("st_map_conv"), base::Error());
}

TEST_F(MapTest, KeysNodesAndDelete) {
  base::FakeClock clock(base::Date(2024, 3, 1, 12, 0, 0, 0));
  // SetClock keeps just the pointer, and the fake lives on this test's stack, so the earlier clock
  // has to be put back before the test returns.
  base::Clock* previous = SetClock(&clock);
  auto m = NewMap("st_map/m");
  m->Set({{"b", 2}, {"a", 1}, {"a", 11}});  // a later pair wins
  EXPECT_EQ(m->Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*Value("st_map/m/a"), StatsValue(int64_t{11}));
  EXPECT_EQ(*Value("st_map/m/b"), StatsValue(int64_t{2}));
  // The map's own node never reads as updated.
  EXPECT_TRUE(m->LastUpdate().IsZero());
  EXPECT_TRUE(m->Value().IsAbsent());
  std::vector<std::string> updated;
  // The clock has not moved since Set, so both entries are stamped exactly Now(), which the glob's
  // bound includes. The nodes st_map (no object) and m (zero time) drop out.
  for (auto it = Glob("st_map", "...", clock.Now(), false); it.Advance();) {
    updated.push_back(it.Value().Key);
  }
  EXPECT_EQ(updated, (std::vector<std::string>{"m/a", "m/b"}));

  m->Delete({"a", "nope"});
  EXPECT_EQ(m->Keys(), std::vector<std::string>{"b"});
  EXPECT_FALSE(Value("st_map/m/a").ok());
  m->Set({{"a", 3}});
  EXPECT_EQ(*Value("st_map/m/a"), StatsValue(int64_t{3}));

  // A tree delete of a key node: the next Set publishes it again.
  EXPECT_EQ(Delete("st_map/m/b"), base::Error());
  // The entry of b outlived its node; writing c alone is enough to publish b again, with the value
  // 2 it still holds.
  m->Set({{"c", 1}});
  EXPECT_EQ(*Value("st_map/m/b"), StatsValue(int64_t{2}));

  // A tree delete of the map's node: Set brings back an object-less node
  // with the keys below it; Delete then removes entries only.
  EXPECT_EQ(Delete("st_map/m"), base::Error());
  m->Delete({"c"});
  m->Set({{"d", 4}});
  EXPECT_FALSE(Value("st_map/m").ok());
  EXPECT_EQ(*Value("st_map/m/d"), StatsValue(int64_t{4}));
  EXPECT_FALSE(Value("st_map/m/c").ok());
  SetClock(previous);
  EXPECT_EQ(Delete("st_map"), base::Error());
}

TEST_F(MapTest, DeeperAndCleanedNames) {
  auto m = NewMap("st_map_names/m/");
  m->Set({{"k", 1}, {"x/y", 2}});
  EXPECT_EQ(*Value("st_map_names/m/k"), StatsValue(int64_t{1}));
  EXPECT_EQ(*Value("st_map_names/m/x/y"), StatsValue(int64_t{2}));
  // A key with "/" is not a direct child: its node stays and reads absent.
  m->Delete({"x/y"});
  // The lookup succeeds because the node still holds its object; the value is absent because the
  // entry behind it is gone.
  base::Result<StatsValue> v = Value("st_map_names/m/x/y");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->IsAbsent());
  EXPECT_EQ(Delete("st_map_names"), base::Error());
}

TEST_F(MapTest, Incr) {
  auto m = NewMap("st_map_incr");
  EXPECT_EQ(m->Incr("new", -4), StatsValue(int64_t{-4}));
  EXPECT_EQ(*Value("st_map_incr/new"), StatsValue(int64_t{-4}));
  m->Set({{"u", uint64_t{3}},
          {"f", 1.5},
          {"s", "text"},
          {"b", false},
          {"i", std::numeric_limits<int64_t>::max()}});
  // 3 - 5 is -2, which wraps to 2^64 - 2, one below the maximum; adding 7 then wraps back to 5.
  EXPECT_EQ(m->Incr("u", -5), StatsValue(std::numeric_limits<uint64_t>::max() - 1));
  EXPECT_EQ(m->Incr("u", 7), StatsValue(uint64_t{5}));
  EXPECT_EQ(m->Incr("f", 2), StatsValue(3.5));
  EXPECT_EQ(m->Incr("i", 1), StatsValue(std::numeric_limits<int64_t>::min()));
  EXPECT_TRUE(m->Incr("s", 1).IsAbsent());
  EXPECT_TRUE(m->Incr("b", 1).IsAbsent());
  EXPECT_EQ(*Value("st_map_incr/s"), StatsValue("text"));
  EXPECT_EQ(Delete("st_map_incr"), base::Error());
}

// GoogleTest runs suites whose names end in DeathTest before the others. The dying Set runs in a
// child process, so this process goes on to delete the map.
TEST(MapDeathTest, UnsupportedValues) {
  // Re-run the test in a fresh process rather than fork this threaded one.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = NewMap("st_map_death");
  EXPECT_DEATH(m->Set({{"list", std::vector<int>{1, 2}}}),
               "attempt to use an unsupported type as value");
  EXPECT_DEATH(m->Set({{"none", base::Any()}}), "attempt to use an unsupported type as value");
  EXPECT_EQ(Delete("st_map_death"), base::Error());
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace x::ref::lib::stats
