/*
 * Answers a principal's root and blessing-store reads from memory, and asks the wrapped agent
 * principal when the memory holds no answer. NewCachedPrincipalX builds one Caches, which
 * cachedRoots and cachedStore share, so a single mutex orders their reads, writes and flushes.
 * Root, default and peer-map lookups try the reader lock first and fill the cache on a miss; the
 * roots are already filled during construction. Writes go to the agent before the cached copy is
 * adjusted or dropped. After a flush the next lookup starts again from the agent.
 */
#include "x/ref/services/agent/internal/cache/cache.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/agent/internal/lru/lru.h"
#include "y42/security/blessing_pattern.h"
#include "y42/security/names.h"

namespace x::ref::services::agent::internal::cache {

namespace security = ::y42::security;
namespace yerror = ::y42::yerror;
namespace ylog = ::x::lib::ylog;

// What dummySigner::Sign returns. The extern declaration in the header gives this const object
// external linkage; without it the name would be local to this file.
const yerror::ErrorDef<> errNotImplemented{
    yerror::Package{"yx/x/ref/services/agent/internal/cache"}, "errNotImplemented", yerror::NoRetry,
    "{1:}{2:} Not implemented{:_}"};

namespace {

using security::BlessingPattern;
using security::Blessings;

// The caches of one principal, under one reader-writer mutex. The agent is
// called with mu held exclusively for writes and for the roots and default
// fetches; the refusal lookups and the peer-map fetch call it unlocked.
struct Caches {
  Caches(std::shared_ptr<security::BlessingRoots> roots,
         std::shared_ptr<security::BlessingStore> store, security::PublicKeyPtr pubkey)
      : rootsImpl(std::move(roots)), storeImpl(std::move(store)), pubkey(std::move(pubkey)) {}

  // The two impls and pubkey are set at construction and not reassigned, so they are read without
  // mu.
  const std::shared_ptr<security::BlessingRoots> rootsImpl;
  const std::shared_ptr<security::BlessingStore> storeImpl;
  const security::PublicKeyPtr pubkey;

  base::SharedMutex mu;
  // Root key DER -> patterns recorded for it; nullopt while nothing is cached.
  std::optional<std::map<std::string, std::vector<BlessingPattern>, std::less<>>> roots
      GUARDED_BY(mu);
  // The last fetch got a dump: a miss in roots is final.
  bool dumpExists GUARDED_BY(mu) = false;
  // DER followed by blessing name -> the error to answer with.
  lru::Cache<base::Error> negative GUARDED_BY(mu){kNegativeCacheSize};

  // Meaningful only while defCh is set: flush and SetDefault clear the signal and leave the old
  // value here.
  Blessings def GUARDED_BY(mu);
  // Fires when def becomes invalid; null while no default is cached.
  base::SignalPtr defCh GUARDED_BY(mu);
  // Never changed in place once cached: a change replaces it.
  std::shared_ptr<const std::map<BlessingPattern, Blessings>> peers GUARDED_BY(mu);

  // Turns the dump, which maps patterns to keys, into a map from key to patterns, because evaluate
  // looks up by key. A dump of alice -> {K1, K2} and bob -> {K1} becomes K1 -> {alice, bob} and K2
  // -> {alice}.
  base::Error fetchRoots() REQUIRES(mu) {
    std::map<BlessingPattern, std::vector<security::PublicKeyPtr>> dump = rootsImpl->Dump();
    // An empty map still counts as cached, since callers test whether roots has a value. An agent
    // without a dump is therefore not asked for one again until a flush.
    roots.emplace();
    // The forwarding roots answer a failed or absent dump with no map.
    if (dump.empty()) {
      dumpExists = false;
      return base::Error();
    }
    for (const auto& [pattern, keys] : dump) {
      for (const security::PublicKeyPtr& key : keys) {
        if (key == nullptr) return base::Errorf("no public key for pattern %q", pattern);
        (*roots)[key->MarshalBinary()].push_back(pattern);
      }
    }
    dumpExists = true;
    return base::Error();
  }

