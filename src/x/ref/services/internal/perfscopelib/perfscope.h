// The profiling service object served below the debug tree's "perfscope".
#ifndef X_REF_SERVICES_INTERNAL_PERFSCOPELIB_PERFSCOPE_H_
#define X_REF_SERVICES_INTERNAL_PERFSCOPELIB_PERFSCOPE_H_

#include "y42/rpc/call_model.h"

namespace x::ref::services::internal::perfscopelib {

// A new served profiling object; an empty Object when the service is not
// available in this build.
y42::rpc::Object NewPerfscopeService();

}  // namespace x::ref::services::internal::perfscopelib

#endif  // X_REF_SERVICES_INTERNAL_PERFSCOPELIB_PERFSCOPE_H_
