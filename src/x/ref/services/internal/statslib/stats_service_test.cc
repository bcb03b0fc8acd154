#include "x/ref/services/internal/statslib/stats_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/context/context.h"
#include "y42/rpc/invoker.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/ydl/value.h"

namespace x::ref::services::internal::statslib {
namespace {

std::vector<std::string> names(const std::vector<y42::ydl::Value>& tags) {
  std::vector<std::string> out;
  for (const y42::ydl::Value& t : tags) out.push_back(t.RawString());
  return out;
}

// What a caller is told a method needs is what the server asks of it: the
// tags Prepare hands the authorizer, the method's signature and its entry
// in the object's whole signature agree, for both methods. A watch streams
// the values that Value reads, so both need Debug.
TEST(StatsServiceTest, ReportedTagsAreTheEnforcedOnes) {
  Init();
  auto [ctx, cancel] = y42::context::RootContext();
  y42::rpc::Object o = NewStatsService("system", 10 * base::Second);
  ASSERT_NE(o.Invoker, nullptr);
  y42::rpc::testing::NullCall<y42::rpc::ServerCall> call;
  base::Result<std::vector<y42::ydlroot::signature::Interface>> all =
      o.Invoker->Signature(ctx, call);
  ASSERT_TRUE(all.ok()) << all.error().ToString();
  for (const auto& [method, numArgs] : {std::pair<std::string, size_t>{"WatchGlob", 1},
                                        std::pair<std::string, size_t>{"Value", 0}}) {
    SCOPED_TRACE(method);
    std::vector<y42::ydl::NewValue> args;
    std::vector<y42::ydl::Value> enforced;
    ASSERT_FALSE(o.Invoker->Prepare(ctx, method, numArgs, &args, &enforced));
    EXPECT_EQ(names(enforced), std::vector<std::string>{"Debug"});
    auto sig = o.Invoker->MethodSignature(ctx, call, method);
    ASSERT_TRUE(sig.ok()) << sig.error().ToString();
    EXPECT_EQ(names(sig->Tags), names(enforced));
    int listed = 0;
    for (const auto& iface : *all) {
      for (const auto& m : iface.Methods) {
        if (m.Name != method) continue;
        ++listed;
        EXPECT_EQ(names(m.Tags), names(enforced)) << iface.PkgPath << "." << iface.Name;
      }
    }
    EXPECT_GT(listed, 0);
  }
  cancel();
}

}  // namespace
}  // namespace x::ref::services::internal::statslib
