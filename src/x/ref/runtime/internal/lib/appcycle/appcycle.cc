/*
 * Keeps a process's stop requests and shutdown progress, for local callers and for remote ones
 * through the invoker. Code that wants to handle a stop registers a channel with WaitForStop; a
 * stop request is then sent to every registered channel. Progress and goal are running totals,
 * sent to the trackers whenever one of them grows, until Shutdown closes the trackers. The remote
 * Stop ties these together: it registers a tracker, requests the stop and streams totals until its
 * tracker closes.
 */
#include "x/ref/runtime/internal/lib/appcycle/appcycle.h"

#include <utility>

#include "base/fmt.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/apilog/apilog.h"
#include "y42/context/context.h"
#include "y42/exit.h"
#include "y42/rpc/reflect.h"
#include "y42/security/names.h"

namespace x::ref::runtime::internal::lib::appcycle {

namespace apilog = x::ref::lib::apilog;
namespace context = y42::context;
namespace rpc = y42::rpc;
namespace svc = y42::services::appcycle;

namespace {

// Where info lines go: the context, or the process logger without one. The
// caller logs through it, so that lines name the caller's site.
const y42::logging::InfoLog& logOf(const context::Ptr& ctx) {
  if (ctx != nullptr) return *ctx;
  return *x::lib::ylog::Log();
}

}  // namespace

AppCycle::AppCycle() : disp_(std::make_shared<invoker>(this)) {}

std::shared_ptr<AppCycle> New() {
  svc::Init();
  return std::make_shared<AppCycle>();
}

// The member pointer selects the total to raise. After a goal of 10 and a progress of 3, trackers
// receive 3 and 10 together, not the increments. Zero and negative amounts are ignored, so the
// totals do not go down.
void AppCycle::advance(int32_t delta, int32_t y42::Task::*field) {
  if (delta <= 0) return;
  base::WriterLock l(mu_);
  task_.*field += delta;
  // Sent under the lock so that trackers see the totals in order; a full channel misses the update
  // instead of blocking the caller.
  for (const auto& t : taskTrackers_) t.TrySend(task_);
}

void AppCycle::AdvanceGoal(int32_t delta) {
  auto done = apilog::LogCallf(nullptr, "delta=%v", delta);
  advance(delta, &y42::Task::Goal);
  done(nullptr, "");
}

void AppCycle::AdvanceProgress(int32_t delta) {
  auto done = apilog::LogCallf(nullptr, "delta=%v", delta);
  advance(delta, &y42::Task::Progress);
  done(nullptr, "");
}

// Exits without notifying the waiters.
void AppCycle::ForceStop(const context::Ptr&) {
  auto done = apilog::LogCall(nullptr);
  y42::Exit(ForceStopExitCode);
}

rpc::Object AppCycle::Remote() {
  auto done = apilog::LogCall(nullptr);
  rpc::Object obj = rpc::ObjectOf(svc::AppCycleServer(disp_));
  done(nullptr);
  return obj;
}

void AppCycle::Stop(const context::Ptr& ctx) {
  auto done = apilog::LogCall(nullptr);
  stop(ctx, "localstop");
  done(nullptr);
}

void AppCycle::stop(const context::Ptr& ctx, const std::string& msg) {
  logOf(ctx).Infof("stop(%v)", msg);
  {
    base::ReaderLock l(mu_);
    // With nobody registered to carry out the stop, the process exits here with its own exit code.
    if (waiters_.empty()) {
      logOf(ctx).Infof("Unhandled stop. Exiting.");
      y42::Exit(UnhandledStopExitCode);
    }
    for (const auto& w : waiters_) w.TrySend(msg);
  }
  logOf(ctx).Infof("stop(%v) done", msg);
}

void AppCycle::TrackTask(base::Chan<y42::Task> tracker) {
  auto done = apilog::LogCallf(nullptr, "ch=");
  {
    base::WriterLock l(mu_);
    if (shutDown_) {
      // After Shutdown no more updates will come, so a late tracker is closed at once and its
      // reader does not wait forever.
      tracker.Close();
    } else {
      taskTrackers_.push_back(std::move(tracker));
    }
  }
  done(nullptr, "");
}

void AppCycle::WaitForStop(const context::Ptr&, base::Chan<std::string> waiter) {
  auto done = apilog::LogCallf(nullptr, "ch=");
  {
    base::WriterLock l(mu_);
    waiters_.push_back(std::move(waiter));
  }
  done(nullptr, "");
}

void AppCycle::Shutdown() {
  base::WriterLock l(mu_);
  // A second call finds the trackers already closed and does nothing.
  if (shutDown_) return;
  shutDown_ = true;
  for (const auto& t : taskTrackers_) t.Close();
  taskTrackers_.clear();
}

y42::Task AppCycle::task() const {
  base::ReaderLock l(mu_);
  return task_;
}

base::Error invoker::Stop(const context::Ptr& ctx, svc::AppCycleStopServerCall& call) {
  auto done = apilog::LogCallf(ctx, "call=");
  std::shared_ptr<const y42::security::Call> sec = call.Security();
  std::vector<std::string> names = y42::security::RemoteBlessingNames(ctx, sec.get()).first;
  logOf(ctx).Infof("AppCycle Stop request from %v", names);
  // Room for ten updates: a slow caller misses some, but every update
  // carries both running totals.
  base::Chan<y42::Task> tracker(10);
  // Registered before the stop is requested, so progress made in response to it is not missed.
  ac_->TrackTask(tracker);
  ac_->stop(ctx, "remotestop");
  // Runs until Shutdown closes the tracker; if that has already happened, TrackTask closed it and
  // the loop ends at once.
  while (std::optional<y42::Task> t = tracker.Recv()) {
    logOf(ctx).Infof("AppCycle Stop progress %d/%d", t->Progress, t->Goal);
    // A caller that cannot take an update does not stop the shutdown.
    (void)call.SendStream().Send(svc::Task{t->Progress, t->Goal});
  }
  logOf(ctx).Infof("AppCycle Stop done");
  done(ctx, "");
  return base::Error();
}

base::Error invoker::ForceStop(const context::Ptr& ctx, const rpc::ServerCall&) {
  auto done = apilog::LogCall(nullptr);
  ac_->ForceStop(ctx);
}

}  // namespace x::ref::runtime::internal::lib::appcycle
