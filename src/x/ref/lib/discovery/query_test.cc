/*
 * Compiles conditions with NewMatcher and compares what comes back with tables of expected
 * results. Accepted conditions are checked for the targets they pin and for their verdict on three
 * fixed advertisements; refused ones for the kind of error. The tests share a fixture whose
 * context is passed to each NewMatcher call.
 */
#include "x/ref/lib/discovery/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/lib/discovery/types.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::discovery {
namespace {

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    auto [ctx, cancel] = ::y42::context::RootContext();
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // The matchers are locals of the test bodies, so they are gone before the context they were made
  // with is cancelled.
  void TearDown() override { cancel_(); }

  ::y42::context::Ptr ctx_;
  ::y42::context::CancelFunc cancel_;
};

// The id also forms the address: 3 gives "/h:3", which the v.Addresses[0] case looks for.
ydisc::Advertisement ad(uint8_t id, std::string iface, ydisc::Attributes attrs = {}) {
  ydisc::Advertisement a;
  a.Id.back() = id;
  a.InterfaceName = std::move(iface);
  a.Addresses = {"/h:" + std::to_string(id)};
  a.Attributes = std::move(attrs);
  a.Attachments = {{"x", "data"}};
  return a;
}

TEST_F(QueryTest, MatchesAndTargets) {
  // The third has no attributes, so the color conditions also meet an advertisement that lacks the
  // key.
  const ydisc::Advertisement ads[] = {ad(1, "yx/a.A", {{"color", "red"}}),
                                      ad(2, "yx/b.B", {{"color", "blue"}, {"size", "9"}}),
                                      ad(3, "zz/c.C")};
  // A target is expected only where equality pins one value. LIKE, <> and OR admit several names,
  // so a target there would narrow a plugin's scan below what the condition accepts.
  struct Case {
    std::string query;
    std::string iface, key;   // the pinned targets
    std::vector<bool> match;  // of a, b, c
  } cases[] = {
      {"", "", "", {true, true, true}},
      {"v.InterfaceName = \"yx/a.A\"", "yx/a.A", "", {true, false, false}},
      {"v.InterfaceName = \"yx/b.B\" AND v.Attributes[\"size\"] = \"9\"",
       "yx/b.B",
       "",
       {false, true, false}},
      {"v.InterfaceName LIKE \"yx/%\"", "", "", {true, true, false}},
      {"v.InterfaceName <> \"yx/a.A\"", "", "", {false, true, true}},
      {"v.InterfaceName = \"yx/a.A\" OR v.InterfaceName = \"zz/c.C\"", "", "", {true, false, true}},
      {"k = \"" + ads[1].Id.String() + "\"", "", ads[1].Id.String(), {false, true, false}},
      {"v.Attributes[\"color\"] = \"red\"", "", "", {true, false, false}},
      {"v.Attributes[\"color\"] IS NOT NIL", "", "", {true, true, false}},
      {"v.Addresses[0] = \"/h:3\"", "", "", {false, false, true}},
      {"v.Id = v.Id", "", "", {true, true, true}},
      // Each match is a one-row select: an offset skips the row.
      {"k <> \"\" LIMIT 1", "", "", {true, true, true}},
      {"k <> \"\" LIMIT 1 OFFSET 1", "", "", {false, false, false}},
      {"v.InterfaceName = \"yx/a.A\" OFFSET 0", "yx/a.A", "", {true, false, false}},
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<Matcher>> m = NewMatcher(ctx_, c.query);
    ASSERT_TRUE(m.ok()) << c.query << ": " << m.error().ToString();
    EXPECT_EQ((*m)->TargetInterfaceName(), c.iface) << c.query;
    EXPECT_EQ((*m)->TargetKey(), c.key) << c.query;
    std::vector<bool> got;
    // Twice over, as a scan's loop reuses its matcher.
    for (int round = 0; round < 2; ++round) {
      // Match reloads one kept row, so anything left from the third advertisement would show when
      // the second round starts again at the first.
      got.clear();
      for (const ydisc::Advertisement& x : ads) {
        base::Result<bool> r = (*m)->Match(x);
        ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().ToString();
        got.push_back(*r);
      }
      EXPECT_EQ(got, c.match) << c.query;
    }
  }
}

TEST_F(QueryTest, RefusedQueries) {
  // The attachment conditions are valid statements, refused after the probe has run; the others
  // already fail in the engine. Pinning the interface name as well does not excuse a condition on
  // attachments.
  struct Case {
    std::string query;
    bool badQuery;  // else the query engine's own error
  } cases[] = {
      {"v.Attachments[\"x\"] = \"data\"", true},
      {"v.InterfaceName = \"a\" AND v.Attachments[\"x\"] = \"data\"", true},
      {"v.InterfaceName ==", false},
      {"v.InterfaceName = \"a\" ORDER", false},
      {"x.InterfaceName = \"a\"", false},
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<Matcher>> m = NewMatcher(ctx_, c.query);
    ASSERT_FALSE(m.ok()) << c.query;
    // Comparing the two booleans also fails a syntax error that is reported as ErrBadQuery.
    EXPECT_EQ(::y42::yerror::IDOf(m.error()) == ErrBadQuery.ID, c.badQuery)
        << c.query << ": " << m.error().ToString();
    if (c.badQuery) {
      // Only the ending is compared, which leaves any prefix of the error text open.
      EXPECT_TRUE(m.error().ToString().ends_with("invalid query: v.Attachments cannot be queried"))
          << m.error().ToString();
    }
  }
}

}  // namespace
}  // namespace x::ref::lib::discovery
