// Counters and histograms exported into the statistics tree as small
// subtrees: the statistic at the given name and its windowed figures below
// it.
//
//   name                 the counter's value (int64_t)
//   name/delta1h ...     its change over the last hour, ten minutes, minute
//   name/rate1h ...      that change per second (double)
//
//   name                 the histogram's all-time HistogramValue
//   name/delta1h ...     the HistogramValue of the last hour, ten minutes, minute
//
// A figure reads as updated now for one full period after its counter or
// histogram last changed, and as updated at the end of that period from then
// on. Registration holds the tree lock for the whole subtree, so a glob never
// sees a counter without its figures. The counter or histogram returned keeps
// working after its subtree is deleted or replaced.
#ifndef X_REF_LIB_STATS_COUNTER_STATS_H_
#define X_REF_LIB_STATS_COUNTER_STATS_H_

#include <memory>
#include <string_view>

#include "x/ref/lib/stats/counter/counter.h"
#include "x/ref/lib/stats/histogram/histogram.h"
#include "x/ref/lib/stats/stats.h"

namespace x::ref::lib::stats {

// A new counter registered at the name with its six figures.
std::shared_ptr<counter::Counter> NewCounter(std::string_view name);

// A new histogram with the options, registered at the name with its three
// figures. Stops the process when opts.NumBuckets is negative.
std::shared_ptr<histogram::Histogram> NewHistogram(std::string_view name,
                                                   const histogram::Options& opts);

}  // namespace x::ref::lib::stats

#endif  // X_REF_LIB_STATS_COUNTER_STATS_H_
