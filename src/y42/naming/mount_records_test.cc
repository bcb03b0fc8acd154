/*
 * Checks the object names a mount entry yields, the flag bits computed from namespace options, and
 * the text and identifier of naming errors. Tests that look at registered types or formats call
 * Init themselves, so they do not depend on running order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "y42/context/context.h"
#include "y42/naming/errors.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/namespace_opt.h"
#include "y42/ydl/type.h"
#include "y42/yerror/yerror.h"

namespace y42::naming {
namespace {

TEST(MountRecordsTest, Names) {
  struct {
    MountEntry entry;
    std::vector<std::string> want;
  } cases[] = {
      {MountEntry{}, {}},
      {MountEntry{"", {{"h:1", {}}, {"/h:2", {}}}}, {"/h:1", "/h:2"}},
      {MountEntry{"a/b", {{"h:1", {}}, {"/@6@tcp@h:1@@@m@@@", {}}}},
       {"/h:1/a/b", "/@6@tcp@h:1@@@m@@@/a/b"}},
  };
  // The server "/h:2" still gives a single leading slash, because JoinAddressName strips the
  // address's slashes before adding its own.
  for (const auto& c : cases) EXPECT_EQ(c.entry.Names(), c.want);
}

TEST(MountRecordsTest, FlagsFromOptions) {
  NamespaceOpts opts{std::make_shared<ReplaceMount>(true),
                     std::make_shared<ServesMountTable>(false), std::make_shared<IsLeaf>(true)};
  EXPECT_EQ(uint32_t(MountFlagsOf(opts)), 5u);
  EXPECT_EQ(uint32_t(MountFlagsOf({})), 0u);
  Init();
  EXPECT_EQ(ydl::TypeOf<MountFlag>()->String(), "yx/y42/naming.MountFlag uint32");
}

TEST(MountRecordsTest, ErrorFormatsStartWithBlanks) {
  Init();
  auto [ctx, cancel] = context::RootContext();
  ctx = yerror::WithComponentName(ctx, "ns");
  // The operation is empty in this context, so the blanks on both sides of {2} meet after "ns".
  EXPECT_EQ(ErrNoSuchName.New(ctx, "a/b").ToString(), "ns  Name a/b doesn't exist ");
  EXPECT_EQ(yerror::IDOf(ErrNoMountTable.New(ctx)), "yx/y42/naming.noMounttable");
  cancel();
}

}  // namespace
}  // namespace y42::naming
