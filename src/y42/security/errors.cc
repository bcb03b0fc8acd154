#include "y42/security/errors.h"

#include <initializer_list>
#include <string_view>

#include "y42/i18n/catalogue.h"

namespace y42::security::internal {
namespace {

struct Format {
  const yerror::IDAction* id_action;
  std::string_view english;
};

}  // namespace

void RegisterErrors() {
  static const std::initializer_list<Format> kFormats = {
      {&errUnrecognizedKey, "{1:}{2:}unrecognized PublicKey type({3}){:_}"},
      {&errSignCantHash,
       "{1:}{2:}unable to create bytes to sign from message with hashing function {3}{:_}"},
      {&errCantMarshalKey, "{1:}{2:}failed to marshal PublicKey into a Certificate{:_}"},
      {&errInapproriateCertSignature,
       "{1:}{2:}signature on certificate(for {3}) was not intended for certification "
       "(purpose={4}){:_}"},
      {&errBadBlessingExtensionInCert,
       "{1:}{2:}invalid blessing extension in certificate(for {3}){:_}"},
      {&errBadCertSignature,
       "{1:}{2:}invalid Signature in certificate(for \"{3}\"), signing key{:_}"},
      {&errBadBlessingEmptyExtension, "{1:}{2:}invalid blessing extension(empty string){:_}"},
      {&errBadBlessingBadStart, "{1:}{2:}invalid blessing extension(starts with {3}){:_}"},
      {&errBadBlessingBadEnd, "{1:}{2:}invalid blessing extension(ends with {3}){:_}"},
      {&errBadBlessingExtension, "{1:}{2:}invalid blessing extension({3}){:_}"},
      {&errBadBlessingBadSubstring,
       "{1:}{2:}invalid blessing extension({3} has {4} as a substring){:_}"},
      {&errEmptyChain, "empty certificate chain in blessings"},
      {&errMultiplePublicKeys,
       "invalid blessings: two certificate chains that bind to different public keys"},
      {&errInvalidUnion, "cannot create union of blessings bound to different public keys"},
      {&CaveatNotRegistered, "{1:}{2:} no validation function registered for caveat id {3}"},
      {&CaveatParamAny, "{1:}{2:} caveat {3} uses illegal param type any"},
      {&CaveatParamTypeMismatch, "{1:}{2:} bad param type: caveat {3} got {4}, want {5}"},
      {&CaveatParamCoding,
       "{1:}{2:} unable to encode/decode caveat param(type={4}) for caveat {3}: {5}"},
      {&CaveatValidation, "{1:}{2:} caveat validation failed: {3}"},
      {&errCaveatRegisteredTwice,
       "{1:}{2:}Caveat with UUID {3} registered twice. Once with ({4}, fn={5}) from {6}, once "
       "with ({7}, fn={8}) from {9}{:_}"},
      {&errBadCaveatDescriptorType,
       "{1:}{2:}invalid caveat descriptor: ydl.Type({3}) cannot be converted to a native type "
       "of this program{:_}"},
      {&errBadCaveatDescriptorKind, "{1:}{2:}invalid caveat validator: must be {3}, not {4}{:_}"},
      {&errBadCaveatOutputNum,
       "{1:}{2:}invalid caveat validator: expected {3} outputs, not {4}{:_}"},
      {&errBadCaveatOutput, "{1:}{2:}invalid caveat validator: output must be {3}, not {4}{:_}"},
      {&errBadCaveatInputs, "{1:}{2:}invalid caveat validator: expected {3} inputs, not {4}{:_}"},
      {&errBadCaveat1stArg,
       "{1:}{2:}invalid caveat validator: first argument must be {3}, not {4}{:_}"},
      {&errBadCaveat2ndArg,
       "{1:}{2:}invalid caveat validator: second argument must be {3}, not {4}{:_}"},
      {&errBadCaveat3rdArg,
       "{1:}{2:}invalid caveat validator: third argument must be {3}, not {4}{:_}"},
      {&errBadCaveatRestriction, "{1:}{2:}could not validate embedded restriction({3}): {4}{:_}"},
      {&errCantUnmarshalDischargeKey,
       "{1:}{2:}invalid {3}: failed to unmarshal discharger's public key: {4}{:_}"},
      {&errInapproriateDischargeSignature,
       "{1:}{2:}signature on discharge for caveat {3} was not intended for discharges"
       "(purpose={4}){:_}"},
      {&errBadDischargeSignature,
       "{1:}{2:}signature verification on discharge for caveat {3} failed{:_}"},
      {&errNilStore, "{1:}{2:}underlying BlessingStore object is nil{:_}"},
      {&errNilRoots, "{1:}{2:}underlying BlessingRoots object is nil{:_}"},
      {&errNeedCert,
       "{1:}{2:}the Blessings to bless 'with' must have at least one certificate{:_}"},
      {&errBadStoreKey,
       "{1:}{2:}store's public key: {3} does not match signer's public key: {4}{:_}"},
      {&errCantExtendBlessing,
       "{1:}{2:}Principal with public key {3} cannot extend blessing with public key {4}{:_}"},
      {&errCantMintDischarges, "{1:}{2:}cannot mint discharges for {3}{:_}"},
      {&errCantSignDischarge, "{1:}{2:}failed to sign discharge: {3}{:_}"},
      {&errCantUnmarshalKey,
       "{1:}{2:}failed to unmarshal public key in root certificate with Extension: {3}: "
       "{4}{:_}"},
      {&errMisconfiguredRoots, "recognized root certificates not configured"},
      {&errNeedRoots, "{1:}{2:}principal does not have any BlessingRoots{:_}"},
      {&errCantAddRoot,
       "{1:}{2:}failed to Add root: {3} for pattern: {4} to this principal's roots: {5}{:_}"},
      {&UnrecognizedRoot, "{1:}{2:} unrecognized public key {3} in root certificate{:4}"},
      {&AuthorizationFailed,
       "{1:}{2:} principal with blessings {3} (rejected {4}) is not authorized by principal "
       "with blessings {5}"},
      {&EndpointAuthorizationFailed,
       "{1:}{2:} blessings in endpoint {3} not matched by blessings presented: {4} "
       "(rejected {5})"},
      {&ConstCaveatValidation, "{1:}{2:} false const caveat always fails validation"},
      {&ExpiryCaveatValidation, "{1:}{2:} now({3}) is after expiry({4})"},
      {&MethodCaveatValidation, "{1:}{2:} method {3} not in list {4}"},
      {&PeerBlessingsCaveatValidation,
       "{1:}{2:} patterns in peer blessings caveat {4} not matched by the peer {3}"},
      {&errMissingDischarge, "{1:}{2:}missing discharge for third party caveat(id={3}){:_}"},
      {&errInvalidDischarge, "{1:}{2:}invalid discharge({3}) for caveat({4}){:_}"},
      {&errFailedDischarge, "{1:}{2:}a caveat({3}) on the discharge failed to validate{:_}"},
  };
  for (const Format& f : kFormats) {
    yerror::Register(f.id_action->ID, f.id_action->Action, f.english);
  }
  // The schema start-up sets each format once more for "en".
  for (const Format& f : kFormats) {
    i18n::Cat().SetWithBase("en", f.id_action->ID, std::string(f.english));
  }
}

}  // namespace y42::security::internal
