/*
 * Encrypts messages for blessing patterns and decrypts them with the private keys held for those
 * patterns. AddKey and AddParams fill two maps: Encrypt reads the one from root name to parameter
 * sets, Decrypt the one from parameter id and pattern id to private key. Both ids are truncated
 * hashes computed here and carried in the ciphertext, so sender and receiver must derive them
 * alike. AddKey takes the number and order of a key's parts from matchedBy. The rest converts
 * parameters and keys to and from wire records and carries a crypter in a context.
 */
#include "x/ref/lib/security/bcrypter/crypter.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/any.h"
#include "base/fmt.h"
#include "y42/context/context.h"

namespace x::ref::lib::security::bcrypter {

namespace ibe = ::x::lib::ibe;
namespace yerror = ::y42::yerror;
using ::y42::security::BlessingPattern;

constexpr yerror::Package kPkg{"yx/x/ref/lib/security/bcrypter"};
// The extern declarations in crypter.h give these const objects external linkage; without them
// each would be local to this source file.
const yerror::ErrorDef<base::Error> ErrInternal{kPkg, "Internal", yerror::NoRetry,
                                                "{1:}{2:} internal error: {3}"};
const yerror::ErrorDef<std::string> ErrNoParams{
    kPkg, "NoParams", yerror::NoRetry,
    "{1:}{2:} no public parameters available for encrypting for pattern: {3}"};
const yerror::ErrorDef<> ErrPrivateKeyNotFound{
    kPkg, "PrivateKeyNotFound", yerror::NoRetry,
    "{1:}{2:} no private key found for decrypting ciphertext"};
const yerror::ErrorDef<base::Error> ErrInvalidPrivateKey{kPkg, "InvalidPrivateKey", yerror::NoRetry,
                                                         "{1:}{2:} private key is invalid: {3}"};

namespace internal {
void RegisterErrors() {
  yerror::RegisterAll({&ErrInternal, &ErrNoParams, &ErrPrivateKeyNotFound, &ErrInvalidPrivateKey});
}
}  // namespace internal

namespace {

// Has no members, so any two values compare equal, and being local to this file the type cannot
// collide with another package's context key.
struct crypterKey {
  friend bool operator==(const crypterKey&, const crypterKey&) = default;
};

// SHA-256 writes 32 bytes and the first 16 are kept, as raw bytes that may include zeros, hence
// the explicit length.
std::string Sha256Prefix(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), 16);
}

// A root blessing is a blessing name; patterns are not.
bool IsBlessingName(std::string_view root) { return root != "..." && !root.ends_with(":$"); }

}  // namespace

std::vector<std::string> matchedBy(std::string_view blessing, std::string_view root) {
  if (!BlessingPattern(std::string(root)).MatchedBy(blessing)) return {};
  auto colons = [](std::string_view s) { return std::count(s.begin(), s.end(), ':'); };
  // One entry per name from the root to the blessing, plus the non-extendable form. R:a:b under R
  // gives 2 + 2 - 0 = 4; under R:a it gives 2 + 2 - 1 = 3.
  long n = colons(blessing) + 2 - colons(root);
  // Only a root that is itself a pattern gets here with fewer than two.
  if (n < 2) return {};
  std::vector<std::string> out(n);
  out[n - 1] = BlessingPattern(std::string(blessing)).MakeNonExtendable();
  out[n - 2] = std::string(blessing);
  // Works back from the blessing, cutting the last component each time: R:a:b gives R:a, then R.
  // When root and blessing are equal, n is 2 and the loop does not run.
  for (long i = n - 3; i >= 0; i--) {
    const std::string& next = out[i + 1];
    size_t cut = next.rfind(':');
    if (cut == std::string::npos) return {};
    out[i] = next.substr(0, cut);
  }
  return out;
}

std::string idPattern(std::string_view pattern) { return Sha256Prefix(pattern); }

base::Result<std::string> idParams(const ibe::Params& params) {
  base::Result<std::string> m = ibe::MarshalParams(params);
  if (!m.ok()) return m.error();
  return Sha256Prefix(*m);
}

// ---- Wire conversions ----

