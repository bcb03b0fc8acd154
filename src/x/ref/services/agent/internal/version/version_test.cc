/*
 * Checks version parsing, range intersection and range parsing with tables of inputs, comparing
 * failures by error identifier as well as by text. The tests call the functions with a null
 * context and share no state, so they can run in any order.
 */
#include "x/ref/services/agent/internal/version/version.h"

#include <gtest/gtest.h>

#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::internal::version {
namespace {

namespace yerror = ::y42::yerror;

TEST(VersionTest, Set) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t want;
  };
  // 4294967295 and 4294967296 sit on both sides of the 32-bit limit; the twenty nines would also
  // overflow 64 bits if the parser did not clamp.
  const Case cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"4294967295", true, 4294967295u},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"0x10", false, 0},
      {"4294967296", false, 0},
      {" 1", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    // Starting at 42, a value that no case expects, shows whether a failed Set touched the
    // version.
    T v = 42;
    base::Error err = v.Set(c.text);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.ToString();
    // A failure leaves the old value.
    EXPECT_EQ(uint32_t{v}, c.ok ? c.want : 42u) << c.text;
  }
  EXPECT_EQ(T(4294967295u).String(), "4294967295");
  EXPECT_EQ(Range{}.String(), "[0,0]");
  EXPECT_EQ((Range{2, 15}.String()), "[2,15]");
}

TEST(VersionTest, Common) {
  struct Case {
    Range l, r;
    bool ok;
    uint32_t want;
  };
  // Overlaps are tried in both argument orders. {2, 1} is a reversed range: the smaller maximum is
  // 1, below its own minimum 2, so nothing is common.
  const Case cases[] = {
      {{1, 3}, {2, 5}, true, 3},     {{0, 0}, {0, 0}, true, 0},  {{2, 5}, {1, 3}, true, 3},
      {{1, 1}, Supported, false, 0}, {{2, 1}, {0, 5}, false, 0}, {{4, 9}, {1, 3}, false, 0},
  };
  for (const Case& c : cases) {
    base::Result<T> v = Common(nullptr, c.l, c.r);
    ASSERT_EQ(v.ok(), c.ok) << c.l.String() << " " << c.r.String();
    if (c.ok) {
      EXPECT_EQ(uint32_t{*v}, c.want);
    }
  }
  base::Result<T> none = Common(nullptr, {1, 1}, Supported);
  EXPECT_EQ(yerror::IDOf(none.error()), errNoCompatibleVersion.ID);
  // Without a context the text is the identifier and every parameter, the
  // four ends in decimal last.
  std::string text = none.error().ToString();
  EXPECT_EQ(text.rfind("yx/x/ref/services/agent/internal/version.errNoCompatibleVersion:", 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with(" 1 1 0 0")) << text;
}

TEST(VersionTest, RangeFromString) {
  base::Result<Range> r = RangeFromString(nullptr, "2", "1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Range{2, 1}));
  // A reversed range parses without error but contains nothing, since no version is both at least
  // 2 and at most 1.
  for (T v : {T(0), T(1), T(2), T(3)}) EXPECT_FALSE(r->Contains(v));
  EXPECT_TRUE((Range{1, 3}.Contains(3)));

  // The third element is the text that the error message must quote.
  for (auto [min, max, bad] : {std::tuple{"x", "1", "x"}, std::tuple{"1", "", ""}}) {
    base::Result<Range> e = RangeFromString(nullptr, min, max);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(yerror::IDOf(e.error()), errInvalidVersion.ID);
    EXPECT_NE(e.error().ToString().find(std::string(" ") + bad), std::string::npos)
        << e.error().ToString();
  }
}

}  // namespace
}  // namespace x::ref::services::agent::internal::version
