// The RPC interface through which a parent process stops the process that
// it launched and follows the progress of that stop, in the interface form
// of y42/rpc/interface.h. Its methods carry no access tags: whether a caller
// may stop the process is the serving authorizer's decision.
#ifndef Y42_SERVICES_APPCYCLE_APPCYCLE_H_
#define Y42_SERVICES_APPCYCLE_APPCYCLE_H_

#include <cstdint>

#include "y42/rpc/interface.h"
#include "y42/ydl/record.h"

namespace y42::services::appcycle {

// The progress of a shutdown, as the remote Stop streams it.
struct Task {
  int32_t Progress = 0;
  int32_t Goal = 0;
  YDL_RECORD(Task, "yx/y42/services/appcycle.Task", Progress, Goal)
};

#define Y42_APPCYCLE_APPCYCLE(M, X)                                              \
  M(X, Stop,                                                                     \
    "// Stop initiates shutdown of the server.  It streams back periodic\n"      \
    "// updates to give the client an idea of how the shutdown is\n"             \
    "// progressing.",                                                           \
    (), (), (), STREAM(::y42::services::appcycle::Task, void))                   \
  M(X, ForceStop,                                                                \
    "// ForceStop tells the server to shut down right away.  It can be issued\n" \
    "// while a Stop is outstanding if for example the client does not want\n"   \
    "// to wait any longer.",                                                    \
    (), (), (), NOSTREAM)
YRPC_INTERFACE(AppCycle, "yx/y42/services/appcycle",
               "// AppCycle interfaces with the process running a yondra runtime.", (),
               Y42_APPCYCLE_APPCYCLE);

// Registers Task and builds the description table; idempotent.
void Init();

}  // namespace y42::services::appcycle

#endif  // Y42_SERVICES_APPCYCLE_APPCYCLE_H_
