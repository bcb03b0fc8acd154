// publisher::T keeps a server's addresses mounted under its names. It holds
// a set of names (each with the serves-mount-table and leaf attributes) and a
// set of server addresses; every pair of a name and an address is mounted
// through the namespace client with a time-to-live of period + 20 s and
// mounted again every period, so the mount does not expire while the server
// runs. Pairs whose name or address is removed are unmounted. Status reports
// per pair when it was last mounted and unmounted and with what result.
//
//   auto pub = publisher::New(ctx, ns, base::Minute);
//   pub->AddName("apps/store", /*servesMT=*/false, /*isLeaf=*/false);
//   pub->AddServer(endpointName);
//   auto [entries, dirty] = pub->Status();  // dirty closes after the next pass
//   ...
//   cancel();                 // the creator's context: unmount everything
//   pub->Closed()->Wait();
//
// One background task makes every namespace call, one after another. A pass
// runs when the sets change (mounting only pairs never mounted, unmounting
// only pairs never unmounted) and a refreshing pass every period (mounting
// every wanted pair again and retrying every pending unmount). Namespace
// failures never stop the publisher: they are recorded in the entry, logged
// (a mount failure that repeats with the same error identifier only once,
// unless verbosity 2 is on) and retried at the next refreshing pass.
//
// When the creator's context is cancelled (or the publisher is destroyed),
// the task drops both sets, unmounts every entry once without retries,
// closes the last dirty signal and then Closed(). Later set changes are
// ignored; Status and String still answer from the kept entries.
//
// Threads and locks: the public operations may be called from any thread;
// they only change the maps under mu_ and post a notice into the one-slot
// changed_ channel, so they never wait for the network. mu_ is never held
// during a namespace call, also not while stopping: the final unmounts may
// take up to 30 s each, and Status and the set operations must not wait for
// them. Every namespace call uses the publisher's own context, detached from
// the creator's cancellation so that the final unmounts still run.
#ifndef X_REF_LIB_PUBLISHER_PUBLISHER_H_
#define X_REF_LIB_PUBLISHER_PUBLISHER_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/timer.h"
#include "y42/context/context.h"
#include "y42/rpc/model.h"

namespace y42::namespace_ {
class T;
}

namespace x::ref::lib::publisher {

class T {
 public:
  // Use New.
  T(const y42::context::Ptr& ctx, std::shared_ptr<y42::namespace_::T> ns, base::Duration period,
    base::Clock* clock);
  // Stops the publisher as a cancel of the creator's context would (the
  // final unmounts included) and waits for its task.
  ~T();
  T(const T&) = delete;
  T& operator=(const T&) = delete;

  // Adds a name (or changes its attributes; pairs already mounted take new
  // attributes at the next refreshing pass). The same name with the same
  // attributes changes nothing.
  void AddName(const std::string& name, bool servesMT, bool isLeaf) EXCLUDES(mu_);
  void RemoveName(const std::string& name) EXCLUDES(mu_);
  void AddServer(const std::string& server) EXCLUDES(mu_);
  void RemoveServer(const std::string& server) EXCLUDES(mu_);

  // Every entry, its LastState recomputed from the times now (see
  // internal::currentState), and the signal that closes once the next pass
  // has recorded its results (or the publisher has stopped).
  std::pair<std::vector<y42::rpc::PublisherEntry>, base::SignalPtr> Status() const EXCLUDES(mu_);
  // "Publisher period:<period>", a rule, then one line per entry.
  std::string String() const EXCLUDES(mu_);
  // Closed once the publisher has stopped.
  base::SignalPtr Closed() const { return closed_; }

 private:
  struct nameAttr {
    bool servesMT = false;
    bool isLeaf = false;
    bool operator==(const nameAttr&) const = default;
  };
  struct publishKey {
    std::string name;
    std::string server;
    auto operator<=>(const publishKey&) const = default;
  };
  struct mountParams {
    y42::rpc::PublisherEntry entry;
    nameAttr attr;
  };
  struct unmountParams {
    y42::rpc::PublisherEntry entry;
    bool retry = false;
  };

  void runLoop(base::Timer timer);
  void publish(bool refreshAll) EXCLUDES(mu_);
  void entriesToPublish(bool refreshAll, std::vector<mountParams>* mounts,
                        std::vector<unmountParams>* unmounts) REQUIRES(mu_);
  void updateEntries(const std::vector<y42::rpc::PublisherEntry>& mounted,
                     const std::vector<y42::rpc::PublisherEntry>& unmounted) REQUIRES(mu_);
  y42::rpc::PublisherEntry mount(y42::rpc::PublisherEntry e, nameAttr attr) EXCLUDES(mu_);
  y42::rpc::PublisherEntry unmount(y42::rpc::PublisherEntry e, bool retry) EXCLUDES(mu_);
  void stop() EXCLUDES(mu_);
  // Creates or sets to Mounted the entry of (name, server).
  void wantLocked(const std::string& name, const std::string& server) REQUIRES(mu_);
  // Sets DesiredState Unmounted on the entries matching pred.
  template <typename Pred>
  void unwantLocked(Pred pred) REQUIRES(mu_);
  void notify() { changed_.TrySend(true); }

  // Constant after construction.
  const std::shared_ptr<y42::namespace_::T> ns_;
  const base::Duration period_;
  base::Clock* const clock_;  // never null
  // Set in the constructor, constant after it. A child of the creator's
  // context that the destructor cancels: the task stops when it is done.
  y42::context::Ptr watchCtx_;
  y42::context::CancelFunc watchCancel_;
  // The publisher's own context (detached from the creator's cancellation),
  // used for every namespace call; cancelled at the end of stop.
  y42::context::Ptr ctx_;
  y42::context::CancelFunc cancel_;
  const base::SignalPtr closed_;
  // Room for one pending notice of a change of the sets.
  const base::Chan<bool> changed_;

  mutable base::Mutex mu_;
  // Closed (and replaced) after each pass has recorded its results; closed
  // and kept at stop.
  base::SignalPtr dirty_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;  // names_ and servers_ dropped
  std::map<std::string, nameAttr> names_ GUARDED_BY(mu_);
  std::set<std::string> servers_ GUARDED_BY(mu_);
  std::map<publishKey, y42::rpc::PublisherEntry> entries_ GUARDED_BY(mu_);

  // Started last in the constructor, joined by the destructor.
  base::Task task_;
};

// Starts the publisher's task and returns at once. Nothing is published
// until a set changes or `period` has passed. The publisher stops when ctx
// is cancelled. `clock` (null: the system clock) gives the times recorded and
// drives the refresh timer. period must be positive.
std::unique_ptr<T> New(const y42::context::Ptr& ctx, std::shared_ptr<y42::namespace_::T> ns,
                       base::Duration period, base::Clock* clock = nullptr);

namespace internal {

// The state of an entry as seen at `now`, from its times alone (a failed
// mount still counts as mounted for one period): Unmounted when never
// mounted or unmounted, or when a successful unmount came last, or when more
// than period + 40 s have passed since the last mount (it has expired);
// otherwise Mounted while less than a period has passed since the last
// mount; after that Unmounting when a failed unmount came last, else
// Mounting (the refresh is due).
y42::rpc::PublisherState currentState(const y42::rpc::PublisherEntry& e, base::Time now,
                                      base::Duration period);

}  // namespace internal

}  // namespace x::ref::lib::publisher

#endif  // X_REF_LIB_PUBLISHER_PUBLISHER_H_
