/*
 * Implements the in-memory roots and store, and helpers that unwrap results for tests. A helper
 * ends the process through base::Fatal on failure, so its return value can be used unchecked;
 * failures under test must go through the Principal methods instead.
 */
#include "y42/security/security_testutil.h"

#include "base/fatal.h"
#include "y42/security/errors.h"
#include "y42/security/init.h"
#include "y42/security/names.h"

namespace y42::security::testing {

base::Error MemRoots::Add(std::string_view root, const BlessingPattern& pattern) {
  base::MutexLock l(mu_);
  // The bytes are stored unparsed and duplicates are kept; a malformed key shows up only in Dump,
  // which skips it.
  roots_.emplace_back(std::string(root), pattern);
  return base::Error();
}

std::map<BlessingPattern, std::vector<PublicKeyPtr>> MemRoots::Dump() const {
  base::MutexLock l(mu_);
  std::map<BlessingPattern, std::vector<PublicKeyPtr>> out;
  for (const auto& [key, pattern] : roots_) {
    auto k = UnmarshalPublicKey(key);
    if (k.ok()) out[pattern].push_back(*k);
  }
  return out;
}

// One key may be listed under several patterns, and a single match is enough. The inner block
// releases the lock before the key is decoded for the error.
base::Error MemRoots::Recognized(std::string_view root, std::string_view blessing) const {
  {
    base::MutexLock l(mu_);
    for (const auto& [key, pattern] : roots_) {
      if (key == root && pattern.MatchedBy(blessing)) return base::Error();
    }
  }
  auto k = UnmarshalPublicKey(root);
  // Bytes that aren't a key yield the decoding error, not UnrecognizedRoot.
  if (!k.ok()) return k.error();
  return NewErrUnrecognizedRoot(nullptr, (*k)->String(), base::Error());
}

std::pair<Blessings, base::SignalPtr> MemStore::Default() const {
  base::MutexLock l(mu_);
  return {default_, nullptr};
}

base::Error MemStore::SetDefault(const Blessings& b) {
  base::MutexLock l(mu_);
  default_ = b;
  return base::Error();
}

std::shared_ptr<Signer> NewSigner(Curve curve) {
  Init();
  auto key = GenerateECDSAKey(curve);
  if (!key.ok()) base::Fatal(key.error().ToString());
  return NewInMemoryECDSASigner(*key);
}

std::shared_ptr<Principal> NewPrincipal(std::shared_ptr<Signer> signer) {
  if (!signer) signer = NewSigner();
  // The store takes the signer's key, as CreatePrincipal demands.
  auto store = std::make_shared<MemStore>(signer->PublicKey());
  auto p = CreatePrincipal(signer, store, std::make_shared<MemRoots>());
  if (!p.ok()) base::Fatal(p.error().ToString());
  return *p;
}

Blessings BlessSelf(const Principal& p, const std::string& name,
                    const std::vector<Caveat>& caveats) {
  auto b = p.BlessSelf(name, caveats);
  if (!b.ok()) base::Fatal(b.error().ToString());
  return *b;
}

Blessings Bless(const Principal& p, const PublicKeyPtr& to, const Blessings& with,
                const std::string& ext, std::vector<Caveat> caveats) {
  Caveat last = unconstrainedUseCaveat();
  // Principal::Bless appends its single caveat after the list, so splitting off the last one keeps
  // the order: {A, B} becomes B plus {A}, stored as A, B.
  if (!caveats.empty()) {
    last = caveats.back();
    caveats.pop_back();
  }
  auto b = p.Bless(to, with, ext, last, caveats);
  if (!b.ok()) base::Fatal(b.error().ToString());
  return *b;
}

Blessings Union(const std::vector<Blessings>& sets) {
  auto u = UnionOfBlessings(sets);
  if (!u.ok()) base::Fatal(u.error().ToString());
  return *u;
}

context::Ptr Ctx() {
  // Allocated once and never deleted, so no destructor runs at exit.
  static const context::Ptr* root = new context::Ptr(context::RootContext().first);
  return *root;
}

}  // namespace y42::security::testing
