#include "x/ref/runtime/factories/roaming/roaming.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace x::ref::runtime::factories::roaming
