/*
 * Sorts values into buckets fixed at construction and keeps every figure in a counter or tracker
 * of its own. The constructor computes the lower bounds once, and FindBucket depends on their
 * ascending order. Add looks up the bucket first and then updates the bucket, count, sum and
 * tracker; Value and DeltaOf build snapshots by reading the same figures back.
 */
#include "x/ref/lib/stats/histogram/histogram.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "base/fatal.h"

namespace x::ref::lib::stats::histogram {
namespace {

using x::ref::services::stats::HistogramBucket;
using x::ref::services::stats::HistogramValue;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// A width truncated toward zero, held inside the 64-bit range (options so
// large are outside what histograms are for, but must not overflow).
int64_t TruncateWidth(double w) {
  // NaN is the one value unequal to itself; casting it to an integer would be undefined.
  if (!(w == w)) return 0;  // NaN
  // As a double this literal rounds up to 2^63, the first value that does not fit, so whatever
  // passes both range checks can be cast.
  if (w >= 9223372036854775807.0) return kInt64Max;
  if (w <= -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(w);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt64Max : kInt64Min;
  return sum;
}

}  // namespace

constexpr y42::yerror::Package kPkg{"yx/x/ref/lib/stats/histogram"};
const y42::yerror::ErrorDef<int64_t> errNoBucketForValue{
    kPkg, "errNoBucketForValue", y42::yerror::NoRetry, "{1:}{2:} no bucket for value{:_}"};

void Init() {
  // Concurrent callers wait here until the first one has finished registering.
  static std::once_flag once;
  std::call_once(once, [] {
    y42::yerror::Init();
    x::ref::services::stats::Init();
    y42::yerror::RegisterAll({&errNoBucketForValue});
  });
}

Histogram::Histogram(const Options& opts) : opts_(opts) {
  // Checked before the reserve calls, where a negative count would turn into a huge unsigned size.
  if (opts_.NumBuckets < 0) {
    base::Fatal(fmt::format("histogram: negative number of buckets: {}", opts_.NumBuckets));
  }
  if (opts_.NumBuckets == 0) opts_.NumBuckets = 32;
  if (opts_.SmallestBucketSize == 0.0) opts_.SmallestBucketSize = 1.0;

  low_bounds_.reserve(opts_.NumBuckets);
  bucket_counts_.reserve(opts_.NumBuckets);
  int64_t low = opts_.MinValue;
  // The width keeps its fraction from step to step. With growth 0.5 and first width 1 the widths
  // 1, 1.5, 2.25, 3.375 add 1, 1, 2, 3 and give the bounds 0, 1, 2, 4, 7.
  double width = opts_.SmallestBucketSize;
  for (int i = 0; i < opts_.NumBuckets; i++) {
    low_bounds_.push_back(low);
    bucket_counts_.push_back(std::make_unique<counter::Counter>());
    low = SaturatingAdd(low, TruncateWidth(width));
    width = width * (1 + opts_.GrowthFactor);
  }
}

int Histogram::FindBucket(int64_t value) const {
  const int n = static_cast<int>(low_bounds_.size());
  int low = 0;
  int high = n - 1;
  while (high >= low) {
    const int mid = low + (high - low) / 2;
    // The last bucket has no upper end. The strict comparison with the next bound passes over
    // equal bounds: for 0, 0, 0 and value 0 the search tries index 1, moves right and returns 2.
    if (low_bounds_[mid] <= value && (mid == n - 1 || low_bounds_[mid + 1] > value)) return mid;
    if (low_bounds_[mid] > value) {
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return -1;
}

base::Error Histogram::Add(int64_t value) {
  const int bucket = FindBucket(value);
  if (bucket < 0) return y42::yerror::New(errNoBucketForValue, nullptr, value);
  bucket_counts_[bucket]->Incr(1);
  // LastUpdate reads this counter, so it moves only for accepted values.
  count_.Incr(1);
  sum_.Incr(value);
  tracker_.Push(value);
  return base::Error();
}

HistogramValue Histogram::Value() const {
  HistogramValue v;
  v.Buckets.reserve(low_bounds_.size());
  for (size_t i = 0; i < low_bounds_.size(); i++) {
    v.Buckets.push_back(HistogramBucket{low_bounds_[i], bucket_counts_[i]->Value()});
  }
  v.Count = count_.Value();
  v.Sum = sum_.Value();
  v.Min = tracker_.Min();
  v.Max = tracker_.Max();
  return v;
}

// Window 0 is the hour, 1 the ten minutes and anything else the minute. The lambda and the switch
// below must agree on this numbering.
HistogramValue Histogram::DeltaOf(int window) {
  auto delta = [window](counter::Counter& c) {
    switch (window) {
      case 0:
        return c.Delta1h();
      case 1:
        return c.Delta10m();
      default:
        return c.Delta1m();
    }
  };
  HistogramValue v;
  // Buckets with nothing in the window stay in the list with count 0, so an index means the same
  // bucket in every snapshot.
  v.Buckets.reserve(low_bounds_.size());
  for (size_t i = 0; i < low_bounds_.size(); i++) {
    v.Buckets.push_back(HistogramBucket{low_bounds_[i], delta(*bucket_counts_[i])});
  }
  v.Count = delta(count_);
  v.Sum = delta(sum_);
  switch (window) {
    case 0:
      v.Min = tracker_.Min1h();
      v.Max = tracker_.Max1h();
      break;
    case 1:
      v.Min = tracker_.Min10m();
      v.Max = tracker_.Max10m();
      break;
    default:
      v.Min = tracker_.Min1m();
      v.Max = tracker_.Max1m();
      break;
  }
  return v;
}

std::shared_ptr<Histogram> New(const Options& opts) { return std::make_shared<Histogram>(opts); }

}  // namespace x::ref::lib::stats::histogram
