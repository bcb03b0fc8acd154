#include "y42/security/errors.h"

#include "y42/i18n/catalogue.h"

namespace y42::security {

const yerror::ErrorDef errUnrecognizedKey{"yx/y42/security.errUnrecognizedKey", yerror::NoRetry,
                                          "{1:}{2:}unrecognized PublicKey type({3}){:_}"};
const yerror::ErrorDef errSignCantHash{
    "yx/y42/security.errSignCantHash", yerror::NoRetry,
    "{1:}{2:}unable to create bytes to sign from message with hashing function {3}{:_}"};
const yerror::ErrorDef errCantMarshalKey{
    "yx/y42/security.errCantMarshalKey", yerror::NoRetry,
    "{1:}{2:}failed to marshal PublicKey into a Certificate{:_}"};
const yerror::ErrorDef errInapproriateCertSignature{
    "yx/y42/security.errInapproriateCertSignature", yerror::NoRetry,
    "{1:}{2:}signature on certificate(for {3}) was not intended for certification "
    "(purpose={4}){:_}"};
const yerror::ErrorDef errBadBlessingExtensionInCert{
    "yx/y42/security.errBadBlessingExtensionInCert", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension in certificate(for {3}){:_}"};
const yerror::ErrorDef errBadCertSignature{
    "yx/y42/security.errBadCertSignature", yerror::NoRetry,
    "{1:}{2:}invalid Signature in certificate(for \"{3}\"), signing key{:_}"};
const yerror::ErrorDef errBadBlessingEmptyExtension{
    "yx/y42/security.errBadBlessingEmptyExtension", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension(empty string){:_}"};
const yerror::ErrorDef errBadBlessingBadStart{
    "yx/y42/security.errBadBlessingBadStart", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension(starts with {3}){:_}"};
const yerror::ErrorDef errBadBlessingBadEnd{
    "yx/y42/security.errBadBlessingBadEnd", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension(ends with {3}){:_}"};
const yerror::ErrorDef errBadBlessingExtension{"yx/y42/security.errBadBlessingExtension",
                                               yerror::NoRetry,
                                               "{1:}{2:}invalid blessing extension({3}){:_}"};
const yerror::ErrorDef errBadBlessingBadSubstring{
    "yx/y42/security.errBadBlessingBadSubstring", yerror::NoRetry,
    "{1:}{2:}invalid blessing extension({3} has {4} as a substring){:_}"};
const yerror::ErrorDef errEmptyChain{"yx/y42/security.errEmptyChain", yerror::NoRetry,
                                     "empty certificate chain in blessings"};
const yerror::ErrorDef errMultiplePublicKeys{
    "yx/y42/security.errMultiplePublicKeys", yerror::NoRetry,
    "invalid blessings: two certificate chains that bind to different public keys"};
const yerror::ErrorDef errInvalidUnion{
    "yx/y42/security.errInvalidUnion", yerror::NoRetry,
    "cannot create union of blessings bound to different public keys"};
const yerror::ErrorDef CaveatNotRegistered{
    "yx/y42/security.CaveatNotRegistered", yerror::NoRetry,
    "{1:}{2:} no validation function registered for caveat id {3}"};
const yerror::ErrorDef CaveatParamAny{"yx/y42/security.CaveatParamAny", yerror::NoRetry,
                                      "{1:}{2:} caveat {3} uses illegal param type any"};
const yerror::ErrorDef CaveatParamTypeMismatch{
    "yx/y42/security.CaveatParamTypeMismatch", yerror::NoRetry,
    "{1:}{2:} bad param type: caveat {3} got {4}, want {5}"};
const yerror::ErrorDef CaveatParamCoding{
    "yx/y42/security.CaveatParamCoding", yerror::NoRetry,
    "{1:}{2:} unable to encode/decode caveat param(type={4}) for caveat {3}: {5}"};
const yerror::ErrorDef CaveatValidation{"yx/y42/security.CaveatValidation", yerror::NoRetry,
                                        "{1:}{2:} caveat validation failed: {3}"};
const yerror::ErrorDef errCaveatRegisteredTwice{
    "yx/y42/security.errCaveatRegisteredTwice", yerror::NoRetry,
    "{1:}{2:}Caveat with UUID {3} registered twice. Once with ({4}, fn={5}) from {6}, once "
    "with ({7}, fn={8}) from {9}{:_}"};
const yerror::ErrorDef errBadCaveatDescriptorType{
    "yx/y42/security.errBadCaveatDescriptorType", yerror::NoRetry,
    "{1:}{2:}invalid caveat descriptor: ydl.Type({3}) cannot be converted to a native type "
    "of this program{:_}"};
const yerror::ErrorDef errBadCaveatDescriptorKind{
    "yx/y42/security.errBadCaveatDescriptorKind", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: must be {3}, not {4}{:_}"};
const yerror::ErrorDef errBadCaveatOutputNum{
    "yx/y42/security.errBadCaveatOutputNum", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: expected {3} outputs, not {4}{:_}"};
const yerror::ErrorDef errBadCaveatOutput{
    "yx/y42/security.errBadCaveatOutput", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: output must be {3}, not {4}{:_}"};
const yerror::ErrorDef errBadCaveatInputs{
    "yx/y42/security.errBadCaveatInputs", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: expected {3} inputs, not {4}{:_}"};
const yerror::ErrorDef errBadCaveat1stArg{
    "yx/y42/security.errBadCaveat1stArg", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: first argument must be {3}, not {4}{:_}"};
const yerror::ErrorDef errBadCaveat2ndArg{
    "yx/y42/security.errBadCaveat2ndArg", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: second argument must be {3}, not {4}{:_}"};
const yerror::ErrorDef errBadCaveat3rdArg{
    "yx/y42/security.errBadCaveat3rdArg", yerror::NoRetry,
    "{1:}{2:}invalid caveat validator: third argument must be {3}, not {4}{:_}"};
const yerror::ErrorDef errBadCaveatRestriction{
    "yx/y42/security.errBadCaveatRestriction", yerror::NoRetry,
    "{1:}{2:}could not validate embedded restriction({3}): {4}{:_}"};
const yerror::ErrorDef errCantUnmarshalDischargeKey{
    "yx/y42/security.errCantUnmarshalDischargeKey", yerror::NoRetry,
    "{1:}{2:}invalid {3}: failed to unmarshal discharger's public key: {4}{:_}"};
const yerror::ErrorDef errInapproriateDischargeSignature{
    "yx/y42/security.errInapproriateDischargeSignature", yerror::NoRetry,
    "{1:}{2:}signature on discharge for caveat {3} was not intended for discharges"
    "(purpose={4}){:_}"};
const yerror::ErrorDef errBadDischargeSignature{
    "yx/y42/security.errBadDischargeSignature", yerror::NoRetry,
    "{1:}{2:}signature verification on discharge for caveat {3} failed{:_}"};
const yerror::ErrorDef errNilStore{"yx/y42/security.errNilStore", yerror::NoRetry,
                                   "{1:}{2:}underlying BlessingStore object is nil{:_}"};
const yerror::ErrorDef errNilRoots{"yx/y42/security.errNilRoots", yerror::NoRetry,
                                   "{1:}{2:}underlying BlessingRoots object is nil{:_}"};
const yerror::ErrorDef errNeedCert{
    "yx/y42/security.errNeedCert", yerror::NoRetry,
    "{1:}{2:}the Blessings to bless 'with' must have at least one certificate{:_}"};
const yerror::ErrorDef errBadStoreKey{
    "yx/y42/security.errBadStoreKey", yerror::NoRetry,
    "{1:}{2:}store's public key: {3} does not match signer's public key: {4}{:_}"};
const yerror::ErrorDef errCantExtendBlessing{
    "yx/y42/security.errCantExtendBlessing", yerror::NoRetry,
    "{1:}{2:}Principal with public key {3} cannot extend blessing with public key {4}{:_}"};
const yerror::ErrorDef errCantMintDischarges{"yx/y42/security.errCantMintDischarges",
                                             yerror::NoRetry,
                                             "{1:}{2:}cannot mint discharges for {3}{:_}"};
const yerror::ErrorDef errCantSignDischarge{"yx/y42/security.errCantSignDischarge", yerror::NoRetry,
                                            "{1:}{2:}failed to sign discharge: {3}{:_}"};
const yerror::ErrorDef errCantUnmarshalKey{
    "yx/y42/security.errCantUnmarshalKey", yerror::NoRetry,
    "{1:}{2:}failed to unmarshal public key in root certificate with Extension: {3}: "
    "{4}{:_}"};
const yerror::ErrorDef errMisconfiguredRoots{"yx/y42/security.errMisconfiguredRoots",
                                             yerror::NoRetry,
                                             "recognized root certificates not configured"};
const yerror::ErrorDef errNeedRoots{"yx/y42/security.errNeedRoots", yerror::NoRetry,
                                    "{1:}{2:}principal does not have any BlessingRoots{:_}"};
const yerror::ErrorDef errCantAddRoot{
    "yx/y42/security.errCantAddRoot", yerror::NoRetry,
    "{1:}{2:}failed to Add root: {3} for pattern: {4} to this principal's roots: {5}{:_}"};
const yerror::ErrorDef UnrecognizedRoot{
    "yx/y42/security.UnrecognizedRoot", yerror::NoRetry,
    "{1:}{2:} unrecognized public key {3} in root certificate{:4}"};
const yerror::ErrorDef AuthorizationFailed{
    "yx/y42/security.AuthorizationFailed", yerror::NoRetry,
    "{1:}{2:} principal with blessings {3} (rejected {4}) is not authorized by principal "
    "with blessings {5}"};
const yerror::ErrorDef EndpointAuthorizationFailed{
    "yx/y42/security.EndpointAuthorizationFailed", yerror::NoRetry,
    "{1:}{2:} blessings in endpoint {3} not matched by blessings presented: {4} "
    "(rejected {5})"};
const yerror::ErrorDef ConstCaveatValidation{"yx/y42/security.ConstCaveatValidation",
                                             yerror::NoRetry,
                                             "{1:}{2:} false const caveat always fails validation"};
const yerror::ErrorDef ExpiryCaveatValidation{"yx/y42/security.ExpiryCaveatValidation",
                                              yerror::NoRetry,
                                              "{1:}{2:} now({3}) is after expiry({4})"};
const yerror::ErrorDef MethodCaveatValidation{"yx/y42/security.MethodCaveatValidation",
                                              yerror::NoRetry,
                                              "{1:}{2:} method {3} not in list {4}"};
const yerror::ErrorDef PeerBlessingsCaveatValidation{
    "yx/y42/security.PeerBlessingsCaveatValidation", yerror::NoRetry,
    "{1:}{2:} patterns in peer blessings caveat {4} not matched by the peer {3}"};
const yerror::ErrorDef errMissingDischarge{
    "yx/y42/security.errMissingDischarge", yerror::NoRetry,
    "{1:}{2:}missing discharge for third party caveat(id={3}){:_}"};
const yerror::ErrorDef errInvalidDischarge{"yx/y42/security.errInvalidDischarge", yerror::NoRetry,
                                           "{1:}{2:}invalid discharge({3}) for caveat({4}){:_}"};
const yerror::ErrorDef errFailedDischarge{
    "yx/y42/security.errFailedDischarge", yerror::NoRetry,
    "{1:}{2:}a caveat({3}) on the discharge failed to validate{:_}"};

namespace internal {

void RegisterErrors() {
  static const yerror::ErrorDef* const kAll[] = {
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
  for (const yerror::ErrorDef* e : kAll) i18n::Cat().SetWithBase("en", e->ID, e->EnglishFormat);
}

}  // namespace internal
}  // namespace y42::security
