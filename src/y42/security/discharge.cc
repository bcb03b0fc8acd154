/*
 * Computes the identifiers of third party caveats, and signs, verifies and reads the discharges
 * that answer them. A caveat's parameter is decoded into a record, and the identifier hashed from
 * that record is what a discharge names. Signing and verifying both go through dischargeDigest, so
 * both sides hash the same bytes. Successful verifications are remembered in the process-wide
 * discharge cache. Verifying covers the signature alone: the caveats on a discharge are not
 * evaluated here. The accessors of Discharge read through publicKey() and treat null as an empty
 * discharge.
 */
#include "y42/security/discharge.h"

#include "base/base64.h"
#include "base/fmt.h"
#include "y42/security/caveat.h"
#include "y42/security/certificate.h"
#include "y42/security/errors.h"

namespace y42::security {
namespace {

const char kParamTypeName[] = "security.publicKeyThirdPartyCaveatParam";

// Owns a constant copy of the parameter record. The identifier is not stored: each ID() call
// decodes the key and hashes the record again.
class publicKeyThirdPartyCaveat final : public ThirdPartyCaveat {
 public:
  explicit publicKeyThirdPartyCaveat(publicKeyThirdPartyCaveatParam p) : p_(std::move(p)) {}

  base::Error Dischargeable(const context::Ptr& ctx, const Call& call) const override {
    // Stops at the first caveat that fails and wraps its error. With no embedded caveats the
    // answer is always success.
    for (const Caveat& c : p_.Caveats) {
      if (base::Error err = c.Validate(ctx, call)) {
        return yerror::New(errBadCaveatRestriction, ctx, c.String(), err);
      }
    }
    return base::Error();
  }
  std::string ID() const override { return thirdPartyCaveatID(p_); }
  std::string Location() const override { return p_.DischargerLocation; }
  ThirdPartyRequirements Requirements() const override { return p_.DischargerRequirements; }
  const publicKeyThirdPartyCaveatParam& param() const override { return p_; }

