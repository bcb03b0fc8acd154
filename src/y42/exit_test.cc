#include "y42/exit.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace y42 {
namespace {

// The dying child is a fresh run of the test program, not a fork of a
// process that may have threads.
class ExitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitDeathTest, DefaultEndsWithTheStatus) {
  EXPECT_EXIT(Exit(3), testing::ExitedWithCode(3), "");
}

TEST_F(ExitDeathTest, HookSeesTheStatusFirst) {
  EXPECT_EXIT(
      {
        SetExitHook([](int code) { std::_Exit(code + 40); });
        Exit(2);
      },
      testing::ExitedWithCode(42), "");
}

TEST_F(ExitDeathTest, HookThatReturnsStillEnds) {
  EXPECT_EXIT(
      {
        SetExitHook([](int) {});
        Exit(5);
      },
      testing::ExitedWithCode(5), "");
}

TEST(Exit, SetReturnsThePreviousHook) {
  ExitHook prev = SetExitHook([](int code) { std::_Exit(code); });
  EXPECT_FALSE(prev);
  ExitHook mine = SetExitHook(std::move(prev));
  EXPECT_TRUE(mine);
}

}  // namespace
}  // namespace y42
