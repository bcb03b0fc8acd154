/*
 * Checks the tree's operations through the public functions: name handling, replacement, deletion,
 * globbing, time filtering and use from many threads. Statistics are created and changed through
 * their own methods and read back by name or by glob, with All and Keys draining an iterator and
 * ExpectNoExist checking a failed lookup. Deleting a test's top-level name removes all it
 * registered, so its nodes do not remain in the shared tree for later tests.
 */
#include "x/ref/lib/stats/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/glob.h"
#include "x/ref/lib/stats/map.h"
#include "x/ref/lib/stats/types.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::stats {
namespace {

// Every test works below a root of its own: the tree is process-wide.
class StatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
};

// Drains the iterator and then checks Err, because a failed glob yields no records and would
// otherwise pass for an empty result.
std::vector<KeyValue> All(GlobIterator it) {
  std::vector<KeyValue> out;
  while (it.Advance()) out.push_back(it.Value());
  EXPECT_TRUE(it.Err().ok()) << it.Err().ToString();
  return out;
}

std::vector<std::string> Keys(GlobIterator it) {
  std::vector<std::string> out;
  for (const KeyValue& kv : All(std::move(it))) out.push_back(kv.Key);
  return out;
}

// Checks the error's identity, its text and its parameters. The name is the third parameter,
// ParamList[2], and is present even when empty, although the text then omits it. A failed ASSERT
// leaves this helper only; the calling test goes on.
void ExpectNoExist(const base::Error& err, const std::string& name) {
  ASSERT_TRUE(err);
  EXPECT_EQ(y42::yerror::IDOf(err), y42::yerror::ErrNoExist.ID);
  // An empty parameter adds nothing to the message.
  EXPECT_EQ(err.ToString(),
            y42::yerror::ProgramName() + ": Does not exist" + (name.empty() ? "" : ": " + name));
  const auto* e = err.As<y42::yerror::E>();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->ParamList.size(), 3u);
  ASSERT_NE(e->ParamList[2].Get<std::string>(), nullptr);
  EXPECT_EQ(*e->ParamList[2].Get<std::string>(), name);
}

TEST_F(StatsTest, NamesAreNormalised) {
  auto i = NewInteger("st_names/a/b");
  i->Set(7);
  // The four spellings differ only in empty elements, so all must reach the one node registered
  // above.
  for (const char* name : {"st_names/a/b", "st_names//a//b", "/st_names/a/b/", "//st_names/a/b"}) {
    base::Result<StatsValue> v = Value(name);
    ASSERT_TRUE(v.ok()) << name;
    EXPECT_EQ(*v, StatsValue(int64_t{7})) << name;
  }
  // The intermediate node holds no object: reading it fails, with the name
  // exactly as passed, but a glob reports it.
  ExpectNoExist(Value("st_names/a/").error(), "st_names/a/");
  ExpectNoExist(GetStatsObject("st_names/zz").error(), "st_names/zz");
  EXPECT_EQ(All(Glob("st_names", "*", base::Time(), true)),
            (std::vector<KeyValue>{{"a", StatsValue()}}));
  EXPECT_EQ(Delete("st_names"), base::Error());
}

TEST_F(StatsTest, ReplacingKeepsChildren) {
  auto first = NewInteger("st_repl/x");
  // The returned pointer is dropped at the end of the statement; the tree's own reference keeps
  // the child's object alive.
  NewInteger("st_repl/x/child")->Set(1);
  first->Set(3);
  auto second = NewString("st_repl/x");
  second->Set("now a text");
  EXPECT_EQ(*Value("st_repl/x"), StatsValue("now a text"));
  EXPECT_EQ(*Value("st_repl/x/child"), StatsValue(int64_t{1}));
  // The replaced integer keeps working for its holder.
  first->Incr(1);
  EXPECT_EQ(*first->Value().Get<int64_t>(), 4);
  EXPECT_EQ(Delete("st_repl"), base::Error());
}

TEST_F(StatsTest, Delete) {
  auto b = NewInteger("st_del/a/b");
  NewInteger("st_del/a/c");
  NewInteger("st_del/k");

  EXPECT_EQ(Delete("st_del/a/x"), base::Error());  // parent exists, no such child
  EXPECT_EQ(Delete("st_del/a/"), base::Error());   // empty last element: nothing
  EXPECT_TRUE(Value("st_del/a/b").ok());
  // Here the parent st_del/q is missing, which is an error, unlike the missing last element above.
  ExpectNoExist(Delete("st_del/q/x"), "st_del/q/x");
  ExpectNoExist(Delete(""), "");

  // Takes b and c along with their parent, while the sibling k stays.
  EXPECT_EQ(Delete("st_del/a"), base::Error());
  ExpectNoExist(Value("st_del/a/b").error(), "st_del/a/b");
  ExpectNoExist(Value("st_del/a/c").error(), "st_del/a/c");
  EXPECT_TRUE(Value("st_del/k").ok());
  b->Set(9);  // still usable by its owner
  EXPECT_EQ(*b->Value().Get<int64_t>(), 9);
  EXPECT_EQ(Delete("/st_del"), base::Error());
  ExpectNoExist(Value("st_del/k").error(), "st_del/k");
}

