/*
 * Runs encrypt and decrypt against crypters built on one test master for root R. Each context in
 * the fixture stands for a principal with different keys, so a record sealed through advertiser_
 * can be tried by a reader that matches, one that does not, one without keys and one without a
 * crypter. Further tests alter a sealed record piece by piece, and exercise wrapSharedKey and
 * unwrapSharedKey directly.
 */
#include "x/ref/lib/discovery/encryption.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "x/lib/ibe/ibe_testutil.h"
#include "x/ref/lib/discovery/encoding.h"
#include "x/ref/lib/security/bcrypter/crypter.h"
#include "y42/context/context.h"

namespace x::ref::lib::discovery {
namespace {

namespace ibe = ::x::lib::ibe;
namespace bcrypter = security::bcrypter;
using ::y42::security::BlessingPattern;
using Strings = std::vector<std::string>;

// Built once and kept for the whole process. Every crypter has to share it, since private keys
// extracted from one master do not fit the parameters of another.
const ibe::TestMaster& master() {
  static const auto* m = new ibe::TestMaster(ibe::TestSetup(ibe::Scheme::kBB1, "R"));
  return *m;
}

// A crypter that knows root R's parameters and, when blessing is given,
// holds that blessing's keys.
std::shared_ptr<bcrypter::Crypter> crypterFor(const ::y42::context::Ptr& ctx,
                                              const std::string& blessing) {
  auto c = bcrypter::NewCrypter();
  bcrypter::Params params("R", master().params);
  EXPECT_TRUE(c->AddParams(ctx, params).ok());
  if (!blessing.empty()) {
    std::vector<std::shared_ptr<const ibe::PrivateKey>> keys;
    // Extracts one private key for each pattern that matchedBy lists for the blessing under root
    // R.
    for (const std::string& p : bcrypter::matchedBy(blessing, "R")) {
      keys.push_back(ibe::TestExtract(master(), p));
    }
    base::Error err = c->AddKey(ctx, bcrypter::PrivateKey(blessing, params, std::move(keys)));
    EXPECT_TRUE(err.ok()) << err.ToString();
  }
  return c;
}

// Holds one context per kind of reader, all derived from root_. Only root_ has no crypter, which
// makes it the context for the errNoCrypter cases.
class EncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    auto [ctx, cancel] = ::y42::context::RootContext();
    root_ = ctx;
    cancel_ = cancel;
    // Parameters without keys are enough to encrypt but not to decrypt, so the advertiser cannot
    // read its own records.
    advertiser_ = bcrypter::WithCrypter(root_, crypterFor(root_, ""));
    friend_ = bcrypter::WithCrypter(root_, crypterFor(root_, "R:friend"));
    other_ = bcrypter::WithCrypter(root_, crypterFor(root_, "R:other"));
  }
  void TearDown() override { cancel_(); }

  AdInfo sealedFor(const std::vector<BlessingPattern>& visibility) {
    AdInfo info;
    // The empty address in the middle checks that a sealed box with no content survives the round
    // trip and keeps its position.
    info.Ad.Addresses = {"/a:1", "", "/b:2"};
    base::Error err = encrypt(advertiser_, &info, visibility);
    EXPECT_TRUE(err.ok()) << err.ToString();
    return info;
  }

  ::y42::context::Ptr root_, advertiser_, friend_, other_;
  ::y42::context::CancelFunc cancel_;
};

// Seals one record for R:friend and reads it as four principals, then covers several patterns and
// key freshness.
TEST_F(EncryptionTest, VisibilityDecidesWhoReads) {
  AdInfo sealed = sealedFor({BlessingPattern("R:friend")});
  EXPECT_EQ(sealed.EncryptionAlgorithm, EncryptionAlgorithmIbe);
  ASSERT_EQ(sealed.EncryptionKeys.size(), 1u);
  ASSERT_EQ(sealed.Ad.Addresses.size(), 3u);
  EXPECT_EQ(sealed.Ad.Addresses[1].size(), 16u);  // an empty address: the authenticator alone
  // Four bytes of "/a:1" plus the 16-byte authenticator.
  EXPECT_EQ(sealed.Ad.Addresses[0].size(), 4u + 16u);

  // The "no crypter" row expects errNoPermission, not errNoCrypter, because decrypt discards the
  // reason each key failed to unwrap.
  struct Case {
    const char* name;
    ::y42::context::Ptr ctx;
    base::Error want;
  } cases[] = {
      {"friend", friend_, base::Error()},
      {"other", other_, errNoPermission()},
      {"no keys", advertiser_, errNoPermission()},
      {"no crypter", root_, errNoPermission()},
  };
  for (const Case& c : cases) {
    // decrypt works in place, so each case needs its own copy of the sealed record.
    AdInfo info = sealed;
    EXPECT_EQ(decrypt(c.ctx, &info), c.want) << c.name;
    if (c.want.ok()) {
      EXPECT_EQ(info.Ad.Addresses, (Strings{"/a:1", "", "/b:2"})) << c.name;
      EXPECT_EQ(info.EncryptionAlgorithm, EncryptionAlgorithmIbe);  // kept as received
      EXPECT_EQ(info.EncryptionKeys, sealed.EncryptionKeys);
    } else {
      // A refused reader must find the addresses still sealed, not emptied or half replaced.
      EXPECT_EQ(info.Ad.Addresses, sealed.Ad.Addresses) << c.name;
    }
  }

  // Any one of several patterns opens it; a fresh shared key each time.
  AdInfo two = sealedFor({BlessingPattern("R:nobody"), BlessingPattern("R:other")});
  // The key wrapped for R:nobody fails first, so this passes only if decrypt goes on to the second
  // key.
  EXPECT_TRUE(decrypt(other_, &two).ok());
  EXPECT_EQ(two.Ad.Addresses[0], "/a:1");
  // Addresses, pattern and nonces are the same in both records, so only a new shared key can make
  // the sealed bytes differ.
  EXPECT_NE(sealedFor({BlessingPattern("R:friend")}).Ad.Addresses, sealed.Ad.Addresses);
}

