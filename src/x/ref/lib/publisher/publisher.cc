/*
 * Turns changes of two sets into namespace calls. The set operations only mark entries as wanted
 * or unwanted under mu_ and post a notice; the task in runLoop answers a notice or the timer with
 * a pass. A pass copies the entries that need work, calls the namespace without the lock and
 * merges the results back, keeping wishes that changed meanwhile. Entries are erased only by the
 * task, once there is nothing left to undo.
 */
#include "x/ref/lib/publisher/publisher.h"

#include <string_view>
#include <tuple>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/select.h"
#include "base/timer.h"
#include "y42/namespace/namespace.h"
#include "y42/naming/namespace_opt.h"
#include "y42/options/options.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::publisher {

namespace context = y42::context;
namespace naming = y42::naming;
namespace rpc = y42::rpc;
using rpc::PublisherEntry;
using rpc::PublisherState;

namespace {

// A mount lives this much longer than the period, so that one late refresh
// does not let it expire.
constexpr base::Duration kTTLSlack = 20 * base::Second;
// Past period + this since the last mount, the mount has certainly expired.
constexpr base::Duration kExpirySlack = 40 * base::Second;

// The time of an operation: now, or just after the other operation's time,
// so that the later of the two times always tells which came last, also
// when both fall within one clock tick.
base::Time laterThan(base::Time now, base::Time other) {
  // A mount at t0 followed by an unmount in the same tick is recorded as t0 and t0 + 1 ns. With
  // equal times, currentState would take the unmount for the older operation.
  return now.After(other) ? now : other.Add(base::Nanosecond);
}

constexpr std::string_view kMountsRule =
    "==============================Mounts============================================";

}  // namespace

namespace internal {

PublisherState currentState(const PublisherEntry& e, base::Time now, base::Duration period) {
  if (e.LastMount.IsZero() && e.LastUnmount.IsZero()) return PublisherState::Unmounted;
  const bool unmountedLast = e.LastUnmount.After(e.LastMount);
  if (unmountedLast && !e.LastUnmountErr) return PublisherState::Unmounted;
  // The age counts from the last mount even if a failed unmount came later. With a period of 60 s
  // the state is Mounted below 60 s, Mounting or Unmounting from 60 s up to and including 100 s,
  // and Unmounted beyond that.
  const base::Duration d = now.Sub(e.LastMount);
  if (d > period + kExpirySlack) return PublisherState::Unmounted;
  if (d < period) return PublisherState::Mounted;
  if (unmountedLast) return PublisherState::Unmounting;
  return PublisherState::Mounting;
}

}  // namespace internal

std::unique_ptr<T> New(const context::Ptr& ctx, std::shared_ptr<y42::namespace_::T> ns,
                       base::Duration period, base::Clock* clock) {
  return std::make_unique<T>(ctx, std::move(ns), period, clock);
}

T::T(const context::Ptr& ctx, std::shared_ptr<y42::namespace_::T> ns, base::Duration period,
     base::Clock* clock)
    : ns_(std::move(ns)),
      period_(period),
      clock_(clock != nullptr ? clock : base::SystemClock()),
      closed_(base::NewSignal()),
      changed_(1),
      dirty_(base::NewSignal()) {
  if (period_ <= base::Duration()) base::Fatal("publisher: the period must be positive");
  std::tie(watchCtx_, watchCancel_) = context::WithCancel(ctx);
  std::tie(ctx_, cancel_) = context::WithRootCancel(ctx);
  base::Timer timer = base::NewTimer(period_, clock_);
  // The loop uses the contexts, channel and signals without further setup, so all of them must be
  // set before the task starts.
  task_ = base::Go("publisher", [this, timer] { runLoop(timer); });
}

T::~T() {
  // Must come before the join: the loop ends only through this context, and Join would otherwise
  // wait for the creator's cancel.
  watchCancel_();
  task_.Join();
}

void T::runLoop(base::Timer timer) {
  for (;;) {
    enum { kStop, kRefresh, kChange } what = kStop;
    base::Select()
        .OnSignal(watchCtx_->Done(), [&] { what = kStop; })
        .Recv(timer.C(), [&](std::optional<base::Time>) { what = kRefresh; })
        .Recv(changed_, [&](std::optional<bool>) { what = kChange; })
        .Run();
    switch (what) {
      case kStop:
        timer.Stop();
        // Closed() may only fire after the final unmounts, since callers wait on it to know that
        // they are over.
        stop();
        closed_->Close();
        return;
      case kRefresh:
        // Rearmed before the pass, so that slow namespace calls do not push the next refresh back
        // by their own duration.
        timer.Reset(period_);
        publish(true);
        break;
      case kChange:
        publish(false);
        break;
    }
  }
}

