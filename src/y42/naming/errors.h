// The identified errors of the naming module. Init registers their formats.
#ifndef Y42_NAMING_ERRORS_H_
#define Y42_NAMING_ERRORS_H_

#include <string>

#include "y42/yerror/yerror.h"

namespace y42::naming {

extern const yerror::ErrorDef<> errInvalidString;
extern const yerror::ErrorDef<> errNotARoutingID;

// The errors of name resolution; callers compare them by identifier. The
// string parameter is the name.
extern const yerror::ErrorDef<> ErrNameExists;
extern const yerror::ErrorDef<std::string> ErrNoSuchName;
// Raised by mount tables for a name whose first element they do not know.
extern const yerror::ErrorDef<std::string> ErrNoSuchNameRoot;
extern const yerror::ErrorDef<> ErrResolutionDepthExceeded;
extern const yerror::ErrorDef<> ErrNoMountTable;

// Module start-up: registers the errors. Idempotent and thread-safe.
void Init();

}  // namespace y42::naming

#endif  // Y42_NAMING_ERRORS_H_
