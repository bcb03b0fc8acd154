// The identified errors of the security model: "yx/y42/security." and the
// name, every action NoRetry, the English formats in errors.cc. Init
// (init.h) registers them.
//
//   return yerror::New(security::errEmptyChain, nullptr);
//   if (yerror::IDOf(err) == security::errBadCertSignature.ID) ...
#ifndef Y42_SECURITY_ERRORS_H_
#define Y42_SECURITY_ERRORS_H_

#include "y42/yerror/yerror.h"

namespace y42::security {

#define Y42_SECURITY_ERROR(name) extern const yerror::ErrorDef name;

// Keys and signatures.
Y42_SECURITY_ERROR(errUnrecognizedKey)
Y42_SECURITY_ERROR(errSignCantHash)
// Certificates.
Y42_SECURITY_ERROR(errCantMarshalKey)
Y42_SECURITY_ERROR(errInapproriateCertSignature)
Y42_SECURITY_ERROR(errBadBlessingExtensionInCert)
Y42_SECURITY_ERROR(errBadCertSignature)
Y42_SECURITY_ERROR(errBadBlessingEmptyExtension)
Y42_SECURITY_ERROR(errBadBlessingBadStart)
Y42_SECURITY_ERROR(errBadBlessingBadEnd)
Y42_SECURITY_ERROR(errBadBlessingExtension)
Y42_SECURITY_ERROR(errBadBlessingBadSubstring)
// Blessings.
Y42_SECURITY_ERROR(errEmptyChain)
Y42_SECURITY_ERROR(errMultiplePublicKeys)
Y42_SECURITY_ERROR(errInvalidUnion)
// Caveats.
Y42_SECURITY_ERROR(CaveatNotRegistered)
Y42_SECURITY_ERROR(CaveatParamAny)
Y42_SECURITY_ERROR(CaveatParamTypeMismatch)
Y42_SECURITY_ERROR(CaveatParamCoding)
Y42_SECURITY_ERROR(CaveatValidation)
Y42_SECURITY_ERROR(errCaveatRegisteredTwice)
Y42_SECURITY_ERROR(errBadCaveatDescriptorType)
Y42_SECURITY_ERROR(errBadCaveatDescriptorKind)
Y42_SECURITY_ERROR(errBadCaveatOutputNum)
Y42_SECURITY_ERROR(errBadCaveatOutput)
Y42_SECURITY_ERROR(errBadCaveatInputs)
Y42_SECURITY_ERROR(errBadCaveat1stArg)
Y42_SECURITY_ERROR(errBadCaveat2ndArg)
Y42_SECURITY_ERROR(errBadCaveat3rdArg)
// Third party caveats and discharges.
Y42_SECURITY_ERROR(errBadCaveatRestriction)
Y42_SECURITY_ERROR(errCantUnmarshalDischargeKey)
Y42_SECURITY_ERROR(errInapproriateDischargeSignature)
Y42_SECURITY_ERROR(errBadDischargeSignature)
// Principal.
Y42_SECURITY_ERROR(errNilStore)
Y42_SECURITY_ERROR(errNilRoots)
Y42_SECURITY_ERROR(errNeedCert)
Y42_SECURITY_ERROR(errBadStoreKey)
Y42_SECURITY_ERROR(errCantExtendBlessing)
Y42_SECURITY_ERROR(errCantMintDischarges)
Y42_SECURITY_ERROR(errCantSignDischarge)
Y42_SECURITY_ERROR(errCantUnmarshalKey)
// Blessing names and roots.
Y42_SECURITY_ERROR(errMisconfiguredRoots)
Y42_SECURITY_ERROR(errNeedRoots)
Y42_SECURITY_ERROR(errCantAddRoot)
Y42_SECURITY_ERROR(UnrecognizedRoot)
// Basic authorizers.
Y42_SECURITY_ERROR(AuthorizationFailed)
Y42_SECURITY_ERROR(EndpointAuthorizationFailed)
// Standard caveat validators.
Y42_SECURITY_ERROR(ConstCaveatValidation)
Y42_SECURITY_ERROR(ExpiryCaveatValidation)
Y42_SECURITY_ERROR(MethodCaveatValidation)
Y42_SECURITY_ERROR(PeerBlessingsCaveatValidation)
Y42_SECURITY_ERROR(errMissingDischarge)
Y42_SECURITY_ERROR(errInvalidDischarge)
Y42_SECURITY_ERROR(errFailedDischarge)

#undef Y42_SECURITY_ERROR

namespace internal {
// Registers every format above, in this order. Init calls it once.
void RegisterErrors();
}  // namespace internal

}  // namespace y42::security

#endif  // Y42_SECURITY_ERRORS_H_