  // Decides from the cached roots alone: no error when a pattern recorded for root matches name.
  // The caller must have checked that roots has a value, as it is dereferenced here
  // unconditionally.
  base::Error evaluate(std::string_view root, std::string_view name) const REQUIRES_SHARED(mu) {
    // The map's std::less<> comparator lets find take the string_view without building a
    // std::string.
    if (auto it = roots->find(root); it != roots->end()) {
      for (const BlessingPattern& p : it->second) {
        if (p.MatchedBy(name)) return base::Error();
      }
    }
    // The key is decoded only after a miss, to print it in the refusal. A root that is not a valid
    // key yields the decoding error instead of an unrecognized-root error.
    base::Result<security::PublicKeyPtr> key = security::UnmarshalPublicKey(root);
    if (!key.ok()) return key.error();
    return security::NewErrUnrecognizedRoot(nullptr, (*key)->String(), base::Error());
  }

  void flush() EXCLUDES(mu) {
    base::WriterLock l(&mu);
    roots.reset();
    negative = lru::Cache<base::Error>(kNegativeCacheSize);
    // Closed while mu is held: a holder woken by the signal that calls Default waits for the lock,
    // then finds defCh null and fetches afresh.
    if (defCh != nullptr) {
      defCh->Close();
      defCh = nullptr;
    }
    peers = nullptr;
  }
};

class cachedRoots final : public security::BlessingRoots {
 public:
  explicit cachedRoots(std::shared_ptr<Caches> c) : c_(std::move(c)) {}

  base::Error Add(std::string_view root, const BlessingPattern& pattern) override {
    base::WriterLock l(&c_->mu);
    base::Error err = c_->rootsImpl->Add(root, pattern);
    // Recorded only after the agent accepted it. With no roots cached there is nothing to extend,
    // and the next fetch asks the agent for its roots anyway.
    if (!err && c_->roots) (*c_->roots)[std::string(root)].push_back(pattern);
    return err;
  }

  std::string DebugString() const override { return c_->rootsImpl->DebugString(); }

  std::map<BlessingPattern, std::vector<security::PublicKeyPtr>> Dump() const override {
    {
      base::ReaderLock l(&c_->mu);
      if (c_->roots) return dumpLocked();
    }
    base::WriterLock l(&c_->mu);
    // Tested again because another caller may have filled roots between the release of the reader
    // lock and this one.
    if (!c_->roots) {
      if (base::Error err = c_->fetchRoots()) {
        ylog::Errorf("failed to cache roots: %v", err);
        return {};
      }
    }
    return dumpLocked();
  }

  // Evaluates the cached roots first, fetching them if a flush removed them. A match is final, and
  // so is a refusal when a dump exists; otherwise a remembered refusal or the agent decides, and
  // the agent's answer is recorded for next time.
  base::Error Recognized(std::string_view root, std::string_view name) const override {
    base::Error e;
    bool cached = false;
    {
      base::ReaderLock l(&c_->mu);
      if (c_->roots) {
        cached = true;
        e = c_->evaluate(root, name);
      }
    }
    if (!cached) {
      base::WriterLock l(&c_->mu);
      if (!c_->roots) {
        if (base::Error err = c_->fetchRoots()) return err;
      }
      e = c_->evaluate(root, name);
    }
    // An error converts to true, so !e means that the name was recognized.
    if (!e) return e;
    std::string negKey = std::string(root) + std::string(name);
    {
      // The writer lock is needed even for this lookup, because a hit also stores into negative.
      base::WriterLock l(&c_->mu);
      if (c_->dumpExists) return e;
      // The cache is incomplete: a remembered refusal answers, else the agent.
      if (std::optional<base::Error> prev = c_->negative.Get(negKey)) {
        // The stored error is replaced by the one evaluate just made. The first repeat of a
        // refused pair thus returns the agent's own error, and later repeats return the local one.
        c_->negative.Put(negKey, e);
        return *prev;
      }
    }
    // Asked with mu released, so a slow agent does not hold up other readers. A flush may run
    // meanwhile, which is why roots is tested again before a yes is recorded.
    base::Error answer = c_->rootsImpl->Recognized(root, name);
    base::WriterLock l(&c_->mu);
    if (!answer) {
      // This name only: a yes for "alice" says nothing of "alice:bob".
      if (c_->roots) {
        (*c_->roots)[std::string(root)].push_back(
            BlessingPattern(std::string(name)).MakeNonExtendable());
      }
    } else {
      // Put under the same root-plus-name key that the lookup above uses.
      c_->negative.Put(negKey, answer);
    }
    return answer;
  }

