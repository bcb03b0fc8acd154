// Test doubles of the security model: in-memory roots and store, principals
// and calls made in one line.
#ifndef Y42_SECURITY_SECURITY_TESTUTIL_H_
#define Y42_SECURITY_SECURITY_TESTUTIL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "y42/security/blessings.h"
#include "y42/security/call.h"
#include "y42/security/caveat.h"
#include "y42/security/keys.h"
#include "y42/security/principal.h"

namespace y42::security::testing {

// Roots recognized by pattern; Recognized asks whether a pattern under which
// the key was added matches the name.
class MemRoots final : public BlessingRoots {
 public:
  base::Error Add(std::string_view root, const BlessingPattern& pattern) override;
  std::string DebugString() const override { return "MemRoots"; }
  std::map<BlessingPattern, std::vector<PublicKeyPtr>> Dump() const override;
  base::Error Recognized(std::string_view root, std::string_view blessing) const override;

 private:
  mutable base::Mutex mu_;
  std::vector<std::pair<std::string, BlessingPattern>> roots_ GUARDED_BY(mu_);
};

// A store that holds only default blessings.
class MemStore final : public BlessingStore {
 public:
  explicit MemStore(PublicKeyPtr key) : key_(std::move(key)) {}
  void CacheDischarge(const security::Discharge&, const Caveat&, const DischargeImpetus&) override {
  }
  void ClearDischarges(const std::vector<security::Discharge>&) override {}
  std::string DebugString() const override { return "MemStore"; }
  std::string String() const override { return "MemStore"; }
  std::pair<Blessings, base::SignalPtr> Default() const override;
  std::pair<security::Discharge, base::Time> Discharge(const Caveat&,
                                                       const DischargeImpetus&) const override {
    return {};
  }
  Blessings ForPeer(const std::vector<std::string>&) const override { return Blessings(); }
  std::map<BlessingPattern, Blessings> PeerBlessings() const override { return {}; }
  PublicKeyPtr PublicKey() const override { return key_; }
  base::Result<Blessings> Set(const Blessings&, const BlessingPattern&) override {
    return Blessings();
  }
  base::Error SetDefault(const Blessings& b) override;

 private:
  const PublicKeyPtr key_;
  mutable base::Mutex mu_;
  Blessings default_ GUARDED_BY(mu_);
};

std::shared_ptr<Signer> NewSigner(Curve curve = Curve::P256);
// A principal with in-memory roots and store.
std::shared_ptr<Principal> NewPrincipal(std::shared_ptr<Signer> signer = nullptr);
Blessings BlessSelf(const Principal& p, const std::string& name,
                    const std::vector<Caveat>& caveats = {});
// Blessings of p extended to `to` with extension ext and the caveat
// (unconstrained when none).
Blessings Bless(const Principal& p, const PublicKeyPtr& to, const Blessings& with,
                const std::string& ext, std::vector<Caveat> caveats = {});
Blessings Union(const std::vector<Blessings>& sets);
context::Ptr Ctx();

}  // namespace y42::security::testing

#endif  // Y42_SECURITY_SECURITY_TESTUTIL_H_
