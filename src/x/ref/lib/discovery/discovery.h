// The discovery instance: the plugins, the register of running tasks (one
// per advertisement and per scan), the advertisement bookkeeping, the stop
// trigger and the directory server, shared by the sessions that a Factory
// hands out. A session (a discovery::T) advertises and scans under its own
// number: a scan never reports its own session's advertisements.
//
//   base::Result<std::shared_ptr<Factory>> f = NewFactory(ctx, {plugin});
//   std::shared_ptr<ydisc::T> d = (*f)->New(ctx).value();   // session 1
//   base::Result<base::SignalPtr> done = d->Advertise(actx, &ad, {});
//   ...
//   (*f)->Shutdown();   // every advertisement and scan ends, plugins close
//
// Lock order: a subtask's mu, then the instance's mu or adMu (each held
// only for map operations, never while plugins start or stop); the
// directory server's mu is never held while calling into the instance.
//
// Threads: every thread of the instance (each advertisement's stop, each
// scan's loop and look-ups) is a task of its trigger, and the directory's
// endpoint watcher is the directory server's; shutdown joins them all, then
// the plugins' own at their Close. They use the instance plainly, never
// holding it: the instance goes only after shutdown (its destructor runs
// one when no Shutdown came first), so none of them outlives it, and none
// keeps it alive or can be the one that lets it go.
#ifndef X_REF_LIB_DISCOVERY_DISCOVERY_H_
#define X_REF_LIB_DISCOVERY_DISCOVERY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/waitgroup.h"
#include "x/ref/lib/discovery/plugin.h"
#include "x/ref/lib/discovery/trigger.h"
#include "x/ref/lib/discovery/types.h"
#include "y42/context/context.h"
#include "y42/rpc/model.h"

namespace x::ref::lib::discovery {

namespace context = ::y42::context;

// Hands out discovery objects; Shutdown ends them all.
class Factory {
 public:
  virtual ~Factory() = default;
  virtual base::Result<std::shared_ptr<ydisc::T>> New(const context::Ptr& ctx) = 0;
  virtual void Shutdown() = 0;
};

// A factory of sessions over one new instance of the plugins, whose
// directory server runs under ctx. No plugins: NoDiscoveryPlugin.
base::Result<std::shared_ptr<Factory>> NewFactory(const context::Ptr& ctx,
                                                  std::vector<std::shared_ptr<Plugin>> plugins);

// Advertises the RPC server's endpoint names, each joined with suffix, as
// ad's addresses, and re-advertises (same id) whenever the server's set of
// endpoint names changes. The signal closes once the watcher has returned
// (ctx ended, the server stopped, or a re-advertisement failed) and the
// last advertisement has stopped. A null d takes one from y42::NewDiscovery.
// The watcher writes ad (its id, then its addresses on each change): the
// caller keeps it, unread, until the signal closes.
base::Result<base::SignalPtr> AdvertiseServer(
    const context::Ptr& ctx, std::shared_ptr<ydisc::T> d,
    std::shared_ptr<::y42::rpc::Server> server, const std::string& suffix, ydisc::Advertisement* ad,
    const std::vector<::y42::security::BlessingPattern>& visibility);
// The same over a record the watcher holds, for callers that do not wait
// for the signal.
base::Result<base::SignalPtr> AdvertiseServer(
    const context::Ptr& ctx, std::shared_ptr<ydisc::T> d,
    std::shared_ptr<::y42::rpc::Server> server, const std::string& suffix,
    std::shared_ptr<ydisc::Advertisement> ad,
    const std::vector<::y42::security::BlessingPattern>& visibility);

class Matcher;

namespace internal {

using sessionId = uint64_t;

class dirServer;

// Stops the plugins' advertising of one advertisement and waits for it.
using stopFunc = std::function<void()>;

// The plugin side of one advertisement.
struct adSubtask {
  context::Ptr parent;           // the advertisement's task context; constant
  base::Mutex mu;                // serialises start, restart and stop
  stopFunc stop GUARDED_BY(mu);  // empty while nothing is started
};

class idiscovery {
 public:
  static base::Result<std::shared_ptr<idiscovery>> newDiscovery(
      const context::Ptr& ctx, std::vector<std::shared_ptr<Plugin>> plugins);
  // Shuts down when no Shutdown came first. Not on a thread of the
  // instance's own.
  ~idiscovery();

