// Blessings-based encryption: a message encrypted for a blessing pattern
// opens only for principals holding a blessing the pattern matches. It is
// identity-based encryption (x/lib/ibe) whose identity is the pattern. Each
// identity provider publishes parameters and is known by its root blessing
// name; the holder of a blessing from it holds one private key for each
// pattern from the root to its blessing, the blessing included, and one for
// the blessing made non-extendable.
//
//   std::shared_ptr<Crypter> c = NewCrypter();
//   c->AddKey(ctx, key);                      // R:alice's keys under root R
//   base::Result<Ciphertext> ct = c->Encrypt(ctx, BlessingPattern("R:alice"), "hi");
//   base::Result<std::string> pt = c->Decrypt(ctx, *ct);
//
// Nothing in this program makes a crypter or attaches one to a context:
// NewCrypter and WithCrypter are for tests and hosts, and GetCrypter finds
// none in the contexts the program makes.
//
// Thread safety: any number of threads may use one crypter. Encrypt and
// Decrypt hold the read lock for their whole run, AddKey and AddParams the
// write lock while they change the maps; nothing else is locked under it.
#ifndef X_REF_LIB_SECURITY_BCRYPTER_CRYPTER_H_
#define X_REF_LIB_SECURITY_BCRYPTER_CRYPTER_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "x/lib/ibe/ibe.h"
#include "x/ref/lib/security/bcrypter/wire.h"
#include "y42/context/context_fwd.h"
#include "y42/security/blessing_pattern.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::security::bcrypter {

extern const ::y42::yerror::ErrorDef<base::Error> ErrInternal;  // the cause
extern const ::y42::yerror::ErrorDef<std::string> ErrNoParams;  // the pattern
extern const ::y42::yerror::ErrorDef<> ErrPrivateKeyNotFound;
extern const ::y42::yerror::ErrorDef<base::Error> ErrInvalidPrivateKey;  // the cause

// An identity provider's parameters under its root blessing name.
class Params {
 public:
  Params() = default;
  Params(std::string blessing, std::shared_ptr<const ::x::lib::ibe::Params> params)
      : blessing_(std::move(blessing)), params_(std::move(params)) {}

  const std::string& Blessing() const { return blessing_; }
  const std::shared_ptr<const ::x::lib::ibe::Params>& IBEParams() const { return params_; }

  base::Error ToWire(WireParams* wire) const;
  // On failure the value is left as it was.
  base::Error FromWire(const WireParams& wire);

 private:
  std::string blessing_;
  std::shared_ptr<const ::x::lib::ibe::Params> params_;
};

// The private keys of one blessing: one per pattern of the blessing below
// its root (see Crypter::AddKey), in that order.
class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(std::string blessing, Params params,
             std::vector<std::shared_ptr<const ::x::lib::ibe::PrivateKey>> keys)
      : blessing_(std::move(blessing)), params_(std::move(params)), keys_(std::move(keys)) {}

  const std::string& Blessing() const { return blessing_; }
  const bcrypter::Params& Params() const { return params_; }
  const std::vector<std::shared_ptr<const ::x::lib::ibe::PrivateKey>>& Keys() const {
    return keys_;
  }

  base::Error ToWire(WirePrivateKey* wire) const;
  // On failure the key may be partly filled; the caller drops it. The
  // number of keys is checked by Crypter::AddKey, not here.
  base::Error FromWire(const WirePrivateKey& wire);

 private:
  std::string blessing_;
  bcrypter::Params params_;
  std::vector<std::shared_ptr<const ::x::lib::ibe::PrivateKey>> keys_;
};

class Ciphertext {
 public:
  void ToWire(WireCiphertext* wire) const { *wire = wire_; }
  // Taken as it is; Decrypt judges the content.
  void FromWire(const WireCiphertext& wire) { wire_ = wire; }
  const WireCiphertext& wire() const { return wire_; }

 private:
  friend class Crypter;
  WireCiphertext wire_;
};

class Crypter {
 public:
  Crypter() = default;
  Crypter(const Crypter&) = delete;
  Crypter& operator=(const Crypter&) = delete;

  // Encrypts for the pattern with every parameter set of every root the
  // pattern lies under.
  base::Result<Ciphertext> Encrypt(const ::y42::context::Ptr& ctx,
                                   const ::y42::security::BlessingPattern& pattern,
                                   std::string_view plaintext) const EXCLUDES(mu_);
  // Decrypts the first entry of the ciphertext for which a key is held.
  base::Result<std::string> Decrypt(const ::y42::context::Ptr& ctx, const Ciphertext& ct) const
      EXCLUDES(mu_);
  // Adds the key's IBE keys and makes its parameters known for its root.
  base::Error AddKey(const ::y42::context::Ptr& ctx, const PrivateKey& key) EXCLUDES(mu_);
  // Makes the parameters known for their root; never fails.
  base::Error AddParams(const ::y42::context::Ptr& ctx, const Params& params) EXCLUDES(mu_);

 private:
  struct KnownParams {
    std::shared_ptr<const ::x::lib::ibe::Params> params;
    std::string id;  // empty until computed
  };

  mutable base::SharedMutex mu_;
  // By root blessing name, the parameter sets known for it.
  std::map<std::string, std::vector<KnownParams>> params_ GUARDED_BY(mu_);
  // By parameter-set id, by pattern id, the private key.
  std::map<std::string, std::map<std::string, std::shared_ptr<const ::x::lib::ibe::PrivateKey>>>
      keys_ GUARDED_BY(mu_);
};

namespace internal {
void RegisterErrors();
}  // namespace internal

// An empty crypter.
std::shared_ptr<Crypter> NewCrypter();
// The context with the crypter attached.
::y42::context::Ptr WithCrypter(const ::y42::context::Ptr& ctx, std::shared_ptr<Crypter> crypter);
// The crypter attached to the context, or nullptr.
std::shared_ptr<Crypter> GetCrypter(const ::y42::context::Ptr& ctx);

// The patterns of a blessing below a root, from the root down to the
// blessing made non-extendable; empty when the root does not match it.
std::vector<std::string> matchedBy(std::string_view blessing, std::string_view root);
// The first 16 bytes of SHA-256 of the pattern's text.
std::string idPattern(std::string_view pattern);
// The first 16 bytes of SHA-256 of the marshalled parameters.
base::Result<std::string> idParams(const ::x::lib::ibe::Params& params);

}  // namespace x::ref::lib::security::bcrypter

#endif  // X_REF_LIB_SECURITY_BCRYPTER_CRYPTER_H_
