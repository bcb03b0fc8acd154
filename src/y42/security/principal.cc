#include "y42/security/principal.h"

#include "y42/security/caveat.h"
#include "y42/security/certificate.h"
#include "y42/security/errors.h"

namespace y42::security {
namespace {

// Reads return empty values and the void methods do nothing; only Set and SetDefault report
// errNilStore. A caller that merely reads cannot tell this store from an empty one except by its
// description.
class errStore final : public BlessingStore {
 public:
  // The key is kept so that PublicKey passes the key comparison in CreatePrincipal.
  explicit errStore(PublicKeyPtr key) : key_(std::move(key)) {}
  void CacheDischarge(const security::Discharge&, const Caveat&, const DischargeImpetus&) override {
  }
  void ClearDischarges(const std::vector<security::Discharge>&) override {}
  std::string DebugString() const override { return yerror::New(errNilStore, nullptr).ToString(); }
  std::string String() const override { return DebugString(); }
  // The signal is null because these defaults can't change, so a caller must test it before
  // waiting on it.
  std::pair<Blessings, base::SignalPtr> Default() const override { return {Blessings(), nullptr}; }
  std::pair<security::Discharge, base::Time> Discharge(const Caveat&,
                                                       const DischargeImpetus&) const override {
    return {security::Discharge(), base::Time()};
  }
  Blessings ForPeer(const std::vector<std::string>&) const override { return Blessings(); }
  std::map<BlessingPattern, Blessings> PeerBlessings() const override { return {}; }
  PublicKeyPtr PublicKey() const override { return key_; }
  base::Result<Blessings> Set(const Blessings&, const BlessingPattern&) override {
    return yerror::New(errNilStore, nullptr);
  }
  base::Error SetDefault(const Blessings&) override { return yerror::New(errNilStore, nullptr); }

 private:
  const PublicKeyPtr key_;
};

// Recognized fails for every key and name, so a principal with these roots accepts no blessing
// root.
class errRoots final : public BlessingRoots {
 public:
  base::Error Add(std::string_view, const BlessingPattern&) override {
    return yerror::New(errNilRoots, nullptr);
  }
  std::string DebugString() const override { return yerror::New(errNilRoots, nullptr).ToString(); }
  std::map<BlessingPattern, std::vector<PublicKeyPtr>> Dump() const override { return {}; }
  base::Error Recognized(std::string_view, std::string_view) const override {
    return yerror::New(errNilRoots, nullptr);
  }
};

class principal final : public Principal {
 public:
  principal(std::shared_ptr<Signer> signer, std::shared_ptr<BlessingRoots> roots,
            std::shared_ptr<security::BlessingStore> store)
      : signer_(std::move(signer)), roots_(std::move(roots)), store_(std::move(store)) {}

  base::Result<Blessings> Bless(const PublicKeyPtr& key, const Blessings& with,
                                std::string_view extension, const Caveat& caveat,
                                const std::vector<Caveat>& additional) const override {
    // Must come before the key comparison, which dereferences with.PublicKey().
    if (with.IsZero() || with.isNamelessBlessing()) return yerror::New(errNeedCert, nullptr);
    PublicKeyPtr mine = PublicKey();
    // The new link is signed by this principal's key, so it can only follow chains that are bound
    // to that same key.
    if (!with.PublicKey()->Equal(*mine)) {
      return yerror::New(errCantExtendBlessing, nullptr, mine->String(),
                         with.PublicKey()->String());
    }
    std::vector<Caveat> cavs = additional;
    // The required caveat goes last: caveat C with additional {A1, A2} is stored as A1, A2, C.
    cavs.push_back(caveat);
    base::Result<Certificate> cert = newUnsignedCertificate(extension, *key, std::move(cavs));
    if (!cert.ok()) return cert.error();
    std::vector<CertificateChain> chains;
    std::vector<std::string> digests;
    // One unsigned certificate serves every chain, so it is passed without a move. chains and
    // digests grow together and stay paired by index; a failure on one chain discards the whole
    // result.
    for (const CertificateChain& chain : with.chains()) {
      base::Result<ChainAndDigest> c = chainCertificate(*signer_, chain, *cert);
      if (!c.ok()) return c.error();
      chains.push_back(std::move(c->chain));
      digests.push_back(std::move(c->digest));
    }
    // The result is bound to the recipient's key, so the recipient, not this principal, can extend
    // it further.
    return Blessings::Make(std::move(chains), key, std::move(digests));
  }

  base::Result<Blessings> BlessSelf(std::string_view name,
                                    const std::vector<Caveat>& caveats) const override {
    PublicKeyPtr key = PublicKey();
    base::Result<Certificate> cert = newUnsignedCertificate(name, *key, caveats);
    if (!cert.ok()) return cert.error();
    // The empty chain makes this certificate the first link, signed by the very key it names.
    base::Result<ChainAndDigest> c = chainCertificate(*signer_, {}, std::move(*cert));
    if (!c.ok()) return c.error();
    return Blessings::Make({std::move(c->chain)}, key, {std::move(c->digest)});
  }

  std::shared_ptr<security::BlessingStore> BlessingStore() const override { return store_; }

  base::Result<security::Discharge> MintDischarge(
      const Caveat& forCaveat, const Caveat& caveatOnDischarge,
      const std::vector<Caveat>& additional) const override {
    if (forCaveat.Id != PublicKeyThirdPartyCaveat().Id) {
      return yerror::New(errCantMintDischarges, nullptr, forCaveat.String());
    }
    std::shared_ptr<const ThirdPartyCaveat> tp = forCaveat.ThirdPartyDetails();
    PublicKeyDischarge d;
    d.ThirdPartyCaveatId = tp->ID();
    d.Caveats = additional;
    // Same order as in Bless: the additional caveats first, the required one last. All fields are
    // filled before signDischarge gets the record.
    d.Caveats.push_back(caveatOnDischarge);
    if (base::Error err = signDischarge(&d, *signer_)) {
      return yerror::New(errCantSignDischarge, nullptr, err);
    }
    return security::Discharge(std::move(d));
  }

  PublicKeyPtr PublicKey() const override { return signer_->PublicKey(); }
  std::shared_ptr<BlessingRoots> Roots() const override { return roots_; }
  base::Result<Signature> Sign(std::string_view message) const override {
    // The fixed purpose separates message signatures from those made for other uses: Verify fails
    // once the purpose is changed.
    return signer_->Sign(signPurpose, message);
  }

 private:
  const std::shared_ptr<Signer> signer_;
  const std::shared_ptr<BlessingRoots> roots_;
  const std::shared_ptr<security::BlessingStore> store_;
};

}  // namespace

base::Result<std::shared_ptr<Principal>> CreatePrincipal(std::shared_ptr<Signer> signer,
                                                         std::shared_ptr<BlessingStore> store,
                                                         std::shared_ptr<BlessingRoots> roots) {
  // Read at once, since signer is moved away at the end; signer itself must not be null.
  PublicKeyPtr key = signer->PublicKey();
  if (!store) store = std::make_shared<errStore>(key);
  if (!roots) roots = std::make_shared<errRoots>();
  PublicKeyPtr storeKey = store->PublicKey();
  // A store bound to another key would hold blessings this signer can't extend. A store without a
  // key is refused too, and shown as <nil> in the error.
  if (!storeKey || !storeKey->Equal(*key)) {
    return yerror::New(errBadStoreKey, nullptr, storeKey ? storeKey->String() : "<nil>",
                       key->String());
  }
  return std::shared_ptr<Principal>(
      std::make_shared<principal>(std::move(signer), std::move(roots), std::move(store)));
}

}  // namespace y42::security
