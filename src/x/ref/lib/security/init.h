// Start-up of the credentials library: its errors and schema records, after
// the security model and the signed serialization. Idempotent and
// thread-safe; the constructors of this library run it themselves.
#ifndef X_REF_LIB_SECURITY_INIT_H_
#define X_REF_LIB_SECURITY_INIT_H_

namespace x::ref::lib::security {

void Init();

}  // namespace x::ref::lib::security

#endif  // X_REF_LIB_SECURITY_INIT_H_
