// The generic permissions interface: access control of an object through
// its permissions, in the interface form of y42/rpc/interface.h. A service
// that controls access dynamically embeds it and tags each of its other
// methods with an access tag.
#ifndef Y42_SERVICES_PERMISSIONS_PERMISSIONS_H_
#define Y42_SERVICES_PERMISSIONS_PERMISSIONS_H_

#include <string>

#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"

namespace y42::services::permissions {

namespace access = security::access;

#define Y42_PERMISSIONS_OBJECT(M, X)                                                          \
  M(X, SetPermissions,                                                                        \
    "// SetPermissions replaces the current permissions of the object. A non-empty version\n" \
    "// must be the one GetPermissions returned, else the call fails with BadVersion; an\n"   \
    "// empty version replaces them unconditionally. Permissions are expected to be small.",  \
    (access::Admin), ((access::Permissions, perms), (std::string, version)), (), NOSTREAM)    \
  M(X, GetPermissions,                                                                        \
    "// GetPermissions returns the complete, current permissions of the object and their\n"   \
    "// version; every successful SetPermissions makes the version stale.",                   \
    (access::Admin), (), ((access::Permissions, perms), (std::string, version)), NOSTREAM)
YRPC_INTERFACE(Object, "yx/y42/services/permissions",
               "// Object provides access control for objects. A service that controls access\n"
               "// dynamically embeds it and tags each of its other methods with an access tag\n"
               "// such as Admin, Read, Write or Resolve.",
               (), Y42_PERMISSIONS_OBJECT);

// Builds the description table with its tags; idempotent.
void Init();

}  // namespace y42::services::permissions

#endif  // Y42_SERVICES_PERMISSIONS_PERMISSIONS_H_
