/*
 * Checks the selection rules on a fixed list, then checks that the real process environment is
 * read in order.
 */
#include "x/ref/env.h"

#include <gtest/gtest.h>

namespace x::ref {
namespace {

TEST(EnvTest, NamespaceRootsOfTheEnvironment) {
  auto [byName, roots] = EnvNamespaceRootsOf({
      "Y42_NAMESPACE=/first",
      "OTHER=/not",
      "Y42_NAMESPACE_Z=/second",
      "Y42_NAMESPACE_EMPTY=",
      "Y42_NAMESPACE_EQ=/a=b=c",
      "Y42_NAMESPACE_DUP=/first",
      "NO_EQUALS_SIGN",
      "y42_namespace=/case",
  });
  // "/first" appears twice because two variables hold it, and "/a=b=c" shows that only the first
  // "=" splits.
  EXPECT_EQ(roots, (std::vector<std::string>{"/first", "/second", "/a=b=c", "/first"}));
  EXPECT_EQ(byName, (std::map<std::string, std::string>{{"Y42_NAMESPACE", "/first"},
                                                        {"Y42_NAMESPACE_Z", "/second"},
                                                        {"Y42_NAMESPACE_EQ", "/a=b=c"},
                                                        {"Y42_NAMESPACE_DUP", "/first"}}));
}

TEST(EnvTest, ReadsTheProcessEnvironmentInOrder) {
  setenv("Y42_NAMESPACE_ENVTEST_1", "/one", 1);
  setenv("Y42_NAMESPACE_ENVTEST_2", "/two", 1);
  auto [byName, roots] = EnvNamespaceRoots();
  // Removed before the assertions, so a failing one leaves nothing behind for other tests.
  unsetenv("Y42_NAMESPACE_ENVTEST_1");
  unsetenv("Y42_NAMESPACE_ENVTEST_2");
  EXPECT_EQ(byName["Y42_NAMESPACE_ENVTEST_1"], "/one");
  // Searches rather than comparing whole lists, since the environment may hold other matching
  // variables.
  auto one = std::find(roots.begin(), roots.end(), "/one");
  auto two = std::find(roots.begin(), roots.end(), "/two");
  ASSERT_NE(one, roots.end());
  ASSERT_NE(two, roots.end());
  EXPECT_LT(one, two);
}

}  // namespace
}  // namespace x::ref
