// The trace service: the request traces of the store that the call's
// context carries, one by id or all of them. Stateless; one object per
// lookup.
#ifndef X_REF_SERVICES_INTERNAL_YTRACELIB_YTRACE_SERVICE_H_
#define X_REF_SERVICES_INTERNAL_YTRACELIB_YTRACE_SERVICE_H_

#include "y42/rpc/call_model.h"

namespace x::ref::services::internal::ytracelib {

// A new served trace object.
y42::rpc::Object NewYtraceService();

// Starts the modules the service uses; idempotent.
void Init();

}  // namespace x::ref::services::internal::ytracelib

#endif  // X_REF_SERVICES_INTERNAL_YTRACELIB_YTRACE_SERVICE_H_