 private:
  const publicKeyThirdPartyCaveatParam p_;
};

std::string RequirementsString(const ThirdPartyRequirements& r) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{ReportServer:") + b(r.ReportServer) + " ReportMethod:" + b(r.ReportMethod) +
         " ReportArguments:" + b(r.ReportArguments) + "}";
}

}  // namespace

std::shared_ptr<const ThirdPartyCaveat> NewPublicKeyThirdPartyCaveat(
    publicKeyThirdPartyCaveatParam param) {
  return std::make_shared<publicKeyThirdPartyCaveat>(std::move(param));
}

base::Result<PublicKeyPtr> discharger(const publicKeyThirdPartyCaveatParam& p,
                                      const context::Ptr& ctx) {
  base::Result<PublicKeyPtr> key = UnmarshalPublicKey(p.DischargerKey);
  if (!key.ok()) {
    return yerror::New(errCantUnmarshalDischargeKey, ctx, std::string(kParamTypeName), key.error());
  }
  return key;
}

// Returns "" when the discharger key does not decode, since the key decides which hash to use.
std::string thirdPartyCaveatID(const publicKeyThirdPartyCaveatParam& p) {
  base::Result<PublicKeyPtr> key = discharger(p, nullptr);
  if (!key.ok()) return "";
  const Hash& h = (*key)->hash();
  // Nonce and key are hashed separately before being joined, so bytes cannot move from one field
  // to the other and give the same identifier. The caveat digests follow in list order, so
  // reordering them changes the identifier.
  std::string buf = h.sum(std::string_view(reinterpret_cast<const char*>(p.Nonce.data()), 16));
  buf += h.sum(p.DischargerKey);
  for (const Caveat& c : p.Caveats) buf += c.digest(h);
  return base::Base64Encode(h.sum(buf));
}

std::string thirdPartyCaveatString(const publicKeyThirdPartyCaveatParam& p) {
  return thirdPartyCaveatID(p) + "@" + p.DischargerLocation + " [" +
         RequirementsString(p.DischargerRequirements) + "]";
}

std::shared_ptr<const ThirdPartyCaveat> Caveat::ThirdPartyDetails() const {
  if (Id != PublicKeyThirdPartyCaveat().Id) return nullptr;
  publicKeyThirdPartyCaveatParam p;
  // A parameter that does not decode gives what decoding filled in.
  yom::Decode(ParamYom, &p).IgnoreError();
  return NewPublicKeyThirdPartyCaveat(std::move(p));
}

std::string PublicKeyDischarge::String() const {
  std::string out = "{ThirdPartyCaveatId:" + ThirdPartyCaveatId + " Caveats:[";
  for (size_t i = 0; i < Caveats.size(); i++) {
    if (i) out += " ";
    out += Caveats[i].String();
  }
  out += "] Signature:{Purpose:" + std::string(Signature.Purpose) +
         " Hash:" + std::string(Signature.Hash) + "}}";
  return out;
}

// Covers the caveat identifier and the caveats but not the signature, so it can be computed before
// signing. An unknown hash gives "".
std::string dischargeDigest(const PublicKeyDischarge& d, const Hash& hash) {
  if (!hash.known()) return "";
  std::string buf = hash.sum(d.ThirdPartyCaveatId);
  for (const Caveat& c : d.Caveats) buf += c.digest(hash);
  return hash.sum(buf);
}

// The identifier and caveats must be final before this call, as the signature covers both. On
// failure the signature is reset, so an earlier one does not stay on the discharge.
base::Error signDischarge(PublicKeyDischarge* d, const Signer& signer) {
  std::string digest = dischargeDigest(*d, signer.PublicKey()->hash());
  base::Result<Signature> sig = signer.Sign(dischargePurpose, digest);
  if (!sig.ok()) {
    d->Signature = Signature();
    return sig.error();
  }
  d->Signature = std::move(*sig);
  return base::Error();
}

base::Error verifyDischarge(const PublicKeyDischarge& d, const context::Ptr& ctx,
                            const PublicKey& key) {
  if (d.Signature.Purpose != dischargePurpose) {
    return yerror::New(errInapproriateDischargeSignature, ctx, d.ThirdPartyCaveatId,
                       std::string(d.Signature.Purpose));
  }
  const Hash& h = key.hash();
  std::string digest = dischargeDigest(d, h);
  // The cache key binds the public key, the signature and the signed content together. A hit
  // therefore answers only for this same combination: another key or another signature over the
  // same discharge misses.
  std::string cacheKey = h.sum(key.MarshalBinary()) + d.Signature.digest(h) + digest;
  if (dischargeSignatureCache().verify(cacheKey)) return base::Error();
  if (!d.Signature.Verify(key, digest)) {
    return yerror::New(errBadDischargeSignature, ctx, d.ThirdPartyCaveatId);
  }
  // Only successes are recorded, so a bad discharge is checked again each time it is presented.
  dischargeSignatureCache().cache({cacheKey});
  return base::Error();
}

base::Time expiryTime(const Caveat& c) {
  if (c.Id != ExpiryCaveat().Id) return base::Time();
  base::Time t;
  // A parameter that does not decode gives the zero time, the same answer as for a caveat of
  // another kind.
  if (yom::Decode(c.ParamYom, &t)) return base::Time();
  return t;
}

const PublicKeyDischarge* Discharge::publicKey() const {
  if (!wire_) return nullptr;
  const auto* v = wire_->Get<WireDischargePublicKey>();
  // Get gives null when the union holds another alternative, so callers see that case as an empty
  // discharge.
  return v ? &v->Value : nullptr;
}

std::string Discharge::String() const {
  const PublicKeyDischarge* d = publicKey();
  return d ? d->String() : "{}";
}

std::string Discharge::ID() const {
  const PublicKeyDischarge* d = publicKey();
  return d ? d->ThirdPartyCaveatId : "";
}

std::vector<std::shared_ptr<const ThirdPartyCaveat>> Discharge::ThirdPartyCaveats() const {
  std::vector<std::shared_ptr<const ThirdPartyCaveat>> out;
  const PublicKeyDischarge* d = publicKey();
  if (d == nullptr) return out;
  for (const Caveat& c : d->Caveats) {
    if (auto tp = c.ThirdPartyDetails()) out.push_back(std::move(tp));
  }
  return out;
}

base::Time Discharge::Expiry() const {
  base::Time earliest;
  const PublicKeyDischarge* d = publicKey();
  if (d == nullptr) return earliest;
  for (const Caveat& c : d->Caveats) {
    base::Time t = expiryTime(c);
    // The zero time means no expiry and must not win as the earliest. With expiries of 12:00 and
    // 11:00 and one other caveat, the result is 11:00.
    if (!t.IsZero() && (earliest.IsZero() || t.Before(earliest))) earliest = t;
  }
  return earliest;
}

bool Discharge::YDLIsZero() const {
  const PublicKeyDischarge* d = publicKey();
  return d == nullptr || d->YDLIsZero();
}

// Stores the wire form as it is and cannot fail. The signature is looked at only in
// verifyDischarge.
base::Error WireDischargeToNative(const WireDischarge& wire, Discharge* native) {
  native->wire_ = wire;
  return base::Error();
}

base::Error WireDischargeFromNative(WireDischarge* wire, const Discharge& native) {
  *wire = native.wire() ? *native.wire() : WireDischarge();
  return base::Error();
}

}  // namespace y42::security
