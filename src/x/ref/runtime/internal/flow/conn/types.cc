/*
 * Expands the definition macros for the records and the union that types.h declares, in one source
 * file.
 */
#include "x/ref/runtime/internal/flow/conn/types.h"

#include "y42/ydl/record_impl.h"

namespace x::ref::runtime::internal::flow::conn {

YDL_DEFINE_RECORD(conn::Blessings);
YDL_DEFINE_RECORD(EncryptedBlessings);
YDL_DEFINE_RECORD(conn::Discharges);
YDL_DEFINE_RECORD(EncryptedDischarges);
YDL_DEFINE_UNION(BlessingsFlowMessage);

}  // namespace x::ref::runtime::internal::flow::conn
