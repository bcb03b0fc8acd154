// The identified errors of the naming module. Init registers their formats.
#ifndef Y42_NAMING_ERRORS_H_
#define Y42_NAMING_ERRORS_H_

#include "y42/yerror/yerror.h"

namespace y42::naming {

inline const yerror::IDAction errInvalidString{"yx/y42/naming.errInvalidString", yerror::NoRetry};
inline const yerror::IDAction errNotARoutingID{"yx/y42/naming.errNotARoutingID", yerror::NoRetry};

// Module start-up: registers the errors. Idempotent and thread-safe.
void Init();

}  // namespace y42::naming

#endif  // Y42_NAMING_ERRORS_H_
