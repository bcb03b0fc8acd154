/*
 * Checks when plugins are built, in which order, and when they are closed. The FactoryTest fixture
 * swaps the process's plugin table for constructors that record their calls in order_ and keep the
 * plugins in built_, so tests can tell a lazy factory from one that has built. The last test uses
 * the default table instead and watches real UDP sockets on a port of its own.
 */
#include "x/ref/lib/discovery/factory/factory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "mdnssd/mdns_testutil.h"
#include "x/ref/lib/discovery/discovery_testutil.h"
#include "x/ref/lib/discovery/memory_plugin_testutil.h"
#include "x/ref/lib/discovery/netns_testutil.h"

namespace x::ref::lib::discovery::factory {
namespace {

namespace context = ::y42::context;
using testing::MemoryPlugin;

// A plugin table whose constructors note what they built, in order.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The constructors write into the fixture through this pointer, so they must not run after the
    // test; TearDown takes them out of the table.
    auto self = this;
    previous_ = SetPluginFactoriesForTest({
        {"a",
         [self](const context::Ptr&, const std::string& host) { return self->build("a", host); }},
        {"b",
         [self](const context::Ptr&, const std::string& host) { return self->build("b", host); }},
        {"broken",
         [self](const context::Ptr&, const std::string&) -> base::Result<std::shared_ptr<Plugin>> {
           base::MutexLock l(&self->mu_);
           self->order_.push_back("broken");
           return base::NewError("no radio");
         }},
    });
  }
  // The table belongs to the whole process, so without this the default-table test would depend on
  // the order of tests.
  void TearDown() override { SetPluginFactoriesForTest(previous_); }

  base::Result<std::shared_ptr<Plugin>> build(const std::string& name, const std::string& host) {
    base::MutexLock l(&mu_);
    EXPECT_FALSE(host.empty());
    order_.push_back(name);
    auto p = std::make_shared<MemoryPlugin>(bus_);
    // A second reference keeps the plugin alive after the factory drops it, so closed() can still
    // be asked.
    built_.push_back(p);
    return std::shared_ptr<Plugin>(p);
  }
  std::vector<std::string> order() {
    base::MutexLock l(&mu_);
    return order_;
  }

  testing::LoopbackEnv env_;
  std::shared_ptr<testing::Bus> bus_ = std::make_shared<testing::Bus>();
  pluginTable previous_;
  base::Mutex mu_;
  std::vector<std::string> order_;
  std::vector<std::shared_ptr<MemoryPlugin>> built_;
};

TEST_F(FactoryTest, BuildsTheProtocolsInOrderAtTheFirstNew) {
  // The order "b", "a" is the reverse of the table's, so the result shows that the caller's order
  // wins.
  auto f = New(env_.ctx(), {"b", "a"});
  ASSERT_TRUE(f.ok()) << f.error().ToString();
  // Making the factory only checks names; no constructor has run yet.
  EXPECT_TRUE(order().empty());
  ASSERT_TRUE((*f)->New(env_.ctx()).ok());
  ASSERT_TRUE((*f)->New(env_.ctx()).ok());
  // Two calls of New leave one entry per protocol, so the second reused the first build.
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a"}));
  (*f)->Shutdown();
  for (const auto& p : built_) EXPECT_TRUE(p->closed());

  // No protocols: the whole table, in its order.
  EXPECT_EQ(Protocols(), (std::vector<std::string>{"a", "b", "broken"}));
}

TEST_F(FactoryTest, UnsupportedProtocolFailsAtOnce) {
  auto f = New(env_.ctx(), {"a", "carrier \"pigeon\""});
  ASSERT_FALSE(f.ok());
  // The quotes inside the name come out escaped, as %q writes them.
  EXPECT_EQ(f.error().ToString(), "discovery protocol \"carrier \\\"pigeon\\\"\" is not supported");
  // "a" is supported, yet it is not built either, since the names are checked before anything else
  // happens.
  EXPECT_TRUE(order().empty());
}

TEST_F(FactoryTest, ShutdownFirstBuildsNothing) {
  auto f = New(env_.ctx(), {"a"}).value();
  f->Shutdown();
  // The second round shows that the error is kept and not just returned once.
  for (int i = 0; i < 2; ++i) {
    auto d = f->New(env_.ctx());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().ToString(), "factory closed");
  }
  EXPECT_TRUE(order().empty());
}

// A failing constructor fails every New; the plugins built before it are
// closed, never used.
TEST_F(FactoryTest, FailedBuildClosesWhatItBuilt) {
  auto f = New(env_.ctx(), {"a", "broken", "b"}).value();
  for (int i = 0; i < 2; ++i) {
    auto d = f->New(env_.ctx());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().ToString(), "no radio");
  }
  // One entry for "a" after two calls means the failed build is not retried, and "b" is missing
  // because the build stops at the first error.
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "broken"}));
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_TRUE(built_[0]->closed());
  f->Shutdown();
}

// The table as start-up fills it, and the test switch that keeps its
// "mdns" row on loopback interfaces and a port of the test's own.
TEST(FactoryTableTest, DefaultRowsAndTheLoopbackSwitch) {
  testing::LoopbackEnv env;
  EXPECT_EQ(Protocols(), (std::vector<std::string>{"ble", "mdns"}));
  const char* was = std::getenv("TS_TEST_MDNS_PORT");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  const std::string saved = was ? was : "";

  setenv("TS_TEST_MDNS_PORT", "nine", 1);
  // The outer New succeeds, since it does not read the variable; the bad port shows only when the
  // inner New builds the plugin.
  auto broken = New(env.ctx(), {"mdns"}).value()->New(env.ctx());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().ToString(), "TS_TEST_MDNS_PORT: no usable port in \"nine\"");

  const int port = ::mdnssd::FreeUDPPort();
  setenv("TS_TEST_MDNS_PORT", std::to_string(port).c_str(), 1);
  std::shared_ptr<Factory> f = New(env.ctx(), {"mdns", "ble"}).value();
  ASSERT_TRUE(f->New(env.ctx()).ok());
  // Sockets on the chosen port prove that the variable reached the mdns plugin; none may remain
  // after Shutdown.
  EXPECT_GT(testing::UDPSocketsOnPort(port), 0);
  f->Shutdown();
  EXPECT_EQ(testing::UDPSocketsOnPort(port), 0);

  // Tells a variable that was unset from one that was empty, which saved alone cannot.
  if (was) {
    setenv("TS_TEST_MDNS_PORT", saved.c_str(), 1);
  } else {
    unsetenv("TS_TEST_MDNS_PORT");
  }
}

}  // namespace
}  // namespace x::ref::lib::discovery::factory
