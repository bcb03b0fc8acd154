/*
 * Holds the default blessings, the blessings per peer pattern and the cached discharges in one
 * state behind mu_. Set, SetDefault and CacheDischarge share one shape: remember the old value,
 * change state_, call save(), and put the old value back if that fails. The persisting factory
 * runs deserialize() before it hands a store out, so its caller gets a loaded store or an error.
 * Non-zero blessings must be bound to publicKey_, both in the setters and on load. CacheDischarge
 * and Discharge find each other's entries through dcacheKey.
 */
#include "x/ref/lib/security/blessing_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/security/errors.h"
#include "y42/security/blessings.h"

namespace x::ref::lib::security {

namespace ysec = ::y42::security;
namespace yerror = ::y42::yerror;

namespace {

// Marks in a saved state how dcacheKey derived its keys. If that derivation changes, this number
// must change too, or deserialize() would keep discharges that no lookup can find.
constexpr uint32_t kCacheKeyFormat = 1;

// Returns the raw digest, 32 bytes for SHA-256, not hex text.
std::string hashString(std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Two missing keys do not count as the same: the result is false if either is null.
bool SameKey(const ysec::PublicKeyPtr& a, const ysec::PublicKeyPtr& b) {
  return a && b && a->Equal(*b);
}

class blessingStore final : public ysec::BlessingStore {
 public:
  blessingStore(ysec::PublicKeyPtr key, std::shared_ptr<SerializerReaderWriter> serializer,
                std::shared_ptr<const serialization::Signer> signer, base::Clock* clock)
      : publicKey_(std::move(key)),
        serializer_(std::move(serializer)),
        signer_(std::move(signer)),
        clock_(clock ? clock : base::SystemClock()) {}

  // Needs serializer_ and signer_, so only the persisting factory calls it. The state is decoded,
  // converted and verified in a local and moved into state_ last, so an error leaves state_
  // untouched.
  base::Error deserialize() {
    base::Result<StateReaders> r = serializer_->Readers();
    if (!r.ok()) return r.error();
    base::WriterLock l(mu_);
    if (!r->data || !r->signature) {
      // Written at the first save in the current format, so that the
      // discharges cached from now on survive the next load.
      state_.CacheKeyFormat = kCacheKeyFormat;
      return base::Error();
    }
    blessingStoreState loaded;
    if (base::Error err = decodeFromStorage(&loaded, std::move(*r), signer_->PublicKey())) {
      return err;
    }
    // Entries keyed another way can't be matched by today's dcacheKey, so they are dropped, not
    // converted. The blessings are kept, and the new format number reaches the files with the next
    // save.
    if (loaded.CacheKeyFormat != kCacheKeyFormat) {
      loaded.CacheKeyFormat = kCacheKeyFormat;
      loaded.Discharges.clear();
    } else if (!loaded.DischargeCache.empty()) {
      for (const auto& [key, d] : loaded.DischargeCache) {
        // The old field holds no cache time, so the entry gets the zero Time, which Discharge()
        // then returns. A key present in both maps ends up with the old field's discharge.
        loaded.Discharges[key] = CachedDischarge{d, base::Time()};
      }
      loaded.DischargeCache.clear();
    }
    if (base::Error err = verifyState(loaded)) return err;
    state_ = std::move(loaded);
    return base::Error();
  }

  // Zero blessings remove the pattern's entry. Returns what the pattern held before, or zero
  // blessings if it had none. Removing an absent pattern still saves.
  base::Result<ysec::Blessings> Set(const ysec::Blessings& blessings,
                                    const ysec::BlessingPattern& forPeers) override {
    if (!forPeers.IsValid())
      return yerror::New(errBadBlessingPattern, nullptr, std::string(forPeers));
    if (!blessings.IsZero() && !SameKey(blessings.PublicKey(), publicKey_)) {
      return yerror::New(errStoreAddMismatch, nullptr);
    }
    base::WriterLock l(mu_);
    auto it = state_.PeerBlessings.find(forPeers);
    // Kept apart from old so that the undo can tell an absent pattern, which is erased again, from
    // one whose value must be restored.
    bool had = it != state_.PeerBlessings.end();
    ysec::Blessings old = had ? it->second : ysec::Blessings();
    if (blessings.IsZero()) {
      state_.PeerBlessings.erase(forPeers);
    } else {
      state_.PeerBlessings[forPeers] = blessings;
    }
    if (base::Error err = save()) {
      if (had) {
        state_.PeerBlessings[forPeers] = old;
      } else {
        state_.PeerBlessings.erase(forPeers);
      }
      return err;
    }
    return old;
  }

  // Joins the blessings of every matching pattern. With "..." and "alice" set, the peer
  // "alice:phone" gets both and "carol" only the first. Zero blessings come back if nothing
  // matches.
  ysec::Blessings ForPeer(const std::vector<std::string>& peerBlessings) const override {
    base::ReaderLock l(mu_);
    ysec::Blessings ret;
    for (const auto& [pattern, b] : state_.PeerBlessings) {
      if (!pattern.MatchedBy(peerBlessings)) continue;
      base::Result<ysec::Blessings> u = ysec::UnionOfBlessings({ret, b});
      if (!u.ok()) {
        x::lib::ylog::Errorf(
            "UnionOfBlessings(%v, %v) failed: %v, dropping the latter from "
            "BlessingStore.ForPeers(%v)",
            ret.String(), b.String(), u.error().ToString(), peerBlessings);
        continue;
      }
      // Assigned only after a successful union, so an entry that can't be joined costs only
      // itself.
      ret = std::move(*u);
    }
    return ret;
  }

  // Both values are read under one lock, so the signal belongs to these blessings and closes when
  // a later SetDefault succeeds.
  std::pair<ysec::Blessings, base::SignalPtr> Default() const override {
    base::ReaderLock l(mu_);
    return {state_.DefaultBlessings, defCh_};
  }

  base::Error SetDefault(const ysec::Blessings& blessings) override {
    base::WriterLock l(mu_);
    if (!blessings.IsZero() && !SameKey(blessings.PublicKey(), publicKey_)) {
      return yerror::New(errStoreAddMismatch, nullptr);
    }
    ysec::Blessings old = state_.DefaultBlessings;
    state_.DefaultBlessings = blessings;
    if (base::Error err = save()) {
      state_.DefaultBlessings = old;
      return err;
    }
    // Reached only after the save, so a failed change wakes nobody. The fresh signal is put in
    // place under the same lock, so Default() never hands out a closed one from here.
    defCh_->Close();
    defCh_ = base::NewSignal();
    return base::Error();
  }

  ysec::PublicKeyPtr PublicKey() const override { return publicKey_; }

  std::map<ysec::BlessingPattern, ysec::Blessings> PeerBlessings() const override {
    base::ReaderLock l(mu_);
    return state_.PeerBlessings;
  }

  // Returns nothing, so a failed save is not reported: the new discharge is just not kept, and an
  // earlier one under the same key is put back.
  void CacheDischarge(const ysec::Discharge& discharge, const ysec::Caveat& caveat,
                      const ysec::DischargeImpetus& impetus) override {
    std::shared_ptr<const ysec::ThirdPartyCaveat> tp = caveat.ThirdPartyDetails();
    auto [key, cacheable] = dcacheKey(tp.get(), impetus);
    if (discharge.ID().empty() || !cacheable) return;
    base::WriterLock l(mu_);
    auto it = state_.Discharges.find(key);
    bool had = it != state_.Discharges.end();
    CachedDischarge old = had ? it->second : CachedDischarge();
    state_.Discharges[key] = CachedDischarge{discharge, clock_->Now()};
    if (save()) {
      if (had) {
        state_.Discharges[key] = old;
      } else {
        state_.Discharges.erase(key);
      }
    }
  }

  // Searches by equivalence because the cache key depends on the impetus, which the caller does
  // not pass. Each given discharge scans the whole cache.
  void ClearDischarges(const std::vector<ysec::Discharge>& discharges) override {
    base::WriterLock l(mu_);
    for (const ysec::Discharge& d : discharges) {
      std::erase_if(state_.Discharges,
                    [&](const auto& entry) { return entry.second.Discharge.Equivalent(d); });
    }
  }

  std::pair<ysec::Discharge, base::Time> Discharge(
      const ysec::Caveat& caveat, const ysec::DischargeImpetus& impetus) const override {
    std::shared_ptr<const ysec::ThirdPartyCaveat> tp = caveat.ThirdPartyDetails();
    auto [key, cacheable] = dcacheKey(tp.get(), impetus);
    if (!cacheable) return {};
    // A writer lock although the method is const, because an expired entry is erased below.
    base::WriterLock l(mu_);
    auto it = state_.Discharges.find(key);
    if (it == state_.Discharges.end()) return {};
    base::Time expiry = it->second.Discharge.Expiry();
    // A zero expiry means the discharge does not expire. An expiry equal to the current time
    // already counts as expired.
    if (expiry.IsZero() || expiry.After(clock_->Now())) {
      return {it->second.Discharge, it->second.CacheTime};
    }
    state_.Discharges.erase(it);
    return {};
  }

  std::string DebugString() const override {
    constexpr std::string_view kRow = "%-30s   %s\n";
    base::ReaderLock l(mu_);
    std::string out = base::Sprintf(kRow, "Default Blessings", state_.DefaultBlessings.String());
    out += base::Sprintf(kRow, "Peer pattern", "Blessings");
    auto all = state_.PeerBlessings.find(ysec::BlessingPattern("..."));
    if (all != state_.PeerBlessings.end()) {
      out += base::Sprintf(kRow, std::string(all->first), all->second.String());
    }
    // The map is ordered by the patterns' bytes already.
    for (const auto& [pattern, b] : state_.PeerBlessings) {
      // This entry was printed ahead of the loop and would otherwise appear twice.
      if (pattern == "...") continue;
      out += base::Sprintf(kRow, std::string(pattern), b.String());
    }
    return out;
  }

  std::string String() const override {
    base::ReaderLock l(mu_);
    return base::Sprintf("{state: %v, publicKey: %v}", state_,
                         publicKey_ ? publicKey_->String() : std::string("<nil>"));
  }

 private:
  // A zero default is accepted, since it means none is set. Peer entries get no such exception, as
  // Set erases an entry instead of storing zero blessings.
  base::Error verifyState(const blessingStoreState& s) const {
    for (const auto& [pattern, b] : s.PeerBlessings) {
      if (!SameKey(b.PublicKey(), publicKey_)) {
        return yerror::New(errBlessingsNotForKey, nullptr, b.String(), publicKey_->String());
      }
    }
    if (!s.DefaultBlessings.IsZero() && !SameKey(s.DefaultBlessings.PublicKey(), publicKey_)) {
      return yerror::New(errBlessingsNotForKey, nullptr, s.DefaultBlessings.String(),
                         publicKey_->String());
    }
    return base::Error();
  }

  // Writes the whole state, not just the change. An in-memory store has neither signer nor
  // serializer and gets success here, so the setters need no case of their own for it.
  base::Error save() const REQUIRES(mu_) {
    if (!signer_ && !serializer_) return base::Error();
    base::Result<StateWriters> w = serializer_->Writers();
    if (!w.ok()) return w.error();
    return encodeAndStore(state_, std::move(*w), signer_);
  }

  const ysec::PublicKeyPtr publicKey_;
  const std::shared_ptr<SerializerReaderWriter> serializer_;   // null in memory
  const std::shared_ptr<const serialization::Signer> signer_;  // null in memory
  // Not owned: a clock passed in must outlive the store.
  base::Clock* const clock_;
  mutable base::SharedMutex mu_;
  // Mutable: a lookup drops the expired discharge it finds.
  mutable blessingStoreState state_ GUARDED_BY(mu_);
  base::SignalPtr defCh_ GUARDED_BY(mu_) = base::NewSignal();
};

}  // namespace

std::pair<dischargeCacheKey, bool> dcacheKey(const ysec::ThirdPartyCaveat* tp,
                                             const ysec::DischargeImpetus& impetus) {
  dischargeCacheKey key{};
  if (tp == nullptr) return {key, false};
  ysec::ThirdPartyRequirements req = tp->Requirements();
  if (req.ReportArguments) return {key, false};
  std::string method = req.ReportMethod ? impetus.Method : std::string();
  std::string servers;
  // The patterns are sorted in a copy, so {"b", "a"} and {"a", "b"} both become "a,b" and share a
  // key.
  if (req.ReportServer && !impetus.Server.empty()) {
    std::vector<std::string> s(impetus.Server.begin(), impetus.Server.end());
    std::sort(s.begin(), s.end());
    for (size_t i = 0; i < s.size(); i++) {
      if (i) servers += ",";
      servers += s[i];
    }
  }
  // Each part is hashed by itself first, giving three fixed 32-byte pieces, so text can't shift
  // from one part to the next and still give the same input. A part the caveat does not ask for
  // goes in as the hash of an empty string, so calls that differ only there share an entry.
  std::string full = hashString(tp->ID()) + hashString(method) + hashString(servers);
  std::string sum = hashString(full);
  // The copy has no bounds check, so dischargeCacheKey must have room for all 32 bytes.
  std::copy(sum.begin(), sum.end(), key.begin());
  return {key, true};
}

std::shared_ptr<ysec::BlessingStore> newInMemoryBlessingStore(ysec::PublicKeyPtr key,
                                                              base::Clock* clock) {
  return std::make_shared<blessingStore>(std::move(key), nullptr, nullptr, clock);
}

base::Result<std::shared_ptr<ysec::BlessingStore>> newPersistingBlessingStore(
    std::shared_ptr<SerializerReaderWriter> serializer,
    std::shared_ptr<const serialization::Signer> signer, base::Clock* clock) {
  if (!serializer || !signer) return yerror::New(errDataOrSignerUnspecified, nullptr);
  // Read before signer is moved into the constructor below.
  ysec::PublicKeyPtr key = signer->PublicKey();
  auto store = std::make_shared<blessingStore>(std::move(key), std::move(serializer),
                                               std::move(signer), clock);
  // Saved state that can't be read or verified fails the whole call; the caller does not get an
  // empty store in its place.
  if (base::Error err = store->deserialize()) return err;
  return std::shared_ptr<ysec::BlessingStore>(std::move(store));
}

}  // namespace x::ref::lib::security
