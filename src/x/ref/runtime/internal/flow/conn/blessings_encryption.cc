/*
 * Encrypts a byte string once per blessing pattern and opens such ciphertexts again, sparing
 * repeated work through a shared cache. encryptBytes asks the cache first and calls the crypter
 * only on a miss, then stores the wire form for the next caller. decryptBytes never touches the
 * cache and relies on the crypter alone. The cache takes its lock inside its own methods, so no
 * lock is held while a crypter works.
 */
#include "x/ref/runtime/internal/flow/conn/blessings_encryption.h"

#include <openssl/evp.h>

namespace x::ref::runtime::internal::flow::conn::internal {

namespace bcrypter = ::x::ref::lib::security::bcrypter;

namespace {

std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

bool encCache::encCacheKey::operator<(const encCacheKey& o) const {
  // Comparing owners rather than pointers keeps the order stable after a crypter has died; a key
  // whose order changed while in the map would break lookups.
  if (crypter.owner_before(o.crypter)) return true;
  if (o.crypter.owner_before(crypter)) return false;
  return std::tie(pattern, plaintextHash) < std::tie(o.pattern, o.plaintextHash);
}

std::optional<bcrypter::WireCiphertext> encCache::ciphertext(
    const std::shared_ptr<bcrypter::Crypter>& crypter,
    const ::y42::security::BlessingPattern& pattern, std::string_view plaintext) const {
  // Hashing happens before the lock is taken, so a long plaintext does not hold up other threads.
  encCacheKey key{crypter, pattern, Sha256(plaintext)};
  base::ReaderLock l(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void encCache::cache(const std::shared_ptr<bcrypter::Crypter>& crypter,
                     const ::y42::security::BlessingPattern& pattern, std::string_view plaintext,
                     const bcrypter::WireCiphertext& ct) {
  encCacheKey key{crypter, pattern, Sha256(plaintext)};
  base::WriterLock l(mu_);
  m_[std::move(key)] = ct;
  evictIfNeededLocked();
}

void encCache::evictIfNeededLocked() {
  // The map's order says nothing of age; which entries go is arbitrary.
  while (m_.size() > kMaxEntries) m_.erase(m_.begin());
}

size_t encCache::size() const {
  base::ReaderLock l(mu_);
  return m_.size();
}

encCache& encryptionCache() {
  static encCache* cache = new encCache;
  return *cache;
}

base::Result<std::vector<bcrypter::WireCiphertext>> encryptBytes(
    const ::y42::context::Ptr& ctx, const std::shared_ptr<bcrypter::Crypter>& crypter,
    const std::vector<::y42::security::BlessingPattern>& patterns, std::string_view plaintext) {
  std::vector<bcrypter::WireCiphertext> out;
  out.reserve(patterns.size());
  for (const auto& p : patterns) {
    if (auto cached = encryptionCache().ciphertext(crypter, p, plaintext)) {
      out.push_back(std::move(*cached));
      continue;
    }
    // Two threads that miss on the same key both encrypt; the later store simply replaces the
    // earlier one, and each returns its own ciphertext.
    base::Result<bcrypter::Ciphertext> ct = crypter->Encrypt(ctx, p, plaintext);
    // One failing pattern discards the whole list, so a caller never gets fewer ciphertexts than
    // patterns.
    if (!ct.ok()) return ct.error();
    bcrypter::WireCiphertext wire;
    ct->ToWire(&wire);
    encryptionCache().cache(crypter, p, plaintext, wire);
    out.push_back(std::move(wire));
  }
  return out;
}

base::Result<std::string> decryptBytes(const ::y42::context::Ptr& ctx,
                                       const std::shared_ptr<bcrypter::Crypter>& crypter,
                                       const std::vector<bcrypter::WireCiphertext>& cts) {
  for (const auto& wire : cts) {
    bcrypter::Ciphertext ct;
    ct.FromWire(wire);
    base::Result<std::string> pt = crypter->Decrypt(ctx, ct);
    // A failure only means trying the next ciphertext; its error is dropped. An empty list falls
    // straight through to ErrNoPrivateKey.
    if (pt.ok()) return pt;
  }
  return NewErrNoPrivateKey(ctx);
}

}  // namespace x::ref::runtime::internal::flow::conn::internal
