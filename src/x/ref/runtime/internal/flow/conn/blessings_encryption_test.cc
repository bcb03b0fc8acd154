/*
 * Checks encryption for patterns from the typed encrypt and decrypt calls down to the shared
 * cache. The first test runs without a crypter; the fixture then attaches crypters built from test
 * masters and replaces the random source with one that counts. That count is how the tests tell a
 * real encryption from a cache hit. The cache outlives each test, so the tests that count draws
 * use values or patterns of their own.
 */
#include "x/ref/runtime/internal/flow/conn/blessings_encryption.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "x/lib/ibe/ibe_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

namespace bcrypter = ::x::ref::lib::security::bcrypter;
namespace ibe = ::x::lib::ibe;
using ::x::ref::lib::security::bcrypter::WireCiphertext;
using ::y42::security::BlessingPattern;

// No crypter is attached to a context: both directions refuse at once.
TEST(BlessingsEncryptionTest, WithoutACrypterBothFail) {
  Init();
  base::Result<std::vector<WireCiphertext>> cts =
      encrypt(nullptr, {::y42::security::BlessingPattern("alice")}, std::string("value"));
  ASSERT_FALSE(cts.ok());
  EXPECT_EQ(::y42::yerror::IDOf(cts.error()), ErrNoCrypter.ID);

  // A preset value shows that a refused decrypt leaves its target alone.
  std::string target = "untouched";
  WireCiphertext ct;
  ct.PatternId = std::string(16, '\x01');
  base::Error err = decrypt(nullptr, {ct}, &target);
  EXPECT_EQ(::y42::yerror::IDOf(err), ErrNoCrypter.ID);
  EXPECT_EQ(target, "untouched");
  // An empty list too: the missing crypter is reported before anything else.
  EXPECT_EQ(::y42::yerror::IDOf(decrypt(nullptr, {}, &target)), ErrNoCrypter.ID);
}

// A crypter holding the keys of the blessing under root R of the master.
std::shared_ptr<bcrypter::Crypter> CrypterFor(const ibe::TestMaster& m,
                                              const std::string& blessing) {
  std::vector<std::shared_ptr<const ibe::PrivateKey>> keys;
  // One private key is extracted for each pattern that matchedBy gives for the blessing, so the
  // crypter can open what was encrypted for those patterns.
  for (const auto& p : bcrypter::matchedBy(blessing, "R")) keys.push_back(ibe::TestExtract(m, p));
  auto c = bcrypter::NewCrypter();
  base::Error err =
      c->AddKey(nullptr, bcrypter::PrivateKey(blessing, bcrypter::Params("R", m.params), keys));
  EXPECT_TRUE(err.ok()) << err.ToString();
  return c;
}

class WithCrypterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    std::tie(root_, cancel_) = ::y42::context::RootContext();
    // Real random bytes are still delivered; only the number of requests is recorded. In the tests
    // below one encrypted pattern costs one draw.
    old_ = ibe::SetRandomSource([this](std::span<uint8_t> out) {
      draws_++;
      RAND_bytes(out.data(), static_cast<int>(out.size()));
      return base::Error();
    });
  }
  void TearDown() override {
    // The installed source captures this fixture, so the old one must be back before the fixture
    // is destroyed.
    ibe::SetRandomSource(old_);
    cancel_();
  }

  ::y42::context::Ptr With(std::shared_ptr<bcrypter::Crypter> c) {
    return bcrypter::WithCrypter(root_, std::move(c));
  }

  static const ibe::TestMaster& Master(int i) {
    // Built once and shared by the tests. CrypterFor files both masters' parameters under the root
    // name R, so crypters from master 0 and master 1 accept the same pattern but cannot read each
    // other's ciphertexts.
    static const auto* m = new ibe::TestMaster[2]{ibe::TestSetup(ibe::Scheme::kBB2, "R"),
                                                  ibe::TestSetup(ibe::Scheme::kBB2, "R again")};
    return m[i];
  }

  ibe::RandomSource old_;
  std::atomic<int> draws_{0};
  ::y42::context::Ptr root_;
  ::y42::context::CancelFunc cancel_;
};

