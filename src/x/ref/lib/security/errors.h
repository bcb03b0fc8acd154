// The identified errors of the credentials library: "yx/x/ref/lib/security."
// and the name, every action NoRetry, the English formats in errors.cc.
// Init (init.h) registers them. Errors are made without a context.
//
//   return yerror::New(errNotADirectory, nullptr, dir);
//   if (yerror::IDOf(err) == ErrBadPassphrase.ID) ...
#ifndef X_REF_LIB_SECURITY_ERRORS_H_
#define X_REF_LIB_SECURITY_ERRORS_H_

#include "y42/yerror/yerror.h"

namespace x::ref::lib::security {

#define X_SECURITY_ERROR(name) extern const ::y42::yerror::ErrorDef name;

X_SECURITY_ERROR(errRootsAddPattern)
X_SECURITY_ERROR(errStoreAddMismatch)
X_SECURITY_ERROR(errBadBlessingPattern)  // the pattern
X_SECURITY_ERROR(errBlessingsNotForKey)  // the blessings, the key
X_SECURITY_ERROR(errDataOrSignerUnspecified)
X_SECURITY_ERROR(errImmutable)              // type, method
X_SECURITY_ERROR(errPublicKeyMismatch)      // principal's key, store's key
X_SECURITY_ERROR(errCantCreateSigner)       // the cause
X_SECURITY_ERROR(errCantLoadBlessingRoots)  // the cause
X_SECURITY_ERROR(errCantLoadBlessingStore)  // the cause
X_SECURITY_ERROR(errCantInitPrivateKey)
X_SECURITY_ERROR(errNotADirectory)       // the path
X_SECURITY_ERROR(errCantCreate)          // the path, the cause
X_SECURITY_ERROR(errCantOpenForWriting)  // the path, the cause
X_SECURITY_ERROR(errCantGenerateKey)     // the cause
X_SECURITY_ERROR(errCantSaveKey)         // the path, the cause
X_SECURITY_ERROR(errBadDataOrSig)        // data handle, signature handle
X_SECURITY_ERROR(errBadPassphrase)
X_SECURITY_ERROR(errPassphraseRequired)
X_SECURITY_ERROR(errNoPEMKeyBlock)
X_SECURITY_ERROR(errPEMKeyBlockBadType)   // the block type
X_SECURITY_ERROR(errCantSaveKeyType)      // the key type
X_SECURITY_ERROR(errCantEncryptPEMBlock)  // the cause

#undef X_SECURITY_ERROR

// The two passphrase errors under their exported names.
inline const ::y42::yerror::ErrorDef& ErrBadPassphrase = errBadPassphrase;
inline const ::y42::yerror::ErrorDef& ErrPassphraseRequired = errPassphraseRequired;

namespace internal {
void RegisterErrors();
}  // namespace internal

}  // namespace x::ref::lib::security

#endif  // X_REF_LIB_SECURITY_ERRORS_H_
