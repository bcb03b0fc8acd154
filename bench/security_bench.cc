// Cost of the security model's hot paths: certificate signatures against the
// bare library calls, converting received blessings, naming a peer and the
// permissions authorizer.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "p256_verify.h"
#include "y42/security/access/access.h"
#include "y42/security/blessings.h"
#include "y42/security/caveat.h"
#include "y42/security/certificate.h"
#include "y42/security/init.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"

namespace {

namespace security = y42::security;
namespace access = y42::security::access;
using security::BlessingPattern;
using security::Blessings;
using security::PublicKeyPtr;

std::shared_ptr<security::Signer> NewSigner() {
  security::Init();
  return security::NewInMemoryECDSASigner(*security::GenerateECDSAKey(security::Curve::P256));
}

// Roots that recognize every key they were given, for any name.
class AllRoots final : public security::BlessingRoots {
 public:
  base::Error Add(std::string_view root, const BlessingPattern&) override {
    keys_.emplace(root);
    return base::Error();
  }
  std::string DebugString() const override { return ""; }
  std::map<BlessingPattern, std::vector<PublicKeyPtr>> Dump() const override { return {}; }
  base::Error Recognized(std::string_view root, std::string_view) const override {
    return keys_.count(std::string(root)) ? base::Error() : base::NewError("unrecognized");
  }

