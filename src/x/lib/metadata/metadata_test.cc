#include "x/lib/metadata/metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace x::lib::metadata {
namespace {

TEST(MetadataTest, InsertReplacesAndLookupFindsExactKeys) {
  EXPECT_EQ(Lookup("test.Key"), std::nullopt);
  Insert("test.Key", "1");
  Insert("test.Key", "2");
  Insert("test.Empty", "");
  EXPECT_EQ(Lookup("test.Key"), std::optional<std::string>("2"));
  EXPECT_EQ(Lookup("test.key"), std::nullopt);
  // An empty value is a value, not an absent key.
  EXPECT_EQ(Lookup("test.Empty"), std::optional<std::string>(""));
  std::map<std::string, std::string> all = ToMap();
  EXPECT_EQ(all["test.Key"], "2");
  EXPECT_TRUE(all.contains("test.Empty"));
}

}  // namespace
}  // namespace x::lib::metadata
