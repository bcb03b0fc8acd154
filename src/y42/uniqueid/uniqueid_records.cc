// The definitions of the schema types declared in uniqueid.h.
#include "y42/uniqueid/uniqueid.h"
#include "y42/ydl/record_impl.h"

namespace y42::uniqueid {

YDL_DEFINE_NAMED(Id);

}  // namespace y42::uniqueid
