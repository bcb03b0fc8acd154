// The identified errors of the security model: "yx/y42/security." and the
// name, every action NoRetry, the English formats in errors.cc. Init
// (init.h) registers them.
//
//   return yerror::New(security::errEmptyChain, nullptr);
//   if (yerror::IDOf(err) == security::errBadCertSignature.ID) ...
#ifndef Y42_SECURITY_ERRORS_H_
#define Y42_SECURITY_ERRORS_H_

#include <string>
#include <vector>

#include "y42/security/types.h"
#include "y42/yerror/yerror.h"

namespace y42::security {

// Keys and signatures.
extern const yerror::ErrorDef<std::string> errUnrecognizedKey;
// Sign in keys.cc returns this when messageDigest comes back empty: either the hash is not SHA1,
// SHA256, SHA384 or SHA512, or OpenSSL failed to compute a digest. The parameter is the hash name,
// taken from the signer's public key.
extern const yerror::ErrorDef<std::string> errSignCantHash;
// Certificates.
extern const yerror::ErrorDef<> errCantMarshalKey;
extern const yerror::ErrorDef<std::string, std::string> errInapproriateCertSignature;
// The second parameter is an error, not text, so the cause is passed as a value of its own.
extern const yerror::ErrorDef<std::string, base::Error> errBadBlessingExtensionInCert;
// Signature::Verify yields just a bool: a digest that cannot be computed, a zero or overlong R or
// S, and a plain mismatch all give false. Code that turns that bool into an error has no finer
// cause to pass on.
extern const yerror::ErrorDef<std::string, std::string> errBadCertSignature;
extern const yerror::ErrorDef<> errBadBlessingEmptyExtension;
extern const yerror::ErrorDef<std::string> errBadBlessingBadStart;
extern const yerror::ErrorDef<std::string> errBadBlessingBadEnd;
extern const yerror::ErrorDef<std::string> errBadBlessingExtension;
extern const yerror::ErrorDef<std::string, std::string> errBadBlessingBadSubstring;
// Blessings.
extern const yerror::ErrorDef<> errEmptyChain;
extern const yerror::ErrorDef<> errMultiplePublicKeys;
extern const yerror::ErrorDef<> errInvalidUnion;
// Caveats.
extern const yerror::ErrorDef<uniqueid::Id> CaveatNotRegistered;
extern const yerror::ErrorDef<uniqueid::Id> CaveatParamAny;
extern const yerror::ErrorDef<uniqueid::Id, std::string, std::string> CaveatParamTypeMismatch;
extern const yerror::ErrorDef<uniqueid::Id, std::string, base::Error> CaveatParamCoding;
extern const yerror::ErrorDef<base::Error> CaveatValidation;
// Six of the seven parameters are strings, so the compiler accepts them in any order. Arguments
// have to follow the order of the format in errors.cc.
extern const yerror::ErrorDef<uniqueid::Id, std::string, std::string, std::string, std::string,
                              std::string, std::string>
    errCaveatRegisteredTwice;
extern const yerror::ErrorDef<std::string> errBadCaveatDescriptorType;
extern const yerror::ErrorDef<std::string, std::string> errBadCaveatDescriptorKind;
// AnyParams names no concrete types, so this declaration does not show which values the format
// takes. Check the format in errors.cc before changing a call.
extern const yerror::ErrorDef<yerror::AnyParams> errBadCaveatOutputNum;
extern const yerror::ErrorDef<yerror::AnyParams> errBadCaveatOutput;
extern const yerror::ErrorDef<yerror::AnyParams> errBadCaveatInputs;
extern const yerror::ErrorDef<yerror::AnyParams> errBadCaveat1stArg;
extern const yerror::ErrorDef<yerror::AnyParams> errBadCaveat2ndArg;
extern const yerror::ErrorDef<std::string, std::string> errBadCaveat3rdArg;
// Third party caveats and discharges.
extern const yerror::ErrorDef<std::string, base::Error> errBadCaveatRestriction;
extern const yerror::ErrorDef<std::string, base::Error> errCantUnmarshalDischargeKey;
extern const yerror::ErrorDef<std::string, std::string> errInapproriateDischargeSignature;
extern const yerror::ErrorDef<std::string> errBadDischargeSignature;
// Principal.
extern const yerror::ErrorDef<> errNilStore;
extern const yerror::ErrorDef<> errNilRoots;
extern const yerror::ErrorDef<> errNeedCert;
extern const yerror::ErrorDef<std::string, std::string> errBadStoreKey;
extern const yerror::ErrorDef<std::string, std::string> errCantExtendBlessing;
extern const yerror::ErrorDef<std::string> errCantMintDischarges;
extern const yerror::ErrorDef<base::Error> errCantSignDischarge;
// UnmarshalPublicKey does not return this itself. Its failures are plain x509 parse errors, or
// errUnrecognizedKey for a well-formed key of an algorithm other than elliptic curve.
extern const yerror::ErrorDef<yerror::AnyParams> errCantUnmarshalKey;
// Blessing names and roots.
extern const yerror::ErrorDef<> errMisconfiguredRoots;
extern const yerror::ErrorDef<> errNeedRoots;
extern const yerror::ErrorDef<std::string, std::string, base::Error> errCantAddRoot;
extern const yerror::ErrorDef<std::string, base::Any> UnrecognizedRoot;
// Basic authorizers.
extern const yerror::ErrorDef<std::vector<std::string>, std::vector<RejectedBlessing>,
                              std::vector<std::string>>
    AuthorizationFailed;
// The leading string moves both lists one place along from where AuthorizationFailed has them, and
// no third list follows, so the arguments of one do not fit the other. RejectedBlessing is among
// the schema types that Init registers.
extern const yerror::ErrorDef<std::string, std::vector<std::string>, std::vector<RejectedBlessing>>
    EndpointAuthorizationFailed;
// Standard caveat validators.
extern const yerror::ErrorDef<> ConstCaveatValidation;
extern const yerror::ErrorDef<std::string, std::string> ExpiryCaveatValidation;
extern const yerror::ErrorDef<std::string, std::vector<std::string>> MethodCaveatValidation;
// Both lists have the same type, so swapping them still compiles and would only show in the
// message.
extern const yerror::ErrorDef<std::vector<std::string>, std::vector<std::string>>
    PeerBlessingsCaveatValidation;
extern const yerror::ErrorDef<std::string> errMissingDischarge;
extern const yerror::ErrorDef<std::string, std::string> errInvalidDischarge;
// Unlike the two discharge errors above, this one carries an underlying error as its second
// parameter.
extern const yerror::ErrorDef<std::string, base::Error> errFailedDischarge;

namespace internal {
// Registers every format above, in this order. Init calls it once.
void RegisterErrors();
}  // namespace internal

}  // namespace y42::security

#endif  // Y42_SECURITY_ERRORS_H_
