/*
 * Builds blessing certificate chains and validates them, caching the signature work already done.
 * Each certificate after the root is hashed together with the digest of the chain before it, so
 * one digest stands for a certificate and all its predecessors. Extending a chain signs the new
 * certificate's content digest, then recomputes the digests with the signature in place.
 * Validation computes digests from the root forward, checks signatures from the end backward until
 * a cached digest is met, and caches the digests once nothing has failed.
 */
#include "y42/security/certificate.h"

#include <atomic>

#include "y42/security/errors.h"

namespace y42::security {
namespace {

// Grows by one per signature check in chain validation and is not reset here, so a measurement has
// to compare two readings; a cache hit adds nothing.
std::atomic<uint64_t> cert_verify_count{0};

constexpr std::string_view kInvalidSubstrings[] = {"...", "::", ",", "@@", "(", ")", "<", ">", "/"};

// Hashing again gives keys of one size, whichever hash the chain's digests were made with.
std::string CacheKey(std::string_view digest) { return SHA256Hash.sum(digest); }

}  // namespace

// A single inner colon is allowed: "a:b" passes, while "a::b" fails on the substring "::". "$" is
// refused only when it is the whole extension.
base::Error validateExtension(std::string_view ext) {
  if (ext.empty()) return yerror::New(errBadBlessingEmptyExtension, nullptr);
  if (ext.front() == ':') return yerror::New(errBadBlessingBadStart, nullptr, std::string(":"));
  if (ext.back() == ':') return yerror::New(errBadBlessingBadEnd, nullptr, std::string(":"));
  if (ext == "$") return yerror::New(errBadBlessingExtension, nullptr, std::string(ext));
  for (std::string_view sub : kInvalidSubstrings) {
    if (ext.find(sub) != std::string_view::npos) {
      return yerror::New(errBadBlessingBadSubstring, nullptr, std::string(ext), std::string(sub));
    }
  }
  return base::Error();
}

base::Result<Certificate> newUnsignedCertificate(std::string_view extension, const PublicKey& key,
                                                 std::vector<Caveat> caveats) {
  if (base::Error err = validateExtension(extension)) return err;
  Certificate cert;
  cert.Extension = std::string(extension);
  cert.PublicKey = key.MarshalBinary();
  cert.Caveats = std::move(caveats);
  return cert;
}

// Each field is hashed before joining, so bytes cannot move between key and extension without
// changing the result. The signature is left out, which lets this be computed before signing; the
// order of caveats counts.
std::string contentDigest(const Certificate& cert, const Hash& hash) {
  if (!hash.known()) return "";
  std::string buf = hash.sum(cert.PublicKey);
  buf += hash.sum(cert.Extension);
  for (const Caveat& cav : cert.Caveats) buf += cav.digest(hash);
  return hash.sum(buf);
}

// The full digest covers the signature, the content digest does not. A later certificate with an
// empty prev gets two empty digests instead of being hashed like a root.
Digests chainedDigests(const Certificate& cert, const Hash& hash, std::string_view prev,
                       bool first) {
  if (!hash.known() || (!first && prev.empty())) return {};
  std::string content = contentDigest(cert, hash);
  std::string full = hash.sum(content + cert.Signature.digest(hash));
  if (first) return {std::move(full), std::move(content)};
  std::string hp = hash.sum(prev);
  return {hash.sum(hp + full), hash.sum(hp + content)};
}

// Every certificate is hashed with the hash its own signature names; one unknown hash empties the
// result for the whole chain, as does an empty chain.
Digests digestsForCertificateChain(const CertificateChain& chain) {
  Digests d;
  for (size_t i = 0; i < chain.size(); i++) {
    d = chainedDigests(chain[i], chain[i].Signature.Hash, d.digest, i == 0);
    if (d.digest.empty()) return {};
  }
  return d;
}

base::Result<ChainAndDigest> chainCertificate(const Signer& signer, const CertificateChain& chain,
                                              Certificate cert) {
  // A chain without a digest (one of its certificates names no known hash)
  // gives the new certificate nothing to chain to: signing would make a
  // certificate that chains to nothing and a chain without a digest.
  for (const Certificate& c : chain) {
    if (!c.Signature.Hash.known()) {
      return yerror::New(errSignCantHash, nullptr, std::string(c.Signature.Hash));
    }
  }
  std::string prev = digestsForCertificateChain(chain).digest;
  const Hash& hash = signer.PublicKey()->hash();
  bool first = chain.empty();
  // Any signature the caller left in cert is dropped before the digest to be signed is computed.
  cert.Signature = Signature();
  Digests d = chainedDigests(cert, hash, prev, first);
  if (d.contentDigest.empty()) return yerror::New(errSignCantHash, nullptr, std::string(hash));
  base::Result<Signature> sig = signer.Sign(blessPurpose, d.contentDigest);
  if (!sig.ok()) return sig.error();
  cert.Signature = std::move(*sig);
  // The digest has to be computed again because it covers the signature just set; the content
  // digest stays the same.
  std::string digest = chainedDigests(cert, hash, prev, first).digest;
  ChainAndDigest out;
  out.chain.reserve(chain.size() + 1);
  out.chain = chain;
  out.chain.push_back(std::move(cert));
  out.digest = std::move(digest);
  return out;
}

base::Result<ValidatedChain> validateCertificateChain(const CertificateChain& chain) {
  const size_t n = chain.size();
  if (n == 0) return yerror::New(errEmptyChain, nullptr);
  // The last certificate's key is the chain's result, so it must decode even when the whole chain
  // is cached.
  base::Result<PublicKeyPtr> key = UnmarshalPublicKey(chain[n - 1].PublicKey);
  if (!key.ok()) return key.error();

  // A certificate that names no known hash has no digest; refuse it before
  // the cache is consulted, so that no certificate is ever digested as if it
  // were a root.
  auto signerOf = [&](size_t i) { return UnmarshalPublicKey(chain[i == 0 ? 0 : i - 1].PublicKey); };
  std::vector<Digests> d(n);
  for (size_t i = 0; i < n; i++) {
    const Certificate& cert = chain[i];
    if (!cert.Signature.Hash.known()) {
      base::Result<PublicKeyPtr> signer = signerOf(i);
      if (!signer.ok()) return signer.error();
      return yerror::New(errBadCertSignature, nullptr, cert.Extension, (*signer)->String());
    }
    d[i] = chainedDigests(cert, cert.Signature.Hash, i == 0 ? "" : d[i - 1].digest, i == 0);
  }

  sigCache& cache = signatureCache();
  for (size_t k = n; k-- > 0;) {
    const Certificate& cert = chain[k];
    // A hit covers all certificates up to k, since the digest includes theirs. With three
    // certificates and the first two cached, k=2 is verified with the key of chain[1], then k=1
    // hits and the loop ends after one signature check.
    if (cache.verify(d[k].digest)) break;
    if (cert.Signature.Purpose != blessPurpose) {
      return yerror::New(errInapproriateCertSignature, nullptr, cert.Extension,
                         std::string(cert.Signature.Purpose));
    }
    if (base::Error err = validateExtension(cert.Extension)) {
      return yerror::New(errBadBlessingExtensionInCert, nullptr, cert.Extension, err);
    }
    // The root is checked against its own key, every later certificate against its predecessor's.
    base::Result<PublicKeyPtr> signer = signerOf(k);
    if (!signer.ok()) return signer.error();
    cert_verify_count.fetch_add(1, std::memory_order_relaxed);
    if (!cert.Signature.Verify(**signer, d[k].contentDigest)) {
      return yerror::New(errBadCertSignature, nullptr, cert.Extension, (*signer)->String());
    }
  }
  // Every certificate from the first cache hit (or the root) to the end.
  std::vector<std::string> all;
  all.reserve(n);
  for (const Digests& x : d) all.push_back(x.digest);
  cache.cache(all);
  ValidatedChain out;
  out.key = std::move(*key);
  out.digest = d[n - 1].digest;
  return out;
}

bool sigCache::verify(std::string_view digest) const {
  if (digest.empty()) return false;
  std::string key = CacheKey(digest);
  base::ReaderLock l(mu_);
  return m_.count(key) > 0;
}

// Keys are computed before the lock is taken, keeping the exclusive section short. Beyond
// kMaxKeys, entries go from the front of m_ regardless of use; losing one only costs another
// verification.
void sigCache::cache(const std::vector<std::string>& digests) {
  std::vector<std::string> keys;
  keys.reserve(digests.size());
  for (const std::string& d : digests) {
    if (!d.empty()) keys.push_back(CacheKey(d));
  }
  base::WriterLock l(mu_);
  if (disabled_) return;
  for (std::string& k : keys) m_.insert(std::move(k));
  while (m_.size() > kMaxKeys) m_.erase(m_.begin());
}

// Setting the flag and clearing under one lock leaves m_ empty until enable(), so verify() needs
// no check of disabled_.
void sigCache::disable() {
  base::WriterLock l(mu_);
  disabled_ = true;
  m_.clear();
}

void sigCache::enable() {
  base::WriterLock l(mu_);
  disabled_ = false;
}

size_t sigCache::size() const {
  base::ReaderLock l(mu_);
  return m_.size();
}

void sigCache::clear() {
  base::WriterLock l(mu_);
  m_.clear();
}

sigCache& signatureCache() {
  static sigCache* c = new sigCache();
  return *c;
}

// Kept apart from signatureCache() so that a digest recorded for one kind of signature is not a
// hit for the other.
sigCache& dischargeSignatureCache() {
  static sigCache* c = new sigCache();
  return *c;
}

namespace internal {
uint64_t CertVerifyCountForTest() { return cert_verify_count.load(); }
}  // namespace internal

}  // namespace y42::security
