/*
 * Builds blessing sets from certificate chains and turns them to and from their wire record. Sets
 * that hold a key come out of Make, which shares the chains, keeps one digest per chain in the
 * same order and derives the identifier from those digests. Reading a wire record validates its
 * chains before Make is called, while a union reuses the digests its inputs already hold. A
 * nameless set, one chain of one bare certificate, takes a separate path that skips chain
 * validation.
 */
#include "y42/security/blessings.h"

#include <algorithm>

#include "base/fmt.h"
#include "y42/security/certificate.h"
#include "y42/security/discharge.h"
#include "y42/security/errors.h"

namespace y42::security {
namespace {

const std::vector<CertificateChain>& EmptyChains() {
  static const auto* e = new std::vector<CertificateChain>();
  return *e;
}

// All three fields must be empty: a certificate with no extension but with a caveat or a signature
// still counts as an ordinary one and goes through validation.
bool NamelessCert(const Certificate& c) {
  return c.Extension.empty() && c.Caveats.empty() && c.Signature.YDLIsZero();
}

// Shorter chains first, then the extensions position by position.
bool ChainLess(const CertificateChain& a, const CertificateChain& b) {
  // Length decides before text, so zed (one certificate) sorts ahead of alice:phone (two).
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Extension != b[i].Extension) return a[i].Extension < b[i].Extension;
  }
  return false;
}

std::string NamelessDigest(const Certificate& cert, const PublicKey& key) {
  return chainedDigests(cert, key.hash(), "", true).digest;
}

}  // namespace

const std::vector<CertificateChain>& Blessings::chains() const {
  return chains_ ? *chains_ : EmptyChains();
}

// Needs at least one chain, and a first chain that is not empty; on a zero set front() has no
// element to return. Test IsZero first.
const std::string& Blessings::publicKeyDER() const { return chains().front().back().PublicKey; }

void Blessings::init() {
  // Without digests the identifier stays empty, which makes all zero sets equivalent to each
  // other. With digests the key must be set, because its hash is used below.
  if (digests_.empty()) return;
  std::string buf;
  for (const std::string& d : digests_) buf += d;
  uniqueID_ = publicKey_->hash().sum(buf);
}

Blessings Blessings::Make(std::vector<CertificateChain> chains, PublicKeyPtr key,
                          std::vector<std::string> digests) {
  Blessings b;
  b.chains_ = std::make_shared<const std::vector<CertificateChain>>(std::move(chains));
  b.publicKey_ = std::move(key);
  b.digests_ = std::move(digests);
  b.init();
  return b;
}

bool Blessings::isNamelessBlessing() const {
  return publicKey_ != nullptr && isNamelessChains(chains());
}

bool Blessings::CouldHaveNames(const std::vector<std::string>& names) const {
  std::vector<std::string> claimed;
  for (const CertificateChain& c : chains()) claimed.push_back(claimedName(c));
  // Only full claimed names count, not prefixes, and an empty list of names gives true.
  for (const std::string& n : names) {
    if (std::find(claimed.begin(), claimed.end(), n) == claimed.end()) return false;
  }
  return true;
}

std::vector<Caveat> Blessings::ThirdPartyCaveats() const {
  std::vector<Caveat> out;
  for (const CertificateChain& chain : chains()) {
    for (const Certificate& cert : chain) {
      for (const Caveat& c : cert.Caveats) {
        if (c.ThirdPartyDetails()) out.push_back(c);
      }
    }
  }
  return out;
}

base::Time Blessings::Expiry() const {
  base::Time earliest;
  for (const CertificateChain& chain : chains()) {
    for (const Certificate& cert : chain) {
      for (const Caveat& c : cert.Caveats) {
        base::Time t = expiryTime(c);
        // A zero time from expiryTime sets no limit and is skipped. With caveats at 10:00 and
        // 9:00, earliest becomes 10:00 and then 9:00, whichever chain or certificate they sit in.
        if (!t.IsZero() && (earliest.IsZero() || t.Before(earliest))) earliest = t;
      }
    }
  }
  return earliest;
}

std::string Blessings::String() const {
  if (isNamelessBlessing()) return "";
  std::string out;
  const std::vector<CertificateChain>& all = chains();
  for (size_t i = 0; i < all.size(); i++) {
    if (i) out += ",";
    out += claimedName(all[i]);
  }
  return out;
}

std::string claimedName(const CertificateChain& chain) {
  std::string name;
  for (size_t i = 0; i < chain.size(); i++) {
    if (i) name += ":";
    name += chain[i].Extension;
  }
  return name;
}

