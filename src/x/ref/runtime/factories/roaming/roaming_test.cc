#include "x/ref/runtime/factories/roaming/roaming.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "x/ref/lib/discovery/discovery_testutil.h"
#include "x/ref/lib/discovery/factory/factory.h"
#include "x/ref/lib/discovery/memory_plugin_testutil.h"
#include "x/ref/lib/discovery/netns_testutil.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/runtime/internal/rt/runtime.h"
#include "y42/appcycle.h"
#include "y42/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"

namespace x::ref::runtime::factories::roaming {
namespace {

// With nothing in the environment and no arguments, Init gives a working
// runtime: an anonymous principal, a client, a namespace client, the default
// ListenSpec, the debug tree and an application cycle.
TEST(RoamingTest, InitWithAnEmptyEnvironment) {
  for (const char* v : {"Y42_EXEC_CONFIG", "Y42_AGENT_PATH", "Y42_CREDENTIALS"}) unsetenv(v);
  UseArgs({});
  internal::InitModules();
  auto [ctx, shutdown] = ::y42::Init();
  ASSERT_NE(ctx, nullptr);

  std::shared_ptr<::y42::security::Principal> p = ::y42::GetPrincipal(ctx);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->BlessingStore()->Default().first.String().starts_with("anonymous-"));
  EXPECT_NE(::y42::GetClient(ctx), nullptr);
  EXPECT_NE(::y42::GetNamespace(ctx), nullptr);
  EXPECT_NE(::y42::GetAppCycle(ctx), nullptr);

  ::y42::rpc::ListenSpec spec = ::y42::GetListenSpec(ctx);
  ASSERT_EQ(spec.Addrs.size(), 1u);
  EXPECT_EQ(spec.Addrs[0].Protocol, "wsh");
  EXPECT_EQ(spec.Addrs[0].Address, ":0");
  EXPECT_EQ(spec.Proxy, "");
  EXPECT_NE(spec.AddressChooser, nullptr);

  // Endpoints that name no protocol go to "wsh".
  EXPECT_NE(::y42::flow::RegisteredProtocol("").Protocol, nullptr);

  // The application cycle's trackers are closed by the profile's shutdown.
  base::Chan<::y42::Task> tracker(1);
  ::y42::GetAppCycle(ctx)->TrackTask(tracker);
  shutdown();
  EXPECT_FALSE(tracker.Recv().has_value());
}

// The runtime's discovery: sessions over the plugin table (here an
// in-memory plugin, so that nothing reaches the host's interfaces), built
// once under the runtime's background context: the first caller's end
// leaves the directory serving later sessions.
TEST(RoamingTest, NewDiscoveryGivesSessionsOverThePluginTable) {
  namespace disc = ::x::ref::lib::discovery;
  auto bus = std::make_shared<disc::testing::Bus>();
  std::vector<std::shared_ptr<disc::testing::MemoryPlugin>> built;
  disc::factory::pluginTable previous = disc::factory::SetPluginFactoriesForTest(
      {{"memory", [&](const ::y42::context::Ptr&, const std::string&) {
          built.push_back(std::make_shared<disc::testing::MemoryPlugin>(bus));
          return base::Result<std::shared_ptr<disc::Plugin>>(built.back());
        }}});
  UseArgs({"--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0"});
  internal::InitModules();
  auto [ctx, shutdown] = ::y42::Init();

  auto [first, cancelFirst] = ::y42::context::WithCancel(ctx);
  ASSERT_TRUE(::y42::NewDiscovery(first).ok());
  cancelFirst();
  auto advertiser = ::y42::NewDiscovery(ctx);
  auto scanner = ::y42::NewDiscovery(ctx);
  ASSERT_TRUE(advertiser.ok()) << advertiser.error().ToString();
  ASSERT_TRUE(scanner.ok());
  ASSERT_EQ(built.size(), 1u);
  built[0]->SetDeliver(disc::testing::MemoryPlugin::Deliver::Partial);

  ::y42::discovery::Advertisement ad;
  ad.InterfaceName = "if/runtime";
  ad.Addresses = {"/127.0.0.1:1"};
  ad.Attachments["big"] = std::string(4000, 'b');
  base::Result<base::SignalPtr> done = (*advertiser)->Advertise(ctx, &ad, {});
  ASSERT_TRUE(done.ok()) << done.error().ToString();
  base::Result<base::Chan<::y42::discovery::UpdatePtr>> updates = (*scanner)->Scan(ctx, "");
  ASSERT_TRUE(updates.ok());
  std::optional<::y42::discovery::UpdatePtr> u = disc::testing::RecvWithin(*updates);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)->Id(), ad.Id);
  std::optional<::y42::discovery::DataOrError> big =
      disc::testing::RecvWithin((*u)->Attachment(ctx, "big"));
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(big->Error) << big->Error.ToString();
  EXPECT_EQ(big->Data.size(), 4000u);

  shutdown();
  EXPECT_TRUE((*done)->Closed());
  EXPECT_TRUE(built[0]->closed());
  UseArgs({});
  disc::factory::SetPluginFactoriesForTest(previous);
}