base::Error Params::ToWire(WireParams* wire) const {
  // A default-constructed Params holds no parameters. The record is written only after marshalling
  // succeeds, so a failure leaves it untouched.
  if (!params_) return base::NewError("bcrypter: no IBE parameters");
  base::Result<std::string> m = ibe::MarshalParams(*params_);
  if (!m.ok()) return m.error();
  wire->Blessing = blessing_;
  wire->Params = ::y42::ydl::Bytes(std::move(*m));
  return {};
}

base::Error Params::FromWire(const WireParams& wire) {
  base::Result<std::shared_ptr<const ibe::Params>> p = ibe::UnmarshalParams(wire.Params);
  if (!p.ok()) return p.error();
  // Both members are assigned only once unmarshalling has succeeded.
  params_ = *p;
  blessing_ = wire.Blessing;
  return {};
}

base::Error PrivateKey::ToWire(WirePrivateKey* wire) const {
  if (base::Error err = params_.ToWire(&wire->Params)) return err;
  wire->Blessing = blessing_;
  // A reused record must not keep keys from an earlier call, since the count has to match the
  // blessing.
  wire->Keys.clear();
  for (const auto& k : keys_) {
    if (!k) return base::NewError("bcrypter: no IBE private key");
    base::Result<std::string> m = ibe::MarshalPrivateKey(*k);
    if (!m.ok()) return m.error();
    wire->Keys.push_back(::y42::ydl::Bytes(std::move(*m)));
  }
  return {};
}

base::Error PrivateKey::FromWire(const WirePrivateKey& wire) {
  // Must come first: the IBE keys below are unmarshalled against these parameters.
  if (base::Error err = params_.FromWire(wire.Params)) return err;
  blessing_ = wire.Blessing;
  keys_.clear();
  for (const auto& b : wire.Keys) {
    base::Result<std::shared_ptr<const ibe::PrivateKey>> k =
        ibe::UnmarshalPrivateKey(params_.IBEParams(), b);
    if (!k.ok()) return k.error();
    keys_.push_back(*k);
  }
  return {};
}

// ---- Crypter ----

base::Result<Ciphertext> Crypter::Encrypt(const ::y42::context::Ptr& ctx,
                                          const BlessingPattern& pattern,
                                          std::string_view plaintext) const {
  if (!pattern.IsValid()) return base::Errorf("provided blessing pattern %v is invalid", pattern);
  Ciphertext ct;
  ct.wire_.PatternId = idPattern(pattern);
  base::ReaderLock l(mu_);
  for (const auto& [root, list] : params_) {
    // A pattern lies under a root if it equals the root or continues it after a colon: R:a is
    // under R, R2 is not.
    if (pattern != root && !(pattern.starts_with(root) && pattern.size() > root.size() &&
                             pattern[root.size()] == ':')) {
      continue;
    }
    for (const KnownParams& p : list) {
      std::string buf(plaintext.size() + p.params->CiphertextOverhead(), '\0');
      if (base::Error err = p.params->Encrypt(pattern, plaintext, buf)) {
        return ErrInternal.New(ctx, err);
      }
      std::string id = p.id;
      // The id is empty when AddParams could not compute it; the attempt is repeated here, where a
      // failure can be reported.
      if (id.empty()) {
        base::Result<std::string> r = idParams(*p.params);
        if (!r.ok()) return ErrInternal.New(ctx, r.error());
        id = *r;
      }
      // Entries are keyed by parameter id, so one set listed under two matching roots, such as R
      // and R:a, ends up as a single entry.
      ct.wire_.Bytes[id] = ::y42::ydl::Bytes(std::move(buf));
    }
  }
  if (ct.wire_.Bytes.empty()) return ErrNoParams.New(ctx, std::string(pattern));
  return ct;
}

