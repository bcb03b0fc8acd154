#include "x/ref/services/internal/perfscopelib/perfscope.h"

namespace x::ref::services::internal::perfscopelib {

// Placeholder until the profiling service lands: no object, so the name is
// not served.
y42::rpc::Object NewPerfscopeService() { return {}; }

}  // namespace x::ref::services::internal::perfscopelib