TEST_F(WithCrypterTest, EncryptDecrypt) {
  auto alice = With(CrypterFor(Master(0), "R:alice"));
  auto bob = With(CrypterFor(Master(0), "R:bob"));
  base::Result<std::vector<WireCiphertext>> cts =
      encrypt(alice, {BlessingPattern("R:alice"), BlessingPattern("R:bob")}, std::string("v1"));
  ASSERT_TRUE(cts.ok()) << cts.error().ToString();
  ASSERT_EQ(cts->size(), 2u);
  // Bob cannot open the first, opens the second.
  std::string got;
  ASSERT_TRUE(decrypt(bob, *cts, &got).ok());
  EXPECT_EQ(got, "v1");
  ASSERT_TRUE(decrypt(alice, *cts, &got).ok());
  EXPECT_EQ(got, "v1");

  auto carol = With(CrypterFor(Master(0), "R:carol"));
  // Carol's blessing matches neither pattern, so both ciphertexts are tried and fail; the empty
  // list below gives the same error without any attempt.
  EXPECT_EQ(::y42::yerror::IDOf(decrypt(carol, *cts, &got)), ErrNoPrivateKey.ID);
  EXPECT_EQ(::y42::yerror::IDOf(decrypt(carol, {}, &got)), ErrNoPrivateKey.ID);
}

TEST_F(WithCrypterTest, CacheIsKeyedByCrypter) {
  auto c0 = CrypterFor(Master(0), "R:a");
  auto c1 = CrypterFor(Master(1), "R:a");
  auto ctx0 = With(c0);
  auto ctx1 = With(c1);
  std::vector<BlessingPattern> peers = {BlessingPattern("R:a")};
  std::string value = "cached value";
  // Reset here so that the counts start from the first encrypt, whatever building the crypters
  // drew.
  draws_ = 0;
  ASSERT_TRUE(encrypt(ctx0, peers, value).ok());
  EXPECT_EQ(draws_.load(), 1);
  ASSERT_TRUE(encrypt(ctx0, peers, value).ok());
  EXPECT_EQ(draws_.load(), 1);  // from the cache
  // The same pattern and plaintext with another crypter: its own ciphertext,
  // which its peers can open.
  base::Result<std::vector<WireCiphertext>> cts = encrypt(ctx1, peers, value);
  ASSERT_TRUE(cts.ok());
  EXPECT_EQ(draws_.load(), 2);
  std::string got;
  ASSERT_TRUE(decrypt(ctx1, *cts, &got).ok());
  EXPECT_EQ(got, value);
  // Had the cache ignored the crypter, ctx1 would have been handed the ciphertext made for ctx0,
  // which ctx0 could open.
  EXPECT_EQ(::y42::yerror::IDOf(decrypt(ctx0, *cts, &got)), ErrNoPrivateKey.ID);

  // The second pattern fails: no ciphertexts, but the first stays cached.
  draws_ = 0;
  // The crypter has parameters for root R only. R:new is encrypted first, costing the one draw,
  // and then S:x fails with ErrNoParams.
  base::Result<std::vector<WireCiphertext>> failed =
      encrypt(ctx0, {BlessingPattern("R:new"), BlessingPattern("S:x")}, value);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(::y42::yerror::IDOf(failed.error()), bcrypter::ErrNoParams.ID);
  EXPECT_EQ(draws_.load(), 1);
  // The count is still 1 after this call, so the ciphertext came from the cache although the call
  // that made it failed.
  ASSERT_TRUE(encrypt(ctx0, {BlessingPattern("R:new")}, value).ok());
  EXPECT_EQ(draws_.load(), 1);
}

TEST_F(WithCrypterTest, CacheHoldsAtMost64) {
  auto c = CrypterFor(Master(0), "R:a");
  auto& cache = internal::encryptionCache();
  WireCiphertext ct;
  // The 65 distinct plaintexts give 65 keys, one more than kMaxEntries. Entries left by earlier
  // tests do not matter: the size grows to 64 and each further insert is followed by an eviction.
  // An empty ciphertext will do, as nothing decrypts it.
  for (int i = 0; i < 65; i++) {
    cache.cache(c, BlessingPattern("R:a"), "plaintext " + std::to_string(i), ct);
  }
  EXPECT_EQ(cache.size(), 64u);
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
