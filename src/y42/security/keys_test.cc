#include "y42/security/keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/child_testutil.h"
#include "y42/security/errors.h"
#include "y42/security/init.h"
#include "y42/security/security_testutil.h"

namespace y42::security {
namespace {

using testing::NewSigner;

std::string RunTool(const std::string& cmd) {
  base::testing::ChildResult r = base::testing::RunChild("/bin/sh", {"-c", cmd});
  return r.status == 0 ? r.output : "FAILED:" + r.output;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sectestXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { RunTool("rm -rf " + dir_); }
  std::string Write(const std::string& name, std::string_view data) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }

 private:
  std::string dir_;
};

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The DER ECDSA-Sig-Value of a signature, for the openssl tool.
std::string SigDER(const Signature& sig) {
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

// Signs on a thread of its own when it is destroyed, if armed: it is built
// before everything else in the program, so it is destroyed after everything
// else, once every other handler of the process's exit has run. A signature
// that fails, or a leak of what the thread used, fails the exit.
struct SignerAtExit {
  std::shared_ptr<Signer> signer;
  ~SignerAtExit() {
    if (signer == nullptr) return;
    bool ok = false;
    std::thread t([&] {
      base::Result<Signature> sig = signer->Sign("S1", "at exit");
      ok = sig.ok() && sig->Verify(*signer->PublicKey(), "at exit");
    });
    t.join();
    if (!ok) _exit(3);
  }
};
__attribute__((init_priority(101))) SignerAtExit signerAtExit;

// Threads of the process can still sign, and end, while it exits.
TEST(KeysTest, SigningWorksToTheEndOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signerAtExit.signer = NewSigner();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KeysTest, HashFollowsCurve) {
  struct {
    Curve curve;
    std::string hash;
  } cases[] = {{Curve::P224, "SHA256"},
               {Curve::P256, "SHA256"},
               {Curve::P384, "SHA384"},
               {Curve::P521, "SHA512"}};
  for (const auto& c : cases) {
    auto signer = NewSigner(c.curve);
    auto sig = signer->Sign("S1", "hello");
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->Hash, c.hash);
    EXPECT_TRUE(sig->Verify(*signer->PublicKey(), "hello"));
    // The key survives its PKIX form.
    auto back = UnmarshalPublicKey(signer->PublicKey()->MarshalBinary());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)->MarshalBinary(), signer->PublicKey()->MarshalBinary());
    EXPECT_EQ((*back)->String(), signer->PublicKey()->String());
    std::string fp = (*back)->String();
    EXPECT_EQ(fp.size(), 47u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef:"), std::string::npos);
  }
}

// The order of the P-256 group, big-endian.
const std::string kP256Order =
    "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
    "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51";

