// The definitions of the schema types declared in types.h.
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::services::tidestore::store::watchable {

YDL_DEFINE_RECORD(GetOp);
YDL_DEFINE_RECORD(ScanOp);
YDL_DEFINE_RECORD(PutOp);
YDL_DEFINE_RECORD(DeleteOp);
YDL_DEFINE_RECORD(LogEntry);

}  // namespace x::ref::services::tidestore::store::watchable
