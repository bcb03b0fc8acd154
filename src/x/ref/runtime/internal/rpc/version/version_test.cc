/*
 * Checks that Init publishes both version bounds, read back by key.
 */
#include "x/ref/runtime/internal/rpc/version/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "x/lib/metadata/metadata.h"

namespace x::ref::runtime::internal::rpc::version {
namespace {

TEST(SupportedVersionTest, RecordedInBuildMetadata) {
  Init();
  // The expected text is spelled out instead of derived from Supported, so a changed range fails
  // here until updated.
  EXPECT_EQ(x::lib::metadata::Lookup("y42.RPCVersionMin"), std::optional<std::string>("10"));
  EXPECT_EQ(x::lib::metadata::Lookup("y42.RPCVersionMax"), std::optional<std::string>("14"));
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc::version
