#include "x/ref/lib/discovery/discovery.h"

#include <utility>

#include "x/ref/lib/discovery/directory.h"

namespace x::ref::lib::discovery {

namespace internal {

idiscovery::idiscovery(std::vector<std::shared_ptr<Plugin>> plugins)
    : plugins_(std::move(plugins)), adStopTrigger_(std::make_unique<Trigger>()) {}

idiscovery::~idiscovery() {
  // A failed newDiscovery started nothing.
  if (dirServer_) shutdown();
}

base::Result<std::shared_ptr<idiscovery>> idiscovery::newDiscovery(
    const context::Ptr& ctx, std::vector<std::shared_ptr<Plugin>> plugins) {
  if (plugins.empty()) return NewErrNoDiscoveryPlugin(ctx);
  std::shared_ptr<idiscovery> d(new idiscovery(std::move(plugins)));
  base::Result<std::shared_ptr<dirServer>> ds = dirServer::newDirServer(ctx, d.get(), {});
  if (!ds.ok()) return ds.error();
  d->dirServer_ = *ds;
  return d;
}

base::Result<std::pair<context::Ptr, context::CancelFunc>> idiscovery::addTask(
    const context::Ptr& ctx) {
  base::MutexLock l(&mu_);
  if (closed_) return NewErrDiscoveryClosed(ctx);
  auto [tctx, cancel] = context::WithCancel(ctx);
  tasks_[tctx.get()] = {tctx, cancel};
  wg_.Add(1);
  return std::make_pair(tctx, cancel);
}

void idiscovery::removeTask(const context::Ptr& tctx) {
  base::MutexLock l(&mu_);
  if (tasks_.erase(tctx.get()) > 0) wg_.Done();
}

size_t idiscovery::taskCount() {
  base::MutexLock l(&mu_);
  return tasks_.size();
}

void idiscovery::cancelTask(const context::Ptr& tctx) {
  context::CancelFunc cancel;
  {
    base::MutexLock l(&mu_);
    auto it = tasks_.find(tctx.get());
    if (it != tasks_.end()) cancel = it->second.second;
  }
  if (cancel) cancel();
}

void idiscovery::shutdown() {
  std::vector<context::CancelFunc> cancels;
  {
    base::MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [key, task] : tasks_) cancels.push_back(task.second);
  }
  // The server stops with its context; its watcher is joined below, since
  // a restart it runs may cancel a task. The tasks are cancelled outside
  // mu: whoever ends a context runs the callbacks its signal holds.
  dirServer_->shutdownServer();
  for (const context::CancelFunc& cancel : cancels) cancel();
  wg_.Wait();
  dirServer_->shutdown();
  // Nothing reads the plugins any more: every task has ended, none starts
  // again and the directory's watcher is joined. They go here, not with
  // the instance: each holds the context it was made under, which may hold
  // the instance in turn (a runtime's context holds its discovery factory).
  std::vector<std::shared_ptr<Plugin>> plugins = std::move(plugins_);
  for (const auto& p : plugins) p->Close();
  // Every task has been removed; what the trigger still runs (a stop's
  // last steps, a scan loop's end) is joined here.
  adStopTrigger_->Stop();
}

base::Result<std::shared_ptr<ydisc::T>> sdFactory::New(const context::Ptr&) {
  base::Result<sessionId> s = newSession();
  if (!s.ok()) return s.error();
  return std::shared_ptr<ydisc::T>(std::make_shared<sdiscovery>(d_, *s));
}

void sdFactory::Shutdown() { d_->shutdown(); }

base::Result<sessionId> sdFactory::newSession() {
  base::MutexLock l(&mu_);
  sessionId next = lastSession_ + 1;
  if (next == 0) return base::NewError("session overflow");
  lastSession_ = next;
  return next;
}

base::Result<base::SignalPtr> sdiscovery::Advertise(
    const context::Ptr& ctx, ydisc::Advertisement* ad,
    const std::vector<::y42::security::BlessingPattern>& visibility) {
  return d_->advertise(ctx, session_, ad, visibility);
}

base::Result<base::Chan<ydisc::UpdatePtr>> sdiscovery::Scan(const context::Ptr& ctx,
                                                            const std::string& query) {
  return d_->scan(ctx, session_, query);
}

}  // namespace internal

base::Result<std::shared_ptr<Factory>> NewFactory(const context::Ptr& ctx,
                                                  std::vector<std::shared_ptr<Plugin>> plugins) {
  base::Result<std::shared_ptr<internal::idiscovery>> d =
      internal::idiscovery::newDiscovery(ctx, std::move(plugins));
  if (!d.ok()) return d.error();
  return std::shared_ptr<Factory>(std::make_shared<internal::sdFactory>(*d));
}

}  // namespace x::ref::lib::discovery
