/*
 * Records how long calls took, per method, and how often the blessings cache was hit, as entries
 * in the process's stats tree. A call to record looks its method up under the shared lock and
 * takes the exclusive lock only to create a missing histogram; the sample is added with no lock of
 * this class held. Stopping sets a flag under the exclusive lock before deleting the subtree, so
 * no later call can create entries again.
 */
#include "x/ref/runtime/internal/rpc/server_stats.h"

#include <utility>

#include "x/ref/lib/stats/counter_stats.h"
#include "x/ref/lib/stats/stats.h"
#include "y42/naming/naming.h"

namespace x::ref::runtime::internal::rpc {

namespace stats = ::x::ref::lib::stats;
namespace naming = ::y42::naming;

lib::stats::histogram::Options latencyHistogramOptions() {
  lib::stats::histogram::Options o;
  o.NumBuckets = 25;
  o.GrowthFactor = 1.0;
  o.SmallestBucketSize = 1.0;
  o.MinValue = 0;
  return o;
}

void blessingsCacheStats::incr(bool hit) {
  callsReceived->Incr(1);
  if (hit) cacheHits->Incr(1);
}

blessingsCacheStats newBlessingsCacheStats(const std::string& prefix) {
  std::string cachePrefix = naming::Join(prefix, "security", "blessings", "cache");
  return blessingsCacheStats{stats::NewCounter(naming::Join(cachePrefix, "attempts")),
                             stats::NewCounter(naming::Join(cachePrefix, "hits"))};
}

// The counters are built from the member prefix_, as the parameter has been moved from; this
// relies on prefix_ being declared before blessingsCacheStats_.
rpcStats::rpcStats(std::string prefix)
    : prefix_(std::move(prefix)), blessingsCacheStats_(newBlessingsCacheStats(prefix_)) {}

void rpcStats::record(const std::string& method, base::Duration latency) {
  std::shared_ptr<perMethodStats> m;
  {
    base::ReaderLock l(&mu_);
    if (stopped_) return;
    auto it = methods_.find(method);
    if (it != methods_.end()) m = it->second;
  }
  if (!m) m = newPerMethodStats(method);
  if (!m) return;
  // Whole milliseconds, rounded toward zero; never below the first bucket.
  (void)m->latency->Add(latency.Milliseconds());
}

std::shared_ptr<perMethodStats> rpcStats::newPerMethodStats(const std::string& method) {
  base::WriterLock l(&mu_);
  // Both checks are repeated because, between record's shared lock and this one, another thread
  // may have stopped the server or added the method.
  if (stopped_) return nullptr;
  auto it = methods_.find(method);
  if (it != methods_.end()) return it->second;
  auto m = std::make_shared<perMethodStats>();
  m->latency = stats::NewHistogram(naming::Join(prefix_, "methods", method, "latency-ms"),
                                   latencyHistogramOptions());
  methods_[method] = m;
  return m;
}

void rpcStats::stop() {
  base::WriterLock l(&mu_);
  stopped_ = true;
  (void)stats::Delete(prefix_);
}

}  // namespace x::ref::runtime::internal::rpc
