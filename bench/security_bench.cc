// Cost of the security model's hot paths: certificate signatures against the
// bare library calls, converting received blessings, naming a peer and the
// permissions authorizer.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alloc_counter.h"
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

void BM_OpenSSLVerifyDigest(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  std::string digest(32, 'd');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  unsigned char sig[128];
  size_t len = sizeof sig;
  EVP_PKEY_sign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(digest.data()), 32);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    int ok =
        EVP_PKEY_verify(ctx, sig, len, reinterpret_cast<const unsigned char*>(digest.data()), 32);
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSSLVerifyDigest);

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
