/*
 * Drives the root API with a fake factory and runtime that append chosen calls to one shared log.
 * Misuse and start-up failures end the process, so they are checked in child processes whose
 * standard error is matched against the expected message. The normal life cycle runs in the test
 * process itself, where the log shows the order of start, use and shutdown. A last test checks the
 * shape and the length limit of the call-stack text.
 */
#include "y42/root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "y42/exit.h"
#include "y42/runtime.h"

namespace y42 {
namespace {

// A runtime that records the root API's calls into a shared log and can be
// told to fail its Init.
class fakeRuntime final : public Runtime {
 public:
  explicit fakeRuntime(std::vector<std::string>* log) : log_(log) {}

  std::shared_ptr<AppCycle> GetAppCycle(const context::Ptr&) const override {
    log_->push_back("GetAppCycle");
    return nullptr;
  }
  context::Ptr GetBackgroundContext(const context::Ptr& ctx) const override { return ctx; }
  std::shared_ptr<rpc::Client> GetClient(const context::Ptr&) const override { return nullptr; }
  rpc::ListenSpec GetListenSpec(const context::Ptr&) const override { return {}; }
  std::shared_ptr<namespace_::T> GetNamespace(const context::Ptr&) const override {
    return nullptr;
  }
  std::shared_ptr<security::Principal> GetPrincipal(const context::Ptr&) const override {
    return nullptr;
  }
  std::shared_ptr<rpc::Dispatcher> GetReservedNameDispatcher(const context::Ptr&) const override {
    return nullptr;
  }
  base::Error Init(const context::Ptr& ctx) override {
    log_->push_back("Init");
    // The root API reaches this runtime from inside its own Init.
    GetAppCycle(ctx);
    // Goes through currentRuntime, so it works only if the runtime is already published and
    // internalInit no longer holds the record's lock; it adds a second GetAppCycle entry to the
    // log.
    y42::GetAppCycle(ctx);
    return initErr;
  }
  base::Result<std::shared_ptr<discovery::T>> NewDiscovery(const context::Ptr&) override {
    return base::NewError("none");
  }
  base::Result<std::shared_ptr<flow::Manager>> NewFlowManager(const context::Ptr&,
                                                              base::Duration) override {
    return base::NewError("none");
  }
  context::Ptr WithBackgroundContext(const context::Ptr& ctx) override { return ctx; }
  context::Ptr WithListenSpec(const context::Ptr& ctx, const rpc::ListenSpec&) override {
    return ctx;
  }
  ClientResult WithNewClient(const context::Ptr& ctx, const rpc::ClientOpts&) override {
    log_->push_back("WithNewClient");
    return {ctx, nullptr, base::Error()};
  }
  ServerResult WithNewDispatchingServer(const context::Ptr& ctx, const std::string&,
                                        std::shared_ptr<rpc::Dispatcher>,
                                        const rpc::ServerOpts&) override {
    return {ctx, nullptr, base::Error()};
  }
  NamespaceResult WithNewNamespace(const context::Ptr& ctx,
                                   const std::vector<std::string>&) override {
    return {ctx, nullptr, base::Error()};
  }
  ServerResult WithNewServer(const context::Ptr& ctx, const std::string&, const rpc::Object&,
                             std::shared_ptr<security::Authorizer>,
                             const rpc::ServerOpts&) override {
    return {ctx, nullptr, base::Error()};
  }
  base::Result<context::Ptr> WithPrincipal(const context::Ptr& ctx,
                                           std::shared_ptr<security::Principal>) override {
    return ctx;
  }
  context::Ptr WithReservedNameDispatcher(const context::Ptr& ctx,
                                          std::shared_ptr<rpc::Dispatcher>) override {
    return ctx;
  }

  base::Error initErr;

 private:
  std::vector<std::string>* const log_;
};

// Supplies the factory and keeps what it observed. Set the two errors before Init, since they are
// read when the factory runs.
struct fakeFactory {
  std::vector<std::string> log;
  base::Error factoryErr, initErr;
  context::Ptr given;  // the context the factory was called with

  RuntimeFactory Make() {
    // Captures this, so the fakeFactory must outlive the runtime and its shutdown, both of which
    // write to log.
    return [this](const context::Ptr& ctx) -> FactoryResult {
      log.push_back("factory");
      given = ctx;
      if (factoryErr) return {nullptr, nullptr, nullptr, factoryErr};
      auto rt = std::make_shared<fakeRuntime>(&log);
      rt->initErr = initErr;
      return {rt, ctx,
              [this] {
                // The runtime's context is already cancelled at this point.
                log.push_back(context::Err(given) ? "shutdown after cancel" : "shutdown live");
              },
              base::Error()};
    };
  }
};

// Each death test runs in a child process of its own ("threadsafe" style),
// so the start record there begins empty.
class RootDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Clears a factory left registered, as a second registration would stop the process.
    root_internal::resetForTest();
  }
  void TearDown() override { root_internal::resetForTest(); }
};

