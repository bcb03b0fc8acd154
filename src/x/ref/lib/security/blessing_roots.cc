/*
 * Keeps the recognized root public keys, each with the blessing patterns it may speak for, in
 * memory or backed by signed storage. Both forms share one class: the factories pass either two
 * null pointers or a store and a signer, and load fills the state before a persisting object is
 * handed out. Add changes the state and saves it under the write lock, undoing the change if
 * saving fails. Recognized, Dump and DebugString read the state under the read lock.
 */
#include "x/ref/lib/security/blessing_roots.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/security/errors.h"
#include "y42/security/keys.h"
#include "y42/security/names.h"

namespace x::ref::lib::security {

namespace ysec = ::y42::security;
namespace yerror = ::y42::yerror;

namespace {

class blessingRoots final : public ysec::BlessingRoots {
 public:
  blessingRoots(std::shared_ptr<SerializerReaderWriter> persistedData,
                std::shared_ptr<const serialization::Signer> signer)
      : persistedData_(std::move(persistedData)), signer_(std::move(signer)) {}

  base::Error load() {
    base::Result<StateReaders> r = persistedData_->Readers();
    if (!r.ok()) return r.error();
    // With data or signature absent there is no stored state to verify, so the roots start empty.
    if (!r->data || !r->signature) return base::Error();
    // Decoded into a local value, so a failed decode or signature check leaves state_ as it was.
    blessingRootsState loaded;
    if (base::Error err = decodeFromStorage(&loaded, std::move(*r), signer_->PublicKey())) {
      return err;
    }
    base::WriterLock l(mu_);
    state_ = std::move(loaded);
    return base::Error();
  }

  base::Error Add(std::string_view root, const ysec::BlessingPattern& pattern) override {
    // The pattern "..." matches every blessing, so accepting it would let one key vouch for all
    // names.
    if (pattern == "...") return yerror::New(errRootsAddPattern, nullptr);
    // Parsed only to reject malformed keys before they enter the state; the map is keyed by the
    // marshalled bytes.
    base::Result<ysec::PublicKeyPtr> key = ysec::UnmarshalPublicKey(root);
    if (!key.ok()) return key.error();
    base::WriterLock l(mu_);
    std::string k(root);
    auto it = state_.find(k);
    // A pattern already listed for this key succeeds at once, without another write to storage.
    if (it != state_.end() &&
        std::find(it->second.begin(), it->second.end(), pattern) != it->second.end()) {
      return base::Error();
    }
    // Must be noted before state_[k] creates the entry, because the rollback depends on it.
    bool created = it == state_.end();
    std::vector<ysec::BlessingPattern>& patterns = state_[k];
    patterns.push_back(pattern);
    if (base::Error err = save()) {
      // Restores the earlier state: a new key goes entirely, an existing one loses just the
      // pattern appended above. Otherwise memory would recognize a root that storage does not
      // have.
      if (created) {
        state_.erase(k);
      } else {
        patterns.pop_back();
      }
      return err;
    }
    return base::Error();
  }

  base::Error Recognized(std::string_view root, std::string_view blessing) const override {
    {
      base::ReaderLock l(mu_);
      auto it = state_.find(std::string(root));
      if (it != state_.end()) {
        for (const ysec::BlessingPattern& p : it->second) {
          if (p.MatchedBy(blessing)) return base::Error();
        }
      }
    }
    // Reached only when no pattern matched, so the result is an error either way; the key is
    // parsed, after the lock is released, to name it in the message.
    base::Result<ysec::PublicKeyPtr> key = ysec::UnmarshalPublicKey(root);
    if (!key.ok()) return key.error();
    return ysec::NewErrUnrecognizedRoot(nullptr, (*key)->String(), base::Error());
  }

  // Inverts the map: K1 with patterns R and S and K2 with R become R with K1 and K2, and S with
  // K1. If one key fails to parse, the result is empty, not partial.
  std::map<ysec::BlessingPattern, std::vector<ysec::PublicKeyPtr>> Dump() const override {
    std::map<ysec::BlessingPattern, std::vector<ysec::PublicKeyPtr>> out;
    base::ReaderLock l(mu_);
    for (const auto& [der, patterns] : state_) {
      base::Result<ysec::PublicKeyPtr> key = ysec::UnmarshalPublicKey(der);
      if (!key.ok()) {
        std::vector<uint8_t> raw(der.begin(), der.end());
        x::lib::ylog::Errorf("security.UnmarshalPublicKey(%v) returned error: %v", raw,
                             key.error().ToString());
        return {};
      }
      for (const ysec::BlessingPattern& p : patterns) out[p].push_back(*key);
    }
    return out;
  }

  std::string DebugString() const override {
    std::string out = base::Sprintf("%-47s   %s\n", "Public key", "Pattern");
    struct root {
      std::string key;
      std::string patterns;
    };
    std::vector<root> roots;
    {
      base::ReaderLock l(mu_);
      for (const auto& [der, patterns] : state_) {
        base::Result<ysec::PublicKeyPtr> key = ysec::UnmarshalPublicKey(der);
        if (!key.ok()) {
          return base::Sprintf("failed to decode public key: %v", key.error().ToString());
        }
        std::string text = "[";
        for (size_t i = 0; i < patterns.size(); i++) {
          if (i) text += " ";
          text += patterns[i];
        }
        text += "]";
        roots.push_back({(*key)->String(), std::move(text)});
      }
    }
    // Orders rows by pattern text, not by key bytes; rows with equal patterns come in no fixed
    // order.
    std::sort(roots.begin(), roots.end(),
              [](const root& a, const root& b) { return a.patterns < b.patterns; });
    for (const root& r : roots) out += base::Sprintf("%-47s   %s\n", r.key, r.patterns);
    return out;
  }

 private:
  // Runs under the write lock so that the state written is the one just changed and two saves
  // cannot overlap. In memory it does nothing and succeeds.
  base::Error save() REQUIRES(mu_) {
    if (!signer_ && !persistedData_) return base::Error();
    base::Result<StateWriters> w = persistedData_->Writers();
    if (!w.ok()) return w.error();
    return encodeAndStore(state_, std::move(*w), signer_);
  }

  // Both pointers are const after construction, so they are read without the lock.
  const std::shared_ptr<SerializerReaderWriter> persistedData_;  // null in memory
  const std::shared_ptr<const serialization::Signer> signer_;    // null in memory
  mutable base::SharedMutex mu_;
  blessingRootsState state_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<ysec::BlessingRoots> newInMemoryBlessingRoots() {
  return std::make_shared<blessingRoots>(nullptr, nullptr);
}

base::Result<std::shared_ptr<ysec::BlessingRoots>> newPersistingBlessingRoots(
    std::shared_ptr<SerializerReaderWriter> persistedData,
    std::shared_ptr<const serialization::Signer> signer) {
  // Both are required, as save and load use them without further null checks on each.
  if (!persistedData || !signer) return yerror::New(errDataOrSignerUnspecified, nullptr);
  auto roots = std::make_shared<blessingRoots>(std::move(persistedData), std::move(signer));
  // Loading comes before the object is shared, so callers never see it without its stored roots; a
  // load error means no object is returned.
  if (base::Error err = roots->load()) return err;
  return std::shared_ptr<ysec::BlessingRoots>(std::move(roots));
}

}  // namespace x::ref::lib::security
