#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

TEST(ErrorTest, EmptyMeansSuccessAndIdentityDecidesEquality) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.ToString(), "<nil>");

  Error a = NewError("boom");
  Error b = NewError("boom");
  EXPECT_TRUE(a);
  EXPECT_EQ(a.ToString(), "boom");
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b) << "same text, different objects";
  EXPECT_EQ(EndOfStream(), EndOfStream());
  EXPECT_EQ(EndOfStream().ToString(), "EOF");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.error().ok());

  Result<int> e = NewError("bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().ToString(), "bad");
  EXPECT_EQ(e.value_or(3), 3);
}

TEST(ResultDeathTest, ValueOfErrorStops) {
  Result<int> e = NewError("bad");
  EXPECT_DEATH((void)*e, "value of an error: bad");
  EXPECT_DEATH({ Result<int> r{Error{}}; (void)r; }, "empty error");
}

}  // namespace
}  // namespace base