  // Tasks: every advertisement and scan runs as one.
  base::Result<std::pair<context::Ptr, context::CancelFunc>> addTask(const context::Ptr& ctx)
      EXCLUDES(mu_);
  void removeTask(const context::Ptr& tctx) EXCLUDES(mu_);
  void cancelTask(const context::Ptr& tctx) EXCLUDES(mu_);
  // Ends every task, waits for them, closes the plugins and joins every
  // thread of the instance; once (a later call returns at once).
  void shutdown() EXCLUDES(mu_);

  // Advertising (advertise.cc).
  base::Result<base::SignalPtr> advertise(
      const context::Ptr& ctx, sessionId session, ydisc::Advertisement* ad,
      const std::vector<::y42::security::BlessingPattern>& visibility);
  int64_t newAdTimestampNs() EXCLUDES(adMu_);
  bool addAd(const ydisc::AdId& id, sessionId session) EXCLUDES(adMu_);
  void removeAd(const ydisc::AdId& id) EXCLUDES(adMu_);
  // 0 for an id not advertised here.
  sessionId getAdSession(const ydisc::AdId& id) EXCLUDES(adMu_);
  base::Result<stopFunc> startAdvertising(const context::Ptr& ctx,
                                          std::shared_ptr<const AdInfo> adinfo);
  void stopAdvertising(const ydisc::AdId& id) EXCLUDES(adMu_);
  // Restarts the plugins' advertising of adinfo's id with adinfo.
  void updateAdvertising(std::shared_ptr<const AdInfo> adinfo) EXCLUDES(adMu_);

  // Scanning (scan.cc).
  base::Result<base::Chan<ydisc::UpdatePtr>> scan(const context::Ptr& ctx, sessionId session,
                                                  const std::string& query);

  // For tests: the directory server, and the number of tasks registered.
  std::shared_ptr<dirServer> directory() const { return dirServer_; }
  size_t taskCount() EXCLUDES(mu_);

 private:
  explicit idiscovery(std::vector<std::shared_ptr<Plugin>> plugins);
  void doScan(const context::Ptr& tctx, sessionId session, std::shared_ptr<Matcher> m,
              AdInfoQueue scanCh, base::Chan<ydisc::UpdatePtr> updateCh, DoneFunc finish);

  // Set at creation; let go by shutdown once nothing reads it.
  std::vector<std::shared_ptr<Plugin>> plugins_;

  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<const context::T*, std::pair<context::Ptr, context::CancelFunc>> tasks_ GUARDED_BY(mu_);
  base::WaitGroup wg_;

  base::Mutex adMu_;
  int64_t adTimestampNs_ GUARDED_BY(adMu_) = 0;
  std::map<ydisc::AdId, sessionId> adSessions_ GUARDED_BY(adMu_);
  std::map<ydisc::AdId, std::shared_ptr<adSubtask>> adSubtasks_ GUARDED_BY(adMu_);

  // Set at creation, then constant. The trigger runs every task of the
  // instance: the stop of each advertisement when its context ends, and
  // the scans' loops and look-ups.
  std::unique_ptr<Trigger> adStopTrigger_;
  std::shared_ptr<dirServer> dirServer_;
};

// A factory of sessions of one instance, numbered 1, 2, 3...
class sdFactory final : public Factory {
 public:
  explicit sdFactory(std::shared_ptr<idiscovery> d) : d_(std::move(d)) {}
  base::Result<std::shared_ptr<ydisc::T>> New(const context::Ptr& ctx) override;
  void Shutdown() override;
  base::Result<sessionId> newSession() EXCLUDES(mu_);
  const std::shared_ptr<idiscovery>& instance() const { return d_; }

 private:
  const std::shared_ptr<idiscovery> d_;
  base::Mutex mu_;
  sessionId lastSession_ GUARDED_BY(mu_) = 0;
};

class sdiscovery final : public ydisc::T {
 public:
  sdiscovery(std::shared_ptr<idiscovery> d, sessionId s) : d_(std::move(d)), session_(s) {}
  base::Result<base::SignalPtr> Advertise(
      const context::Ptr& ctx, ydisc::Advertisement* ad,
      const std::vector<::y42::security::BlessingPattern>& visibility) override;
  base::Result<base::Chan<ydisc::UpdatePtr>> Scan(const context::Ptr& ctx,
                                                  const std::string& query) override;
  sessionId session() const { return session_; }

 private:
  const std::shared_ptr<idiscovery> d_;
  const sessionId session_;
};

}  // namespace internal
}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_DISCOVERY_H_