TEST_F(StatsTest, GlobPatterns) {
  // Builds both kinds of node: a holds an object and also has a child, while b and b/y exist just
  // because of z. The integer c is never set and reads as 0, not as absent.
  NewInteger("st_glob/a")->Set(1);
  NewInteger("st_glob/a/x")->Set(2);
  NewString("st_glob/b/y/z")->Set("z");
  NewInteger("st_glob/c");

  // "..." reports the root first (under the empty key) and every node below,
  // object-less ones included, sorted.
  EXPECT_EQ(All(Glob("st_glob", "...", base::Time(), true)),
            (std::vector<KeyValue>{{"", StatsValue()},
                                   {"a", StatsValue(int64_t{1})},
                                   {"a/x", StatsValue(int64_t{2})},
                                   {"b", StatsValue()},
                                   {"b/y", StatsValue()},
                                   {"b/y/z", StatsValue("z")},
                                   {"c", StatsValue(int64_t{0})}}));
  struct Case {
    std::string pattern;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"", {""}},
      {"*", {"a", "b", "c"}},
      {"a/...", {"a", "a/x"}},
      {"a/***", {"a", "a/x"}},
      {"*/*", {"a/x", "b/y"}},
      {"b/*/z", {"b/y/z"}},
      {"[ac]", {"a", "c"}},
      {"nothing/...", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keys(Glob("st_glob", c.pattern, base::Time(), false)), c.keys) << c.pattern;
  }
  // Values only when asked for.
  for (const KeyValue& kv : All(Glob("st_glob", "...", base::Time(), false))) {
    EXPECT_TRUE(kv.Value.IsAbsent()) << kv.Key;
  }
  // Keys are relative to the glob's root, which may be deeper.
  EXPECT_EQ(Keys(Glob("/st_glob/b/", "...", base::Time(), false)),
            (std::vector<std::string>{"", "y", "y/z"}));

  // Failures come through Err after a false Advance.
  GlobIterator bad = Glob("st_glob", "/a", base::Time(), true);
  EXPECT_FALSE(bad.Advance());
  EXPECT_EQ(bad.Err(), base::ErrBadPattern());
  GlobIterator missing = Glob("st_glob/nope", "...", base::Time(), true);
  EXPECT_FALSE(missing.Advance());
  ExpectNoExist(missing.Err(), "st_glob/nope");
  EXPECT_EQ(Delete("st_glob"), base::Error());
}

TEST_F(StatsTest, GlobFromTheRoot) {
  NewInteger("st_root/x");
  // Other tests' nodes may be in the tree as well, so the checks below look at order and
  // membership instead of comparing the full list.
  std::vector<std::string> keys = Keys(Glob("", "...", base::Time(), false));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NE(std::find(keys.begin(), keys.end(), "st_root/x"), keys.end());
  EXPECT_EQ(Keys(Glob("/", "", base::Time(), false)), std::vector<std::string>{""});
  EXPECT_EQ(Delete("st_root"), base::Error());
}

TEST_F(StatsTest, GlobUpdatedSince) {
  base::FakeClock clock(base::Date(2024, 3, 1, 12, 0, 0, 0));
  base::Clock* previous = SetClock(&clock);
  auto old_one = NewInteger("st_since/old");
  auto same = NewInteger("st_since/g/same");
  auto later = NewString("st_since/g/later");
  NewInteger("st_since/never");
  // The stamps are 12:00:00 for old, 12:00:01 for same, which equals since, and one nanosecond
  // more for later. The glob therefore drops old and keeps the other two, sorted by key and not by
  // time.
  old_one->Set(1);
  clock.Advance(base::Second);
  const base::Time since = clock.Now();
  same->Set(2);
  clock.Advance(base::Nanosecond);
  later->Set("l");
  // Object-less nodes and never-updated objects are left out; an update at
  // exactly the given time is reported.
  EXPECT_EQ(
      All(Glob("st_since", "...", since, true)),
      (std::vector<KeyValue>{{"g/later", StatsValue("l")}, {"g/same", StatsValue(int64_t{2})}}));
  EXPECT_EQ(old_one->LastUpdate(), since.Add(-base::Second));
  // The fake clock is a local variable, so it must be uninstalled before it goes out of scope.
  SetClock(previous);
  EXPECT_EQ(Delete("st_since"), base::Error());
}

