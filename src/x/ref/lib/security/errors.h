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

extern const ::y42::yerror::ErrorDef<> errRootsAddPattern;
extern const ::y42::yerror::ErrorDef<> errStoreAddMismatch;
extern const ::y42::yerror::ErrorDef<std::string> errBadBlessingPattern;  // the pattern
extern const ::y42::yerror::ErrorDef<std::string, std::string>
    errBlessingsNotForKey;  // the blessings, the key
extern const ::y42::yerror::ErrorDef<> errDataOrSignerUnspecified;
extern const ::y42::yerror::ErrorDef<::y42::yerror::AnyParams> errImmutable;  // type, method
extern const ::y42::yerror::ErrorDef<::y42::yerror::AnyParams>
    errPublicKeyMismatch;  // principal's key, store's key
extern const ::y42::yerror::ErrorDef<base::Error> errCantCreateSigner;       // the cause
extern const ::y42::yerror::ErrorDef<base::Error> errCantLoadBlessingRoots;  // the cause
extern const ::y42::yerror::ErrorDef<base::Error> errCantLoadBlessingStore;  // the cause
extern const ::y42::yerror::ErrorDef<> errCantInitPrivateKey;
extern const ::y42::yerror::ErrorDef<std::string> errNotADirectory;  // the path
extern const ::y42::yerror::ErrorDef<std::string, base::Error>
    errCantCreate;  // the path, the cause
extern const ::y42::yerror::ErrorDef<std::string, base::Error>
    errCantOpenForWriting;                                             // the path, the cause
extern const ::y42::yerror::ErrorDef<base::Error> errCantGenerateKey;  // the cause
extern const ::y42::yerror::ErrorDef<std::string, base::Error>
    errCantSaveKey;  // the path, the cause
extern const ::y42::yerror::ErrorDef<std::string, std::string>
    errBadDataOrSig;  // data handle, signature handle
extern const ::y42::yerror::ErrorDef<::y42::yerror::AnyParams> errBadPassphrase;
extern const ::y42::yerror::ErrorDef<> errPassphraseRequired;
extern const ::y42::yerror::ErrorDef<> errNoPEMKeyBlock;
extern const ::y42::yerror::ErrorDef<std::string> errPEMKeyBlockBadType;  // the block type
extern const ::y42::yerror::ErrorDef<std::string> errCantSaveKeyType;     // the key type
extern const ::y42::yerror::ErrorDef<> errCantEncryptPEMBlock;            // the cause

// The two passphrase errors under their exported names.
inline const auto& ErrBadPassphrase = errBadPassphrase;
inline const auto& ErrPassphraseRequired = errPassphraseRequired;

namespace internal {
void RegisterErrors();
}  // namespace internal

}  // namespace x::ref::lib::security

#endif  // X_REF_LIB_SECURITY_ERRORS_H_
