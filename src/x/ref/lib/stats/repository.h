// The tree behind the statistics module's operations: nodes, the tree lock,
// name lookup and path joins. Internal to the module (stats, maps, counters,
// histograms and values on demand register through it).
#ifndef X_REF_LIB_STATS_REPOSITORY_H_
#define X_REF_LIB_STATS_REPOSITORY_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/stats/stats.h"

namespace x::ref::lib::stats::internal {

struct Node {
  std::shared_ptr<StatsObject> object;  // absent: the node only groups children
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

class Repository {
 public:
  // The tree lock.
  base::SharedMutex mu;

  // The node of the name, or nullptr. Empty elements are skipped.
  Node* FindLocked(std::string_view name) REQUIRES_SHARED(mu);
  // The node of the name, creating every missing node on the way.
  Node* FindOrCreateLocked(std::string_view name) REQUIRES(mu);

  // Stores obj at the name (creating the path), replacing any object there;
  // the node's children stay. Returns the replaced object, which the caller
  // releases after dropping the lock.
  std::shared_ptr<StatsObject> SetObjectLocked(std::string_view name,
                                               std::shared_ptr<StatsObject> obj) REQUIRES(mu);

 private:
  Node root_ GUARDED_BY(mu);
};

// The process-wide tree: created on first use, never destroyed.
Repository& Repo();

// Registers obj at the name under the tree lock held exclusively.
void Register(std::string_view name, std::shared_ptr<StatsObject> obj);

// The replaceable clock; nullptr means the system clock.
base::Clock* CurrentClock();

}  // namespace x::ref::lib::stats::internal

#endif  // X_REF_LIB_STATS_REPOSITORY_H_
