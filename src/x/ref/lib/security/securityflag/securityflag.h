// The authorizer and permissions given by the permissions flags.
//
//   securityflag::Init();                       // registers the flag group
//   ...the runtime parses the command line...
//   auto authz = securityflag::NewAuthorizerOrDie();   // null: no flag given
//
// The literal flag overrides the file registered under the name "runtime".
// The flags are read at every call.
#ifndef X_REF_LIB_SECURITY_SECURITYFLAG_SECURITYFLAG_H_
#define X_REF_LIB_SECURITY_SECURITYFLAG_SECURITYFLAG_H_

#include <memory>

#include "base/flag.h"
#include "base/result.h"
#include "x/ref/lib/flags/permissions_flags.h"
#include "y42/security/access/access.h"

namespace x::ref::lib::security::securityflag {

extern const y42::yerror::ErrorDef<std::string> errCantOpenPermissionsFile;

// Registers the error and the permissions flag group on the process's
// command line. Idempotent.
void Init();

// The authorizer of the flags, or null when neither flag is given. A literal
// that is not valid permissions JSON stops the process.
std::shared_ptr<const y42::security::Authorizer> NewAuthorizerOrDie();
// The permissions of the flags; null (and no error) when neither is given.
base::Result<y42::security::access::PermissionsPtr> PermissionsFromFlag();

namespace internal {
std::shared_ptr<const y42::security::Authorizer> NewAuthorizerOrDie(
    const flags::PermissionsFlags& f);
base::Result<y42::security::access::PermissionsPtr> PermissionsFromFlag(
    const flags::PermissionsFlags& f);
}  // namespace internal

}  // namespace x::ref::lib::security::securityflag

#endif  // X_REF_LIB_SECURITY_SECURITYFLAG_SECURITYFLAG_H_
