/*
 * Defines the error values that the rest of the library returns and hands them to the yerror
 * registry. Each definition joins the package path, a name, the NoRetry action and an English
 * format, while its template arguments fix the types a caller passes. The extern declarations in
 * the included header give these constants external linkage. RegisterErrors runs from Init and
 * lists each definition by address, so a new error needs a declaration, a definition and an entry
 * in that list.
 */
#include "x/ref/lib/security/errors.h"

namespace x::ref::lib::security {

namespace yerror = ::y42::yerror;

// Shared by the definitions below as the prefix of their ids; changing it changes what callers
// compare against.
constexpr yerror::Package kPkg{"yx/x/ref/lib/security"};
const yerror::ErrorDef<> errRootsAddPattern{
    kPkg, "errRootsAddPattern", yerror::NoRetry,
    "{1:}{2:} a root cannot be recognized for all blessing names (i.e., the pattern "
    "'...')"};
const yerror::ErrorDef<> errStoreAddMismatch{
    kPkg, "errStoreAddMismatch", yerror::NoRetry,
    "{1:}{2:} blessing's public key does not match store's public key{:_}"};
// The first parameter of an error fills slot {3}, as slots {1:} and {2:} are not for the caller's
// own arguments.
const yerror::ErrorDef<std::string> errBadBlessingPattern{
    kPkg, "errBadBlessingPattern", yerror::NoRetry,
    "{1:}{2:} {3} is an invalid BlessingPattern{:_}"};
// Two strings are passed but only the first, the blessings, has a numbered slot; the key is left
// to the trailing {:_}.
const yerror::ErrorDef<std::string, std::string> errBlessingsNotForKey{
    kPkg, "errBlessingsNotForKey", yerror::NoRetry,
    "{1:}{2:} read Blessings: {3} that are not for provided PublicKey{:_}"};
const yerror::ErrorDef<> errDataOrSignerUnspecified{
    kPkg, "errDataOrSignerUnspecified", yerror::NoRetry,
    "{1:}{2:} persisted data or signer is not specified{:_}"};
// AnyParams doesn't spell out the parameter types, so the format is what fixes the order: the type
// in {3:}, then the method in {4:}.
const yerror::ErrorDef<yerror::AnyParams> errImmutable{
    kPkg, "errImmutable", yerror::NoRetry,
    "{1:}{2:} mutation not supported on this immutable type (type={3:} method={4:}"};
// Order matters here too: the principal's key goes first and the store's second, or the message
// blames the wrong side.
const yerror::ErrorDef<yerror::AnyParams> errPublicKeyMismatch{
    kPkg, "errPublicKeyMismatch", yerror::NoRetry,
    "{1:}{2:} principal's public key {3:} does not match store's public key {4:}"};
// The cause has no numbered slot in this format, only the trailing {:_}; the two load errors below
// work the same way.
const yerror::ErrorDef<base::Error> errCantCreateSigner{
    kPkg, "errCantCreateSigner", yerror::NoRetry,
    "{1:}{2:} failed to create serialization.Signer{:_}"};
const yerror::ErrorDef<base::Error> errCantLoadBlessingRoots{
    kPkg, "errCantLoadBlessingRoots", yerror::NoRetry, "{1:}{2:} failed to load BlessingRoots{:_}"};
const yerror::ErrorDef<base::Error> errCantLoadBlessingStore{
    kPkg, "errCantLoadBlessingStore", yerror::NoRetry, "{1:}{2:} failed to load BlessingStore{:_}"};
const yerror::ErrorDef<> errCantInitPrivateKey{kPkg, "errCantInitPrivateKey", yerror::NoRetry,
                                               "{1:}{2:} failed to initialize private key{:_}"};
const yerror::ErrorDef<std::string> errNotADirectory{kPkg, "errNotADirectory", yerror::NoRetry,
                                                     "{1:}{2:} {3} is not a directory{:_}"};
// The path is the first argument and fills {3}; the cause comes second.
const yerror::ErrorDef<std::string, base::Error> errCantCreate{
    kPkg, "errCantCreate", yerror::NoRetry, "{1:}{2:} failed to create {3}{:_}"};
const yerror::ErrorDef<std::string, base::Error> errCantOpenForWriting{
    kPkg, "errCantOpenForWriting", yerror::NoRetry, "{1:}{2:} failed to open {3} for writing{:_}"};
const yerror::ErrorDef<base::Error> errCantGenerateKey{
    kPkg, "errCantGenerateKey", yerror::NoRetry, "{1:}{2:} failed to generate private key{:_}"};
const yerror::ErrorDef<std::string, base::Error> errCantSaveKey{
    kPkg, "errCantSaveKey", yerror::NoRetry, "{1:}{2:} failed to save private key to {3}{:_}"};
// Both handles are strings, so the compiler can't catch a swap: data fills {3} and the signature
// {4}.
const yerror::ErrorDef<std::string, std::string> errBadDataOrSig{
    kPkg, "errBadDataOrSig", yerror::NoRetry,
    "{1:}{2:} invalid data/signature handles data:{3} sig:{4}{:_}"};
const yerror::ErrorDef<yerror::AnyParams> errBadPassphrase{
    kPkg, "errBadPassphrase", yerror::NoRetry,
    "{1:}{2:} passphrase incorrect for decrypting private key{:_}"};
// Kept apart from errBadPassphrase so that a caller can tell by id a missing passphrase from a
// wrong one.
const yerror::ErrorDef<> errPassphraseRequired{
    kPkg, "errPassphraseRequired", yerror::NoRetry,
    "{1:}{2:} passphrase required for decrypting private key{:_}"};
const yerror::ErrorDef<> errNoPEMKeyBlock{kPkg, "errNoPEMKeyBlock", yerror::NoRetry,
                                          "{1:}{2:} no PEM key block read{:_}"};
// The block type is passed but has no numbered slot, unlike the key type in errCantSaveKeyType,
// which fills {3}.
const yerror::ErrorDef<std::string> errPEMKeyBlockBadType{
    kPkg, "errPEMKeyBlockBadType", yerror::NoRetry,
    "{1:}{2:} PEM key block has an unrecognized type{:_}"};
const yerror::ErrorDef<std::string> errCantSaveKeyType{
    kPkg, "errCantSaveKeyType", yerror::NoRetry, "{1:}{2:} key of type {3} cannot be saved{:_}"};
const yerror::ErrorDef<> errCantEncryptPEMBlock{kPkg, "errCantEncryptPEMBlock", yerror::NoRetry,
                                                "{1:}{2:} failed to encrypt pem block{:_}"};

namespace internal {
// The registry gets pointers, which is fine because the definitions have static storage. Init
// calls this inside its call_once, so it runs once per process by that path.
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