// Many signatures on every curve, so that r and s take every shape (a high
// bit that needs a zero byte in DER or not, shorter than the order, the
// two-byte length of a P-521 signature): each is minimal, verifies, and
// verifies with OpenSSL over its canonical DER.
TEST(KeysTest, SignaturesOfEveryShape) {
  for (Curve curve : {Curve::P224, Curve::P256, Curve::P384, Curve::P521}) {
    auto signer = NewSigner(curve);
    const PublicKey& key = *signer->PublicKey();
    const std::string& der = key.MarshalBinary();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> bare(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    ASSERT_NE(bare, nullptr);
    int high = 0;
    for (int i = 0; i < 40; i++) {
      std::string msg = "message " + std::to_string(i);
      auto sig = signer->Sign("S1", msg);
      ASSERT_TRUE(sig.ok());
      ASSERT_FALSE(sig->R.empty());
      ASSERT_FALSE(sig->S.empty());
      EXPECT_NE(sig->R[0], '\0');
      EXPECT_NE(sig->S[0], '\0');
      high += (sig->R[0] & 0x80) != 0;
      EXPECT_TRUE(sig->Verify(key, msg)) << i;
      EXPECT_FALSE(sig->Verify(key, msg + "x")) << i;
      std::string digest = messageDigest(sig->Hash, "S1", msg, key);
      std::string sigder = SigDER(*sig);
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
          EVP_PKEY_CTX_new(bare.get(), nullptr), EVP_PKEY_CTX_free);
      ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
      EXPECT_EQ(EVP_PKEY_verify(
                    ctx.get(), reinterpret_cast<const unsigned char*>(sigder.data()), sigder.size(),
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
                1)
          << i;
    }
    // Both shapes of r came up (each of 40 has even odds).
    EXPECT_GT(high, 0);
    EXPECT_LT(high, 40);
  }
}

TEST(KeysTest, VerifyRefusesEveryChange) {
  auto signer = NewSigner();
  auto other = NewSigner();
  auto sig = signer->Sign("S1", "message");
  ASSERT_TRUE(sig.ok());
  const PublicKey& key = *signer->PublicKey();
  struct {
    const char* name;
    std::function<void(Signature*)> change;
    const PublicKey* key;
    std::string message;
  } cases[] = {
      {"empty hash", [](Signature* s) { s->Hash = ""; }, &key, "message"},
      {"lower case hash", [](Signature* s) { s->Hash = "sha256"; }, &key, "message"},
      {"other hash", [](Signature* s) { s->Hash = "SHA384"; }, &key, "message"},
      {"unknown hash", [](Signature* s) { s->Hash = "MD5"; }, &key, "message"},
      {"purpose byte", [](Signature* s) { s->Purpose[1] = '2'; }, &key, "message"},
      {"other message", [](Signature*) {}, &key, "messagf"},
      {"other key", [](Signature*) {}, other->PublicKey().get(), "message"},
      {"zero R", [](Signature* s) { s->R = ""; }, &key, "message"},
      {"huge S", [](Signature* s) { s->S = std::string(80, '\xff'); }, &key, "message"},
      {"R longer than any curve order", [](Signature* s) { s->R = "\x01" + std::string(66, '\0'); },
       &key, "message"},
      {"S the curve order", [](Signature* s) { s->S = kP256Order; }, &key, "message"},
  };
  for (const auto& c : cases) {
    Signature s = *sig;
    c.change(&s);
    EXPECT_FALSE(s.Verify(*c.key, c.message)) << c.name;
  }
  // The key still verifies after every refusal.
  EXPECT_TRUE(sig->Verify(key, "message"));
  Signature padded = *sig;
  padded.R = std::string(3, '\0') + padded.R;
  padded.S = std::string(1, '\0') + padded.S;
  EXPECT_TRUE(padded.Verify(key, "message"));

  auto empty = signer->Sign("S1", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Verify(key, ""));
}

TEST(KeysTest, HashSum) {
  EXPECT_EQ(Hex(SHA1Hash.sum("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(SHA256Hash.sum("").size(), 32u);
  EXPECT_EQ(SHA384Hash.sum("").size(), 48u);
  EXPECT_EQ(SHA512Hash.sum("").size(), 64u);
  EXPECT_EQ(Hash("sha256").sum("x"), "");
  EXPECT_EQ(Hash("").sum("x"), "");
}

TEST(KeysTest, UnmarshalIsStrict) {
  Init();
  auto signer = NewSigner();
  const std::string der = signer->PublicKey()->MarshalBinary();

  // Not DER at all: the parser's plain error.
  auto r = UnmarshalPublicKey("not a key");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), yerror::ErrUnknown.ID);
  // Trailing bytes, a truncated key, a flipped point byte.
  EXPECT_FALSE(UnmarshalPublicKey(der + "x").ok());
  EXPECT_FALSE(UnmarshalPublicKey(der.substr(0, der.size() - 1)).ok());
  std::string bad_point = der;
  bad_point.back() ^= 1;
  EXPECT_FALSE(UnmarshalPublicKey(bad_point).ok());

  // One byte of the header changed, the length kept: each is as long as a
  // canonical key of some curve, and none is one.
  const std::string p224 = NewSigner(Curve::P224)->PublicKey()->MarshalBinary();
  const std::string p384 = NewSigner(Curve::P384)->PublicKey()->MarshalBinary();
  const struct {
    const char* name;
    std::string key;
    size_t at;
    char to;
  } relabelled[] = {
      {"a P-384 point under the OID of P-224", p384, 19, '\x21'},
      {"a P-224 point under the OID of secp256k1", p224, 19, '\x0a'},
      {"an algorithm other than id-ecPublicKey", der, 12, '\x02'},
      {"a bit string with unused bits", der, 25, '\x01'},
  };
  for (const auto& c : relabelled) {
    std::string key = c.key;
    ASSERT_NE(key[c.at], c.to) << c.name;
    key[c.at] = c.to;
    EXPECT_FALSE(UnmarshalPublicKey(key).ok()) << c.name;
  }

  // The same key with a compressed point is refused.
  EVP_PKEY* pkey = nullptr;
  {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(pkey, "point-format", "compressed"), 1);
    unsigned char* buf = nullptr;
    int n = i2d_PUBKEY(pkey, &buf);
    ASSERT_GT(n, 0);
    std::string compressed(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    EVP_PKEY_free(pkey);
    EXPECT_LT(compressed.size(), der.size());
    EXPECT_FALSE(UnmarshalPublicKey(compressed).ok());
  }

  // A well-formed key of another algorithm.
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  ASSERT_NE(rsa, nullptr);
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(rsa, &buf);
  std::string rsa_der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  EVP_PKEY_free(rsa);
  r = UnmarshalPublicKey(rsa_der);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), errUnrecognizedKey.ID);

  // A key on a curve outside the four.
  EVP_PKEY* k1 = EVP_EC_gen("secp256k1");
  ASSERT_NE(k1, nullptr);
  buf = nullptr;
  n = i2d_PUBKEY(k1, &buf);
  std::string k1_der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  EVP_PKEY_free(k1);
  r = UnmarshalPublicKey(k1_der);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(yerror::IDOf(r.error()), errUnrecognizedKey.ID);
}

