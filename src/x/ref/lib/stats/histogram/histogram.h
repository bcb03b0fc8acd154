// A histogram of signed 64-bit values over buckets whose widths grow by a
// constant factor (or stay equal), with the count, sum, minimum and maximum
// of the values added, each for all time and for the last hour, ten minutes
// and minute.
//
//   auto h = histogram::New({.NumBuckets = 10, .GrowthFactor = 0.5});
//   if (base::Error err = h->Add(latency_ms); err) ...
//   services::stats::HistogramValue last_minute = h->Delta1m();
//
// Every figure is a counter (or, for min and max, a tracker) of its own with
// its own lock; the histogram has no lock of its own. An Add updates the
// figures one after the other, so a snapshot taken meanwhile may count the
// value in some figures and not yet in others.
#ifndef X_REF_LIB_STATS_HISTOGRAM_HISTOGRAM_H_
#define X_REF_LIB_STATS_HISTOGRAM_HISTOGRAM_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "x/ref/lib/stats/counter/counter.h"
#include "x/ref/lib/stats/counter/tracker.h"
#include "x/ref/services/stats/histogram_value.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::stats::histogram {

struct Options {
  // The number of buckets; 0 means 32. Negative is a programming error.
  int NumBuckets = 0;
  // Each bucket is (1 + GrowthFactor) times as wide as the one before; 0
  // gives buckets of equal width.
  double GrowthFactor = 0;
  // The width of the first bucket; 0 means 1.
  double SmallestBucketSize = 0;
  // The lower bound of the first bucket. Smaller values have no bucket.
  int64_t MinValue = 0;
};

// Adding a value below the first bucket. Parameter: the value (int64_t).
extern const y42::yerror::ErrorDef<int64_t> errNoBucketForValue;

// Module start-up (idempotent): registers errNoBucketForValue.
void Init();

class Histogram {
 public:
  // The bucket layout: the first bucket starts at MinValue; each next lower
  // bound adds the width of the one before, carried as a float and truncated
  // toward zero only when added. Bounds that would leave the 64-bit range
  // stay at its end. Stops the process when NumBuckets is negative.
  explicit Histogram(const Options& opts);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // The options in force, defaults applied.
  const Options& Opts() const { return opts_; }

  // Counts the value in its bucket, the count, the sum and the min/max.
  // A value below the first bucket fails with errNoBucketForValue and
  // changes nothing.
  base::Error Add(int64_t value);

  // The time of the last successful Add; the zero time before.
  base::Time LastUpdate() const { return count_.LastUpdate(); }

  // A snapshot over all time. Min and Max are INT64_MAX and INT64_MIN while
  // nothing was added.
  x::ref::services::stats::HistogramValue Value() const;
  // Snapshots over the last hour, ten minutes, minute.
  x::ref::services::stats::HistogramValue Delta1h() { return DeltaOf(0); }
  x::ref::services::stats::HistogramValue Delta10m() { return DeltaOf(1); }
  x::ref::services::stats::HistogramValue Delta1m() { return DeltaOf(2); }

 private:
  // The index of the bucket of the value, or -1.
  int FindBucket(int64_t value) const;
  x::ref::services::stats::HistogramValue DeltaOf(int window);

  // All constant after construction except the figures, which lock
  // themselves.
  Options opts_;
  std::vector<int64_t> low_bounds_;  // ascending
  std::vector<std::unique_ptr<counter::Counter>> bucket_counts_;
  counter::Counter count_;
  counter::Counter sum_;
  counter::Tracker tracker_;
};

// A new histogram.
std::shared_ptr<Histogram> New(const Options& opts);

}  // namespace x::ref::lib::stats::histogram

#endif  // X_REF_LIB_STATS_HISTOGRAM_HISTOGRAM_H_
