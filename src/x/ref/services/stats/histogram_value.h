// The records in which a histogram statistic travels and is shown: a
// snapshot of one histogram and one bucket of it, with the snapshot's fixed
// text form.
#ifndef X_REF_SERVICES_STATS_HISTOGRAM_VALUE_H_
#define X_REF_SERVICES_STATS_HISTOGRAM_VALUE_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "y42/ydl/record.h"

namespace x::ref::services::stats {

// Schema name "yx/x/ref/services/stats.HistogramBucket".
struct HistogramBucket {
  // The smallest value that falls into the bucket; the bucket ends where the
  // next one begins, and the last one has no upper bound.
  int64_t LowBound = 0;
  // The number of values that fell into the bucket.
  int64_t Count = 0;

  YDL_RECORD(HistogramBucket, "yx/x/ref/services/stats.HistogramBucket", LowBound, Count)
};

// Schema name "yx/x/ref/services/stats.HistogramValue".
struct HistogramValue {
  int64_t Count = 0;                     // number of values added
  int64_t Sum = 0;                       // sum of the values added
  int64_t Min = 0;                       // smallest value added
  int64_t Max = 0;                       // largest value added
  std::vector<HistogramBucket> Buckets;  // in ascending order of LowBound

  // Writes the text form: a summary line with the average, a line of dashes,
  // then, when Count is positive, one line per bucket with its range, count,
  // percentage, running percentage and a bar of one "#" per ten percent.
  // Write errors are ignored.
  void Print(std::ostream& w) const;
  // The text Print writes.
  std::string String() const;

  YDL_RECORD(HistogramValue, "yx/x/ref/services/stats.HistogramValue", Count, Sum, Min, Max,
             Buckets)
};

// Module start-up, idempotent and thread-safe: registers both records with
// the type system.
void Init();

}  // namespace x::ref::services::stats

#endif  // X_REF_SERVICES_STATS_HISTOGRAM_VALUE_H_
