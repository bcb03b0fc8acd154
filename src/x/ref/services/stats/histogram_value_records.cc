// The definitions of the schema types declared in histogram_value.h.
#include "x/ref/services/stats/histogram_value.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::services::stats {

YDL_DEFINE_RECORD(HistogramBucket);
YDL_DEFINE_RECORD(HistogramValue);

}  // namespace x::ref::services::stats