TEST_F(RootDeathTest, MisuseStopsTheProcessWithItsMessage) {
  fakeFactory f;
  EXPECT_DEATH(Init(), "No RuntimeFactory has been registered nor specified\\.");
  // The accessor stops before it uses the context, so a bare root node will do.
  EXPECT_DEATH(WithNewClient(context::internal::RootNodeForTest(), {}),
               "Calling y42 method before initializing the runtime with Init\\(\\)");
  // Registration happens in the child, so the parent stays without a factory. The pattern wants a
  // file, line and function frame naming this test under both headings, which shows that both call
  // sites were kept.
  EXPECT_DEATH(
      {
        RegisterRuntimeFactory(f.Make());
        RegisterRuntimeFactory(f.Make());
      },
      "A RuntimeFactory has already been registered\\.(.|\n)*Previous registration was "
      "from:\n.*:[0-9]+: .*RootDeathTest(.|\n)*Current registration is from:\n.*:[0-9]+: "
      ".*RootDeathTest");
  // The first Init succeeds and its shutdown is not called, so the second finds the record
  // started.
  EXPECT_DEATH(
      {
        RegisterRuntimeFactory(f.Make());
        Init();
        Init();
      },
      "A runtime has already been initialized\\.\"\nThe previous initialization was "
      "from:\n(.|\n)*This registration is from:\n");
}

TEST_F(RootDeathTest, MisuseEndsTheProcessThroughTheExitHook) {
  // Exit code 7 can come only from the hook, as stop asks for 2; the pattern shows that the
  // message is written before the hook runs.
  EXPECT_EXIT(
      {
        SetExitHook([](int) {
          std::fputs("host hook ran\n", stderr);
          std::_Exit(7);
        });
        WithNewClient(context::internal::RootNodeForTest(), {});
      },
      ::testing::ExitedWithCode(7), "before initializing(.|\n)*host hook ran");
}

TEST_F(RootDeathTest, AccessorWhileTheFactoryRunsStops) {
  EXPECT_DEATH(
      {
        RegisterRuntimeFactory([](const context::Ptr& ctx) -> FactoryResult {
          // The record is started but holds no runtime yet, so currentRuntime stops here and the
          // return below is not reached.
          GetAppCycle(ctx);
          return {};
        });
        Init();
      },
      "Calling y42 method during runtime initialization\\.");
}

TEST_F(RootDeathTest, FailuresOfTheFactoryOrTheRuntimeStop) {
  fakeFactory f;
  f.factoryErr = base::NewError("factory broke");
  EXPECT_DEATH(
      {
        RegisterRuntimeFactory(f.Make());
        Init();
      },
      "factory broke");
  // Here the factory succeeds and the runtime's Init fails, so the error takes the later path,
  // after shutdown has undone the start.
  fakeFactory g;
  g.initErr = base::NewError("init broke");
  EXPECT_DEATH(
      {
        RegisterRuntimeFactory(g.Make());
        Init();
      },
      "init broke");
}

TEST_F(RootDeathTest, ShutdownOrderAndInitAgain) {
  fakeFactory f;
  RegisterRuntimeFactory(f.Make());
  auto [ctx, shutdown] = Init();
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(context::Err(f.given));
  ClientResult c = WithNewClient(ctx, {});
  EXPECT_FALSE(c.err);
  shutdown();
  // The runtime's Init logs GetAppCycle twice, once directly and once through the root API. The
  // last entry shows that the context given to the factory was cancelled before the factory's
  // shutdown ran.
  EXPECT_EQ(f.log, (std::vector<std::string>{"factory", "Init", "GetAppCycle", "GetAppCycle",
                                             "WithNewClient", "shutdown after cancel"}));
  // After shutdown the accessors stop the process again, and Init may run anew.
  EXPECT_DEATH(WithNewClient(ctx, {}), "before initializing the runtime");
  // No new registration is needed, because shutdown keeps the factory.
  auto [ctx2, shutdown2] = Init();
  ASSERT_NE(ctx2, nullptr);
  shutdown2();
}

TEST(RootStackTest, AtMostSixteenFramesEachWithFileLineAndFunction) {
  std::function<std::string(int)> deep = [&](int n) {
    return n == 0 ? root_internal::getStack() : deep(n - 1);
  };
  // Forty nested calls give far more than 16 frames, so the limit must cut the stack.
  std::string s = deep(40);
  std::vector<std::string_view> lines = base::Split(s, '\n');
  ASSERT_FALSE(lines.empty());
  // Each frame ends in a newline, so 16 frames split into 17 pieces, the last one empty.
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  EXPECT_EQ(lines.size(), 16u);
  for (std::string_view l : lines) EXPECT_NE(l.find(": "), std::string::npos) << l;
}

}  // namespace
}  // namespace y42
