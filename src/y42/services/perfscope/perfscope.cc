/*
 * Defines the Perfscope interface out of line and runs its one-time setup; no record is registered
 * because the methods use only strings, integers and byte lists.
 */
#include "y42/services/perfscope/perfscope.h"

#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"
#include "y42/yom/init.h"

namespace y42::services::perfscope {

YRPC_DEFINE_INTERFACE(Perfscope, Y42_PERFSCOPE_PERFSCOPE);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yom::Init();
    rpc::Init();
    security::access::Init();
    (void)PerfscopeDesc();
  });
}

}  // namespace y42::services::perfscope
