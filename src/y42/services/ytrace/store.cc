/*
 * Builds the trace Store interface; Init brings up RPC, access and the trace types first, because
 * the table's tags and arguments use them.
 */
#include "y42/services/ytrace/store.h"

#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"

namespace y42::services::ytrace {

YRPC_DEFINE_INTERFACE(Store, Y42_SERVICES_YTRACE_STORE);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    rpc::Init();
    security::access::Init();
    y42::ytrace::Init();
    (void)StoreDesc();
  });
}

}  // namespace y42::services::ytrace
