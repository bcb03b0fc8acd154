// The application cycle: stops delivered or ending the process through the
// exit hook, progress offered and dropped, shutdown, and the remote object
// driven through its server stub's streaming call.
#include "x/ref/runtime/internal/lib/appcycle/appcycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/go.h"
#include "x/lib/ylog/capture_testutil.h"
#include "x/lib/ylog/ylog.h"
#include "y42/context/context.h"
#include "y42/exit.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/rpc/stream.h"

namespace x::ref::runtime::internal::lib::appcycle {
namespace {

namespace context = y42::context;
namespace svc = y42::services::appcycle;
namespace ylog = x::lib::ylog;
using ::testing::ElementsAre;

// The items a channel holds now, without waiting.
template <typename T>
std::vector<T> drain(const base::Chan<T>& ch) {
  std::vector<T> out;
  while (std::optional<T> v = ch.TryRecv()) out.push_back(*v);
  return out;
}

// Ends the process with a line that shows the exit went through the hook.
void hookThatReports() {
  y42::SetExitHook([](int code) {
    std::fprintf(stderr, "exit hook: %d\n", code);
    std::fflush(stderr);
    std::_Exit(code);
  });
}

// A remote Stop call over a fake stream call; the items sent are recorded.
struct remoteStop {
  y42::rpc::testing::FakeStreamServerCall fake;
  y42::rpc::ServerCallStub<svc::Task, void> stub;
  remoteStop() { stub.Init(fake); }
  std::vector<svc::Task> sent() const {
    std::vector<svc::Task> out;
    for (const base::Any& a : fake.sent) out.push_back(*a.Get<svc::Task>());
    return out;
  }
};

// A logger of the tests' own that writes to standard error.
std::shared_ptr<ylog::Logger> testLogger() {
  static std::shared_ptr<ylog::Logger> l = [] {
    auto l = ylog::Logger::New("appcycle-test", &ylog::ProcessFlags());
    (void)l->Configure(ylog::LogToStderr{true});
    return l;
  }();
  return l;
}

class AppCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = context::RootContext();
    ctx_ = context::WithLogger(ctx_, testLogger());
  }
  void TearDown() override { cancel_(); }
  context::Ptr ctx_;
  context::CancelFunc cancel_;
};

TEST_F(AppCycleTest, StopReachesWaitersWithRoom) {
  x::lib::ylog::testing::StderrCapture log(*testLogger());
  auto ac = New();
  base::Chan<std::string> full(1), open(1);
  ASSERT_TRUE(full.TrySend("earlier"));
  ac->WaitForStop(ctx_, full);
  ac->WaitForStop(ctx_, open);
  ac->Stop(ctx_);
  EXPECT_THAT(drain(open), ElementsAre("localstop"));
  EXPECT_THAT(drain(full), ElementsAre("earlier"));
  std::string text = log.Text();
  size_t begin = text.find("stop(localstop)\n"), end = text.find("stop(localstop) done\n");
  EXPECT_NE(begin, std::string::npos) << text;
  EXPECT_NE(end, std::string::npos) << text;
  EXPECT_LT(begin, end);
}

// The cycle's process has threads (timers, loggers): the dying child is a
// fresh run of the test program rather than a fork of this one.
class AppCycleDeathTest : public AppCycleTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AppCycleTest::SetUp();
  }
};

TEST_F(AppCycleDeathTest, UnhandledStopEndsTheProcessThroughTheHook) {
  EXPECT_EXIT(
      {
        hookThatReports();
        New()->Stop(ctx_);
      },
      ::testing::ExitedWithCode(UnhandledStopExitCode),
      "stop\\(localstop\\)\n(.|\n)*Unhandled stop. Exiting.\n(.|\n)*exit hook: 1");
}

TEST_F(AppCycleDeathTest, UnhandledRemoteStopEndsTheProcessThroughTheHook) {
  EXPECT_EXIT(
      {
        hookThatReports();
        auto ac = New();
        remoteStop call;
        (void)svc::AppCycleServer(std::make_shared<invoker>(ac.get()))->Stop(ctx_, &call.stub);
      },
      ::testing::ExitedWithCode(UnhandledStopExitCode), "exit hook: 1");
}

TEST_F(AppCycleDeathTest, ForceStopEndsTheProcessThroughTheHook) {
  EXPECT_EXIT(
      {
        hookThatReports();
        auto ac = New();
        ac->WaitForStop(ctx_, base::Chan<std::string>(1));  // a waiter does not matter
        ac->ForceStop(ctx_);
      },
      ::testing::ExitedWithCode(ForceStopExitCode), "exit hook: 1");
}