void T::wantLocked(const std::string& name, const std::string& server) {
  // An entry still waiting for its unmount is reused with its times and errors. As its LastMount
  // is set, only a refreshing pass mounts it again.
  auto [it, inserted] = entries_.try_emplace(publishKey{name, server});
  if (inserted) {
    it->second.Name = name;
    it->second.Server = server;
  }
  it->second.DesiredState = PublisherState::Mounted;
}

template <typename Pred>
void T::unwantLocked(Pred pred) {
  for (auto& [key, e] : entries_) {
    // Only marked, not erased: the pair may still be mounted, and the entry is what makes a later
    // pass unmount it.
    if (pred(key)) e.DesiredState = PublisherState::Unmounted;
  }
}

void T::AddName(const std::string& name, bool servesMT, bool isLeaf) {
  {
    base::MutexLock l(&mu_);
    if (stopped_) return;
    const nameAttr attr{servesMT, isLeaf};
    auto it = names_.find(name);
    // Returning here saves a pass that would have nothing to do.
    if (it != names_.end() && it->second == attr) return;
    names_[name] = attr;
    for (const std::string& server : servers_) wantLocked(name, server);
  }
  notify();
}

void T::RemoveName(const std::string& name) {
  {
    base::MutexLock l(&mu_);
    if (stopped_ || names_.erase(name) == 0) return;
    unwantLocked([&](const publishKey& k) { return k.name == name; });
  }
  notify();
}

void T::AddServer(const std::string& server) {
  {
    base::MutexLock l(&mu_);
    if (stopped_ || !servers_.insert(server).second) return;
    for (const auto& [name, attr] : names_) wantLocked(name, server);
  }
  notify();
}

void T::RemoveServer(const std::string& server) {
  {
    base::MutexLock l(&mu_);
    if (stopped_ || servers_.erase(server) == 0) return;
    unwantLocked([&](const publishKey& k) { return k.server == server; });
  }
  notify();
}

void T::publish(bool refreshAll) {
  std::vector<mountParams> mounts;
  std::vector<unmountParams> unmounts;
  {
    base::MutexLock l(&mu_);
    // The parameters are copies, so the set operations may change entries_ while the calls below
    // run.
    entriesToPublish(refreshAll, &mounts, &unmounts);
  }
  std::vector<PublisherEntry> mounted, unmounted;
  mounted.reserve(mounts.size());
  unmounted.reserve(unmounts.size());
  // Mounts go first: when one pass both adds a new address and drops an old one, the new mount is
  // attempted before the old one is removed.
  for (mountParams& m : mounts) mounted.push_back(mount(std::move(m.entry), m.attr));
  for (unmountParams& u : unmounts) unmounted.push_back(unmount(std::move(u.entry), u.retry));
  base::MutexLock l(&mu_);
  updateEntries(mounted, unmounted);
}

void T::entriesToPublish(bool refreshAll, std::vector<mountParams>* mounts,
                         std::vector<unmountParams>* unmounts) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const PublisherEntry& e = it->second;
    if (e.DesiredState == PublisherState::Unmounted) {
      // Never mounted, or already unmounted: nothing to undo.
      if (e.LastState == PublisherState::Unmounted) {
        it = entries_.erase(it);
        continue;
      }
      // LastUnmount is set by failed attempts too, so a change of the sets does not retry them;
      // only a refresh does. The same holds for LastMount and mounts below.
      if (refreshAll || e.LastUnmount.IsZero()) unmounts->push_back({e, true});
    } else if (refreshAll || e.LastMount.IsZero()) {
      auto attr = names_.find(e.Name);
      mounts->push_back({e, attr != names_.end() ? attr->second : nameAttr{}});
    }
    ++it;
  }
}

void T::updateEntries(const std::vector<PublisherEntry>& mounted,
                      const std::vector<PublisherEntry>& unmounted) {
  // A result keeps the DesiredState the entry holds now, so that a change
  // made during the pass survives it.
  for (const PublisherEntry& r : mounted) {
    auto it = entries_.find(publishKey{r.Name, r.Server});
    if (it == entries_.end()) continue;
    PublisherState desired = it->second.DesiredState;
    it->second = r;
    it->second.DesiredState = desired;
  }
  for (const PublisherEntry& r : unmounted) {
    auto it = entries_.find(publishKey{r.Name, r.Server});
    if (it == entries_.end()) continue;
    PublisherState desired = it->second.DesiredState;
    // If the pair was added again while its unmount ran, the entry stays, now with the unmount
    // recorded.
    if (desired == PublisherState::Unmounted && !r.LastUnmountErr) {
      entries_.erase(it);
      continue;
    }
    it->second = r;
    it->second.DesiredState = desired;
  }
  // Closed and replaced under the lock that also guards the entries, so a signal returned by
  // Status always belongs to the pass after the entries returned with it.
  dirty_->Close();
  dirty_ = base::NewSignal();
}

