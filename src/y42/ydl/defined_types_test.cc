// The list of defined types, which the runtime's start-up test checks
// against the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "y42/ydl/native.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"

namespace y42::ydl {
namespace {

// Defined here only, and registered by no module.
YDL_ENUM(ListedShade, "yx/y42/ydl/defined_test.ListedShade", Light, Dark);
struct ListedPart {
  std::string Name;
  ListedShade Shade;
  YDL_RECORD(ListedPart, "yx/y42/ydl/defined_test.ListedPart", Name, Shade)
};

YDL_DEFINE_ENUM(ListedShade);
YDL_DEFINE_RECORD(ListedPart);

bool Listed(const ReflectType* rt) {
  std::vector<const ReflectType*> types = DefinedTypes();
  return std::find(types.begin(), types.end(), rt) != types.end();
}

TEST(DefinedTypesTest, ListsEveryDefinitionUntilRegistered) {
  NativeInit();
  const ReflectType* part = ReflectTypeOf<ListedPart>();
  const ReflectType* shade = ReflectTypeOf<ListedShade>();
  // Entered while the program started, before any use.
  EXPECT_TRUE(Listed(part));
  EXPECT_TRUE(Listed(shade));
  // Listing registers nothing.
  EXPECT_EQ(ReflectInfoFromType(part), nullptr);
  EXPECT_EQ(ReflectInfoFromName("yx/y42/ydl/defined_test.ListedPart"), nullptr);

  Register<ListedPart>();  // and the enum it holds
  for (const ReflectType* rt : {part, shade}) {
    const ReflectInfo* info = ReflectInfoFromType(rt);
    ASSERT_NE(info, nullptr) << rt->String();
    EXPECT_EQ(info->Type, rt);
    EXPECT_EQ(ReflectInfoFromName(rt->schema_name), info);
  }
}

}  // namespace
}  // namespace y42::ydl
