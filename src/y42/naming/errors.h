// The identified errors of the naming module. Init registers their formats.
#ifndef Y42_NAMING_ERRORS_H_
#define Y42_NAMING_ERRORS_H_

#include "y42/yerror/yerror.h"

namespace y42::naming {

extern const yerror::ErrorDef<> errInvalidString;
extern const yerror::ErrorDef<> errNotARoutingID;

// Module start-up: registers the errors. Idempotent and thread-safe.
void Init();

}  // namespace y42::naming

#endif  // Y42_NAMING_ERRORS_H_