base::Result<std::string> Crypter::Decrypt(const ::y42::context::Ptr& ctx,
                                           const Ciphertext& ct) const {
  base::ReaderLock l(mu_);
  for (const auto& [id, bytes] : ct.wire_.Bytes) {
    auto inner = keys_.find(id);
    if (inner == keys_.end()) continue;
    auto key = inner->second.find(ct.wire_.PatternId);
    if (key == inner->second.end()) continue;
    size_t overhead = key->second->Params()->CiphertextOverhead();
    // Must precede the subtraction below, which would wrap around for a shorter entry.
    if (bytes.size() < overhead) {
      return base::Errorf("ciphertext is of size %v bytes, want at least %v bytes", bytes.size(),
                          overhead);
    }
    std::string out(bytes.size() - overhead, '\0');
    // The first entry with a held key decides the result: its failure is returned and later
    // entries are not tried.
    if (base::Error err = key->second->Decrypt(bytes, out)) return err;
    return out;
  }
  return ErrPrivateKeyNotFound.New(ctx);
}

base::Error Crypter::AddKey(const ::y42::context::Ptr& ctx, const PrivateKey& key) {
  const std::string& root = key.Params().Blessing();
  // The count check below cannot replace this one: for blessing R under root R:$ matchedBy returns
  // nothing, so a key without IBE keys would pass.
  if (!IsBlessingName(root)) {
    return ErrInvalidPrivateKey.New(
        ctx, base::Errorf("root blessing %v is a pattern, not a blessing name", root));
  }
  std::vector<std::string> patterns = matchedBy(key.Blessing(), root);
  // A blessing outside the root has no patterns, so it is accepted with zero keys and then
  // contributes only its parameters.
  if (key.Keys().size() != patterns.size()) {
    return ErrInvalidPrivateKey.New(
        ctx, base::Errorf("got %d IBE private keys for blessing %v (and root blessing %v), "
                          "expected %d",
                          key.Keys().size(), key.Blessing(), root, patterns.size()));
  }
  const std::shared_ptr<const ibe::Params>& params = key.Params().IBEParams();
  if (!params) return ErrInternal.New(ctx, base::NewError("bcrypter: no IBE parameters"));
  base::Result<std::string> id = idParams(*params);
  if (!id.ok()) return ErrInternal.New(ctx, id.error());
  // The last check before the lock; a refused key therefore leaves both maps unchanged.
  for (const auto& k : key.Keys()) {
    if (!k) return ErrInvalidPrivateKey.New(ctx, base::NewError("bcrypter: no IBE private key"));
  }

  base::WriterLock l(mu_);
  // Listed once per root: a repeated AddKey must not make every later
  // Encrypt run one more encryption.
  std::vector<KnownParams>& list = params_[root];
  if (std::none_of(list.begin(), list.end(), [&](const KnownParams& p) { return p.id == *id; })) {
    list.push_back({params, *id});
  }
  auto& inner = keys_[*id];
  // Pairs keys with patterns by position, so Keys() must run from the root down. Adding a key
  // again overwrites the same slots.
  for (size_t i = 0; i < patterns.size(); i++) inner[idPattern(patterns[i])] = key.Keys()[i];
  return {};
}

base::Error Crypter::AddParams(const ::y42::context::Ptr&, const Params& params) {
  // Missing parameters are ignored, not reported, so the call still succeeds.
  if (!params.IBEParams()) return {};
  base::Result<std::string> id = idParams(*params.IBEParams());
  base::WriterLock l(mu_);
  // If the id cannot be computed the set is stored with an empty one, and Encrypt deals with it.
  params_[params.Blessing()].push_back({params.IBEParams(), id.ok() ? *id : std::string()});
  return {};
}

std::shared_ptr<Crypter> NewCrypter() { return std::make_shared<Crypter>(); }

::y42::context::Ptr WithCrypter(const ::y42::context::Ptr& ctx, std::shared_ptr<Crypter> crypter) {
  return ::y42::context::WithValue(ctx, base::Any(crypterKey{}), base::Any(std::move(crypter)));
}

std::shared_ptr<Crypter> GetCrypter(const ::y42::context::Ptr& ctx) {
  base::Any v = ::y42::context::Value(ctx, crypterKey{});
  if (const auto* c = v.Get<std::shared_ptr<Crypter>>()) return *c;
  return nullptr;
}

}  // namespace x::ref::lib::security::bcrypter
