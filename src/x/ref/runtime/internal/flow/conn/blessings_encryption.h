// Blessings encryption: the blessings flow may send blessings and discharges
// that only peers holding blessings matched by given patterns can read,
// through the blessings-based crypter attached to the context.
//
// Nothing in this program attaches a crypter, so in its own contexts both
// operations fail with ErrNoCrypter before looking at anything else; a
// test or host that attaches one (bcrypter::WithCrypter) reaches the rest.
//
//   base::Result<std::vector<bcrypter::WireCiphertext>> cts = encrypt(ctx, peers, blessings);
//   base::Error err = decrypt(ctx, *cts, &blessings);   // ErrNoPrivateKey if none opens
//
// Ciphertexts are cached process-wide, keyed by the crypter, the pattern
// and the plaintext's digest, so that sending the same value again does no
// identity-based encryption; the cache keeps at most 64 entries.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_ENCRYPTION_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_ENCRYPTION_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "x/ref/lib/security/bcrypter/crypter.h"
#include "x/ref/lib/security/bcrypter/wire.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/context/context_fwd.h"
#include "y42/security/blessing_pattern.h"
#include "y42/yom/oneshot.h"

namespace x::ref::runtime::internal::flow::conn {

namespace internal {

// The process-wide ciphertext cache.
class encCache {
 public:
  static constexpr size_t kMaxEntries = 64;

  std::optional<::x::ref::lib::security::bcrypter::WireCiphertext> ciphertext(
      const std::shared_ptr<::x::ref::lib::security::bcrypter::Crypter>& crypter,
      const ::y42::security::BlessingPattern& pattern, std::string_view plaintext) const
      EXCLUDES(mu_);
  void cache(const std::shared_ptr<::x::ref::lib::security::bcrypter::Crypter>& crypter,
             const ::y42::security::BlessingPattern& pattern, std::string_view plaintext,
             const ::x::ref::lib::security::bcrypter::WireCiphertext& ct) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  // A crypter is known by its control block: an entry's weak reference
  // keeps that block, so a later crypter never takes an earlier one's
  // place, and the crypter itself is not kept alive.
  struct encCacheKey {
    std::weak_ptr<::x::ref::lib::security::bcrypter::Crypter> crypter;
    std::string pattern;
    std::string plaintextHash;
    bool operator<(const encCacheKey& o) const;
  };
  void evictIfNeededLocked() REQUIRES(mu_);

  mutable base::SharedMutex mu_;
  std::map<encCacheKey, ::x::ref::lib::security::bcrypter::WireCiphertext> m_ GUARDED_BY(mu_);
};

encCache& encryptionCache();

base::Result<std::vector<::x::ref::lib::security::bcrypter::WireCiphertext>> encryptBytes(
    const ::y42::context::Ptr& ctx,
    const std::shared_ptr<::x::ref::lib::security::bcrypter::Crypter>& crypter,
    const std::vector<::y42::security::BlessingPattern>& patterns, std::string_view plaintext);

// The first ciphertext the crypter opens, or ErrNoPrivateKey.
base::Result<std::string> decryptBytes(
    const ::y42::context::Ptr& ctx,
    const std::shared_ptr<::x::ref::lib::security::bcrypter::Crypter>& crypter,
    const std::vector<::x::ref::lib::security::bcrypter::WireCiphertext>& cts);

}  // namespace internal

// One ciphertext per pattern, in order, of the value's one-shot encoding.
template <typename T>
base::Result<std::vector<::x::ref::lib::security::bcrypter::WireCiphertext>> encrypt(
    const ::y42::context::Ptr& ctx, const std::vector<::y42::security::BlessingPattern>& patterns,
    const T& value) {
  auto crypter = ::x::ref::lib::security::bcrypter::GetCrypter(ctx);
  if (!crypter) return NewErrNoCrypter(ctx);
  base::Result<std::string> bytes = ::y42::yom::Encode(value);
  if (!bytes.ok()) return bytes.error();
  return internal::encryptBytes(ctx, crypter, patterns, *bytes);
}

// Decodes into target the first ciphertext this principal can decrypt.
template <typename T>
base::Error decrypt(const ::y42::context::Ptr& ctx,
                    const std::vector<::x::ref::lib::security::bcrypter::WireCiphertext>& cts,
                    T* target) {
  auto crypter = ::x::ref::lib::security::bcrypter::GetCrypter(ctx);
  if (!crypter) return NewErrNoCrypter(ctx);
  base::Result<std::string> bytes = internal::decryptBytes(ctx, crypter, cts);
  if (!bytes.ok()) return bytes.error();
  return ::y42::yom::Decode(*bytes, target);
}

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_ENCRYPTION_H_
