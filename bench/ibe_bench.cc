// Cost of identity-based encryption: the pairing and the group operations
// beneath it, BB1 and BB2 encryption and decryption, and the crypter's
// decryption with few and many keys held, beside OpenSSL's P-256 ECDSA
// verification of a digest in the same run as the yardstick.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "p256_verify.h"
#include "x/lib/ibe/bn256/bn256.h"
#include "x/lib/ibe/ibe.h"
#include "x/lib/ibe/ibe_testutil.h"
#include "x/ref/lib/security/bcrypter/crypter.h"

namespace {

namespace bn256 = x::lib::ibe::bn256;
namespace ibe = x::lib::ibe;
namespace bcrypter = x::ref::lib::security::bcrypter;

void BM_OpenSSLP256VerifyDigest(benchmark::State& state) { RunOpenSSLP256Verify(state); }
BENCHMARK(BM_OpenSSLP256VerifyDigest)->Unit(benchmark::kMicrosecond);

void BM_Pairing(benchmark::State& state) {
  bn256::G1 p = bn256::G1::Generator().Mul(ibe::TestScalar("p"));
  bn256::G2 q = bn256::G2::Generator().Mul(ibe::TestScalar("q"));
  for (auto _ : state) benchmark::DoNotOptimize(bn256::Pair(p, q));
}
BENCHMARK(BM_Pairing)->Unit(benchmark::kMicrosecond);

void BM_G1ScalarMul(benchmark::State& state) {
  bn256::G1 p = bn256::G1::Generator();
  bn256::Scalar k = ibe::TestScalar("k");
  for (auto _ : state) benchmark::DoNotOptimize(p.Mul(k));
}
BENCHMARK(BM_G1ScalarMul)->Unit(benchmark::kMicrosecond);

void BM_G2ScalarMul(benchmark::State& state) {
  bn256::G2 q = bn256::G2::Generator();
  bn256::Scalar k = ibe::TestScalar("k");
  for (auto _ : state) benchmark::DoNotOptimize(q.Mul(k));
}
BENCHMARK(BM_G2ScalarMul)->Unit(benchmark::kMicrosecond);

void BM_GTExp(benchmark::State& state) {
  bn256::GT t = bn256::Pair(bn256::G1::Generator(), bn256::G2::Generator());
  bn256::Scalar k = ibe::TestScalar("k");
  for (auto _ : state) benchmark::DoNotOptimize(t.Exp(k));
}
BENCHMARK(BM_GTExp)->Unit(benchmark::kMicrosecond);

const ibe::TestMaster& Master(int scheme) {
  static const auto* m = new ibe::TestMaster[2]{ibe::TestSetup(ibe::Scheme::kBB1, "bench"),
                                                ibe::TestSetup(ibe::Scheme::kBB2, "bench")};
  return m[scheme];
}

// Arguments: the scheme (0 BB1, 1 BB2), the message's size.
void BM_Encrypt(benchmark::State& state) {
  const ibe::Params& p = *Master(static_cast<int>(state.range(0))).params;
  std::string m(state.range(1), 'm');
  std::string c(m.size() + p.CiphertextOverhead(), '\0');
  for (auto _ : state) benchmark::DoNotOptimize(p.Encrypt("alice", m, c));
}
BENCHMARK(BM_Encrypt)->ArgsProduct({{0, 1}, {32, 1024}})->Unit(benchmark::kMicrosecond);

void BM_Decrypt(benchmark::State& state) {
  const ibe::TestMaster& master = Master(static_cast<int>(state.range(0)));
  std::shared_ptr<const ibe::PrivateKey> key = ibe::TestExtract(master, "alice");
  std::string m(state.range(1), 'm');
  std::string c(m.size() + master.params->CiphertextOverhead(), '\0');
  master.params->Encrypt("alice", m, c).IgnoreError();
  for (auto _ : state) benchmark::DoNotOptimize(key->Decrypt(c, m));
}
BENCHMARK(BM_Decrypt)->ArgsProduct({{0, 1}, {32, 1024}})->Unit(benchmark::kMicrosecond);

// The crypter's decryption with state.range(0) keys held (one blessing each,
// R:b<i>, with the keys of its three patterns).
void BM_CrypterDecrypt(benchmark::State& state) {
  bcrypter::Init();
  const ibe::TestMaster& master = Master(1);
  std::shared_ptr<const ibe::PrivateKey> root = ibe::TestExtract(master, "R");
  auto c = bcrypter::NewCrypter();
  bcrypter::Params params("R", master.params);
  for (int i = 0; i < state.range(0); i++) {
    std::string b = "R:b" + std::to_string(i);
    // The keys' values do not matter to the lookup; only b0's must open.
    std::vector<std::shared_ptr<const ibe::PrivateKey>> keys = {root, root, root};
    if (i == 0) keys = {root, ibe::TestExtract(master, b), ibe::TestExtract(master, b + ":$")};
    c->AddKey(nullptr, bcrypter::PrivateKey(b, params, keys)).IgnoreError();
  }
  bcrypter::Ciphertext ct = *c->Encrypt(nullptr, y42::security::BlessingPattern("R:b0"), "hello");
  for (auto _ : state) benchmark::DoNotOptimize(c->Decrypt(nullptr, ct));
}
BENCHMARK(BM_CrypterDecrypt)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
