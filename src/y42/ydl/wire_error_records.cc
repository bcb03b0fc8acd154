// The definitions of the schema types declared in wire_error.h.
#include "y42/ydl/record_impl.h"
#include "y42/ydl/wire_error.h"

namespace y42::ydl {

YDL_DEFINE_ENUM(WireRetryCode);
YDL_DEFINE_RECORD(WireError);

}  // namespace y42::ydl
