// The service, collection and row interfaces (service.h), defined once.
#include "y42/services/tidestore/service.h"

#include "y42/rpc/interface_impl.h"

namespace y42::services::tidestore {

YRPC_DEFINE_INTERFACE(Service, Y42_TIDESTORE_SERVICE);
YRPC_DEFINE_INTERFACE(Collection, Y42_TIDESTORE_COLLECTION);
YRPC_DEFINE_INTERFACE(Row, Y42_TIDESTORE_ROW);

}  // namespace y42::services::tidestore