// Covers the two calls that leave addresses readable: an empty visibility, which succeeds even
// without a crypter, and a failed wrap.
TEST_F(EncryptionTest, EncryptFailuresAndClearText) {
  AdInfo info;
  info.Ad.Addresses = {"/a:1"};
  // A value other than None, to show that encrypt resets the field instead of leaving it alone.
  info.EncryptionAlgorithm = 7;
  ASSERT_TRUE(encrypt(root_, &info, {}).ok());
  EXPECT_EQ(info.EncryptionAlgorithm, EncryptionAlgorithmNone);
  EXPECT_EQ(info.Ad.Addresses, Strings{"/a:1"});

  // Wrapping comes before sealing, so the failure is reported while the addresses are still
  // untouched.
  EXPECT_EQ(encrypt(root_, &info, {BlessingPattern("R:friend")}), errNoCrypter());
  EXPECT_EQ(info.Ad.Addresses, Strings{"/a:1"});  // not sealed
}

// Changes one part of a good record per case and reads it as friend_, who could open the unchanged
// record, so each error comes from that change.
TEST_F(EncryptionTest, DecryptFailures) {
  AdInfo sealed = sealedFor({BlessingPattern("R:friend")});
  // Applies change to a copy, so that cases do not affect each other or sealed.
  auto with = [&](auto change) {
    AdInfo info = sealed;
    change(info);
    return info;
  };
  // With clear text marked, decrypt returns before looking at the keys. The moved address was
  // sealed under nonce 2 but is opened under nonce 0. Byte 5 of the changed address lies in its
  // authenticator, which fills the first 16 bytes. The truncated one has 15 bytes, one less than
  // an authenticator.
  struct Case {
    const char* name;
    AdInfo info;
    std::string want;  // "" for success without change
  } cases[] = {
      {"clear text with keys",
       with([](AdInfo& i) { i.EncryptionAlgorithm = EncryptionAlgorithmNone; }), ""},
      {"unknown algorithm", with([](AdInfo& i) { i.EncryptionAlgorithm = 1; }),
       "unsupported encryption algorithm: 1"},
      {"no keys", with([](AdInfo& i) { i.EncryptionKeys.clear(); }), "no permission"},
      {"key not a ciphertext", with([](AdInfo& i) { i.EncryptionKeys = {EncryptionKey("\x05")}; }),
       "no permission"},
      {"address moved", with([](AdInfo& i) { std::swap(i.Ad.Addresses[0], i.Ad.Addresses[2]); }),
       "decryption error"},
      {"address changed", with([](AdInfo& i) { i.Ad.Addresses[2][5] ^= 1; }), "decryption error"},
      {"address truncated", with([](AdInfo& i) { i.Ad.Addresses[1].resize(15); }),
       "decryption error"},
  };
  for (const Case& c : cases) {
    AdInfo info = c.info;
    base::Error err = decrypt(friend_, &info);
    EXPECT_EQ(err ? err.ToString() : "", c.want) << c.name;
    // Holds even when the third address is the bad one: the two already opened are dropped with
    // the local list.
    EXPECT_EQ(info.Ad.Addresses, c.info.Ad.Addresses) << c.name;
  }
}

// Takes a key through wrapping and unwrapping without an AdInfo, then checks the missing crypter
// on both sides and the length rule.
TEST_F(EncryptionTest, WrappedKeys) {
  std::string key(kSharedKeySize, 'k');
  base::Result<EncryptionKey> wrapped =
      wrapSharedKey(advertiser_, key, BlessingPattern("R:friend"));
  ASSERT_TRUE(wrapped.ok());
  // The wrapped key is the byte form of the crypter's ciphertext.
  EXPECT_TRUE(DecodeWireCiphertext(
                  std::string_view(reinterpret_cast<const char*>(wrapped->data()), wrapped->size()))
                  .ok());
  base::Result<std::string> back = unwrapSharedKey(friend_, *wrapped);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, key);
  // The wrapped bytes are known to be good here, so the error can only come from the crypter
  // lookup.
  EXPECT_EQ(unwrapSharedKey(root_, *wrapped).error(), errNoCrypter());
  EXPECT_EQ(wrapSharedKey(root_, key, BlessingPattern("R:friend")).error(), errNoCrypter());

  // A message of another length is no shared key.
  wrapped = wrapSharedKey(advertiser_, "short", BlessingPattern("R:friend"));
  // Wrapping accepts any length; the 5-byte message is refused only after it has been decrypted.
  ASSERT_TRUE(wrapped.ok());
  base::Error err = unwrapSharedKey(friend_, *wrapped).error();
  EXPECT_EQ(err ? err.ToString() : "", "shared key decryption error");
}

}  // namespace
}  // namespace x::ref::lib::discovery
