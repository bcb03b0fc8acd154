/*
 * Checks the permissions group alone: values before and after parsing, a rejected value, and a
 * record that belongs to no group.
 */
#include "x/ref/lib/flags/permissions_flags.h"

#include <gtest/gtest.h>

#include "y42/yerror/yerror.h"

namespace x::ref::lib::flags {
namespace {

TEST(PermissionsFlagsTest, FilesAndLiteral) {
  base::FlagSet fs("test");
  auto perms = CreateAndRegisterPermissionsFlags(fs);
  EXPECT_EQ(perms->PermissionsFile("runtime"), "");
  EXPECT_EQ(perms->PermissionsLiteral(), "");
  // The name "x" is given twice and keeps its last file, "/y", and an empty name is accepted as a
  // key of its own.
  ASSERT_FALSE(fs.Parse({"--y42.permissions.file=runtime:/a:b", "--y42.permissions.file=x:/x",
                         "--y42.permissions.file=x:/y", "--y42.permissions.file=:/empty",
                         "--y42.permissions.literal={}"}));
  EXPECT_EQ(perms->PermissionsFile("runtime"), "/a:b");
  EXPECT_EQ(perms->PermissionsFile("x"), "/y");
  EXPECT_EQ(perms->PermissionsFile(""), "/empty");
  EXPECT_EQ(perms->PermissionsLiteral(), "{}");
  // Entries come out sorted by name, not in the order given, so the empty name is first.
  EXPECT_EQ(fs.Lookup("y42.permissions.file")->value->String(), "map[:/empty runtime:/a:b x:/y]");

  base::Error err = fs.Set("y42.permissions.file", "nocolon");
  EXPECT_EQ(y42::yerror::IDOf(err), errNotNameColonFile.ID);
  EXPECT_NE(err.ToString().find("nocolon is not in 'name:file' format"), std::string::npos)
      << err.ToString();

  // Built without registration, so it holds no flag values and its getters must cope with that.
  PermissionsFlags none;
  EXPECT_EQ(none.PermissionsFile("runtime"), "");
  EXPECT_EQ(none.PermissionsLiteral(), "");
}

}  // namespace
}  // namespace x::ref::lib::flags
