// Bounded waits for the RPC tests: a fault that leaves a test waiting fails
// that test, naming what it waited for, instead of hanging the whole binary
// until the test runner kills it.
//
//   std::optional<int> v = testing::recvWithin(ch, "the first item");
//   ASSERT_TRUE(testing::waitWithin(flow->Closed(), "the pinned flow to close"));
#ifndef X_REF_RUNTIME_INTERNAL_RPC_WAIT_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_RPC_WAIT_TESTUTIL_H_

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/go.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/timer.h"

namespace x::ref::runtime::internal::rpc::testing {

// Never reached when the code is right; long enough for a loaded machine
// running the tests under a sanitizer.
inline constexpr base::Duration kWaitLimit = 10 * base::Second;

// Receives from ch within kWaitLimit. On time-out adds a failure naming
// what was awaited and returns nothing (as a closed channel would).
template <typename T>
std::optional<T> recvWithin(const base::Chan<T>& ch, std::string_view what) {
  std::optional<T> out;
  bool late = false;
  base::Select()
      .Recv(ch, [&](std::optional<T> v) { out = std::move(v); })
      .After(kWaitLimit, [&] { late = true; })
      .Run();
  if (late) ADD_FAILURE() << "timed out after " << kWaitLimit.String() << " waiting for " << what;
  return out;
}

// True once s has fired; false, with a failure naming what was awaited,
// when it has not within kWaitLimit.
inline bool waitWithin(const base::SignalPtr& s, std::string_view what) {
  if (s->WaitFor(kWaitLimit)) return true;
  ADD_FAILURE() << "timed out after " << kWaitLimit.String() << " waiting for " << what;
  return false;
}

// Joins t once done has fired. When it has not within kWaitLimit, adds a
// failure naming what was awaited and calls unblock, which must make the
// task return (cancel its context, move its clock), before joining.
template <typename Unblock>
void joinWithin(base::Task& t, const base::SignalPtr& done, std::string_view what,
                Unblock unblock) {
  if (!waitWithin(done, what)) unblock();
  t.Join();
}

// FakeClock::WaitForTimers bounded: when n timers are not pending within
// kWaitLimit, adds a failure naming what was awaited and returns false
// (arming timers of its own to free the waiting thread, then stopping them).
inline bool waitForTimersWithin(base::FakeClock& clock, size_t n, std::string_view what) {
  base::SignalPtr armed = base::NewSignal();
  base::Task waiter = base::Go("wait-timers", [&clock, n, armed] {
    clock.WaitForTimers(n);
    armed->Close();
  });
  if (waitWithin(armed, what)) {
    waiter.Join();
    return true;
  }
  std::vector<base::Timer> fillers;
  for (size_t i = 0; i < n; ++i)
    fillers.push_back(base::AfterFunc(
        base::Hour, [] {}, &clock));
  waiter.Join();
  for (const base::Timer& f : fillers) f.Stop();
  return false;
}

}  // namespace x::ref::runtime::internal::rpc::testing

#endif  // X_REF_RUNTIME_INTERNAL_RPC_WAIT_TESTUTIL_H_
