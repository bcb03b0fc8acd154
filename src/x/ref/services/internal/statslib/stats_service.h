// The statistics service over the process-wide statistics tree: one object
// per call, for the statistic named by its suffix (relative to the tree's
// root). It only reads the tree.
//
//   rpc::Object o = statslib::NewStatsService("system", 10 * base::Second);
//
// The object's invoker guards WatchGlob with the access tag of Value
// ("Debug"), and its signatures report that tag: a watch streams the same
// values that Value reads, so it needs the same right.
#ifndef X_REF_SERVICES_INTERNAL_STATSLIB_STATS_SERVICE_H_
#define X_REF_SERVICES_INTERNAL_STATSLIB_STATS_SERVICE_H_

#include <string>

#include "base/time.h"
#include "y42/rpc/call_model.h"
#include "y42/yerror/yerror_fwd.h"

namespace x::ref::services::internal::statslib {

// A new served statistics object for `suffix`; WatchGlob makes a pass every
// `watch_freq` after the previous pass's sends.
y42::rpc::Object NewStatsService(const std::string& suffix, base::Duration watch_freq);

// A pattern that does not parse, or another failure of the tree. Parameter:
// the suffix.
extern const y42::yerror::ErrorDef<std::string> errOperationFailed;

// Registers the error and starts the modules the service uses; idempotent.
void Init();

}  // namespace x::ref::services::internal::statslib

#endif  // X_REF_SERVICES_INTERNAL_STATSLIB_STATS_SERVICE_H_
