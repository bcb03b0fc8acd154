#include "y42/naming/errors.h"

#include <mutex>

namespace y42::naming {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Register(errInvalidString.ID, errInvalidString.Action,
                     "{1:}{2:} string is of the wrong format and/or size{:_}");
    yerror::Register(errNotARoutingID.ID, errNotARoutingID.Action, "{1:}{2:} Not a RoutingID{:_}");
  });
}

}  // namespace y42::naming
