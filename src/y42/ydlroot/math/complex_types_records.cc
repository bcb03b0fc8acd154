// The definitions of the schema types declared in complex_types.h.
#include "y42/ydl/record_impl.h"
#include "y42/ydlroot/math/complex_types.h"

namespace y42::ydlroot::math {

YDL_DEFINE_RECORD(Complex64);
YDL_DEFINE_RECORD(Complex128);

}  // namespace y42::ydlroot::math