// A tag, a length and body: the length in short form when lenBytes is 0, in
// long form over lenBytes bytes (leading zeros allowed, as BER allows) when
// it is positive, indefinite (closed by two zero bytes) when it is -1.
std::string TLV(uint8_t tag, std::string_view body, int lenBytes = 0) {
  std::string out(1, static_cast<char>(tag));
  if (lenBytes < 0) return out + '\x80' + std::string(body) + std::string(2, '\0');
  if (lenBytes == 0) {
    out.push_back(static_cast<char>(body.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | lenBytes));
    for (int i = lenBytes - 1; i >= 0; i--) {
      out.push_back(static_cast<char>(i < 4 ? (body.size() >> (8 * i)) & 0xff : 0));
    }
  }
  return out + std::string(body);
}

// The PKIX form of a key is DER: the same key in any other BER encoding is
// refused, since those exact bytes enter every digest and fingerprint.
TEST(KeysTest, UnmarshalRefusesBERThatIsNotDER) {
  Init();
  auto signer = NewSigner(Curve::P256);
  const std::string der = signer->PublicKey()->MarshalBinary();
  // SEQUENCE { SEQUENCE { OID ecPublicKey, OID prime256v1 }, BIT STRING point }
  ASSERT_EQ(der.size(), 91u);
  const std::string alg = der.substr(6, 7), curve = der.substr(15, 8), bits = der.substr(25);
  struct Form {
    int outer = 0, algid = 0, algOid = 0, curveOid = 0, bitString = 0;
    bool constructedBits = false;
  };
  auto encode = [&](const Form& f) {
    std::string point = TLV(0x03, bits, f.bitString);
    if (f.constructedBits) point = TLV(0x23, point);
    std::string id = TLV(0x30, TLV(0x06, alg, f.algOid) + TLV(0x06, curve, f.curveOid), f.algid);
    return TLV(0x30, id + point, f.outer);
  };
  ASSERT_EQ(encode({}), der);
  const struct {
    const char* name;
    Form form;
  } cases[] = {
      {"outer length in long form", {.outer = 1}},
      {"outer length with a leading zero", {.outer = 2}},
      {"outer length indefinite", {.outer = -1}},
      {"algorithm identifier length in long form", {.algid = 1}},
      {"algorithm identifier length indefinite", {.algid = -1}},
      {"algorithm OID length in long form", {.algOid = 1}},
      {"curve OID length in long form", {.curveOid = 1}},
      {"bit string length in long form", {.bitString = 1}},
      {"bit string length with leading zeros", {.bitString = 3}},
      {"bit string constructed", {.constructedBits = true}},
  };
  for (const auto& c : cases) {
    std::string ber = encode(c.form);
    ASSERT_NE(ber, der) << c.name;
    auto r = UnmarshalPublicKey(ber);
    EXPECT_FALSE(r.ok()) << c.name << ": " << Hex(ber);
    if (!r.ok()) {
      EXPECT_EQ(yerror::IDOf(r.error()), yerror::ErrUnknown.ID) << c.name;
    }
  }
  // The DER form itself still decodes, to the same key.
  auto back = UnmarshalPublicKey(der);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->MarshalBinary(), der);
}

// The openssl tool agrees on the PKIX form, the fingerprint, the digests and
// the signatures.
TEST(KeysTest, OpensslCrossCheck) {
  TempDir dir;
  for (Curve curve : {Curve::P256, Curve::P384, Curve::P521}) {
    auto signer = NewSigner(curve);
    const PublicKey& key = *signer->PublicKey();
    std::string pub = dir.Write("pub.der", key.MarshalBinary());
    EXPECT_EQ(RunTool("openssl pkey -pubin -inform DER -in " + pub + " -outform DER"),
              key.MarshalBinary());
    std::string md5 = RunTool("openssl dgst -md5 -c " + pub);
    ASSERT_NE(md5.find("= "), std::string::npos) << md5;
    EXPECT_EQ(md5.substr(md5.find("= ") + 2, 47), key.String());

    auto sig = signer->Sign("S1", "cross-checked message");
    ASSERT_TRUE(sig.ok());
    std::string digest = messageDigest(sig->Hash, "S1", "cross-checked message", key);
    std::string in = dir.Write("digest.bin", digest);
    std::string sigfile = dir.Write("sig.der", SigDER(*sig));
    std::string out = RunTool("openssl pkeyutl -verify -pubin -keyform DER -inkey " + pub +
                              " -in " + in + " -sigfile " + sigfile);
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  }
  std::string data = dir.Write("data.bin", "some data");
  for (const char* h : {"SHA1", "SHA256", "SHA384", "SHA512"}) {
    std::string tool = RunTool(std::string("openssl dgst -") + h + " -binary " + data);
    EXPECT_EQ(tool, Hash(h).sum("some data")) << h;
  }
}

}  // namespace
}  // namespace y42::security
