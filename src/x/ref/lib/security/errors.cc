#include "x/ref/lib/security/errors.h"

namespace x::ref::lib::security {

namespace yerror = ::y42::yerror;

#define X_SECURITY_ERROR(name, format) \
  const yerror::ErrorDef name{"yx/x/ref/lib/security." #name, yerror::NoRetry, format};

X_SECURITY_ERROR(errRootsAddPattern,
                 "{1:}{2:} a root cannot be recognized for all blessing names (i.e., the pattern "
                 "'...')")
X_SECURITY_ERROR(errStoreAddMismatch,
                 "{1:}{2:} blessing's public key does not match store's public key{:_}")
X_SECURITY_ERROR(errBadBlessingPattern, "{1:}{2:} {3} is an invalid BlessingPattern{:_}")
X_SECURITY_ERROR(errBlessingsNotForKey,
                 "{1:}{2:} read Blessings: {3} that are not for provided PublicKey{:_}")
X_SECURITY_ERROR(errDataOrSignerUnspecified,
                 "{1:}{2:} persisted data or signer is not specified{:_}")
X_SECURITY_ERROR(errImmutable,
                 "{1:}{2:} mutation not supported on this immutable type (type={3:} method={4:}")
X_SECURITY_ERROR(errPublicKeyMismatch,
                 "{1:}{2:} principal's public key {3:} does not match store's public key {4:}")
X_SECURITY_ERROR(errCantCreateSigner, "{1:}{2:} failed to create serialization.Signer{:_}")
X_SECURITY_ERROR(errCantLoadBlessingRoots, "{1:}{2:} failed to load BlessingRoots{:_}")
X_SECURITY_ERROR(errCantLoadBlessingStore, "{1:}{2:} failed to load BlessingStore{:_}")
X_SECURITY_ERROR(errCantInitPrivateKey, "{1:}{2:} failed to initialize private key{:_}")
X_SECURITY_ERROR(errNotADirectory, "{1:}{2:} {3} is not a directory{:_}")
X_SECURITY_ERROR(errCantCreate, "{1:}{2:} failed to create {3}{:_}")
X_SECURITY_ERROR(errCantOpenForWriting, "{1:}{2:} failed to open {3} for writing{:_}")
X_SECURITY_ERROR(errCantGenerateKey, "{1:}{2:} failed to generate private key{:_}")
X_SECURITY_ERROR(errCantSaveKey, "{1:}{2:} failed to save private key to {3}{:_}")
X_SECURITY_ERROR(errBadDataOrSig, "{1:}{2:} invalid data/signature handles data:{3} sig:{4}{:_}")
X_SECURITY_ERROR(errBadPassphrase, "{1:}{2:} passphrase incorrect for decrypting private key{:_}")
X_SECURITY_ERROR(errPassphraseRequired,
                 "{1:}{2:} passphrase required for decrypting private key{:_}")
X_SECURITY_ERROR(errNoPEMKeyBlock, "{1:}{2:} no PEM key block read{:_}")
X_SECURITY_ERROR(errPEMKeyBlockBadType, "{1:}{2:} PEM key block has an unrecognized type{:_}")
X_SECURITY_ERROR(errCantSaveKeyType, "{1:}{2:} key of type {3} cannot be saved{:_}")
X_SECURITY_ERROR(errCantEncryptPEMBlock, "{1:}{2:} failed to encrypt pem block{:_}")

#undef X_SECURITY_ERROR

namespace internal {
void RegisterErrors() {
  yerror::RegisterAll({&errRootsAddPattern,
                       &errStoreAddMismatch,
                       &errBadBlessingPattern,
                       &errBlessingsNotForKey,
                       &errDataOrSignerUnspecified,
                       &errImmutable,
                       &errPublicKeyMismatch,
                       &errCantCreateSigner,
                       &errCantLoadBlessingRoots,
                       &errCantLoadBlessingStore,
                       &errCantInitPrivateKey,
                       &errNotADirectory,
                       &errCantCreate,
                       &errCantOpenForWriting,
                       &errCantGenerateKey,
                       &errCantSaveKey,
                       &errBadDataOrSig,
                       &errBadPassphrase,
                       &errPassphraseRequired,
                       &errNoPEMKeyBlock,
                       &errPEMKeyBlockBadType,
                       &errCantSaveKeyType,
                       &errCantEncryptPEMBlock});
}
}  // namespace internal

}  // namespace x::ref::lib::security
