// What the tests of the namespace client share: a client over fake mount
// tables (namespace_testutil.h) and a fake clock, with "/mt0" as its root.
#ifndef X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TEST_FIXTURE_H_
#define X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TEST_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "base/clock.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/naming/namespace/namespace_testutil.h"
#include "y42/context/context.h"
#include "y42/options/options.h"
#include "y42/runtime.h"

namespace x::ref::runtime::internal::naming::namespace_::testing {

class MountTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    unsetenv("Y42_DISABLE_NS_CACHE");
    fake_ = std::make_shared<FakeMountTables>(&clock_);
    fake_->MarkRoot("/mt0");
    auto [root, cancel] = y42::context::RootContext();
    cancel_ = cancel;
    ctx_ = y42::WithClient(root, fake_);
    auto ns = Namespace::New({"/mt0"}, &clock_);
    ASSERT_TRUE(ns.ok()) << ns.error().ToString();
    ns_ = *ns;
  }
  void TearDown() override { cancel_(); }

  base::FakeClock clock_;
  std::shared_ptr<FakeMountTables> fake_;
  y42::context::CancelFunc cancel_;
  y42::context::Ptr ctx_;
  std::shared_ptr<Namespace> ns_;
};

// The number of ServerAuthorizer options among a call's options.
inline int ServerAuthorizers(const y42::rpc::CallOpts& opts) {
  int n = 0;
  for (const auto& o : opts) n += dynamic_cast<const y42::options::ServerAuthorizer*>(o.get()) != 0;
  return n;
}

}  // namespace x::ref::runtime::internal::naming::namespace_::testing

#endif  // X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_NAMESPACE_TEST_FIXTURE_H_
