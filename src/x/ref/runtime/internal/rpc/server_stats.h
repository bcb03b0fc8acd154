// The statistics a server exports under its own prefix
// ("rpc/server/routing-id/<id>"): one latency histogram per method served,
// in whole milliseconds, and the blessings-cache counters. The server adds
// its status, "listenspec" and blessings entries under the same
// prefix; stop removes the whole subtree.
//
//   rpcStats stats("rpc/server/routing-id/0a");
//   stats.record("Get", 3 * base::Millisecond);   // counted as 3 under methods/Get/latency-ms
//   stats.stop();                                  // the subtree is gone
//
// Thread safety: any thread may record; mu_ guards the method map only, the
// histograms and counters lock themselves.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_SERVER_STATS_H_
#define X_REF_RUNTIME_INTERNAL_RPC_SERVER_STATS_H_

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/lib/stats/counter/counter.h"
#include "x/ref/lib/stats/histogram/histogram.h"

namespace x::ref::runtime::internal::rpc {

struct perMethodStats {
  std::shared_ptr<lib::stats::histogram::Histogram> latency;
};

struct blessingsCacheStats {
  std::shared_ptr<lib::stats::counter::Counter> callsReceived;
  std::shared_ptr<lib::stats::counter::Counter> cacheHits;

  void incr(bool hit);
};

blessingsCacheStats newBlessingsCacheStats(const std::string& prefix);

class rpcStats {
 public:
  explicit rpcStats(std::string prefix);
  rpcStats(const rpcStats&) = delete;
  rpcStats& operator=(const rpcStats&) = delete;

  const std::string& prefix() const { return prefix_; }
  // Adds the latency, rounded down to whole milliseconds, to the method's
  // histogram, made at the method's first call.
  void record(const std::string& method, base::Duration latency) EXCLUDES(mu_);
  void recordBlessingCache(bool hit) { blessingsCacheStats_.incr(hit); }
  // Removes everything under the prefix. Calls that finish later record
  // nothing, so the subtree stays gone.
  void stop() EXCLUDES(mu_);

 private:
  std::shared_ptr<perMethodStats> newPerMethodStats(const std::string& method) EXCLUDES(mu_);

  const std::string prefix_;
  base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<perMethodStats>> methods_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  blessingsCacheStats blessingsCacheStats_;  // constant after construction
};

// The histogram layout of method latencies: 25 buckets starting at 0, 1, 3,
// 7, ... (2^i - 1) milliseconds.
lib::stats::histogram::Options latencyHistogramOptions();

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_SERVER_STATS_H_
