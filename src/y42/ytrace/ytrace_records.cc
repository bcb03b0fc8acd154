// The definitions of the schema types declared in ytrace.h.
#include "y42/ydl/record_impl.h"
#include "y42/ytrace/ytrace.h"

namespace y42::ytrace {

YDL_DEFINE_NAMED(TraceFlags);
YDL_DEFINE_RECORD(Annotation);
YDL_DEFINE_RECORD(SpanRecord);
YDL_DEFINE_RECORD(TraceRecord);
YDL_DEFINE_RECORD(Request);
YDL_DEFINE_RECORD(Response);

}  // namespace y42::ytrace
