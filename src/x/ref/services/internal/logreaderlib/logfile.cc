#include "x/ref/services/internal/logreaderlib/logfile.h"

namespace x::ref::services::internal::logreaderlib {

// Placeholder until the log reader lands: no object, so the name is not
// served.
y42::rpc::Object NewLogFileService(const std::string&, const std::string&) { return {}; }

}  // namespace x::ref::services::internal::logreaderlib