PublisherEntry T::mount(PublisherEntry e, nameAttr attr) {
  const base::Duration ttl = period_ + kTTLSlack;
  const bool first = e.LastMount.IsZero();
  // Kept because LastMountErr is overwritten before the logging below compares the two.
  const base::Error prev = e.LastMountErr;
  // Taken before the call, so it is the time of the attempt, whether or not it succeeds.
  e.LastMount = laterThan(clock_->Now(), e.LastUnmount);
  base::Error err = ns_->Mount(ctx_, e.Name, e.Server, ttl,
                               {std::make_shared<naming::ServesMountTable>(attr.servesMT),
                                std::make_shared<naming::IsLeaf>(attr.isLeaf)});
  e.LastMountErr = err;
  e.TTL = ttl;
  if (err) {
    // A failure that repeats with the same identifier is logged once.
    if (y42::yerror::IDOf(err) != y42::yerror::IDOf(prev) || ctx_->V(2)) {
      ctx_->Errorf("rpc pub: couldn't mount(%v, %v, %v): %v", e.Name, e.Server, ttl, err);
    }
    // LastState stays as it was. After a failed refresh the earlier mount may still be live, and
    // an entry marked Unmounted would be erased on removal without an unmount call.
    return e;
  }
  e.LastState = PublisherState::Mounted;
  // Logs the first success and a recovery from failure; routine refreshes stay silent below
  // verbosity 2.
  if (first || prev || ctx_->V(2)) {
    ctx_->Infof("rpc pub: mount(%v, %v, %v)", e.Name, e.Server, ttl);
  }
  return e;
}

PublisherEntry T::unmount(PublisherEntry e, bool retry) {
  e.LastUnmount = laterThan(clock_->Now(), e.LastMount);
  naming::NamespaceOpts opts;
  if (!retry) opts.push_back(std::make_shared<y42::options::NoRetry>());
  base::Error err = ns_->Unmount(ctx_, e.Name, e.Server, opts);
  e.LastUnmountErr = err;
  if (err) {
    ctx_->Errorf("rpc pub: couldn't unmount(%v, %v): %v", e.Name, e.Server, err);
    // LastState is still Mounted here, which keeps the entry in the map for a retry.
    return e;
  }
  e.LastState = PublisherState::Unmounted;
  ctx_->VI(1)->Infof("rpc pub: unmount(%v, %v)", e.Name, e.Server);
  return e;
}

void T::stop() {
  std::vector<PublisherEntry> all;
  {
    base::MutexLock l(&mu_);
    // Set together with clearing the sets, so no later operation can add an entry that nobody
    // would unmount.
    stopped_ = true;
    names_.clear();
    servers_.clear();
    all.reserve(entries_.size());
    for (const auto& [key, e] : entries_) all.push_back(e);
  }
  // Without the lock: each unmount may take up to 30 s, and Status and the
  // (now ignored) set operations must not wait for them. The results are
  // not recorded.
  for (PublisherEntry& e : all) unmount(std::move(e), false);
  // Only now, because the unmounts above run under this context.
  cancel_();
  base::MutexLock l(&mu_);
  dirty_->Close();
}

std::pair<std::vector<PublisherEntry>, base::SignalPtr> T::Status() const {
  const base::Time now = clock_->Now();
  base::MutexLock l(&mu_);
  std::vector<PublisherEntry> out;
  out.reserve(entries_.size());
  for (const auto& [key, e] : entries_) {
    out.push_back(e);
    // Changes the copy only. The stored LastState records the last successful operation, and
    // entriesToPublish relies on it.
    out.back().LastState = internal::currentState(e, now, period_);
  }
  return {std::move(out), dirty_};
}

std::string T::String() const {
  base::MutexLock l(&mu_);
  std::string s = base::Sprintf("Publisher period:%v", period_);
  s += "\n";
  s += kMountsRule;
  for (const auto& [key, e] : entries_) {
    s += "\n";
    // Prints the stored LastState, so a pair whose first mount failed reads Unmounted here while
    // Status reports it as Mounted for one period.
    s += base::Sprintf("[%s,%s] mount(%v, %v, %v) unmount(%v, %v) Last: %s, Desired: %s ", e.Name,
                       e.Server, e.LastMount, e.LastMountErr, e.TTL, e.LastUnmount,
                       e.LastUnmountErr, e.LastState.String(), e.DesiredState.String());
  }
  return s;
}

}  // namespace x::ref::lib::publisher
