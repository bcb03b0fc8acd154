/*
 * Defines the Task record and the AppCycle interface out of line, and sets up what they need once
 * per process, registering Task before AppCycleDesc() runs.
 */
#include "y42/services/appcycle/appcycle.h"

#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/ydl/record_impl.h"
#include "y42/yom/init.h"

namespace y42::services::appcycle {

YDL_DEFINE_RECORD(Task);
YRPC_DEFINE_INTERFACE(AppCycle, Y42_APPCYCLE_APPCYCLE);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yom::Init();
    ydl::Register<Task>();
    rpc::Init();
    (void)AppCycleDesc();
  });
}

}  // namespace y42::services::appcycle
