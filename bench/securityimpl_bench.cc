// Cost of the credentials library: loading a credentials directory, a
// principal's signatures and the signed files, each beside the bare
// OpenSSL calls that do the same cryptographic work, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/lib/security/serialization/serialization.h"
#include "x/ref/lib/security/storage.h"
#include "y42/security/caveat.h"
#include "y42/security/discharge.h"
#include "y42/security/names.h"

namespace {

namespace ysec = y42::security;
namespace xsec = x::ref::lib::security;
namespace serialization = x::ref::lib::security::serialization;

// Each benchmark does its setup first and times what runs inside its loop over state. Keys,
// principals and payloads are made outside that loop, while OpenSSL contexts and the signing
// writer and verifying reader are built inside it and count toward the figure. Library benchmarks
// are paired with bare ones on the same message or payload size, so the gap between two lines is
// the library's own cost. For the signed files, MemWriter fills two strings, ViewSource reads them
// back and KeySigner lends a principal's key to the serializer.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid())))
      .string();
}

// A credentials directory with 10 peer patterns, 10 roots and 10 cached
// discharges.
void BM_LoadCredentials(benchmark::State& state) {
  xsec::Init();
  std::string dir = TempPath("bench_credentials");
  // The path depends only on the name and the process id, and the benchmark library may call this
  // function several times in one process to settle the iteration count. Clearing first makes
  // every call build the same credentials from nothing.
  std::filesystem::remove_all(dir);
  auto p = xsec::CreatePersistentPrincipal(dir, "");
  if (!p.ok()) {
    state.SkipWithError(p.error().ToString().c_str());
    return;
  }
  (void)xsec::InitDefaultBlessings(**p, "bench");
  auto discharger = *xsec::NewPrincipal();
  for (int i = 0; i < 10; i++) {
    auto self = (*p)->BlessSelf("peer" + std::to_string(i));
    (void)(*p)->BlessingStore()->Set(*self, ysec::BlessingPattern("peer" + std::to_string(i)));
    // A new key per pass, so the roots are ten keys with one pattern each rather than one key with
    // ten patterns.
    auto key = xsec::NewPrincipalKey();
    (void)(*p)->Roots()->Add(key->first->MarshalBinary(), "root" + std::to_string(i));
    // A discharge answers a particular third-party caveat, so each pass builds its own caveat,
    // naming the discharger's public key, and has that discharger mint the answer. The random
    // nonce keeps the ten caveats distinct although their other fields are equal.
    ysec::publicKeyThirdPartyCaveatParam param;
    RAND_bytes(param.Nonce.data(), 16);
    param.DischargerKey = discharger->PublicKey()->MarshalBinary();
    param.DischargerLocation = "/d";
    param.Caveats = {ysec::unconstrainedUseCaveat()};
    auto cav = ysec::NewCaveat(ysec::PublicKeyThirdPartyCaveat(), param);
    auto d = discharger->MintDischarge(*cav, ysec::unconstrainedUseCaveat());
    (*p)->BlessingStore()->CacheDischarge(*d, *cav, {});
  }
  // The populated directory is only read from here on, so each iteration loads the same contents.
  for (auto _ : state) {
    auto q = xsec::LoadPersistentPrincipal(dir, "");
    if (!q.ok()) state.SkipWithError(q.error().ToString().c_str());
    benchmark::DoNotOptimize(q);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadCredentials)->Unit(benchmark::kMicrosecond);

// A principal's signature: three digests and the ECDSA signature.
void BM_PrincipalSign(benchmark::State& state) {
  auto p = *xsec::NewPrincipal();
  std::string msg(32, 'm');
  for (auto _ : state) benchmark::DoNotOptimize(p->Sign(msg));
}
BENCHMARK(BM_PrincipalSign)->Unit(benchmark::kMicrosecond);

void BM_PrincipalVerify(benchmark::State& state) {
  auto p = *xsec::NewPrincipal();
  std::string msg(32, 'm');
  // Signed once before the loop, so the timing covers verification alone.
  auto sig = *p->Sign(msg);
  auto key = p->PublicKey();
  for (auto _ : state) benchmark::DoNotOptimize(sig.Verify(*key, msg));
}
BENCHMARK(BM_PrincipalVerify)->Unit(benchmark::kMicrosecond);

// The bare calls: SHA-256 of the message and ECDSA on P-256.
void BM_OpenSSLDigestSign(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  std::string msg(32, 'm');
  unsigned char sig[128];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestSign takes the buffer's capacity in len and overwrites it with the signature's
    // length. DER-encoded ECDSA signatures vary by a few bytes, so without the reset to 128 a
    // later pass could offer less room than its signature needs.
    size_t len = sizeof(sig);
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSSLDigestSign)->Unit(benchmark::kMicrosecond);

void BM_OpenSSLDigestVerify(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  std::string msg(32, 'm');
  unsigned char sig[128];
  // After signing, len holds the actual signature length rather than 128, and verification must be
  // given exactly that many bytes.
  size_t len = sizeof(sig);
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(sctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(sctx, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(sctx);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    int ok = EVP_DigestVerify(ctx, sig, len, reinterpret_cast<const unsigned char*>(msg.data()),
                              msg.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpenSSLDigestVerify)->Unit(benchmark::kMicrosecond);

// Sinks and sources that reuse one buffer, so that the figures show the
// library's work rather than fresh pages.
class MemWriter final : public serialization::WriteCloser {
 public:
  // The string is borrowed and must outlive the writer. Clearing it drops the previous iteration's
  // bytes but in practice keeps the capacity, so later iterations append without growing it.
  explicit MemWriter(std::string* buf) : buf_(buf) { buf_->clear(); }
  base::Error Write(std::string_view b) override {
    buf_->append(b);
    return base::Error();
  }
  base::Error Close() override { return base::Error(); }

 private:
  std::string* buf_;
};

// Reads from borrowed bytes, which must stay alive and unchanged until reading ends. With 100
// bytes left and a 64 KiB window, one Read returns 100 and no error, and the next returns 0 with
// the end of stream.
class ViewSource final : public y42::yom::ByteSource {
 public:
  explicit ViewSource(std::string_view s) : s_(s) {}
  y42::yom::ReadResult Read(std::span<uint8_t> w) override {
    if (s_.empty()) return {0, base::EndOfStream()};
    size_t n = std::min(w.size(), s_.size());
    std::memcpy(w.data(), s_.data(), n);
    s_.remove_prefix(n);
    return {n, base::Error()};
  }

 private:
  std::string_view s_;
};

// Shares ownership of the principal, so the key lives as long as any signer that uses it.
class KeySigner final : public serialization::Signer {
 public:
  explicit KeySigner(std::shared_ptr<ysec::Principal> p) : p_(std::move(p)) {}
  ysec::PublicKeyPtr PublicKey() const override { return p_->PublicKey(); }
  base::Result<ysec::Signature> Sign(std::string_view m) const override { return p_->Sign(m); }

 private:
  std::shared_ptr<ysec::Principal> p_;
};

// Signed serialization of N MiB in memory: write and sign, then verify and
// read back.
void BM_SignedWriteRead(benchmark::State& state) {
  xsec::Init();
  auto signer = std::make_shared<KeySigner>(*xsec::NewPrincipal());
  // The shift turns MiB into bytes: an argument of 8 gives 8 << 20 = 8388608.
  std::string payload(static_cast<size_t>(state.range(0)) << 20, 'x');
  std::vector<uint8_t> buf(64 << 10);
  // Declared outside the loop so that their storage carries over from one iteration to the next.
  std::string dataBuf, sigBuf;
  for (auto _ : state) {
    auto w =
        serialization::NewSigningWriteCloser(std::make_shared<MemWriter>(&dataBuf),
                                             std::make_shared<MemWriter>(&sigBuf), signer, nullptr);
    (void)(*w)->Write(payload);
    (void)(*w)->Close();
    // The views take the strings' address and length at this point, so the reader must be built
    // after Close, once data and signatures are fully written.
    auto r = serialization::NewVerifyingReader(std::make_shared<ViewSource>(dataBuf),
                                               std::make_shared<ViewSource>(sigBuf),
                                               signer->PublicKey());
    if (!r.ok()) state.SkipWithError(r.error().ToString().c_str());
    for (;;) {
      auto res = (*r)->Read(buf);
      if (res.err) break;
    }
  }
  // The payload counts once per iteration although it is both written and read. The bare
  // counterpart counts the same way, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_SignedWriteRead)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// The bare work of the same: SHA-256 of the payload twice (write, read),
// one signature and one verification.
void BM_OpenSSLHashSignVerify(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  std::string payload(static_cast<size_t>(state.range(0)) << 20, 'x');
  unsigned char sig[128];
  for (auto _ : state) {
    // Reset for the same reason as in the digest signing loop: the call below replaces the
    // capacity with the length used.
    size_t len = sizeof(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                   payload.size());
    EVP_MD_CTX_free(ctx);
    // A second context, because signing and verifying are separate operations that each hash the
    // whole payload. This gives the two passes of SHA-256 that the write and the read need.
    ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    int ok = EVP_DigestVerify(ctx, sig, len, reinterpret_cast<const unsigned char*>(payload.data()),
                              payload.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size()));
  EVP_PKEY_free(key);
}
// The same sizes and unit as the signed write and read, so the lines pair up by argument.
BENCHMARK(BM_OpenSSLHashSignVerify)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
