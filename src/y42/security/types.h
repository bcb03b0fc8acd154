// The schema records of the security model: signatures, certificates,
// caveats, the wire forms of blessings and discharges, and the records that
// report on them. Each reads and writes itself like every schema record;
// Init (init.h) registers them by name.
//
// The in-memory forms that stand for two wire records, Blessings for
// WireBlessings and Discharge for WireDischarge, are in blessings.h and
// discharge.h.
#ifndef Y42_SECURITY_TYPES_H_
#define Y42_SECURITY_TYPES_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/security/blessing_pattern.h"
#include "y42/uniqueid/uniqueid.h"
#include "y42/ydl/record.h"
#include "y42/yom/raw_bytes.h"

namespace y42::security {

// The name of a hash function: "SHA1", "SHA256", "SHA384" or "SHA512",
// compared exactly; any other value names no hash.
class Hash : public std::string {
 public:
  using std::string::string;
  Hash(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit, as a string
  // The digest of data under the named function; empty when the name is not
  // one of the four (the digest of empty data is a full digest).
  std::string sum(std::string_view data) const;
  // Whether the name is one of the four.
  bool known() const;
  YDL_NAMED(Hash, "yx/y42/security.Hash", std::string)
};

inline const Hash SHA1Hash{"SHA1"};
inline const Hash SHA256Hash{"SHA256"};
inline const Hash SHA384Hash{"SHA384"};
inline const Hash SHA512Hash{"SHA512"};

class PublicKey;

// A signature under a purpose; R and S are minimal big-endian integers.
struct Signature {
  ydl::Bytes Purpose;
  security::Hash Hash;
  ydl::Bytes R;
  ydl::Bytes S;

  // Whether the signature was made over message by key's private key, under
  // the signature's own purpose and hash.
  bool Verify(const PublicKey& key, std::string_view message) const;
  // H(H(Hash) ‖ H(Purpose) ‖ H("ECDSA") ‖ H(R) ‖ H(S)) under hashfn; empty
  // when hashfn is unknown.
  std::string digest(const security::Hash& hashfn) const;

  YDL_RECORD(Signature, "yx/y42/security.Signature", Purpose, Hash, R, S)
};

class Call;
class ThirdPartyCaveat;

// A restriction of a kind (Id) with its parameter in the one-shot encoding.
struct Caveat {
  uniqueid::Id Id{};
  ydl::Bytes ParamYom;

  // Whether the caveat holds in the call (the registry's validation).
  base::Error Validate(const context::Ptr& ctx, const Call& call) const;
  // The third party caveat it carries, or null.
  std::shared_ptr<const ThirdPartyCaveat> ThirdPartyDetails() const;
  // "<id>(<type>=<value>)" or "<id>(<n> bytes of param)".
  std::string String() const;
  // H(H(Id) ‖ H(ParamYom)); empty under an unknown hash.
  std::string digest(const security::Hash& hash) const;

  YDL_RECORD(Caveat, "yx/y42/security.Caveat", Id, ParamYom)
};

// A caveat kind: its identifier and the schema type of its parameter.
struct CaveatDescriptor {
  uniqueid::Id Id{};
  const ydl::Type* ParamType = nullptr;
  YDL_RECORD(CaveatDescriptor, "yx/y42/security.CaveatDescriptor", Id, ParamType)
};

// 16 random bytes that make otherwise equal third party caveats distinct.
class nonce : public std::array<uint8_t, 16> {
 public:
  YDL_NAMED(nonce, "yx/y42/security.nonce", std::array<uint8_t, 16>)
};

// One link of a certificate chain.
struct Certificate {
  std::string Extension;
  ydl::Bytes PublicKey;  // PKIX DER of the key the certificate is issued to
  std::vector<Caveat> Caveats;
  security::Signature Signature;

  YDL_RECORD(Certificate, "yx/y42/security.Certificate", Extension, PublicKey, Caveats, Signature)
};

using CertificateChain = std::vector<Certificate>;

// The form in which blessings travel and are stored.
struct WireBlessings {
  std::vector<CertificateChain> CertificateChains;
  YDL_RECORD(WireBlessings, "yx/y42/security.WireBlessings", CertificateChains)
};

// A blessing name of a peer that is not valid in a call, and why.
struct RejectedBlessing {
  std::string Blessing;
  base::Error Err;
  // {"name": error text}
  std::string String() const;
  YDL_RECORD(RejectedBlessing, "yx/y42/security.RejectedBlessing", Blessing, Err)
};

// What a discharge request must report about the call.
struct ThirdPartyRequirements {
  bool ReportServer = false;
  bool ReportMethod = false;
  bool ReportArguments = false;
  YDL_RECORD(ThirdPartyRequirements, "yx/y42/security.ThirdPartyRequirements", ReportServer,
             ReportMethod, ReportArguments)
};

// The parameter of the public-key third party caveat.
struct publicKeyThirdPartyCaveatParam {
  security::nonce Nonce{};
  std::vector<Caveat> Caveats;
  ydl::Bytes DischargerKey;
  std::string DischargerLocation;
  ThirdPartyRequirements DischargerRequirements;
  YDL_RECORD(publicKeyThirdPartyCaveatParam, "yx/y42/security.publicKeyThirdPartyCaveatParam",
             Nonce, Caveats, DischargerKey, DischargerLocation, DischargerRequirements)
};

// A discharger's signed statement that a third party caveat holds.
struct PublicKeyDischarge {
  std::string ThirdPartyCaveatId;
  std::vector<Caveat> Caveats;
  security::Signature Signature;
  std::string String() const;
  YDL_RECORD(PublicKeyDischarge, "yx/y42/security.PublicKeyDischarge", ThirdPartyCaveatId, Caveats,
             Signature)
};

YDL_UNION(WireDischarge, "yx/y42/security.WireDischarge", (PublicKey, PublicKeyDischarge));

// What a discharge request tells the discharger about the call.
struct DischargeImpetus {
  std::vector<BlessingPattern> Server;
  std::string Method;
  std::vector<yom::RawBytes> Arguments;
  YDL_RECORD(DischargeImpetus, "yx/y42/security.DischargeImpetus", Server, Method, Arguments)
};

}  // namespace y42::security

#endif  // Y42_SECURITY_TYPES_H_