TEST_F(StatsTest, IntegerAndString) {
  auto i = NewInteger("st_scalar/i");
  EXPECT_EQ(i->Value(), StatsValue(int64_t{0}));
  EXPECT_TRUE(i->LastUpdate().IsZero());
  i->Incr(std::numeric_limits<int64_t>::min());
  // The minimum is -2^63, so two of them make -2^64, which wraps to 0. The value is then the same
  // as at the start, and only LastUpdate shows that the integer was changed.
  i->Incr(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(i->Value(), StatsValue(int64_t{0}));
  EXPECT_FALSE(i->LastUpdate().IsZero());
  auto s = NewString("st_scalar/s");
  // A new string statistic reads as empty text, which is a value and not the absent one.
  EXPECT_EQ(s->Value(), StatsValue(""));
  EXPECT_TRUE(s->LastUpdate().IsZero());
  s->Set("x");
  EXPECT_EQ(*Value("st_scalar/s"), StatsValue("x"));
  EXPECT_EQ(Delete("st_scalar"), base::Error());
}

TEST(StatsValue, KindsAndText) {
  struct Case {
    StatsValue v;
    StatsValue::Kind kind;
    std::string text;
  };
  x::ref::services::stats::HistogramValue h{1, 2, 2, 2, {{0, 1}}};
  // Narrow types widen to one kind per family: int8_t becomes kInt64, uint8_t kUint64 and float
  // kFloat64.
  const Case cases[] = {
      {StatsValue(), StatsValue::Kind::kAbsent, "<nil>"},
      {StatsValue(int8_t{-5}), StatsValue::Kind::kInt64, "-5"},
      {StatsValue(uint8_t{7}), StatsValue::Kind::kUint64, "7"},
      {StatsValue(1.5f), StatsValue::Kind::kFloat64, "1.5"},
      {StatsValue(true), StatsValue::Kind::kBool, "true"},
      {StatsValue("text"), StatsValue::Kind::kString, "text"},
      {StatsValue(h), StatsValue::Kind::kHistogram, h.String()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.text;
    EXPECT_EQ(c.v.ToString(), c.text);
    EXPECT_EQ(base::Sprint(c.v), c.text);
  }
  // Each verb acts on the value held inside, so %T prints float64 and not the name of the wrapper.
  EXPECT_EQ(base::Sprintf("%d|%q|%T", StatsValue(int64_t{3}), StatsValue("a"), StatsValue(2.5)),
            "3|\"a\"|float64");
}

// Every thread writes below its own st_conc/t<n>, which makes the final counts exact, while the
// globs walk all the threads' nodes as these come and go.
TEST_F(StatsTest, ConcurrentUseIsSafe) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      const std::string base_name = "st_conc/t" + std::to_string(t);
      auto m = NewMap(base_name + "/map");
      for (int i = 0; i < 200; i++) {
        // The seven names come round again, so from i = 7 on this normally replaces the object of
        // an existing node, while n keeps the new one usable even if the node is deleted.
        auto n = NewInteger(base_name + "/i" + std::to_string(i % 7));
        n->Incr(i);
        m->Set({{"k" + std::to_string(i % 5), i}});
        m->Incr("c", 1);
        // Removes k1 alone, which a later Set brings back; the counter c has to survive these
        // deletes.
        if (i % 10 == 0) m->Delete({"k1"});
        (void)Value(base_name + "/map/c");
        if (i % 8 == 0) {
          GlobIterator it = Glob("st_conc", "...", base::Time(), true);
          // The iterator owns a finished snapshot, so this loop runs without the tree lock.
          while (it.Advance()) {
          }
        }
        // At i = 0 the node i3 does not exist yet; its parent does, so the call succeeds without
        // removing anything.
        if (i % 50 == 0) (void)Delete(base_name + "/i3");
      }
    });
  }
  // All the updates must be finished before the counts are read: 200 rounds of Incr by 1 give
  // exactly 200 in each map.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(*Value("st_conc/t" + std::to_string(t) + "/map/c"), StatsValue(int64_t{200}));
  }
  EXPECT_EQ(Delete("st_conc"), base::Error());
}

}  // namespace
}  // namespace x::ref::lib::stats
