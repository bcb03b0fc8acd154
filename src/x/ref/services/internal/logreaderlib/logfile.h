// The log reader's objects: one per looked-up name below the debug tree's
// "logs" (the empty name is the root, listing the priorities).
#ifndef X_REF_SERVICES_INTERNAL_LOGREADERLIB_LOGFILE_H_
#define X_REF_SERVICES_INTERNAL_LOGREADERLIB_LOGFILE_H_

#include <string>

#include "y42/rpc/call_model.h"

namespace x::ref::services::internal::logreaderlib {

// The served log object named `suffix`; `root` is the path of the host's
// log tool, empty for the default one. An empty Object when the service is
// not available in this build.
y42::rpc::Object NewLogFileService(const std::string& root, const std::string& suffix);

}  // namespace x::ref::services::internal::logreaderlib

#endif  // X_REF_SERVICES_INTERNAL_LOGREADERLIB_LOGFILE_H_
