/*
 * Tests how tag lists apply to blessing names, to a caller and to this store itself, and which
 * syncgroup bootstraps are refused. The tests share no state: each builds its own permissions or
 * store. A base::Error is true on failure, so EXPECT_FALSE around authorizeForTag means that
 * access was granted, while isAuthorizedForTag gives a plain yes or no.
 */
#include "x/ref/services/tidestore/ysync/sg_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/store/watchable/watchable.h"
#include "x/ref/services/tidestore/ysync/sync_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {
namespace {

namespace access = ::y42::security::access;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;

TEST(SgAccess, TagChecks) {
  // Alice falls under the org entry for Read, but the blacklist wins over it; her Write entry is
  // separate and stays in force.
  access::Permissions perms = access::Permissions()
                                  .Add("org", {"Read"})
                                  .Blacklist("org:alice", {"Read"})
                                  .Add("org:alice", {"Write"});
  struct Case {
    std::string tag;
    std::vector<std::string> names;
    bool want;
  } cases[] = {
      {"Read", {"org:bob"}, true},
      {"Read", {"org:alice"}, false},  // in the list, but also NotIn
      {"Write", {"org:alice"}, true},
      {"Admin", {"org:alice"}, false},  // no list for the tag
      {"Read", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAuthorizedForTag(perms, c.tag, c.names), c.want) << c.tag;
  }

  // The caller's check under one tag, whatever its method carries; this
  // store's own principal is admitted by every list.
  auto ctx = testutil::Ctx();
  // The call carries Write and the test asks for Read: the tag passed as the argument decides, so
  // the caller is refused.
  ExpectErr(authorizeForTag(ctx, *testutil::SecurityCall(false, "Write"), perms, "Read"),
            yerror::ErrNoAccess.ID, "");
  EXPECT_FALSE(authorizeForTag(ctx, *testutil::SecurityCall(false, "Read"), perms, "Write"));
  EXPECT_FALSE(authorizeForTag(ctx, *testutil::SecurityCall(true, "Read"), perms, "Admin"));
}

TEST(SgAccess, OwnAdminNeedsAnAdminList) {
  auto ctx = testutil::Ctx();
  EXPECT_FALSE(syncgroupAdmin(ctx, access::Permissions().Add("...", {"Read", "Write"})));
  // "..." matches even no name at all.
  EXPECT_TRUE(syncgroupAdmin(ctx, access::Permissions().Add("...", {"Admin"})));
  EXPECT_FALSE(syncgroupAdmin(nullptr, access::Permissions().Add("...", {"Admin"})));
}

TEST(SgAccess, BootstrapRefusals) {
  auto ctx = testutil::Ctx();
  auto inner = store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
  ASSERT_TRUE(inner.ok());
  // An empty list of managed prefixes, so that a request which names a collection still fails. The
  // first case fails on both counts and expects the collections message, so that check has to come
  // first.
  auto unmanaged =
      store::watchable::Wrap(*inner, nullptr, {.ManagedPrefixes = std::vector<std::string>{}});
  ASSERT_TRUE(unmanaged.ok());
  struct Case {
    std::vector<tsapi::Id> collections;
    std::string text;
  } cases[] = {
      {{}, "no collections specified"},
      {{{"root", "c"}}, "store has no managed prefixes"},
  };
  for (const Case& c : cases) {
    auto tx = (*unmanaged)->NewWatchableTransaction();
    ExpectErr(bootstrapSyncgroup(ctx, *tx, GroupId("g"), c.collections), yerror::ErrInternal.ID,
              c.text);
    tx->Abort().IgnoreError();
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
