// The definitions of the schema types declared in time_types.h.
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/time/time_types.h"

namespace y42::ydlroot::time {

YDL_DEFINE_RECORD(Duration);
YDL_DEFINE_RECORD(Time);
YDL_DEFINE_RECORD(WireDeadline);

}  // namespace y42::ydlroot::time