 private:
  std::set<std::string> keys_;
};

std::shared_ptr<security::Principal> NewPrincipal() {
  return *security::CreatePrincipal(NewSigner(), nullptr, std::make_shared<AllRoots>());
}

// A chain of n certificates ending at `to`.
Blessings ChainOf(int n, const PublicKeyPtr& to) {
  auto root = NewPrincipal();
  Blessings b = *root->BlessSelf("root");
  auto holder = root;
  for (int i = 1; i < n; i++) {
    auto next = i == n - 1 ? nullptr : NewPrincipal();
    PublicKeyPtr key = next ? next->PublicKey() : to;
    b = *holder->Bless(key, b, "ext" + std::to_string(i), security::unconstrainedUseCaveat());
    holder = next;
  }
  return b;
}

// Signing and verifying a certificate's content digest, and the bare calls.
void BM_SignCertificate(benchmark::State& state) {
  auto signer = NewSigner();
  auto cert = *security::newUnsignedCertificate("alice", *signer->PublicKey(), {});
  for (auto _ : state) {
    auto c = security::chainCertificate(*signer, {}, cert);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SignCertificate);

void BM_VerifyCertificate(benchmark::State& state) {
  auto signer = NewSigner();
  auto cert = *security::newUnsignedCertificate("alice", *signer->PublicKey(), {});
  auto chain = security::chainCertificate(*signer, {}, cert)->chain;
  std::string content = security::digestsForCertificateChain(chain).contentDigest;
  for (auto _ : state) {
    bool ok = chain[0].Signature.Verify(*signer->PublicKey(), content);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyCertificate);

void BM_OpenSSLSignDigest(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  std::string digest(32, 'd');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  unsigned char sig[128];
  for (auto _ : state) {
    size_t len = sizeof sig;
    EVP_PKEY_sign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(digest.data()), 32);
    benchmark::DoNotOptimize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSSLSignDigest);

void BM_OpenSSLVerifyDigest(benchmark::State& state) { RunOpenSSLP256Verify(state); }
BENCHMARK(BM_OpenSSLVerifyDigest);

// The floors: the same work done with bare OpenSSL as a careful caller would
// (digests fetched once and a reused digest context, a signing or verifying
// context prepared once per key), timed in the same loop as our own calls.
// The two alternate, so that load on the machine falls on both alike; each
// benchmark reports both times per operation and their ratio.
class Pair {
 public:
  // Times one run of each, the first of the two alternating from call to
  // call.
  template <class O, class F>
  void Run(O&& ours, F&& floor) {
    if ((flip_ = !flip_)) {
      ours_ += Time(ours);
      floor_ += Time(floor);
    } else {
      floor_ += Time(floor);
      ours_ += Time(ours);
    }
  }
  void Report(benchmark::State& state) const {
    double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = ours_ / n * 1e6;
    state.counters["floor_us"] = floor_ / n * 1e6;
    state.counters["ratio"] = floor_ > 0 ? ours_ / floor_ : 0;
  }

 private:
  template <class F>
  static double Time(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double ours_ = 0, floor_ = 0;
  bool flip_ = false;
};

// SHA-256 with the algorithm fetched once and one context reused.
class BareSHA256 {
 public:
  BareSHA256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~BareSHA256() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  std::string sum(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx_, md_, nullptr);
    EVP_DigestUpdate(ctx_, data.data(), data.size());
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  // H(H(key) ‖ H(message) ‖ H(purpose)).
  std::string message(std::string_view key, std::string_view msg, std::string_view purpose) {
    return sum(sum(key) + sum(msg) + sum(purpose));
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

EVP_PKEY* ParseKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

// The DER ECDSA-Sig-Value of r and s.
std::string SigDER(const security::Signature& sig) {
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es,
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.R.data()),
                           static_cast<int>(sig.R.size()), nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.S.data()),
                           static_cast<int>(sig.S.size()), nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(es, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(es);
  return out;
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A P-256 key pair both as our signer and as a bare key.
struct KeyPair {
  ~KeyPair() { EVP_PKEY_free(bare); }
  security::ECDSAPrivateKey priv = *security::GenerateECDSAKey(security::Curve::P256);
  std::shared_ptr<security::Signer> signer = security::NewInMemoryECDSASigner(priv);
  EVP_PKEY* bare = ParseKey(signer->PublicKey()->MarshalBinary());
};

// Signing a certificate's content digest under "B1": Sign against the digest
// and a signature with a prepared context.
void BM_SignVsOpenSSL(benchmark::State& state) {
  security::Init();
  KeyPair k;
  const std::string der = k.signer->PublicKey()->MarshalBinary();
  const std::string content(32, 'c');
  BareSHA256 h;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.priv.get(), nullptr);
  EVP_PKEY_sign_init(ctx);
  Pair pair;
  for (auto _ : state) {
    auto ours = [&] {
      auto sig = k.signer->Sign(security::blessPurpose, content);
      benchmark::DoNotOptimize(sig);
    };
    auto floor = [&] {
      std::string d = h.message(der, content, security::blessPurpose);
      unsigned char sig[160];
      size_t len = sizeof sig;
      EVP_PKEY_sign(ctx, sig, &len, U(d), d.size());
      benchmark::DoNotOptimize(len);
    };
    pair.Run(ours, floor);
  }
  pair.Report(state);
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_SignVsOpenSSL);

// Verifying that signature with a key already parsed.
void BM_VerifyVsOpenSSL(benchmark::State& state) {
  security::Init();
  KeyPair k;
  const PublicKeyPtr pub = k.signer->PublicKey();
  const std::string content(32, 'c');
  const security::Signature sig = *k.signer->Sign(security::blessPurpose, content);
  const std::string sigder = SigDER(sig);
  BareSHA256 h;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.bare, nullptr);
  EVP_PKEY_verify_init(ctx);
  Pair pair;
  for (auto _ : state) {
    auto ours = [&] {
      bool ok = sig.Verify(*pub, content);
      if (!ok) state.SkipWithError("does not verify");
    };
    auto floor = [&] {
      std::string d = h.message(pub->MarshalBinary(), content, security::blessPurpose);
      if (EVP_PKEY_verify(ctx, U(sigder), sigder.size(), U(d), d.size()) != 1) {
        state.SkipWithError("bare does not verify");
      }
    };
    pair.Run(ours, floor);
  }
  pair.Report(state);
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_VerifyVsOpenSSL);

// Validating a chain of 1 or 3 certificates with the signature cache empty
// (its keys seen before), against the same digests of every certificate and
// the same signature checks, bare.
void BM_ColdChainVsOpenSSL(benchmark::State& state) {
  auto me = NewPrincipal();
  const security::CertificateChain chain =
      ChainOf(static_cast<int>(state.range(0)), me->PublicKey()).chains()[0];
  const size_t n = chain.size();
  std::vector<EVP_PKEY_CTX*> ctxs;
  std::vector<EVP_PKEY*> keys;
  std::vector<std::string> sigs;
  for (size_t i = 0; i < n; i++) {
    keys.push_back(ParseKey(chain[i == 0 ? 0 : i - 1].PublicKey));
    ctxs.push_back(EVP_PKEY_CTX_new(keys.back(), nullptr));
    EVP_PKEY_verify_init(ctxs.back());
    sigs.push_back(SigDER(chain[i].Signature));
  }
  BareSHA256 h;
  Pair pair;
  for (auto _ : state) {
    security::signatureCache().clear();
    auto ours = [&] {
      auto v = security::validateCertificateChain(chain);
      if (!v.ok()) state.SkipWithError("does not validate");
    };
    auto floor = [&] {
      std::string prev;
      for (size_t i = 0; i < n; i++) {
        const security::Certificate& c = chain[i];
        std::string buf = h.sum(c.PublicKey) + h.sum(c.Extension);
        for (const security::Caveat& cav : c.Caveats) {
          buf += h.sum(
              h.sum(std::string_view(reinterpret_cast<const char*>(cav.Id.data()), cav.Id.size())) +
              h.sum(cav.ParamYom));
        }
        std::string content = h.sum(buf);
        const security::Signature& s = c.Signature;
        std::string sd =
            h.sum(h.sum(s.Hash) + h.sum(s.Purpose) + h.sum("ECDSA") + h.sum(s.R) + h.sum(s.S));
        std::string full = h.sum(content + sd);
        if (i > 0) {
          std::string hp = h.sum(prev);
          content = h.sum(hp + content);
          full = h.sum(hp + full);
        }
        prev = full;
        std::string d = h.message(chain[i == 0 ? 0 : i - 1].PublicKey, content, s.Purpose);
        if (EVP_PKEY_verify(ctxs[i], U(sigs[i]), sigs[i].size(), U(d), d.size()) != 1) {
          state.SkipWithError("bare does not verify");
        }
      }
    };
    pair.Run(ours, floor);
  }
  pair.Report(state);
  for (EVP_PKEY_CTX* c : ctxs) EVP_PKEY_CTX_free(c);
  for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
}
BENCHMARK(BM_ColdChainVsOpenSSL)->Arg(1)->Arg(3);

// A key never seen before and one signature checked with it: UnmarshalPublicKey
// and Verify against d2i_PUBKEY and a verification with a new context.
void BM_NewKeyVsOpenSSL(benchmark::State& state) {
  security::Init();
  constexpr size_t kKeys = 512;  // fewer than the key cache holds
  const std::string content(32, 'c');
  std::vector<std::string> ders, sigders;
  std::vector<security::Signature> sigs;
  for (size_t i = 0; i < kKeys; i++) {
    KeyPair k;
    ders.push_back(k.signer->PublicKey()->MarshalBinary());
    sigs.push_back(*k.signer->Sign(security::blessPurpose, content));
    sigders.push_back(SigDER(sigs.back()));
  }
  BareSHA256 h;
  Pair pair;
  size_t i = kKeys;
  for (auto _ : state) {
    if (i == kKeys) {
      security::internal::ClearKeyCacheForTest();
      i = 0;
    }
    auto ours = [&] {
      auto key = security::UnmarshalPublicKey(ders[i]);
      if (!key.ok() || !sigs[i].Verify(**key, content)) state.SkipWithError("does not verify");
    };
    auto floor = [&] {
      EVP_PKEY* key = ParseKey(ders[i]);
      std::string d = h.message(ders[i], content, security::blessPurpose);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
      if (EVP_PKEY_verify_init(ctx) != 1 ||
          EVP_PKEY_verify(ctx, U(sigders[i]), sigders[i].size(), U(d), d.size()) != 1) {
        state.SkipWithError("bare does not verify");
      }
      EVP_PKEY_CTX_free(ctx);
      EVP_PKEY_free(key);
    };
    pair.Run(ours, floor);
    i++;
  }
  pair.Report(state);
}
BENCHMARK(BM_NewKeyVsOpenSSL);

// Converting received blessings of one chain of 1 or 3 certificates: cold
// (the signature cache emptied every time) and warm.
void ConvertChain(benchmark::State& state, bool warm) {
  auto me = NewPrincipal();
  Blessings b = ChainOf(static_cast<int>(state.range(0)), me->PublicKey());
  security::WireBlessings wire;
  (void)security::WireBlessingsFromNative(&wire, b);
  bench::AllocCounter allocs;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      security::signatureCache().clear();
      state.ResumeTiming();
    }
    Blessings out;
    base::Error err = security::WireBlessingsToNative(wire, &out);
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
}
void BM_ConvertChainCold(benchmark::State& state) { ConvertChain(state, false); }
void BM_ConvertChainWarm(benchmark::State& state) { ConvertChain(state, true); }
BENCHMARK(BM_ConvertChainCold)->Arg(1)->Arg(3);
BENCHMARK(BM_ConvertChainWarm)->Arg(1)->Arg(3);

// The valid names of a peer presenting 1, 4 or 16 chains, each with the
// unconstrained caveat.
void BM_RemoteBlessingNames(benchmark::State& state) {
  auto server = NewPrincipal();
  auto client = NewPrincipal();
  std::vector<Blessings> sets;
  for (int i = 0; i < state.range(0); i++) {
    auto root = NewPrincipal();
    Blessings self = *root->BlessSelf("root" + std::to_string(i));
    (void)server->Roots()->Add(self.chains()[0][0].PublicKey, BlessingPattern("..."));
    sets.push_back(
        *root->Bless(client->PublicKey(), self, "client", security::unconstrainedUseCaveat()));
  }
  security::CallParams p;
  p.LocalPrincipal = server;
  p.RemoteBlessings = *security::UnionOfBlessings(sets);
  auto call = security::NewCall(p);
  auto ctx = y42::context::RootContext().first;
  bench::AllocCounter allocs;
  for (auto _ : state) {
    auto names = security::RemoteBlessingNames(ctx, call.get());
    benchmark::DoNotOptimize(names);
  }
  allocs.Report(state);
}
BENCHMARK(BM_RemoteBlessingNames)->Arg(1)->Arg(4)->Arg(16);

// The permissions authorizer with In lists of 10 and 1000 patterns, the
// caller matching the last one.
void BM_PermissionsAuthorizer(benchmark::State& state) {
  access::Init();
  auto server = NewPrincipal();
  auto client = NewPrincipal();
  auto root = NewPrincipal();
  Blessings self = *root->BlessSelf("org");
  (void)server->Roots()->Add(self.chains()[0][0].PublicKey, BlessingPattern("org"));
  auto perms = std::make_shared<access::Permissions>();
  int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; i++) perms->Add(BlessingPattern("org:user" + std::to_string(i)), {"Read"});
  Blessings b = *root->Bless(client->PublicKey(), self, "user" + std::to_string(n - 1),
                             security::unconstrainedUseCaveat());
  security::CallParams p;
  p.LocalPrincipal = server;
  p.RemoteBlessings = b;
  p.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), "Read")};
  auto call = security::NewCall(p);
  auto authz = access::TypicalTagTypePermissionsAuthorizer(perms);
  auto ctx = y42::context::RootContext().first;
  if (authz->Authorize(ctx, *call)) state.SkipWithError("not admitted");
  bench::AllocCounter allocs;
  for (auto _ : state) {
    base::Error err = authz->Authorize(ctx, *call);
    benchmark::DoNotOptimize(err);
  }
  allocs.Report(state);
}
BENCHMARK(BM_PermissionsAuthorizer)->Arg(10)->Arg(1000);

}  // namespace
