// Forward declarations of the principal and its stores (principal.h), for a
// header that holds or passes them by pointer or reference only.
#ifndef Y42_SECURITY_PRINCIPAL_FWD_H_
#define Y42_SECURITY_PRINCIPAL_FWD_H_

namespace y42::security {

class Principal;
class BlessingStore;
class BlessingRoots;

}  // namespace y42::security

#endif  // Y42_SECURITY_PRINCIPAL_FWD_H_
