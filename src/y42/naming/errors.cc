#include "y42/naming/errors.h"

#include <mutex>

#include "y42/uniqueid/uniqueid.h"
#include "y42/ydlroot/time/time_types.h"

namespace y42::naming {

constexpr yerror::Package kPkg{"yx/y42/naming"};
const yerror::ErrorDef<> errInvalidString{kPkg, "errInvalidString", yerror::NoRetry,
                                          "{1:}{2:} string is of the wrong format and/or size{:_}"};
const yerror::ErrorDef<> errNotARoutingID{kPkg, "errNotARoutingID", yerror::NoRetry,
                                          "{1:}{2:} Not a RoutingID{:_}"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    uniqueid::Init();
    ydlroot::time::Init();
    yerror::RegisterAll({&errInvalidString, &errNotARoutingID});
  });
}

}  // namespace y42::naming