 private:
  // Inverts roots back into the pattern-to-keys form that Dump returns.
  std::map<BlessingPattern, std::vector<security::PublicKeyPtr>> dumpLocked() const
      REQUIRES_SHARED(c_->mu) {
    std::map<BlessingPattern, std::vector<security::PublicKeyPtr>> out;
    // Without a dump, roots may still hold names learnt one at a time or added here. They are
    // withheld, so that a partial list does not pass for the agent's full one.
    if (!c_->dumpExists) return out;
    for (const auto& [der, patterns] : *c_->roots) {
      base::Result<security::PublicKeyPtr> key = security::UnmarshalPublicKey(der);
      if (!key.ok()) {
        ylog::Errorf("security.UnmarshalPublicKey(%v) returned error: %v", der, key.error());
        // One undecodable key discards the whole result, including the patterns already gathered.
        return {};
      }
      for (const BlessingPattern& p : patterns) out[p].push_back(*key);
    }
    return out;
  }

  const std::shared_ptr<Caches> c_;
};

class cachedStore final : public security::BlessingStore {
 public:
  explicit cachedStore(std::shared_ptr<Caches> c) : c_(std::move(c)) {}

  // Discharges are not cached here: this method, ClearDischarges and Discharge pass straight to
  // the agent's store, under the writer lock.
  void CacheDischarge(const security::Discharge& discharge, const security::Caveat& caveat,
                      const security::DischargeImpetus& impetus) override {
    base::WriterLock l(&c_->mu);
    c_->storeImpl->CacheDischarge(discharge, caveat, impetus);
  }
  void ClearDischarges(const std::vector<security::Discharge>& discharges) override {
    base::WriterLock l(&c_->mu);
    c_->storeImpl->ClearDischarges(discharges);
  }
  std::string DebugString() const override { return c_->storeImpl->DebugString(); }
  std::string String() const override {
    return base::Sprintf("cached[%s]", c_->storeImpl->String());
  }

  std::pair<Blessings, base::SignalPtr> Default() const override {
    {
      base::ReaderLock l(&c_->mu);
      // defCh doubles as the mark that def is valid, so a blessing that happens to be empty is
      // cached like any other.
      if (c_->defCh != nullptr) return {c_->def, c_->defCh};
    }
    base::WriterLock l(&c_->mu);
    // Another caller may have fetched meanwhile: its signal is the one that
    // fires on the next change, so it must not be replaced.
    if (c_->defCh == nullptr) {
      // Only the blessings are kept. The signal handed out is made here, and is closed by
      // SetDefault or by flush.
      c_->def = c_->storeImpl->Default().first;
      c_->defCh = base::NewSignal();
    }
    return {c_->def, c_->defCh};
  }

  std::pair<security::Discharge, base::Time> Discharge(
      const security::Caveat& caveat, const security::DischargeImpetus& impetus) const override {
    base::WriterLock l(&c_->mu);
    return c_->storeImpl->Discharge(caveat, impetus);
  }

  // Merges the blessings of each pattern that matches the peer, starting from empty ones.
  // Blessings that cannot be joined to those gathered so far are logged and skipped, so the map's
  // order decides which are kept.
  Blessings ForPeer(const std::vector<std::string>& peerBlessings) const override {
    Blessings out;
    std::shared_ptr<const std::map<BlessingPattern, Blessings>> peers = peerMap();
    for (const auto& [pattern, b] : *peers) {
      if (!pattern.MatchedBy(peerBlessings)) continue;
      base::Result<Blessings> u = security::UnionOfBlessings({out, b});
      if (!u.ok()) {
        ylog::Errorf(
            "UnionOfBlessings(%v, %v) failed: %v, dropping the latter from "
            "BlessingStore.ForPeers(%v)",
            out.String(), b.String(), u.error(), peerBlessings);
        continue;
      }
      out = std::move(*u);
    }
    return out;
  }

  std::map<BlessingPattern, Blessings> PeerBlessings() const override { return *peerMap(); }

  security::PublicKeyPtr PublicKey() const override { return c_->pubkey; }