// The profile's discovery over the default plugin table ("ble" over its
// built-in driver, "mdns" as outside tests), in a network namespace of the
// test's own: sessions advertise and scan, the responder holds the mDNS
// port while they run, the shutdown leaves no plugin socket, and once let
// go of, the runtime's objects go (its discovery's plugins hold the
// runtime's context, which holds the discovery in turn).
TEST(RoamingTest, NewDiscoveryOverTheDefaultPluginsInANamespace) {
  namespace disc = ::x::ref::lib::discovery;
  if (!base::testing::RunInNamespaces(disc::testing::VethPairInside())) return;
  UseArgs({"--y42.tcp.protocol=tcp", "--y42.tcp.address=127.0.0.1:0"});
  internal::InitModules();
  EXPECT_EQ(disc::factory::Protocols(), (std::vector<std::string>{"ble", "mdns"}));
  auto [ctx, shutdown] = ::y42::Init();
  std::weak_ptr<::y42::AppCycle> cycle = ::y42::GetAppCycle(ctx);
  auto advertiser = ::y42::NewDiscovery(ctx);
  auto scanner = ::y42::NewDiscovery(ctx);
  ASSERT_TRUE(advertiser.ok()) << advertiser.error().ToString();
  ASSERT_TRUE(scanner.ok()) << scanner.error().ToString();
  EXPECT_GT(disc::testing::UDPSocketsOnPort(5353), 0);

  ::y42::discovery::Advertisement ad;
  ad.InterfaceName = "if/netns";
  ad.Addresses = {"/127.0.0.1:1"};
  base::Result<base::SignalPtr> done = (*advertiser)->Advertise(ctx, &ad, {});
  ASSERT_TRUE(done.ok()) << done.error().ToString();
  base::Result<base::Chan<::y42::discovery::UpdatePtr>> updates =
      (*scanner)->Scan(ctx, "v.InterfaceName=\"if/netns\"");
  ASSERT_TRUE(updates.ok()) << updates.error().ToString();
  std::optional<::y42::discovery::UpdatePtr> u = disc::testing::RecvWithin(*updates);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)->Id(), ad.Id);
  EXPECT_EQ((*u)->Addresses(), ad.Addresses);

  shutdown();
  EXPECT_TRUE((*done)->Closed());
  EXPECT_EQ(disc::testing::UDPSocketsOnPort(5353), 0);
  shutdown = nullptr;
  ctx = nullptr;
  *advertiser = nullptr;
  *scanner = nullptr;
  EXPECT_TRUE(cycle.expired()) << "the runtime's objects outlive it";
  UseArgs({});
}

}  // namespace
}  // namespace x::ref::runtime::factories::roaming
