// The profiling service over the process's own profiler, its calls made
// through fake stream calls.
#include "x/ref/services/internal/perfscopelib/perfscope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/context/context.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/rpc/stream.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::internal::perfscopelib {
namespace {

namespace context = y42::context;
namespace perfscope = y42::services::perfscope;
namespace yerror = y42::yerror;
using ::testing::HasSubstr;

// A bytes stream call over a fake; the pieces sent, concatenated.
struct bytesCall {
  // The stub is set up over this fake, so whatever the service sends through the stub can be read
  // back from the fake after the call.
  y42::rpc::testing::FakeStreamServerCall fake;
  y42::rpc::ServerCallStub<y42::ydl::Bytes, void> stub;
  bytesCall() { stub.Init(fake); }
  std::string data() const {
    std::string out;
    for (const base::Any& a : fake.sent) out += *a.Get<y42::ydl::Bytes>();
    return out;
  }
};

// Kept out of line, so the symbol test has a function with code of its own whose name it knows.
[[gnu::noinline]] int markerFunctionForSymbol(int x) { return x * 3 + 1; }

class PerfscopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs before every test, so Init has to bear being called again in the same process.
    Init();
    std::tie(ctx_, cancel_) = context::RootContext();
  }
  void TearDown() override { cancel_(); }
  context::Ptr ctx_;
  context::CancelFunc cancel_;
  perfscopeService svc_;
};

TEST_F(PerfscopeTest, CpuProfileSecondsOutOfRangeAreRefused) {
  // 0 and -5 lie below the range, and 3601 is one past 3600, the longest recording the next test
  // asks for.
  for (int32_t s : {0, -5, 3601}) {
    bytesCall call;
    base::Error err = svc_.CpuProfile(ctx_, call.stub, s);
    EXPECT_EQ(yerror::IDOf(err), errInvalidSeconds.ID) << s;
    // The refusal has to come before the first byte, or the caller would hold part of a profile.
    EXPECT_TRUE(call.fake.sent.empty());
  }
}

TEST_F(PerfscopeTest, CpuProfileEndsWhenTheCallerGoesAway) {
  // The longest recording allowed, for a caller already gone: it returns at
  // once, with the profile recorded so far.
  auto [gone, cancel] = context::WithCancel(ctx_);
  // Cancelled before the call, so the test doesn't wait out the 3600 seconds.
  cancel();
  bytesCall call;
  EXPECT_FALSE(svc_.CpuProfile(gone, call.stub, 3600));
  EXPECT_FALSE(call.data().empty());
}

TEST_F(PerfscopeTest, OneCpuProfileAtATime) {
  // Takes the profiler directly, without the service, so that the service's own start finds it
  // busy. The writer drops the bytes and reports success.
  ASSERT_FALSE(ProcessProfiler().StartCPUProfile([](std::string_view) { return base::Error(); }));
  bytesCall call;
  base::Error err = svc_.CpuProfile(ctx_, call.stub, 1);
  // The profiler belongs to the whole process, so it is given back before the checks.
  ProcessProfiler().StopCPUProfile();
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrUnknown.ID);
  EXPECT_THAT(err.ToString(), HasSubstr("cpu profiling already in use"));
  // Free again once stopped.
  auto [gone, cancel] = context::WithCancel(ctx_);
  cancel();
  // The context is already cancelled, so the one second is not waited for; success shows that the
  // refused call left nothing locked.
  EXPECT_FALSE(svc_.CpuProfile(gone, call.stub, 1));
}

TEST_F(PerfscopeTest, NamedProfiles) {
  y42::rpc::testing::FakeStreamServerCall plain;
  auto names = svc_.Profiles(ctx_, plain);
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
  ASSERT_FALSE(names->empty());
  // Each name the service lists has to be one it can also serve, with some output.
  for (const std::string& n : *names) {
    bytesCall call;
    EXPECT_FALSE(svc_.Profile(ctx_, call.stub, n, 1)) << n;
    EXPECT_FALSE(call.data().empty()) << n;
  }
  for (const char* n : {"", "no-such-profile"}) {
    bytesCall call;
    base::Error err = svc_.Profile(ctx_, call.stub, n, 0);
    EXPECT_EQ(yerror::IDOf(err), errNoProfile.ID) << n;
  }
  // A failed send ends the profile with the send's error, identified.
  bytesCall broken;
  // Makes the fake's sends fail with an error that has no ID of its own, hence ErrUnknown below.
  broken.fake.send_err = base::NewError("caller gone");
  base::Error err = svc_.Profile(ctx_, broken.stub, names->front(), 0);
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrUnknown.ID);
  EXPECT_THAT(err.ToString(), HasSubstr("caller gone"));
}

TEST_F(PerfscopeTest, SymbolNamesEachCounterOrLeavesItEmpty) {
  y42::rpc::testing::FakeStreamServerCall plain;
  auto none = svc_.Symbol(ctx_, plain, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  uint64_t pc = reinterpret_cast<uint64_t>(&markerFunctionForSymbol);
  // The function's entry, an address in no function, and one byte into the function. Results keep
  // their positions, so the 0 gives an empty string in the middle and the reply still has three
  // entries.
  auto names = svc_.Symbol(ctx_, plain, {pc, 0, pc + 1});
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), 3u);
  EXPECT_THAT((*names)[0], HasSubstr("markerFunctionForSymbol"));
  EXPECT_EQ((*names)[1], "");
  EXPECT_THAT((*names)[2], HasSubstr("markerFunctionForSymbol"));
}

}  // namespace
}  // namespace x::ref::services::internal::perfscopelib