bool isNamelessChains(const std::vector<CertificateChain>& chains) {
  return chains.size() == 1 && chains[0].size() == 1 && NamelessCert(chains[0][0]);
}

base::Result<Blessings> NamelessBlessing(const PublicKeyPtr& key) {
  Certificate cert;
  cert.PublicKey = key->MarshalBinary();
  std::string digest = NamelessDigest(cert, *key);
  return Blessings::Make({{cert}}, key, {digest});
}

base::Error WireBlessingsToNative(const WireBlessings& wire, Blessings* dst) {
  const auto& chains = wire.CertificateChains;
  if (chains.empty()) return base::Error();
  // Only the first chain is checked for emptiness here. Later chains are checked in the loop,
  // after the first has been validated, so a bad first chain is reported ahead of an empty later
  // one.
  if (chains[0].empty()) return yerror::New(errEmptyChain, nullptr);
  // A nameless certificate has a zero signature, so there is nothing to verify; the key is parsed
  // and the digest computed directly.
  if (isNamelessChains(chains)) {
    base::Result<PublicKeyPtr> key = UnmarshalPublicKey(chains[0][0].PublicKey);
    if (!key.ok()) return key.error();
    std::string digest = NamelessDigest(chains[0][0], **key);
    *dst = Blessings::Make(chains, *key, {digest});
    return base::Error();
  }
  const std::string& keyBytes = chains[0].back().PublicKey;
  base::Result<ValidatedChain> first = validateCertificateChain(chains[0]);
  if (!first.ok()) return first.error();
  std::vector<std::string> digests = {first->digest};
  for (size_t i = 1; i < chains.size(); i++) {
    if (chains[i].empty()) return yerror::New(errEmptyChain, nullptr);
    // Comparing the key bytes comes before validation, so a chain bound to another key is refused
    // without verifying its signatures.
    if (chains[i].back().PublicKey != keyBytes) return yerror::New(errMultiplePublicKeys, nullptr);
    base::Result<ValidatedChain> v = validateCertificateChain(chains[i]);
    if (!v.ok()) return v.error();
    digests.push_back(v->digest);
  }
  *dst = Blessings::Make(chains, first->key, std::move(digests));
  return base::Error();
}

base::Error WireBlessingsFromNative(WireBlessings* wire, const Blessings& src) {
  wire->CertificateChains = src.chains();
  return base::Error();
}

base::Result<Blessings> UnionOfBlessings(const std::vector<Blessings>& sets) {
  size_t start = 0;
  while (start < sets.size() && sets[start].IsZero()) start++;
  if (start == sets.size()) return Blessings();
  // A single remaining set is returned as it is, keeping its chain order and identifier. Two or
  // more go through the sort below.
  if (sets.size() - start == 1) return sets[start];
  const std::string key0 = sets[start].publicKeyDER();
  bool onlyNameless = sets[start].isNamelessBlessing();
  struct Entry {
    // Points into the caller's sets, which outlive the entries; the chain is copied only after
    // sorting.
    const CertificateChain* chain;
    std::string digest;
  };
  std::vector<Entry> entries;
  for (size_t idx = 0; start + idx < sets.size(); idx++) {
    const Blessings& b = sets[start + idx];
    // Nameless sets are skipped before the key comparison, so one bound to another key does not
    // cause an error here. In first position, though, such a set has already supplied key0.
    if (b.IsZero() || b.isNamelessBlessing()) continue;
    onlyNameless = false;
    if (idx > 0 && b.publicKeyDER() != key0) return yerror::New(errInvalidUnion, nullptr);
    for (size_t i = 0; i < b.chains().size(); i++) {
      entries.push_back({&b.chains()[i], b.digests()[i]});
    }
  }
  // With nothing but zero and nameless sets, the first nameless one is the result, even if later
  // ones hold other keys.
  if (onlyNameless) return sets[start];
  base::Result<PublicKeyPtr> key = UnmarshalPublicKey(key0);
  if (!key.ok()) return key.error();
  // Each digest moves with its chain, so the two lists built below still match by index. Sorting
  // makes the identifier independent of input order when the chains' names differ; chains with
  // equal names keep their input order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return ChainLess(*a.chain, *b.chain); });
  std::vector<CertificateChain> chains;
  std::vector<std::string> digests;
  for (Entry& e : entries) {
    chains.push_back(*e.chain);
    digests.push_back(std::move(e.digest));
  }
  return Blessings::Make(std::move(chains), *key, std::move(digests));
}

std::string RejectedBlessing::String() const {
  return base::Sprintf("{%q: %s}", Blessing, Err ? Err.ToString() : "<nil>");
}

}  // namespace y42::security