TEST_F(AppCycleTest, ProgressIsOfferedWithBothTotals) {
  auto ac = New();
  base::Chan<y42::Task> tracker(10);
  ac->TrackTask(tracker);
  // Deltas of zero or less change nothing and offer nothing.
  ac->AdvanceProgress(0);
  ac->AdvanceGoal(-3);
  EXPECT_TRUE(drain(tracker).empty());
  ac->AdvanceGoal(5);
  ac->AdvanceProgress(2);
  EXPECT_THAT(drain(tracker), ElementsAre(y42::Task{0, 5}, y42::Task{2, 5}));
  EXPECT_EQ(ac->task(), (y42::Task{2, 5}));
}

TEST_F(AppCycleTest, AFullTrackerMissesUpdatesButLaterOnesCarryThem) {
  auto ac = New();
  base::Chan<y42::Task> slow(1), fast(10);
  ac->TrackTask(slow);
  ac->TrackTask(fast);
  ac->AdvanceGoal(3);      // slow takes it, and is then full
  ac->AdvanceProgress(1);  // dropped for slow only
  EXPECT_THAT(drain(slow), ElementsAre(y42::Task{0, 3}));
  ac->AdvanceProgress(1);
  EXPECT_THAT(drain(slow), ElementsAre(y42::Task{2, 3}));
  EXPECT_THAT(drain(fast), ElementsAre(y42::Task{0, 3}, y42::Task{1, 3}, y42::Task{2, 3}));
}

TEST_F(AppCycleTest, ShutdownClosesTrackersNowAndLater) {
  auto ac = New();
  base::Chan<y42::Task> before(2);
  ac->TrackTask(before);
  ac->AdvanceGoal(1);
  ac->Shutdown();
  ac->Shutdown();  // changes nothing
  // The item offered before the close is still read, then the end.
  EXPECT_EQ(before.Recv(), (y42::Task{0, 1}));
  EXPECT_EQ(before.Recv(), std::nullopt);
  base::Chan<y42::Task> after(2);
  ac->TrackTask(after);
  EXPECT_TRUE(after.Closed());
  // Totals still move; waiters are still accepted and served.
  ac->AdvanceGoal(2);
  EXPECT_EQ(ac->task(), (y42::Task{0, 3}));
  base::Chan<std::string> w(1);
  ac->WaitForStop(ctx_, w);
  ac->Stop(ctx_);
  EXPECT_THAT(drain(w), ElementsAre("localstop"));
}

TEST_F(AppCycleTest, RemoteStopStreamsProgressUntilShutdown) {
  auto ac = New();
  base::Chan<std::string> w(1);
  ac->WaitForStop(ctx_, w);
  remoteStop call;
  auto stub = svc::AppCycleServer(std::make_shared<invoker>(ac.get()));
  base::Error err = base::NewError("not returned");
  base::Task t = base::Go("remote-stop", [&] { err = stub->Stop(ctx_, &call.stub); });
  // The waiter hears the stop after the call's tracker is registered.
  EXPECT_EQ(w.Recv(), "remotestop");
  ac->AdvanceGoal(4);
  ac->AdvanceProgress(1);
  ac->Shutdown();
  t.Join();
  EXPECT_FALSE(err);
  std::vector<svc::Task> got = call.sent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Goal, 4);
  EXPECT_EQ(got[1].Progress, 1);
  EXPECT_EQ(got[1].Goal, 4);
}

TEST_F(AppCycleTest, RemoteStopAfterShutdownDeliversAndEndsAtOnce) {
  auto ac = New();
  ac->Shutdown();
  base::Chan<std::string> w(1);
  ac->WaitForStop(ctx_, w);
  remoteStop call;
  call.fake.send_err = base::NewError("caller gone");  // a failed send is ignored
  auto stub = svc::AppCycleServer(std::make_shared<invoker>(ac.get()));
  EXPECT_FALSE(stub->Stop(ctx_, &call.stub));
  EXPECT_THAT(drain(w), ElementsAre("remotestop"));
  EXPECT_TRUE(call.sent().empty());
}

TEST_F(AppCycleTest, RemoteIsServableAndDescribed) {
  auto ac = New();
  y42::rpc::Object obj = ac->Remote();
  EXPECT_FALSE(obj.Empty());
  std::vector<y42::rpc::InterfaceDesc> d = svc::AppCycleServer(nullptr)->Describe__();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Name, "AppCycle");
  EXPECT_EQ(d[0].PkgPath, "yx/y42/services/appcycle");
  ASSERT_EQ(d[0].Methods.size(), 2u);
  EXPECT_EQ(d[0].Methods[0].Name, "Stop");
  EXPECT_TRUE(d[0].Methods[0].Tags.empty());
}

}  // namespace
}  // namespace x::ref::runtime::internal::lib::appcycle
