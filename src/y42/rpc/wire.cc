/*
 * Supplies the record definitions for both call header types.
 */
#include "y42/rpc/wire.h"

#include "y42/ydl/record_impl.h"

namespace y42::rpc {

YDL_DEFINE_RECORD(Request);
YDL_DEFINE_RECORD(Response);

}  // namespace y42::rpc
