// Two store instances (tidestored processes, root:i1 and root:i2) in a
// network namespace of the test's own, with no mount table at all: each
// runs discovery as it runs outside tests (mDNS on the namespace's veth
// pair), and each engine's neighbourhood scan sees the other's
// advertisements, which their stderr shows (the engine's neighbourhood
// lines at verbosity 3).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "x/ref/lib/discovery/netns_testutil.h"
#include "x/ref/services/tidestore/server/e2e/credentials_testutil.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "y42/context/context.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/security/access/types.h"
#include "y42/security/blessing_pattern.h"
#include "y42/services/tidestore/database.h"
#include "y42/services/tidestore/types.h"
#include "y42/tidestore/util/util.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace disc = ::x::ref::lib::discovery;
namespace e2e = ::x::ref::services::tidestore::server::e2e;
namespace tsapi = ::y42::services::tidestore;
namespace util = ::y42::tidestore::util;

// The sync name an instance logged at start ("Tidestore ID is <hex>").
std::string syncName(base::testing::Child& p) {
  const std::string mark = "Tidestore ID is ";
  if (!p.WaitForStderr(mark)) return "";
  std::string err = p.Stderr();
  size_t at = err.find(mark) + mark.size();
  size_t end = err.find_first_not_of("0123456789abcdef", at);
  return err.substr(at, end - at);
}

TEST(NeighbourhoodProcessTest, InstancesSeeEachOtherWithoutAMountTable) {
  if (!base::testing::RunInNamespaces(disc::testing::VethPairInside())) return;
  e2e::StartModules();
  e2e::tempDir dir;
  e2e::testCredentials creds(dir.path);
  auto start = [&](int i) {
    const std::string me = e2e::testCredentials::InstanceName(i);
    const std::string perms = R"({"Admin":{"In":[")" + me + R"("]},"Read":{"In":[")" + me +
                              R"("]},"Write":{"In":[")" + me + R"("]},"Resolve":{"In":[")" + me +
                              R"("]}})";
    return std::make_unique<base::testing::Child>(
        TS_PROGRAM_TIDESTORED,
        std::vector<std::string>{"--root-dir=" + dir.path + "/ts" + std::to_string(i),
                                 "--y42.credentials=" + creds.InstanceDir(i).value(),
                                 "--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0",
                                 "--y42.permissions.literal=" + perms,
                                 "--vmodule=ysync=1,neighbourhood=3"});
  };
  std::unique_ptr<base::testing::Child> a = start(1), b = start(2);
  const std::string endpoint = e2e::ReadEndpoint(*a);
  ASSERT_FALSE(endpoint.empty()) << a->Stderr();
  ASSERT_FALSE(e2e::ReadEndpoint(*b).empty()) << b->Stderr();
  const std::string nameA = syncName(*a);
  ASSERT_FALSE(nameA.empty()) << a->Stderr();

  // A syncgroup of A's, with no mount table: A advertises itself and the
  // syncgroup it administers.
  auto [root, shutdown] = y42::context::RootContext();
  auto [ctx, closeClient] = e2e::WithCallStack(root, creds.App(1).value());
  const std::string app = "root:i1:app";
  const tsapi::Id db{app, "db"}, coll{app, "c"}, sg{app, "nearbysg"};
  tsapi::DatabaseClientStub dbc(y42::GetClient(ctx),
                                y42::naming::Join(endpoint, util::EncodeId(db)));
  ASSERT_FALSE(dbc.Create(ctx, std::nullopt, e2e::AllTo("root:i1")));
  tsapi::CollectionClientStub cc(
      y42::GetClient(ctx), y42::naming::Join(endpoint, util::EncodeId(db), util::EncodeId(coll)));
  ASSERT_FALSE(cc.Create(ctx, "", e2e::AllTo("root:i1")));
  tsapi::SyncgroupSpec spec;
  spec.Perms = e2e::AllTo("root:i1");
  spec.Perms.Add(y42::security::BlessingPattern("root:i2"), {"Read"});
  spec.Collections = {coll};
  base::Error err = dbc.CreateSyncgroup(ctx, sg, spec, {});
  ASSERT_FALSE(err) << err.ToString();

  // B's engine saw both: the instance under its sync name, and the
  // syncgroup's admin.
  EXPECT_TRUE(b->WaitForStderr("p:" + nameA)) << b->Stderr();
  EXPECT_TRUE(b->WaitForStderr("nearbysg")) << b->Stderr();

  closeClient();
  EXPECT_EQ(a->Stop(), 0);
  EXPECT_EQ(b->Stop(), 0);
  shutdown();
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