  base::Result<Blessings> Set(const Blessings& blessings,
                              const BlessingPattern& forPeers) override {
    base::WriterLock l(&c_->mu);
    base::Result<Blessings> prev = c_->storeImpl->Set(blessings, forPeers);
    if (prev.ok() && c_->peers != nullptr) {
      // Copied before the change, because ForPeer and PeerBlessings read their snapshot after
      // releasing mu.
      auto changed = std::make_shared<std::map<BlessingPattern, Blessings>>(*c_->peers);
      (*changed)[forPeers] = blessings;
      c_->peers = std::move(changed);
    }
    return prev;
  }

  base::Error SetDefault(const Blessings& blessings) override {
    base::WriterLock l(&c_->mu);
    base::Error err = c_->storeImpl->SetDefault(blessings);
    // Runs whether or not the agent reported an error, so the next Default asks the agent instead
    // of trusting the old value.
    if (c_->defCh != nullptr) {
      c_->defCh->Close();
      c_->defCh = nullptr;
    }
    return err;
  }

 private:
  // Returns a shared snapshot that callers can walk without the lock, since the map behind it is
  // const.
  std::shared_ptr<const std::map<BlessingPattern, Blessings>> peerMap() const {
    {
      base::ReaderLock l(&c_->mu);
      if (c_->peers != nullptr) return c_->peers;
    }
    auto fetched = std::make_shared<const std::map<BlessingPattern, Blessings>>(
        c_->storeImpl->PeerBlessings());
    base::WriterLock l(&c_->mu);
    c_->peers = fetched;
    return fetched;
  }

  const std::shared_ptr<Caches> c_;
};

// The signer CreatePrincipal requires; nothing signs through it.
class dummySigner final : public security::Signer {
 public:
  explicit dummySigner(security::PublicKeyPtr key) : pubkey_(std::move(key)) {}
  security::PublicKeyPtr PublicKey() const override { return pubkey_; }
  base::Result<security::Signature> Sign(std::string_view, std::string_view) const override {
    return errNotImplemented.New(nullptr);
  }

 private:
  const security::PublicKeyPtr pubkey_;
};

// Takes roots and store from the caching principal, and leaves the operations not overridden here,
// signing among them, to ForwardingPrincipal over the wrapped one.
class cachedPrincipal final : public agent::ForwardingPrincipal {
 public:
  // wrapped is copied into the base before it is moved into the member: bases are initialized
  // first, so the move does not empty what the base receives.
  cachedPrincipal(std::shared_ptr<security::Principal> cache,
                  std::shared_ptr<agent::Principal> wrapped)
      : ForwardingPrincipal(wrapped), cache_(std::move(cache)), wrapped_(std::move(wrapped)) {}

  std::shared_ptr<security::BlessingStore> BlessingStore() const override {
    return cache_->BlessingStore();
  }
  std::shared_ptr<security::BlessingRoots> Roots() const override { return cache_->Roots(); }
  base::Error Close() override { return wrapped_->Close(); }

 private:
  const std::shared_ptr<security::Principal> cache_;
  const std::shared_ptr<agent::Principal> wrapped_;
};

}  // namespace

base::Result<CachedPrincipal> NewCachedPrincipalX(std::shared_ptr<agent::Principal> p) {
  Init();
  auto c = std::make_shared<Caches>(p->Roots(), p->BlessingStore(), p->PublicKey());
  {
    base::WriterLock l(&c->mu);
    // No other thread can see c yet; the lock is taken because fetchRoots requires it.
    if (base::Error err = c->fetchRoots()) return err;
  }
  base::Result<std::shared_ptr<security::Principal>> cache =
      security::CreatePrincipal(std::make_shared<dummySigner>(p->PublicKey()),
                                std::make_shared<cachedStore>(c), std::make_shared<cachedRoots>(c));
  if (!cache.ok()) return cache.error();
  CachedPrincipal out;
  out.principal = std::make_shared<cachedPrincipal>(std::move(*cache), std::move(p));
  // Weak: the wrapped principal's connection holds the flush, and the caches
  // hold the wrapped principal.
  out.flush = [w = std::weak_ptr<Caches>(c)] {
    // Does nothing once the caches are gone. While it runs, the locked pointer keeps them alive.
    if (auto caches = w.lock()) caches->flush();
  };
  return out;
}

// Called by NewCachedPrincipalX itself; call_once makes repeated and concurrent calls harmless.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    agent::Init();
    yerror::RegisterAll({&errNotImplemented});
  });
}

}  // namespace x::ref::services::agent::internal::cache
