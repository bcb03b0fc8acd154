// The definitions of the schema types declared in signature.h.
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/signature/signature.h"

namespace y42::ydlroot::signature {

YDL_DEFINE_RECORD(Embed);
YDL_DEFINE_RECORD(Arg);
YDL_DEFINE_RECORD(Method);
YDL_DEFINE_RECORD(Interface);

}  // namespace y42::ydlroot::signature
