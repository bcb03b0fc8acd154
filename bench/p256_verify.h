// The floor that signing and encryption benchmarks compare against: one
// bare OpenSSL P-256 ECDSA verify of a 32-byte digest.
#ifndef BENCH_P256_VERIFY_H_
#define BENCH_P256_VERIFY_H_

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

inline void RunOpenSSLP256Verify(benchmark::State& state) {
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

#endif  // BENCH_P256_VERIFY_H_
