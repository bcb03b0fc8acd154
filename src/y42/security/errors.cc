/*
 * Defines the package's errors, each with a name, a retry action and an English format, and
 * registers them. The template arguments of a definition give the types of its own parameters,
 * which the formats number from {3} on. Call sites pass them in that order, whatever order the
 * text uses them in. RegisterErrors then hands the whole set to the error registry and the message
 * catalogue.
 */
#include "y42/security/errors.h"

#include "y42/i18n/catalogue.h"

namespace y42::security {

// Being constexpr, this is ready before the definitions below are constructed from it.
constexpr yerror::Package kPkg{"yx/y42/security"};
const yerror::ErrorDef<std::string> errUnrecognizedKey{
    kPkg, "errUnrecognizedKey", yerror::NoRetry, "{1:}{2:}unrecognized PublicKey type({3}){:_}"};
// {3} is the hash name as found in the certificate, so it can be empty or a misspelling such as
// "sha256".
const yerror::ErrorDef<std::string> errSignCantHash{
    kPkg, "errSignCantHash", yerror::NoRetry,
    "{1:}{2:}unable to create bytes to sign from message with hashing function {3}{:_}"};
const yerror::ErrorDef<> errCantMarshalKey{
    kPkg, "errCantMarshalKey", yerror::NoRetry,
    "{1:}{2:}failed to marshal PublicKey into a Certificate{:_}"};
// For a certificate of alice signed under "S1" the text reads "signature on certificate(for alice)
// was not intended for certification (purpose=S1)". Tests match parts of it.
const yerror::ErrorDef<std::string, std::string> errInapproriateCertSignature{
    kPkg, "errInapproriateCertSignature", yerror::NoRetry,
    "{1:}{2:}signature on certificate(for {3}) was not intended for certification "
    "(purpose={4}){:_}"};
// The text places only the certificate's extension, {3}. The underlying error is the second
// parameter and has no numbered slot.
const yerror::ErrorDef<std::string, base::Error> errBadBlessingExtensionInCert{
    kPkg, "errBadBlessingExtensionInCert", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension in certificate(for {3}){:_}"};
const yerror::ErrorDef<std::string, std::string> errBadCertSignature{
    kPkg, "errBadCertSignature", yerror::NoRetry,
    "{1:}{2:}invalid Signature in certificate(for \"{3}\"), signing key{:_}"};
const yerror::ErrorDef<> errBadBlessingEmptyExtension{
    kPkg, "errBadBlessingEmptyExtension", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension(empty string){:_}"};
// {3} is the offending start, not the whole extension. The error for a bad end works the same way.
const yerror::ErrorDef<std::string> errBadBlessingBadStart{
    kPkg, "errBadBlessingBadStart", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension(starts with {3}){:_}"};
const yerror::ErrorDef<std::string> errBadBlessingBadEnd{
    kPkg, "errBadBlessingBadEnd", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension(ends with {3}){:_}"};
const yerror::ErrorDef<std::string> errBadBlessingExtension{
    kPkg, "errBadBlessingExtension", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension({3}){:_}"};
// Takes the whole extension first and the bad part second: "a::b" gives "a::b has :: as a
// substring". Both are strings, so swapping them would still compile.
const yerror::ErrorDef<std::string, std::string> errBadBlessingBadSubstring{
    kPkg, "errBadBlessingBadSubstring", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension({3} has {4} as a substring){:_}"};
// This format has no {1:} and {2:} slots, so its text is the same wherever the error arises. The
// same holds for errMultiplePublicKeys, errInvalidUnion and errMisconfiguredRoots.
const yerror::ErrorDef<> errEmptyChain{kPkg, "errEmptyChain", yerror::NoRetry,
                                       "empty certificate chain in blessings"};
const yerror::ErrorDef<> errMultiplePublicKeys{
    kPkg, "errMultiplePublicKeys", yerror::NoRetry,
    "invalid blessings: two certificate chains that bind to different public keys"};
const yerror::ErrorDef<> errInvalidUnion{
    kPkg, "errInvalidUnion", yerror::NoRetry,
    "cannot create union of blessings bound to different public keys"};
const yerror::ErrorDef<uniqueid::Id> CaveatNotRegistered{
    kPkg, "CaveatNotRegistered", yerror::NoRetry,
    "{1:}{2:} no validation function registered for caveat id {3}"};
const yerror::ErrorDef<uniqueid::Id> CaveatParamAny{
    kPkg, "CaveatParamAny", yerror::NoRetry, "{1:}{2:} caveat {3} uses illegal param type any"};
// The type received comes before the type wanted. The caveat descriptor and validator errors below
// take them the other way round.
const yerror::ErrorDef<uniqueid::Id, std::string, std::string> CaveatParamTypeMismatch{
    kPkg, "CaveatParamTypeMismatch", yerror::NoRetry,
    "{1:}{2:} bad param type: caveat {3} got {4}, want {5}"};
// The text uses {4} before {3}, but the arguments are still passed as id, type name, error.
const yerror::ErrorDef<uniqueid::Id, std::string, base::Error> CaveatParamCoding{
    kPkg, "CaveatParamCoding", yerror::NoRetry,
    "{1:}{2:} unable to encode/decode caveat param(type={4}) for caveat {3}: {5}"};
const yerror::ErrorDef<base::Error> CaveatValidation{kPkg, "CaveatValidation", yerror::NoRetry,
                                                     "{1:}{2:} caveat validation failed: {3}"};
// After the id come two groups of three: {4} to {6} describe the first registration and {7} to {9}
// the second. All six are strings, so the compiler does not notice a wrong order.
const yerror::ErrorDef<uniqueid::Id, std::string, std::string, std::string, std::string,
                       std::string, std::string>
    errCaveatRegisteredTwice{
        kPkg, "errCaveatRegisteredTwice", yerror::NoRetry,
        "{1:}{2:}Caveat with UUID {3} registered twice. Once with ({4}, fn={5}) from {6}, once "
        "with ({7}, fn={8}) from {9}{:_}"};
const yerror::ErrorDef<std::string> errBadCaveatDescriptorType{
    kPkg, "errBadCaveatDescriptorType", yerror::NoRetry,
    "{1:}{2:}invalid caveat descriptor: ydl.Type({3}) cannot be converted to a native type "
    "of this program{:_}"};
// Expected kind first, actual kind second.
const yerror::ErrorDef<std::string, std::string> errBadCaveatDescriptorKind{
    kPkg, "errBadCaveatDescriptorKind", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: must be {3}, not {4}{:_}"};
// AnyParams does not list parameter types here, so the call site alone must see to it that {3} is
// the expected number and {4} the actual one.
const yerror::ErrorDef<yerror::AnyParams> errBadCaveatOutputNum{
    kPkg, "errBadCaveatOutputNum", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: expected {3} outputs, not {4}{:_}"};
const yerror::ErrorDef<yerror::AnyParams> errBadCaveatOutput{
    kPkg, "errBadCaveatOutput", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: output must be {3}, not {4}{:_}"};
const yerror::ErrorDef<yerror::AnyParams> errBadCaveatInputs{
    kPkg, "errBadCaveatInputs", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: expected {3} inputs, not {4}{:_}"};
const yerror::ErrorDef<yerror::AnyParams> errBadCaveat1stArg{
    kPkg, "errBadCaveat1stArg", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: first argument must be {3}, not {4}{:_}"};
const yerror::ErrorDef<yerror::AnyParams> errBadCaveat2ndArg{
    kPkg, "errBadCaveat2ndArg", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: second argument must be {3}, not {4}{:_}"};
// Typed as two strings, unlike the errors for the first and second argument, which use AnyParams.
const yerror::ErrorDef<std::string, std::string> errBadCaveat3rdArg{
    kPkg, "errBadCaveat3rdArg", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: third argument must be {3}, not {4}{:_}"};
// Dischargeable returns this for the first embedded caveat that fails, with the caveat's text as
// {3} and its own error as {4}.
const yerror::ErrorDef<std::string, base::Error> errBadCaveatRestriction{
    kPkg, "errBadCaveatRestriction", yerror::NoRetry,
    "{1:}{2:}could not validate embedded restriction({3}): {4}{:_}"};
// {3} is the name of the parameter record's type rather than a caveat id. The id cannot be given,
// as computing it needs the very key that failed to decode.
const yerror::ErrorDef<std::string, base::Error> errCantUnmarshalDischargeKey{
    kPkg, "errCantUnmarshalDischargeKey", yerror::NoRetry,
    "{1:}{2:}invalid {3}: failed to unmarshal discharger's public key: {4}{:_}"};
// The two literals join without a space, so the text reads "discharges(purpose=...".
// verifyDischarge returns this before it computes a digest or consults the cache.
const yerror::ErrorDef<std::string, std::string> errInapproriateDischargeSignature{
    kPkg, "errInapproriateDischargeSignature", yerror::NoRetry,
    "{1:}{2:}signature on discharge for caveat {3} was not intended for discharges"
    "(purpose={4}){:_}"};
// Reached only once the purpose was right, so it means that the signature does not match the
// content under the given key.
const yerror::ErrorDef<std::string> errBadDischargeSignature{
    kPkg, "errBadDischargeSignature", yerror::NoRetry,
    "{1:}{2:}signature verification on discharge for caveat {3} failed{:_}"};
const yerror::ErrorDef<> errNilStore{kPkg, "errNilStore", yerror::NoRetry,
                                     "{1:}{2:}underlying BlessingStore object is nil{:_}"};
const yerror::ErrorDef<> errNilRoots{kPkg, "errNilRoots", yerror::NoRetry,
                                     "{1:}{2:}underlying BlessingRoots object is nil{:_}"};
const yerror::ErrorDef<> errNeedCert{
    kPkg, "errNeedCert", yerror::NoRetry,
    "{1:}{2:}the Blessings to bless 'with' must have at least one certificate{:_}"};
// The store's key comes first and the signer's second. Both are strings, so only the order tells
// them apart.
const yerror::ErrorDef<std::string, std::string> errBadStoreKey{
    kPkg, "errBadStoreKey", yerror::NoRetry,
    "{1:}{2:}store's public key: {3} does not match signer's public key: {4}{:_}"};
const yerror::ErrorDef<std::string, std::string> errCantExtendBlessing{
    kPkg, "errCantExtendBlessing", yerror::NoRetry,
    "{1:}{2:}Principal with public key {3} cannot extend blessing with public key {4}{:_}"};
const yerror::ErrorDef<std::string> errCantMintDischarges{
    kPkg, "errCantMintDischarges", yerror::NoRetry, "{1:}{2:}cannot mint discharges for {3}{:_}"};
const yerror::ErrorDef<base::Error> errCantSignDischarge{
    kPkg, "errCantSignDischarge", yerror::NoRetry, "{1:}{2:}failed to sign discharge: {3}{:_}"};
// Untyped parameters: the call site must pass the root certificate's extension first and the
// decoding error second.
const yerror::ErrorDef<yerror::AnyParams> errCantUnmarshalKey{
    kPkg, "errCantUnmarshalKey", yerror::NoRetry,
    "{1:}{2:}failed to unmarshal public key in root certificate with Extension: {3}: "
    "{4}{:_}"};
const yerror::ErrorDef<> errMisconfiguredRoots{kPkg, "errMisconfiguredRoots", yerror::NoRetry,
                                               "recognized root certificates not configured"};
const yerror::ErrorDef<> errNeedRoots{kPkg, "errNeedRoots", yerror::NoRetry,
                                      "{1:}{2:}principal does not have any BlessingRoots{:_}"};
const yerror::ErrorDef<std::string, std::string, base::Error> errCantAddRoot{
    kPkg, "errCantAddRoot", yerror::NoRetry,
    "{1:}{2:}failed to Add root: {3} for pattern: {4} to this principal's roots: {5}{:_}"};
// The second parameter is a base::Any, so it can carry values of different types. It is placed by
// {:4} at the end, where most other formats have {:_}.
const yerror::ErrorDef<std::string, base::Any> UnrecognizedRoot{
    kPkg, "UnrecognizedRoot", yerror::NoRetry,
    "{1:}{2:} unrecognized public key {3} in root certificate{:4}"};
// The order is the presented names, the rejected blessings, then the names of the authorizing
// principal. The first and last have the same type, so a swap would compile and reverse the
// meaning.
const yerror::ErrorDef<std::vector<std::string>, std::vector<RejectedBlessing>,
                       std::vector<std::string>>
    AuthorizationFailed{
        kPkg, "AuthorizationFailed", yerror::NoRetry,
        "{1:}{2:} principal with blessings {3} (rejected {4}) is not authorized by principal "
        "with blessings {5}"};
// The endpoint's blessings lead here, so the presented names are {4} and the rejected ones {5},
// each one place later than in AuthorizationFailed.
const yerror::ErrorDef<std::string, std::vector<std::string>, std::vector<RejectedBlessing>>
    EndpointAuthorizationFailed{
        kPkg, "EndpointAuthorizationFailed", yerror::NoRetry,
        "{1:}{2:} blessings in endpoint {3} not matched by blessings presented: {4} "
        "(rejected {5})"};
const yerror::ErrorDef<> ConstCaveatValidation{
    kPkg, "ConstCaveatValidation", yerror::NoRetry,
    "{1:}{2:} false const caveat always fails validation"};
// Both times are passed as strings, so the call site formats them: the current time first, then
// the expiry.
const yerror::ErrorDef<std::string, std::string> ExpiryCaveatValidation{
    kPkg, "ExpiryCaveatValidation", yerror::NoRetry, "{1:}{2:} now({3}) is after expiry({4})"};
const yerror::ErrorDef<std::string, std::vector<std::string>> MethodCaveatValidation{
    kPkg, "MethodCaveatValidation", yerror::NoRetry, "{1:}{2:} method {3} not in list {4}"};
// The text names {4} before {3}. The arguments are the peer's blessings first and the caveat's
// patterns second, and their types are equal, so a swap goes unnoticed by the compiler.
const yerror::ErrorDef<std::vector<std::string>, std::vector<std::string>>
    PeerBlessingsCaveatValidation{
        kPkg, "PeerBlessingsCaveatValidation", yerror::NoRetry,
        "{1:}{2:} patterns in peer blessings caveat {4} not matched by the peer {3}"};
const yerror::ErrorDef<std::string> errMissingDischarge{
    kPkg, "errMissingDischarge", yerror::NoRetry,
    "{1:}{2:}missing discharge for third party caveat(id={3}){:_}"};
const yerror::ErrorDef<std::string, std::string> errInvalidDischarge{
    kPkg, "errInvalidDischarge", yerror::NoRetry,
    "{1:}{2:}invalid discharge({3}) for caveat({4}){:_}"};
// As with errBadBlessingExtensionInCert, the inner error is passed second and has no numbered slot
// in the text.
const yerror::ErrorDef<std::string, base::Error> errFailedDischarge{
    kPkg, "errFailedDischarge", yerror::NoRetry,
    "{1:}{2:}a caveat({3}) on the discharge failed to validate{:_}"};

namespace internal {

// Must run after the definitions above are constructed, since it reads their IDs and formats
// through these pointers. A new definition has to be added to the list as well, or this function
// neither registers it nor gives its format to the catalogue.
void RegisterErrors() {
  static const yerror::ErrorDefBase* const kAll[] = {
      &errUnrecognizedKey,
      &errSignCantHash,
      &errCantMarshalKey,
      &errInapproriateCertSignature,
      &errBadBlessingExtensionInCert,
      &errBadCertSignature,
      &errBadBlessingEmptyExtension,
      &errBadBlessingBadStart,
      &errBadBlessingBadEnd,
      &errBadBlessingExtension,
      &errBadBlessingBadSubstring,
      &errEmptyChain,
      &errMultiplePublicKeys,
      &errInvalidUnion,
      &CaveatNotRegistered,
      &CaveatParamAny,
      &CaveatParamTypeMismatch,
      &CaveatParamCoding,
      &CaveatValidation,
      &errCaveatRegisteredTwice,
      &errBadCaveatDescriptorType,
      &errBadCaveatDescriptorKind,
      &errBadCaveatOutputNum,
      &errBadCaveatOutput,
      &errBadCaveatInputs,
      &errBadCaveat1stArg,
      &errBadCaveat2ndArg,
      &errBadCaveat3rdArg,
      &errBadCaveatRestriction,
      &errCantUnmarshalDischargeKey,
      &errInapproriateDischargeSignature,
      &errBadDischargeSignature,
      &errNilStore,
      &errNilRoots,
      &errNeedCert,
      &errBadStoreKey,
      &errCantExtendBlessing,
      &errCantMintDischarges,
      &errCantSignDischarge,
      &errCantUnmarshalKey,
      &errMisconfiguredRoots,
      &errNeedRoots,
      &errCantAddRoot,
      &UnrecognizedRoot,
      &AuthorizationFailed,
      &EndpointAuthorizationFailed,
      &ConstCaveatValidation,
      &ExpiryCaveatValidation,
      &MethodCaveatValidation,
      &PeerBlessingsCaveatValidation,
      &errMissingDischarge,
      &errInvalidDischarge,
      &errFailedDischarge,
  };
  yerror::RegisterAll(kAll);
  // The schema start-up sets each format once more for "en".
  for (const yerror::ErrorDefBase* e : kAll) i18n::Cat().SetWithBase("en", e->ID, e->EnglishFormat);
}

}  // namespace internal
}  // namespace y42::security
