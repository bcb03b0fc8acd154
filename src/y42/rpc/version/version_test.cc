/*
 * Checks version selection over a table of range pairs, and the identity, retry action and wording
 * of the error given when nothing is shared. Both tests call Init before they ask for a version.
 */
#include "y42/rpc/version/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace y42::rpc::version {
namespace {

TEST(CommonVersionTest, Ranges) {
  // Zero can serve as the failure mark because no row expects version 0 as a result.
  struct Case {
    RPCVersionRange local, remote;
    RPCVersion want;  // 0: no compatible version
  };
  const std::vector<Case> cases = {
      {{10, 14}, {10, 14}, 14}, {{10, 14}, {12, 20}, 14},
      {{10, 14}, {8, 11}, 11},  {{12, 20}, {10, 14}, 14},
      {{10, 14}, {14, 14}, 14},  // one shared version, at the edge
      {{10, 14}, {15, 16}, 0},  {{10, 14}, {2, 9}, 0},
      {{14, 10}, {10, 14}, 0},  // upside down: holds no version
      {{10, 14}, {14, 10}, 0},
  };
  Init();
  for (const Case& c : cases) {
    // Adds both ranges to a failure's output, since the rows have no names.
    SCOPED_TRACE(testing::Message() << "{" << c.local.Min << "," << c.local.Max << "} {"
                                    << c.remote.Min << "," << c.remote.Max << "}");
    base::Result<RPCVersion> v = CommonVersion(nullptr, c.local, c.remote);
    if (c.want != 0) {
      ASSERT_TRUE(v.ok()) << v.error().ToString();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(yerror::IDOf(v.error()), "yx/y42/rpc/version.NoCompatibleVersion");
      EXPECT_EQ(yerror::ActionOf(v.error()), yerror::NoRetry);
    }
  }
}

TEST(CommonVersionTest, MessageNamesBoundsLocalFirst) {
  Init();
  base::Result<RPCVersion> v = CommonVersion(nullptr, {10, 14}, {15, 16});
  ASSERT_FALSE(v.ok());
  // Compares just the tail, because the message starts with whatever {1:} and {2:} expand to. The
  // bounds differ, so swapped sides would show.
  EXPECT_TRUE(v.error().ToString().ends_with(
      " There were no compatible versions between (10,14) and (15,16)."))
      << v.error().ToString();
}

}  // namespace
}  // namespace y42::rpc::version
