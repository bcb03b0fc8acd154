// Registration of the tracing records. Their times travel as the standard
// record "time.Time", through the conversion the time module registers.
#include "y42/ydl/native.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/ytrace/ytrace.h"

namespace y42::ytrace::internal {

void RegisterSchemaTypes() {
  ydl::NativeInit();
  ydlroot::time::Init();
  // Each binds every named type it reaches: the two headers reach all six.
  ydl::Register<Request>();
  ydl::Register<Response>();
  // Derive the schema types now, so that no call pays for it.
  (void)ydl::TypeOf<Request>();
  (void)ydl::TypeOf<Response>();
}

}  // namespace y42::ytrace::internal
