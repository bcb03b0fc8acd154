// The one implementation of y42::AppCycle, and its remote object.
//
//   auto cycle = appcycle::New();
//   server->Serve(cycle->Remote());     // for the parent process
//   ...
//   cycle->Shutdown();                  // the runtime's shutdown: closes trackers
//
// Lock: one reader-writer mutex per cycle. The stop step holds it shared,
// so concurrent stops deliver at the same time; every other operation holds
// it exclusively. Offers to queues and closes happen under it and never
// wait. The remote Stop waits on its own tracker outside the lock.
#ifndef X_REF_RUNTIME_INTERNAL_LIB_APPCYCLE_APPCYCLE_H_
#define X_REF_RUNTIME_INTERNAL_LIB_APPCYCLE_APPCYCLE_H_

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/appcycle.h"
#include "y42/services/appcycle/appcycle.h"

namespace x::ref::runtime::internal::lib::appcycle {

// Exit statuses of a forced stop and of a stop that no waiter receives.
inline constexpr int ForceStopExitCode = 1;
inline constexpr int UnhandledStopExitCode = 1;

class AppCycle;

// The remote object: the server side of y42/services/appcycle.AppCycle.
class invoker final : public y42::services::appcycle::AppCycleServerMethods {
 public:
  explicit invoker(AppCycle* ac) : ac_(ac) {}
  // Streams the progress of the shutdown until the cycle shuts down.
  base::Error Stop(const y42::context::Ptr& ctx,
                   y42::services::appcycle::AppCycleStopServerCall& call) override;
  // Never replies: the process ends.
  base::Error ForceStop(const y42::context::Ptr& ctx, const y42::rpc::ServerCall& call) override;

 private:
  AppCycle* const ac_;  // owns this invoker
};

class AppCycle final : public y42::AppCycle {
 public:
  AppCycle();

  void AdvanceGoal(int32_t delta) override EXCLUDES(mu_);
  void AdvanceProgress(int32_t delta) override EXCLUDES(mu_);
  [[noreturn]] void ForceStop(const y42::context::Ptr& ctx) override;
  y42::rpc::Object Remote() override;
  void Stop(const y42::context::Ptr& ctx) override EXCLUDES(mu_);
  void TrackTask(base::Chan<y42::Task> tracker) override EXCLUDES(mu_);
  void WaitForStop(const y42::context::Ptr& ctx, base::Chan<std::string> waiter) override
      EXCLUDES(mu_);

  // Closes every tracker; later trackers are closed as they come. Waiters
  // stay. A second call does nothing.
  void Shutdown() EXCLUDES(mu_);

  // The current totals.
  y42::Task task() const EXCLUDES(mu_);

 private:
  friend class invoker;

  void stop(const y42::context::Ptr& ctx, const std::string& msg) EXCLUDES(mu_);
  void advance(int32_t delta, int32_t y42::Task::*field) EXCLUDES(mu_);

  mutable base::SharedMutex mu_;
  std::vector<base::Chan<std::string>> waiters_ GUARDED_BY(mu_);
  std::vector<base::Chan<y42::Task>> taskTrackers_ GUARDED_BY(mu_);
  y42::Task task_ GUARDED_BY(mu_);
  bool shutDown_ GUARDED_BY(mu_) = false;
  // Made with the cycle; constant after construction.
  std::shared_ptr<invoker> disp_;
};

std::shared_ptr<AppCycle> New();

}  // namespace x::ref::runtime::internal::lib::appcycle

#endif  // X_REF_RUNTIME_INTERNAL_LIB_APPCYCLE_APPCYCLE_H_
