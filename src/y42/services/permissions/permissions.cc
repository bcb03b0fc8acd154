/*
 * Defines the Object interface out of line and, once per process, initializes the RPC and access
 * modules before ObjectDesc() builds the tagged table.
 */
#include "y42/services/permissions/permissions.h"

#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"

namespace y42::services::permissions {

YRPC_DEFINE_INTERFACE(Object, Y42_PERMISSIONS_OBJECT);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    rpc::Init();
    access::Init();
    (void)ObjectDesc();
  });
}

}  // namespace y42::services::permissions
